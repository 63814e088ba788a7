// Making and changing single guests: the new guest dialog against the demo lab
// (its fields, rules and hints, the networks and media answers in either order,
// the record it hands over), and the main window's new guest, clone, template
// and delete actions with their questions, refusals and availability.

#include "gui/bulk_dialog.hpp"
#include "gui/clone_dialog.hpp"
#include "gui/disk_dialog.hpp"
#include "gui/formats.hpp"
#include "gui/guest_text.hpp"
#include "gui/new_guest_dialog.hpp"
#include "gui/page.hpp"
#include "gui/pick_dialog.hpp"
#include "gui/requests.hpp"
#include "gui/tests/gui_lab.hpp"
#include "gui/tests/gui_test_groups.hpp"
#include "gui/tests/records_for_test.hpp"
#include "gui/tree_model.hpp"
#include "gui/window.hpp"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

#include <functional>

using namespace stallwick::gui;
using namespace stallwick::gui::testing;

namespace {

// Reads the data stored behind each entry, in list order, where items() gives the text a user
// sees. The two differ for most boxes here: a network shown as "vmbr0 (LAN)" carries "vmbr0". An
// entry without data comes back as an empty string, so it still counts in a comparison.
QStringList itemKeys(const QComboBox* box)
{
    QStringList keys;
    for (int i = 0; i < box->count(); ++i)
        keys.append(box->itemData(i).toString());
    return keys;
}

// Asks the form layout whether the field's row is shown. The widget's own isVisible() would be no
// use, since it is false for every child of a dialog that was never put on screen. The const_cast
// is there because isRowVisible() takes a non-const pointer; nothing is changed through it. With
// no form found the answer is false, the same as for a hidden row.
bool rowShown(const QWidget* field)
{
    const auto* form = field->parentWidget()->findChild<QFormLayout*>();
    return form && form->isRowVisible(const_cast<QWidget*>(field));
}

// On alpha there is one store for disks and one for backups only; beta has a store with the same
// name as alpha's. A dialog limited to alpha must therefore offer "local" once and leave out
// "vault".
const QJsonArray k_twoHostStorages { storageRecord("local", "alpha", { "images", "iso" }),
    storageRecord("vault", "alpha", { "backup" }), storageRecord("local", "beta", { "images" }) };

} // namespace

// Qt Test runs each private slot as a test, in the order declared. Every slot builds its own lab
// or its own dialogs, so none relies on what an earlier one left behind, and each can be run alone
// by name. The two static helpers stand outside the slots section so that they are not taken for
// tests.
class NewGuestTest : public QObject {
    Q_OBJECT

private slots:
    void aVirtualMachineOnTheDemoLab();
    void aContainerWithItsDefaultsAndTemplate();
    void theListsAnswerInEitherOrder();
    void hostsStoragesAndNetworksOffered();
    void numberRowFollowsTheKindOfServer();
    void extraDisksAndCards();
    void newGuestAsksWhereAndIsMade();
    void cloneTemplateAndDeleteOnTheDemoLab();
    void libvirtDeleteAsksAboutDiskFiles();
    void actionsSayWhyTheyCannotBeUsed();

private:
    // The defaults let one helper name three kinds of row: a connection alone, a connection and
    // host, or a connection, host and guest number.
    static QModelIndex rowOf(
        const Window& window, const QString& connection, const QString& node = {}, const QString& guestId = {});
    static void select(Window& window, const QModelIndex& index);
};

QModelIndex NewGuestTest::rowOf(
    const Window& window, const QString& connection, const QString& node, const QString& guestId)
{
    return treeRowOf(window, connection, node, guestId);
}

// A failed QVERIFY returns from this helper but not from the test that called it. The test is
// marked as failed and carries on with the selection it had before, so the first failure reported
// is the one to look at.
void NewGuestTest::select(Window& window, const QModelIndex& index)
{
    QVERIFY(index.isValid());
    selectRow(window, index);
}

// Runs the dialog against a real core, so the lists come as answers from the demo lab. The steps
// build on one another: the name set halfway down and the medium picked after it are still in
// place when the record is compared.
void NewGuestTest::aVirtualMachineOnTheDemoLab()
{
    GuiLab lab;
    QVERIFY(lab.makeWindow());
    QVERIFY(lab.signIn("lab"));
    const Window::Connection record = lab.window()->connectionList().records().value("lab");

    // Giving the dialog a core makes it ask for the networks and media by itself. Nothing from
    // here to the first wait runs the event loop, which is why the state before any answer can
    // still be checked below.
    NewGuestDialog dialog(lab.core(), "lab", Provider::mock, { "alpha", "beta" }, record.storages, "beta");
    QCOMPARE(dialog.windowTitle(), QStringLiteral("New Guest"));
    QCOMPARE(dialog.width(), 520);
    QCOMPARE(dialog.acceptButton->text(), QStringLiteral("&Make the Guest"));
    QCOMPARE(itemKeys(dialog.kindBox), (QStringList { "vm", "container" }));
    QCOMPARE(dialog.hostBox->currentText(), QStringLiteral("beta"));
    QVERIFY(rowShown(dialog.hostBox));
    QVERIFY(rowShown(dialog.numberEdit));
    QVERIFY(rowShown(dialog.systemBox));
    QVERIFY(!rowShown(dialog.passwordEdit));
    // Before the answers: no network yet, only the empty CD drive.
    QCOMPARE(items(dialog.networkBox), QStringList { "(no network card)" });
    QCOMPARE(items(dialog.mediaBox), QStringList { "(nothing: an empty CD drive)" });

    // Networks and media are two separate answers, so both are awaited; waiting for one would
    // leave the checks on the other to chance.
    QTRY_VERIFY_WITH_TIMEOUT(dialog.networks.size() > 0 && dialog.media.size() > 0, k_limit);
    QVERIFY(dialog.listError.isEmpty());
    // The backup store is never offered for a disk.
    QCOMPARE(itemKeys(dialog.diskStoreBox), QStringList { "local" });
    QCOMPARE(items(dialog.networkBox), (QStringList { "vmbr0 (LAN)", "vmbr1 (guests only)", "(no network card)" }));
    // Before the answers the box stood on "(no network card)", the one entry it had. That was
    // nobody's choice, so once the networks are known the first of them is chosen instead.
    QCOMPARE(dialog.networkBox->currentData().toString(), QStringLiteral("vmbr0"));
    QCOMPARE(items(dialog.mediaBox), (QStringList { "(nothing: an empty CD drive)", "debian-13.iso (on local)" }));

    // The rules, first broken one shown, in order.
    QCOMPARE(dialog.hintLabel->text(), QStringLiteral("Give the guest a name."));
    QVERIFY(!dialog.acceptButton->isEnabled());
    // One name for each way to break the rule: a hyphen at the start, a hyphen at the end, a
    // character outside the set, and a space.
    for (const char* name : { "-web", "web-", "web_1", "we b" }) {
        dialog.nameEdit->setText(name);
        QCOMPARE(dialog.hintLabel->text(),
            QStringLiteral("A name is letters, digits and -, starting and ending with a letter or digit."));
        QVERIFY(!dialog.acceptButton->isEnabled());
    }
    dialog.nameEdit->clear();
    // Of 64 letters typed, 63 stay. The field itself holds the length, so no hint is needed for a
    // name that is too long.
    QTest::keyClicks(dialog.nameEdit, QString(64, 'a'));
    QCOMPARE(dialog.nameEdit->text().size(), 63);
    dialog.nameEdit->setText("build-1");
    // The button is enabled while a hint is still showing. A hint can be mere advice, as here, so
    // its presence must not be read as a refusal; the button's state is what tells the two apart.
    QVERIFY(dialog.acceptButton->isEnabled());
    QCOMPARE(dialog.hintLabel->text(),
        QStringLiteral("With nothing to install from, the guest starts with an empty disk. A CD can be put in later."));
    // Entry 0 is the empty drive, entry 1 the lab's one ISO image. With something to install from,
    // the advice goes away.
    dialog.mediaBox->setCurrentIndex(1);
    QCOMPARE(dialog.hintLabel->text(), QString());

    // Windows is always given UEFI; another system leaves the box ticked but free.
    dialog.systemBox->setCurrentIndex(dialog.systemBox->findData("windows"));
    QVERIFY(dialog.uefiBox->isChecked());
    QVERIFY(!dialog.uefiBox->isEnabled());
    QCOMPARE(dialog.uefiBox->toolTip(), QStringLiteral("Windows is always given UEFI and a TPM."));
    dialog.systemBox->setCurrentIndex(dialog.systemBox->findData("linux"));
    QVERIFY(dialog.uefiBox->isChecked());
    QVERIFY(dialog.uefiBox->isEnabled());
    QCOMPARE(dialog.uefiBox->toolTip(), QString());

    // The record: sizes in bytes, the number as text, blank descriptions left out.
    dialog.descriptionEdit->setPlainText(" \n\t ");
    QJsonObject made = dialog.request();
    // The whole object is compared, so an extra key fails as surely as an absent one: the blank
    // description and the empty number must leave no "description" or "id" behind. The memory is
    // 2048 MiB x 1048576 = 2147483648 and the disk 16 GiB x 1073741824 = 17179869184. Both are
    // written as doubles because they do not fit a 32-bit int.
    const QJsonObject expected { { "node", "beta" }, { "kind", "vm" }, { "name", "build-1" }, { "cpus", 2 },
        { "memory", 2147483648.0 }, { "disk_store", "local" }, { "disk_size", 17179869184.0 }, { "start", false },
        { "autostart", false }, { "network", "vmbr0" }, { "media", dialog.mediaBox->currentData().toString() },
        { "os", "linux" }, { "firmware", "uefi" } };
    QCOMPARE(made, expected);
    dialog.numberEdit->setText("100");
    dialog.descriptionEdit->setPlainText(" our build runner\n");
    // The last entry is "(no network card)". Choosing it drops the "network" key from the record
    // instead of sending an empty value.
    dialog.networkBox->setCurrentIndex(dialog.networkBox->count() - 1);
    dialog.startBox->setChecked(true);
    made = dialog.request();
    QCOMPARE(made.value("id"), QJsonValue("100"));
    // A description with any visible text goes out exactly as typed, with its leading space and
    // final newline; only one made wholly of white space is dropped.
    QCOMPARE(made.value("description"), QJsonValue(" our build runner\n"));
    QVERIFY(!made.contains("network"));
    QCOMPARE(made.value("start"), QJsonValue(true));
    // A number below 100 stands as typed; the core refuses it later.
    dialog.numberEdit->setText("5");
    QCOMPARE(dialog.request().value("id"), QJsonValue("5"));
    QVERIFY(dialog.acceptButton->isEnabled());
}

// Follows the hint through the container rules one at a time: lists not read yet, no template for
// this host, no password, password too short, then nothing left to say.
void NewGuestTest::aContainerWithItsDefaultsAndTemplate()
{
    // No Core: the answers are given by the test, so "before any answer" holds.
    NewGuestDialog dialog(nullptr, "lab", Provider::proxmox, { "alpha" }, k_twoHostStorages, {});
    // With a single host there is nothing to choose, so the row is hidden.
    QVERIFY(!rowShown(dialog.hostBox));
    dialog.nameEdit->setText("dns-2");
    // Values that are the default of neither kind, so that the checks after the switch prove they
    // were overwritten. The card is added first because, unlike these numbers, the extras must
    // outlive a change of kind.
    dialog.cpusBox->setValue(7);
    dialog.memoryBox->setValue(9000);
    dialog.addCardItem("vmbr0");

    dialog.kindBox->setCurrentIndex(dialog.kindBox->findData("container"));
    QCOMPARE(dialog.cpusBox->value(), 1);
    QCOMPARE(dialog.memoryBox->value(), 512);
    QCOMPARE(dialog.diskSizeBox->value(), 8);
    QCOMPARE(dialog.extrasList->count(), 1);
    QVERIFY(!rowShown(dialog.systemBox));
    QVERIFY(!rowShown(dialog.uefiBox));
    QVERIFY(rowShown(dialog.passwordEdit));
    // A container has to have a template, so there is no "nothing" entry to fall back on and the
    // box stays empty until an answer fills it.
    QCOMPARE(dialog.mediaBox->count(), 0);
    // No storage of the host holds "rootdir": any but a backup store is taken.
    QCOMPARE(itemKeys(dialog.diskStoreBox), QStringList { "local" });
    QCOMPARE(dialog.hintLabel->text(), QStringLiteral("Reading what the server holds\u2026"));

    // Neither entry fits: the first is on the right host but is an ISO image, the second is a
    // template but lies on beta. An answer has thus come, yet the list stays empty, which must
    // read differently from still waiting. The empty last argument means that there was no error.
    dialog.takeAnswer(NewGuestDialog::List::media,
        QJsonArray { QJsonObject { { "kind", "iso" }, { "node", "alpha" }, { "store", "local" },
                         { "id", "local:iso/a.iso" }, { "name", "a.iso" } },
            QJsonObject { { "kind", "template" }, { "node", "beta" }, { "store", "local" }, { "id", "local:vztmpl/b" },
                { "name", "b" } } },
        {});
    QCOMPARE(dialog.hintLabel->text(),
        QStringLiteral("A container is made from a template, and this host has none. Download one to a storage on "
                       "the server first."));
    // A second answer for the same list replaces the first instead of adding to it, so the one
    // template offered is the one given here.
    dialog.takeAnswer(NewGuestDialog::List::media,
        QJsonArray { QJsonObject { { "kind", "template" }, { "node", "alpha" }, { "store", "local" },
            { "id", "local:vztmpl/alpine" }, { "name", "alpine" } } },
        {});
    QCOMPARE(items(dialog.mediaBox), QStringList { "alpine (on local)" });
    QCOMPARE(dialog.hintLabel->text(), QStringLiteral("Give the container a root password of at least 5 characters."));
    // Four characters are refused and five accepted, which pins the limit from both sides.
    dialog.passwordEdit->setText("1234");
    QVERIFY(!dialog.acceptButton->isEnabled());
    dialog.passwordEdit->setText("12345");
    QVERIFY(dialog.acceptButton->isEnabled());
    QCOMPARE(dialog.hintLabel->text(), QString());

    const QJsonObject made = dialog.request();
    QCOMPARE(made.value("kind"), QJsonValue("container"));
    QCOMPARE(made.value("password"), QJsonValue("12345"));
    QCOMPARE(made.value("media"), QJsonValue("local:vztmpl/alpine"));
    // 512 MiB x 1048576 = 536870912 bytes.
    QCOMPARE(made.value("memory"), QJsonValue(536870912.0));
    // The card added while the dialog still stood on a virtual machine is sent with the container.
    QCOMPARE(made.value("extra_networks"), QJsonValue(QJsonArray { "vmbr0" }));
    QVERIFY(!made.contains("os"));
    QVERIFY(!made.contains("firmware"));

    // Back to a virtual machine: its own defaults, whatever was typed.
    dialog.cpusBox->setValue(3);
    // Entry 0 is the virtual machine. The 3 processors just typed give way to its default of 2,
    // and the password entered for the container must not find its way into the record of a
    // virtual machine.
    dialog.kindBox->setCurrentIndex(0);
    QCOMPARE(dialog.cpusBox->value(), 2);
    QCOMPARE(dialog.memoryBox->value(), 2048);
    QCOMPARE(dialog.diskSizeBox->value(), 16);
    QVERIFY(!dialog.request().contains("password"));
}

// The answers are fetched once from the demo lab and then handed to dialogs without a core, so the
// test decides the order that a live server would leave to timing.
void NewGuestTest::theListsAnswerInEitherOrder()
{
    GuiLab lab;
    QVERIFY(lab.makeWindow());
    QVERIFY(lab.signIn("lab"));
    QJsonValue networks;
    QJsonValue media;
    QVERIFY(lab.ask(requests::networks("lab"), &networks));
    QVERIFY(lab.ask(requests::media("lab"), &media));
    const QJsonArray storages = lab.window()->connectionList().records().value("lab").storages;

    using List = NewGuestDialog::List;
    const QList<QPair<List, QJsonValue>> networksFirst { { List::networks, networks }, { List::media, media } };
    const QList<QPair<List, QJsonValue>> mediaFirst { { List::media, media }, { List::networks, networks } };
    QStringList finalNetworks;
    QStringList finalMedia;
    // The first pass records what the boxes hold and the second is held against it. The fixed
    // sizes checked after the loop are needed too: two passes that both ended with empty lists
    // would otherwise agree.
    for (const auto& order : { networksFirst, mediaFirst }) {
        NewGuestDialog dialog(nullptr, "lab", Provider::mock, { "alpha", "beta" }, storages, "alpha");
        dialog.nameEdit->setText("web-2");
        QVERIFY(!dialog.listsRead);
        dialog.takeAnswer(order[0].first, order[0].second, {});
        // One of the two answers is enough to set this flag, whichever comes first.
        QVERIFY(dialog.listsRead);
        dialog.takeAnswer(order[1].first, order[1].second, {});
        dialog.mediaBox->setCurrentIndex(1);
        if (finalNetworks.isEmpty()) {
            finalNetworks = items(dialog.networkBox);
            finalMedia = items(dialog.mediaBox);
        }
        QCOMPARE(items(dialog.networkBox), finalNetworks);
        QCOMPARE(items(dialog.mediaBox), finalMedia);
        // In the first order the media answer comes after the networks, so this also shows that
        // filling the media list does not disturb the chosen network.
        QCOMPARE(dialog.networkBox->currentData().toString(), QStringLiteral("vmbr0"));
    }
    QCOMPARE(finalNetworks.size(), 3);
    QCOMPARE(finalMedia.size(), 2);

    // An error leaves its list empty and stands as a note while nothing else is wrong;
    // a later error replaces it, and a good answer of the other list keeps it.
    NewGuestDialog dialog(nullptr, "lab", Provider::mock, { "alpha" }, storages, {});
    // A failed answer comes as an empty value with an error object beside it. Of that object, the
    // hint shows the "text".
    dialog.takeAnswer(List::networks, {}, { { "kind", "unreachable" }, { "text", "the host could not be reached" } });
    dialog.takeAnswer(List::media, media, {});
    // A rule that is broken goes before the note about the lists, so the error is not seen until
    // the guest has a name.
    QCOMPARE(dialog.hintLabel->text(), QStringLiteral("Give the guest a name."));
    dialog.nameEdit->setText("web-2");
    QCOMPARE(dialog.hintLabel->text(),
        QStringLiteral("The server's lists could not be read: the host could not be reached"));
    // The note does not hold the dialog back: a guest without a card and with an empty drive can
    // still be made when the lists could not be read.
    QVERIFY(dialog.acceptButton->isEnabled());
    QCOMPARE(items(dialog.networkBox), QStringList { "(no network card)" });
    dialog.takeAnswer(List::media, {}, { { "kind", "config" }, { "text", "\"lab\" is not connected" } });
    QCOMPARE(
        dialog.hintLabel->text(), QStringLiteral("The server's lists could not be read: \"lab\" is not connected"));
    QCOMPARE(items(dialog.mediaBox), QStringList { "(nothing: an empty CD drive)" });
}

// Works on records made up for the purpose, each with one oddity, and on dialogs without a core,
// so that what is offered depends on nothing but the arrays given here.
void NewGuestTest::hostsStoragesAndNetworksOffered()
{
    // Alpha has a store for backups only, an inactive one for images, and one for ISO images and
    // backups. The inactive store is passed over and no other holds images, so the choice falls
    // back to "isos". Gamma lists "data" twice, once with a null "active" and once as a normal
    // active store, to test the null and the duplicate together.
    const QJsonArray storages { storageRecord("backups", "alpha", { "backup" }),
        storageRecord("off", "alpha", { "images" }, false), storageRecord("isos", "alpha", { "iso", "backup" }),
        storageRecord("other", "beta", { "images" }), storageRecord("data", "gamma", { "images" }, QJsonValue::Null),
        storageRecord("data", "gamma", { "rootdir", "images" }) };
    const struct {
        const char* host;
        const char* kind;
        QStringList offered;
    } cases[] = {
        // No "images" on alpha: anything active but a pure backup store.
        { "alpha", "vm", { "isos" } },
        { "beta", "vm", { "other" } },
        // A null "active" counts as active; a name is offered once.
        { "gamma", "vm", { "data" } },
        { "gamma", "container", { "data" } },
    };
    for (const auto& c : cases) {
        const QString where = QStringLiteral("%1 %2").arg(c.host, c.kind);
        // Each case gets a fresh dialog, so no kind or store chosen for one case can carry over
        // into the next.
        NewGuestDialog dialog(nullptr, "lab", Provider::proxmox, { "alpha", "beta", "gamma" }, storages, c.host);
        dialog.kindBox->setCurrentIndex(dialog.kindBox->findData(c.kind));
        QVERIFY2(itemKeys(dialog.diskStoreBox) == c.offered, qPrintable(where));
    }

    // Networks: a note in parentheses, else "(not started)" for one that is off.
    NewGuestDialog dialog(nullptr, "lab", Provider::proxmox, { "alpha", "beta" }, storages, "nowhere");
    // A preferred host that is not in the list is ignored, and the first host is taken.
    QCOMPARE(dialog.hostBox->currentText(), QStringLiteral("alpha"));
    // "lan" is off but has a note, and the note wins. The empty note of "dmz" counts as none, so
    // its state is shown. The "active" of "lab" is a string, not false, so it is not reported as
    // off. "wan" belongs to beta and stays out while alpha is chosen.
    dialog.takeAnswer(NewGuestDialog::List::networks,
        QJsonArray { QJsonObject { { "name", "lan" }, { "node", "alpha" }, { "note", "office" }, { "active", false } },
            QJsonObject { { "name", "dmz" }, { "node", "alpha" }, { "note", "" }, { "active", false } },
            QJsonObject { { "name", "lab" }, { "node", "alpha" }, { "active", "no" } },
            QJsonObject { { "name", "wan" }, { "node", "beta" }, { "active", true } } },
        {});
    QCOMPARE(
        items(dialog.networkBox), (QStringList { "lan (office)", "dmz (not started)", "lab", "(no network card)" }));
    // Picks something other than the default, so that the media answer on the next line would be
    // caught if it reset the choice.
    dialog.networkBox->setCurrentIndex(1);
    dialog.takeAnswer(NewGuestDialog::List::media, QJsonArray {}, {});
    QCOMPARE(dialog.networkBox->currentData().toString(), QStringLiteral("dmz"));

    // Changing the host empties the extras and refills the lists for that host.
    dialog.addDiskItem("isos", 4);
    dialog.hostBox->setCurrentIndex(1);
    QCOMPARE(dialog.extrasList->count(), 0);
    QCOMPARE(items(dialog.networkBox), (QStringList { "wan", "(no network card)" }));
    QCOMPARE(itemKeys(dialog.diskStoreBox), QStringList { "other" });

    // A host with no storage for a disk, and no host at all.
    NewGuestDialog bare(nullptr, "lab", Provider::proxmox, { "delta" }, storages, {});
    bare.nameEdit->setText("web");
    QCOMPARE(bare.hintLabel->text(), QStringLiteral("This host has no storage that takes a guest's disk."));
    QVERIFY(!bare.acceptButton->isEnabled());
    // With no host there is no storage either, yet the hint speaks of the host: that rule is
    // checked first.
    NewGuestDialog none(nullptr, "lab", Provider::proxmox, {}, storages, {});
    none.nameEdit->setText("web");
    QCOMPARE(none.hintLabel->text(), QStringLiteral("No host is online to put it on."));
    QVERIFY(!none.acceptButton->isEnabled());
}

// These two kinds of server offer virtual machines only, and no number. The number is put into the
// hidden field by code to show that the record leaves it out because of the server, not because
// the field is empty.
void NewGuestTest::numberRowFollowsTheKindOfServer()
{
    for (const Provider provider : { Provider::libvirt, Provider::hyperv }) {
        NewGuestDialog dialog(nullptr, "lab", provider, { "alpha" }, k_twoHostStorages, {});
        QCOMPARE(itemKeys(dialog.kindBox), QStringList { "vm" });
        QVERIFY(!rowShown(dialog.numberEdit));
        dialog.numberEdit->setText("123");
        dialog.nameEdit->setText("web");
        QVERIFY(!dialog.request().contains("id"));
    }
}

void NewGuestTest::extraDisksAndCards()
{
    NewGuestDialog dialog(nullptr, "lab", Provider::mock, { "alpha" }, k_twoHostStorages, {});
    dialog.takeAnswer(NewGuestDialog::List::networks,
        QJsonArray { QJsonObject { { "name", "vmbr1" }, { "node", "alpha" }, { "note", "guests only" } } }, {});
    dialog.nameEdit->setText("web");

    // Through their own dialogs: the disk dialog offers the disk storages, the card
    // dialog the host's networks as they are listed.
    QStringList offeredStores;
    // The watch has to be in place before the button is clicked: the click opens a modal dialog
    // and comes back when that dialog is closed. What the dialog offered is copied out and
    // compared afterwards.
    ModalWatch<DiskDialog> diskAsked([&](DiskDialog* disk) {
        QCOMPARE(disk->windowTitle(), QStringLiteral("Another Disk"));
        offeredStores = items(disk->storageBox);
        disk->sizeBox->setValue(32);
        disk->acceptButton->click();
    });
    dialog.addDiskButton->click();
    QCOMPARE(offeredStores, QStringList { "local" });
    QStringList offeredNetworks;
    ModalWatch<PickDialog> cardAsked([&](PickDialog* pick) {
        QCOMPARE(pick->windowTitle(), QStringLiteral("Another Network Card"));
        QCOMPARE(pick->acceptButton->text(), QStringLiteral("&Add Card"));
        offeredNetworks = items(pick->listBox);
        pick->acceptButton->click();
    });
    dialog.addCardButton->click();
    // "(no network card)" is absent here, since adding a card that joins nothing would make no
    // sense.
    QCOMPARE(offeredNetworks, QStringList { "vmbr1 (guests only)" });
    QCOMPARE(dialog.extrasList->item(0)->text(), QStringLiteral("Disk: 32 GiB on local"));
    QCOMPARE(dialog.extrasList->item(1)->text(), QStringLiteral("Network card on vmbr1"));
    // The list now reads disk, card, disk. The record sorts them by kind, keeping the order within
    // each: disks of 32 GiB (34359738368 bytes) and 1 GiB (1073741824 bytes), and the one card on
    // its own.
    dialog.addDiskItem("local", 1);

    QJsonObject made = dialog.request();
    QCOMPARE(made.value("extra_disks"),
        QJsonValue(QJsonArray { QJsonObject { { "store", "local" }, { "size", 34359738368.0 } },
            QJsonObject { { "store", "local" }, { "size", 1073741824.0 } } }));
    QCOMPARE(made.value("extra_networks"), QJsonValue(QJsonArray { "vmbr1" }));

    // Take Out follows the current row.
    QVERIFY(!dialog.takeOutButton->isEnabled());
    dialog.extrasList->setCurrentRow(0);
    QVERIFY(dialog.takeOutButton->isEnabled());
    dialog.takeOutButton->click();
    QCOMPARE(dialog.extrasList->count(), 2);
    QCOMPARE(dialog.extrasList->item(0)->text(), QStringLiteral("Network card on vmbr1"));
    dialog.extrasList->setCurrentRow(-1);
    QVERIFY(!dialog.takeOutButton->isEnabled());

    // Sixteen in all, then no more.
    for (int i = 0; i < 20; ++i)
        i % 2 ? dialog.addCardItem("vmbr1") : dialog.addDiskItem("local", 2);
    // Two entries were left, so twenty more would make 22. The limit is held by the adding methods
    // themselves, which these calls reach without going through the buttons.
    QCOMPARE(dialog.extrasList->count(), NewGuestDialog::k_maxExtras);

    // With no network on the host, the card dialog says so and cannot be accepted.
    NewGuestDialog bare(nullptr, "lab", Provider::mock, { "alpha" }, k_twoHostStorages, {});
    // Starts as false, so the test also fails if the dialog never opens.
    bool refused = false;
    ModalWatch<PickDialog> noNetwork([&](PickDialog* pick) {
        refused = !pick->acceptButton->isEnabled()
            && pick->noteLabel->text() == QStringLiteral("This host has no network to join a card to.");
        pick->reject();
    });
    bare.addCardButton->click();
    QVERIFY(refused);
    QCOMPARE(bare.extrasList->count(), 0);
}

void NewGuestTest::newGuestAsksWhereAndIsMade()
{
    // Each entry gives a connection's name and whether it is read-only; "spare" is the read-only
    // one. "other" is left signed out until the second part, since a connection that is signed out
    // cannot take a guest.
    GuiLab lab({ { "lab", false }, { "other", false }, { "spare", true } });
    QVERIFY(lab.makeWindow());
    Window& window = *lab.window();
    QVERIFY(lab.signIn("lab"));
    QVERIFY(lab.signIn("spare"));

    // One connection able to take a guest: no question.
    select(window, rowOf(window, "lab", "beta"));
    QVERIFY(window.parts().newGuestAction->isEnabled());
    QCOMPARE(window.newGuestConnections(), QStringList { "lab" });
    ModalWatch<NewGuestDialog> single([](NewGuestDialog* dialog) { dialog->reject(); });
    window.parts().newGuestAction->trigger();
    QCOMPARE(single.title, QStringLiteral("New Guest on lab (a practice cluster)"));
    // Opening the dialog sends its questions for the lists even when it is closed at once. They
    // are allowed to finish so that they do not run into the next step.
    QVERIFY(lab.waitIdle());

    // Two: asked where, the selected one first; the read-only one is never offered.
    QVERIFY(lab.signIn("other"));
    select(window, rowOf(window, "other", "beta"));
    QCOMPARE(window.newGuestConnections(), (QStringList { "other", "lab" }));
    select(window, rowOf(window, "lab", "beta"));
    QCOMPARE(window.newGuestConnections(), (QStringList { "lab", "other" }));

    QStringList choices;
    QString note;
    QString host;
    // Two watches stand at once because a single trigger leads through both dialogs: first the
    // question of where, then the new guest dialog itself.
    ModalWatch<PickDialog> where([&](PickDialog* pick) {
        choices = items(pick->listBox);
        note = pick->noteLabel->text();
        pick->acceptButton->click();
    });
    ModalWatch<NewGuestDialog> made([&](NewGuestDialog* dialog) {
        host = dialog->hostBox->currentText();
        // The lists come in while the dialog is open, so the wait has to happen inside the
        // handler. Entry 1 of the media box does not exist before its answer.
        QVERIFY(QTest::qWaitFor([&] { return dialog->networks.size() > 0 && dialog->media.size() > 0; }, k_limit));
        dialog->nameEdit->setText("made-here");
        dialog->mediaBox->setCurrentIndex(1);
        dialog->addDiskItem("local", 4);
        dialog->acceptButton->click();
    });
    window.parts().newGuestAction->trigger();
    QCOMPARE(where.title, QStringLiteral("New Guest"));
    QCOMPARE(where.text, QStringLiteral("Where is the new guest to be made?"));
    QCOMPARE(choices, (QStringList { "lab: a practice cluster", "other: a practice cluster" }));
    QCOMPARE(
        note, QStringLiteral("A guest stays where it is made: it cannot be moved to another connection afterwards."));
    // The connection accepted is the selected one, so the host selected in the tree is carried
    // into the dialog.
    QCOMPARE(host, QStringLiteral("beta"));
    QTRY_COMPARE_WITH_TIMEOUT(window.lastMessage(), QStringLiteral("Make made-here: done."), k_limit);
    QVERIFY(lab.waitIdle());
    QJsonObject madeHere;
    for (const auto& entry : window.connectionList().records().value("lab").guests) {
        if (entry.toObject().value("name").toString() == "made-here")
            madeHere = entry.toObject();
    }
    QCOMPARE(madeHere.value("guest").toObject().value("node").toString(), QStringLiteral("beta"));
    QCOMPARE(stateOf(madeHere), QStringLiteral("stopped"));
    QJsonValue hardware;
    QVERIFY(lab.ask(requests::hardware("lab", madeHere.value("guest")), &hardware));
    // The extra disk was added after the guest was made: a CD drive and two disks.
    QCOMPARE(hardware.toObject().value("disks").toArray().size(), 3);

    // Another connection chosen: the selected host is forgotten.
    ModalWatch<PickDialog> other([](PickDialog* pick) {
        pick->listBox->setCurrentIndex(1);
        pick->acceptButton->click();
    });
    ModalWatch<NewGuestDialog> onOther([&](NewGuestDialog* dialog) {
        host = dialog->hostBox->currentText();
        dialog->reject();
    });
    window.parts().newGuestAction->trigger();
    QCOMPARE(onOther.title, QStringLiteral("New Guest on other (a practice cluster)"));
    // Beta was selected under "lab". The other connection has a beta too, but the selection does
    // not apply there, so the dialog starts on its first host.
    QCOMPARE(host, QStringLiteral("alpha"));
    QVERIFY(lab.waitIdle());

    // Cancelling the question sends nothing.
    const QString before = window.lastMessage();
    ModalWatch<PickDialog> cancel([](PickDialog* pick) { pick->reject(); });
    window.parts().newGuestAction->trigger();
    // Without this the next two checks would also hold if the question had never been asked.
    QVERIFY(cancel.seen);
    QCOMPARE(lab.core()->pendingCount(), 0);
    QCOMPARE(window.lastMessage(), before);

    // A Backup Server is never offered; an offline host is not offered to the dialog.
    RecordsForTest::of(window.connectionList())["other"].provider = Provider::backupServer;
    QCOMPARE(window.newGuestConnections(), QStringList { "lab" });
    // JSON arrays and objects are values, so the host is copied out, changed, and written back at
    // each level; changing the copy alone would leave the record as it was.
    QJsonArray nodes = RecordsForTest::of(window.connectionList())["lab"].nodes;
    QJsonObject beta = nodes[1].toObject();
    beta.insert("status", "offline");
    nodes[1] = beta;
    RecordsForTest::of(window.connectionList())["lab"].nodes = nodes;
    QStringList offered;
    bool hostRow = true;
    ModalWatch<NewGuestDialog> offline([&](NewGuestDialog* dialog) {
        offered = items(dialog->hostBox);
        hostRow = rowShown(dialog->hostBox);
        dialog->reject();
    });
    window.parts().newGuestAction->trigger();
    // Beta is offline, so one host remains and its row is hidden, just as for a server with a
    // single host.
    QCOMPARE(offered, QStringList { "alpha" });
    QVERIFY(!hostRow);
    QVERIFY(lab.waitIdle());
}

// One guest goes through the whole test: 150 is made as a clone, turned into a template, and
// deleted. Each part needs the one before it to have succeeded.
void NewGuestTest::cloneTemplateAndDeleteOnTheDemoLab()
{
    GuiLab lab;
    QVERIFY(lab.makeWindow());
    Window& window = *lab.window();
    QVERIFY(lab.signIn("lab"));

    // Clone the stopped database: a taken number is refused in the dialog.
    select(window, rowOf(window, "lab", "alpha", "101"));
    QVERIFY(window.parts().cloneAction->isEnabled());
    QString takenHint;
    ModalWatch<CloneDialog> clone([&](CloneDialog* dialog) {
        QVERIFY(!dialog->numberEdit->isHidden());
        dialog->nameEdit->setText("database-copy");
        // 100 belongs to the running web guest, so the dialog refuses it by itself. The hint has
        // to be read here, before the free number 150 replaces it.
        dialog->numberEdit->setText("100");
        takenHint = dialog->hintLabel->text();
        dialog->numberEdit->setText("150");
        dialog->acceptButton->click();
    });
    window.parts().cloneAction->trigger();
    QCOMPARE(takenHint, QStringLiteral("Number 100 is taken."));
    // The message ending in an ellipsis is set as soon as the request goes out, so it can be
    // compared without waiting; the result replaces it later.
    QCOMPARE(window.lastMessage(), QStringLiteral("Clone database (101) as database-copy\u2026"));
    QTRY_COMPARE_WITH_TIMEOUT(
        window.lastMessage(), QStringLiteral("Clone database (101) as database-copy: done."), k_limit);
    QVERIFY(lab.waitIdle());
    QCOMPARE(lab.guest("lab", "150").value("name").toString(), QStringLiteral("database-copy"));
    // Cloning takes nothing away, and no confirmation was asked for.
    QVERIFY(lab.asked.isEmpty());

    // The server refuses a number that is taken.
    window.cloneGuest("lab", lab.guest("lab", "101"), "again", "150");
    QTRY_VERIFY_WITH_TIMEOUT(
        window.lastMessage().startsWith("Clone database (101) as again did not happen: "), k_limit);
    QVERIFY(lab.waitIdle());

    // A template: the server's question first, refused, then agreed.
    select(window, rowOf(window, "lab", "alpha", "150"));
    QVERIFY(window.parts().templateAction->isEnabled());
    // Sets what the lab replies when the server asks for confirmation; the questions themselves
    // are collected in lab.asked.
    lab.answer = false;
    window.parts().templateAction->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(window.lastMessage(),
        QStringLiteral("Turn database-copy (150) into a template: not done. Nothing was changed."), k_limit);
    QCOMPARE(lab.asked.size(), 1);
    QVERIFY2(lab.asked[0].startsWith("turn "), qPrintable(lab.asked[0]));
    QVERIFY(lab.waitIdle());
    QVERIFY(!lab.guest("lab", "150").value("is_template").toBool());
    lab.answer = true;
    window.parts().templateAction->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(
        window.lastMessage(), QStringLiteral("Turn database-copy (150) into a template: done."), k_limit);
    QVERIFY(lab.waitIdle());
    QVERIFY(lab.guest("lab", "150").value("is_template").toBool());
    QCOMPARE(window.parts().templateAction->statusTip(), QStringLiteral("It is a template already."));

    // The server refuses a running guest (the action would not have offered it).
    window.makeTemplate("lab", lab.guest("lab", "100"));
    QTRY_VERIFY_WITH_TIMEOUT(
        window.lastMessage().startsWith("Turn web (100) into a template did not happen: "), k_limit);
    QVERIFY(lab.waitIdle());

    // Delete: asked once by the server, disk files go too; the guest's page closes.
    const QJsonObject copy = lab.guest("lab", "150");
    auto* page = new StandInPage("lab", guestKey("lab", copy));
    window.addPage(page, false);
    // A QPointer turns null when its object is destroyed, so it can tell that the page is gone
    // without touching freed memory. It must be set before the deletion, and the page is then
    // waited for, as it may go later than the message appears.
    QPointer<Page> watched = page;
    select(window, rowOf(window, "lab", "alpha", "150"));
    QVERIFY(window.parts().deleteAction->isEnabled());
    // Empties the questions left from the template part, so that the count below covers the
    // deletion alone.
    lab.asked.clear();
    window.parts().deleteAction->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(window.lastMessage(), QStringLiteral("Delete database-copy (150): done."), k_limit);
    QCOMPARE(lab.asked.size(), 1);
    QVERIFY2(lab.asked[0].contains("and its disks for good"), qPrintable(lab.asked[0]));
    QTRY_VERIFY_WITH_TIMEOUT(watched.isNull(), k_limit);
    QVERIFY(lab.waitIdle());
    QVERIFY(lab.guest("lab", "150").isEmpty());

    // A refused delete leaves the guest's page open.
    QPointer<Page> webPage = new StandInPage("lab", guestKey("lab", lab.guest("lab", "100")));
    window.addPage(webPage, false);
    // The key is taken while the page is known to exist, so the lookup after the refusal does not
    // depend on the page being alive.
    const QString webKey = webPage->key();
    window.deleteGuest("lab", lab.guest("lab", "100"), true);
    QTRY_VERIFY_WITH_TIMEOUT(window.lastMessage().startsWith("Delete web (100) did not happen: "), k_limit);
    QVERIFY(lab.waitIdle());
    QVERIFY(!webPage.isNull());
    QCOMPARE(window.findPage(webKey), webPage.data());
    QVERIFY(!lab.guest("lab", "100").isEmpty());
}

void NewGuestTest::libvirtDeleteAsksAboutDiskFiles()
{
    GuiLab lab;
    QVERIFY(lab.makeWindow());
    Window& window = *lab.window();
    QVERIFY(lab.signIn("lab"));
    // The demo lab answers as before; the window treats it as a libvirt host.
    RecordsForTest::of(window.connectionList())["lab"].provider = Provider::libvirt;
    select(window, rowOf(window, "lab", "alpha", "101"));

    // Cloning asks for no number and sends an empty one.
    bool numberHidden = false;
    ModalWatch<CloneDialog> clone([&](CloneDialog* dialog) {
        numberHidden = dialog->numberEdit->isHidden();
        dialog->nameEdit->setText("db-two");
        dialog->acceptButton->click();
    });
    window.parts().cloneAction->trigger();
    QVERIFY(numberHidden);
    QTRY_COMPARE_WITH_TIMEOUT(window.lastMessage(), QStringLiteral("Clone database (101) as db-two: done."), k_limit);
    QVERIFY(lab.waitIdle());

    // Delete asks first what becomes of the disk files; cancelling sends nothing.
    select(window, rowOf(window, "lab", "alpha", "101"));
    QStringList choices;
    ModalWatch<PickDialog> disks([&](PickDialog* pick) {
        choices = items(pick->listBox);
        QCOMPARE(pick->noteLabel->text(), QStringLiteral("You are asked once more before anything is removed."));
        pick->reject();
    });
    const QString before = window.lastMessage();
    window.parts().deleteAction->trigger();
    QCOMPARE(disks.title, QStringLiteral("Delete Guest"));
    QCOMPARE(choices, (QStringList { "Keep its disk files", "Delete its disk files too" }));
    QCOMPARE(window.lastMessage(), before);
    QCOMPARE(lab.core()->pendingCount(), 0);

    // The first choice left as it is keeps the disk files: the server's question says so.
    lab.answer = true;
    // Accepts without touching the list, which proves that the first entry, keeping the files, is
    // what a user gets by default.
    ModalWatch<PickDialog> keep([](PickDialog* pick) { pick->acceptButton->click(); });
    window.parts().deleteAction->trigger();
    // Exactly one question is expected in all: the clone asked none, and the cancelled deletion
    // never reached the server.
    QTRY_VERIFY_WITH_TIMEOUT(lab.asked.size() == 1, k_limit);
    QVERIFY2(lab.asked[0].contains("its disk files are left where they are"), qPrintable(lab.asked[0]));
    // The demo lab itself cannot keep disk files, and says so.
    QTRY_VERIFY_WITH_TIMEOUT(window.lastMessage().startsWith("Delete database (101) did not happen: "), k_limit);
    QVERIFY(lab.waitIdle());

    // Two guests chosen: no disk question here; the bulk deletion's table comes instead,
    // and declining it sends nothing.
    window.parts().tree->selectionModel()->select(
        rowOf(window, "lab", "alpha", "900"), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QCOMPARE(window.selectedTargets().size(), 2);
    // Set only to show that this question does not come up: its "seen" must still be false at the
    // end.
    ModalWatch<PickDialog> noDisks([](PickDialog* pick) { pick->reject(); });
    ModalWatch<BulkDialog> table([](BulkDialog* bulk) { bulk->reject(); });
    window.deleteSelected();
    QCOMPARE(lab.core()->pendingCount(), 0);
    QVERIFY(!noDisks.seen);
    QVERIFY(table.seen);
    QCOMPARE(table.title, QStringLiteral("Delete Several Guests"));
}

// Uses records built by hand, with no sign-in, so that each reason can be brought about by one
// known difference.
void NewGuestTest::actionsSayWhyTheyCannotBeUsed()
{
    GuiLab lab;
    QVERIFY(lab.makeWindow());
    Window& window = *lab.window();
    RecordsForTest::of(window.connectionList()).clear();
    window.fillTree();
    QCOMPARE(window.parts().newGuestAction->statusTip(), QStringLiteral("Select a connection first."));
    QVERIFY(!window.parts().newGuestAction->isEnabled());

    const QJsonArray capabilities = capabilityList({ "power", "snapshots", "create", "hardware" });
    // Makes a guest on alpha with just the fields that matter here: its number, its state, and
    // whether it is a template.
    const auto guest = [](const QString& id, const QString& state, bool isTemplate = false) {
        return QJsonObject { { "guest", QJsonObject { { "node", "alpha" }, { "kind", "vm" }, { "id", id } } },
            { "name", "g" + id }, { "state", QJsonObject { { "state", state } } }, { "is_template", isTemplate } };
    };
    Window::Connection pve;
    pve.profile = { { "host", "pve" } };
    pve.provider = Provider::proxmox;
    pve.signIn = SignIn::in;
    pve.readOnly = false;
    pve.capabilities = capabilities;
    pve.nodes = QJsonArray { QJsonObject { { "name", "alpha" }, { "status", "online" } } };
    pve.guests = QJsonArray { guest("100", "running"), guest("101", "stopped"), guest("102", "running"),
        guest("900", "stopped", true) };
    // The other three connections are copies of the first, changed in provider and host name or in
    // the read-only flag alone. Where the same guest gets a different answer below, that
    // difference is the cause.
    Window::Connection virt = pve;
    virt.profile = { { "host", "kvm" } };
    virt.provider = Provider::libvirt;
    Window::Connection hyperv = pve;
    hyperv.profile = { { "host", "hv" } };
    hyperv.provider = Provider::hyperv;
    Window::Connection readOnly = pve;
    readOnly.readOnly = true;
    RecordsForTest::of(window.connectionList())
        = { { "pve", pve }, { "virt", virt }, { "hv", hyperv }, { "ro", readOnly } };
    window.fillTree();

    const QString readOnlyText = "This connection is read-only. Choose File, Allow Changes to switch that off.";
    const QString cloneTip = "Make a full copy of this guest";
    const QString templateTip = "Make this guest a template to clone from; it can then no longer be started";
    const QString deleteTip = "Remove this guest and its disks for good";
    // Each row names a selection, an action, and the tip and state expected. An empty guest stands
    // for the connection's own row. Some rows differ in one point only: a running guest can be
    // cloned on "pve" but has to be shut down first on "virt".
    const struct {
        const char* connection;
        const char* guest;
        QAction* action;
        QString statusTip;
        bool enabled;
    } cases[] = {
        { "pve", "", window.parts().newGuestAction, "Make a new virtual machine or container", true },
        { "ro", "", window.parts().newGuestAction, readOnlyText, false },
        { "pve", "", window.parts().cloneAction, "Select a guest first.", false },
        { "pve", "100", window.parts().cloneAction, cloneTip, true },
        { "virt", "100", window.parts().cloneAction, "Shut it down first.", false },
        { "virt", "101", window.parts().cloneAction, cloneTip, true },
        { "ro", "101", window.parts().cloneAction, readOnlyText, false },
        { "pve", "101", window.parts().templateAction, templateTip, true },
        { "pve", "100", window.parts().templateAction, "Shut it down first.", false },
        { "pve", "900", window.parts().templateAction, "It is a template already.", false },
        { "virt", "101", window.parts().templateAction, "libvirt has no templates.", false },
        { "hv", "101", window.parts().templateAction, "Hyper-V has no templates.", false },
        { "pve", "101", window.parts().deleteAction, deleteTip, true },
        { "pve", "100", window.parts().deleteAction, "Shut it down first: only a stopped guest is deleted.", false },
        { "ro", "101", window.parts().deleteAction, readOnlyText, false },
    };
    for (const auto& c : cases) {
        const QString where = QStringLiteral("%1 %2 %3").arg(c.connection, c.guest, c.action->text());
        // A connection's row has no host, so the host is left empty along with the guest; every
        // guest here is on alpha.
        select(window, rowOf(window, c.connection, *c.guest ? "alpha" : "", c.guest));
        QVERIFY2(c.action->statusTip() == c.statusTip, qPrintable(where + ": " + c.action->statusTip()));
        QVERIFY2(c.action->isEnabled() == c.enabled, qPrintable(where));
        // A disabled action gives its reason twice: as the whole status tip, and as the last line
        // of the tool tip below the action's name.
        if (!c.enabled)
            QVERIFY2(c.action->toolTip().endsWith("\n" + c.statusTip), qPrintable(where));
    }

    // Two guests chosen: one guest only for clone and template; delete counts the stopped.
    select(window, rowOf(window, "pve", "alpha", "100"));
    window.parts().tree->selectionModel()->select(
        rowOf(window, "pve", "alpha", "101"), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QCOMPARE(window.selectedTargets().size(), 2);
    QVERIFY(!window.parts().cloneAction->isEnabled());
    QCOMPARE(window.parts().cloneAction->toolTip(), QStringLiteral("Clone\nSelect one guest only."));
    QCOMPARE(window.parts().templateAction->toolTip(), QStringLiteral("Turn into Template\nSelect one guest only."));
    QCOMPARE(window.parts().templateAction->statusTip(), QStringLiteral("Select one guest only."));
    // Every action that works on one guest says so, each under its own name.
    const std::pair<QAction*, const char*> onlyOne[] = { { window.parts().openAction, "Open in a Tab" },
        { window.parts().consoleAction, "Console" }, { window.parts().settingsAction, "Change Settings" },
        { window.parts().cloneAction, "Clone" }, { window.parts().copyAction, "Copy to Another Connection" },
        { window.parts().templateAction, "Turn into Template" } };
    for (const auto& [action, name] : onlyOne) {
        QVERIFY2(!action->isEnabled(), name);
        QCOMPARE(action->toolTip(), QString::fromUtf8(name) + QStringLiteral("\nSelect one guest only."));
        QCOMPARE(action->statusTip(), QStringLiteral("Select one guest only."));
    }
    // Guest 101 is stopped and 100 is running, hence 1 of 2. The action stays usable for a mixed
    // selection and says how many it would affect.
    QVERIFY(window.parts().deleteAction->toolTip().startsWith(
        "Remove, with their disks and for good, the selected guests that are stopped (1 of 2); they are listed first"));
    // Swaps the stopped 101 for the running 102. There are still two guests chosen, but now none
    // can be deleted, so the tip turns from a count into a reason.
    window.parts().tree->selectionModel()->select(
        rowOf(window, "pve", "alpha", "101"), QItemSelectionModel::Deselect | QItemSelectionModel::Rows);
    window.parts().tree->selectionModel()->select(
        rowOf(window, "pve", "alpha", "102"), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QCOMPARE(window.selectedTargets().size(), 2);
    QCOMPARE(window.parts().deleteAction->statusTip(),
        QStringLiteral("None of the 2 selected guests can be deleted now: only a stopped guest is deleted."));
}

// The entry that the table in gui_main.cpp calls for "gui_new_guest_test". The arguments arrive
// without the group's name, and the result becomes the program's exit status. __FILE__ has to be
// written here, since in a shared helper it would name the helper's own file.
int runNewGuestTests(int argc, char** argv)
{
    return runAsQtTestMain<NewGuestTest>(argc, argv, __FILE__);
}

#include "gui_new_guest_test.moc"
