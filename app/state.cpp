#include "app/state.hpp"

namespace app {

program_state state;

void settext(observable& text, const QString& value)
{
    text.value = value;
    for (QLineEdit* entry : text.entries)
        entry->setText(value);
    for (QLabel* label : text.labels)
        label->setText(value);
}

}  // namespace app
