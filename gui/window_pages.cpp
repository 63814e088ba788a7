// The main window's host and storage pages: the open page of that key is shown,
// else a new one is made and added to the main tab area.

#include "gui/host_page.hpp"
#include "gui/storage_page.hpp"
#include "gui/window.hpp"

namespace stallwick::gui {

HostTab* Window::openHost(const QString& connection, const QString& host)
{
    if (auto* open = qobject_cast<HostTab*>(findPage(HostTab::keyFor(connection, host)))) {
        showPage(open);
        return open;
    }
    auto* page = new HostTab(*this, m_connectionList, m_core, connection, host, this);
    addPage(page, false);
    return page;
}

StorageTab* Window::openStorage(const QString& connection, const QString& host, const QString& storage)
{
    if (auto* open = qobject_cast<StorageTab*>(findPage(StorageTab::keyFor(connection, host, storage)))) {
        showPage(open);
        return open;
    }
    auto* page = new StorageTab(*this, m_connectionList, m_core, connection, host, storage, this);
    addPage(page, false);
    return page;
}

} // namespace stallwick::gui
