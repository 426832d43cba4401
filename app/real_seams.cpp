#include "app/real_seams.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFont>
#include <QFontDatabase>
#include <QLibraryInfo>
#include <QLocale>
#include <QUrl>

#include "app/paths.hpp"
#include "audio/cues.hpp"
#include "shipped/shipped_files.hpp"

namespace app {
namespace {

// A cue is the stem of a WAV file in the folder "sound".
std::filesystem::path cue_file(const std::string& cue)
{
    return resource_path(QString::fromStdString("sound/" + cue + ".wav"));
}

QString open_file(QWidget* parent, const QString& folder, const QString& title,
                  const QString& filters)
{
    // Qt's "*.*" wants a dot in the name, but "all files" means every file: a patch is known by
    // its content, whatever its name.
    QString shown = filters;
    shown.replace("(*.*)", "(*)");
    // The first filter is the one selected when the dialog opens.
    QString selected = shown.section(";;", 0, 0);
    return QFileDialog::getOpenFileName(parent, title, folder, shown, &selected);
}

QString choose_folder(QWidget* parent, const QString& folder, const QString& title)
{
    return QFileDialog::getExistingDirectory(parent, title, folder);
}

void open_url(const QString& url)
{
    // The desktop's launcher opens it in the user's browser; no shell sees the address.
    QDesktopServices::openUrl(QUrl(url, QUrl::StrictMode));
}

void playmusic(const std::string& cue) { audio::playmusic(cue_file(cue)); }
void playsound(const std::string& cue) { audio::playsound(cue_file(cue)); }
void queuemusic(const std::string& cue) { audio::queuemusic(cue_file(cue)); }
void haltmusic() { audio::haltmusic(); }

// Without an audio device the patcher runs silent, and says so once.
void start_audio(double volume)
{
    if (!audio::init_audio(volume)) {
        std::fputs("corvane-patcher: no sound device: the patcher runs without sound\n", stderr);
        std::fflush(stderr);
    }
}
void stop_audio() { audio::close_audio(); }

std::thread start_worker(std::function<void()> body)
{
    return std::thread(std::move(body));
}

}  // namespace

seams real_seams()
{
    seams io;
    io.open_file = open_file;
    io.choose_folder = choose_folder;
    io.open_url = open_url;
    io.playmusic = playmusic;
    io.playsound = playsound;
    io.queuemusic = queuemusic;
    io.haltmusic = haltmusic;
    io.start_audio = start_audio;
    io.stop_audio = stop_audio;
    io.start_worker = start_worker;
    return io;
}

QTranslator* load_toolkit_translation()
{
    auto* translator = new QTranslator(QCoreApplication::instance());
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (!translator->load(QLocale(QLocale::French, QLocale::France), "qtbase", "_", folder) ||
        !QCoreApplication::installTranslator(translator)) {
        delete translator;
        return nullptr;
    }
    return translator;
}

bool use_package_font()
{
    namespace fs = std::filesystem;
    const fs::path package = shipped::package_dir();
    std::error_code ec;
    if (package.empty() || !fs::is_directory(package / "fonts", ec))
        return false;
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(package / "fonts", ec))
        if (entry.path().extension() == ".ttf")
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    bool added = false;
    for (const fs::path& file : files)
        added = QFontDatabase::addApplicationFont(to_text(file)) >= 0 || added;
    if (added)
        QApplication::setFont(QFont(kPackageFont, kPackageFontPoints));
    return added;
}

}  // namespace app
