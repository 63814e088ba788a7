// What the user closed, removed or ended stops, against the real bridge and a host that never
// lets ssh in: closing a guest page stops its reads (their ssh is killed, no other starts),
// closing it while its console opens leaves no console open, removing a connection while it
// signs in stops the sign-in, and the desktop program ended by SIGTERM or SIGHUP saves what
// its Quit saves and leaves no ssh behind.

#include "core/open_session.hpp"
#include "ffi/bridge.h"
#include "ffi/bridge_sessions.hpp"
#include "gui/guest_page.hpp"
#include "gui/requests.hpp"
#include "gui/tests/gui_lab.hpp"
#include "gui/tests/gui_test_groups.hpp"
#include "gui/tests/records_for_test.hpp"

#include "testing/peer_process.hpp"
#include "testing/program_environment.hpp"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace stallwick::gui;
using stallwick::gui::testing::GuiLab;
using stallwick::gui::testing::k_limit;

namespace {

// Far less than a stuck ssh lives on its own (the 40 s time limit of a read), far more than
// killing and reaping one takes on a loaded machine.
constexpr int k_stopLimit = 20000;
// How long nothing may reach the host once the stopped requests have ended.
constexpr int k_quietPeriod = 2000;

const QString k_guestId = QStringLiteral("11111111-2222-3333-4444-555555555555");

// A host on loopback that takes ssh's connections and never lets it in: it names itself as an
// SSH server and then says nothing more, so ssh waits until it is killed or its own time limit
// (40 s for a read) passes. Counts the attempts.
class HostThatNeverLetsIn {
public:
    HostThatNeverLetsIn()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), size) != 0
            || ::listen(m_listener, 64) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        m_port = ntohs(address.sin_port);
        m_notifier = std::make_unique<QSocketNotifier>(m_listener, QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { takeAll(); });
    }
    ~HostThatNeverLetsIn()
    {
        m_notifier.reset();
        for (const int taken : m_taken)
            ::close(taken);
        if (m_listener >= 0)
            ::close(m_listener);
    }
    HostThatNeverLetsIn(const HostThatNeverLetsIn&) = delete;
    HostThatNeverLetsIn& operator=(const HostThatNeverLetsIn&) = delete;

    quint16 port() const { return m_port; }
    int attempts() const { return int(m_taken.size()); }

private:
    void takeAll()
    {
        for (;;) {
            const int taken = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (taken < 0)
                return;
            m_taken.append(taken);
            static constexpr char k_banner[] = "SSH-2.0-OpenSSH_9.2\r\n";
            (void)!::write(taken, k_banner, sizeof k_banner - 1);
        }
    }

    int m_listener = -1;
    quint16 m_port = 0;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QList<int> m_taken;
};

// The ssh processes whose parent is `parent`.
QList<pid_t> sshChildrenOf(pid_t parent)
{
    QList<pid_t> found;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& entry : entries) {
        bool number = false;
        const pid_t pid = entry.toInt(&number);
        if (!number)
            continue;
        std::ifstream file("/proc/" + entry.toStdString() + "/stat");
        std::string stat;
        std::getline(file, stat);
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && stat.substr(open + 1, close - open - 1) == "ssh")
            found.append(pid);
    }
    return found;
}

QString textOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
}

bool allEnded(const QList<pid_t>& pids)
{
    for (const pid_t pid : pids) {
        if (!stallwick::testing::has_ended(pid))
            return false;
    }
    return true;
}

QJsonObject libvirtProfile(const QString& name, quint16 port)
{
    return { { "name", name }, { "provider", "libvirt" }, { "host", "127.0.0.1" }, { "port", port }, { "user", "root" },
        { "read_only", true } };
}

// Nothing more reaches the host for a while, once what could reach it has ended.
bool staysQuiet(const HostThatNeverLetsIn& host)
{
    const int before = host.attempts();
    QTest::qWait(k_quietPeriod);
    return host.attempts() == before && sshChildrenOf(::getpid()).isEmpty();
}

} // namespace

class StopTest : public QObject {
    Q_OBJECT

private slots:
    void closingAGuestPageStopsItsReadsAtTheirSource();
    void closingAPageWhileItsConsoleOpensLeavesNoConsoleOpen();
    void removingAConnectionWhileItSignsInStopsTheSignIn();
    void theProgramEndedBySignalQuitsAsQuitDoes_data();
    void theProgramEndedBySignalQuitsAsQuitDoes();
    void theSettingsAreSavedWholeOrNotAtAll();
};

void StopTest::closingAGuestPageStopsItsReadsAtTheirSource()
{
    HostThatNeverLetsIn host;
    QVERIFY(host.port() != 0);
    GuiLab lab;
    const QJsonObject profile = libvirtProfile("lv1", host.port());
    QVERIFY(lab.ask(requests::addConnection(profile)));
    // Signed in as an "open" would have left it: the session in the bridge, the record in the window.
    stallwick::core::ConnectionProfile saved;
    saved.name = "lv1";
    saved.provider = stallwick::provider::ProviderKind::libvirt;
    saved.host = "127.0.0.1";
    saved.port = host.port();
    saved.user = "root";
    auto opened = stallwick::core::open_session(saved, std::nullopt, nullptr);
    QVERIFY2(opened.has_value(), opened ? "" : opened.error().display_text().c_str());
    stallwick::ffi::adopt_session(lab.core()->bridge(), std::move(*opened));
    QVERIFY(lab.makeWindow());
    Window* window = lab.window();
    const QJsonObject guest = testing::guestEntry(k_guestId, "running", "host1");
    auto& record = RecordsForTest::of(window->connectionList())["lv1"];
    record.signIn = SignIn::in;
    record.capabilities = testing::capabilityList();
    record.guests = { guest };

    GuestTab* page = window->openGuest("lv1", guest);
    QVERIFY(page);
    QTRY_VERIFY_WITH_TIMEOUT(host.attempts() >= 1, k_limit);
    QTRY_VERIFY_WITH_TIMEOUT(!sshChildrenOf(::getpid()).isEmpty(), k_limit);
    const QList<pid_t> running = sshChildrenOf(::getpid());
    QVERIFY(lab.core()->pendingCount() > 0);

    window->closePage(page);
    QTRY_VERIFY_WITH_TIMEOUT(allEnded(running), k_stopLimit);
    QTRY_COMPARE_WITH_TIMEOUT(lab.core()->pendingCount(), 0, k_stopLimit);
    QVERIFY(staysQuiet(host));
}

void StopTest::closingAPageWhileItsConsoleOpensLeavesNoConsoleOpen()
{
    GuiLab lab;
    QVERIFY(lab.makeWindow());
    QVERIFY(lab.signIn("lab"));
    QJsonObject running;
    for (const auto& entry : lab.window()->connectionList().records().value("lab").guests) {
        if (entry.toObject().value("state").toObject().value("state") == "running")
            running = entry.toObject();
    }
    QVERIFY(!running.isEmpty());
    // Several rounds: the stop comes before the console opened or after, either way none stays.
    for (int round = 0; round < 5; ++round) {
        GuestTab* page = lab.window()->openGuest("lab", running);
        QVERIFY(lab.waitIdle());
        page->showConsole();
        lab.window()->closePage(page);
        QVERIFY(lab.waitIdle());
    }
    for (quint64 console = 1; console <= 10; ++console) {
        const FrameInfo info = bridge_console_frame(lab.core()->bridge(), console, nullptr, 0, 0);
        QCOMPARE(info.present, 0u);
    }
}

void StopTest::removingAConnectionWhileItSignsInStopsTheSignIn()
{
    HostThatNeverLetsIn host;
    QVERIFY(host.port() != 0);
    GuiLab lab;
    QVERIFY(lab.ask(requests::addConnection(libvirtProfile("lv1", host.port()))));
    QVERIFY(lab.makeWindow());
    Window* window = lab.window();
    window->connectTo("lv1");
    QTRY_VERIFY_WITH_TIMEOUT(host.attempts() >= 1, k_limit);
    QTRY_VERIFY_WITH_TIMEOUT(!sshChildrenOf(::getpid()).isEmpty(), k_limit);
    const QList<pid_t> running = sshChildrenOf(::getpid());
    QVERIFY(window->connectionList().record("lv1")->signIn == SignIn::connecting);

    QVERIFY(window->selectTreeItem("lv1", {}));
    window->removeConnection();
    QTRY_VERIFY_WITH_TIMEOUT(allEnded(running), k_stopLimit);
    QTRY_COMPARE_WITH_TIMEOUT(lab.core()->pendingCount(), 0, k_stopLimit);
    QVERIFY(!window->connectionList().record("lv1"));
    QVERIFY(staysQuiet(host));
    // The bridge kept no session of it either.
    QJsonValue listed;
    QVERIFY(lab.ask(requests::connections(), &listed));
    for (const auto& entry : listed.toArray())
        QVERIFY(entry.toObject().value("name") != "lv1");
}

void StopTest::theProgramEndedBySignalQuitsAsQuitDoes_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGHUP") << int(SIGHUP);
}

namespace {

// The home of a program run: a libvirt connection "lv1" to `host`, signed in at the start,
// and the settings file in which to find that.
struct ProgramHome {
    QTemporaryDir home;
    QString config;
    QString settingsFile;

    bool make(quint16 port)
    {
        if (!home.isValid())
            return false;
        config = home.filePath("config");
        if (!QDir().mkpath(config + "/stallwick") || !QDir().mkpath(home.filePath("data")))
            return false;
        QFile connections(config + "/stallwick/connections.toml");
        if (!connections.open(QIODevice::WriteOnly))
            return false;
        connections.write(
            QStringLiteral("[[connection]]\nname = \"lv1\"\nprovider = \"libvirt\"\nhost = \"127.0.0.1\"\n"
                           "port = %1\nuser = \"root\"\nread_only = true\n")
                .arg(port)
                .toUtf8());
        connections.close();
        settingsFile = config + "/Stallwick/stallwick.conf";
        QSettings settings(settingsFile, QSettings::IniFormat);
        settings.setValue("session/connected", QStringList { "lv1" });
        return true;
    }
};

// Starts the desktop program in `home`, after the words of `before` (such as a prlimit
// line), with its output in program.log; -1 when it could not be started.
pid_t startProgram(const ProgramHome& home, const std::vector<std::string>& before = {})
{
    // The shell's STALLWICK_ folders are not handed on: the program reads the home's.
    std::vector<std::string> environment
        = stallwick::testing::inherited_environment({ "XDG_", "HOME=", "QT_QPA_PLATFORM=" });
    environment.push_back("QT_QPA_PLATFORM=offscreen");
    environment.push_back("HOME=" + home.home.path().toStdString());
    environment.push_back("XDG_CONFIG_HOME=" + home.config.toStdString());
    environment.push_back("XDG_DATA_HOME=" + home.home.filePath("data").toStdString());
    std::vector<char*> envp;
    for (auto& text : environment)
        envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<std::string> words = before;
    words.emplace_back(STALLWICK_PROGRAM);
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const std::string log = home.home.filePath("program.log").toStdString();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // The program starts with no signal blocked or ignored, whatever this test's own are.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return spawned == 0 ? pid : -1;
}

// The program started in `home`, and stopped (and reaped), with its ssh, however the test ends.
class RunningProgram {
public:
    explicit RunningProgram(const ProgramHome& home, const std::vector<std::string>& before = {})
        : m_pid(startProgram(home, before))
    {
    }

    ~RunningProgram()
    {
        for (const pid_t child : m_ssh) {
            if (!stallwick::testing::has_ended(child))
                ::kill(child, SIGKILL);
        }
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &m_status, 0);
        }
    }

    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    bool started() const { return m_pid > 0; }

    // Waits until the program signs in to `host` (the session was read and the window is up)
    // through an ssh of its own, and keeps that ssh's pids.
    bool signsIn(const HostThatNeverLetsIn& host)
    {
        if (!QTest::qWaitFor([&] { return host.attempts() >= 1; }, k_limit)
            || !QTest::qWaitFor([&] { return !sshChildrenOf(m_pid).isEmpty(); }, k_limit))
            return false;
        m_ssh = sshChildrenOf(m_pid);
        return true;
    }

    // Sends `signal` and waits until the program has ended.
    bool endBy(int signal)
    {
        if (::kill(m_pid, signal) != 0)
            return false;
        m_reaped = QTest::qWaitFor([&] { return ::waitpid(m_pid, &m_status, WNOHANG) == m_pid; }, k_limit);
        return m_reaped;
    }

    int status() const { return m_status; }
    const QList<pid_t>& ssh() const { return m_ssh; }

private:
    pid_t m_pid = -1;
    int m_status = 0;
    bool m_reaped = false;
    QList<pid_t> m_ssh;
};

} // namespace

void StopTest::theProgramEndedBySignalQuitsAsQuitDoes()
{
    QFETCH(int, signal);
    HostThatNeverLetsIn host;
    QVERIFY(host.port() != 0);
    ProgramHome home;
    QVERIFY(home.make(host.port()));
    const QString& settingsFile = home.settingsFile;
    RunningProgram program(home);
    QVERIFY(program.started());
    QVERIFY(program.signsIn(host));
    QVERIFY(!QSettings(settingsFile, QSettings::IniFormat).contains("window/geometry"));

    QVERIFY(program.endBy(signal));
    const int status = program.status();
    const QList<pid_t>& ssh = program.ssh();
    QVERIFY2(WIFSIGNALED(status) && WTERMSIG(status) == signal,
        qPrintable(QStringLiteral("status %1; the program said: %2")
                       .arg(status)
                       .arg(textOf(home.home.filePath("program.log")))));
    QTRY_VERIFY_WITH_TIMEOUT(allEnded(ssh), k_stopLimit);
    const QSettings saved(settingsFile, QSettings::IniFormat);
    QVERIFY(saved.contains("window/geometry"));
    QVERIFY(saved.contains("window/state"));
    QVERIFY(saved.contains("session/pages"));
}

// Under a file-size limit the settings the program writes as it ends are cut short: the file
// stays as it was, whole, and the program says so.
void StopTest::theSettingsAreSavedWholeOrNotAtAll()
{
    HostThatNeverLetsIn host;
    QVERIFY(host.port() != 0);
    ProgramHome home;
    QVERIFY(home.make(host.port()));
    {
        QSettings settings(home.settingsFile, QSettings::IniFormat);
        settings.setValue("pad/filler", QString(1500, 'x'));
    }
    QFile file(home.settingsFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray before = file.readAll();
    file.close();
    // Room for the file as it is, not for the window's layout besides.
    RunningProgram program(home, { "prlimit", "--fsize=" + std::to_string(before.size() + 40), "--" });
    QVERIFY(program.started());
    QVERIFY(program.signsIn(host));

    QVERIFY(program.endBy(SIGTERM));
    const int status = program.status();
    const QList<pid_t>& ssh = program.ssh();
    const QString said = textOf(home.home.filePath("program.log"));
    QVERIFY2(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM, qPrintable(said));
    QTRY_VERIFY_WITH_TIMEOUT(allEnded(ssh), k_stopLimit);
    QVERIFY2(said.contains(QStringLiteral("stallwick: the settings could not be saved in %1: it was cut short")
                               .arg(home.settingsFile)),
        qPrintable(said));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), before);
    QVERIFY(!QFile::exists(home.settingsFile + ".kept"));
}

int runStopTests(int argc, char** argv)
{
    return runAsQtTestMain<StopTest>(argc, argv, __FILE__);
}

#include "gui_stop_test.moc"
