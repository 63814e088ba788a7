/*
 * Builds the form that picks where a guest's copy goes and turns the choices into a JSON record. A
 * choice higher up decides what the lists below it hold: a change of connection runs takeHosts and
 * then fillLists, a change of host runs fillLists alone, and fillLists ends in validate, which
 * sets the hint and the accept button. Networks arrive later than the rest, one answer per
 * connection, and are kept in a map so that switching connections asks nothing again. request
 * reads the widgets as they stand, so it belongs after an accepted run.
 */
#include "gui/copy_dialog.hpp"

#include "gui/core.hpp"
#include "gui/dialog_kit.hpp"
#include "gui/formats.hpp"
#include "gui/requests.hpp"
#include "gui/saved_settings.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>

namespace stallwick::gui {

namespace {

// The same limit guestNamePattern sets: one character, up to 61 in the middle and one at the end
// make 63.
constexpr int k_nameLength = 63;
constexpr int k_userLength = 32;
constexpr int k_firstNumber = 100;
constexpr int k_lastNumber = 999999999;
const QString k_sshUserKey = QStringLiteral("copy/ssh_user");

// A missing key, or a value that is no array, reads as an empty array, so the answer is false.
bool holds(const QJsonObject& object, const char* key, const QString& word)
{
    const QJsonArray words = object.value(QLatin1String(key)).toArray();
    return std::any_of(words.begin(), words.end(), [&](const QJsonValue& value) { return value.toString() == word; });
}

QLabel* wrapped(const QString& text)
{
    auto* label = new QLabel(text);
    // Guest and host names end up in these texts, so angle brackets in a name must show as typed
    // and not be read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

} // namespace

CopyToDialog::CopyToDialog(Core* core, const QString& guestLabel, const QString& guestName, const QList<Place>& places,
    bool sourceIsProxmox, QWidget* parent)
    : QDialog(parent)
    , places(places)
    , sourceIsProxmox(sourceIsProxmox)
{
    setWindowTitle(tr("Copy %1 to Another Connection").arg(guestLabel));

    targetBox = new QComboBox;
    targetBox->setAccessibleName(tr("Connection to copy to"));
    // The connection's name travels as item data, because target() needs the bare name without the
    // label. Nothing is connected to the box yet, so filling it triggers no refill.
    for (const Place& place : places)
        targetBox->addItem(tr("%1: %2").arg(place.connection, place.label), place.connection);
    hostBox = new QComboBox;
    hostBox->setAccessibleName(tr("Host"));
    nameEdit = new QLineEdit(guestName);
    nameEdit->setAccessibleName(tr("Name of the copy"));
    // QLineEdit also cuts the text already in it, so a guest name of 70 characters is offered as
    // its first 63.
    nameEdit->setMaxLength(k_nameLength);
    numberEdit = new QLineEdit;
    numberEdit->setAccessibleName(tr("Number of the copy"));
    numberEdit->setPlaceholderText(tr("leave empty for the next free number"));
    numberEdit->setValidator(new QIntValidator(k_firstNumber, k_lastNumber, numberEdit));
    storeBox = new QComboBox;
    storeBox->setAccessibleName(tr("Storage for its disks"));
    importBox = new QComboBox;
    importBox->setAccessibleName(tr("Storage the disks pass through"));
    networkBox = new QComboBox;
    networkBox->setAccessibleName(tr("Network"));
    windowsBox = new QCheckBox(tr("The guest runs &Windows"));
    windowsBox->setToolTip(tr("The copy gets the kinds of disk and network card Windows has drivers for without "
                              "anything being installed"));
    sshEdit = new QLineEdit(QSettings().value(k_sshUserKey, QStringLiteral("root")).toString());
    sshEdit->setAccessibleName(tr("SSH sign-in name on the Proxmox host"));
    sshEdit->setMaxLength(k_userLength);
    sshEdit->setToolTip(tr("Proxmox hands a disk out only over SSH. Stallwick signs in on the Proxmox host with this "
                           "name and your SSH key; a name other than root must be allowed sudo without a password."));
    hintLabel = wrapped(QString());

    // The widgets and this layout are made without a parent; they become the dialog's once they
    // are added to the layout installed on it below.
    m_form = new QFormLayout;
    m_form->addRow(tr("Copy &to:"), targetBox);
    m_form->addRow(tr("&Host:"), hostBox);
    m_form->addRow(tr("&Name there:"), nameEdit);
    m_form->addRow(tr("N&umber:"), numberEdit);
    m_form->addRow(tr("&Disks go on:"), storeBox);
    m_form->addRow(tr("&Pass through:"), importBox);
    m_form->addRow(tr("Net&work:"), networkBox);
    m_form->addRow(QString(), windowsBox);
    m_form->addRow(tr("&SSH sign-in:"), sshEdit);
    // Set once, as it depends on the source and not on a choice made here; the number and import
    // rows follow the target and are switched in fillLists.
    m_form->setRowVisible(sshEdit, sourceIsProxmox);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(
        wrapped(tr("A new virtual machine is made on the other connection with the same CPUs and memory, and with a "
                   "copy of every disk. %1 stays as it is. The disks pass through this computer, so a large guest "
                   "takes a while and needs free room here for the time being.")
                    .arg(guestLabel)));
    layout->addLayout(m_form);
    layout->addWidget(hintLabel);
    // This sets acceptButton, which validate uses without a null check, so it has to come before
    // the first fillLists.
    layout->addWidget(dialogs::buttonBox(this, tr("&Copy It"), &acceptButton));

    connect(sshEdit, &QLineEdit::textChanged, this, &CopyToDialog::validate);
    // Hosts come first because fillLists filters by the current host, which would otherwise still
    // belong to the previous connection.
    connect(targetBox, &QComboBox::currentIndexChanged, this, [this] {
        takeHosts();
        fillLists();
    });
    connect(hostBox, &QComboBox::currentIndexChanged, this, &CopyToDialog::fillLists);
    connect(nameEdit, &QLineEdit::textChanged, this, &CopyToDialog::validate);
    connect(numberEdit, &QLineEdit::textChanged, this, &CopyToDialog::validate);
    connect(storeBox, &QComboBox::currentIndexChanged, this, &CopyToDialog::validate);
    connect(importBox, &QComboBox::currentIndexChanged, this, &CopyToDialog::validate);

    // An answer refills the lists only when its connection is the chosen one; the others wait in
    // the map until they are chosen. An answer without an array under ok is stored as an empty
    // list, which leaves just the entry for no network card.
    for (const Place& place : places) {
        const QString name = place.connection;
        core->ask(requests::networks(name), this, [this, name](const QJsonValue& ok, const QJsonObject&) {
            networks.insert(name, ok.toArray());
            if (name == target())
                fillLists();
        });
    }
    takeHosts();
    fillLists();
}

void CopyToDialog::takeHosts()
{
    // Refilled quietly: the caller fills the lists once afterwards.
    const QSignalBlocker quiet(hostBox);
    hostBox->clear();
    const QString chosen = target();
    for (const Place& place : places) {
        if (place.connection == chosen) {
            hostBox->addItems(place.hosts);
            break;
        }
    }
}

QString CopyToDialog::target() const
{
    return targetBox->currentData().toString();
}

bool CopyToDialog::targetIsProxmox() const
{
    const QString chosen = target();
    for (const Place& place : places) {
        if (place.connection == chosen)
            return place.proxmox;
    }
    // Reached when no place matches, as with an empty list of places; validate reports the empty
    // target box before this answer matters there.
    return true;
}

void CopyToDialog::fillLists()
{
    // Clearing and adding items would run validate on half-filled lists; it runs once at the end
    // instead. The network box needs no blocker, as nothing listens to it.
    const QSignalBlocker quietStores(storeBox);
    const QSignalBlocker quietImports(importBox);
    storeBox->clear();
    importBox->clear();
    networkBox->clear();
    const QString chosen = target();
    const QString host = hostBox->currentText();
    for (const Place& place : places) {
        if (place.connection != chosen)
            continue;
        for (const auto& element : place.storages) {
            const QJsonObject storage = element.toObject();
            const QJsonValue active = storage.value(QLatin1String("active"));
            // Storages are listed per host, so those of other hosts are passed over. Only an
            // explicit false in active rules one out; a missing or non-boolean value counts as
            // usable.
            if (textOf(storage, "node") != host || (active.isBool() && !active.toBool()))
                continue;
            // The two tests are independent: a storage whose content is images and import goes
            // into both lists.
            if (holds(storage, "content", QStringLiteral("images")))
                storeBox->addItem(textOf(storage, "name"));
            if (holds(storage, "content", QStringLiteral("import")))
                importBox->addItem(textOf(storage, "name"));
        }
        break;
    }
    const bool proxmox = targetIsProxmox();
    // Hiding a row keeps what its field holds, so request() asks for the kind of target again
    // instead of trusting an empty number field.
    m_form->setRowVisible(numberEdit, proxmox);
    m_form->setRowVisible(importBox, proxmox);

    // This entry has no item data, which request() reads as an empty name and so leaves the
    // network out.
    networkBox->addItem(tr("(no network card)"));
    for (const auto& element : networks.value(chosen)) {
        const QJsonObject network = element.toObject();
        if (textOf(network, "node") != host)
            continue;
        const QString name = textOf(network, "name");
        const QString note = textOf(network, "note");
        networkBox->addItem(note.isEmpty() ? name : tr("%1 (%2)").arg(name, note), name);
    }
    // Index 0 is the entry for no network card, so a count above 1 means the host has a network,
    // and its first one is preselected.
    if (networkBox->count() > 1)
        networkBox->setCurrentIndex(1);
    validate();
}

// Shows one problem at a time, the first that applies. The empty target box is tested first, since
// without a connection there is no host to name in the later messages. The name test turns down
// "web-" and accepts "web-1".
void CopyToDialog::validate()
{
    const QString host = hostBox->currentText();
    QString problem;
    if (targetBox->count() == 0)
        problem = tr("No other connection is signed in that a copy can be made on.");
    else if (storeBox->count() == 0)
        problem = tr("Host %1 has no storage for virtual machine disks.").arg(host);
    else if (sourceIsProxmox && sshEdit->text().trimmed().isEmpty())
        problem = tr("Give the name to sign in with over SSH on the Proxmox host (often root).");
    else if (targetIsProxmox() && importBox->count() == 0)
        problem = tr("No storage on %1 takes disk images brought in from elsewhere. On Proxmox: Datacenter, Storage, "
                     "edit a storage and add Import to its Content. Then choose Refresh here.")
                      .arg(host);
    else if (!dialogs::guestNamePattern(nameEdit->text()))
        problem = tr("A name is letters, digits and -, starting and ending with a letter or digit.");
    hintLabel->setText(problem);
    acceptButton->setEnabled(problem.isEmpty());
}

QJsonObject CopyToDialog::request() const
{
    const bool proxmox = targetIsProxmox();
    QJsonObject record { { QStringLiteral("node"), hostBox->currentText() },
        { QStringLiteral("store"), storeBox->currentText() },
        { QStringLiteral("import_store"), proxmox ? importBox->currentText() : storeBox->currentText() },
        { QStringLiteral("name"), nameEdit->text() }, { QStringLiteral("windows"), windowsBox->isChecked() } };
    // An empty field leaves the id out, which stands for the next free number as the placeholder
    // says. A number typed before switching to another kind of target is dropped here.
    if (proxmox && !numberEdit->text().isEmpty())
        record.insert(QStringLiteral("id"), numberEdit->text());
    if (sourceIsProxmox) {
        const QString user = sshEdit->text().trimmed();
        record.insert(QStringLiteral("ssh_user"), user);
        // Although const, this method writes to the settings; the constructor reads the name back
        // as the next dialog's default.
        SavedSettings().setValue(k_sshUserKey, user);
    }
    const QString network = networkBox->currentData().toString();
    if (!network.isEmpty())
        record.insert(QStringLiteral("network"), network);
    return record;
}

} // namespace stallwick::gui
