#pragma once

// What a Qt Test program of the desktop needs to drive a page, panel or dialog
// against the real bridge in practice mode: GuiLab (fresh folders with saved demo
// connections, the Core over them and, on demand, the main window with its
// questions answered by the test), ModalWatch for the modal windows the program
// shows, and the texts of tables and lists.

#include "gui/core.hpp"
#include "gui/window.hpp"

#include <QApplication>
#include <QDeadlineTimer>
#include <QJsonObject>
#include <QList>
#include <QModelIndex>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>
#include <memory>
#include <utility>

class QComboBox;
class QTableWidget;
class QWidget;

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
    // lists the saved connections. Its
    // confirmer records each question in `asked` and answers `answer`; its save
    // chooser records the suggested name in `saveNames` and answers `savePath`.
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

} // namespace stallwick::gui::testing
