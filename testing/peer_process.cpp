/*
 * Starts and watches the helper programs that tests talk to. run_program waits for a program to
 * finish and returns its output, while PeerProcess keeps one running in the background with its
 * output in a log file. A test starts a peer, waits for its port or for a marker in its log, and
 * stops it by destroying the object. The waits poll, and they give up early when the process has
 * ended.
 */
#include "testing/peer_process.hpp"

#include "platform/child_process.hpp"
#include "platform/socket.hpp"
#include "testing/run.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace stallwick::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::uint16_t free_loopback_port()
{
    // Port 0 lets the system choose. The listener is gone once this returns, so the port is free
    // but not reserved; 0 means that none was found.
    auto listener = platform::TcpListener::bind_loopback(0);
    if (!listener)
        return 0;
    auto address = listener->local_address();
    return address ? address->port : 0;
}

bool accepts_connections(std::uint16_t port)
{
    return platform::TcpStream::connect({ platform::k_loopback, port }).has_value();
}

std::expected<std::string, std::string> run_program(const std::vector<std::string>& argv)
{
    platform::ChildRequest request;
    request.program = argv.front();
    request.arguments.assign(argv.begin() + 1, argv.end());
    auto ran = run(platform::run_child(std::move(request)));
    if (!ran)
        return std::unexpected(argv.front() + ": " + ran.error().text);
    // An empty exit code also differs from 0, so a child that has none fails here and is reported
    // as status -1.
    if (ran->exit_code != 0)
        return std::unexpected(argv.front() + " ended with status " + std::to_string(ran->exit_code.value_or(-1)) + ": "
            + ran->error_output);
    return std::move(ran->output);
}

std::optional<fs::path> program_on_path(const std::string& name)
{
    auto found = platform::find_program(name);
    if (!found)
        return std::nullopt;
    return *found;
}

bool has_ended(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    // The program name stands in parentheses and may itself hold spaces or a ")", so the state is
    // looked for after the last one: "42 (a) b) Z 1" leaves " Z 1".
    const auto after_name = line.rfind(')');
    if (after_name == std::string::npos || !line.substr(after_name + 1).starts_with(" Z"))
        return false;
    std::error_code error;
    // A main thread that has exited shows as Z while its other threads still run, so the process
    // counts as ended only when at most one thread is listed. An error means that the process has
    // gone meanwhile.
    const fs::directory_iterator threads("/proc/" + std::to_string(pid) + "/task", error);
    return error || std::distance(threads, fs::directory_iterator()) <= 1;
}

pid_t pid_in(const fs::path& file, std::chrono::milliseconds limit)
{
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Opened anew each round, since the file may not exist yet or may still be empty; both
        // leave the pid unusable and lead to another try.
        std::ifstream in(file);
        pid_t pid = 0;
        if (in >> pid && pid > 0)
            return pid;
        if (std::chrono::steady_clock::now() >= give_up)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::expected<std::unique_ptr<PeerProcess>, std::string> PeerProcess::start(
    const std::vector<std::string>& argv, Options options)
{
    auto program = program_on_path(argv.front());
    if (!program)
        return std::unexpected(argv.front() + " is not on PATH");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The child carries out these actions in order: the log is opened before standard error is
    // pointed at it, and before the change of folder, so a relative log path counts from the
    // test's own folder.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // Keeps the test's other open files and sockets out of the peer, which could otherwise hold
    // them open after the test closed them.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    if (options.working_folder)
        posix_spawn_file_actions_addchdir_np(&actions, options.working_folder->c_str());

    // The test program may have signals blocked or ignored; the peer starts with defaults.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // Without these flags posix_spawn ignores both signal sets.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    // The pointers borrow from argv, which outlives the call, and the null added below marks the
    // end of the list.
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // Started by its absolute path: sshd refuses to run otherwise.
    int rc = ::posix_spawn(&pid, program->c_str(), &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns the error number itself and does not report it through errno.
    if (rc != 0)
        return std::unexpected(argv.front() + ": " + std::strerror(rc));
    return std::unique_ptr<PeerProcess>(new PeerProcess(pid, std::move(options.log)));
}

PeerProcess::~PeerProcess()
{
    // Once reaped, the pid may belong to another process, so no signal is sent.
    if (m_reaped)
        return;
    ::kill(m_pid, SIGTERM);
    const auto give_up = Clock::now() + std::chrono::seconds(2);
    // Asks politely for two seconds, with is_running reaping the child as soon as it ends; after
    // that SIGKILL cannot be ignored, and the blocking wait collects it.
    while (is_running()) {
        if (Clock::now() > give_up) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Also reaps: waitpid gives 0 while the child runs and its pid once it has ended. A child can be
// collected only once, so m_reaped remembers it for later calls and for the destructor.
bool PeerProcess::is_running()
{
    if (m_reaped)
        return false;
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid)
        m_reaped = true;
    return !m_reaped;
}

std::string PeerProcess::log_text() const
{
    return read_file(m_log);
}

std::expected<void, std::string> PeerProcess::wait_until_listening(std::uint16_t port, std::chrono::milliseconds limit)
{
    const auto give_up = Clock::now() + limit;
    while (!accepts_connections(port)) {
        if (!is_running())
            return std::unexpected("the peer ended before it listened: " + log_text());
        if (Clock::now() > give_up)
            return std::unexpected("the peer did not listen in time: " + log_text());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
}

std::vector<std::filesystem::path> sorted_files(const std::filesystem::path& folder, std::string_view extension)
{
    std::vector<std::filesystem::path> files;
    std::error_code ignored;
    // A folder that does not exist gives an empty list and no exception. The extension is compared
    // with its dot, as in ".post".
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
        if (entry.path().extension() == extension)
            files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::expected<void, std::string> PeerProcess::wait_for_log(
    std::string_view marker, std::string_view name, std::chrono::milliseconds limit)
{
    const auto give_up = Clock::now() + limit;
    // The whole log is read again each round, so the marker counts wherever it stands, and a peer
    // that buffers its output has to flush it.
    while (log_text().find(marker) == std::string::npos) {
        if (!is_running())
            return std::unexpected(std::string(name) + " ended before it listened: " + log_text());
        if (Clock::now() > give_up)
            return std::unexpected(std::string(name) + " did not listen in time: " + log_text());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
}

} // namespace stallwick::testing
