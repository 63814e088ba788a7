/*
 * Gathers what is needed to reach a server, checks it while it is typed and offers it as a JSON
 * record with the secret kept apart. Field changes lead to validate(), which derives the enabled
 * fields, the hint and the Save button from the current input. Two answers arrive later through
 * Core, the server's fingerprint and the variable that may hold the secret, and each is dropped if
 * the fields it was asked for have changed since. Saving locks the button and emits saveAsked();
 * saveFailed() unlocks it for another try.
 */
#include "gui/connection_dialog.hpp"

#include "gui/core.hpp"
#include "gui/dialog_kit.hpp"
#include "gui/formats.hpp"
#include "gui/requests.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QJsonValue>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QVBoxLayout>

namespace stallwick::gui {

namespace {

struct KindChoice {
    // Untranslated source text; the constructor passes it through tr() when it fills the box.
    const char* text;
    Provider provider;
};

// The order here is the order in the box. The first entry is preselected without kindChanged()
// running, so the port and placeholders the constructor sets must suit it.
constexpr KindChoice k_kinds[] = {
    { QT_TRANSLATE_NOOP("ConnectionDialog", "Proxmox VE"), Provider::proxmox },
    { QT_TRANSLATE_NOOP("ConnectionDialog", "Proxmox Backup Server"), Provider::backupServer },
    { QT_TRANSLATE_NOOP("ConnectionDialog", "libvirt (KVM/QEMU)"), Provider::libvirt },
    { QT_TRANSLATE_NOOP("ConnectionDialog", "Microsoft Hyper-V (over SSH)"), Provider::hyperv },
    { QT_TRANSLATE_NOOP("ConnectionDialog", "Practice cluster (no server needed)"), Provider::mock },
};

// Tells kindChanged() whether the port may be replaced. It has to list each value defaultPortOf()
// can return: one left out would stay in the box after a change of kind, as if the user had chosen
// it.
bool isDefaultPort(int port)
{
    return port == 8006 || port == 8007 || port == 22;
}

// The last return also serves the practice cluster, whose port box is disabled and whose record
// gets port 0 whatever the box shows.
int defaultPortOf(Provider kind)
{
    if (kind == Provider::backupServer)
        return 8007;
    if (isSshProvider(kind))
        return 22;
    return 8006;
}

// These are the kinds that sign in with a user and realm plus a password or token secret, so the
// secret field, addRealm() and the variable lookup apply to them alone.
bool isProxmoxKind(Provider kind)
{
    return kind == Provider::proxmox || kind == Provider::backupServer;
}

// Whole-text matches: a trailing line break does not slip through.
bool isConnectionName(const QString& text)
{
    // One leading letter or digit and up to 39 more characters, so 1 to 40 in all: "lab-1" passes,
    // "-lab" and an empty text do not.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9][A-Za-z0-9_-]{0,39}")));
    return pattern.match(text).hasMatch();
}

bool isSshUser(const QString& text)
{
    // Takes 1 to 64 characters. A dot or underscore may come first but a hyphen may not: ".ops"
    // passes, "-ops" does not.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9._][A-Za-z0-9._-]{0,63}")));
    return pattern.match(text).hasMatch();
}

// Doubles as state: validate() compares the label with this text to know that a request is under
// way, so both places must take the wording from here.
QString askingText()
{
    return ConnectionDialog::tr("Asking the server\u2026");
}

QString notFetchedText()
{
    return ConnectionDialog::tr("Not fetched yet.");
}

} // namespace

ConnectionDialog::ConnectionDialog(Core* core, QWidget* parent)
    : QDialog(parent)
    , m_core(core)
{
    m_kindBox = new QComboBox;
    for (const KindChoice& kind : k_kinds)
        m_kindBox->addItem(tr(kind.text), static_cast<int>(kind.provider));
    m_kindBox->setCurrentIndex(0);

    nameEdit = new QLineEdit;
    nameEdit->setPlaceholderText(tr("a short name of your own, such as home"));
    m_serverEdit = new QLineEdit;
    m_serverEdit->setPlaceholderText(tr("address or host name"));
    m_portBox = new QSpinBox;
    m_portBox->setRange(1, 65535);
    m_portBox->setValue(8006);
    m_guestsBox = new QComboBox;
    m_guestsBox->addItem(tr("All guests on that computer (system)"), QString());
    m_guestsBox->addItem(tr("Only my own guests there (user session)"), QStringLiteral("qemu:///session"));
    m_guestsBox->setCurrentIndex(0);
    m_userEdit = new QLineEdit;
    m_userEdit->setPlaceholderText(tr("root@pam, or root@pam!tokenname for an API token"));
    m_passwordEdit = new QLineEdit;
    m_passwordEdit->setEchoMode(QLineEdit::Password);
    m_fingerprintButton = new QPushButton(tr("Get &Fingerprint"));
    m_fingerprintLabel = makeTextLabel(notFetchedText());
    // Text that comes back from a request ends up in this label; plain format shows any markup in
    // it as characters.
    m_fingerprintLabel->setTextFormat(Qt::PlainText);
    m_confirmBox = new QCheckBox(tr("I have checked this fingerprint against the server's own screen"));
    m_confirmBox->setEnabled(false);
    m_changesBox = new QCheckBox(tr("Allow changes (otherwise this connection can only look)"));

    m_kindBox->setObjectName(QStringLiteral("kindBox"));
    nameEdit->setObjectName(QStringLiteral("nameEdit"));
    m_serverEdit->setObjectName(QStringLiteral("serverEdit"));
    m_portBox->setObjectName(QStringLiteral("portBox"));
    m_guestsBox->setObjectName(QStringLiteral("guestsBox"));
    m_userEdit->setObjectName(QStringLiteral("userEdit"));
    m_passwordEdit->setObjectName(QStringLiteral("passwordEdit"));
    m_fingerprintButton->setObjectName(QStringLiteral("fingerprintButton"));
    m_fingerprintLabel->setObjectName(QStringLiteral("fingerprintLabel"));
    m_confirmBox->setObjectName(QStringLiteral("confirmBox"));
    m_changesBox->setObjectName(QStringLiteral("changesBox"));

    auto* form = new QFormLayout;
    form->addRow(tr("&Kind:"), m_kindBox);
    form->addRow(tr("&Name:"), nameEdit);
    form->addRow(tr("&Server:"), m_serverEdit);
    form->addRow(tr("P&ort:"), m_portBox);
    form->addRow(tr("&Guests:"), m_guestsBox);
    form->addRow(tr("&User or token:"), m_userEdit);
    form->addRow(tr("&Password or token secret:"), m_passwordEdit);
    form->addRow(tr("Certificate:"), m_fingerprintButton);
    form->addRow(QString(), m_fingerprintLabel);
    form->addRow(QString(), m_confirmBox);
    form->addRow(QString(), m_changesBox);

    m_hintLabel = new QLabel;
    m_hintLabel->setObjectName(QStringLiteral("hintLabel"));
    m_hintLabel->setTextFormat(Qt::PlainText);
    m_hintLabel->setWordWrap(true);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel);
    m_saveButton = buttons->addButton(tr("&Save"), QDialogButtonBox::AcceptRole);
    m_saveButton->setObjectName(QStringLiteral("saveButton"));
    connect(buttons, &QDialogButtonBox::accepted, this, &ConnectionDialog::askToSave);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(m_hintLabel);
    layout->addWidget(buttons);
    setWindowTitle(tr("Add Connection"));

    for (QLineEdit* field : { nameEdit, m_serverEdit, m_userEdit, m_passwordEdit })
        connect(field, &QLineEdit::textChanged, this, &ConnectionDialog::validate);
    // Connected after validate(), so on each keystroke the form is first judged without a variable
    // for the new name, and again when the answer comes.
    connect(nameEdit, &QLineEdit::textChanged, this, &ConnectionDialog::askSecretVariable);
    connect(m_userEdit, &QLineEdit::editingFinished, this, &ConnectionDialog::addRealm);
    connect(m_kindBox, &QComboBox::currentIndexChanged, this, &ConnectionDialog::kindChanged);
    connect(m_confirmBox, &QCheckBox::toggled, this, &ConnectionDialog::validate);
    connect(m_fingerprintButton, &QPushButton::clicked, this, &ConnectionDialog::fetchFingerprint);
    // textEdited fires for typing only, not for setText(). kindChanged() fills and clears this
    // field itself and therefore resets the fingerprint on its own.
    connect(m_serverEdit, &QLineEdit::textEdited, this, &ConnectionDialog::forgetFingerprint);
    connect(m_portBox, &QSpinBox::valueChanged, this, &ConnectionDialog::forgetFingerprint);

    validate();
    // The width comes first because growToFit() works out the height that the wrapped labels need
    // at the current width.
    resize(560, sizeHint().height());
    growToFit();
}

Provider ConnectionDialog::kind() const
{
    // Read from the item's data rather than its row, so reordering the entries does not change
    // which provider a choice means.
    return static_cast<Provider>(m_kindBox->currentData().toInt());
}

bool ConnectionDialog::isLocalLibvirt() const
{
    const QString server = m_serverEdit->text().trimmed();
    return kind() == Provider::libvirt
        && (server.isEmpty() || server == QLatin1String("localhost") || server == QLatin1String("local"));
}

bool ConnectionDialog::isRemote() const
{
    return kind() != Provider::mock && !isLocalLibvirt();
}

// Builds the record from the current fields without checking them; brokenRule() does that. Fields
// that do not apply to the chosen kind may still hold old text, so host, user and port are
// overridden here: a practice cluster gives "none", "mock" and 0, local libvirt "localhost", no
// user and 0.
QJsonObject ConnectionDialog::connection() const
{
    const Provider chosen = kind();
    const bool practice = chosen == Provider::mock;
    QJsonObject record { { QStringLiteral("name"), nameEdit->text() },
        { QStringLiteral("provider"), providerWord(chosen) },
        { QStringLiteral("read_only"), !m_changesBox->isChecked() } };
    QString host = m_serverEdit->text().trimmed();
    QString user = m_userEdit->text().trimmed();
    if (practice) {
        host = QStringLiteral("none");
        user = QStringLiteral("mock");
    } else if (isLocalLibvirt()) {
        host = QStringLiteral("localhost");
        user.clear();
    }
    record.insert(QStringLiteral("host"), host);
    record.insert(QStringLiteral("port"), isRemote() ? m_portBox->value() : 0);
    record.insert(QStringLiteral("user"), user);
    const QString uri = m_guestsBox->currentData().toString();
    // Only the user-session entry carries a URI; for the other entry the key is left out
    // altogether.
    if (chosen == Provider::libvirt && !uri.isEmpty())
        record.insert(QStringLiteral("uri"), uri);
    // A fingerprint enters the record only with its box ticked, so one that was merely fetched is
    // not passed on as checked.
    if (isRemote() && !m_fingerprint.isEmpty() && m_confirmBox->isChecked())
        record.insert(QStringLiteral("fingerprint"), m_fingerprint);
    return record;
}

// A password typed before switching to an SSH kind stays in the disabled field, so it is withheld
// here.
QString ConnectionDialog::secret() const
{
    return isSshProvider(kind()) ? QString() : m_passwordEdit->text();
}

void ConnectionDialog::kindChanged()
{
    const Provider chosen = kind();
    // A port of the user's own survives a change of kind: from Proxmox VE to libvirt, 8006 becomes
    // 22, but 8443 stays.
    if (isDefaultPort(m_portBox->value()))
        m_portBox->setValue(defaultPortOf(chosen));

    if (chosen == Provider::libvirt) {
        if (m_serverEdit->text().isEmpty())
            m_serverEdit->setText(QStringLiteral("localhost"));
        m_serverEdit->setPlaceholderText(tr("localhost for this computer, or another computer (reached over SSH)"));
    } else {
        // Removes the "localhost" that choosing libvirt may have filled in; brokenRule() refuses
        // it for Hyper-V.
        if (m_serverEdit->text() == QLatin1String("localhost"))
            m_serverEdit->clear();
        m_serverEdit->setPlaceholderText(chosen == Provider::hyperv
                ? tr("the Hyper-V host's address or name (reached over SSH)")
                : tr("address or host name"));
    }

    if (chosen == Provider::libvirt)
        m_userEdit->setPlaceholderText(tr("SSH user there; leave empty for your own"));
    else if (chosen == Provider::hyperv)
        m_userEdit->setPlaceholderText(tr("Windows user there, in Hyper-V Administrators"));
    else
        m_userEdit->setPlaceholderText(tr("root@pam, or root@pam!tokenname for an API token"));

    m_passwordEdit->setPlaceholderText(isSshProvider(chosen) ? tr("none: SSH signs in with your own key") : QString());

    // The port signal cannot be relied on for this reset: libvirt and Hyper-V both default to 22,
    // so switching between them leaves the value unchanged and forgetFingerprint() does not run.
    m_fingerprint.clear();
    m_confirmBox->setChecked(false);
    m_fingerprintLabel->setText(notFetchedText());
    askSecretVariable();
    validate();
}

// Runs on each change of name or kind, and skips a name that has already been answered.
// m_variableAsked is set by the answer, not by the question, so after an error the same name is
// asked about again the next time this runs.
void ConnectionDialog::askSecretVariable()
{
    const QString name = nameEdit->text();
    if (!isProxmoxKind(kind()) || !isConnectionName(name) || name == m_variableAsked)
        return;
    m_core->ask(requests::secretVariable(name), this, [this, name](const QJsonValue& ok, const QJsonObject& error) {
        // The name may have been edited while the question was out; an answer for "home" must not
        // be applied to "home2".
        if (!error.isEmpty() || nameEdit->text() != name)
            return;
        const QJsonObject answer = ok.toObject();
        m_variableAsked = name;
        m_variable = answer.value(QLatin1String("variable")).toString();
        m_variableSet = answer.value(QLatin1String("set")).toBool();
        validate();
    });
}

// Gives the variable's name only while the stored answer belongs to the name now in the field.
// Until a new name is answered it is empty, and brokenRule() asks for a password in the meantime.
QString ConnectionDialog::secretVariable() const
{
    if (!isProxmoxKind(kind()) || !m_variableSet || m_variableAsked != nameEdit->text())
        return {};
    return m_variable;
}

void ConnectionDialog::askToSave()
{
    if (m_saving || !brokenRule().isEmpty())
        return;
    // Set before validate() so that the button goes grey, and before the signal so that a slot
    // calling saveFailed() directly is not overwritten afterwards.
    m_saving = true;
    validate();
    emit saveAsked();
}

void ConnectionDialog::saveFailed()
{
    m_saving = false;
    validate();
}

// A fingerprint and its tick hold for one address and port. Both go as soon as either is changed,
// so a tick given for one server cannot be saved with another.
void ConnectionDialog::forgetFingerprint()
{
    m_fingerprint.clear();
    m_confirmBox->setChecked(false);
    m_confirmBox->setEnabled(false);
    m_fingerprintLabel->setText(notFetchedText());
    validate();
}

// Runs when editing of the user field ends, not on each key, so the text does not change under the
// cursor. A name that already has an @ is left alone.
void ConnectionDialog::addRealm()
{
    if (!isProxmoxKind(kind()))
        return;
    QString user = m_userEdit->text().trimmed();
    if (user.isEmpty() || user.contains(QLatin1Char('@')))
        return;
    // The realm belongs before the token name: in "root!backup" the ! is at index 4, which gives
    // "root@pam!backup", while plain "root" becomes "root@pam".
    const qsizetype bang = user.indexOf(QLatin1Char('!'));
    if (bang >= 0)
        user.insert(bang, QStringLiteral("@pam"));
    else
        user.append(QStringLiteral("@pam"));
    m_userEdit->setText(user);
}

// Returns the first rule the form breaks, or an empty text when it may be saved. Both the Save
// button and askToSave() depend on it, so a new condition for saving belongs here.
QString ConnectionDialog::brokenRule() const
{
    const Provider chosen = kind();
    const QString server = m_serverEdit->text().trimmed();
    if (!isConnectionName(nameEdit->text()))
        return tr("The name needs letters, digits, - or _ (no spaces).");
    // Libvirt is exempt because an empty server means this computer, and the practice cluster
    // because it has no server.
    if (chosen != Provider::libvirt && chosen != Provider::mock && server.isEmpty())
        return tr("Enter the server's address.");
    if (chosen == Provider::hyperv && (server == QLatin1String("localhost") || server == QLatin1String("local")))
        return tr("Hyper-V is reached over SSH: enter the Windows host's address.");
    const QString user = m_userEdit->text().trimmed();
    if (isSshProvider(chosen) && !isLocalLibvirt() && !user.isEmpty() && !isSshUser(user))
        return tr("The SSH user name may hold letters, digits, . - and _ only.");
    if (isProxmoxKind(chosen) && !m_userEdit->text().contains(QLatin1Char('@')))
        return tr("The user needs its realm: root@pam rather than root (or root@pam!tokenname for an API token).");
    // An empty password is accepted when a set variable supplies the secret for this name.
    if (isProxmoxKind(chosen) && m_passwordEdit->text().isEmpty() && secretVariable().isEmpty())
        return tr("Enter the password or the token's secret.");
    if (isRemote() && !m_fingerprint.isEmpty() && !m_confirmBox->isChecked())
        return tr("Tick the box once you have compared the fingerprint, or the connection cannot be saved.");
    return {};
}

// Shown only when no rule is broken. The order matters: local libvirt must be caught before the
// SSH notes, and the libvirt note with a fingerprint before the one that speaks of having none.
QString ConnectionDialog::kindNote() const
{
    const Provider chosen = kind();
    if (isLocalLibvirt())
        return tr("libvirt on this computer, as you. Nothing is signed in to.");
    if (chosen == Provider::hyperv)
        return tr("Reached over SSH with your own key or agent; Stallwick never sends a password. The host needs its "
                  "OpenSSH server on, your key in the user's authorized keys, and the user in Hyper-V Administrators.");
    if (chosen == Provider::libvirt && !m_fingerprint.isEmpty())
        return tr("Reached over SSH with your own key or agent; Stallwick never sends a password.");
    if (chosen == Provider::libvirt)
        return tr("Reached over SSH with your own key or agent; Stallwick never sends a password. Without a "
                  "fingerprint, the server's SSH key must already be known to this computer.");
    if (const QString variable = secretVariable(); !variable.isEmpty())
        return tr("%1 is set: the secret is read from it each time, and nothing is stored in the keyring.")
            .arg(variable);
    return {};
}

// Recomputes everything from the current fields, so it can be called at any time and in any
// number. Code that changes m_fingerprint or m_saving directly must call it afterwards, since
// neither sends a signal.
void ConnectionDialog::validate()
{
    const Provider chosen = kind();
    const bool remote = isRemote();
    m_serverEdit->setEnabled(chosen != Provider::mock);
    m_portBox->setEnabled(remote);
    m_userEdit->setEnabled(remote);
    m_passwordEdit->setEnabled(isProxmoxKind(chosen));
    m_guestsBox->setEnabled(chosen == Provider::libvirt);
    m_fingerprintButton->setEnabled(
        remote && !m_serverEdit->text().trimmed().isEmpty() && m_fingerprintLabel->text() != askingText());
    m_confirmBox->setEnabled(remote && !m_fingerprint.isEmpty());

    const QString broken = brokenRule();
    m_hintLabel->setText(broken.isEmpty() ? kindNote() : broken);
    m_saveButton->setEnabled(broken.isEmpty() && !m_saving);
    growToFit();
}

void ConnectionDialog::growToFit()
{
    // A window's minimum size does not follow the height a wrapped label needs at its width.
    QLayout* box = layout();
    if (box == nullptr)
        return;
    if (isVisible())
        box->activate(); // sets the minimum size, as showing it did
    // With wrapped labels the height depends on the width, so the plain size hint serves only
    // layouts without that dependence. The window grows but does not shrink: if 620 is needed, a
    // height of 580 becomes 620 and 700 stays.
    const int needed = box->hasHeightForWidth() ? box->totalHeightForWidth(width()) : box->totalSizeHint().height();
    if (height() < needed)
        resize(width(), needed);
}

void ConnectionDialog::fetchFingerprint()
{
    m_fingerprintButton->setEnabled(false);
    // This text keeps validate() from enabling the button again if another field is edited during
    // the wait.
    m_fingerprintLabel->setText(askingText());
    const QString host = m_serverEdit->text().trimmed();
    const Provider askedKind = kind();
    const int port = m_portBox->value();
    m_core->ask(requests::fingerprint(host, port, askedKind), this,
        [this, host, askedKind, port](const QJsonValue& ok, const QJsonObject& error) {
            // The form now points elsewhere. The change itself has already reset the label, so the
            // reply is discarded and only the enabled states are refreshed.
            if (m_serverEdit->text().trimmed() != host || m_portBox->value() != port || kind() != askedKind) {
                validate();
                return;
            }
            if (!error.isEmpty()) {
                // A fingerprint from an earlier request must not outlive a failed one; validate()
                // then disables the tick box too.
                m_fingerprint.clear();
                // The text names the server, whose name may be longer than the screen is wide.
                m_fingerprintLabel->setText(dialogs::breakAnywhere(
                    tr("Could not get it: %1").arg(error.value(QLatin1String("text")).toString())));
                validate();
                return;
            }
            m_fingerprint = ok.toString();
            QString advice;
            if (askedKind == Provider::libvirt)
                advice = tr("Compare it with the server itself (there: ssh-keygen -lf "
                            "/etc/ssh/ssh_host_ed25519_key.pub). If they differ, do not continue.");
            else if (askedKind == Provider::hyperv)
                advice = tr("Compare it with the host itself (there, in PowerShell: ssh-keygen -lf "
                            "$env:ProgramData\\ssh\\ssh_host_ed25519_key.pub). If they differ, do not continue.");
            else
                advice = tr("Compare it with the server itself (Proxmox: the node, then Certificates). If they differ, "
                            "do not continue.");
            // The prefix follows the kind that was asked about: SSH kinds show a host key, the
            // others a certificate's SHA-256.
            const QString shown = isSshProvider(askedKind) ? tr("SSH key: %1").arg(m_fingerprint)
                                                           : tr("SHA-256: %1").arg(m_fingerprint);
            m_fingerprintLabel->setText(shown + QStringLiteral("\n\n") + advice);
            m_confirmBox->setEnabled(true);
            validate();
        });
}

} // namespace stallwick::gui
