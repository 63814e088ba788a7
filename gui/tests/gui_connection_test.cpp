// The connection dialog for every kind of server: the fields each kind uses,
// the rules and notes, the record and secret it hands back, the fingerprint
// fetched from a local HTTPS server and a loopback sshd through the bridge, and
// the main window saving what the dialog describes.

#include "gui/connection_dialog.hpp"
#include "gui/requests.hpp"
#include "gui/tests/gui_lab.hpp"
#include "gui/tests/gui_test_groups.hpp"
#include "gui/theme.hpp"

#include "testing/peer_process.hpp"
#include "testing/scoped_environment.hpp"
#include "testing/secret_service.hpp"
#include "testing/sshd_peer.hpp"
#include "testing/tls_server_peer.hpp"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

using namespace stallwick::gui;
using stallwick::gui::testing::GuiLab;
using stallwick::gui::testing::k_limit;
using stallwick::gui::testing::ModalWatch;

namespace {

// A wrapped label shown with all its lines, inside its window.
bool shownWhole(const QLabel* label)
{
    // `mapTo` turns the label's own origin into window coordinates, so the rectangle can be held
    // against the window's rectangle below, however deeply the label is nested in layouts.
    const QRect inWindow(label->mapTo(label->window(), QPoint(0, 0)), label->size());
    // A word-wrapped label needs more height the narrower it is, so the height is checked for the
    // width it really has. The second half catches a label that got its full height but was pushed
    // past the window's edge.
    return label->height() >= label->heightForWidth(label->width()) && label->window()->rect().contains(inWindow);
}

// The dialog's widgets, found by their names.
struct Fields {
    // The names must match the object names the dialog gives its widgets: `findChild` returns null
    // for a name it does not find, and the tests use these pointers without checking them. A
    // widget renamed in the dialog has to be renamed here too.
    explicit Fields(ConnectionDialog& dialog)
        : kind(dialog.findChild<QComboBox*>("kindBox"))
        , name(dialog.nameEdit)
        , server(dialog.findChild<QLineEdit*>("serverEdit"))
        , port(dialog.findChild<QSpinBox*>("portBox"))
        , guests(dialog.findChild<QComboBox*>("guestsBox"))
        , user(dialog.findChild<QLineEdit*>("userEdit"))
        , password(dialog.findChild<QLineEdit*>("passwordEdit"))
        , fetch(dialog.findChild<QPushButton*>("fingerprintButton"))
        , fingerprint(dialog.findChild<QLabel*>("fingerprintLabel"))
        , confirm(dialog.findChild<QCheckBox*>("confirmBox"))
        , changes(dialog.findChild<QCheckBox*>("changesBox"))
        , hint(dialog.findChild<QLabel*>("hintLabel"))
        , save(dialog.findChild<QPushButton*>("saveButton"))
    {
    }

    // The text has to be the entry's full wording. `findText` gives -1 when nothing matches, and
    // an index of -1 leaves the box with no kind chosen.
    void choose(const QString& text) const { kind->setCurrentIndex(kind->findText(text)); }
    // Types into a field as the user would (textEdited is emitted).
    static void type(QLineEdit* field, const QString& text)
    {
        // Selecting everything first makes one Backspace empty the field, so the new text replaces
        // the old one. With an empty `text` the field is simply left empty. Keys sent to a
        // disabled field are ignored, so the kind that enables the field must be chosen
        // beforehand.
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClicks(field, text);
    }
    // Leaves the User field, as the focus moving on would.
    void leaveUser() const
    {
        // Return makes a QLineEdit emit `editingFinished`, the same signal that losing the focus
        // gives. That way the step also works on a dialog that was never shown, where the focus
        // cannot really move.
        user->setFocus();
        QTest::keyClick(user, Qt::Key_Return);
    }

    // These belong to the dialog, so a `Fields` is of use only while its dialog lives.
    QComboBox* kind;
    QLineEdit* name;
    QLineEdit* server;
    QSpinBox* port;
    QComboBox* guests;
    QLineEdit* user;
    QLineEdit* password;
    QPushButton* fetch;
    QLabel* fingerprint;
    QCheckBox* confirm;
    QCheckBox* changes;
    QLabel* hint;
    QPushButton* save;
};

// The rules are compared with the hint label's whole text, so a new wording in the dialog has to
// be repeated here.
const QString k_nameRule = QStringLiteral("The name needs letters, digits, - or _ (no spaces).");
const QString k_tickRule
    = QStringLiteral("Tick the box once you have compared the fingerprint, or the connection cannot be saved.");

} // namespace

// Qt Test runs each private slot as a test of its own, with `init` before it and `cleanup` after
// it. The tests therefore share no connections and can run alone or in another order. Those on the
// keyring build their own `Core` on temporary folders, because they choose where secrets are kept.
class ConnectionTest : public QObject {
    Q_OBJECT

private slots:
    // A new lab for each test: what one test saves must not show up in the next one's list, where
    // records are counted.
    void init() { m_lab = std::make_unique<GuiLab>(); }
    // Qt Test calls this after a failed or skipped test as well, so the lab is gone before the
    // next one is made.
    void cleanup() { m_lab.reset(); }

    void opensForProxmoxWithNothingToSave();
    void eachKindUsesItsOwnFieldsAndRecord();
    void theKindKeepsAPortTheUserTyped();
    void rulesGiveTheFirstBrokenOne();
    void theUserGetsItsRealm();
    void aCertificateFingerprintIsFetchedAndMustBeTicked();
    void anSshKeyFingerprintIsFetchedForLibvirtAndHyperv();
    void aFailedOrOutdatedFetchLeavesNoFingerprint();
    void theWindowSavesWhatTheDialogDescribes();
    void onlyKindsWithASecretAskTheKeyring();
    void aSecretFromTheEnvironmentNeedsNoKeyring();
    void aLockedKeyringIsToldAsLocked();

private:
    std::unique_ptr<GuiLab> m_lab;
};

// Checks the untouched dialog. Server, user and password are empty here as well as the name, yet
// the hint speaks of the name alone, since it shows one broken rule at a time and the name comes
// first.
void ConnectionTest::opensForProxmoxWithNothingToSave()
{
    ConnectionDialog dialog(m_lab->core());
    Fields f(dialog);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Add Connection"));
    QCOMPARE(dialog.width(), 560);
    QCOMPARE(f.kind->currentText(), QStringLiteral("Proxmox VE"));
    QCOMPARE(f.kind->count(), 5);
    QCOMPARE(dialog.kind(), Provider::proxmox);
    QCOMPARE(f.port->value(), 8006);
    QCOMPARE(f.hint->text(), k_nameRule);
    QVERIFY(!f.save->isEnabled());
    QCOMPARE(f.fingerprint->text(), QStringLiteral("Not fetched yet."));
    QVERIFY(!f.confirm->isEnabled());
    QVERIFY(!f.fetch->isEnabled()); // no server yet
    QVERIFY(!f.guests->isEnabled());
    QCOMPARE(f.password->echoMode(), QLineEdit::Password);
    QCOMPARE(f.user->placeholderText(), QStringLiteral("root@pam, or root@pam!tokenname for an API token"));
}

// Fills in the whole dialog once per row, then compares which fields can be used, the hint, the
// record and the secret. The record is compared as a whole object, so a key too many fails just
// like a missing one.
void ConnectionTest::eachKindUsesItsOwnFieldsAndRecord()
{
    // The first members are what is typed or ticked, the later ones what the dialog must then show
    // and hand back. `session` picks the second entry of the guests box, and `changes` ends up
    // reversed in the record as `read_only`.
    struct Case {
        QString kind;
        QString server;
        QString user;
        QString password;
        bool session;
        bool changes;
        // what is usable: server, port, user, password, guests, fingerprint button
        QList<bool> usable;
        QString hint;
        QJsonObject record;
        QString secret;
    };
    const QString sshNote = QStringLiteral("Reached over SSH with your own key or agent; Stallwick never sends a "
                                           "password. Without a fingerprint, the server's SSH key must already be "
                                           "known to this computer.");
    const QString hypervNote = QStringLiteral(
        "Reached over SSH with your own key or agent; Stallwick never sends a password. The host needs its OpenSSH "
        "server on, your key in the user's authorized keys, and the user in Hyper-V Administrators.");
    // The first row also covers trimming: " pve.lan " and " root@pam " lose their spaces in the
    // record, while the password "s3cret " keeps its trailing one, since a space may be part of a
    // secret. For libvirt, an empty server and "local" both become "localhost" with port 0 and no
    // user, and only the session choice adds a `uri`.
    const Case cases[] = {
        { "Proxmox VE", " pve.lan ", " root@pam ", "s3cret ", false, true, { true, true, true, true, false, true }, "",
            { { "name", "home" }, { "provider", "proxmox" }, { "read_only", false }, { "host", "pve.lan" },
                { "port", 8006 }, { "user", "root@pam" } },
            "s3cret " },
        { "Proxmox Backup Server", "pbs.lan", "backup@pbs!ci", "t", false, false,
            { true, true, true, true, false, true }, "",
            { { "name", "home" }, { "provider", "pbs" }, { "read_only", true }, { "host", "pbs.lan" }, { "port", 8007 },
                { "user", "backup@pbs!ci" } },
            "t" },
        // local libvirt: nothing signed in to, the user's own session when asked
        { "libvirt (KVM/QEMU)", "", "someone", "", true, false, { true, false, false, false, true, false },
            "libvirt on this computer, as you. Nothing is signed in to.",
            { { "name", "home" }, { "provider", "libvirt" }, { "read_only", true }, { "host", "localhost" },
                { "port", 0 }, { "user", "" }, { "uri", "qemu:///session" } },
            "" },
        { "libvirt (KVM/QEMU)", "local", "", "", false, false, { true, false, false, false, true, false },
            "libvirt on this computer, as you. Nothing is signed in to.",
            { { "name", "home" }, { "provider", "libvirt" }, { "read_only", true }, { "host", "localhost" },
                { "port", 0 }, { "user", "" } },
            "" },
        { "libvirt (KVM/QEMU)", "kvm.lan", " admin ", "", false, true, { true, true, true, false, true, true }, sshNote,
            { { "name", "home" }, { "provider", "libvirt" }, { "read_only", false }, { "host", "kvm.lan" },
                { "port", 22 }, { "user", "admin" } },
            "" },
        { "Microsoft Hyper-V (over SSH)", "hv.lan", "Administrator", "", false, false,
            { true, true, true, false, false, true }, hypervNote,
            { { "name", "home" }, { "provider", "hyperv" }, { "read_only", true }, { "host", "hv.lan" }, { "port", 22 },
                { "user", "Administrator" } },
            "" },
        // the practice kind needs nothing; a password typed before is kept but unused
        { "Practice cluster (no server needed)", "", "", "typed", false, false,
            { false, false, false, false, false, false }, "",
            { { "name", "home" }, { "provider", "mock" }, { "read_only", true }, { "host", "none" }, { "port", 0 },
                { "user", "mock" } },
            "typed" },
    };
    for (const Case& c : cases) {
        const QString label = c.kind + " " + c.server;
        ConnectionDialog dialog(m_lab->core());
        Fields f(dialog);
        // Name and password go in before the kind is chosen, while the dialog still stands on
        // Proxmox VE and its password field takes keys. In the practice row that field is disabled
        // afterwards, so "typed" could not be entered later. Server and user follow the choice,
        // because choosing a kind may itself change the server.
        Fields::type(f.name, "home");
        Fields::type(f.password, c.password);
        f.choose(c.kind);
        Fields::type(f.server, c.server);
        Fields::type(f.user, c.user);
        // Index 1 is the user's own session. Setting it from code works even while the box is
        // disabled, so the rows of the other kinds run through the same steps.
        f.guests->setCurrentIndex(c.session ? 1 : 0);
        f.changes->setChecked(c.changes);
        // The order here must be the order of the `usable` lists in the table: server, port, user,
        // password, guests, fingerprint button.
        const QList<bool> usable { f.server->isEnabled(), f.port->isEnabled(), f.user->isEnabled(),
            f.password->isEnabled(), f.guests->isEnabled(), f.fetch->isEnabled() };
        QVERIFY2(usable == c.usable, qPrintable(label));
        QVERIFY2(f.hint->text() == c.hint, qPrintable(label + ": " + f.hint->text()));
        // Each row describes a connection that can be saved, so a hint in the table is a note and
        // not a broken rule.
        QVERIFY2(f.save->isEnabled(), qPrintable(label));
        QVERIFY2(
            dialog.connection() == c.record, qPrintable(label + ": " + QJsonDocument(dialog.connection()).toJson()));
        // The secret does not depend on the kind: the practice row still hands back "typed",
        // although its password field is disabled.
        QVERIFY2(dialog.secret() == c.secret, qPrintable(label));
    }
}

// A kind brings its own port and, for libvirt, its own server. Both may be replaced by the next
// kind as long as they are still such a default, and must stay once the user has put in something
// else.
void ConnectionTest::theKindKeepsAPortTheUserTyped()
{
    ConnectionDialog dialog(m_lab->core());
    Fields f(dialog);
    // Choosing libvirt fills the empty server with "localhost" and turns 8006, the port of Proxmox
    // VE, into 22.
    f.choose("libvirt (KVM/QEMU)");
    QCOMPARE(f.server->text(), QStringLiteral("localhost"));
    QCOMPARE(f.port->value(), 22);
    QCOMPARE(f.server->placeholderText(),
        QStringLiteral("localhost for this computer, or another computer (reached over SSH)"));
    QCOMPARE(f.password->placeholderText(), QStringLiteral("none: SSH signs in with your own key"));
    f.choose("Proxmox VE");
    // The "localhost" that libvirt put in is taken out again, as it was not the user's own entry.
    QCOMPARE(f.server->text(), QString());
    QCOMPARE(f.port->value(), 8006);
    f.choose("Microsoft Hyper-V (over SSH)");
    QCOMPARE(f.server->placeholderText(), QStringLiteral("the Hyper-V host's address or name (reached over SSH)"));
    QCOMPARE(f.user->placeholderText(), QStringLiteral("Windows user there, in Hyper-V Administrators"));

    // a server other than localhost stays; so does a port of the user's own
    Fields::type(f.server, "10.0.0.5");
    // 2222 is no kind's default, so it has to survive each choice in the loop, including the
    // practice cluster, which uses neither port nor server.
    f.port->setValue(2222);
    for (const char* kind :
        { "libvirt (KVM/QEMU)", "Proxmox Backup Server", "Practice cluster (no server needed)", "Proxmox VE" }) {
        f.choose(kind);
        QCOMPARE(f.port->value(), 2222);
        QCOMPARE(f.server->text(), QStringLiteral("10.0.0.5"));
    }
    // 8007 is the default of Proxmox Backup Server. It counts as a default even when entered under
    // Proxmox VE, so the next choice replaces it: 8007 becomes 22 for Hyper-V, where 2222 stayed.
    f.port->setValue(8007);
    f.choose("Microsoft Hyper-V (over SSH)");
    QCOMPARE(f.port->value(), 22);
}

// Each row breaks one rule or more, and the hint must name the first in the order name, server,
// user, password. The Hyper-V row with no server and no user, for example, gets the message about
// the server.
void ConnectionTest::rulesGiveTheFirstBrokenOne()
{
    struct Case {
        QString kind;
        QString name;
        QString server;
        QString user;
        QString password;
        QString hint; // empty: nothing broken
    };
    // Exactly the longest name allowed: 40 characters pass, and the row that adds "b" makes 41 and
    // is refused.
    const QString longName(40, 'a');
    // A server of spaces counts as empty. For the SSH kinds the user may not begin with a dash,
    // and 65 letters are too many, though both get the same message as a forbidden character. An
    // empty SSH user is not listed as broken.
    const Case cases[] = {
        { "Proxmox VE", "my home", "pve", "root@pam", "x", k_nameRule },
        { "Proxmox VE", "-home", "pve", "root@pam", "x", k_nameRule },
        { "Proxmox VE", longName + "b", "pve", "root@pam", "x", k_nameRule },
        { "Proxmox VE", longName, "pve", "root@pam", "x", "" },
        { "Proxmox VE", "9_a-b", "pve", "root@pam", "x", "" },
        { "Proxmox VE", "home", "  ", "root@pam", "x", "Enter the server's address." },
        { "Proxmox VE", "home", "pve", "root", "x",
            "The user needs its realm: root@pam rather than root (or root@pam!tokenname for an API token)." },
        { "Proxmox Backup Server", "home", "pbs", "", "x",
            "The user needs its realm: root@pam rather than root (or root@pam!tokenname for an API token)." },
        { "Proxmox Backup Server", "home", "pbs", "root@pam", "", "Enter the password or the token's secret." },
        { "Microsoft Hyper-V (over SSH)", "home", "", "", "", "Enter the server's address." },
        { "Microsoft Hyper-V (over SSH)", "home", "local", "", "",
            "Hyper-V is reached over SSH: enter the Windows host's address." },
        { "Microsoft Hyper-V (over SSH)", "home", "localhost", "", "",
            "Hyper-V is reached over SSH: enter the Windows host's address." },
        { "Microsoft Hyper-V (over SSH)", "home", "hv", "two words", "",
            "The SSH user name may hold letters, digits, . - and _ only." },
        { "libvirt (KVM/QEMU)", "home", "kvm", "-x", "",
            "The SSH user name may hold letters, digits, . - and _ only." },
        { "libvirt (KVM/QEMU)", "home", "kvm", QString(65, 'u'), "",
            "The SSH user name may hold letters, digits, . - and _ only." },
        // on this computer the user is not used, so it is not checked
        { "libvirt (KVM/QEMU)", "home", "localhost", "two words", "",
            "libvirt on this computer, as you. Nothing is signed in to." },
        { "Practice cluster (no server needed)", "home", "", "", "", "" },
        { "Practice cluster (no server needed)", "", "", "", "", k_nameRule },
    };
    for (const Case& c : cases) {
        const QString label = c.kind + " [" + c.name + "] [" + c.server + "] [" + c.user + "]";
        ConnectionDialog dialog(m_lab->core());
        Fields f(dialog);
        f.choose(c.kind);
        // `setText` does not count as finishing the edit, so "root" is not completed with a realm
        // here and the rule about it can be seen. It also fills fields that are disabled for the
        // kind, which typing could not.
        f.name->setText(c.name);
        f.server->setText(c.server);
        f.user->setText(c.user);
        f.password->setText(c.password);
        // A hint may be a note rather than a broken rule. In this table the only note is the one
        // for libvirt on this computer, so it is told apart by its first words, and Save must stay
        // enabled with it.
        const bool broken = c.hint != "" && !c.hint.startsWith("libvirt on");
        QVERIFY2(f.hint->text() == c.hint, qPrintable(label + ": " + f.hint->text()));
        QVERIFY2(f.save->isEnabled() == !broken, qPrintable(label));
    }
}

// Leaving the User field completes a Proxmox user that has no realm, and leaves the SSH kinds'
// users alone.
void ConnectionTest::theUserGetsItsRealm()
{
    struct Case {
        QString kind;
        QString typed;
        QString after;
    };
    // The realm goes before the token part: " root!ci " is trimmed and becomes "root@pam!ci", not
    // "root!ci@pam". A user with a realm, such as "admin@pve", is kept, and an empty field stays
    // empty instead of turning into "@pam".
    const Case cases[] = {
        { "Proxmox VE", "root", "root@pam" },
        { "Proxmox VE", " root!ci ", "root@pam!ci" },
        { "Proxmox Backup Server", "backup", "backup@pam" },
        { "Proxmox VE", "admin@pve", "admin@pve" },
        { "Proxmox VE", "", "" },
        { "libvirt (KVM/QEMU)", "root", "root" },
        { "Microsoft Hyper-V (over SSH)", "root", "root" },
    };
    for (const Case& c : cases) {
        ConnectionDialog dialog(m_lab->core());
        Fields f(dialog);
        f.choose(c.kind);
        // libvirt needs a server other than this computer here. With "localhost" its User field is
        // disabled and would ignore the Return key, so its row would prove nothing.
        f.server->setText("somewhere");
        f.user->setText(c.typed);
        f.leaveUser();
        QVERIFY2(f.user->text() == c.after, qPrintable(c.kind + " " + c.typed + " -> " + f.user->text()));
    }
}

// Follows one fingerprint through the dialog: asked for, shown, held back until the box is ticked,
// kept on a second fetch and dropped when the server changes. Both Proxmox kinds go through the
// same steps against one server.
void ConnectionTest::aCertificateFingerprintIsFetchedAndMustBeTicked()
{
    if (auto why = stallwick::testing::TlsServerPeer::why_unavailable())
        QSKIP(why->c_str());
    auto server = stallwick::testing::TlsServerPeer::start({});
    // The message can be evaluated even when the check passes, and `error()` has no meaning on a
    // result that holds a value, hence the condition. The same form is used for the other peers.
    QVERIFY2(server, server ? "" : server.error().c_str());
    // The expected value comes from the peer itself and not through the bridge, so the test
    // compares two separate ways to the same fingerprint.
    const auto expected = (*server)->certificate_fingerprint();
    QVERIFY2(expected, expected ? "" : expected.error().c_str());
    const QString fingerprint = QString::fromStdString(*expected);

    for (const char* kind : { "Proxmox VE", "Proxmox Backup Server" }) {
        ConnectionDialog dialog(m_lab->core());
        Fields f(dialog);
        f.choose(kind);
        Fields::type(f.name, "lab2");
        Fields::type(f.server, "127.0.0.1");
        f.port->setValue((*server)->port());
        Fields::type(f.user, "root@pam");
        Fields::type(f.password, "pw");
        // This must hold before the fetch: only a fingerprint that was fetched and not yet ticked
        // blocks saving.
        QVERIFY(f.save->isEnabled()); // a fingerprint is never required
        QVERIFY(!dialog.connection().contains("fingerprint"));
        dialog.show(); // at the size it gives itself
        // The label's size is measured further down, and the layout has its real sizes only once
        // the window is on the screen.
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));

        QTest::mouseClick(f.fetch, Qt::LeftButton);
        // Checked straight after the click, before the event loop runs again: the text changes and
        // the button is disabled at once, so the same question cannot be sent twice. The answer
        // can arrive only in the wait that follows.
        QCOMPARE(f.fingerprint->text(), QStringLiteral("Asking the server\u2026"));
        QVERIFY(!f.fetch->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.fetchedFingerprint().isEmpty(), k_limit);
        QCOMPARE(dialog.fetchedFingerprint(), fingerprint);
        QCOMPARE(f.fingerprint->text(),
            "SHA-256: " + fingerprint
                + "\n\nCompare it with the server itself (Proxmox: the node, then Certificates). If they differ, do "
                  "not continue.");
        // the advice is read without enlarging the dialog by hand
        QTRY_VERIFY(shownWhole(f.fingerprint));
        QVERIFY(f.fetch->isEnabled());
        QVERIFY(f.confirm->isEnabled());
        QVERIFY(!f.confirm->isChecked());
        QCOMPARE(f.hint->text(), k_tickRule);
        QVERIFY(!f.save->isEnabled());
        // Until the box is ticked the record leaves the fingerprint out, even though the dialog
        // already shows it. What the user has not compared must not be handed on as if it had
        // been.
        QVERIFY(!dialog.connection().contains("fingerprint"));

        QTest::mouseClick(f.confirm, Qt::LeftButton);
        QVERIFY(f.save->isEnabled());
        QCOMPARE(dialog.connection().value("fingerprint").toString(), fingerprint);

        // a second fetch for the same server finds the box still ticked
        QTest::mouseClick(f.fetch, Qt::LeftButton);
        // The click only sends the question. The checks have to come after its answer, or they
        // would merely see the state from before.
        QVERIFY(m_lab->waitIdle());
        QVERIFY(f.confirm->isChecked());
        QVERIFY(f.save->isEnabled());

        // another server: the fingerprint is forgotten
        QTest::keyClicks(f.server, "0");
        QVERIFY(dialog.fetchedFingerprint().isEmpty());
        QCOMPARE(f.fingerprint->text(), QStringLiteral("Not fetched yet."));
        QVERIFY(!f.confirm->isEnabled());
        QVERIFY(!f.confirm->isChecked());
        QVERIFY(!dialog.connection().contains("fingerprint"));
        // With no fingerprint held there is nothing left to tick, so saving is possible again.
        QVERIFY(f.save->isEnabled());
    }
}

// The same path for the kinds reached over SSH, where the fingerprint is that of the server's host
// key. It needs both a local sshd and the `ssh-keyscan` program, and is skipped when either is not
// there.
void ConnectionTest::anSshKeyFingerprintIsFetchedForLibvirtAndHyperv()
{
    if (auto why = stallwick::testing::SshdPeer::why_unavailable())
        QSKIP(why->c_str());
    if (!stallwick::testing::program_on_path("ssh-keyscan"))
        QSKIP("ssh-keyscan is not installed (package openssh-client)");
    // The peer gets a single ed25519 key, so the key the dialog shows and the one asked for below
    // are bound to be the same.
    auto sshd = stallwick::testing::SshdPeer::start({ "ed25519" });
    QVERIFY2(sshd, sshd ? "" : sshd.error().c_str());
    const auto expected = (*sshd)->host_key_fingerprint("ed25519");
    QVERIFY2(expected, expected ? "" : expected.error().c_str());
    const QString key = QString::fromStdString(*expected);

    struct Case {
        QString kind;
        QString advice;
        QString note;
    };
    // `note` is the hint once the box is ticked. For libvirt it is shorter than the note without a
    // fingerprint: the sentence about the key having to be known to this computer already is gone,
    // since the fingerprint now settles that.
    const Case cases[] = {
        { "libvirt (KVM/QEMU)",
            "Compare it with the server itself (there: ssh-keygen -lf /etc/ssh/ssh_host_ed25519_key.pub). If they "
            "differ, do not continue.",
            "Reached over SSH with your own key or agent; Stallwick never sends a password." },
        { "Microsoft Hyper-V (over SSH)",
            "Compare it with the host itself (there, in PowerShell: ssh-keygen -lf "
            "$env:ProgramData\\ssh\\ssh_host_ed25519_key.pub). If they differ, do not continue.",
            "Reached over SSH with your own key or agent; Stallwick never sends a password. The host needs its "
            "OpenSSH server on, your key in the user's authorized keys, and the user in Hyper-V Administrators." },
    };
    for (const Case& c : cases) {
        ConnectionDialog dialog(m_lab->core());
        Fields f(dialog);
        f.choose(c.kind);
        Fields::type(f.name, "kvm");
        Fields::type(f.server, "127.0.0.1");
        f.port->setValue((*sshd)->port());
        QTest::mouseClick(f.fetch, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.fetchedFingerprint().isEmpty(), k_limit);
        QCOMPARE(dialog.fetchedFingerprint(), key);
        QCOMPARE(f.fingerprint->text(), "SSH key: " + key + "\n\n" + c.advice);
        // The user was left empty, yet the hint asks for the tick: for the SSH kinds an empty user
        // breaks no rule.
        QCOMPARE(f.hint->text(), k_tickRule);
        f.confirm->setChecked(true);
        QCOMPARE(f.hint->text(), c.note);
        QCOMPARE(dialog.connection().value("fingerprint").toString(), key);
        QCOMPARE(dialog.connection().value("port").toInt(), int((*sshd)->port()));
        QCOMPARE(dialog.secret(), QString());

        // choosing another kind forgets it too
        f.choose("Proxmox VE");
        // Server and port are unchanged here, so the kind alone is enough to drop the fingerprint.
        // An SSH key's fingerprint says nothing about the certificate that a Proxmox server shows.
        QVERIFY(dialog.fetchedFingerprint().isEmpty());
        QVERIFY(!f.confirm->isChecked());
        QCOMPARE(f.fingerprint->text(), QStringLiteral("Not fetched yet."));
    }
}

// Covers three ways a fetch can come to nothing: the server does not answer, the port changes
// while the question is out, and the dialog is destroyed before the answer.
void ConnectionTest::aFailedOrOutdatedFetchLeavesNoFingerprint()
{
    // No peer is started on this port, so connecting to it fails.
    const std::uint16_t closed = stallwick::testing::free_loopback_port();
    ConnectionDialog dialog(m_lab->core());
    Fields f(dialog);
    Fields::type(f.name, "far");
    Fields::type(f.server, "127.0.0.1");
    f.port->setValue(closed);
    QTest::mouseClick(f.fetch, Qt::LeftButton);
    // The wait is for the text to change, because `fetchedFingerprint` stays empty on failure and
    // could not tell when the answer came.
    QTRY_VERIFY_WITH_TIMEOUT(f.fingerprint->text() != QStringLiteral("Asking the server\u2026"), k_limit);
    // The opening words are 18 characters long, so a size above 20 means that at least three
    // characters of a reason follow them.
    QVERIFY2(f.fingerprint->text().startsWith("Could not get it: ") && f.fingerprint->text().size() > 20,
        qPrintable(f.fingerprint->text()));
    QVERIFY(dialog.fetchedFingerprint().isEmpty());
    QVERIFY(f.fetch->isEnabled());
    QVERIFY(!f.confirm->isEnabled());

    // the port changed while the question was out: its answer is not taken, and
    // the button could be used again at once
    QTest::mouseClick(f.fetch, Qt::LeftButton);
    QVERIFY(!f.fetch->isEnabled());
    // The new port must differ from the old one, or the spin box would report no change. If
    // `closed` happens to be 9, 10 is used.
    f.port->setValue(closed == 9 ? 10 : 9);
    QCOMPARE(f.fingerprint->text(), QStringLiteral("Not fetched yet."));
    QVERIFY(f.fetch->isEnabled());
    // Lets the outdated answer arrive. The check after it is the real one: the late failure must
    // not write its text over "Not fetched yet."
    QVERIFY(m_lab->waitIdle());
    QCOMPARE(f.fingerprint->text(), QStringLiteral("Not fetched yet."));

    // an answer after the dialog is gone goes nowhere
    {
        // The name is left empty, as fetching does not need one. The block ends right after the
        // click, so the dialog is destroyed with its question still out.
        ConnectionDialog gone(m_lab->core());
        Fields g(gone);
        Fields::type(g.server, "127.0.0.1");
        g.port->setValue(closed);
        QTest::mouseClick(g.fetch, Qt::LeftButton);
    }
    // Runs the event loop until that answer has come in. A callback that still touched the
    // destroyed dialog would show up here.
    QVERIFY(m_lab->waitIdle());
}

// Goes through the main window: the action opens the dialog, the dialog saves, and the window's
// list shows the result. A save that works, one that is refused and a cancelled one follow each
// other in the same window, so the counts build on one another.
void ConnectionTest::theWindowSavesWhatTheDialogDescribes()
{
    QVERIFY(m_lab->makeWindow());
    Window* window = m_lab->window();
    QVERIFY2(
        window->parts().addConnectionAction->isEnabled(), qPrintable(window->parts().addConnectionAction->toolTip()));

    // a practice cluster that may change things
    ModalWatch<ConnectionDialog> practice([](ConnectionDialog* dialog) {
        // This runs while the dialog is open. A failed QVERIFY in here is recorded but leaves only
        // the lambda, and the test itself goes on after `trigger`.
        Fields f(*dialog);
        f.choose("Practice cluster (no server needed)");
        QTest::keyClicks(f.name, "extra");
        f.changes->setChecked(true);
        QTest::mouseClick(f.save, Qt::LeftButton);
        // It stays open until the connection is saved.
        QVERIFY(dialog->isVisible());
        // Save is disabled while the answer is out, so a second click cannot send the same
        // connection twice.
        QVERIFY(!f.save->isEnabled());
        QVERIFY(QTest::qWaitFor([dialog] { return !dialog->isVisible(); }, k_limit));
        QCOMPARE(dialog->result(), int(QDialog::Accepted));
    });
    // The call returns only once the dialog has closed, so the watch has to be set up before it.
    // That is also why `seen` can be checked right after.
    window->parts().addConnectionAction->trigger();
    QVERIFY(practice.seen);
    QCOMPARE(practice.title, QStringLiteral("Add Connection"));
    // The window's list is brought up to date by a later answer, not by the dialog closing, so the
    // new record has to be waited for.
    QTRY_VERIFY_WITH_TIMEOUT(window->connectionList().records().contains("extra"), k_limit);
    QVERIFY(m_lab->waitIdle());
    const QJsonObject saved = window->connectionList().records().value("extra").profile;
    QCOMPARE(saved.value("provider").toString(), QStringLiteral("mock"));
    QCOMPARE(saved.value("read_only").toBool(), false);
    QCOMPARE(window->selection().connection, QStringLiteral("extra"));
    // Saving selects the new connection but does not sign in to it.
    QVERIFY(!window->connectionList().records().value("extra").isSignedIn());

    // a name that is taken: a warning over the dialog, which keeps what was typed; nothing more saved
    bool keptOpen = false;
    QString keptName;
    // The warning opens on top of the dialog while the dialog's own handler is still waiting, so
    // something has to close it. Both watches must exist before `addConnection` is called.
    ModalWatch<QMessageBox> warning([](QMessageBox* message) { message->close(); });
    ModalWatch<ConnectionDialog> taken([&keptOpen, &keptName](ConnectionDialog* dialog) {
        Fields f(*dialog);
        f.choose("Practice cluster (no server needed)");
        QTest::keyClicks(f.name, "lab");
        QTest::mouseClick(f.save, Qt::LeftButton);
        // A refused save leaves the dialog open, so the end is seen by `isSaving` turning false
        // and not by the dialog closing.
        QVERIFY(QTest::qWaitFor([dialog] { return !dialog->isSaving(); }, k_limit));
        // The values are copied out because the dialog may no longer exist when the checks after
        // `addConnection` run.
        keptOpen = dialog->isVisible();
        keptName = f.name->text();
        QVERIFY(f.save->isEnabled());
    });
    window->addConnection();
    QVERIFY(warning.seen);
    QCOMPARE(warning.title, QStringLiteral("Stallwick"));
    QVERIFY2(warning.text.startsWith("The connection was not saved: "), qPrintable(warning.text));
    QVERIFY(keptOpen);
    QCOMPARE(keptName, QStringLiteral("lab"));
    QVERIFY(m_lab->waitIdle());
    // The lab's own two connections and "extra" make three. The refused "lab" must not have added
    // a fourth.
    QCOMPARE(window->connectionList().records().size(), 3);

    // cancelled: nothing is sent
    ModalWatch<ConnectionDialog> cancel([](ConnectionDialog* dialog) { dialog->reject(); });
    window->addConnection();
    QVERIFY(cancel.seen);
    // Checked without waiting first, so a request sent by cancelling would still be counted.
    QCOMPARE(m_lab->core()->pendingCount(), 0);
    QCOMPARE(window->connectionList().records().size(), 3);
}

namespace {

// One request through `core`, waited for; the answer's "ok" and its error.
std::pair<QJsonValue, QJsonObject> askCore(Core& core, const QJsonObject& request)
{
    // Empty until the callback has run. This tells "no answer yet" from an answer whose "ok" is
    // null.
    std::optional<std::pair<QJsonValue, QJsonObject>> answer;
    QObject context;
    core.ask(request, &context, [&answer](const QJsonValue& ok, const QJsonObject& error) { answer = { ok, error }; });
    // Without an answer in time an error is made up, so callers that expect an empty error fail
    // with "no answer" instead of taking silence for success.
    if (!QTest::qWaitFor([&answer] { return answer.has_value(); }, k_limit))
        return { {}, { { "kind", "none" }, { "text", "no answer" } } };
    return *answer;
}

} // namespace

// Three connections are opened where the keyring cannot be reached. The two that need no secret
// must work as usual, and only Proxmox VE may fail because of it.
void ConnectionTest::onlyKindsWithASecretAskTheKeyring()
{
    using stallwick::testing::SecretServicePeer;
    if (auto why = SecretServicePeer::why_unavailable())
        QSKIP(why->c_str());
    // Both cores below use these folders, which is how the second one finds the "pve" that the
    // first one saved.
    QTemporaryDir folders;
    const QString config = folders.filePath("config");
    const QString data = folders.filePath("data");
    // A Proxmox VE connection is saved while a keyring (here the practice one) takes its secret.
    {
        // The last argument picks the practice keyring, which takes the secret without a Secret
        // Service. The block ends this core before another opens the same folders.
        Core practice(config, data, true);
        const QJsonObject pve { { "name", "pve" }, { "provider", "proxmox" }, { "host", "127.0.0.1" },
            { "port", stallwick::testing::free_loopback_port() }, { "user", "root@pam" }, { "read_only", true } };
        const auto saved = askCore(practice, requests::addConnection(pve, "s"));
        QVERIFY2(saved.second.isEmpty(), qPrintable(saved.second.value("text").toString()));
    }
    // A session bus where nobody answers for the Secret Service.
    auto bus = SecretServicePeer::start(SecretServicePeer::Keyring::absent);
    QVERIFY2(bus.has_value(), bus ? "" : bus.error().c_str());
    // The same folders, now with the real keyring behind them. The core is made after the bus, so
    // that it meets the one without a Secret Service.
    Core core(config, data, false);
    // libvirt (on this computer, virsh's test driver) and the demo lab sign in without a secret.
    const QJsonObject virt { { "name", "virt" }, { "provider", "libvirt" }, { "host", "localhost" }, { "port", 0 },
        { "user", "" }, { "uri", "test:///default" }, { "read_only", true } };
    const QJsonObject demo = stallwick::gui::testing::demoProfile("demo", true);
    for (const QJsonObject& profile : { virt, demo }) {
        const QString name = profile.value("name").toString();
        const auto saved = askCore(core, requests::addConnection(profile));
        QVERIFY2(saved.second.isEmpty(), qPrintable(name + ": " + saved.second.value("text").toString()));
        const auto opened = askCore(core, requests::open(name));
        QVERIFY2(opened.second.isEmpty(), qPrintable(name + ": " + opened.second.value("text").toString()));
        // An empty error alone would not prove the sign-in, so the answer must also describe the
        // server.
        QVERIFY2(!opened.first.toObject().value("server").toObject().isEmpty(), qPrintable(name));
    }
    // Proxmox VE needs its secret: the keyring's failure is the answer.
    const auto refused = askCore(core, requests::open("pve"));
    // The kind tells a keyring failure from a server failure. Nothing listens on the saved port
    // either, so checking only that opening failed would not show which of the two was met.
    QCOMPARE(refused.second.value("kind").toString(), QStringLiteral("secret"));
    QVERIFY2(refused.second.value("text").toString().startsWith("the Secret Service is not available"),
        qPrintable(refused.second.value("text").toString()));
    // Removing it is done all the same; the secret the keyring still holds is the answer's note.
    const auto removed = askCore(core, requests::removeConnection("pve"));
    // The removal counts as done: the keyring's failure comes as a note inside the "ok" part, not
    // as an error.
    QVERIFY2(removed.second.isEmpty(), qPrintable(removed.second.value("text").toString()));
    const QString note = removed.first.toObject().value("note").toString();
    QVERIFY2(note.startsWith("the secret stored for \"pve\" could not be removed: the Secret Service is not available"),
        qPrintable(note));
    const auto listed = askCore(core, requests::connections());
    // Three were saved and "pve" is gone, so "virt" and "demo" are left.
    QCOMPARE(listed.first.toArray().size(), 2);
}

namespace {

// What the Add Connection dialog showed after a save of a Proxmox VE connection "pve" (the
// password left empty when `password` is), and how it ended.
struct SaveSeen {
    bool saveEnabled = false; // before the click
    QString hint; // before the click
    bool keptOpen = false;
    QStringList kept; // name, server, user, password, after the answer
};

// Runs the window's dialog from opening to answer and hands back what was seen. Callers should
// check `saveEnabled` first: if Save was disabled nothing is clicked, `keptOpen` stays false and
// `kept` stays empty, which could pass for a save that closed the dialog.
SaveSeen saveProxmox(Core& core, Window& window, const QString& password)
{
    SaveSeen seen;
    ModalWatch<ConnectionDialog> watch([&seen, &password, &core](ConnectionDialog* dialog) {
        Fields f(*dialog);
        QTest::keyClicks(f.name, "pve");
        QTest::keyClicks(f.server, "127.0.0.1");
        QTest::keyClicks(f.user, "root@pam");
        QTest::keyClicks(f.password, password);
        // The answer on the secret's variable comes from the bridge.
        QVERIFY(QTest::qWaitFor([&core] { return core.pendingCount() == 0; }, k_limit));
        // Read only now, because the answer about the variable can change both the hint and
        // whether an empty password is accepted.
        seen.saveEnabled = f.save->isEnabled();
        seen.hint = f.hint->text();
        if (!seen.saveEnabled)
            return;
        QTest::mouseClick(f.save, Qt::LeftButton);
        // Covers both endings: a saved connection closes the dialog, and a refused one leaves it
        // open with `isSaving` back to false.
        QVERIFY(QTest::qWaitFor([dialog] { return !dialog->isVisible() || !dialog->isSaving(); }, k_limit));
        seen.keptOpen = dialog->isVisible();
        seen.kept = QStringList { f.name->text(), f.server->text(), f.user->text(), f.password->text() };
    });
    // The dialog's whole life passes inside this call, so `seen` is filled in when it returns.
    window.addConnection();
    return seen;
}

} // namespace

// Without a Secret Service a Proxmox VE connection is saved when its secret comes from the
// environment, as on the command line; otherwise the refusal keeps the dialog and what was
// typed, and names the variable.
void ConnectionTest::aSecretFromTheEnvironmentNeedsNoKeyring()
{
    using stallwick::testing::SecretServicePeer;
    if (auto why = SecretServicePeer::why_unavailable())
        QSKIP(why->c_str());
    auto bus = SecretServicePeer::start(SecretServicePeer::Keyring::absent);
    QVERIFY2(bus.has_value(), bus ? "" : bus.error().c_str());
    stallwick::testing::ScopedEnvironment environment;
    // The variable's name is built from the connection's, "pve" giving PVE. It may be set where
    // the tests run, and then the first save would not need the keyring at all.
    environment.unset("STALLWICK_SECRET_PVE");
    QTemporaryDir folders;
    Core core(folders.filePath("config"), folders.filePath("data"), false);
    // Declared after the core it uses, so it is destroyed before it.
    Window window(&core);
    // The window sends requests of its own when it starts. They must be done first, as
    // `saveProxmox` takes a pending count of 0 to mean that the dialog has its answer.
    QTRY_COMPARE_WITH_TIMEOUT(core.pendingCount(), 0, k_limit);

    ModalWatch<QMessageBox> warning([](QMessageBox* message) { message->close(); });
    SaveSeen refused = saveProxmox(core, window, "s3cret");
    QVERIFY(refused.saveEnabled);
    QVERIFY(warning.seen);
    QVERIFY2(warning.text.startsWith("The connection was not saved: the Secret Service is not available: "),
        qPrintable(warning.text));
    // Only the beginning and the end of the message are fixed. Between them stands the reason from
    // the session bus, whose wording is not the dialog's.
    QVERIFY2(warning.text.endsWith(
                 "; to give the secret without a keyring, set STALLWICK_SECRET_PVE before Stallwick starts"),
        qPrintable(warning.text));
    QVERIFY(refused.keptOpen);
    QCOMPARE(refused.kept, (QStringList { "pve", "127.0.0.1", "root@pam", "s3cret" }));
    QTRY_COMPARE_WITH_TIMEOUT(core.pendingCount(), 0, k_limit);
    QVERIFY(!window.connectionList().records().contains("pve"));

    // With the variable set, no password is needed and none is stored.
    environment.set("STALLWICK_SECRET_PVE", "from the environment");
    // The core is the one that was running before the variable was set, so the variable has to be
    // looked up anew for each dialog and not once at the start.
    SaveSeen saved = saveProxmox(core, window, "");
    QVERIFY2(saved.saveEnabled, qPrintable(saved.hint));
    // Here the hint is a note: Save is enabled although the password is empty, which would break a
    // rule without the variable.
    QCOMPARE(saved.hint,
        QStringLiteral("STALLWICK_SECRET_PVE is set: the secret is read from it each time, and nothing is stored in "
                       "the keyring."));
    QVERIFY(!saved.keptOpen);
    QTRY_VERIFY_WITH_TIMEOUT(window.connectionList().records().contains("pve"), k_limit);
    QTRY_COMPARE_WITH_TIMEOUT(core.pendingCount(), 0, k_limit);
    QCOMPARE(window.lastMessage(),
        QStringLiteral("pve is saved; its secret is read from STALLWICK_SECRET_PVE each time, and nothing was stored "
                       "in the keyring."));
    // Signing in takes the secret from the variable: what fails is the server, not the keyring.
    const auto opened = askCore(core, requests::open("pve"));
    QVERIFY(!opened.second.isEmpty());
    // An error is expected, but of another kind than "secret": that shows the secret was found and
    // the attempt got as far as the server.
    QVERIFY2(opened.second.value("kind").toString() != "secret", qPrintable(opened.second.value("text").toString()));

    // The practice keeper reads no variable: a secret is asked for there.
    Core practice(folders.filePath("config"), folders.filePath("data"), true);
    // The variable is still set in the environment at this point, so "set" being false comes from
    // the practice keyring ignoring it. The variable's name is given all the same.
    const auto asked = askCore(practice, requests::secretVariable("pve"));
    QCOMPARE(asked.first.toObject(), (QJsonObject { { "set", false }, { "variable", "STALLWICK_SECRET_PVE" } }));
}

// A saved secret in a locked keyring is told as locked, with how to unlock it, never as a
// secret that is not stored.
void ConnectionTest::aLockedKeyringIsToldAsLocked()
{
    using stallwick::testing::SecretServicePeer;
    if (auto why = SecretServicePeer::why_unavailable())
        QSKIP(why->c_str());
    // Started without an argument the peer offers a working keyring, unlike the absent one in the
    // tests above. The secret can be stored first and locked away afterwards.
    auto keyring = SecretServicePeer::start();
    QVERIFY2(keyring.has_value(), keyring ? "" : keyring.error().c_str());
    stallwick::testing::ScopedEnvironment environment;
    environment.unset("STALLWICK_SECRET_PVE");
    QTemporaryDir folders;
    Core core(folders.filePath("config"), folders.filePath("data"), false);
    const QJsonObject pve { { "name", "pve" }, { "provider", "proxmox" }, { "host", "127.0.0.1" },
        { "port", stallwick::testing::free_loopback_port() }, { "user", "root@pam" }, { "read_only", true } };
    const auto saved = askCore(core, requests::addConnection(pve, "s3cret"));
    QVERIFY2(saved.second.isEmpty(), qPrintable(saved.second.value("text").toString()));
    // The lock has to come after the save. Locked earlier, the keyring could not have been shown
    // to hold the secret, and "not stored" would be a true answer.
    auto locked = (*keyring)->lock();
    QVERIFY2(locked.has_value(), locked ? "" : locked.error().c_str());

    // Made only now, so that the window's first listing already contains "pve".
    Window window(&core);
    QTRY_VERIFY_WITH_TIMEOUT(window.connectionList().records().contains("pve"), k_limit);
    window.connectTo("pve");
    // `connectTo` returns before the answer is there. The failure appears later as the record's
    // `problem`, which is empty until then.
    QTRY_VERIFY_WITH_TIMEOUT(!window.connectionList().records().value("pve").problem.isEmpty(), k_limit);
    const QString problem = window.connectionList().records().value("pve").problem;
    QVERIFY2(problem.startsWith("the Secret Service could not read the secret: the keyring is locked. Unlock it"),
        qPrintable(problem));
    // Lets the remaining requests finish before the window and the core are destroyed at the end
    // of the test.
    QTRY_COMPARE_WITH_TIMEOUT(core.pendingCount(), 0, k_limit);
}

// The way in for the test program, as the class itself is declared in this source file and cannot
// be named elsewhere. For the same reason the generated moc code is included at the end, after the
// class is complete.
int runConnectionTests(int argc, char** argv)
{
    return runAsDesktop<ConnectionTest>(argc, argv);
}

#include "gui_connection_test.moc"
