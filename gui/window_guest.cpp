// The main window's guest pages: opening one (or the page of the selection, or a
// guest's console) and changing a guest's settings.

#include "gui/console_panel.hpp"
#include "gui/formats.hpp"
#include "gui/guest_page.hpp"
#include "gui/guest_text.hpp"
#include "gui/page.hpp"
#include "gui/window.hpp"

#include <QAction>
#include <QPointer>

namespace stallwick::gui {

GuestTab* Window::openGuest(const QString& connection, const QJsonObject& guest)
{
    if (auto* open = qobject_cast<GuestTab*>(findPage(guestKey(connection, guest)))) {
        showPage(open);
        return open;
    }
    auto* page = new GuestTab(*this, m_connectionList, m_core, connection, guest, this);
    addPage(page, false);
    return page;
}

// The snapshot action works on the guest current in the tree, so the page's guest is made
// current there first; a guest the tree does not show (filtered out) is left alone rather
// than another one snapshotted.
void Window::takeSnapshotFrom(Page* page, const QString& guestId)
{
    if (!selectTreeItem(page->connection, guestId))
        return;
    showPage(page);
    if (snapshotAction->isEnabled())
        snapshotAction->trigger();
    else
        say(snapshotAction->statusTip());
}

QString Window::askSaveFile(const QString& name, const QString& filter)
{
    return saveChooser ? saveChooser(name, filter) : QString();
}

QString Window::askOpenFile(QWidget* parent, const QString& caption, const QString& folder, const QString& filter)
{
    return openChooser ? openChooser(parent, caption, folder, filter) : QString();
}

void Window::editGuest(const QString& connection, const QJsonObject& guest, const QJsonObject& changes)
{
    const QString key = guestKey(connection, guest);
    const QPointer<Window> window(this);
    applyChange(connection,
        { { QStringLiteral("change"), QStringLiteral("guest_edit") },
            { QStringLiteral("guest"), guest.value(QLatin1String("guest")) }, { QStringLiteral("edit"), changes } },
        tr("Change the settings of %1").arg(guestLabel(guest)), [window, key](bool) {
            if (!window)
                return;
            if (auto* page = qobject_cast<GuestTab*>(window->findPage(key)))
                page->reload();
        });
}

// A change's answer may carry the guest's fresh record: its open page shows it.
void Window::showGuestRecord(const QString& connection, const QJsonObject& guest)
{
    if (guest.isEmpty())
        return;
    if (auto* page = qobject_cast<GuestTab*>(findPage(guestKey(connection, guest))))
        page->showSummary(guest);
}

// The page of the selection: its guest, else its storage, else its host.
void Window::openSelected()
{
    const Selection chosen = selection();
    if (!chosen.guest.isEmpty())
        openGuest(chosen.connection, chosen.guest);
    else if (!chosen.storage.isEmpty())
        openStorage(chosen.connection, chosen.node, chosen.storage.value(QLatin1String("name")).toString());
    else if (!chosen.node.isEmpty())
        openHost(chosen.connection, chosen.node);
}

// The selected guest's page with its console tab in front and its console opening.
void Window::openConsoleSelected()
{
    const Selection chosen = selection();
    if (chosen.guest.isEmpty())
        return;
    if (GuestTab* page = openGuest(chosen.connection, chosen.guest))
        page->showConsole();
}

void Window::updateOpenActions(const Selection& chosen, const QList<Target>& targets)
{
    const auto one = [](QAction* action) {
        const QString reason = tr("Select one guest only.");
        action->setEnabled(false);
        action->setToolTip(action->text().remove(QLatin1Char('&')).remove(QChar(0x2026)) + QLatin1Char('\n') + reason);
        action->setStatusTip(reason);
    };
    if (targets.size() > 1) {
        one(openAction);
        one(consoleAction);
        return;
    }

    QString openTip = tr("Show this guest's details in its own tab");
    if (chosen.guest.isEmpty())
        openTip
            = chosen.storage.isEmpty() ? tr("Show this host in its own tab") : tr("Show this storage in its own tab");
    setActionState(openAction,
        chosen.guest.isEmpty() && chosen.node.isEmpty() ? tr("Select a guest, host or storage first.") : QString(),
        openTip);

    // The console asks no capability and no lock.
    QString reason;
    const Connection* record = connectionRecord(chosen.connection);
    const PowerState state = powerStateOf(chosen.guest);
    if (chosen.guest.isEmpty())
        reason = tr("Select a guest first.");
    else if (!record || !record->isSignedIn())
        reason = tr("Connect first.");
    else if (chosen.guest.value(QLatin1String("is_template")).toBool())
        reason = tr("A template never runs, so it has no console.");
    else if (!isRunningOrPaused(state))
        reason = tr("It is not running.");
    setActionState(consoleAction, reason, tr("Show this guest's screen and type into it"));
}

} // namespace stallwick::gui
