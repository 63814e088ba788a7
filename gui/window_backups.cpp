// Backing guests up from the main window (one, or several one after another),
// the Backups tab, and copying a guest to another connection.

#include "gui/backup_dialogs.hpp"
#include "gui/backup_panel.hpp"
#include "gui/bulk_dialog.hpp"
#include "gui/copy_dialog.hpp"
#include "gui/core.hpp"
#include "gui/formats.hpp"
#include "gui/guest_checks.hpp"
#include "gui/guest_page.hpp"
#include "gui/guest_text.hpp"
#include "gui/requests.hpp"
#include "gui/window.hpp"

#include <QAction>
#include <QPushButton>

#include <algorithm>
#include <memory>

namespace stallwick::gui {

namespace {

// Seconds the core follows a backup task before it answers.
constexpr int k_backupWait = 7200;

// A member that is missing or is not an array reads as an empty array, so the answer is then
// false.
bool holds(const QJsonObject& object, const char* key, const QString& word)
{
    const QJsonArray words = object.value(QLatin1String(key)).toArray();
    return std::any_of(words.begin(), words.end(), [&](const QJsonValue& value) { return value.toString() == word; });
}

bool runningOrPaused(const QJsonObject& guest)
{
    return isRunningOrPaused(powerStateOf(guest));
}

// One backup run over several guests. The step function holds the run only
// weakly; the change under way holds it, so the run ends with its last answer.
struct BackupRun {
    // The run keeps its own list, so a selection changed while it is under way does not alter it.
    QList<Window::Target> guests;
    QString store;
    QString mode;
    QString notes;
    // Counts the backups that succeeded, not the guests tried.
    int done = 0;
    // Starts the guest at the given index; the index just past the last guest writes the summary
    // instead.
    std::function<void(int)> step;
};

} // namespace

// Lists the storages that can take a backup of this guest, in the order of the connection's
// record. An unknown connection gives an empty list, which backupProblem reports as a host without
// backup storage.
QStringList backupStores(const ConnectionList& connections, const QString& connection, const QJsonObject& guest)
{
    const Connection* record = connections.record(connection);
    if (!record)
        return {};
    const QString host = textOf(guest.value(QLatin1String("guest")).toObject(), "node");
    QStringList names;
    for (const auto& element : record->storages) {
        const QJsonObject storage = element.toObject();
        // A guest that names no node switches this filter off, and the storages of every node are
        // then considered.
        if (!host.isEmpty() && textOf(storage, "node") != host)
            continue;
        // A storage without an "active" member counts as active.
        const QJsonValue active = storage.value(QLatin1String("active"));
        // Without the node filter, two nodes may report a storage of the same name. The name is
        // listed once, so the dialog does not offer it twice.
        const QString name = textOf(storage, "name");
        if (holds(storage, "content", QStringLiteral("backup")) && !(active.isBool() && !active.toBool())
            && !names.contains(name))
            names.append(name);
    }
    return names;
}

// An empty result means the guest can be backed up. Otherwise the text is a clause that
// askBackUpSeveral sets after "left alone:", so it has no capital and no full stop. The
// connection's own lack of support is reported ahead of a missing storage.
QString backupProblem(const ConnectionList& connections, const QString& connection, const QJsonObject& guest)
{
    QString support = connections.supportText(connection, QStringLiteral("backup"));
    if (!support.isEmpty())
        return support;
    if (backupStores(connections, connection, guest).isEmpty())
        return Window::tr("its host has no storage that takes backups");
    return {};
}

QList<CopyToDialog::Place> copyPlaces(const Window* window, const QString& source)
{
    QList<CopyToDialog::Place> places;
    // A name whose record cannot be found is skipped, so the dialog offers only places whose hosts
    // and storages are known.
    for (const QString& name : window->copyTargets(source)) {
        const Window::Connection* record = window->connectionRecord(name);
        if (!record)
            continue;
        CopyToDialog::Place place;
        place.connection = name;
        place.label = window->describeConnection(name);
        for (const auto& node : record->nodes) {
            // Only the status offline takes a node out of the list; a node with any other status
            // stays on offer.
            if (nodeStatusOf(node.toObject()) != NodeStatus::offline)
                place.hosts.append(textOf(node.toObject(), "name"));
        }
        place.storages = record->storages;
        // Decided by exclusion: a provider that isSshProvider() turns down is marked as Proxmox.
        place.proxmox = !isSshProvider(record->provider);
        places.append(place);
    }
    return places;
}

// Two or more selected guests go through the run with its own dialogs. A single guest is handed to
// its page, so the backup started here and the one started in the panel share one path.
void Window::backUpNow()
{
    if (selectedTargets().size() > 1) {
        askBackUpSeveral();
        return;
    }
    const Selection chosen = selection();
    if (chosen.guest.isEmpty())
        return;
    // The guest's page, its Backups tab in front, and that panel's own action.
    GuestTab* page = openGuest(chosen.connection, chosen.guest);
    if (!page)
        return;
    page->showBackups();
    // A disabled action ignores trigger(), so the conditions the panel sets for its own action
    // hold here too.
    page->backupPanel->backUpNowAction->trigger();
}

// Asks twice: first for store, mode and notes, then for consent to a table of what happens to each
// selected guest. The stores on offer are those of all candidates together, so the chosen one may
// be out of reach for some of them, and the guests are sorted again once it is known.
void Window::askBackUpSeveral()
{
    const QList<Target> targets = selectedTargets();
    const auto total = targets.size();
    QList<Target> candidates;
    QStringList storeChoice;
    bool anyRunning = false;
    for (const Target& target : targets) {
        if (!backupProblem(m_connectionList, target.connection, target.guest).isEmpty())
            continue;
        candidates.append(target);
        for (const QString& store : backupStores(m_connectionList, target.connection, target.guest)) {
            if (!storeChoice.contains(store))
                storeChoice.append(store);
        }
        // One running or paused candidate is enough to set this for the whole dialog.
        anyRunning = anyRunning || runningOrPaused(target.guest);
    }
    if (candidates.isEmpty())
        return;

    BackupDialog ask(tr("%1 guests").arg(candidates.size()), storeChoice, anyRunning, this);
    if (ask.exec() != QDialog::Accepted)
        return;
    const QString store = ask.store();
    const QString mode = ask.mode();
    const QString notes = ask.notes();

    QList<Target> chosen;
    QList<QStringList> rows;
    // This pass goes over the whole selection and not just the candidates, so that the table also
    // shows who is left out and why. With 5 guests selected, 4 candidates and 3 of their hosts
    // reaching the store, it has 5 rows and 3 guests are backed up.
    for (const Target& target : targets) {
        // The dialog ran an event loop, in which the connections may have been refreshed, so the
        // problem is asked for anew instead of being kept from the first pass.
        QString reason = backupProblem(m_connectionList, target.connection, target.guest);
        if (reason.isEmpty() && !backupStores(m_connectionList, target.connection, target.guest).contains(store))
            reason = tr("its host cannot reach %1").arg(store);
        if (reason.isEmpty())
            chosen.append(target);
        rows.append({ guestLabel(target.guest), target.connection, stateText(target.guest),
            reason.isEmpty() ? tr("backed up to %1").arg(store) : tr("left alone: %1").arg(reason) });
    }
    if (chosen.isEmpty())
        return;
    BulkDialog confirm(tr("Back Up Several Guests"),
        tr("Back up to %1: %2 of the %3 selected guests, one after another. The others are left alone.")
            .arg(store, QString::number(chosen.size()), QString::number(total)),
        rows, tr("Back Up %1 Guests").arg(chosen.size()), true, this);
    if (confirm.exec() == QDialog::Accepted)
        backUpSeveral(chosen, store, mode, notes);
}

// Works as a chain: step(i) sends the change of guest i, and the answer to it calls step(i + 1),
// so the next backup is sent only when the one before has been answered. A failure does not break
// the chain; that guest is merely not counted as done.
void Window::backUpSeveral(
    const QList<Target>& targets, const QString& store, const QString& mode, const QString& notes)
{
    auto run = std::make_shared<BackupRun>(BackupRun { targets, store, mode, notes, 0, {} });
    // The function is stored inside the run itself. A shared pointer captured here would make the
    // run own itself, and it would never be freed.
    run->step = [this, weak = std::weak_ptr<BackupRun>(run)](int i) {
        const std::shared_ptr<BackupRun> held = weak.lock();
        if (!held)
            return;
        const auto count = held->guests.size();
        // Reached after the last guest: with 3 guests and one failure, step(3) reports 2 of 3 as
        // done.
        if (i >= count) {
            say(tr("Backup to %1: done for %2 of %3 guests.")
                    .arg(held->store, QString::number(held->done), QString::number(count)));
            return;
        }
        const Target& target = held->guests[i];
        const QString title
            = tr("Back up %1 (%2 of %3)").arg(guestLabel(target.guest), QString::number(i + 1), QString::number(count));
        const QJsonObject change { { QStringLiteral("change"), QStringLiteral("backup_create") },
            { QStringLiteral("guest"), target.guest.value(QLatin1String("guest")) },
            { QStringLiteral("store"), held->store }, { QStringLiteral("mode"), held->mode },
            { QStringLiteral("notes"), held->notes }, { QStringLiteral("wait"), k_backupWait } };
        // The page is looked up by this key when the answer arrives, because it may have been
        // opened or closed in the hours a backup can take.
        const QString key = guestKey(target.connection, target.guest);
        applyChange(target.connection, change, title, [this, held, i, key](bool succeeded) {
            if (succeeded)
                ++held->done;
            // The guest's open page reads its backups again.
            if (auto* page = qobject_cast<GuestTab*>(findPage(key)))
                page->reload();
            held->step(i + 1);
        });
    };
    // The local pointer goes away when this function returns. By then the completion function of
    // the first change has its own, which carries the run on.
    run->step(0);
}

// The dialog only gathers the target and the request; nothing is sent before it is accepted. The
// places on offer are those known when it opens.
void Window::copyToAnotherConnection()
{
    const Selection chosen = selection();
    if (chosen.guest.isEmpty())
        return;
    const bool sourceIsProxmox = providerOf(m_connectionList, chosen.connection) == Provider::proxmox;
    CopyToDialog dialog(m_core, guestLabel(chosen.guest), textOf(chosen.guest, "name"),
        copyPlaces(this, chosen.connection), sourceIsProxmox, this);
    if (dialog.exec() == QDialog::Accepted)
        copyGuestTo(chosen.connection, chosen.guest, dialog.target(), dialog.request());
}

void Window::copyGuestTo(
    const QString& source, const QJsonObject& guest, const QString& target, const QJsonObject& request)
{
    const QString label = guestLabel(guest);
    // updateBackupActions reads this flag to refuse a second copy, so updateActions() follows each
    // change of it.
    copying = true;
    updateActions();
    say(tr("Copying %1 to %2\u2026").arg(label, target));
    m_core->ask(requests::copyGuest(source, guest.value(QLatin1String("guest")), target, request), this,
        [this, label, target](const QJsonValue& ok, const QJsonObject& error) {
            // Cleared before the outcome is looked at, so a failed copy does not leave the action
            // blocked.
            copying = false;
            updateActions();
            const QString title = tr("Copy to Another Connection");
            if (error.isEmpty()) {
                const QString id = textOf(ok.toObject(), "id");
                say(tr("%1 was copied to %2 as guest %3. The original is as it was.").arg(label, target, id));
                // The notifier is called without a look at notifyAction, unlike in onAlert. The
                // last argument is the critical flag: false for a finished copy, true for a failed
                // one.
                if (notifier)
                    notifier(title, tr("%1 was copied to %2 as guest %3.").arg(label, target, id), false);
            } else {
                const QString text = tr("%1 was not copied to %2: %3").arg(label, target, textOf(error, "text"));
                say(text);
                if (notifier)
                    notifier(title, text, true);
            }
            // Reached after success and failure alike, so the target's guests and the task list
            // are read again in both cases.
            refresh(target);
            loadTasks();
        });
}

// With several guests selected, backup stays usable as long as one of them can be backed up, and
// copying is switched off because it takes a single guest. With one or none, each action gets its
// own reason.
void Window::updateBackupActions(const Selection& chosen, const QList<Target>& targets)
{
    const auto n = targets.size();
    if (n > 1) {
        qsizetype k = 0;
        for (const Target& target : targets) {
            if (backupProblem(m_connectionList, target.connection, target.guest).isEmpty())
                ++k;
        }
        // With 5 guests selected and 3 free of problems the tip says 3 of 5; with none free the
        // reason is filled in.
        setActionState(backupAction,
            k == 0 ? tr("None of the %1 selected guests can be backed up now.").arg(n) : QString(),
            tr("Back up, one after another, each selected guest that can be (%1 of %2); they are listed first")
                .arg(k)
                .arg(n));
        const QString one = tr("Select one guest only.");
        copyAction->setEnabled(false);
        // The tooltip repeats the action's name without its menu marks, so a text of "&Copy…"
        // would give "Copy". text() returns a copy, and the menu entry itself keeps its marks.
        copyAction->setToolTip(
            copyAction->text().remove(QLatin1Char('&')).remove(QChar(0x2026)) + QLatin1Char('\n') + one);
        copyAction->setStatusTip(one);
        return;
    }
    setGuestRunState(backupAction, chosen, QStringLiteral("backup"), true, {}, tr("Back this guest up now"));

    const Provider provider = providerOf(m_connectionList, chosen.connection);
    // Only the first reason that applies is shown, so the order matters. An empty guest is ruled
    // out before its kind is read, and the power state comes last, so that nobody is told to shut
    // a guest down while something else still prevents the copy.
    QString reason;
    if (chosen.guest.isEmpty())
        reason = tr("Select a guest first.");
    else if (guestKindOf(chosen.guest) != GuestKind::vm)
        reason = tr("Only a virtual machine can be copied to another connection.");
    else if (chosen.guest.value(QLatin1String("is_template")).toBool())
        reason = tr("A template is not copied to another connection. Clone it first, and copy the clone.");
    else if (copying)
        reason = tr("A guest is being copied now. Wait for it to finish.");
    else if (provider == Provider::hyperv)
        reason = tr("Copying a guest off Hyper-V is not built yet.");
    else if (copyTargets(chosen.connection).isEmpty())
        reason = provider == Provider::proxmox
            ? tr("Sign in to a libvirt connection that allows changes first: the copy is made there.")
            : tr("Sign in to a Proxmox VE connection that allows changes first: the copy is made there.");
    else if (powerStateOf(chosen.guest) != PowerState::stopped)
        reason = tr("Shut it down first: a disk is copied only while nothing is writing to it.");
    setActionState(copyAction, reason, tr("Make this guest again on another connection; this one stays as it is"));
}

} // namespace stallwick::gui
