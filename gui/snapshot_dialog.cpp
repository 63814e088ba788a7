/*
 * Builds the form that asks for a new snapshot's details and keeps its accept button in step with
 * the name typed. The constructor makes the fields and the buttons, then connects each change of
 * the name to validate, which sets the hint and the button together. The answers stay in the
 * public fields.
 */
#include "gui/snapshot_dialog.hpp"

#include "gui/dialog_kit.hpp"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace stallwick::gui {

SnapshotDialog::SnapshotDialog(const QString& guestLabel, bool running, QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle(tr("Take Snapshot"));
    nameEdit = new QLineEdit;
    descriptionEdit = new QPlainTextEdit;
    descriptionEdit->setTabChangesFocus(true);
    descriptionEdit->setFixedHeight(90);
    memoryBox = new QCheckBox(tr("Include the running memory"));
    memoryBox->setChecked(false);
    memoryBox->setEnabled(running);
    if (!running)
        memoryBox->setToolTip(tr("Only a running virtual machine has memory to include."));
    hintLabel = dialogs::wrappedLabel(QString());

    auto* form = new QFormLayout;
    form->addRow(dialogs::plainLabel(tr("Snapshot of %1").arg(guestLabel)));
    form->addRow(tr("&Name:"), nameEdit);
    form->addRow(tr("&Description:"), descriptionEdit);
    form->addRow(new QLabel, memoryBox);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(hintLabel);
    // buttonBox is handed the address of acceptButton, which validate uses, so this has to come
    // before the first validate call below.
    layout->addWidget(dialogs::buttonBox(this, tr("&Take Snapshot"), &acceptButton));
    connect(nameEdit, &QLineEdit::textChanged, this, &SnapshotDialog::validate);
    // No textChanged comes for the name the field starts with, so the button's first state is set
    // here.
    validate();
    dialogs::sizeTo(this, 460);
}

void SnapshotDialog::validate()
{
    const QString name = nameEdit->text();
    const bool acceptable = dialogs::snapshotNamePattern(name);
    // An empty name gets no hint, though the button still follows the check.
    hintLabel->setText(acceptable || name.isEmpty()
            ? QString()
            : tr("Use letters, digits, - and _, starting with a letter (40 at most)."));
    acceptButton->setEnabled(acceptable);
}

} // namespace stallwick::gui
