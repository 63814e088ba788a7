/*
 * With a storage list the dialog asks where a new disk goes and how big it is; with an empty list
 * it asks only for a larger size. The same two boxes serve both modes, and bytes() converts the
 * GiB shown.
 */
#include "gui/disk_dialog.hpp"

#include "gui/dialog_kit.hpp"
#include "gui/formats.hpp"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QSpinBox>
#include <QVBoxLayout>

namespace stallwick::gui {

namespace {

} // namespace

DiskDialog::DiskDialog(
    const QString& title, const QString& text, const QStringList& storages, int smallestGib, QWidget* parent)
    : QDialog(parent)
{
    const bool adding = !storages.isEmpty();
    setWindowTitle(title);
    storageBox = new QComboBox;
    storageBox->addItems(storages);
    sizeBox = new QSpinBox;
    sizeBox->setRange(smallestGib > 0 ? smallestGib : 1, 65536);
    sizeBox->setSuffix(tr(" GiB"));
    // For a new disk a smallest size of 4 starts at 16, and 20 starts at 20.
    sizeBox->setValue(adding && smallestGib < 16 ? 16 : smallestGib);

    auto* form = new QFormLayout;
    form->addRow(dialogs::wrappedLabel(text));
    if (adding) {
        form->addRow(tr("&Storage:"), storageBox);
    } else {
        // Without a form row nothing else would own the box, so the dialog becomes its parent.
        storageBox->setParent(this);
        storageBox->hide();
    }
    form->addRow(adding ? tr("&Size:") : tr("&New size:"), sizeBox);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(dialogs::buttonBox(this, adding ? tr("&Add the Disk") : tr("&Make It Bigger"), &acceptButton));
    dialogs::sizeTo(this, 420);
}

double DiskDialog::bytes() const
{
    return sizeBox->value() * k_gib;
}

} // namespace stallwick::gui
