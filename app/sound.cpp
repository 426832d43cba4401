// The program's real ways out: the toolkit's modal dialogs, the desktop's browser launcher and
// the sound cues of the resource tree.
#include <string>

#include <QDesktopServices>
#include <QFileDialog>
#include <QUrl>

#include "app/handlers.hpp"
#include "app/startup.hpp"
#include "audio/cues.hpp"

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
    return io;
}

}  // namespace app
