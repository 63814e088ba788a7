/*
 * Lays out one column, from the top the prompt, the combo box, a note that starts empty and the
 * button row.
 */
#include "gui/pick_dialog.hpp"

#include "gui/dialog_kit.hpp"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QVBoxLayout>

namespace stallwick::gui {

PickDialog::PickDialog(const QString& title, const QString& text, const QString& acceptText, QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle(title);
    listBox = new QComboBox;
    listBox->setAccessibleName(title);
    noteLabel = dialogs::wrappedLabel(QString());
    // Being installed on the dialog, it makes the dialog parent of what is added.
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(dialogs::wrappedLabel(text));
    layout->addWidget(listBox);
    layout->addWidget(noteLabel);
    layout->addWidget(dialogs::buttonBox(this, acceptText, &acceptButton));
    dialogs::sizeTo(this, 460);
}

} // namespace stallwick::gui
