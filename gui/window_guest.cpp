// The main window's guest pages: opening one and changing a guest's settings.

#include "gui/guest_page.hpp"
#include "gui/guest_text.hpp"
#include "gui/window.hpp"

#include <QPointer>

namespace stallwick::gui {

GuestTab* Window::openGuest(const QString& connection, const QJsonObject& guest)
{
    if (auto* open = qobject_cast<GuestTab*>(findPage(guestKey(connection, guest)))) {
        showPage(open);
        return open;
    }
    auto* page = new GuestTab(this, m_core, connection, guest);
    addPage(page, false);
    return page;
}

void Window::editGuest(const QString& connection, const QJsonObject& guest, const QJsonObject& changes)
{
    const QString key = guestKey(connection, guest);
    const QPointer<Window> window(this);
    applyChange(connection,
        { { QStringLiteral("change"), QStringLiteral("guest_edit") },
            { QStringLiteral("guest"), guest.value(QLatin1String("guest")) }, { QStringLiteral("edit"), changes } },
        tr("Change the settings of %1").arg(guestLabel(guest)), [window, key](bool) {
            if (!window)
                return;
            if (auto* page = qobject_cast<GuestTab*>(window->findPage(key)))
                page->reload();
        });
}

// A change's answer may carry the guest's fresh record: its open page shows it.
void Window::showGuestRecord(const QString& connection, const QJsonObject& guest)
{
    if (guest.isEmpty())
        return;
    if (auto* page = qobject_cast<GuestTab*>(findPage(guestKey(connection, guest))))
        page->showSummary(guest);
}

} // namespace stallwick::gui
