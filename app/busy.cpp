#include "app/busy.hpp"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QEventLoop>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <QWidget>

#include <atomic>
#include <thread>
#include <vector>

#include "app/event_hook.hpp"
#include "app/state.hpp"

namespace app::busy {
namespace {

bool is_user_input(QEvent::Type type)
{
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::NonClientAreaMouseButtonPress:
    case QEvent::NonClientAreaMouseButtonRelease:
    case QEvent::NonClientAreaMouseButtonDblClick:
    case QEvent::NonClientAreaMouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::InputMethod:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::NativeGesture:
    case QEvent::Gesture:
    case QEvent::ContextMenu:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
        return true;
    default:
        return false;
    }
}

// What the machinery itself tracks; the program's own state stays in app::state.
struct gate_state {
    int runs = 0;     // nested run() calls in progress
    int actions = 0;  // nested to_the_end() calls in progress
    event_hook* gate = nullptr;  // the application-wide filter that keeps the user out
    std::vector<QPointer<QWidget>> held_closes;
    std::vector<QPointer<QPushButton>> disabled;  // the buttons the gate made look disabled
    std::atomic<bool> stop{false};  // the main window was asked to close during the work
};

gate_state gates;

// The relay of the run whose work executes on this thread; only worker threads have one.
thread_local QObject* worker_relay = nullptr;

bool hold_back_input(QObject* watched, QEvent* event)
{
    if (is_user_input(event->type()))
        return true;
    if (event->type() == QEvent::Close && watched->isWidgetType()) {
        auto* window = static_cast<QWidget*>(watched);
        if (window->isWindow()) {
            // Closing now would end the program (or drop a pop-up) under the running work: the
            // request is honoured once the action is over.
            bool known = false;
            for (const QPointer<QWidget>& held : gates.held_closes)
                known = known || held == window;
            if (!known)
                gates.held_closes.emplace_back(window);
            if (window == state.window)
                gates.stop = true;
            event->ignore();
            return true;
        }
    }
    return false;
}

void release_closes()
{
    gates.stop = false;
    std::vector<QPointer<QWidget>> held;
    held.swap(gates.held_closes);
    for (const QPointer<QWidget>& window : held)
        if (window)
            window->close();
}

// Keeps the user out of the windows, under a wait cursor, for as long as it lives; nested gates
// share one application-wide filter.
struct input_gate {
    input_gate()
    {
        if (gates.runs++ == 0) {
            gates.gate = new event_hook(qApp, hold_back_input);
            // What takes no input looks it: every enabled button of every window, until the end.
            for (QWidget* top : QApplication::topLevelWidgets())
                for (QPushButton* button : top->findChildren<QPushButton*>())
                    if (button->isEnabled()) {
                        gates.disabled.emplace_back(button);
                        button->setEnabled(false);
                    }
        }
        QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    }
    ~input_gate()
    {
        QApplication::restoreOverrideCursor();
        if (--gates.runs > 0)
            return;
        std::vector<QPointer<QPushButton>> disabled;
        disabled.swap(gates.disabled);
        for (const QPointer<QPushButton>& button : disabled)
            if (button)
                button->setEnabled(true);
        qApp->removeEventFilter(gates.gate);
        delete gates.gate;
        gates.gate = nullptr;
        if (gates.actions == 0)
            release_closes();
    }
    input_gate(const input_gate&) = delete;
    input_gate& operator=(const input_gate&) = delete;
};

std::thread start_worker(std::function<void()> body)
{
    if (state.io.start_worker != nullptr)
        return state.io.start_worker(std::move(body));
    return std::thread(std::move(body));
}

}  // namespace

void run_work(const std::function<void()>& work)
{
    const bool on_gui_thread = qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr &&
                               QThread::currentThread() == qApp->thread();
    if (!on_gui_thread) {
        work();
        return;
    }

    QEventLoop loop;
    QObject relay;
    std::exception_ptr failure;
    std::atomic<bool> finished = false;

    {
        // Closed on every way out of this block, a thread that cannot be made included: the
        // windows never stay deaf to the user.
        const input_gate gate;
        std::thread worker = start_worker([&] {
            worker_relay = &relay;
            try {
                work();
            } catch (...) {
                failure = std::current_exception();
            }
            finished = true;
            // Posted after every task the work posted, so those all run before the loop ends.
            QMetaObject::invokeMethod(&relay, [&] { loop.quit(); }, Qt::QueuedConnection);
        });
        loop.exec();
        // Once the application has been told to quit, exec() returns at once: the work must still
        // be waited for, with the window still served.
        while (!finished)
            loop.processEvents(QEventLoop::WaitForMoreEvents);
        worker.join();
        QCoreApplication::sendPostedEvents(&relay, QEvent::MetaCall);
    }

    if (failure)
        std::rethrow_exception(failure);
}

void post(std::function<void()> task)
{
    if (worker_relay == nullptr) {
        task();
        return;
    }
    QMetaObject::invokeMethod(
        worker_relay,
        [task = std::move(task)] {
            // A task runs inside the event loop, where nothing may be thrown.
            try {
                task();
            } catch (...) {
            }
        },
        Qt::QueuedConnection);
}

bool running()
{
    return gates.runs > 0;
}

bool stop_requested()
{
    return gates.stop;
}

void to_the_end(const std::function<void()>& steps) noexcept
{
    ++gates.actions;
    try {
        steps();
    } catch (...) {
    }
    if (--gates.actions == 0 && gates.runs == 0)
        release_closes();
}

}  // namespace app::busy
