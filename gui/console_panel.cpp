#include "gui/console_panel.hpp"

#include "gui/connection_list.hpp"
#include "gui/console_login_dialog.hpp"
#include "gui/console_view.hpp"
#include "gui/core.hpp"
#include "gui/dialog_kit.hpp"
#include "gui/formats.hpp"
#include "gui/guest_text.hpp"
#include "gui/page_host.hpp"
#include "gui/requests.hpp"
#include "gui/saved_settings.hpp"
#include "gui/words.hpp"

#include "ffi/bridge.h"

#include <QAction>
#include <QClipboard>
#include <QEvent>
#include <QFileDialog>
#include <QGuiApplication>
#include <QJsonArray>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QToolBar>
#include <QVBoxLayout>

namespace stallwick::gui {

namespace {

const QString k_shareKey = QStringLiteral("console/shareClipboard");
const QString k_keysKey = QStringLiteral("console/keysByPlace");
const QString k_accountKey = QStringLiteral("console/account/");
constexpr qsizetype k_longestTyping = 8192;
constexpr QSize k_pictureBeforeAny(800, 600);

// A console number as the bridge sends it; anything else is 0 (no console).
quint64 consoleNumber(const QJsonValue& value)
{
    const double number = value.toDouble();
    if (!(number >= 1) || number >= 18446744073709551616.0)
        return 0;
    return static_cast<quint64>(number);
}

QAction* consoleAction(QObject* parent, const char* icon, const QString& text, const QString& iconText,
    const QString& tip, bool checkable = false)
{
    auto* action = new QAction(iconFor(QLatin1String(icon)), text, parent);
    if (!iconText.isEmpty())
        action->setIconText(iconText);
    if (!tip.isEmpty())
        action->setToolTip(tip);
    action->setCheckable(checkable);
    return action;
}

} // namespace

ConsolePanel::ConsolePanel(PageHost& host, const ConnectionList& connections, Core* core, const QString& connection,
    const QJsonObject& guest, QWidget* parent)
    : QWidget(parent)
    , m_host(host)
    , m_connections(connections)
    , m_core(core)
    , m_connection(connection)
    , m_guest(guest)
{
    pictureChooser = [this](const QString& proposed) {
        return QFileDialog::getSaveFileName(this, tr("Save Console Picture"), proposed, tr("PNG pictures (*.png)"));
    };
    view = new ConsoleView(core);
    stateLabel = makeTextLabel({}, 4);
    stateLabel->setAccessibleName(tr("Console state"));
    createActions();
    createToolbar();

    content = new QWidget;
    auto* inside = new QVBoxLayout(content);
    inside->setContentsMargins(0, 0, 0, 0);
    inside->setSpacing(0);
    inside->addWidget(toolbar);
    inside->addWidget(stateLabel);
    inside->addWidget(view, 1);

    placeholder = new QLabel(tr("This console is in a window of its own. Close that window, or switch Own Window off, "
                                "to bring it back here."));
    placeholder->setWordWrap(true);
    placeholder->setAlignment(Qt::AlignCenter);
    placeholder->setMargin(24);
    placeholder->hide();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content, 1);
    layout->addWidget(placeholder, 1);

    connectSignals();
    updateState();
}

ConsolePanel::~ConsolePanel()
{
    if (view->consoleId() != 0)
        m_core->ask(requests::closeConsole(view->consoleId()), nullptr, {});
}

void ConsolePanel::createActions()
{
    openAction = consoleAction(this, "connect", tr("&Open Console"), tr("Open"), {});
    closeAction = consoleAction(this, "disconnect", tr("C&lose Console"), tr("Close"), tr("Close this console"));
    ctrlAltDelAction = consoleAction(this, "keys", tr("Send Ctrl+Alt+&Del"), tr("Ctrl+Alt+Del"), {});
    typeAction = consoleAction(this, "type", tr("&Type Clipboard Text"), tr("Type Clipboard"),
        tr("Types the text on the clipboard into the guest, key by key (US keyboard)"));
    saveAction = consoleAction(
        this, "picture", tr("&Save Picture…"), tr("Save Picture"), tr("Save the console picture as a PNG file"));
    copyAction = consoleAction(this, "copy", tr("&Copy Picture"), {}, tr("Copy the console picture to the clipboard"));
    fitAction = consoleAction(this, "fit", tr("&Fit to Window"), tr("Fit"),
        tr("Show the picture as large as fits; off shows it no larger than its true size"), true);
    fitAction->setChecked(true);
    ownWindowAction = consoleAction(this, "split", tr("Own &Window"), tr("Own Window"),
        tr("Show this console in a window of its own; closing that window brings it back here"), true);
    fullScreenAction = consoleAction(this, "fullscreen", tr("F&ull Screen"), tr("Full Screen"),
        tr("Fill the screen with the console. Ctrl+Alt+Enter leaves; so does this button, which shows when the "
           "pointer is at the top of the screen"),
        true);
    shareAction = consoleAction(this, "copy", tr("Share Clip&board"), tr("Share Clipboard"),
        tr("Text copied on this computer is given to the guest while you work in it, and text copied in the guest "
           "comes here. The guest must be set up for it (see the guide). Off: the guest never sees your clipboard"),
        true);
    keysAction = consoleAction(this, "keys", tr("Guest's &Keyboard Layout"), tr("Guest Layout"),
        tr("On: keys are sent by where they are on the keyboard, so the layout set inside the guest decides what "
           "they type. Off: the characters this computer types are sent, which suits a guest set to a US keyboard"),
        true);

    const QSettings settings;
    shareAction->setChecked(settings.value(k_shareKey, false).toBool());
    keysAction->setChecked(settings.value(k_keysKey, true).toBool());
    view->setShareClipboard(shareAction->isChecked());
    view->setKeysByPlace(keysAction->isChecked());
}

void ConsolePanel::createToolbar()
{
    toolbar = new QToolBar;
    toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toolbar->setIconSize(QSize(16, 16));
    toolbar->addActions({ openAction, closeAction });
    toolbar->addSeparator();
    toolbar->addActions({ ctrlAltDelAction, typeAction });
    toolbar->addSeparator();
    toolbar->addActions({ saveAction, copyAction, fitAction });
    toolbar->addSeparator();
    toolbar->addActions({ ownWindowAction, fullScreenAction });
    toolbar->addSeparator();
    toolbar->addActions({ shareAction, keysAction });
    // Its buttons never take the keyboard away from the console.
    for (QWidget* widget : toolbar->findChildren<QWidget*>())
        widget->setFocusPolicy(Qt::NoFocus);
}

void ConsolePanel::connectSignals()
{
    connect(ownWindowAction, &QAction::triggered, this, &ConsolePanel::toggleOwnWindow);
    connect(fullScreenAction, &QAction::triggered, this, &ConsolePanel::toggleFullScreen);
    connect(view, &ConsoleView::escapeKey, this, [this] {
        if (inFullScreen())
            toggleFullScreen(false);
    });
    connect(view, &ConsoleView::atTopEdge, this, [this](bool there) {
        if (inFullScreen() && there)
            toolbar->show();
    });
    toolbar->installEventFilter(this);
    connect(shareAction, &QAction::toggled, this, [this](bool on) {
        SavedSettings().setValue(k_shareKey, on);
        view->setShareClipboard(on);
    });
    connect(keysAction, &QAction::toggled, this, [this](bool on) {
        SavedSettings().setValue(k_keysKey, on);
        view->setKeysByPlace(on);
        updateState();
    });
    connect(openAction, &QAction::triggered, this, &ConsolePanel::open);
    connect(closeAction, &QAction::triggered, this, &ConsolePanel::close);
    connect(fitAction, &QAction::toggled, view, &ConsoleView::setFit);
    connect(ctrlAltDelAction, &QAction::triggered, this, &ConsolePanel::sendCtrlAltDel);
    connect(typeAction, &QAction::triggered, this, &ConsolePanel::typeClipboard);
    connect(saveAction, &QAction::triggered, this, &ConsolePanel::savePicture);
    connect(copyAction, &QAction::triggered, this, &ConsolePanel::copyPicture);
    connect(view, &ConsoleView::resized, this, &ConsolePanel::updateState);
    connect(m_core, &Core::consoleEvent, this, &ConsolePanel::onConsoleEvent);
    connect(&m_connections, &ConnectionList::inventoryChanged, this, [this](const QString& name) {
        if (name == m_connection)
            updateState();
    });
}

void ConsolePanel::setGuest(const QJsonObject& guest)
{
    m_guest = guest;
    updateState();
}

QString ConsolePanel::guestName() const
{
    const QJsonValue name = m_guest.value(QLatin1String("name"));
    if (name.isString())
        return name.toString();
    return m_guest.value(QLatin1String("guest")).toObject().value(QLatin1String("id")).toString();
}

QString ConsolePanel::pictureSize() const
{
    const QImage& picture = view->picture();
    return tr("%1 x %2").arg(picture.width()).arg(picture.height());
}

QString ConsolePanel::availability() const
{
    const Connection* record = m_connections.record(m_connection);
    if (!record || !record->isSignedIn())
        return tr("Connect first.");
    for (const auto& entry : record->capabilities) {
        const QJsonArray pair = entry.toArray();
        if (pair.at(0).toString() != QLatin1String("console"))
            continue;
        const QJsonObject support = pair.at(1).toObject();
        switch (supportFrom(textOf(support, "support"))) {
        case Support::restricted:
            return tr("Not allowed: %1.").arg(textOf(support, "reason"));
        case Support::unsupported:
            return tr("This kind of server has no console.");
        case Support::notBuilt:
            return tr("Stallwick does not do consoles for this kind of server yet.");
        case Support::supported:
        case Support::unknown:
            break;
        }
    }
    if (m_guest.value(QLatin1String("is_template")).toBool())
        return tr("A template never runs, so it has no console.");
    const PowerState state = powerStateOf(m_guest);
    if (state == PowerState::running || isPausedOrSuspended(state))
        return {};
    return tr("This guest is not running. Start it to use its console.");
}

void ConsolePanel::updateState()
{
    const bool open = view->consoleId() != 0;
    const bool interactive = open && !view->isViewOnly();
    const bool viewOnly = open && view->isViewOnly();
    const QString reason = availability();

    openAction->setEnabled(!open && !m_opening && reason.isEmpty());
    openAction->setToolTip(reason.isEmpty() ? tr("Open this guest's console") : reason);
    closeAction->setEnabled(open);
    ctrlAltDelAction->setEnabled(interactive);
    typeAction->setEnabled(interactive);
    shareAction->setEnabled(!viewOnly);
    keysAction->setEnabled(!viewOnly);
    if (interactive) {
        ctrlAltDelAction->setToolTip(tr("Press Ctrl+Alt+Del in the guest"));
        typeAction->setToolTip(tr("Types the text on the clipboard into the guest, key by key (US keyboard)"));
    } else {
        const QString why = open ? tr("This connection is read-only, so the console only shows the screen.")
                                 : tr("Open the console first.");
        ctrlAltDelAction->setToolTip(why);
        typeAction->setToolTip(why);
    }
    const bool hasPicture = !view->picture().isNull();
    saveAction->setEnabled(hasPicture);
    copyAction->setEnabled(hasPicture);
    ownWindowAction->setChecked(inOwnWindow());
    fullScreenAction->setChecked(inFullScreen());

    if (interactive)
        stateLabel->setText(tr("Console open (%1). Click the picture to type into the guest; every key then goes to "
                               "it. Click elsewhere to get the keyboard back.")
                                .arg(pictureSize()));
    else if (viewOnly)
        stateLabel->setText(tr("Console open (%1), view only: this connection is read-only, so nothing you type or "
                               "click is sent.")
                                .arg(pictureSize()));
    else if (m_opening)
        stateLabel->setText(tr("Opening the console…"));
    else
        stateLabel->setText(reason.isEmpty() ? tr("The console is closed.") : reason);
}

void ConsolePanel::open()
{
    openWith({});
}

void ConsolePanel::openWith(const QJsonObject& login)
{
    if (view->consoleId() != 0 || m_opening || !availability().isEmpty())
        return;
    m_opening = true;
    m_tried = true;
    m_closedEarly.clear();
    updateState();
    m_core->ask(
        requests::openConsole(m_connection, m_guest.value(QLatin1String("guest")), login), this,
        [this, login](const QJsonValue& ok, const QJsonObject& error) { onOpened(ok, error, login); },
        Core::ContextGone::stops);
    if (!login.isEmpty())
        stateLabel->setText(tr("Signing in…"));
}

void ConsolePanel::openIfAllowed()
{
    if (m_tried || m_opening || view->consoleId() != 0)
        return;
    if (availability().isEmpty())
        openWith({});
}

void ConsolePanel::onOpened(const QJsonValue& ok, const QJsonObject& error, const QJsonObject& login)
{
    m_opening = false;
    if (!error.isEmpty()) {
        updateState();
        const QString text = textOf(error, "text");
        stateLabel->setText(tr("The console could not be opened: %1").arg(text));
        if (textOf(error, "kind") == QLatin1String("needs_login")) {
            // The first attempt only found no stored account: no message then.
            const bool first = login.isEmpty() && !text.contains(QLatin1String("did not accept"));
            askLogin(first ? QString() : text);
        }
        return;
    }
    if (!login.isEmpty())
        SavedSettings().setValue(k_accountKey + m_connection, textOf(login, "user"));
    const QJsonObject answer = ok.toObject();
    const quint64 id = consoleNumber(answer.value(QLatin1String("console")));
    const bool viewOnly = answer.value(QLatin1String("view_only")).toBool(false);
    view->attach(id, viewOnly);
    updateState();
    const auto early = m_closedEarly.constFind(id);
    if (early != m_closedEarly.cend())
        onClosed(*early);
    else if (!viewOnly)
        view->setFocus(Qt::OtherFocusReason);
    m_closedEarly.clear();
}

void ConsolePanel::askLogin(const QString& message)
{
    const Connection* record = m_connections.record(m_connection);
    const QString host = record ? textOf(record->profile, "host") : m_connection;
    QString account = QSettings().value(k_accountKey + m_connection).toString();
    if (account.isEmpty() && record)
        account = textOf(record->profile, "user");
    QString note;
    if (!message.isEmpty())
        note = message.left(1).toUpper() + message.mid(1) + QLatin1Char('.');

    ConsoleLoginDialog dialog(host, account, note, this);
    if (dialog.exec() == QDialog::Accepted) {
        openWith(dialog.credentials());
        return;
    }
    stateLabel->setText(tr("The console is closed: it needs a Windows account of %1.").arg(host));
}

void ConsolePanel::onConsoleEvent(qulonglong console, const QJsonObject& event)
{
    const QString what = textOf(event, "what");
    // The number of the console being opened is not known before the answer.
    if (m_opening && what == QLatin1String("closed"))
        m_closedEarly.insert(console, textOf(event, "reason"));
    if (console == 0 || console != view->consoleId())
        return;
    if (what == QLatin1String("frame")) {
        view->fetchFrame();
    } else if (what == QLatin1String("closed")) {
        onClosed(textOf(event, "reason"));
    } else if (what == QLatin1String("clipboard")) {
        const QString text = textOf(event, "text");
        if (!shareAction->isChecked() || text.isEmpty())
            return;
        view->receiveClipboard(text);
        m_host.say(tr("Text copied in the guest is on the clipboard."));
    }
}

void ConsolePanel::onClosed(const QString& reason)
{
    view->detach();
    updateState();
    if (reason != QLatin1String("closed"))
        stateLabel->setText(tr("The console closed: %1").arg(reason));
}

void ConsolePanel::close()
{
    const quint64 id = view->consoleId();
    if (id == 0)
        return;
    m_core->ask(requests::closeConsole(id), nullptr, {});
    view->detach();
    updateState();
}

bool ConsolePanel::inOwnWindow() const
{
    return ownWindow && content->parentWidget() == ownWindow;
}

bool ConsolePanel::inFullScreen() const
{
    return inOwnWindow() && ownWindow->isFullScreen();
}

void ConsolePanel::toggleOwnWindow(bool on)
{
    if (on && !inOwnWindow()) {
        if (!ownWindow) {
            ownWindow = new QWidget(this, Qt::Window);
            ownWindow->setObjectName(QStringLiteral("consoleWindow"));
            auto* layout = new QVBoxLayout(ownWindow);
            layout->setContentsMargins(0, 0, 0, 0);
            ownWindow->installEventFilter(this);
        }
        ownWindow->setWindowTitle(tr("%1: console - Stallwick").arg(guestName()));
        ownWindow->layout()->addWidget(content);
        const QSize picture = view->picture().isNull() ? k_pictureBeforeAny : view->picture().size();
        ownWindow->resize(
            picture.width(), toolbar->sizeHint().height() + stateLabel->sizeHint().height() + picture.height());
        // A guest's screen as large as this one's leaves room for none of the frame: the
        // window fits the screen and the picture is drawn smaller.
        dialogs::fitToScreen(ownWindow);
        placeholder->show();
        ownWindow->show();
        ownWindow->raise();
        ownWindow->activateWindow();
        view->setFocus(Qt::OtherFocusReason);
    } else if (!on && inOwnWindow()) {
        const bool focused = view->hasFocus();
        if (ownWindow->isFullScreen())
            ownWindow->showNormal();
        toolbar->show();
        stateLabel->show();
        ownWindow->hide();
        static_cast<QVBoxLayout*>(layout())->insertWidget(0, content, 1);
        placeholder->hide();
        content->show();
        if (focused)
            view->setFocus(Qt::OtherFocusReason);
    }
    updateState();
}

void ConsolePanel::toggleFullScreen(bool on)
{
    if (on && !inFullScreen()) {
        m_wasOwnWindow = inOwnWindow();
        toggleOwnWindow(true);
        toolbar->hide();
        stateLabel->hide();
        ownWindow->showFullScreen();
        m_host.say(
            tr("Full screen: Ctrl+Alt+Enter leaves it, or move the pointer to the top of the screen for the buttons."));
        view->setFocus(Qt::OtherFocusReason);
    } else if (!on && inFullScreen()) {
        ownWindow->showNormal();
        toolbar->show();
        stateLabel->show();
        if (!m_wasOwnWindow)
            toggleOwnWindow(false);
        view->setFocus(Qt::OtherFocusReason);
    }
    updateState();
}

bool ConsolePanel::eventFilter(QObject* object, QEvent* event)
{
    if (ownWindow && object == ownWindow && event->type() == QEvent::Close) {
        toggleOwnWindow(false);
        event->ignore();
        return true;
    }
    if (object == toolbar && event->type() == QEvent::Leave && inFullScreen())
        toolbar->hide();
    return QWidget::eventFilter(object, event);
}

void ConsolePanel::sendCtrlAltDel()
{
    // By key symbol always: the three keys mean the same on every layout.
    constexpr int control = 0xFFE3;
    constexpr int alt = 0xFFE9;
    constexpr int del = 0xFFFF;
    view->sendKey(control, true, 0);
    view->sendKey(alt, true, 0);
    view->sendKey(del, true, 0);
    view->sendKey(del, false, 0);
    view->sendKey(alt, false, 0);
    view->sendKey(control, false, 0);
    view->setFocus(Qt::OtherFocusReason);
}

void ConsolePanel::typeClipboard()
{
    QString text = QGuiApplication::clipboard()->text();
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    if (text.isEmpty()) {
        m_host.say(tr("There is no text on the clipboard."));
        return;
    }
    if (text.size() > k_longestTyping) {
        m_host.say(tr("The clipboard holds more text than can be typed in one go (8192 characters)."));
        return;
    }
    if (text.contains(QLatin1Char('\n'))) {
        const int lines = int(text.count(QLatin1Char('\n'))) + (text.endsWith(QLatin1Char('\n')) ? 0 : 1);
        QMessageBox box(QMessageBox::Warning, tr("Stallwick"),
            tr("Type %n line(s) of clipboard text into %1? Each line end is an Enter key, so at a prompt they run "
               "as commands.",
                nullptr, lines)
                .arg(guestName()),
            QMessageBox::NoButton, this);
        box.setInformativeText(tr("Do you want to go ahead?"));
        QPushButton* goAhead = box.addButton(tr("&Go Ahead"), QMessageBox::DestructiveRole);
        box.addButton(QMessageBox::Cancel);
        box.setDefaultButton(QMessageBox::Cancel);
        box.exec();
        if (box.clickedButton() != goAhead)
            return;
    }
    if (view->isInteractive())
        bridge_console_type(m_core->bridge(), view->consoleId(), text.toUtf8().constData());
    view->setFocus(Qt::OtherFocusReason);
}

void ConsolePanel::savePicture()
{
    if (view->picture().isNull())
        return;
    // A copy of its own, so that later frames do not change what is saved.
    const QImage picture = view->picture().copy();
    const QString path = pictureChooser(QStandardPaths::writableLocation(QStandardPaths::PicturesLocation)
        + QLatin1Char('/') + guestName() + QStringLiteral(".png"));
    if (path.isEmpty())
        return;
    if (picture.save(path, "PNG"))
        m_host.say(tr("Saved %1.").arg(path));
    else
        m_host.say(tr("Could not write %1.").arg(path));
}

void ConsolePanel::copyPicture()
{
    if (view->picture().isNull())
        return;
    QGuiApplication::clipboard()->setImage(view->picture().copy());
    m_host.say(tr("The console picture is on the clipboard."));
}

} // namespace stallwick::gui
