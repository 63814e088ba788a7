// The main window's connections: what the connection list's answers change in the window, and
// the actions that save, remove, sign in to and out of a connection or allow changes on it.

#include "gui/alerts_panel.hpp"
#include "gui/connection_dialog.hpp"
#include "gui/core.hpp"
#include "gui/formats.hpp"
#include "gui/guest_checks.hpp"
#include "gui/page.hpp"
#include "gui/requests.hpp"
#include "gui/window.hpp"

#include <QJsonValue>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>

namespace stallwick::gui {

// Sends each change of a connection to the core and, once the answer is in, has the connection
// list read again rather than editing a record in place. The list's signals then drive the tree
// and the status bar, so work that needs the new records is passed to reloadConnections as a
// callback. Records belong to the list and are looked up by name when needed; a null result means
// that the list has no such connection. Lambdas that outlive a call keep names and flags by value,
// not record pointers.
const Window::Connection* Window::connectionRecord(const QString& name) const
{
    return m_connectionList.record(name);
}

// What the connection list's answers change in the window: the tree and the status bar. The
// list's inventoryChanged, which the pages follow, comes after these.
void Window::connectConnectionList()
{
    connect(&m_connectionList, &ConnectionList::listRead, this, &Window::fillTree);
    connect(&m_connectionList, &ConnectionList::listNotRead, this, [this](const QString& text) {
        say(tr("The saved connections could not be read: %1").arg(text));
        // The tree is not rebuilt, so the actions follow the unchanged records here.
        updateActions();
    });
    connect(&m_connectionList, &ConnectionList::recordChanged, this, &Window::fillTree);
    connect(&m_connectionList, &ConnectionList::signedIn, this, [this](const QString& name) {
        const Connection* record = m_connectionList.record(name);
        say(tr("Connected to %1 (%2 %3).")
                .arg(name, textOf(record->server, "product"), textOf(record->server, "version")));
        // The sign-in only brings the server's product and version; the refresh asks for the rest
        // under the same name.
        refresh(name);
    });
    connect(&m_connectionList, &ConnectionList::signInFailed, this, [this](const QString& name) {
        say(tr("%1: %2").arg(name, m_connectionList.record(name)->problem));
        fillTree();
    });
    connect(&m_connectionList, &ConnectionList::signedOut, this, [this](const QString& name) {
        say(tr("Disconnected from %1.").arg(name));
        fillTree();
    });
    // Saved pages are reopened once per connection, after its first successful read. A failed read
    // leaves the name out of m_restored, so a later success still opens them. The tree is filled
    // first in either case.
    connect(&m_connectionList, &ConnectionList::inventoryRead, this, [this](const QString& name, bool read) {
        fillTree();
        if (read && !m_restored.contains(name)) {
            m_restored.insert(name);
            openPages(m_savedPages, name);
        }
    });
}

void Window::reloadConnections(std::function<void()> then)
{
    m_connectionList.reload(std::move(then));
}

// Saves without the dialog of addConnection and, unlike it, also signs in afterwards. A refusal is
// shown in a message box and leaves the list as it was.
void Window::addConnectionWith(const QJsonObject& profile, const QString& secret)
{
    const QString name = textOf(profile, "name");
    m_core->ask(
        requests::addConnection(profile, secret), this, [this, name](const QJsonValue&, const QJsonObject& error) {
            if (!error.isEmpty()) {
                QMessageBox::warning(
                    this, tr("Stallwick"), tr("The connection was not saved: %1").arg(textOf(error, "text")));
                return;
            }
            // Selecting and signing in both go by name, so they wait until the list has been read
            // again and holds the new connection.
            reloadConnections([this, name] {
                selectTreeItem(name, {});
                connectTo(name);
            });
        });
}

void Window::removeConnection()
{
    const QString c = selection().connection;
    if (c.isEmpty())
        return;
    if (!confirmer(tr("forget the connection \"%1\" and its stored password. Nothing on the server is touched").arg(c)))
        return;
    // Pages of this connection are closed once the user has agreed, before the request is sent, so
    // none of them stays open on a record that is about to go.
    for (Page* page : pages()) {
        if (page->connection == c)
            closePage(page);
    }
    m_core->ask(requests::removeConnection(c), this, [this, c](const QJsonValue& ok, const QJsonObject& error) {
        // The note says what stayed behind (a secret the keyring could not be asked to remove).
        const QString note = textOf(ok.toObject(), "note");
        if (!error.isEmpty())
            say(tr("%1 was not removed: %2").arg(c, textOf(error, "text")));
        else if (!note.isEmpty())
            say(tr("Removed %1, but %2").arg(c, note));
        else
            say(tr("Removed %1.").arg(c));
        // The bridge forgot the removed connection's alerts with it.
        if (error.isEmpty() && alertsPanel)
            alertsPanel->reload();
        // Read again after a refusal too, so that the tree shows what is really saved.
        reloadConnections();
    });
}

void Window::toggleReadOnly()
{
    const QString c = selection().connection;
    const Connection* record = connectionRecord(c);
    if (!record)
        return;
    // Copied out of the record because the question and the request both let events run, and a
    // reload in that time may replace the record. The answer's message also needs the old value,
    // not the new one.
    const bool wasReadOnly = record->readOnly;
    // Only the step from read-only to changeable is confirmed; going back to read-only takes
    // rights away and needs no question.
    if (wasReadOnly
        && !confirmer(
            tr("let Stallwick start, stop and change guests on \"%1\". Until now it could only look").arg(c))) {
        // The action may already show the new state from the click; this sets it back to the
        // unchanged record.
        updateActions();
        return;
    }
    m_core->ask(requests::setReadOnly(c, !wasReadOnly), this,
        [this, c, wasReadOnly](const QJsonValue& ok, const QJsonObject& error) {
            if (!error.isEmpty()) {
                say(tr("Not changed: %1").arg(textOf(error, "text")));
                updateActions();
                return;
            }
            // The answer tells whether the session must be made anew for the setting to take
            // effect. A missing field reads as false, and then no sign-in follows.
            const bool reconnect = ok.toObject().value(QLatin1String("reconnect")).toBool();
            reloadConnections([this, c, wasReadOnly, reconnect] {
                say(wasReadOnly ? tr("%1: changes are now allowed.").arg(c) : tr("%1 is now read-only.").arg(c));
                if (reconnect)
                    connectTo(c);
            });
        });
}

void Window::connectTo(const QString& name)
{
    // The message appears only when signIn reports true; the outcome comes later through signedIn
    // or signInFailed.
    if (m_connectionList.signIn(name))
        say(tr("Connecting to %1\u2026").arg(name));
}

void Window::disconnectFrom(const QString& name)
{
    m_connectionList.signOut(name);
}

// Gives the words that tell connections apart in dialogs. For libvirt, an empty host or
// "localhost" gives "this computer (libvirt)", while the host "db1" gives "libvirt on db1". A name
// without a record is returned as it is.
QString Window::describeConnection(const QString& name) const
{
    const Connection* record = connectionRecord(name);
    if (!record)
        return name;
    const QString host = textOf(record->profile, "host");
    switch (record->provider) {
    case Provider::libvirt:
        if (!host.isEmpty() && host != QLatin1String("localhost"))
            return tr("libvirt on %1").arg(host);
        return tr("this computer (libvirt)");
    case Provider::proxmox:
        return tr("Proxmox VE at %1").arg(host);
    case Provider::hyperv:
        return tr("Hyper-V on %1").arg(host);
    case Provider::backupServer:
    case Provider::mock:
    case Provider::unknown:
        break;
    }
    return tr("a practice cluster");
}

// A connection that is not in the list counts as unknown, so callers need no null check of their
// own.
Provider providerOf(const ConnectionList& connections, const QString& connection)
{
    const Connection* record = connections.record(connection);
    return record ? record->provider : Provider::unknown;
}

void Window::addConnection()
{
    // The dialog stays open while its connection is saved, so that a refusal leaves everything
    // typed for another try. The answer looks for the dialog again: Cancel may have closed it.
    ConnectionDialog dialog(m_core, this);
    // The dialog lives on this function's stack, and the answer can arrive after exec has
    // returned. The guarded pointer turns null then, which the callback tests before each use.
    const QPointer<ConnectionDialog> shown(&dialog);
    connect(&dialog, &ConnectionDialog::saveAsked, this, [this, shown] {
        // Read now, because the name is still needed for the messages and the selection when the
        // dialog is gone.
        const QString name = shown->nameEdit->text();
        m_core->ask(requests::addConnection(shown->connection(), shown->secret()), this,
            [this, shown, name](const QJsonValue& ok, const QJsonObject& error) {
                const QString text = tr("The connection was not saved: %1").arg(textOf(error, "text"));
                if (!error.isEmpty() && shown) {
                    QMessageBox::warning(shown, tr("Stallwick"), text);
                    // The message box runs its own event loop, in which the dialog may have been
                    // closed, so the pointer is tested a second time.
                    if (shown)
                        shown->saveFailed();
                    return;
                }
                // Reached with an error only when the dialog has gone; the status bar then carries
                // the refusal.
                if (!error.isEmpty()) {
                    say(text);
                    return;
                }
                if (shown)
                    shown->accept();
                // Present when the secret comes from an environment variable; the user is told,
                // since nothing was put in the keyring.
                const QString variable = textOf(ok.toObject(), "secret_variable");
                if (!variable.isEmpty())
                    say(tr("%1 is saved; its secret is read from %2 each time, and nothing was stored in the keyring.")
                            .arg(name, variable));
                reloadConnections([this, name] { selectTreeItem(name, {}); });
            });
    });
    dialog.exec();
}

} // namespace stallwick::gui
