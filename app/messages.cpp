/*
 * Fills state.UItxt from the resource tree and answers lookups from it, so load_catalogue must
 * precede msg.
 */
#include "app/messages.hpp"

#include "app/paths.hpp"
#include "app/state.hpp"
#include "shipped/catalogue.hpp"

namespace app {

void load_catalogue()
{
    state.UItxt = shipped::read_catalogue(resource_path("UI/msg.json"));
}

QString msg(const char* key)
{
    return QString::fromStdString(shipped::message(state.UItxt, key));
}

}  // namespace app
