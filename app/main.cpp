// corvane-patcher: the patcher's window. Takes one optional argument, a patch file, opened as if
// chosen in the window, or --version. A failing start-up ends with the cause and then one line
// saying what to do, on standard error, and exit status 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include "engine/files/malloc_setup.hpp"
#include "app/paths.hpp"
#include "app/startup.hpp"

namespace {

void print_line(std::string text)
{
    // One line, whatever the message holds.
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    std::fprintf(stderr, "corvane-patcher: %s\n", text.c_str());
    std::fflush(stderr);
}

// The cause of a failed start-up, then what to do about it.
void print_failure(const std::string& cause, const std::string& advice)
{
    print_line(cause);
    if (!advice.empty())
        print_line(advice);
}

// What the command line asks for.
struct command_line {
    QString patch;  // absolute path of the patch file to open, "" for none
};

// corvane-patcher [PATCH]; nullopt for anything else.
std::optional<command_line> read_command_line(int argc, char** argv)
{
    command_line line;
    if (argc > 2)
        return std::nullopt;
    if (argc == 2) {
        const std::string argument = argv[1];
        if (argument.empty() || argument[0] == '-')
            return std::nullopt;
        // The dialog gives absolute paths; so does the command line, from where it was typed.
        std::error_code ec;
        const std::filesystem::path patch = std::filesystem::absolute(argument, ec);
        if (ec)
            return std::nullopt;
        line.patch = app::to_text(patch.lexically_normal());
    }
    return line;
}

// Warnings that say nothing about the patcher: it keeps no files in the runtime folder.
bool is_noise(const QString& text)
{
    return text.startsWith("QStandardPaths: ") &&
           (text.contains("XDG_RUNTIME_DIR") || text.contains("runtime directory"));
}

// The warnings of a platform plugin that fails to start, held back until the failure is known:
// the fatal message that follows names no cause and suggests reinstalling.
struct platform_failure {
    bool display_refused = false;
    QString display;  // as the plugin named it; empty when none was set
    std::vector<QString> other;
};
platform_failure platform;

// Qt reports a platform it cannot start as a fatal message and then aborts; the program ends the
// same way as for any other start-up failure instead.
void route_qt_messages(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    const QString category = context.category ? QString::fromUtf8(context.category) : QString();
    if (type == QtFatalMsg) {
        if (platform.display_refused) {
            print_failure(platform.display.isEmpty()
                              ? "no display to show the window on (DISPLAY is not set)"
                              : "cannot open the display " + platform.display.toStdString(),
                          app::advice_after(app::startup_step::toolkit));
        } else if (text.contains("platform plugin")) {
            for (const QString& warning : platform.other)
                print_line(warning.toStdString());
            QString cause = text;
            cause.remove(QStringLiteral(" Reinstalling the application may fix this problem."));
            print_failure(cause.simplified().toStdString(),
                          "start it in a graphical session, or name an available platform in QT_QPA_PLATFORM");
        } else {
            print_line(text.toStdString());
        }
        std::_Exit(1);
    }
    if (is_noise(text))
        return;
    if (category.startsWith("qt.qpa.")) {
        static const QString refused = QStringLiteral("could not connect to display");
        if (text.startsWith(refused)) {
            platform.display_refused = true;
            platform.display = text.mid(refused.size()).trimmed();
            return;
        }
        if (text.contains("Qt platform plugin")) {
            platform.other.push_back(text);
            return;
        }
    }
    const QString line = qFormatLogMessage(type, context, text);
    std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
}

}  // namespace

int main(int argc, char** argv)
{
    engine::set_malloc_for_threads();
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("corvane-patcher %s\n", CORVANE_VERSION);
        return 0;
    }
    const std::optional<command_line> line = read_command_line(argc, argv);
    if (!line) {
        print_line("usage: corvane-patcher [--version] [PATCH.qzpatch]");
        return 2;
    }
    qInstallMessageHandler(route_qt_messages);
    app::startup_step reached = app::startup_step::toolkit;
    try {
        return app::run_patcher(line->patch, reached);
    } catch (const std::exception& failure) {
        print_failure(failure.what(), app::advice_after(reached));
    } catch (...) {
        print_failure("unknown failure", app::advice_after(reached));
    }
    return 1;
}
