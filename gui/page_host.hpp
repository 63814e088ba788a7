#pragma once

// PageHost: what pages, panels, dialogs and page windows ask of the main window that shows
// them: the status bar, changes, other pages, the tree's selection and the file questions.
// The main window is the host; each is handed it, with the connection list, when it is made.

#include <QJsonObject>
#include <QString>

#include <functional>

class QWidget;

namespace stallwick::gui {

class GuestTab;
class HostTab;
class Page;
class StorageTab;

class PageHost {
public:
    // A status bar message, shown for 15 seconds.
    virtual void say(const QString& text) = 0;
    // Starts a change on a connection, asking the user first where the core wants a
    // confirmation; `done` hears whether it was made (also after the asking page is gone).
    virtual void applyChange(
        const QString& connection, QJsonObject request, const QString& label, std::function<void(bool)> done)
        = 0;
    // A power action on a guest ("start", "shutdown", "reboot", "stop", ...).
    virtual void power(const QString& connection, const QJsonObject& guest, const QString& word) = 0;
    // Changes a guest's settings to what the settings dialog chose.
    virtual void editGuest(const QString& connection, const QJsonObject& guest, const QJsonObject& changes) = 0;
    // The main window's Take Snapshot, on the guest of `page` (made current in the tree first);
    // a guest the tree does not show is left alone.
    virtual void takeSnapshotFrom(Page* page, const QString& guestId) = 0;

    // The page of a guest, host or storage: the open one is shown, else a new one is made.
    virtual GuestTab* openGuest(const QString& connection, const QJsonObject& guest) = 0;
    virtual HostTab* openHost(const QString& connection, const QString& host) = 0;
    virtual StorageTab* openStorage(const QString& connection, const QString& host, const QString& storage) = 0;
    // Makes the tree's row of the guest (or of the connection, for an empty id) current;
    // false when the tree does not show it.
    virtual bool selectTreeItem(const QString& connection, const QString& guestId) = 0;
    virtual void showPage(Page* page) = 0;
    virtual void putBack(Page* page) = 0;
    virtual void closePage(Page* page) = 0;

    // The save-file and open-file questions (tests answer them); empty when none was chosen.
    virtual QString askSaveFile(const QString& name, const QString& filter) = 0;
    virtual QString askOpenFile(QWidget* parent, const QString& caption, const QString& folder, const QString& filter)
        = 0;

protected:
    ~PageHost() = default;
};

} // namespace stallwick::gui
