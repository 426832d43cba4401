/*
 * Lets a stored function decide, before the watched object gets an event, whether it is swallowed
 * (true) or passed on.
 */
#include "app/event_hook.hpp"

#include <utility>

namespace app {

event_hook::event_hook(QObject* watched, std::function<bool(QObject*, QEvent*)> handler)
    : QObject(watched), on_event(std::move(handler))
{
    watched->installEventFilter(this);
}

bool event_hook::eventFilter(QObject* watched, QEvent* event)
{
    if (on_event(watched, event))
        return true;
    return QObject::eventFilter(watched, event);
}

}  // namespace app
