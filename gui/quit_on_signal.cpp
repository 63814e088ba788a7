/*
 * Turns SIGTERM and SIGHUP into a call made from the Qt event loop. A plain handler can reach only
 * file-scope data, so the constructor stores the write end there before it installs the handlers,
 * and the notifier on the read end leads to onByte, which calls the quit function. The destructor
 * goes the other way: default handlers first, then the stored descriptor is withdrawn, then both
 * ends are closed.
 */
#include "gui/quit_on_signal.hpp"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace stallwick::gui {

namespace {

constexpr int k_quitSignals[] = { SIGTERM, SIGHUP };

// The socket pair's end the handler writes to; -1 while no QuitOnSignal lives.
volatile std::sig_atomic_t g_writeEnd = -1;

// Only what is safe in a signal handler: one write, errno kept.
void onQuitSignal(int number)
{
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(number);
    const int end = g_writeEnd;
    if (end >= 0)
        (void)!::write(end, &byte, 1);
    errno = saved;
}

void setHandler(int number, void (*handler)(int), int flags)
{
    struct sigaction action = {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    (void)::sigaction(number, &action, nullptr);
}

} // namespace

QuitOnSignal::QuitOnSignal(std::function<void()> quit, QObject* parent)
    : QObject(parent)
    , m_quit(std::move(quit))
{
    int ends[2] = { -1, -1 };
    // Non-blocking, so a full buffer cannot hang the handler nor an empty one the GUI thread.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0)
        return;
    m_readEnd = ends[0];
    g_writeEnd = ends[1];
    m_notifier = new QSocketNotifier(m_readEnd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &QuitOnSignal::onByte);
    sigset_t quitting;
    sigemptyset(&quitting);
    for (const int number : k_quitSignals) {
        setHandler(number, &onQuitSignal, SA_RESTART | SA_RESETHAND);
        sigaddset(&quitting, number);
    }
    // Started with them blocked (a parent's mask is inherited), they would never arrive.
    (void)::pthread_sigmask(SIG_UNBLOCK, &quitting, nullptr);
}

QuitOnSignal::~QuitOnSignal()
{
    if (m_readEnd < 0)
        return;
    for (const int number : k_quitSignals)
        setHandler(number, SIG_DFL, 0);
    const int writeEnd = g_writeEnd;
    g_writeEnd = -1;
    ::close(writeEnd);
    // Deleted while its descriptor is still open, so it never watches a closed or reused number.
    delete m_notifier;
    ::close(m_readEnd);
}

void QuitOnSignal::onByte()
{
    unsigned char bytes[16];
    const ssize_t count = ::read(m_readEnd, bytes, sizeof bytes);
    if (count <= 0)
        return;
    // SIGTERM then SIGHUP may arrive in one read as 15, 1: m_received becomes 15 and m_quit runs
    // once.
    const bool first = m_received == 0;
    if (first)
        m_received = bytes[0];
    if (first && m_quit)
        m_quit();
}

} // namespace stallwick::gui
