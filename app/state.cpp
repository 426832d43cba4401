#include "app/state.hpp"

namespace app {

program_state state;

void show_path(QLineEdit* entry, const QString& path)
{
    entry->setText(path);
    // The end of a long path is what tells it apart: the file or folder name stays in view.
    entry->setCursorPosition(int(path.size()));
    entry->setToolTip(path);
}

void settext(observable& text, const QString& value)
{
    text.value = value;
    for (QLineEdit* entry : text.entries)
        show_path(entry, value);
    for (QLabel* label : text.labels)
        label->setText(value);
}

}  // namespace app
