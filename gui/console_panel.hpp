#pragma once

// ConsolePanel: the Console tab of a guest page. Says whether the guest's
// console may be opened and why not, opens it through Core (asking for a
// Windows account where the server wants one), follows the console's events,
// and moves the picture into a window of its own or to full screen. The
// toolbar types the clipboard into the guest and saves or copies the picture.

#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QWidget>

#include <functional>

class QAction;
class QLabel;
class QToolBar;

namespace stallwick::gui {

class ConsoleView;
class Core;
class ConnectionList;
class PageHost;

class ConsolePanel : public QWidget {
    Q_OBJECT

public:
    // `window` is also the first parent; `guest` is the inventory's record.
    ConsolePanel(PageHost& host, const ConnectionList& connections, Core* core, const QString& connection,
        const QJsonObject& guest, QWidget* parent);
    // Closes a console that is still open.
    ~ConsolePanel() override;

    ConsolePanel(const ConsolePanel&) = delete;
    ConsolePanel& operator=(const ConsolePanel&) = delete;

    void setGuest(const QJsonObject& guest);

    void open();
    // `login` is empty or ConsoleLoginDialog::credentials.
    void openWith(const QJsonObject& login);
    // Opens once, on the first show of the tab; later only on request.
    void openIfAllowed();
    // Ends the console; it hides QWidget::close on purpose, the panel itself is never closed.
    void close(); // NOLINT(bugprone-derived-method-shadowing-base-method)

    // Empty when a console may be opened, else why not.
    QString availability() const;
    void updateState();

    void onConsoleEvent(qulonglong console, const QJsonObject& event);
    void onOpened(const QJsonValue& ok, const QJsonObject& error, const QJsonObject& login);
    void onClosed(const QString& reason);
    void askLogin(const QString& message);

    void toggleOwnWindow(bool on);
    void toggleFullScreen(bool on);
    bool inFullScreen() const;
    bool inOwnWindow() const;

    void sendCtrlAltDel();
    void typeClipboard();
    void savePicture();
    void copyPicture();

    bool isOpening() const { return m_opening; }

    // Asks where to save the picture, from a proposed path; empty when cancelled.
    // Replaceable, so tests answer without a file dialog.
    std::function<QString(const QString& proposed)> pictureChooser;

    ConsoleView* view = nullptr;
    QLabel* stateLabel = nullptr;
    QAction* openAction = nullptr;
    QAction* closeAction = nullptr;
    QAction* ctrlAltDelAction = nullptr;
    QAction* typeAction = nullptr;
    QAction* saveAction = nullptr;
    QAction* copyAction = nullptr;
    QAction* fitAction = nullptr;
    QAction* ownWindowAction = nullptr;
    QAction* fullScreenAction = nullptr;
    QAction* shareAction = nullptr;
    QAction* keysAction = nullptr;
    QWidget* content = nullptr;
    QWidget* ownWindow = nullptr;
    QToolBar* toolbar = nullptr;
    QLabel* placeholder = nullptr;

protected:
    bool eventFilter(QObject* object, QEvent* event) override;

private:
    void createActions();
    void createToolbar();
    void connectSignals();
    // The guest's name, else its id: for titles, questions and file names.
    QString guestName() const;
    // "%1 x %2" of the picture.
    QString pictureSize() const;

    bool m_wasOwnWindow = false;
    PageHost& m_host;
    const ConnectionList& m_connections;
    Core* m_core;
    QString m_connection;
    QJsonObject m_guest;
    bool m_opening = false;
    bool m_tried = false;
    // Consoles that said "closed" while an open was pending, with the reason.
    QHash<quint64, QString> m_closedEarly;
};

} // namespace stallwick::gui
