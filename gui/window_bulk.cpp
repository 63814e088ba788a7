// Changes of several guests at once: power, deletion and snapshots. Each run
// shows one confirmation table, sends one change per guest that can take it
// through applyChange, and ends with one summary line once every answer is in.

#include "gui/bulk_dialog.hpp"
#include "gui/formats.hpp"
#include "gui/guest_checks.hpp"
#include "gui/guest_page.hpp"
#include "gui/guest_text.hpp"
#include "gui/page.hpp"
#include "gui/snapshot_dialog.hpp"
#include "gui/window.hpp"

#include <QAction>
#include <QCheckBox>
#include <QJsonArray>
#include <QLineEdit>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QTabWidget>

#include <memory>

namespace stallwick::gui {

namespace {

// A paused virtual machine gives false, and so does a running guest of any other kind.
bool isRunningVm(const QJsonObject& guest)
{
    return guestKindOf(guest) == GuestKind::vm && powerStateOf(guest) == PowerState::running;
}

// libvirt keeps the memory of a running or paused guest in every snapshot.
bool memoryForced(const Window* window, const QString& connection, const QJsonObject& guest)
{
    // Wider than isRunningVm: a paused guest counts as well, and the kind of guest is not looked
    // at.
    return providerOf(window->connectionList(), connection) == Provider::libvirt
        && isRunningOrPaused(powerStateOf(guest));
}

// The guest's open page takes its fresh snapshots and backups.
void reloadGuestPage(const Window* window, const QString& key)
{
    // With no page open under this key, or a page of another type, the cast gives null and nothing
    // is reloaded.
    if (auto* page = qobject_cast<GuestTab*>(window->findPage(key)))
        page->reload();
}

// The cells must stay in this order: guest, connection, state, outcome. askBackUpSeveral builds
// its rows for the same dialog by hand in the same order.
QStringList rowFor(const Window::Target& target, const QString& what)
{
    return { guestLabel(target.guest), target.connection, stateText(target.guest), what };
}

QString leftAlone(const QString& reason)
{
    // A free function has no tr() of its own, so it borrows the window's and with it the window's
    // translation context.
    return Window::tr("left alone: %1").arg(reason);
}

// What one run shares between the completion functions of its changes; the
// last of them frees it.
struct Tally {
    // Answers that reported success.
    int done = 0;
    // Starts at the number of changes sent and falls by one with each answer, failed or not. The
    // answer that brings it to 0 writes the summary.
    qsizetype waiting = 0;
    // Kept apart from waiting, which has reached 0 when the summary needs the full number.
    qsizetype total = 0;
    // The verb of a power run or the name of a snapshot; a deletion leaves it empty.
    QString what;
};

} // namespace

// Settles for one guest whether its snapshot keeps the memory. What libvirt forces goes before the
// user's choice, and the choice counts only for a running virtual machine. With the box ticked, a
// stopped machine still gives false; without the tick, a paused libvirt guest still gives true.
bool includesMemory(const Window* window, bool asked, const Window::Target& target)
{
    if (memoryForced(window, target.connection, target.guest))
        return true;
    return asked && isRunningVm(target.guest);
}

void Window::connectBulkActions()
{
    connect(snapshotAction, &QAction::triggered, this, &Window::takeSnapshot);
}

// Snapshots and deletions are counted separately, since a guest may be fit for one and not the
// other: of 4 selected guests, 4 might take a snapshot and only 1 be deleted. With one guest or
// none, only the snapshot action is set here and the delete action is left as it is.
void Window::updateBulkActions(const Selection& chosen, const QList<Target>& targets)
{
    const qsizetype n = targets.size();
    if (n > 1) {
        int snapshots = 0;
        int deletions = 0;
        for (const Target& target : targets) {
            if (snapshotProblem(m_connectionList, target.connection, target.guest).isEmpty())
                ++snapshots;
            if (deleteProblem(m_connectionList, target.connection, target.guest).isEmpty())
                ++deletions;
        }
        setActionState(snapshotAction,
            snapshots == 0 ? tr("None of the %1 selected guests can take a snapshot now.").arg(n) : QString(),
            tr("Take a snapshot, under one name, of each selected guest that can take one (%1 of %2); they are "
               "listed first")
                .arg(snapshots)
                .arg(n));
        setActionState(deleteAction,
            deletions == 0
                ? tr("None of the %1 selected guests can be deleted now: only a stopped guest is deleted.").arg(n)
                : QString(),
            tr("Remove, with their disks and for good, the selected guests that are stopped (%1 of %2); they are "
               "listed first")
                .arg(deletions)
                .arg(n));
    } else {
        setGuestRunState(snapshotAction, chosen, QStringLiteral("snapshots"), true, QString(),
            tr("Remember this guest as it is now"));
    }
    setActionState(busiestAction, QString(),
        tr("List the guests of every connection that is signed in on the Overview, the busiest first"));
}

// Power

BulkDialog* Window::powerTable(const QString& word, QList<Target>* acting)
{
    // Splits the selection in two: the rows show every selected guest, while acting receives only
    // those that can take the power word. The caller's list is cleared first, so nothing from
    // earlier use is acted on.
    const QList<Target> targets = selectedTargets();
    const qsizetype total = targets.size();
    const QString verb = powerVerb(word);
    acting->clear();
    QList<QStringList> rows;
    for (const Target& target : targets) {
        const QString reason = powerProblem(m_connectionList, target.connection, target.guest, word);
        if (reason.isEmpty())
            acting->append(target);
        rows.append(rowFor(target, reason.isEmpty() ? verb : leftAlone(reason)));
    }
    QString text
        = tr("%1: %2 of the %3 selected guests. The others are left alone.").arg(verb).arg(acting->size()).arg(total);
    if (word == QLatin1String("stop"))
        text += tr(" A forced stop switches a guest off without asking it; unsaved work in it is lost.");
    // The dialog is built even when no guest can act, with the flag after the button text set to
    // false. Deletion and snapshots return before their table in that case.
    return new BulkDialog(tr("%1 Several Guests").arg(verb), text, rows,
        tr("%1 %2 Guests").arg(verb).arg(acting->size()), !acting->isEmpty(), this);
}

void Window::askPowerSeveral(const QString& word)
{
    QList<Target> acting;
    // The dialog is owned here and goes away at the end of this function; with the window as its
    // parent alone it would stay until the window closes. The call also fills acting, which
    // bulkPower needs afterwards.
    const std::unique_ptr<BulkDialog> dialog(powerTable(word, &acting));
    if (dialog->exec() == QDialog::Accepted)
        bulkPower(acting, word);
}

// All changes are sent in one go and not in a chain as backups are, so their answers may come in
// any order; the shared tally brings them together. Nothing is asked here although each change is
// marked as confirmed, so the caller must have had the user's consent.
void Window::bulkPower(const QList<Target>& targets, const QString& word)
{
    if (targets.isEmpty())
        return;
    auto tally = std::make_shared<Tally>();
    // Set to the full number before the first change goes out. If it were counted up in the loop,
    // an early answer could bring it to 0 and write the summary too soon.
    tally->waiting = targets.size();
    tally->total = targets.size();
    tally->what = powerVerb(word);
    for (const Target& target : targets) {
        const QJsonObject change { { QStringLiteral("guest"), target.guest.value(QLatin1String("guest")) },
            { QStringLiteral("change"), QStringLiteral("power") }, { QStringLiteral("action"), word },
            { QStringLiteral("confirmed"), true } };
        applyChange(
            target.connection, change, tr("%1 %2").arg(tally->what, guestLabel(target.guest)), [this, tally](bool ok) {
                if (ok)
                    ++tally->done;
                // With 3 guests and one failure, waiting goes from 3 to 0 while done ends at 2,
                // and the line says 2 of 3.
                if (--tally->waiting == 0)
                    say(tr("%1: done for %2 of %3 guests.").arg(tally->what).arg(tally->done).arg(tally->total));
            });
    }
}

// Deletion

void Window::askDeleteSeveral()
{
    const QList<Target> targets = selectedTargets();
    const qsizetype total = targets.size();
    QList<Target> deleting;
    QList<QStringList> rows;
    // One check fills both lists, so the guests handed to deleteSeveral are exactly those whose
    // row says DELETED.
    for (const Target& target : targets) {
        const QString reason = deleteProblem(m_connectionList, target.connection, target.guest);
        if (reason.isEmpty())
            deleting.append(target);
        rows.append(rowFor(target, reason.isEmpty() ? tr("DELETED, with its disks") : leftAlone(reason)));
    }
    if (deleting.isEmpty())
        return;
    const QString text = tr("<b>Delete %1 of the %2 selected guests, with their disks, for good.</b> Nothing of them "
                            "can be brought back. Backups of them are kept. The others are left alone.")
                             .arg(deleting.size())
                             .arg(total);
    BulkDialog dialog(
        tr("Delete Several Guests"), text, rows, tr("Delete %1 Guests for Good").arg(deleting.size()), true, this);
    if (dialog.exec() == QDialog::Accepted)
        deleteSeveral(deleting);
}

// Each change takes the disks along and is marked as confirmed, and no question is asked here.
// Call it only with guests the user has agreed to delete, as askDeleteSeveral does.
void Window::deleteSeveral(const QList<Target>& targets)
{
    if (targets.isEmpty())
        return;
    auto tally = std::make_shared<Tally>();
    tally->waiting = targets.size();
    tally->total = targets.size();
    for (const Target& target : targets) {
        // The completion function takes the key and not a page pointer, since the page may be
        // closed before the answer comes.
        const QString key = guestKey(target.connection, target.guest);
        const QJsonObject change { { QStringLiteral("guest"), target.guest.value(QLatin1String("guest")) },
            { QStringLiteral("change"), QStringLiteral("guest_delete") }, { QStringLiteral("delete_disks"), true },
            { QStringLiteral("confirmed"), true } };
        applyChange(
            target.connection, change, tr("Delete %1").arg(guestLabel(target.guest)), [this, tally, key](bool ok) {
                if (ok) {
                    ++tally->done;
                    // The page is closed only after a successful deletion; a guest that could not
                    // be deleted keeps its page.
                    if (Page* page = findPage(key))
                        closePage(page);
                }
                if (--tally->waiting == 0)
                    say(tr("Deleted %1 of %2 guests.").arg(tally->done).arg(tally->total));
            });
    }
}

// Snapshots

void Window::takeSnapshot()
{
    // One action serves both cases: two or more guests get a shared name and a confirmation table,
    // a single guest only the dialog below.
    if (selectedTargets().size() > 1) {
        askSnapshotSeveral();
        return;
    }
    const Selection chosen = selection();
    if (chosen.guest.isEmpty())
        return;
    SnapshotDialog dialog(guestLabel(chosen.guest), isRunningVm(chosen.guest), this);
    // The box is ticked and locked to show what will happen anyway. A disabled box still reports
    // its tick, so the request below asks for the memory too.
    if (memoryForced(this, chosen.connection, chosen.guest)) {
        dialog.memoryBox->setChecked(true);
        dialog.memoryBox->setEnabled(false);
        dialog.memoryBox->setToolTip(tr("libvirt always keeps the running memory in a snapshot of a running guest. "
                                        "Shut the guest down first for a snapshot without it."));
    }
    if (dialog.exec() != QDialog::Accepted)
        return;
    const QString name = dialog.nameEdit->text();
    const QJsonObject change { { QStringLiteral("guest"), chosen.guest.value(QLatin1String("guest")) },
        { QStringLiteral("change"), QStringLiteral("snapshot_create") }, { QStringLiteral("name"), name },
        { QStringLiteral("description"), dialog.descriptionEdit->toPlainText() },
        { QStringLiteral("memory"), dialog.memoryBox->isChecked() } };
    const QString key = guestKey(chosen.connection, chosen.guest);
    // The result is ignored, so the page is read again after a failed snapshot as well.
    applyChange(chosen.connection, change, tr("Snapshot %1 of %2").arg(name, guestLabel(chosen.guest)),
        [this, key](bool) { reloadGuestPage(this, key); });
}

// Asks for the name, description and memory first and shows the table second, because the rows
// quote the name and depend on the memory choice.
void Window::askSnapshotSeveral()
{
    const QList<Target> targets = selectedTargets();
    const qsizetype total = targets.size();
    QList<Target> candidates;
    bool anyRunningVm = false;
    // The candidates are needed before the first dialog: their number goes into its heading, and
    // whether one of them is a running virtual machine shapes its memory box.
    for (const Target& target : targets) {
        if (!snapshotProblem(m_connectionList, target.connection, target.guest).isEmpty())
            continue;
        candidates.append(target);
        anyRunningVm = anyRunningVm || isRunningVm(target.guest);
    }
    if (candidates.isEmpty())
        return;

    SnapshotDialog dialog(tr("%1 guests").arg(candidates.size()), anyRunningVm, this);
    if (anyRunningVm)
        dialog.memoryBox->setText(dialog.memoryBox->text() + tr(" (for the virtual machines that are running)"));
    if (dialog.exec() != QDialog::Accepted)
        return;
    const QString name = dialog.nameEdit->text();
    const QString description = dialog.descriptionEdit->toPlainText();
    // This is only the user's wish. includesMemory turns it into a value for each guest, once for
    // the table and once for the request, so both follow the same rule.
    const bool asked = dialog.memoryBox->isChecked();

    QList<QStringList> rows;
    for (const Target& target : targets) {
        const QString reason = snapshotProblem(m_connectionList, target.connection, target.guest);
        QString what;
        if (!reason.isEmpty())
            what = leftAlone(reason);
        else if (includesMemory(this, asked, target))
            what = tr("snapshot \u201c%1\u201d, with its running memory").arg(name);
        else
            what = tr("snapshot \u201c%1\u201d").arg(name);
        rows.append(rowFor(target, what));
    }
    const QString text = tr("Snapshot \u201c%1\u201d: %2 of the %3 selected guests. The others are left alone.")
                             .arg(name)
                             .arg(candidates.size())
                             .arg(total);
    BulkDialog confirm(
        tr("Snapshot Several Guests"), text, rows, tr("Take %1 Snapshots").arg(candidates.size()), true, this);
    if (confirm.exec() != QDialog::Accepted)
        return;
    // Entry i belongs to candidate i, so this list must be filled in the order of the candidates.
    // With the box ticked, a stopped machine followed by a running one gives false, true.
    QList<bool> memory;
    for (const Target& target : candidates)
        memory.append(includesMemory(this, asked, target));
    snapshotSeveral(candidates, memory, name, description);
}

// Sends one change per guest without waiting in between, all under the same name and description.
// Only the memory flag differs from guest to guest.
void Window::snapshotSeveral(
    const QList<Target>& targets, const QList<bool>& memory, const QString& name, const QString& description)
{
    if (targets.isEmpty())
        return;
    auto tally = std::make_shared<Tally>();
    tally->waiting = targets.size();
    tally->total = targets.size();
    tally->what = name;
    for (qsizetype i = 0; i < targets.size(); ++i) {
        const Target& target = targets[i];
        const QString key = guestKey(target.connection, target.guest);
        // A memory list shorter than the targets counts as false for the rest and is not read past
        // its end: with 3 targets and 2 entries the third guest is sent false.
        const QJsonObject change { { QStringLiteral("guest"), target.guest.value(QLatin1String("guest")) },
            { QStringLiteral("change"), QStringLiteral("snapshot_create") }, { QStringLiteral("name"), name },
            { QStringLiteral("description"), description },
            { QStringLiteral("memory"), i < memory.size() && memory[i] } };
        applyChange(target.connection, change, tr("Snapshot %1 of %2").arg(name, guestLabel(target.guest)),
            [this, tally, key](bool ok) {
                if (ok)
                    ++tally->done;
                // Stands outside the test of ok, so an open page is refreshed after a failure too.
                reloadGuestPage(this, key);
                if (--tally->waiting == 0)
                    say(tr("Snapshot \u201c%1\u201d: taken of %2 of %3 guests.")
                            .arg(tally->what)
                            .arg(tally->done)
                            .arg(tally->total));
            });
    }
}

} // namespace stallwick::gui
