#pragma once
// Hands the events of one object (of every object, when it watches the application) to a function.
// Qt shows a press on a label, or lets the whole application's input be held back, only through an
// event filter, which has to be a QObject override: this is the program's one subclass.

#include <functional>

#include <QEvent>
#include <QObject>

namespace app {

struct event_hook final : QObject {
    std::function<bool(QObject*, QEvent*)> on_event;  // true when the event is consumed
    // Owned by `watched`, and removed with it.
    event_hook(QObject* watched, std::function<bool(QObject*, QEvent*)> handler);
    bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace app
