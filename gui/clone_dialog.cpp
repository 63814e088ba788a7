/*
 * Builds a small form for copying a guest and keeps its accept button off while a check fails.
 * Each edit of either field runs validate(), which looks for the first problem, shows it as the
 * hint and enables the button only when there is none. The constructor has to create the hint
 * label and the button before its own validate() call, since that writes to both.
 */
#include "gui/clone_dialog.hpp"

#include "gui/dialog_kit.hpp"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace stallwick::gui {

CloneDialog::CloneDialog(const QString& guestLabel, bool askNumber, const QStringList& takenNumbers, QWidget* parent)
    : QDialog(parent)
    , m_askNumber(askNumber)
    , m_taken(takenNumbers)
{
    setWindowTitle(tr("Clone"));
    nameEdit = new QLineEdit;
    nameEdit->setMaxLength(63);
    numberEdit = new QLineEdit;
    numberEdit->setPlaceholderText(tr("leave empty for the next free number"));
    numberEdit->setValidator(new QIntValidator(100, 999999999, this));
    hintLabel = dialogs::wrappedLabel(QString());

    auto* form = new QFormLayout;
    form->addRow(dialogs::wrappedLabel(tr("A full copy of %1, with disks of its own.").arg(guestLabel)));
    form->addRow(tr("&Name of the copy:"), nameEdit);
    if (askNumber) {
        form->addRow(tr("N&umber:"), numberEdit);
    } else {
        // Outside the form no layout adopts the field, so the dialog takes ownership here;
        // validate() still reads its text.
        numberEdit->setParent(this);
        numberEdit->hide();
    }
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(hintLabel);
    layout->addWidget(dialogs::buttonBox(this, tr("&Clone"), &acceptButton));
    connect(nameEdit, &QLineEdit::textChanged, this, &CloneDialog::validate);
    connect(numberEdit, &QLineEdit::textChanged, this, &CloneDialog::validate);
    validate();
    dialogs::sizeTo(this, 440);
}

void CloneDialog::validate()
{
    const QString name = nameEdit->text();
    const QString number = numberEdit->text();
    QString message;
    // Only the first failing test speaks. With 100 taken, "100" is refused and "101" passes.
    if (name.isEmpty())
        message = tr("Give the copy a name.");
    else if (!dialogs::guestNamePattern(name))
        message = tr("A name is letters, digits and -, starting and ending with a letter or digit.");
    else if (m_askNumber && m_taken.contains(number, Qt::CaseSensitive))
        message = tr("Number %1 is taken.").arg(number);
    hintLabel->setText(message);
    acceptButton->setEnabled(message.isEmpty());
}

} // namespace stallwick::gui
