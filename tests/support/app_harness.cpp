/*
 * Runs the patcher's real start-up inside a test process and watches it through function seams
 * that log into one shared recorder. The resource folder has to be written first, since building
 * the window switches the working directory to it. Each build tears down the previous window,
 * swaps in a fresh recorder and then calls the start-up code, so answers and failures for dialogs,
 * cues or workers can only be queued once the build has returned. With no event loop running,
 * deferred deletions and queued calls wait until a test flushes them by hand.
 */
#include "tests/support/app_harness.hpp"

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <QColor>
#include <QCoreApplication>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>

#include "app/paths.hpp"
#include "app/startup.hpp"
#include "tests/support/patch_writer.hpp"

namespace testing_support {
namespace {

// Shared by every seam below without a lock, so the recording seams must be called from one thread
// at a time.
recorder the_recorder;

// Failure is matched on the bare cue name, not on the operation: with "open" in failing_cues,
// playsound, playmusic and queuemusic of "open" throw alike.
void record_cue(const char* operation, const std::string& cue)
{
    the_recorder.cues.push_back(std::string(operation) + ":" + cue);
    if (the_recorder.failing_cues.count(cue) != 0)
        throw std::runtime_error("cannot load sound cue sound/" + cue + ".wav (test)");
}

// The empty check comes first because front() on an empty deque is undefined behaviour; the null
// QString returned instead stands for a cancelled dialog.
QString next_answer(std::deque<QString>& answers)
{
    if (answers.empty())
        return {};
    QString answer = answers.front();
    answers.pop_front();
    return answer;
}

void write_text(const std::filesystem::path& file, const std::string& text)
{
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
}

// The outline is one pixel smaller than the image because a one-pixel pen covers both end
// coordinates: for 32 x 32, drawRect(0, 0, 31, 31) paints columns and rows 0 to 31. The painter is
// ended before saving so that it no longer holds the image.
void write_png(const std::filesystem::path& file, int width, int height, QColor colour)
{
    std::filesystem::create_directories(file.parent_path());
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(colour);
    QPainter painter(&image);
    painter.setPen(QColor(255, 255, 255));
    painter.drawRect(0, 0, width - 1, height - 1);
    painter.end();
    if (!image.save(app::to_text(file), "PNG"))
        throw std::runtime_error("cannot write " + file.string());
}

// Shifts put the low byte first whatever the host's byte order, as WAV requires: 0xfc00 is
// appended as 00 fc.
void put_u16(std::string& out, std::uint16_t v)
{
    out += char(v & 0xff);
    out += char(v >> 8);
}

void put_u32(std::string& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out += char((v >> (8 * i)) & 0xff);
}

// A 20 ms mono 16-bit PCM WAV: a quiet square wave.
std::string tiny_wav()
{
    const std::uint32_t rate = 22050;
    // 22050 / 50 = 441 samples, which makes 882 bytes of data at two bytes each.
    const std::uint32_t samples = rate / 50;
    std::string data;
    // The level flips every 25 samples: i = 0 to 24 gives 0xfc00, which is -1024 as a signed
    // sample, and i = 25 to 49 gives 0x0400, +1024. The last run is cut short at sample 440.
    for (std::uint32_t i = 0; i < samples; ++i)
        put_u16(data, (i / 25) % 2 ? 0x0400 : 0xfc00);
    std::string wav = "RIFF";
    // The RIFF size leaves out its own first 8 bytes: 44 header bytes less 8 is 36, plus 882 of
    // data gives 918.
    put_u32(wav, std::uint32_t(36 + data.size()));
    wav += "WAVEfmt ";
    put_u32(wav, 16);
    put_u16(wav, 1);  // PCM
    put_u16(wav, 1);  // mono
    put_u32(wav, rate);
    // Bytes per second, 22050 * 2 = 44100; the next two fields, 2 bytes per frame and 16 bits per
    // sample, must agree with it.
    put_u32(wav, rate * 2);
    put_u16(wav, 2);
    put_u16(wav, 16);
    wav += "data";
    put_u32(wav, std::uint32_t(data.size()));
    return wav + data;
}

}  // namespace

recorder& recorded()
{
    return the_recorder;
}

// The lambdas capture nothing and name the global recorder, so seams already handed out keep
// working after the recorder is replaced by a new one.
app::seams recording_seams()
{
    app::seams io;
    io.open_file = [](QWidget*, const QString& folder, const QString& title,
                      const QString& filters) {
        // The cue count is taken as the dialog opens, which lets a test tell cues played before it
        // from those played after it.
        the_recorder.dialogs.push_back({"open_file", folder, title, filters, the_recorder.cues.size()});
        return next_answer(the_recorder.file_answers);
    };
    io.choose_folder = [](QWidget*, const QString& folder, const QString& title) {
        the_recorder.dialogs.push_back({"choose_folder", folder, title, {}, the_recorder.cues.size()});
        return next_answer(the_recorder.folder_answers);
    };
    io.open_url = [](const QString& url) { the_recorder.urls.push_back(url); };
    io.playmusic = [](const std::string& cue) { record_cue("playmusic", cue); };
    io.playsound = [](const std::string& cue) { record_cue("playsound", cue); };
    io.queuemusic = [](const std::string& cue) { record_cue("queuemusic", cue); };
    io.haltmusic = [] { the_recorder.cues.push_back("halt"); };
    io.start_audio = [](double volume) {
        the_recorder.cues.push_back("start_audio");
        the_recorder.music_volume = volume;
    };
    io.stop_audio = [] { the_recorder.cues.push_back("stop_audio"); };
    // The throw happens on the caller's side before any thread exists, just as the std::thread
    // constructor fails when resources run out. Otherwise the caller owns a joinable thread and
    // must join or detach it, since destroying it joinable ends the program.
    io.start_worker = [](std::function<void()> body) {
        if (the_recorder.failing_worker)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "cannot start a thread (test)");
        return std::thread(std::move(body));
    };
    return io;
}

QApplication& test_application()
{
    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance()))
        return *existing;
    // Must be set before the QApplication is constructed, because that is when Qt picks its
    // platform plugin.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Static because QApplication keeps references to argc and argv for its whole lifetime.
    static int argc = 1;
    static char name[] = "corvane-test";
    static char* argv[] = {name, nullptr};
    // Never destroyed: at exit it would outlive Qt's input-device registry, and deleting the
    // pointing device that synthetic mouse events create then crashes the test program.
    static QApplication* application = new QApplication(argc, argv);
    return *application;
}

engine::release_settings test_settings()
{
    engine::release_settings settings;
    settings.patch_key = kTestKey;
    settings.patch_iv = kTestIv;
    settings.gameromfshash = std::string(32, 'a');
    settings.dlcromfshash = std::string(32, 'b');
    settings.chat_link = "https://chat.example.org/invite";
    settings.forum_link = "https://forum.example.org/";
    return settings;
}

std::vector<std::pair<std::string, std::string>> test_catalogue()
{
    std::vector<std::pair<std::string, std::string>> members;
    for (const char* key : {"patcherror", "hasherror", "unknowngamepatcherror",
                            "unknowndlcpatcherror", "patchconfirm", "patchconfirmsteam",
                            "steamfolderexisterror", "steampatchwarning", "steampartialnote",
                            "steamwronggame", "patchreleaseerror", "patchdamagederror", "diskspaceerror",
                            "unreadablefileerror"})
        members.emplace_back(key, std::string(key) + " text");
    members.emplace_back("patchtitle", "Patcher de test");
    members.emplace_back("gamename", "jeu.cia");
    members.emplace_back("dlcname", "dlc.cia");
    return members;
}

void write_catalogue(const std::filesystem::path& folder,
                     const std::vector<std::pair<std::string, std::string>>& members)
{
    QJsonObject object;
    // Inserting a key that is already present replaces its text, so the last of two equal keys in
    // `members` wins.
    for (const auto& [key, text] : members)
        object.insert(QString::fromStdString(key), QString::fromStdString(text));
    const QByteArray json = QJsonDocument(object).toJson();
    write_text(folder / "UI" / "msg.json", json.toStdString());
}

void write_test_resources(const std::filesystem::path& folder)
{
    test_application();
    write_catalogue(folder, test_catalogue());
    const std::filesystem::path ui = folder / "UI";
    write_png(ui / "icon.png", 32, 32, QColor(40, 90, 160));
    write_png(ui / "logo.png", 360, 200, QColor(60, 60, 120));
    write_png(ui / "tessik.png", 100, 55, QColor(120, 60, 60));
    write_png(ui / "discord.png", 32, 32, QColor(88, 101, 242));
    write_png(ui / "web.png", 32, 32, QColor(30, 140, 60));
    write_png(ui / "sad.png", 32, 32, QColor(160, 40, 40));
    write_png(ui / "happy.png", 32, 32, QColor(230, 190, 30));
    write_text(ui / "credits.txt", "Crédits de test\nÉquipe Corvane\n");
    const std::string wav = tiny_wav();
    for (const char* cue : {"main", "credits", "open", "explore0", "explore1", "explore2",
                            "explore3", "close", "objection", "prendca", "applied"})
        write_text(folder / "sound" / (std::string(cue) + ".wav"), wav);
}

void set_up_window(const std::filesystem::path& resources, const window_options& options,
                   const QString& patch)
{
    test_application();
    // Teardown precedes the recorder reset, so whatever the old window records while being
    // destroyed is wiped too.
    tear_down_window();
    the_recorder = recorder{};
    // The working directory belongs to the whole process and stays changed after this returns, so
    // a relative `resources` would resolve differently on a second call.
    std::filesystem::current_path(resources);

    app::startup_inputs inputs;
    inputs.io = recording_seams();
    // Both lambdas hold their own copies, so they don't depend on `options` outliving this call.
    inputs.read_settings = [settings = options.settings] { return settings; };
    inputs.read_screen_size = [screen = options.screen] { return screen; };
    inputs.patch = patch;
    try {
        app::build_patcher(inputs);
    } catch (...) {
        // Cues are moved on failure as well, so a test that expects an exception can still check
        // how far start-up got.
        the_recorder.startup_cues = std::move(the_recorder.cues);
        the_recorder.cues.clear();
        throw;
    }
    the_recorder.startup_cues = std::move(the_recorder.cues);
    // A moved-from vector has unspecified contents; clear() is what guarantees that the test
    // starts with no cues.
    the_recorder.cues.clear();
}

// Safe to call with no window, since deleting a null pointer does nothing. The seams are carried
// over the state reset, so code that runs afterwards still reaches the installed functions rather
// than default ones. Deletions still pending are flushed last.
void tear_down_window()
{
    delete app::state.window;
    const app::seams io = app::state.io;
    app::state = app::program_state{};
    app::state.io = io;
    flush_deletions();
}

std::vector<QWidget*> open_popups()
{
    std::vector<QWidget*> popups;
    if (app::state.window == nullptr)
        return popups;
    // Pop-ups are direct children that are windows in their own right; isWindow() drops the
    // embedded widgets, and isVisible() drops pop-ups that are closed but not yet deleted.
    for (QWidget* child : app::state.window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (child->isWindow() && child->isVisible())
            popups.push_back(child);
    return popups;
}

void flush_deletions()
{
    // The null receiver means every object of this thread, and the type filter leaves other posted
    // events in the queue.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void run_queued()
{
    // MetaCall events carry queued slot and function calls, including those posted to this
    // thread's objects by a worker; paints and deletions stay pending.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
}

}  // namespace testing_support
