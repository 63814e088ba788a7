// The Infrastructure tree of 10,000 guests in 50 connections.
//
// A synthetic lab (served from memory by a provider that lives only here) is
// put into the desktop bridge as open sessions; the main window reads every
// connection's inventory through Core, as it does on each refresh. Prints the
// time to handle one inventory answer in which 200 guests changed (goal: under
// 16 ms, one frame), one in which nothing changed (goal: under 2 ms), each from
// its arrival on the GUI thread, and the program's resident memory (goal: under
// 300 MB), beside the figures of an empty window. No figure is asserted.
//
//   gui-tree-bench [--quick]   (--quick: 2 connections of 20 guests, 2 rounds)

#include "bench/common/synthetic_lab.hpp"
#include "core/session.hpp"
#include "ffi/bridge_sessions.hpp"
#include "gui/core.hpp"
#include "gui/tests/records_for_test.hpp"
#include "gui/tree_model.hpp"
#include "gui/window.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include <unistd.h>

namespace {

namespace asio = boost::asio;
using namespace stallwick;
using provider::Async;

constexpr int k_connections = 50;
using bench::k_guests_each;
using bench::Lab;
using bench::make_lab;
using bench::SyntheticProvider;

// Starts when a queued answer reaches Core on the GUI thread.
class AnswerClock : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::MetaCall)
            m_clock.start();
        return QObject::eventFilter(watched, event);
    }
    qint64 elapsed() const { return m_clock.nsecsElapsed(); }

private:
    QElapsedTimer m_clock;
};

double residentMegabytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    if (fields.size() < 2)
        return 0;
    return fields[1].toDouble() * double(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double medianMs(std::vector<qint64> nanoseconds)
{
    std::sort(nanoseconds.begin(), nanoseconds.end());
    return double(nanoseconds[nanoseconds.size() / 2]) / 1e6;
}

// Rebuilds of the tree as it stands: median over the rounds.
double rebuildMs(gui::Window& window, int rounds)
{
    std::vector<qint64> times;
    for (int r = 0; r < rounds; ++r) {
        QElapsedTimer clock;
        clock.start();
        window.fillTree();
        times.push_back(clock.nsecsElapsed());
    }
    return medianMs(times);
}

// Waits until every request sent so far has been answered and handled.
void settle(gui::Core& core)
{
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (core.pendingCount() == 0)
            loop.quit();
    });
    poll.start(1);
    loop.exec();
}

enum class Change { none, everyGuest };

// One inventory answer a round, each of the next connection, whose guests all
// changed state first (as after a refresh) or not at all: the median time from
// the answer's arrival on the GUI thread to the end of its handling.
double answerMs(gui::Window& window, const std::vector<SyntheticProvider*>& labs, const AnswerClock& clock, int rounds,
    Change change)
{
    const int connections = int(labs.size());
    std::vector<qint64> times;
    for (int r = 0; r < rounds; ++r) {
        if (change == Change::everyGuest)
            labs[std::size_t(r % connections)]->flip();
        const QString name = QStringLiteral("lab%1").arg(r % connections, 2, 10, QLatin1Char('0'));
        QEventLoop loop;
        qint64 handled = 0;
        auto done = QObject::connect(&window.connectionList(), &gui::ConnectionList::inventoryChanged, &loop, [&] {
            handled = clock.elapsed();
            loop.quit();
        });
        window.refresh(name);
        loop.exec();
        QObject::disconnect(done);
        times.push_back(handled);
    }
    return medianMs(times);
}

} // namespace

int main(int argc, char** argv)
{
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const int rounds = quick ? 2 : 30;
    // The quick run (a check that it works, under the sanitizers) reads 2 small connections.
    const int connections = quick ? 2 : k_connections;
    const int guests_each = quick ? 20 : k_guests_each;
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", home.filePath("config").toUtf8());
    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Stallwick"));
    QApplication::setApplicationName(QStringLiteral("stallwick-bench"));

    gui::Core core(home.filePath("config"), home.filePath("data"), true);
    gui::Window window(&core);
    window.parts().refreshTimer->stop(); // the rounds below are the only refreshes
    window.show();
    settle(core);
    const double emptyMs = rebuildMs(window, rounds);
    const double emptyMb = residentMegabytes();

    std::vector<SyntheticProvider*> labs;
    for (int c = 0; c < connections; ++c) {
        const QString name = QStringLiteral("lab%1").arg(c, 2, 10, QLatin1Char('0'));
        auto provider = std::make_unique<SyntheticProvider>(make_lab(c, guests_each));
        labs.push_back(provider.get());
        ffi::adopt_session(core.bridge(),
            std::make_shared<core::Session>(name.toStdString(), core::Access::read_only, std::move(provider), nullptr));
        gui::Window::Connection record;
        record.signIn = gui::SignIn::in;
        record.profile = { { QStringLiteral("name"), name }, { QStringLiteral("provider"), QStringLiteral("mock") } };
        gui::RecordsForTest::of(window.connectionList()).insert(name, record);
    }
    int answers = 0;
    QObject::connect(&window.connectionList(), &gui::ConnectionList::inventoryChanged, [&answers] { ++answers; });
    for (auto it = window.connectionList().records().cbegin(); it != window.connectionList().records().cend(); ++it)
        window.refresh(it.key());
    settle(core);
    int guests = 0;
    for (const auto& record : window.connectionList().records())
        guests += int(record.guests.size());

    AnswerClock answerClock;
    core.installEventFilter(&answerClock);
    const double changedMs = answerMs(window, labs, answerClock, rounds, Change::everyGuest);
    const gui::TreeModel::Touched touched = window.parts().treeModel->lastTouched();
    const double unchangedMs = answerMs(window, labs, answerClock, rounds, Change::none);
    const double fullMb = residentMegabytes();

    fmt::print("tree of {} guests in {} connections ({} inventory answers), {} rounds\n", guests,
        window.connectionList().records().size(), answers, rounds);
    fmt::print("  an answer with {} changed guests handled in {:.2f} ms (empty window's rebuild: {:.2f} ms; goal: "
               "under 16 ms)\n",
        guests_each, changedMs, emptyMs);
    fmt::print(
        "    rows changed {}, added {}, removed {} by the last one\n", touched.changed, touched.added, touched.removed);
    fmt::print("  an answer with nothing changed handled in {:.2f} ms (goal: under 2 ms)\n", unchangedMs);
    fmt::print("  resident memory: {:.0f} MB (empty window: {:.0f} MB; goal: under 300 MB)\n", fullMb, emptyMb);
    return guests == connections * guests_each ? 0 : 1;
}
