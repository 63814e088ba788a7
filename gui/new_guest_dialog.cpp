/*
 * Builds the form for a new guest, keeps its choices consistent while the user works, and turns
 * the result into one JSON record. A change of kind or host, or an answer from the server, leads
 * to fillLists(), which refills the storage, network and media boxes from the kept JSON arrays for
 * the chosen host and kind. It ends in validate(), which sets the hint and enables or disables the
 * accept button. Box entries carry a key as item data next to the shown text; an entry without
 * data reads as an empty key, meaning nothing chosen. The rules and request() work on these keys,
 * not on the translated texts.
 */
#include "gui/new_guest_dialog.hpp"

#include "gui/core.hpp"
#include "gui/dialog_kit.hpp"
#include "gui/disk_dialog.hpp"
#include "gui/formats.hpp"
#include "gui/pick_dialog.hpp"
#include "gui/requests.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QJsonValue>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>

namespace stallwick::gui {

namespace {

// A double on purpose: memory sizes multiplied by it soon pass the range of int. The default 2048
// MiB gives 2147483648, one more than a 32-bit int holds.
constexpr double k_mib = 1048576.0;
constexpr int k_width = 520;

// Gives an empty string both for an empty box and for an entry added without data, so callers need
// no separate test for either.
QString currentKey(const QComboBox* box)
{
    return box->currentData().toString();
}

// A remembered key is made current again when the refilled box still holds it.
void makeCurrentAgain(QComboBox* box, const QString& key)
{
    if (key.isEmpty())
        return;
    // A key that went away, for example a storage of the previous host, gives -1, and the box
    // stays on the first entry it was refilled with.
    const int index = box->findData(key);
    if (index >= 0)
        box->setCurrentIndex(index);
}

// A storage counts as active unless it says it is not.
bool isActive(const QJsonObject& storage)
{
    const QJsonValue active = storage.value(QLatin1String("active"));
    return !active.isBool() || active.toBool();
}

// A missing or non-array "content" gives an empty list, which fits no wanted word but still passes
// the wider second pass of fillStorages().
QStringList contentOf(const QJsonObject& storage)
{
    QStringList words;
    for (const auto& word : storage.value(QLatin1String("content")).toArray())
        words.append(word.toString());
    return words;
}

} // namespace

// The order matters: m_numbered is set before buildForm() reads it, and the signals are connected
// only after all widgets exist, so filling them cannot reach validate() too early. The requests
// pass this dialog as their context. The closing fillLists() shows the storages at once, with
// networks and media following through takeAnswer(), and the size is taken last because it depends
// on which rows are visible.
NewGuestDialog::NewGuestDialog(Core* core, const QString& connection, Provider provider, const QList<QString>& hosts,
    const QJsonArray& storages, const QString& host, QWidget* parent)
    : QDialog(parent)
    , storages(storages)
    , m_numbered(!isSshProvider(provider))
{
    setWindowTitle(tr("New Guest"));
    buildForm(hosts, host);
    connectReactions();
    if (core) {
        core->ask(requests::networks(connection), this,
            [this](const QJsonValue& ok, const QJsonObject& error) { takeAnswer(List::networks, ok, error); });
        core->ask(requests::media(connection), this,
            [this](const QJsonValue& ok, const QJsonObject& error) { takeAnswer(List::media, ok, error); });
    }
    fillLists();
    resize(k_width, sizeHint().height());
}

void NewGuestDialog::buildForm(const QList<QString>& hosts, const QString& host)
{
    kindBox = new QComboBox;
    kindBox->addItem(tr("Virtual machine"), QStringLiteral("vm"));
    // Containers are offered only on connections that number their guests, the same condition that
    // shows the Number row.
    if (m_numbered)
        kindBox->addItem(tr("Container"), QStringLiteral("container"));

    hostBox = new QComboBox;
    hostBox->addItems(hosts);
    // A host that is not in the list gives -1, which leaves the first host chosen.
    const int preselected = hostBox->findText(host, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (preselected >= 0)
        hostBox->setCurrentIndex(preselected);

    numberEdit = new QLineEdit;
    numberEdit->setPlaceholderText(tr("leave empty for the next free number"));
    numberEdit->setValidator(new QIntValidator(100, 999999999, numberEdit));
    nameEdit = new QLineEdit;
    nameEdit->setPlaceholderText(tr("letters, digits and -"));
    nameEdit->setMaxLength(63);

    systemBox = new QComboBox;
    systemBox->addItem(tr("Linux"), QStringLiteral("linux"));
    systemBox->addItem(tr("Windows 10 or later"), QStringLiteral("windows"));
    systemBox->addItem(tr("Something else"), QStringLiteral("other"));
    systemBox->setToolTip(tr("Chooses virtual hardware the system's installer has drivers for."));
    uefiBox = new QCheckBox(tr("Start with &UEFI instead of the old BIOS"));

    cpusBox = new QSpinBox;
    cpusBox->setRange(1, 256);
    cpusBox->setValue(2);
    memoryBox = new QSpinBox;
    memoryBox->setRange(16, 4194304);
    memoryBox->setSingleStep(256);
    memoryBox->setSuffix(tr(" MiB"));
    memoryBox->setValue(2048);
    diskSizeBox = new QSpinBox;
    diskSizeBox->setRange(1, 65536);
    diskSizeBox->setSuffix(tr(" GiB"));
    diskSizeBox->setValue(16);
    diskStoreBox = new QComboBox;
    networkBox = new QComboBox;

    addDiskButton = new QPushButton(tr("Another Dis&k\u2026"));
    addCardButton = new QPushButton(tr("Another Network Ca&rd\u2026"));
    takeOutButton = new QPushButton(tr("Take &Out"));
    // Nothing is selected yet; the row-changed reaction in connectReactions() enables the button
    // once an extra item is.
    takeOutButton->setEnabled(false);
    extrasList = new QListWidget;
    extrasList->setFixedHeight(64);
    extrasList->setAccessibleName(tr("More disks and network cards"));
    // The form takes a single field widget per row, so the buttons and the list are wrapped in one
    // widget.
    auto* more = new QWidget;
    auto* moreLayout = new QVBoxLayout(more);
    moreLayout->setContentsMargins(0, 0, 0, 0);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(addDiskButton);
    buttons->addWidget(addCardButton);
    buttons->addWidget(takeOutButton);
    buttons->addStretch();
    moreLayout->addLayout(buttons);
    moreLayout->addWidget(extrasList);

    mediaBox = new QComboBox;
    passwordEdit = new QLineEdit;
    passwordEdit->setEchoMode(QLineEdit::Password);
    passwordEdit->setPlaceholderText(tr("at least 5 characters"));
    startBox = new QCheckBox(tr("&Start it once it is made"));
    autostartBox = new QCheckBox(tr("Start it &whenever its host starts"));
    descriptionEdit = new QPlainTextEdit;
    descriptionEdit->setTabChangesFocus(true);
    descriptionEdit->setFixedHeight(60);

    m_form = new QFormLayout;
    m_form->addRow(tr("&Kind:"), kindBox);
    m_form->addRow(tr("&Host:"), hostBox);
    m_form->addRow(tr("N&umber:"), numberEdit);
    m_form->addRow(tr("&Name:"), nameEdit);
    m_form->addRow(tr("&System:"), systemBox);
    m_form->addRow(QString(), uefiBox);
    m_form->addRow(tr("&CPUs:"), cpusBox);
    m_form->addRow(tr("&Memory:"), memoryBox);
    m_form->addRow(tr("&Disk size:"), diskSizeBox);
    m_form->addRow(tr("Disk s&torage:"), diskStoreBox);
    m_form->addRow(tr("Net&work:"), networkBox);
    m_form->addRow(tr("More:"), more);
    m_form->addRow(tr("&Install from:"), mediaBox);
    m_form->addRow(tr("Root &password:"), passwordEdit);
    m_form->addRow(QString(), startBox);
    m_form->addRow(QString(), autostartBox);
    m_form->addRow(tr("D&escription:"), descriptionEdit);
    // With a single host there is nothing to choose, so the row is hidden, but the box still holds
    // that host and hostName() keeps working.
    m_form->setRowVisible(hostBox, hosts.size() >= 2);
    m_form->setRowVisible(numberEdit, m_numbered);

    hintLabel = new QLabel;
    hintLabel->setWordWrap(true);
    hintLabel->setTextFormat(Qt::PlainText);
    // Giving the layout this dialog as parent also hands over the form's widgets, which were
    // created without a parent.
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(m_form);
    layout->addWidget(hintLabel);
    // acceptButton has to be set here, before the first validate(), which uses it without a null
    // check.
    layout->addWidget(dialogs::buttonBox(this, tr("&Make the Guest"), &acceptButton));
}

void NewGuestDialog::connectReactions()
{
    connect(
        extrasList, &QListWidget::currentRowChanged, this, [this](int row) { takeOutButton->setEnabled(row >= 0); });
    // takeItem() gives up the list's ownership of the item, so it must be deleted here. Without a
    // current row it returns null, and deleting that does nothing.
    connect(
        takeOutButton, &QPushButton::clicked, this, [this] { delete extrasList->takeItem(extrasList->currentRow()); });
    connect(addDiskButton, &QPushButton::clicked, this, &NewGuestDialog::addDisk);
    connect(addCardButton, &QPushButton::clicked, this, &NewGuestDialog::addCard);
    // The defaults are set first, then the lists are refilled, because both the fitting storages
    // and the kind of install media depend on the guest kind.
    connect(kindBox, &QComboBox::currentIndexChanged, this, [this] {
        kindDefaults();
        fillLists();
    });
    // Extra disks and cards name storages and networks of the previous host, so they are dropped
    // when the host changes.
    connect(hostBox, &QComboBox::currentIndexChanged, this, [this] {
        extrasList->clear();
        fillLists();
    });
    connect(systemBox, &QComboBox::currentIndexChanged, this, &NewGuestDialog::validate);
    for (QLineEdit* edit : { nameEdit, numberEdit, passwordEdit })
        connect(edit, &QLineEdit::textChanged, this, &NewGuestDialog::validate);
    // The fill methods block these signals while they refill the boxes, so these two connections
    // answer to choices made outside a refill.
    connect(diskStoreBox, &QComboBox::currentIndexChanged, this, &NewGuestDialog::validate);
    connect(mediaBox, &QComboBox::currentIndexChanged, this, &NewGuestDialog::validate);
}

// Stores one answer and refills the boxes. A failed request leaves its list empty and keeps the
// error text for the hint. A later success of the other list does not clear that text, so the
// failure stays visible.
void NewGuestDialog::takeAnswer(List list, const QJsonValue& ok, const QJsonObject& error)
{
    if (!error.isEmpty())
        listError = textOf(error, "text");
    (list == List::networks ? networks : media) = error.isEmpty() ? ok.toArray() : QJsonArray();
    listsRead = true;
    fillLists();
}

bool NewGuestDialog::isContainer() const
{
    return guestKindFrom(currentKey(kindBox)) == GuestKind::container;
}

// Hosts are added without item data, so the shown text itself is the name that is compared with
// the "node" of storages, networks and media. It is empty when there are no hosts.
QString NewGuestDialog::hostName() const
{
    return hostBox->currentText();
}

// Typed values give way to the kind's own.
void NewGuestDialog::kindDefaults()
{
    const bool container = isContainer();
    // The virtual machine figures equal the starting values in buildForm(), so switching to a
    // container and back ends at 16 GiB, 2048 MiB and 2 CPUs again.
    diskSizeBox->setValue(container ? 8 : 16);
    memoryBox->setValue(container ? 512 : 2048);
    cpusBox->setValue(container ? 1 : 2);
}

// Safe to call repeatedly, since each box is cleared and its remembered key restored. validate()
// must come last because problem() reads the refilled boxes.
void NewGuestDialog::fillLists()
{
    fillStorages();
    fillNetworks();
    fillMedia();
    const bool container = isContainer();
    // Hidden rows keep their widgets and values; request() picks the fields by kind, so a password
    // typed for a container is not sent for a virtual machine.
    m_form->setRowVisible(systemBox, !container);
    m_form->setRowVisible(uefiBox, !container);
    m_form->setRowVisible(passwordEdit, container);
    validate();
}

// Offers the active storages of the chosen host in two passes: first those that declare the
// content this kind needs, then, only if none did, nearly any storage.
void NewGuestDialog::fillStorages()
{
    // The key must be read before clear(), which loses the current entry.
    const QString remembered = currentKey(diskStoreBox);
    // Clearing and adding entries would otherwise emit currentIndexChanged and run validate() on a
    // half-filled box.
    const QSignalBlocker blocker(diskStoreBox);
    diskStoreBox->clear();
    const QString host = hostName();
    const QString wanted = isContainer() ? QStringLiteral("rootdir") : QStringLiteral("images");
    const auto take = [&](bool anyContent) {
        for (const auto& element : storages) {
            const QJsonObject storage = element.toObject();
            if (textOf(storage, "node") != host || !isActive(storage))
                continue;
            const QStringList content = contentOf(storage);
            // The wider pass refuses only a storage whose content is exactly "backup". One with
            // "backup" and "iso" is taken, and so is one that lists no content.
            const bool fits
                = anyContent ? content != QStringList { QStringLiteral("backup") } : content.contains(wanted);
            const QString name = textOf(storage, "name");
            // The name is the key, so a storage reported twice for the same host is shown once.
            if (fits && diskStoreBox->findData(name) < 0)
                diskStoreBox->addItem(name, name);
        }
    };
    take(false);
    if (diskStoreBox->count() == 0)
        take(true);
    makeCurrentAgain(diskStoreBox, remembered);
}

// Lists the networks of the chosen host, with the plain name as key and any remark only in the
// shown text.
void NewGuestDialog::fillNetworks()
{
    const QString remembered = currentKey(networkBox);
    const QSignalBlocker blocker(networkBox);
    networkBox->clear();
    const QString host = hostName();
    for (const auto& element : networks) {
        const QJsonObject network = element.toObject();
        if (textOf(network, "node") != host)
            continue;
        const QString name = textOf(network, "name");
        const QString note = textOf(network, "note");
        const QJsonValue active = network.value(QLatin1String("active"));
        QString text = name;
        // A note from the server takes precedence over the "not started" remark. An inactive
        // network stays selectable, and one without an "active" flag gets no remark.
        if (!note.isEmpty())
            text += tr(" (%1)").arg(note);
        else if (active.isBool() && !active.toBool())
            text += tr(" (not started)");
        networkBox->addItem(text, name);
    }
    // Has no item data, so its key is empty and request() leaves "network" out. It comes last,
    // which makes a real network the preselected one if there is any.
    networkBox->addItem(tr("(no network card)"));
    makeCurrentAgain(networkBox, remembered);
}

// Virtual machines are offered "iso" media and containers "template" media. After a change of kind
// the remembered id is normally not found, and the first entry of the new list stands.
void NewGuestDialog::fillMedia()
{
    const QString remembered = currentKey(mediaBox);
    const QSignalBlocker blocker(mediaBox);
    mediaBox->clear();
    const bool container = isContainer();
    // Only a virtual machine may go without a medium. For a container the missing empty entry
    // means that an empty key says there is no template at all, which problem() relies on.
    if (!container)
        mediaBox->addItem(tr("(nothing: an empty CD drive)"));
    const QString host = hostName();
    const QString kind = container ? QStringLiteral("template") : QStringLiteral("iso");
    for (const auto& element : media) {
        const QJsonObject medium = element.toObject();
        if (textOf(medium, "node") != host || textOf(medium, "kind") != kind)
            continue;
        // The key is the medium's id; name and store are for reading only, so equal names on two
        // stores can be told apart.
        mediaBox->addItem(tr("%1 (on %2)").arg(textOf(medium, "name"), textOf(medium, "store")), textOf(medium, "id"));
    }
    makeCurrentAgain(mediaBox, remembered);
}

// The first broken rule, in a fixed order; empty when there is none.
QString NewGuestDialog::problem() const
{
    const QString name = nameEdit->text();
    if (name.isEmpty())
        return tr("Give the guest a name.");
    if (!dialogs::guestNamePattern(name))
        return tr("A name is letters, digits and -, starting and ending with a letter or digit.");
    // Tested before the storage, because without a host the storage box is empty too and its
    // message would point to the wrong cause.
    if (hostName().isEmpty())
        return tr("No host is online to put it on.");
    if (currentKey(diskStoreBox).isEmpty())
        return tr("This host has no storage that takes a guest's disk.");
    if (isContainer() && currentKey(mediaBox).isEmpty()) {
        // Before any answer has come, an empty box does not yet mean that the host has no
        // template, so a waiting text is given instead.
        if (!listsRead)
            return tr("Reading what the server holds\u2026");
        return tr("A container is made from a template, and this host has none. Download one to a storage on the "
                  "server first.");
    }
    if (isContainer() && passwordEdit->text().size() < 5)
        return tr("Give the container a root password of at least 5 characters.");
    return {};
}

// Brings the UEFI box, the hint and the accept button in line with the form. Anything that changes
// a value used by problem() has to end up here, or the button shows an outdated state.
void NewGuestDialog::validate()
{
    if (!isContainer() && currentKey(systemBox) == QLatin1String("windows")) {
        // Checked as well as disabled, because request() reads the check mark to choose the
        // firmware. Going back to another system unlocks the box but leaves it checked.
        uefiBox->setChecked(true);
        uefiBox->setEnabled(false);
        uefiBox->setToolTip(tr("Windows is always given UEFI and a TPM."));
    } else {
        uefiBox->setEnabled(true);
        uefiBox->setToolTip(QString());
    }
    // The hint shows one text by rank: a broken rule, then a failed list, then the remark about a
    // missing medium. Only a broken rule disables the button, so a virtual machine can still be
    // made when the lists could not be read.
    const QString broken = problem();
    QString note;
    if (broken.isEmpty() && !listError.isEmpty())
        note = tr("The server's lists could not be read: %1").arg(listError);
    else if (broken.isEmpty() && !isContainer() && currentKey(mediaBox).isEmpty())
        note = tr("With nothing to install from, the guest starts with an empty disk. A CD can be put in later.");
    hintLabel->setText(broken.isEmpty() ? note : broken);
    acceptButton->setEnabled(broken.isEmpty());
}

// Offers the same storages as the main disk by reading them from diskStoreBox, so the host and
// content filter applies here too. With no storage it returns without opening a dialog.
void NewGuestDialog::addDisk()
{
    QStringList names;
    for (int i = 0; i < diskStoreBox->count(); ++i) {
        const QString name = diskStoreBox->itemData(i).toString();
        if (!name.isEmpty())
            names.append(name);
    }
    if (names.isEmpty())
        return;
    DiskDialog dialog(tr("Another Disk"),
        tr("One more new, empty disk for the guest. It is added once the guest is made, before it is started."), names,
        1, this);
    if (dialog.exec() == QDialog::Accepted)
        addDiskItem(dialog.storageBox->currentText(), dialog.sizeBox->value());
}

// Adds the item without asking, for addDisk() or a direct caller. Once k_maxExtras disks and cards
// are listed, further ones are silently ignored.
void NewGuestDialog::addDiskItem(const QString& storage, int gib)
{
    if (extrasList->count() >= k_maxExtras)
        return;
    auto* item = new QListWidgetItem(tr("Disk: %1 GiB on %2").arg(gib).arg(storage));
    // This object goes into "extra_disks" unchanged, with the size in the same unit as
    // "disk_size". Its "store" member is also how request() tells a disk from a card.
    item->setData(
        Qt::UserRole, QJsonObject { { QStringLiteral("store"), storage }, { QStringLiteral("size"), gib * k_gib } });
    extrasList->addItem(item);
}

void NewGuestDialog::addCard()
{
    PickDialog dialog(
        tr("Another Network Card"), tr("The network one more card of the guest is joined to:"), tr("&Add Card"), this);
    // The entry for no network card has an empty key and is skipped, since an extra card needs a
    // network.
    for (int i = 0; i < networkBox->count(); ++i) {
        const QVariant key = networkBox->itemData(i);
        if (!key.toString().isEmpty())
            dialog.listBox->addItem(networkBox->itemText(i), key);
    }
    // With the button disabled an empty list cannot be accepted through it, so no card without a
    // network is added that way.
    if (dialog.listBox->count() == 0) {
        dialog.noteLabel->setText(tr("This host has no network to join a card to."));
        dialog.acceptButton->setEnabled(false);
    }
    if (dialog.exec() == QDialog::Accepted)
        addCardItem(dialog.listBox->currentData().toString());
}

void NewGuestDialog::addCardItem(const QString& network)
{
    if (extrasList->count() >= k_maxExtras)
        return;
    auto* item = new QListWidgetItem(tr("Network card on %1").arg(network));
    // Must not contain "store", or request() would take the card for a disk.
    item->setData(Qt::UserRole, QJsonObject { { QStringLiteral("network"), network } });
    extrasList->addItem(item);
}

// Builds the record from the form as it stands and checks nothing itself; the rules of problem()
// hold because the accept button is enabled only when none is broken. Optional members are left
// out rather than sent empty.
QJsonObject NewGuestDialog::request() const
{
    const bool container = isContainer();
    QJsonObject record { { QStringLiteral("node"), hostName() }, { QStringLiteral("kind"), currentKey(kindBox) },
        { QStringLiteral("name"), nameEdit->text() }, { QStringLiteral("cpus"), cpusBox->value() },
        { QStringLiteral("memory"), memoryBox->value() * k_mib },
        { QStringLiteral("disk_store"), currentKey(diskStoreBox) },
        { QStringLiteral("disk_size"), diskSizeBox->value() * k_gib },
        { QStringLiteral("start"), startBox->isChecked() },
        { QStringLiteral("autostart"), autostartBox->isChecked() } };
    if (m_numbered && !numberEdit->text().isEmpty())
        record.insert(QStringLiteral("id"), numberEdit->text());
    // Trimming only decides whether there is a description; the text is sent as typed, with its
    // outer spaces and line breaks.
    const QString description = descriptionEdit->toPlainText();
    if (!description.trimmed().isEmpty())
        record.insert(QStringLiteral("description"), description);
    if (const QString network = currentKey(networkBox); !network.isEmpty())
        record.insert(QStringLiteral("network"), network);
    if (const QString medium = currentKey(mediaBox); !medium.isEmpty())
        record.insert(QStringLiteral("media"), medium);
    // Splits the mixed list by item data, keeping the order within each sort. A disk on "a" and a
    // card on "b" give one object in "extra_disks" and the plain string "b" in "extra_networks".
    QJsonArray disks;
    QJsonArray cards;
    for (int i = 0; i < extrasList->count(); ++i) {
        const QJsonObject extra = extrasList->item(i)->data(Qt::UserRole).toJsonObject();
        if (extra.contains(QLatin1String("store")))
            disks.append(extra);
        else
            cards.append(extra.value(QLatin1String("network")));
    }
    if (!disks.isEmpty())
        record.insert(QStringLiteral("extra_disks"), disks);
    if (!cards.isEmpty())
        record.insert(QStringLiteral("extra_networks"), cards);
    // The password belongs to containers, the system and firmware to virtual machines. A check
    // mark left in the hidden UEFI box therefore has no effect on a container.
    if (container) {
        record.insert(QStringLiteral("password"), passwordEdit->text());
    } else {
        record.insert(QStringLiteral("os"), currentKey(systemBox));
        record.insert(
            QStringLiteral("firmware"), uefiBox->isChecked() ? QStringLiteral("uefi") : QStringLiteral("bios"));
    }
    return record;
}

} // namespace stallwick::gui
