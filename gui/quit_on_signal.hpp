#pragma once

// QuitOnSignal: the desktop ended by SIGTERM or SIGHUP (a logout, a kill) quits as its Quit
// does. The signal handler only writes the signal's number into one end of a socket pair; a
// QSocketNotifier on the other end runs the quit function on the GUI thread. Each handler
// runs once: a second signal of the same kind, while the program is still ending, ends it
// at once.

#include <QObject>

#include <functional>

class QSocketNotifier;

namespace stallwick::gui {

class QuitOnSignal : public QObject {
    Q_OBJECT

public:
    // Only one lives at a time. Without a socket pair the signals keep their defaults.
    explicit QuitOnSignal(std::function<void()> quit, QObject* parent = nullptr);
    // The default handlers come back.
    ~QuitOnSignal() override;

    QuitOnSignal(const QuitOnSignal&) = delete;
    QuitOnSignal& operator=(const QuitOnSignal&) = delete;

    // The first signal that asked the program to quit, or 0.
    int received() const { return m_received; }

private:
    void onByte();

    std::function<void()> m_quit;
    int m_readEnd = -1;
    QSocketNotifier* m_notifier = nullptr;
    int m_received = 0;
};

} // namespace stallwick::gui
