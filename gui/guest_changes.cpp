// The changes a guest page starts. Each is one change document handed to
// the page host's applyChange, which asks the user where the core wants a confirmation
// and reports the outcome; the page only reloads itself afterwards.

#include "gui/core.hpp"
#include "gui/disk_dialog.hpp"
#include "gui/edit_guest_dialog.hpp"
#include "gui/formats.hpp"
#include "gui/guest_page.hpp"
#include "gui/guest_text.hpp"
#include "gui/page_host.hpp"
#include "gui/pick_dialog.hpp"
#include "gui/requests.hpp"
#include "gui/words.hpp"

#include <QComboBox>
#include <QJsonArray>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>

#include <cmath>

namespace stallwick::gui {

namespace {

// A disk move copies everything on the disk; the bridge waits this long for it.
constexpr int k_moveWaitSeconds = 7200;

// Nothing to choose: the note says why and the dialog can only be cancelled.
void leaveEmpty(PickDialog& dialog, const QString& note)
{
    // The note tells an empty host from a failed read; both callers word it from whether the
    // answer carried an error.
    dialog.noteLabel->setText(note);
    // With no entry, currentData() would read as an empty text, and setCd takes an empty text as
    // the order to take the CD out. The disabled button keeps an empty choice from being accepted.
    dialog.acceptButton->setEnabled(false);
}

// Runs a modal dialog made on the heap with the page as parent. Closing the page
// while it runs deletes the dialog with it, and then nothing more is done.
template <typename Dialog, typename Then> void runDialog(Dialog* made, Then then)
{
    // exec() runs its own event loop, in which the page can be closed. The QPointer turns null
    // when the dialog is destroyed, so the result is looked at only while the dialog still exists.
    const QPointer<Dialog> dialog(made);
    const int result = dialog->exec();
    if (!dialog)
        return;
    // `then` runs before this function returns, so callers may hand in lambdas that capture their
    // locals by reference.
    if (result == QDialog::Accepted)
        then(*dialog);
    // If `then` led to the page being closed, the pointer is null by now and the delete does
    // nothing.
    delete dialog.data();
}

} // namespace

// The head shared by the change documents below: which guest and which kind of change. The callers
// add the fields of their kind and pass the result to send.
QJsonObject GuestTab::changeOf(const QString& kind) const
{
    // The reference is taken from `entry` at the moment of the call, so it follows what
    // showSummary last merged in.
    return { { QStringLiteral("guest"), entry.value(QLatin1String("guest")) }, { QStringLiteral("change"), kind } };
}

// `text` is the already translated sentence that names the change to the user; `change` is what is
// carried out.
void GuestTab::send(const QJsonObject& change, const QString& text)
{
    // The window answers the change even after this page is closed; the page
    // reloads only while it exists.
    const QPointer<GuestTab> page(this);
    // The flag of the callback is ignored: the page reads the guest again whatever it says, so the
    // tables show the server's state and not an assumed one.
    m_host.applyChange(connection, change, text, [page](bool) {
        if (page)
            page->reload();
    });
}

// Serves rolling back and deleting. `text` must hold %1 for the snapshot and %2 for the guest.
void GuestTab::snapshotChange(const QString& kind, const QString& text)
{
    // The current row is -1 when nothing is chosen, and a cell that was never filled has no item;
    // both end here without a change.
    const int row = snapshotsTable->currentRow();
    if (row < 0 || !snapshotsTable->item(row, 0))
        return;
    const QString name = snapshotsTable->item(row, 0)->text();
    QJsonObject change = changeOf(kind);
    change.insert(QStringLiteral("name"), name);
    // Both values go in with one arg call, so a snapshot name that itself holds "%2" is not
    // replaced a second time.
    send(change, text.arg(name, guestText()));
}

void GuestTab::changeSettings()
{
    // Copies, because an inventory change can alter `entry` while the answer is awaited or the
    // dialog is open. The changes then still go out with the record the dialog was built from.
    const QString keptConnection = connection;
    const QJsonObject keptEntry = entry;
    // Asks anew instead of using the page's `hardware`, which may be older or, after a failed
    // read, empty.
    core->ask(requests::hardware(keptConnection, keptEntry.value(QLatin1String("guest"))), this,
        [this, keptConnection, keptEntry](const QJsonValue& ok, const QJsonObject& error) {
            if (!error.isEmpty()) {
                m_host.say(tr("The settings could not be read: %1").arg(textOf(error, "text")));
                return;
            }
            // Whatever state is not plainly stopped, a paused one for example, is passed to the
            // dialog as not stopped.
            runDialog(
                new EditGuestDialog(ok.toObject(), powerStateOf(keptEntry) != PowerState::stopped, onLibvirt(), this),
                [&](const EditGuestDialog& dialog) { m_host.editGuest(keptConnection, keptEntry, dialog.changes()); });
        });
}

void GuestTab::chooseNewDisk()
{
    // The 1 is the least size in GiB; makeDiskBigger passes its computed bound in the same place.
    runDialog(new DiskDialog(tr("Add Disk"), tr("A new, empty disk for %1.").arg(guestText()), diskStores(), 1, this),
        [this](const DiskDialog& dialog) { addDisk(dialog.storageBox->currentText(), dialog.bytes()); });
}

// The size travels as a double, which holds whole byte counts exactly up to 2^53, that is 8 PiB.
void GuestTab::addDisk(const QString& store, double bytes)
{
    QJsonObject change = changeOf(QStringLiteral("disk_add"));
    change.insert(QStringLiteral("store"), store);
    change.insert(QStringLiteral("size"), bytes);
    send(change, tr("Add a disk to %1").arg(guestText()));
}

// Takes the selected disk through a dialog to growDisk; without a selected disk nothing happens.
void GuestTab::makeDiskBigger()
{
    const QJsonObject disk = selectedDisk();
    if (disk.isEmpty())
        return;
    const QJsonValue size = disk.value(QLatin1String("size"));
    const double bytes = size.isDouble() ? size.toDouble() : 0.0;
    // The next whole GiB above the present size: 10 GiB gives 10 + 1 = 11, and 10.5 GiB is floored
    // to 10 and also gives 11. An unknown size counts as 0 and gives 1.
    const int smallest = int(std::floor(bytes / k_gib)) + 1;
    // Read before the dialog opens, so a refill that moves the selection meanwhile cannot turn the
    // change to another disk.
    const QString slot = textOf(disk, "slot");
    runDialog(new DiskDialog(tr("Make Disk Bigger"),
                  tr("Disk %1 of %2 is %3 now. A disk can be made bigger, never smaller. The system inside still has "
                     "to be told "
                     "to use the new room.")
                      .arg(slot, guestText(), formatSize(size)),
                  {}, smallest, this),
        [&](const DiskDialog& dialog) { growDisk(slot, dialog.bytes()); });
}

// `bytes` is the whole new size, not the amount added.
void GuestTab::growDisk(const QString& slot, double bytes)
{
    QJsonObject change = changeOf(QStringLiteral("disk_grow"));
    change.insert(QStringLiteral("slot"), slot);
    change.insert(QStringLiteral("size"), bytes);
    send(change, tr("Make disk %1 of %2 bigger").arg(slot, guestText()));
}

void GuestTab::chooseMoveTarget()
{
    const QJsonObject disk = selectedDisk();
    if (disk.isEmpty())
        return;
    const QString slot = textOf(disk, "slot");
    auto* dialog = new PickDialog(tr("Move Disk"),
        tr("Move disk %1 of %2, with everything on it, to another storage of the same host. This can take a while; "
           "the old copy is removed once the new one is whole.")
            .arg(slot, guestText()),
        tr("&Move It"), this);
    // The list needs no note for being empty: updateActions keeps the move action disabled while
    // otherDiskStores returns nothing.
    dialog->listBox->addItems(otherDiskStores(disk));
    runDialog(dialog, [&](const PickDialog& chosen) { moveDisk(slot, chosen.listBox->currentText()); });
}

void GuestTab::moveDisk(const QString& slot, const QString& store)
{
    QJsonObject change = changeOf(QStringLiteral("disk_move"));
    change.insert(QStringLiteral("slot"), slot);
    change.insert(QStringLiteral("store"), store);
    // Two hours, sent with the change itself; the other changes built here carry no such field.
    change.insert(QStringLiteral("wait"), k_moveWaitSeconds);
    send(change, tr("Move disk %1 of %2 to %3").arg(slot, guestText(), store));
}

// Taking a disk off and deleting it are the same kind of change. The "delete" field alone tells
// them apart, so the flag and the sentence shown to the user must come from the same `destroy`.
void GuestTab::removeDisk(const QString& slot, bool destroy)
{
    QJsonObject change = changeOf(QStringLiteral("disk_remove"));
    change.insert(QStringLiteral("slot"), slot);
    change.insert(QStringLiteral("delete"), destroy);
    send(change, (destroy ? tr("Delete disk %1 of %2") : tr("Take disk %1 off %2")).arg(slot, guestText()));
}

void GuestTab::chooseNetwork()
{
    // The dialog is made only once the answer is here, and also after an error, so that the user
    // sees the reason in its note.
    core->ask(requests::networks(connection), this, [this](const QJsonValue& ok, const QJsonObject& error) {
        auto* dialog = new PickDialog(tr("Add Network Card"),
            tr("The network the new card of %1 is joined to:").arg(guestText()), tr("&Add Card"), this);
        // The answer covers the whole connection, while a card can join only networks of the
        // guest's own host; the loop drops the others.
        const QString node = textOf(entry.value(QLatin1String("guest")).toObject(), "node");
        if (error.isEmpty()) {
            for (const auto& element : ok.toArray()) {
                const QJsonObject network = element.toObject();
                if (textOf(network, "node") != node)
                    continue;
                const QString name = textOf(network, "name");
                const QString note = textOf(network, "note");
                // The entry shows the note, but its data is the bare name: "net1" with the note
                // "lab" reads "net1 (lab)", and addCard gets "net1".
                dialog->listBox->addItem(note.isEmpty() ? name : tr("%1 (%2)").arg(name, note), name);
            }
        }
        // A failed read and a host without a network both leave the list empty and are told apart
        // by the error.
        if (dialog->listBox->count() == 0)
            leaveEmpty(*dialog,
                error.isEmpty() ? tr("This host has no network to join a card to.")
                                : tr("The networks could not be read: %1").arg(textOf(error, "text")));
        runDialog(dialog, [this](const PickDialog& chosen) { addCard(chosen.listBox->currentData().toString()); });
    });
}

void GuestTab::addCard(const QString& network)
{
    QJsonObject change = changeOf(QStringLiteral("card_add"));
    change.insert(QStringLiteral("network"), network);
    send(change, tr("Add a network card to %1").arg(guestText()));
}

void GuestTab::removeCard(const QString& slot)
{
    QJsonObject change = changeOf(QStringLiteral("card_remove"));
    change.insert(QStringLiteral("slot"), slot);
    send(change, tr("Remove network card %1 of %2").arg(slot, guestText()));
}

void GuestTab::chooseCd()
{
    // Works as chooseNetwork does: ask, keep what belongs to this host, then let the user pick.
    core->ask(requests::media(connection), this, [this](const QJsonValue& ok, const QJsonObject& error) {
        auto* dialog = new PickDialog(
            tr("Put CD In"), tr("The CD image for %1 to see in its drive:").arg(guestText()), tr("&Put It In"), this);
        const QString node = textOf(entry.value(QLatin1String("guest")).toObject(), "node");
        if (error.isEmpty()) {
            for (const auto& element : ok.toArray()) {
                const QJsonObject medium = element.toObject();
                // Media of other kinds and those on other hosts are left out.
                if (textOf(medium, "kind") != QLatin1String("iso") || textOf(medium, "node") != node)
                    continue;
                // The user sees name and storage, which tells equal names on two storages apart;
                // setCd gets the id.
                dialog->listBox->addItem(
                    tr("%1 (on %2)").arg(textOf(medium, "name"), textOf(medium, "store")), textOf(medium, "id"));
            }
        }
        if (dialog->listBox->count() == 0)
            leaveEmpty(*dialog,
                error.isEmpty() ? tr("This host holds no CD images. Put one on a storage of the server first.")
                                : textOf(error, "text"));
        runDialog(dialog, [this](const PickDialog& chosen) { setCd(chosen.listBox->currentData().toString()); });
    });
}

// An empty `media` means that the drive is to be emptied. The action for taking the CD out calls
// this directly with an empty text.
void GuestTab::setCd(const QString& media)
{
    QJsonObject change = changeOf(QStringLiteral("media_set"));
    change.insert(QStringLiteral("media"), media);
    send(
        change, media.isEmpty() ? tr("Take the CD out of %1").arg(guestText()) : tr("Put a CD in %1").arg(guestText()));
}

} // namespace stallwick::gui
