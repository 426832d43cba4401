#include "app/messages.hpp"

#include <map>
#include <stdexcept>
#include <string>

#include "app/paths.hpp"
#include "app/state.hpp"
#include "shipped/catalogue.hpp"

namespace app {

void load_catalogue()
{
    const shipped::catalogue texts = shipped::read_catalogue(resource_path("UI/msg.json"));
    std::map<QString, QString> loaded;
    for (const auto& [key, text] : texts)
        loaded[QString::fromStdString(key)] = QString::fromStdString(text);
    state.UItxt = std::move(loaded);
}

QString msg(const char* key)
{
    const auto it = state.UItxt.find(QString::fromUtf8(key));
    if (it == state.UItxt.end())
        throw std::runtime_error(std::string("the message catalogue has no text \"") + key + "\"");
    return it->second;
}

}  // namespace app
