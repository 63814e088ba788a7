#pragma once

// GuiLab: what a Qt Test program of the desktop needs to drive a page, panel or
// dialog against the real bridge in practice mode: fresh folders with saved
// demo connections, the Core over them and, on demand, the main window with its
// questions answered by the test.

#include "gui/core.hpp"
#include "gui/window.hpp"

#include <QApplication>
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

    // Makes the main window and waits until it lists the saved connections. Its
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

// Runs `act` on the dialog of type D once it is the modal one.
template <class D> void onModal(std::function<void(D*)> act)
{
    auto* poll = new QTimer;
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, [poll, act] {
        if (auto* dialog = qobject_cast<D*>(QApplication::activeModalWidget())) {
            poll->stop();
            poll->deleteLater();
            act(dialog);
        }
    });
    poll->start();
    // A dialog that never comes leaves no poll behind for a later test.
    QTimer::singleShot(k_limit, poll, &QObject::deleteLater);
}

// A profile of a demo lab connection.
QJsonObject demoProfile(const QString& name, bool readOnly);

} // namespace stallwick::gui::testing
