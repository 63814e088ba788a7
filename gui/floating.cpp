/*
 * Puts one page into a window of its own, under a toolbar whose power, put-back and close requests
 * go to the PageHost. Whenever the inventory changes, updateTitle() renews the title, icon and
 * power buttons. The page is held by a QPointer that turns null when the page is destroyed, so
 * each handler tests it first.
 */
#include "gui/floating.hpp"

#include "gui/connection_list.hpp"
#include "gui/formats.hpp"
#include "gui/guest_checks.hpp"
#include "gui/page.hpp"
#include "gui/page_host.hpp"

#include <QAction>
#include <QCloseEvent>
#include <QToolBar>
#include <QVBoxLayout>

namespace stallwick::gui {

QJsonObject pageGuest(const ConnectionList& connections, const Page* page)
{
    const QJsonObject state = page->state();
    if (state.value(QLatin1String("what")).toString() != QLatin1String("guest"))
        return {};
    const Connection* record = connections.record(page->connection);
    if (!record)
        return {};
    const QJsonValue id = state.value(QLatin1String("guest"));
    for (const auto& element : record->guests) {
        QJsonObject guest = element.toObject();
        // Compared as JSON values, so the type counts too: the number 100 does not match the text
        // "100".
        if (guest.value(QLatin1String("guest")) == id)
            return guest;
    }
    return {};
}

Floating::Floating(PageHost& host, const ConnectionList& connections, Page* shown)
    : page(shown)
    , m_host(host)
    , m_connections(connections)
{
    setWindowFlag(Qt::Window);
    // Closing hides the window and does not delete it.
    setAttribute(Qt::WA_DeleteOnClose, false);

    auto* bar = new QToolBar;
    bar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    bar->setIconSize(QSize(16, 16));
    // Decided once, here. For other pages powerButtons stays empty and the loop in updateTitle()
    // has nothing to do.
    const bool guestPage = shown->state().value(QLatin1String("what")).toString() == QLatin1String("guest");
    if (guestPage) {
        const std::pair<const char*, QString> powers[] = { { "start", tr("&Start") }, { "shutdown", tr("Shut &Down") },
            { "reboot", tr("Re&boot") }, { "stop", tr("S&top (Force)\u2026") } };
        for (const auto& [id, text] : powers) {
            const QString word = QLatin1String(id);
            QAction* button = bar->addAction(iconFor(word), text);
            // updateTitle() reads this word back to ask whether the button's action is possible.
            button->setData(word);
            connect(button, &QAction::triggered, this, [this, word] {
                if (!page)
                    return;
                // The guest is looked up at the click, not captured when the window is made, so
                // the request carries its current inventory record.
                m_host.power(page->connection, pageGuest(m_connections, page), word);
            });
            powerButtons.append(button);
        }
        bar->addSeparator();
    }
    putBackAction = bar->addAction(iconFor(QStringLiteral("attach")), tr("&Put Back in the Main Window"));
    putBackAction->setToolTip(tr("Show this page as a tab of the main window again"));
    connect(putBackAction, &QAction::triggered, this, [this] {
        if (page)
            m_host.putBack(page);
    });
    fullScreenAction = bar->addAction(iconFor(QStringLiteral("fullscreen")), tr("&Full Screen"));
    fullScreenAction->setCheckable(true);
    fullScreenAction->setShortcut(QKeySequence(Qt::Key_F11));
    fullScreenAction->setToolTip(tr("Fill the whole screen, or stop filling it (F11)"));
    // Bound to toggled and not triggered, so a change of the checked state from code switches the
    // screen as well.
    connect(fullScreenAction, &QAction::toggled, this, [this](bool on) {
        if (on)
            showFullScreen();
        else
            showNormal();
    });

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(bar, 0);
    layout->addWidget(shown, 1);
    // A page that was explicitly hidden before would stay hidden inside the layout without this.
    shown->show();

    connect(&m_connections, &ConnectionList::inventoryChanged, this, [this] { updateTitle(); });
    updateTitle();
}

void Floating::updateTitle()
{
    if (!page)
        return;
    setWindowTitle(tr("%1 on %2").arg(page->title(), page->connection));
    setWindowIcon(page->icon());
    const QJsonObject guest = pageGuest(m_connections, page);
    for (QAction* button : powerButtons) {
        // An empty reason means the action is possible. Otherwise the button is disabled and its
        // tip gets the reason on a second line, below the text without its & mark ("Shut &Down"
        // reads "Shut Down").
        const QString reason = powerProblem(m_connections, page->connection, guest, button->data().toString());
        const QString text = button->text().remove(QLatin1Char('&'));
        button->setEnabled(reason.isEmpty());
        button->setToolTip(reason.isEmpty() ? text : text + QLatin1Char('\n') + reason);
    }
}

void Floating::closeEvent(QCloseEvent* event)
{
    // If the page is already gone, the host is not asked and the window just closes.
    if (page)
        m_host.closePage(page);
    event->accept();
}

} // namespace stallwick::gui
