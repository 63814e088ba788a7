// The main window's changes to one guest as a whole: making a new guest,
// cloning, turning into a template and deleting, with the actions that start
// them and when those actions can be used. Confirmations are the bridge's to
// ask for; applyChange puts the question.

#include "gui/clone_dialog.hpp"
#include "gui/formats.hpp"
#include "gui/guest_page.hpp"
#include "gui/guest_text.hpp"
#include "gui/new_guest_dialog.hpp"
#include "gui/page.hpp"
#include "gui/pick_dialog.hpp"
#include "gui/window.hpp"

#include <QAction>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>

namespace stallwick::gui {

namespace {

// Turns the current selection into one change request for one guest and hands it to applyChange
// with a short title. The methods ending in Selected read the selection and ask what the user must
// decide; their partners take explicit arguments and build the request, so they also work without
// a selection. Dialogs run event loops in which the connection list may replace its records, so
// values needed afterwards are copied first or looked up again. updateGuestChangeActions decides
// separately which of the actions can be used and gives the reason when one cannot.
QJsonValue referenceOf(const QJsonObject& guest)
{
    return guest.value(QLatin1String("guest"));
}

// An action's own text without its mnemonic and ellipsis, for "Select one guest only.".
QString bareText(const QAction* action)
{
    return action->text().remove(QLatin1Char('&')).remove(QChar(0x2026));
}

} // namespace

QStringList Window::newGuestConnections() const
{
    const QString selected = selection().connection;
    QStringList names;
    for (auto it = m_connectionList.records().cbegin(); it != m_connectionList.records().cend(); ++it) {
        // Left out are connections that are not signed in, that are read-only or that lead to a
        // backup server, as no guest can be made there.
        if (!it->isSignedIn() || it->readOnly || it->provider == Provider::backupServer)
            continue;
        // The selected connection goes to the front so that the picker starts on it. With B
        // selected, the records A, B, C give B, A, C.
        if (it.key() == selected)
            names.prepend(it.key());
        else
            names.append(it.key());
    }
    return names;
}

void Window::newGuest()
{
    const Selection chosen = selection();
    QString connection = chosen.connection;
    QString host = chosen.node;
    const QStringList able = newGuestConnections();
    // The question is put only if there is a choice. With fewer than two candidates the selected
    // connection is used, and the test of its record below decides whether to go on.
    if (able.size() >= 2) {
        PickDialog pick(tr("New Guest"), tr("Where is the new guest to be made?"), tr("&Go On"), this);
        // The label is for reading; the bare name goes along as item data and is what is read
        // back.
        for (const QString& name : able)
            pick.listBox->addItem(tr("%1: %2").arg(name, describeConnection(name)), name);
        pick.noteLabel->setText(
            tr("A guest stays where it is made: it cannot be moved to another connection afterwards."));
        if (pick.exec() != QDialog::Accepted)
            return;
        const QString picked = pick.listBox->currentData().toString();
        // The selected host belongs to the selected connection and means nothing on another one.
        if (picked != connection)
            host.clear();
        connection = picked;
    }
    // Looked up after the picker has closed, since the record may have been replaced or signed out
    // while it was open.
    const Connection* record = connectionRecord(connection);
    if (!record || !record->isSignedIn())
        return;
    QList<QString> hosts;
    for (const auto& element : record->nodes) {
        const QJsonObject node = element.toObject();
        // Only hosts known to be offline are left out; any other status still lets the host be
        // chosen.
        if (nodeStatusOf(node) != NodeStatus::offline)
            hosts.append(textOf(node, "name"));
    }
    // The record is not used past this point: the dialog's event loop may replace it.
    NewGuestDialog dialog(m_core, connection, record->provider, hosts, record->storages, host, this);
    dialog.setWindowTitle(tr("New Guest on %1 (%2)").arg(connection, describeConnection(connection)));
    if (dialog.exec() == QDialog::Accepted)
        makeGuest(connection, dialog.request());
}

void Window::makeGuest(const QString& connection, const QJsonObject& record)
{
    applyChange(connection,
        { { QStringLiteral("change"), QStringLiteral("guest_create") }, { QStringLiteral("new"), record } },
        tr("Make %1").arg(textOf(record, "name")));
}

void Window::createGuest(const QString& connection, const QJsonObject& record)
{
    makeGuest(connection, record);
}

void Window::cloneSelected()
{
    const Selection chosen = selection();
    const Connection* record = connectionRecord(chosen.connection);
    if (!record || chosen.guest.isEmpty())
        return;
    // The ids in use on this connection, handed to the dialog together with the question whether
    // to ask for a number.
    QStringList taken;
    for (const auto& element : record->guests)
        taken.append(textOf(referenceOf(element.toObject()).toObject(), "id"));
    // Connections over SSH get no number field, and an empty number is sent for them. The answer
    // is kept in a local because the record may be replaced while the dialog is open.
    const bool askNumber = !isSshProvider(record->provider);
    CloneDialog dialog(guestLabel(chosen.guest), askNumber, taken, this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    cloneGuest(
        chosen.connection, chosen.guest, dialog.nameEdit->text(), askNumber ? dialog.numberEdit->text() : QString());
}

void Window::cloneGuest(const QString& connection, const QJsonObject& guest, const QString& name, const QString& number)
{
    // new_id is sent even when it is empty, so the receiver must take an empty string as no number
    // chosen.
    applyChange(connection,
        { { QStringLiteral("change"), QStringLiteral("guest_clone") }, { QStringLiteral("guest"), referenceOf(guest) },
            { QStringLiteral("name"), name }, { QStringLiteral("new_id"), number } },
        tr("Clone %1 as %2").arg(guestLabel(guest), name));
}

void Window::makeTemplateSelected()
{
    const Selection chosen = selection();
    if (!chosen.guest.isEmpty())
        makeTemplate(chosen.connection, chosen.guest);
}

void Window::makeTemplate(const QString& connection, const QJsonObject& guest)
{
    applyChange(connection,
        { { QStringLiteral("change"), QStringLiteral("guest_to_template") },
            { QStringLiteral("guest"), referenceOf(guest) } },
        tr("Turn %1 into a template").arg(guestLabel(guest)));
}

void Window::deleteSelected()
{
    // Several guests go to the bulk deletion with its own confirmation table.
    if (selectedTargets().size() > 1) {
        askDeleteSeveral();
        return;
    }
    const Selection chosen = selection();
    const Connection* record = connectionRecord(chosen.connection);
    if (!record || chosen.guest.isEmpty())
        return;
    // Stays true for providers that are not reached over SSH: they are not asked, and the request
    // says that the disks go too.
    bool deleteDisks = true;
    if (isSshProvider(record->provider)) {
        PickDialog pick(tr("Delete Guest"),
            tr("Delete %1. What is to happen to its disk files?").arg(guestLabel(chosen.guest)), tr("&Go On"), this);
        // The first item added becomes the current one, so going on without choosing keeps the
        // disk files.
        pick.listBox->addItem(tr("Keep its disk files"), false);
        pick.listBox->addItem(tr("Delete its disk files too"), true);
        pick.noteLabel->setText(tr("You are asked once more before anything is removed."));
        if (pick.exec() != QDialog::Accepted)
            return;
        deleteDisks = pick.listBox->currentData().toBool();
    }
    deleteGuest(chosen.connection, chosen.guest, deleteDisks);
}

void Window::deleteGuest(const QString& connection, const QJsonObject& guest, bool deleteDisks)
{
    // Worked out before the request, as the answer comes later and needs only the key to find the
    // guest's page.
    const QString key = guestKey(connection, guest);
    applyChange(connection,
        { { QStringLiteral("change"), QStringLiteral("guest_delete") }, { QStringLiteral("guest"), referenceOf(guest) },
            { QStringLiteral("delete_disks"), deleteDisks } },
        tr("Delete %1").arg(guestLabel(guest)), [this, key](bool succeeded) {
            // After a failure or a refused confirmation the guest still exists, so its page stays
            // open. After a success the page may already have been closed by the user, hence the
            // test for null.
            if (!succeeded)
                return;
            if (Page* page = findPage(key))
                closePage(page);
        });
}

void Window::changeSettingsSelected()
{
    // The selected guest's page is brought up and asks for the changes; it hands
    // them to editGuest.
    const Selection chosen = selection();
    // A guest can only be changed through a connection that is still in the list; without one no
    // page is opened.
    if (chosen.guest.isEmpty() || !connectionRecord(chosen.connection))
        return;
    if (GuestTab* page = openGuest(chosen.connection, chosen.guest))
        page->changeSettings();
}

void Window::updateGuestChangeActions(const Selection& chosen, const QList<Target>& targets)
{
    const Connection* record = connectionRecord(chosen.connection);
    // The second argument is the reason against the action, and an empty one leaves it usable.
    // Making a guest needs only a connection, so this comes before the tests on the selected
    // guests.
    setActionState(newGuestAction,
        record ? m_connectionList.supportText(chosen.connection, QStringLiteral("create"))
               : tr("Select a connection first."),
        tr("Make a new virtual machine or container"));

    const QString cloneTip = tr("Make a full copy of this guest");
    const QString templateTip = tr("Make this guest a template to clone from; it can then no longer be started");
    const QString deleteTip = tr("Remove this guest and its disks for good");
    const auto n = targets.size();
    // These three actions work on one guest, so they are switched off with a common reason. The
    // early return leaves deleteAction alone.
    if (n > 1) {
        const QString one = tr("Select one guest only.");
        for (QAction* action : { settingsAction, cloneAction, templateAction }) {
            action->setEnabled(false);
            action->setToolTip(bareText(action) + QLatin1Char('\n') + one);
            action->setStatusTip(one);
        }
        // Deleting several guests: updateBulkActions.
        return;
    }

    setGuestChangeState(settingsAction, chosen, QStringLiteral("hardware"), {},
        tr("Change this guest's name, CPUs, memory and description"));

    const Provider provider = record ? record->provider : Provider::unknown;
    const bool stopped = powerStateOf(chosen.guest) == PowerState::stopped;
    const bool isTemplate = chosen.guest.value(QLatin1String("is_template")).toBool();
    const QString create = QStringLiteral("create");
    const QString shutDown = tr("Shut it down first.");

    // Only SSH providers need the guest stopped for a clone; elsewhere a running one gives no
    // reason here.
    setGuestChangeState(
        cloneAction, chosen, create, isSshProvider(provider) && !stopped ? shutDown : QString(), cloneTip);

    // The lasting reasons come before the passing one. A running libvirt guest reports that there
    // are no templates, not that it should be shut down, which would not help.
    QString templateReason;
    if (provider == Provider::libvirt)
        templateReason = tr("libvirt has no templates.");
    else if (provider == Provider::hyperv)
        templateReason = tr("Hyper-V has no templates.");
    else if (isTemplate)
        templateReason = tr("It is a template already.");
    else if (!stopped)
        templateReason = shutDown;
    setGuestChangeState(templateAction, chosen, create, templateReason, templateTip);

    // Anything but stopped blocks the deletion, so a paused guest or one of unknown state is
    // refused as well.
    setGuestChangeState(deleteAction, chosen, create,
        stopped ? QString() : tr("Shut it down first: only a stopped guest is deleted."), deleteTip);
}

} // namespace stallwick::gui
