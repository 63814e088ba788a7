#pragma once

// What a Qt Test program of the desktop needs to drive a page, panel or dialog
// against the real bridge in practice mode: GuiLab (fresh folders with saved demo
// connections, the Core over them and, on demand, the main window with its
// questions answered by the test), ModalWatch for the modal windows the program
// shows, the texts of tables and lists, the tree's rows, and records and a page of
// the test's own.

#include "gui/core.hpp"
#include "gui/formats.hpp"
#include "gui/guest_checks.hpp"
#include "gui/page.hpp"
#include "gui/window.hpp"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QModelIndex>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <utility>

class QComboBox;
class QTableWidget;

namespace stallwick::gui {
struct TreeRow;
}

namespace stallwick::gui::testing {

// Generous: a loaded machine under the sanitizers is slow.
inline constexpr int k_limit = 30000;

struct LabConnection {
    QString name;
    bool readOnly = false;
};

class GuiLab {
public:
    // Clears the program's settings, makes fresh folders and a Core in practice
    // mode, and saves each connection as a demo lab (secret "demo").
    explicit GuiLab(const QList<LabConnection>& connections = { { "lab", false }, { "spare", true } });
    ~GuiLab();

    GuiLab(const GuiLab&) = delete;
    GuiLab& operator=(const GuiLab&) = delete;

    Core* core() const { return m_core.get(); }
    Window* window() const { return m_window.get(); }

    // Makes the main window (after closing the one made before) and waits until it
    // lists the saved connections. Its confirmer records each question in `asked` and
    // answers `answer`; its save chooser records the suggested name in `saveNames`
    // and answers `savePath`.
    bool makeWindow();
    // Signs in and waits for the first inventory with guests.
    bool signIn(const QString& name);
    // Waits until no request is pending.
    bool waitIdle();

    // Sends one request and waits for its answer; false on an error or no answer.
    bool ask(const QJsonObject& request, QJsonValue* ok = nullptr, QJsonObject* error = nullptr);

    // The record of a guest of a signed-in connection by its id (empty when none).
    QJsonObject guest(const QString& connection, const QString& id) const;
    // The tree's row of that guest under its connection (not under a group); invalid when none.
    QModelIndex guestIndex(const QString& connection, const QString& id) const;

    QString folder(const QString& name) const { return m_folders.filePath(name); }

    QStringList asked;
    bool answer = true;
    QStringList saveNames;
    QString savePath;

private:
    QTemporaryDir m_folders;
    std::unique_ptr<Core> m_core;
    std::unique_ptr<Window> m_window;
};

// Answers the next modal window of type W (QWidget: any) shown while the watch
// lives, from inside its exec(), and notes what it asked. `answer` accepts, rejects
// or closes it; a window it leaves open (a failed check returns early) is closed
// after it, so no test waits on it. Watches that are waiting at the same time take
// the windows in the order they were made; each answers one window, within k_limit.
class ModalWatchBase {
public:
    ModalWatchBase(const ModalWatchBase&) = delete;
    ModalWatchBase& operator=(const ModalWatchBase&) = delete;

    // Whether a window came, and its title and question (questionOf).
    bool seen = false;
    QString title;
    QString text;

protected:
    ModalWatchBase();
    virtual ~ModalWatchBase();

    virtual bool fits(QWidget* window) const = 0;
    virtual void answer(QWidget* window) = 0;

private:
    void poll();
    void finish();

    QTimer m_poll;
    QDeadlineTimer m_deadline;
};

template <class W = QWidget> class ModalWatch : public ModalWatchBase {
public:
    explicit ModalWatch(std::function<void(W*)> answer)
        : m_answer(std::move(answer))
    {
    }

private:
    bool fits(QWidget* window) const override { return qobject_cast<W*>(window) != nullptr; }
    void answer(QWidget* window) override { m_answer(qobject_cast<W*>(window)); }

    std::function<void(W*)> m_answer;
};

// The first row of the window's tree, depth first, for which `wanted` holds; invalid when none.
QModelIndex treeRow(const Window& window, const std::function<bool(const TreeRow&)>& wanted);
// The tree's row of a connection, one of its hosts or a guest on that host, outside
// any group (or in `group`); invalid when there is none.
QModelIndex treeRowOf(const Window& window, const QString& connection, const QString& node = {},
    const QString& guestId = {}, const QString& group = {});

// Makes the row current and the only one selected, as a click on it would.
void selectRow(Window& window, const QModelIndex& row);

// The steps the tests of the main window take over their lab, each a failure of the
// test when it fails. The test class makes `m_lab` in its init() and drops it in its
// cleanup().
class WindowSteps {
protected:
    void makeWindow();
    void waitIdle();
    void signIn(const QString& name);
    // treeRowOf and selectRow in the lab's window.
    QModelIndex rowOf(const QString& connection, const QString& node = {}, const QString& guestId = {},
        const QString& group = {}) const;
    void select(const QModelIndex& index);

    std::unique_ptr<GuiLab> m_lab;
};

// What a modal window asks: a message box's text, an input dialog's label, else
// the first label with text.
QString questionOf(const QWidget* window);

// The texts of a table as a person reads them; a cell without an item reads as empty.
QString cellText(const QTableWidget* table, int row, int column);
QStringList column(const QTableWidget* table, int column);
QStringList rowTexts(const QTableWidget* table, int row);
QList<QStringList> rowsOf(const QTableWidget* table);
QStringList headers(const QTableWidget* table);
// The texts of a combo box's items, top to bottom.
QStringList items(const QComboBox* box);

// A profile of a demo lab connection.
QJsonObject demoProfile(const QString& name, bool readOnly);

// Records as the bridge sends them, for tests that give the window records of their own.
// A guest entry: the virtual machine "g<id>" on `node`, not a template, not locked,
// with the members of `more` added or replaced.
QJsonObject guestEntry(
    const QString& id, const QString& state, const QString& node = "alpha", const QJsonObject& more = {});
// A storage of `node` that takes `content`; "active" only when it is given.
QJsonObject storageRecord(
    const QString& name, const QString& node, const QStringList& content, const QJsonValue& active = {});
// The capabilities named, each with the same support; with no names, every capability.
QJsonArray capabilityList(const QStringList& names = {}, const QString& support = "supported");

// A page of the test's own, found by its key. Its title (the key unless given) can
// change, as a real page's does.
class StandInPage : public Page {
public:
    explicit StandInPage(const QString& connectionName, const QString& key, const QString& title = {});

    QString key() const override { return m_key; }
    QString title() const override { return m_title.isEmpty() ? m_key : m_title; }
    QIcon icon() const override { return iconFor(QStringLiteral("info")); }
    QJsonObject state() const override { return { { "what", "note" } }; }
    void retitle(const QString& title);

private:
    QString m_key;
    QString m_title;
};

} // namespace stallwick::gui::testing
