// corvane-patcher: the patcher's window. Takes no arguments but --version; a failing start-up ends
// with one line on standard error and exit status 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include "app/startup.hpp"

namespace {

void print_failure(std::string text)
{
    // One line, whatever the message holds.
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    std::fprintf(stderr, "corvane-patcher: %s\n", text.c_str());
    std::fflush(stderr);
}

// Qt reports a display it cannot open as a fatal message and then aborts; the program ends the
// same way as for any other start-up failure instead.
void route_qt_messages(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type == QtFatalMsg) {
        print_failure(text.toStdString());
        std::_Exit(1);
    }
    const QString line = qFormatLogMessage(type, context, text);
    std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("corvane-patcher %s\n", CORVANE_VERSION);
        return 0;
    }
    qInstallMessageHandler(route_qt_messages);
    try {
        return app::run_patcher();
    } catch (const std::exception& failure) {
        print_failure(failure.what());
    } catch (...) {
        print_failure("unknown failure");
    }
    return 1;
}
