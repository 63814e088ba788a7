/*
 * Builds three settings dialogs over one shared Core. Each constructor lays out its form, asks the
 * core for the stored settings and fills the form when the answer arrives; saving what the form
 * holds is held back until that read has worked, so a failed read cannot overwrite stored settings
 * with blanks. Saving turns the widgets or the list back into JSON, sends it and closes the dialog
 * only when the answer carries no error, otherwise the reason is shown in the status label. The
 * helpers at the top turn loosely typed JSON numbers into values the spin boxes can take.
 */
#include "gui/alert_dialogs.hpp"

#include "gui/core.hpp"
#include "gui/formats.hpp"
#include "gui/requests.hpp"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

#include <cmath>

namespace stallwick::gui {

namespace {

// Gives the empty text for an empty error object, which TimetableDialog::store passes on as its
// sign of success.
QString errorText(const QJsonObject& error)
{
    // A missing or non-string "text" also comes out as the empty text.
    return error.value(QStringLiteral("text")).toString();
}

// A JSON number cut to a whole number (kept inside int).
int cutToWhole(const QJsonValue& value)
{
    // Cuts towards zero: 92.7 becomes 92 and -2.9 becomes -2. A value that is not a number counts
    // as 0.
    const double number = std::trunc(value.toDouble());
    // The limits are tested while the number is still a double, because converting a double
    // outside the range of int is undefined behaviour.
    if (number > 2147483647.0)
        return 2147483647;
    // The lowest int is written as a subtraction because 2147483648 does not fit in an int, so
    // negating that literal would give a wider type.
    if (number < -2147483648.0)
        return -2147483647 - 1;
    return static_cast<int>(number);
}

// The value when it is a whole number, else the fallback.
int wholeOr(const QJsonValue& value, int fallback)
{
    // Stricter than levelValue: 2.5, null, text or a missing key gives the fallback instead of a
    // cut number.
    if (!value.isDouble() || std::trunc(value.toDouble()) != value.toDouble())
        return fallback;
    return cutToWhole(value);
}

// The level's percent when it is a number, else the usual one's, else the fallback.
int levelValue(const QJsonValue& saved, const QJsonValue& usual, int fallback)
{
    // A fraction is cut here, not refused, so a saved 92.7 shows as 92. The usual level is looked
    // at only when the saved one is not a number, as when that alert is switched off.
    if (saved.isDouble())
        return cutToWhole(saved);
    if (usual.isDouble())
        return cutToWhole(usual);
    return fallback;
}

} // namespace

// ---- Alert levels ----

LevelsDialog::LevelsDialog(Core* core, QWidget* parent)
    : QDialog(parent)
    , m_core(core)
{
    setWindowTitle(tr("Alert Levels"));
    auto* grid = new QGridLayout;
    // Each heading spans two columns, since a level takes up a tick box and a percent box side by
    // side.
    grid->addWidget(new QLabel(tr("<b>Warn at</b>")), 0, 1, 1, 2);
    grid->addWidget(new QLabel(tr("<b>Critical at</b>")), 0, 3, 1, 2);
    grid->addWidget(new QLabel(tr("<b>After it has lasted</b>")), 0, 5);
    // The first of each pair is the key of that reading in the rules JSON, used both to read and
    // to write it, so it must stay as it is; only the second is translated.
    const std::pair<const char*, QString> kinds[] = { { "host_cpu", tr("CPU of a host") },
        { "host_memory", tr("Memory of a host") }, { "storage", tr("A storage filling up") },
        { "guest_cpu", tr("CPU of a guest") }, { "guest_memory", tr("Memory of a guest") } };
    // Grid row 0 holds the headings, so the first reading goes in row 1.
    int i = 1;
    for (const auto& [key, label] : kinds) {
        LevelsRow row;
        row.key = QLatin1String(key);
        row.warnTick = new QCheckBox;
        row.criticalTick = new QCheckBox;
        row.warnBox = new QSpinBox;
        row.criticalBox = new QSpinBox;
        row.minutesBox = new QSpinBox;
        for (QSpinBox* box : { row.warnBox, row.criticalBox }) {
            // setValue on a spin box pulls a value into its range, so a stored 0 would show as 1
            // and a stored 150 as 100.
            box->setRange(1, 100);
            box->setSuffix(tr(" %"));
        }
        // Zero is allowed and means no waiting time; the top, 1440 minutes, is one day.
        row.minutesBox->setRange(0, 1440);
        row.minutesBox->setSuffix(tr(" min"));
        row.warnTick->setAccessibleName(tr("%1: warn").arg(label));
        row.warnBox->setAccessibleName(tr("%1: warn at percent").arg(label));
        row.criticalTick->setAccessibleName(tr("%1: critical").arg(label));
        row.criticalBox->setAccessibleName(tr("%1: critical at percent").arg(label));
        row.minutesBox->setAccessibleName(tr("%1: minutes it must last").arg(label));
        // The tick box drives its percent box, so a level can be edited only while it is in use.
        connect(row.warnTick, &QCheckBox::toggled, row.warnBox, &QWidget::setEnabled);
        connect(row.criticalTick, &QCheckBox::toggled, row.criticalBox, &QWidget::setEnabled);
        // A new tick box starts unticked without sending toggled, so the matching disabled state
        // has to be set by hand.
        row.warnBox->setEnabled(false);
        row.criticalBox->setEnabled(false);
        grid->addWidget(new QLabel(label), i, 0);
        grid->addWidget(row.warnTick, i, 1);
        grid->addWidget(row.warnBox, i, 2);
        grid->addWidget(row.criticalTick, i, 3);
        grid->addWidget(row.criticalBox, i, 4);
        grid->addWidget(row.minutesBox, i, 5);
        // The row holds plain pointers. The widgets get the dialog as their parent, and so their
        // owner, when the grid is added to the dialog's layout below.
        rows.append(row);
        ++i;
    }

    hostDownTick = new QCheckBox(tr("A &host goes offline (critical)"));
    guestStoppedTick = new QCheckBox(tr("A &guest stops without Stallwick having been asked to stop it (warning)"));
    unreachableTick = new QCheckBox(tr("A &connection cannot be read twice in a row (critical)"));

    backupTick = new QCheckBox(tr("A guest's newest &backup is older than (warning; also a guest with no backup)"));
    daysBox = new QSpinBox;
    daysBox->setRange(1, 365);
    daysBox->setSuffix(tr(" days"));
    daysBox->setAccessibleName(tr("Days before a backup is overdue"));
    daysBox->setEnabled(false);
    connect(backupTick, &QCheckBox::toggled, daysBox, &QWidget::setEnabled);
    auto* backupRow = new QHBoxLayout;
    backupRow->addWidget(backupTick);
    backupRow->addWidget(daysBox);
    backupRow->addStretch(1);

    status = new QLabel;
    status->setWordWrap(true);
    auto* noteLabel = new QLabel(tr("An alert ends by itself once the reading is 5 points under its level. Untick a "
                                    "box for no alert of that kind. Backups are looked at every half hour."));
    noteLabel->setWordWrap(true);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    usualButton = buttons->addButton(tr("&Usual Levels"), QDialogButtonBox::ResetRole);
    okButton = buttons->button(QDialogButtonBox::Ok);
    // Stays off until the rules have been read. Saving earlier would send a form with every box
    // unticked and wipe the stored rules.
    okButton->setEnabled(false);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addWidget(hostDownTick);
    layout->addWidget(guestStoppedTick);
    layout->addWidget(unreachableTick);
    layout->addLayout(backupRow);
    layout->addWidget(noteLabel);
    layout->addWidget(status);
    layout->addWidget(buttons);

    connect(buttons, &QDialogButtonBox::accepted, this, &LevelsDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // A button with the reset role sets off neither accepted nor rejected, so it needs its own
    // connection. It only refills the form; nothing is stored until OK.
    connect(usualButton, &QPushButton::clicked, this, [this] { setRules(m_usual); });

    // One answer brings both the rules in force and the usual ones. An error leaves OK disabled,
    // so the dialog can then only be cancelled.
    m_core->ask(requests::alertRules(), this, [this](const QJsonValue& ok, const QJsonObject& error) {
        if (!error.isEmpty()) {
            status->setText(errorText(error));
            return;
        }
        // Must be set before setRules, which takes the percent for a switched-off level from
        // m_usual.
        m_usual = ok.toObject().value(QStringLiteral("defaults")).toObject();
        setRules(ok.toObject().value(QStringLiteral("rules")).toObject());
        okButton->setEnabled(true);
    });
}

// Fills the form from a set of rules, either the saved ones or m_usual itself. A level counts as
// switched on exactly when its value is a number, the mirror of what rules() writes.
void LevelsDialog::setRules(const QJsonObject& saved)
{
    for (const LevelsRow& row : std::as_const(rows)) {
        const QJsonObject r = saved.value(row.key).toObject();
        const QJsonObject u = m_usual.value(row.key).toObject();
        const QJsonValue warning = r.value(QStringLiteral("warning"));
        const QJsonValue critical = r.value(QStringLiteral("critical"));
        row.warnTick->setChecked(warning.isDouble());
        // A switched-off level still gets a sensible percent to start from: with "warning" null
        // and a usual level of 85, the box shows 85 but is greyed out. The 90 counts only when
        // neither set has a number.
        row.warnBox->setValue(levelValue(warning, u.value(QStringLiteral("warning")), 90));
        // setChecked sends toggled only when the state changes, so the box is set to match here
        // whatever the tick was before.
        row.warnBox->setEnabled(row.warnTick->isChecked());
        row.criticalTick->setChecked(critical.isDouble());
        row.criticalBox->setValue(levelValue(critical, u.value(QStringLiteral("critical")), 97));
        row.criticalBox->setEnabled(row.criticalTick->isChecked());
        row.minutesBox->setValue(wholeOr(r.value(QStringLiteral("minutes")), 0));
    }
    hostDownTick->setChecked(saved.value(QStringLiteral("host_down")).toBool(false));
    guestStoppedTick->setChecked(saved.value(QStringLiteral("guest_stopped")).toBool(false));
    unreachableTick->setChecked(saved.value(QStringLiteral("unreachable")).toBool(false));
    const QJsonValue days = saved.value(QStringLiteral("backup_overdue_days"));
    backupTick->setChecked(days.isDouble());
    // With no number of days saved, the tick is off and 3 is shown as the starting value.
    daysBox->setValue(wholeOr(days, 3));
    daysBox->setEnabled(backupTick->isChecked());
}

// Reads the form back into the shape setRules takes, so showing and saving without a change keeps
// the ticks as they were.
QJsonObject LevelsDialog::rules() const
{
    // An unticked box is written as JSON null instead of being left out, whatever number its
    // greyed-out spin box shows. Ticked at 14 days gives 14, unticked gives null.
    QJsonObject out { { "host_down", hostDownTick->isChecked() }, { "guest_stopped", guestStoppedTick->isChecked() },
        { "unreachable", unreachableTick->isChecked() },
        { "backup_overdue_days", backupTick->isChecked() ? QJsonValue(daysBox->value()) : QJsonValue() } };
    for (const LevelsRow& row : rows) {
        // The minutes are written even when both levels of the row are off, so the waiting time is
        // still there when a level is ticked again.
        out.insert(row.key,
            QJsonObject { { "warning", row.warnTick->isChecked() ? QJsonValue(row.warnBox->value()) : QJsonValue() },
                { "critical", row.criticalTick->isChecked() ? QJsonValue(row.criticalBox->value()) : QJsonValue() },
                { "minutes", row.minutesBox->value() } });
    }
    return out;
}

// Sends the rules and leaves the dialog open until the answer comes. On an error it stays open
// with the entries intact, so the user can correct them and try again.
void LevelsDialog::accept()
{
    m_core->ask(requests::setAlertRules(rules()), this, [this](const QJsonValue&, const QJsonObject& error) {
        if (!error.isEmpty()) {
            status->setText(tr("Not saved: %1").arg(errorText(error)));
            return;
        }
        // The base class is named on purpose: a plain accept() would call this override again and
        // send the rules a second time.
        QDialog::accept();
    });
}

// ---- Sending alerts on ----

SendingDialog::SendingDialog(Core* core, QWidget* parent)
    : QDialog(parent)
    , m_core(core)
{
    setWindowTitle(tr("Sending Alerts On"));
    emailTick = new QCheckBox(tr("Send alerts by &email"));
    server = new QLineEdit;
    server->setPlaceholderText(tr("mail server, such as mail.example.org"));
    port = new QSpinBox;
    port->setRange(1, 65535);
    // Matches STARTTLS, the first security item, so the untouched form agrees with itself.
    port->setValue(587);
    security = new QComboBox;
    // The second argument is the value stored in the settings; the label can be translated freely.
    // This item has to stay first, because setSending falls back to index 0.
    security->addItem(tr("STARTTLS (the usual, port 587)"), QStringLiteral("starttls"));
    security->addItem(tr("TLS from the start (port 465)"), QStringLiteral("tls"));
    security->addItem(tr("None: not encrypted (port 25)"), QStringLiteral("none"));
    user = new QLineEdit;
    user->setPlaceholderText(tr("leave empty if the server asks for no sign-in"));
    password = new QLineEdit;
    password->setEchoMode(QLineEdit::Password);
    password->setPlaceholderText(tr("leave empty to keep the one already saved"));
    from = new QLineEdit;
    from->setPlaceholderText(tr("stallwick@example.org"));
    to = new QLineEdit;
    to->setPlaceholderText(tr("one address, or several with commas between"));

    auto* emailForm = new QFormLayout;
    emailForm->addRow(tr("Mail &server:"), server);
    emailForm->addRow(tr("&Port:"), port);
    emailForm->addRow(tr("Se&curity:"), security);
    emailForm->addRow(tr("Sign in &as:"), user);
    emailForm->addRow(tr("Pass&word:"), password);
    emailForm->addRow(tr("&From:"), from);
    emailForm->addRow(tr("&To:"), to);
    auto* emailGroup = new QGroupBox;
    emailGroup->setAccessibleName(tr("Email settings"));
    emailGroup->setLayout(emailForm);

    webTick = new QCheckBox(tr("Send alerts to a &web address (webhook)"));
    address = new QLineEdit;
    address->setPlaceholderText(tr("https://\u2026"));
    auto* webForm = new QFormLayout;
    webForm->addRow(tr("&Address:"), address);
    auto* webNote = new QLabel(tr("Each alert is posted there as JSON with a \"text\" line, which chat services such "
                                  "as Slack, Mattermost and Teams workflows show."));
    webNote->setWordWrap(true);
    webForm->addRow(webNote);
    auto* webGroup = new QGroupBox;
    webGroup->setAccessibleName(tr("Web address settings"));
    webGroup->setLayout(webForm);

    status
        = makeTextLabel(tr("Alerts are sent only while Stallwick is open and connected, or \"stallwick-cli watch\" is "
                           "running. The mail password is kept in the keyring."));

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel);
    testButton = buttons->addButton(tr("Save and Send a &Test"), QDialogButtonBox::ActionRole);
    saveButton = buttons->button(QDialogButtonBox::Save);
    // Both saving buttons wait for setSending, since a save before that would replace the stored
    // settings with an empty form.
    saveButton->setEnabled(false);
    testButton->setEnabled(false);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(emailTick);
    layout->addWidget(emailGroup);
    layout->addWidget(webTick);
    layout->addWidget(webGroup);
    layout->addWidget(status);
    layout->addWidget(buttons);
    // Done after the layout is filled, so that sizeHint gives the height the content needs; only
    // the width is fixed by hand.
    resize(520, sizeHint().height());

    connect(emailTick, &QCheckBox::toggled, emailGroup, &QWidget::setEnabled);
    connect(webTick, &QCheckBox::toggled, webGroup, &QWidget::setEnabled);
    // This signal also comes when code changes the item, not just the user, which is why
    // setSending has to put the port right afterwards.
    connect(security, &QComboBox::currentIndexChanged, this, [this] { fitPort(); });
    connect(buttons, &QDialogButtonBox::accepted, this, &SendingDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // The test request carries no settings of its own, so the form is saved first and the test
    // goes out only if that worked. The dialog stays open either way.
    connect(testButton, &QPushButton::clicked, this, [this] { save([this] { sendTest(); }); });
    // Both ticks start off and have sent no toggled yet, so the groups are greyed out by hand.
    emailGroup->setEnabled(false);
    webGroup->setEnabled(false);

    m_core->ask(requests::alertSending(), this,
        [this](const QJsonValue& ok, const QJsonObject& error) { setSending(ok, error); });
}

// Fills the form from the core's answer. The password is not filled in; its field stays empty,
// which on saving means the stored one is kept. On an error the form stays blank and both saving
// buttons stay off.
void SendingDialog::setSending(const QJsonValue& answer, const QJsonObject& error)
{
    if (!error.isEmpty()) {
        status->setText(errorText(error));
        return;
    }
    const QJsonObject sending = answer.toObject().value(QStringLiteral("sending")).toObject();
    const QJsonObject email = sending.value(QStringLiteral("email")).toObject();
    const QJsonObject web = sending.value(QStringLiteral("webhook")).toObject();
    server->setText(email.value(QStringLiteral("server")).toString());
    const int savedPort = wholeOr(email.value(QStringLiteral("port")), 587);
    port->setValue(savedPort);
    const int item = security->findData(email.value(QStringLiteral("security")).toString());
    // findData gives -1 for a missing or unknown value, which would leave the box with nothing
    // chosen, so the first item, STARTTLS, is taken instead.
    security->setCurrentIndex(item < 0 ? 0 : item);
    // Choosing the item may have moved the port.
    port->setValue(savedPort);
    user->setText(email.value(QStringLiteral("user")).toString());
    from->setText(email.value(QStringLiteral("from")).toString());
    to->setText(email.value(QStringLiteral("to")).toString());
    emailTick->setChecked(email.value(QStringLiteral("on")).toBool(false));
    address->setText(web.value(QStringLiteral("url")).toString());
    webTick->setChecked(web.value(QStringLiteral("on")).toBool(false));
    saveButton->setEnabled(true);
    testButton->setEnabled(true);
}

// Moves the port along with the chosen security, but only from one usual port to another.
void SendingDialog::fitPort()
{
    const int now = port->value();
    // A port such as 2525 was picked on purpose and is left alone. Going from STARTTLS at 587 to
    // TLS gives 465, and then to no encryption gives 25.
    if (now != 25 && now != 465 && now != 587)
        return;
    const QString mode = security->currentData().toString();
    if (mode == QLatin1String("tls"))
        port->setValue(465);
    else if (mode == QLatin1String("none"))
        port->setValue(25);
    else
        port->setValue(587);
}

// Reads the form back into the shape setSending takes, with stray spaces cut off the typed texts.
// The password is left out; save() passes it separately.
QJsonObject SendingDialog::sending() const
{
    return { { "email",
                 QJsonObject { { "on", emailTick->isChecked() }, { "server", server->text().trimmed() },
                     { "port", port->value() }, { "security", security->currentData().toString() },
                     { "user", user->text().trimmed() }, { "from", from->text().trimmed() },
                     { "to", to->text().trimmed() } } },
        { "webhook", QJsonObject { { "on", webTick->isChecked() }, { "url", address->text().trimmed() } } } };
}

// Used by both Save and the test button, which differ only in `then`. That runs only after the
// core has taken the settings; on an error it is dropped and the reason shown.
void SendingDialog::save(const std::function<void()>& then)
{
    // No user: no password either; no password typed: the stored one stays.
    std::optional<QString> newPassword;
    // Three outcomes: an empty user sends an empty password, a typed password is sent as it is,
    // and otherwise the optional stays unset. The password is not trimmed, since spaces can be
    // part of it.
    if (user->text().trimmed().isEmpty())
        newPassword = QString();
    else if (!password->text().isEmpty())
        newPassword = password->text();
    // `then` is captured by value because the reference could be gone by the time the answer
    // arrives.
    m_core->ask(requests::setAlertSending(sending(), newPassword), this,
        [this, then](const QJsonValue&, const QJsonObject& error) {
            if (!error.isEmpty()) {
                status->setText(tr("Not saved: %1").arg(errorText(error)));
                return;
            }
            // Once stored, the typed password is cleared, so a later save from the still open
            // dialog, as after a test, does not send it again.
            password->clear();
            // Calling an empty std::function throws, so a caller with nothing more to do may pass
            // an empty one.
            if (then)
                then();
        });
}

void SendingDialog::accept()
{
    // Names the base class, as a plain accept() would start another save.
    save([this] { QDialog::accept(); });
}

// Runs as the follow-up of save(), so the core already holds the settings on the form.
void SendingDialog::sendTest()
{
    status->setText(tr("Sending a test\u2026"));
    // Off while the answer is awaited, so that a second click cannot start another test; the
    // answer turns it back on whether it worked or not.
    testButton->setEnabled(false);
    m_core->ask(requests::sendTestAlert(), this, [this](const QJsonValue& ok, const QJsonObject& error) {
        testButton->setEnabled(true);
        if (!error.isEmpty())
            status->setText(tr("The test was not sent: %1").arg(errorText(error)));
        else
            status->setText(ok.toObject().value(QStringLiteral("text")).toString());
    });
}

// ---- Reports on a timetable ----

TimetableDialog::TimetableDialog(Core* core, const QString& connection, QWidget* parent)
    : QDialog(parent)
    , m_core(core)
    , m_connection(connection)
{
    setWindowTitle(tr("Reports on a Timetable"));
    resize(820, 480);
    auto* noteLabel = new QLabel(tr("A report on this list is written into its folder by itself, every day or every "
                                    "week. This happens only while Stallwick is open and signed in to that "
                                    "connection (or stallwick-cli watch is running). One whose time was missed is "
                                    "written late, once."));
    noteLabel->setWordWrap(true);

    list = new QTableWidget;
    list->setAccessibleName(tr("Reports on a timetable"));
    setUpTable(list);
    list->setSelectionMode(QAbstractItemView::SingleSelection);

    kind = new QComboBox;
    kind->addItem(tr("Everything"), QStringLiteral("all"));
    kind->addItem(tr("Inventory"), QStringLiteral("inventory"));
    kind->addItem(tr("Backups"), QStringLiteral("backups"));
    kind->addItem(tr("Snapshots"), QStringLiteral("snapshots"));
    kind->addItem(tr("Alerts"), QStringLiteral("alerts"));
    format = new QComboBox;
    format->addItem(tr("Web page (.html)"), QStringLiteral("html"));
    format->addItem(tr("Spreadsheet (.csv)"), QStringLiteral("csv"));
    format->addItem(tr("JSON (.json)"), QStringLiteral("json"));
    when = new QComboBox;
    // The item data is -1 for daily and 0 to 6 for Monday to Sunday; addEntry tells the two apart
    // by the sign.
    when->addItem(tr("Every day"), -1);
    // QLocale counts days from 1 for Monday, the stored weekday from 0, hence the + 1.
    for (int day = 0; day < 7; ++day)
        when->addItem(tr("Every %1").arg(QLocale().dayName(day + 1, QLocale::LongFormat)), day);
    hour = new QSpinBox;
    hour->setRange(0, 23);
    hour->setValue(7);
    hour->setSuffix(tr(":00"));
    folder = new QLineEdit;
    folder->setPlaceholderText(tr("The folder the files go in"));
    browseButton = new QPushButton(tr("&Browse\u2026"));
    emailTick = new QCheckBox(tr("Also &send it by email, to the addresses alerts go to"));
    addButton = new QPushButton(iconFor(QStringLiteral("add")), tr("&Add for %1").arg(connection));
    removeButton = new QPushButton(iconFor(QStringLiteral("delete")), tr("&Remove the Picked One"));
    status = new QLabel;
    status->setWordWrap(true);

    kind->setAccessibleName(tr("What to report on"));
    format->setAccessibleName(tr("Kind of file"));
    when->setAccessibleName(tr("How often"));
    hour->setAccessibleName(tr("Hour of the day"));
    folder->setAccessibleName(tr("Folder"));

    auto* form = new QFormLayout;
    form->addRow(tr("Re&port on:"), kind);
    form->addRow(tr("&Kind of file:"), format);
    auto* whenRow = new QHBoxLayout;
    whenRow->addWidget(when, 1);
    whenRow->addWidget(new QLabel(tr("at")));
    whenRow->addWidget(hour);
    form->addRow(tr("&When:"), whenRow);
    // The row's label is the buddy of its first field.
    if (auto* label = qobject_cast<QLabel*>(form->labelForField(whenRow)))
        label->setBuddy(when);
    auto* folderRow = new QHBoxLayout;
    folderRow->addWidget(folder, 1);
    folderRow->addWidget(browseButton);
    form->addRow(tr("&Folder:"), folderRow);
    if (auto* label = qobject_cast<QLabel*>(form->labelForField(folderRow)))
        label->setBuddy(folder);
    form->addRow(QString(), emailTick);

    auto* buttonRow = new QHBoxLayout;
    buttonRow->addWidget(addButton);
    buttonRow->addWidget(removeButton);
    buttonRow->addStretch(1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(noteLabel);
    layout->addWidget(list, 1);
    layout->addLayout(form);
    layout->addLayout(buttonRow);
    layout->addWidget(status);
    layout->addWidget(buttons);

    // The default chooser opens the system's folder dialog. It is looked up at each click, so
    // replacing it after construction works.
    folderChooser = [this](const QString& start) {
        return QFileDialog::getExistingDirectory(this, tr("Folder for the Reports"), start, QFileDialog::ShowDirsOnly);
    };
    connect(browseButton, &QPushButton::clicked, this, [this] {
        // A chooser that has been emptied counts as cancelled, and a cancelled choice leaves the
        // typed folder untouched.
        const QString picked = folderChooser ? folderChooser(folder->text()) : QString();
        if (!picked.isEmpty())
            folder->setText(picked);
    });
    connect(addButton, &QPushButton::clicked, this, [this] { addEntry(); });
    connect(removeButton, &QPushButton::clicked, this, [this] { removePicked(); });
    connect(list, &QTableWidget::itemSelectionChanged, this, [this] {
        const int r = list->currentRow();
        // The row number is also the index into `reports`, so it is checked against that list and
        // not just against the table.
        removeButton->setEnabled(loaded && r >= 0 && r < reports.size());
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        // Adding and removing change only `reports` in memory; this is where the whole list is
        // sent. Cancel drops the changes.
        store([this](const QString& problem) {
            if (problem.isEmpty())
                QDialog::accept();
            else
                status->setText(problem);
        });
    });

    // Adding waits for the stored list, because the answer replaces `reports` and would lose an
    // entry added before it.
    addButton->setEnabled(false);
    removeButton->setEnabled(false);
    m_core->ask(requests::timedReports(), this, [this](const QJsonValue& ok, const QJsonObject& error) {
        if (!error.isEmpty()) {
            status->setText(errorText(error));
            return;
        }
        reports = ok.toArray();
        // From here on store() may write. Without this flag, OK after a failed read would replace
        // the stored list with an empty one.
        loaded = true;
        addButton->setEnabled(true);
        fillList();
    });
}

// Rebuilds the whole table from `reports`, one row per entry in the same order. removePicked
// relies on that order when it uses the row as an index.
void TimetableDialog::fillList()
{
    QList<QStringList> rows;
    for (const auto& entry : std::as_const(reports)) {
        const QJsonObject report = entry.toObject();
        // A stored weekday of 2 becomes day 3 for QLocale, Wednesday. For a daily report the
        // weekday is not looked at.
        const QString often = report.value(QStringLiteral("weekly")).toBool()
            ? tr("every %1")
                  .arg(QLocale().dayName(cutToWhole(report.value(QStringLiteral("weekday"))) + 1, QLocale::LongFormat))
            : tr("every day");
        // Pads the hour to two digits: 7 becomes "07" and is shown as "07:00".
        const QString at
            = QStringLiteral("%1").arg(cutToWhole(report.value(QStringLiteral("hour"))), 2, 10, QLatin1Char('0'));
        rows.append({ report.value(QStringLiteral("connection")).toString(),
            report.value(QStringLiteral("kind")).toString(), report.value(QStringLiteral("format")).toString(),
            tr("%1 at %2:00").arg(often, at), report.value(QStringLiteral("folder")).toString(),
            report.value(QStringLiteral("email")).toBool() ? tr("yes") : tr("no") });
    }
    fillTable(list, { tr("Connection"), tr("Report"), tr("As"), tr("When"), tr("Folder"), tr("Email") }, rows);
    // Nothing stays picked, so that the disabled Remove matches what the list shows.
    list->clearSelection();
    // clearSelection leaves the current row as it was, and removePicked goes by the current row,
    // so that has to be reset too.
    list->setCurrentItem(nullptr);
    // Comes last because clearing the selection can run the selection handler while the old row is
    // still current, which would turn the button on again.
    removeButton->setEnabled(false);
}

void TimetableDialog::addEntry()
{
    const QString place = folder->text().trimmed();
    // A relative folder would depend on the working directory of whichever program writes the
    // report later, so only a full path is taken. A refused entry leaves the list and the form as
    // they were.
    if (place.isEmpty() || QDir::isRelativePath(place)) {
        status->setText(tr("Give the folder in full, or pick it with Browse."));
        return;
    }
    // Every day gives -1, stored as weekly false with weekday 0; Wednesday gives 2, stored as
    // weekly true with weekday 2. The -1 itself is never stored.
    const int w = when->currentData().toInt();
    reports.append(QJsonObject { { "connection", m_connection }, { "kind", kind->currentData().toString() },
        { "format", format->currentData().toString() }, { "weekly", w >= 0 }, { "weekday", w >= 0 ? w : 0 },
        { "hour", hour->value() }, { "folder", place }, { "email", emailTick->isChecked() } });
    status->setText(tr("Added. It is first written at its next time, not now. Nothing is kept until you choose OK."));
    fillList();
}

void TimetableDialog::removePicked()
{
    const int r = list->currentRow();
    // currentRow is -1 when nothing is picked, as after each fillList.
    if (r < 0 || r >= reports.size())
        return;
    // The entry goes from `reports` first, then fillList draws the table anew, so that rows and
    // indexes match again.
    reports.removeAt(r);
    status->setText(tr("Taken off the list. Files already written stay where they are."));
    fillList();
}

// Sends the whole list, including entries for other connections, not just the changes. `done` is
// called at once when nothing was loaded, otherwise when the core answers.
void TimetableDialog::store(const std::function<void(const QString& problem)>& done)
{
    if (!loaded) {
        done(tr("The list could not be read, so it is not saved."));
        return;
    }
    // `done` is copied into the callback, as the reference may not outlive this call. A successful
    // answer has an empty error object, so errorText gives the empty text that means success.
    m_core->ask(requests::setTimedReports(reports), this,
        [done](const QJsonValue&, const QJsonObject& error) { done(errorText(error)); });
}

} // namespace stallwick::gui
