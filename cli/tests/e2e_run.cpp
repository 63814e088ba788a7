/*
 * Starts programs as child processes, gathers what they write and how they end, and hands that
 * back as one result for a test to check. A run in a throwaway home first gets its environment and
 * its argument vector, with wrapper commands put in front where needed, and then goes to the
 * general runner. That runner spawns the child on pipes or a pseudo-terminal, polls them until
 * they close or time runs out, and reaps the child last. Other helpers look into /proc to tell
 * what a running process is doing, keep a background peer alive, or make two runs share one core.
 */
#include "cli/tests/e2e_run.hpp"

#include "testing/all_at_once.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace stallwick::cli::testing {

namespace {

using Clock = std::chrono::steady_clock;

// nobody and nogroup.
constexpr uid_t k_someone_else = 65534;

// Owns both ends of a pipe, with -1 for an end that is closed or was never opened. Both ends are
// close-on-exec, so a child keeps just the copies made by dup2 in the spawn actions. A stray write
// end in the child would hold back end of file.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            read = fds[0];
            write = fds[1];
        }
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe()
    {
        close_read();
        close_write();
    }
    void close_read()
    {
        if (read >= 0)
            ::close(read);
        // Marks the end as closed, so a second call or the destructor cannot close a descriptor
        // that has since been given the same number.
        read = -1;
    }
    void close_write()
    {
        if (write >= 0)
            ::close(write);
        write = -1;
    }
};

// Builds the map from nothing, so the tester's own variables stay out except PATH and the
// sanitizer options. Folder variables point into the home, which keeps runs from touching real
// settings.
std::map<std::string, std::string> usual_environment(const CliHome& home)
{
    std::map<std::string, std::string> env;
    const char* path = std::getenv("PATH");
    env["PATH"] = path ? path : "/usr/bin:/bin";
    env["HOME"] = home.folder().string();
    env["XDG_CONFIG_HOME"] = (home.folder() / "xdg-config").string();
    env["XDG_DATA_HOME"] = (home.folder() / "xdg-data").string();
    env["STALLWICK_CONFIG_DIR"] = home.config_dir().string();
    env["STALLWICK_DATA_DIR"] = home.data_dir().string();
    env["TZ"] = "UTC0";
    env["LANG"] = "C.UTF-8";
    // No keyring unless a test brings its own.
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home.folder() / "no-bus").string();
    for (const char* name : { "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS" }) {
        if (const char* value = std::getenv(name))
            env[name] = value;
    }
    return env;
}

// Does one read, so call it after poll has reported the descriptor. End of file or a real error
// clears `open`; EINTR and EAGAIN leave it set, and the next poll round tries again.
void pump(int fd, std::string& into, bool& open)
{
    char buffer[65536];
    const auto got = ::read(fd, buffer, sizeof buffer);
    if (got > 0)
        into.append(buffer, static_cast<std::size_t>(got));
    else if (got == 0 || (errno != EINTR && errno != EAGAIN))
        open = false;
}

} // namespace

CliRun CliHome::run(const std::vector<std::string>& arguments, const CliOptions& options) const
{
    // Removals come before additions, so a name found in both `unset` and `environment` ends up
    // set.
    auto env = usual_environment(*this);
    for (const auto& name : options.unset)
        env.erase(name);
    for (const auto& [name, value] : options.environment)
        env[name] = value;
    // Wrappers go in front, outermost first: as root with a limit of 500 this gives setpriv ...,
    // prlimit --fsize=500, the program, its arguments. Both wrappers exec what follows them, so
    // the spawned pid becomes the program's own and signals and wait4 reach it.
    std::vector<std::string> argv;
    if (options.run_as == RunAs::someone_else && ::geteuid() == 0)
        argv = { "setpriv", "--reuid=" + std::to_string(k_someone_else), "--regid=" + std::to_string(k_someone_else),
            "--clear-groups" };
    if (options.file_size_limit) {
        argv.emplace_back("prlimit");
        argv.push_back("--fsize=" + std::to_string(*options.file_size_limit));
    }
    argv.push_back(options.program ? options.program->string() : STALLWICK_CLI_PATH);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_program(std::move(argv), env, options);
}

void CliHome::give_to_someone_else() const
{
    // Matches the test in run(): without root the program keeps the tester's user, who already
    // owns the files.
    if (::geteuid() != 0)
        return;
    std::error_code error;
    // The folder needs its own call because the iterator gives just what lies inside it. Further
    // down, lchown changes a symbolic link itself and not its target.
    ASSERT_EQ(::chown(folder().c_str(), k_someone_else, k_someone_else), 0) << std::strerror(errno);
    for (auto it = std::filesystem::recursive_directory_iterator(folder(), error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        ASSERT_EQ(::lchown(it->path().c_str(), k_someone_else, k_someone_else), 0)
            << it->path() << ": " << std::strerror(errno);
    // A failed step also ends the loop, so the error has to be looked at here or a half-walked
    // tree would pass as done.
    ASSERT_FALSE(error) << error.message();
}

CliRun run_program(
    std::vector<std::string> argv, const std::map<std::string, std::string>& env, const CliOptions& options)
{
    CliRun result;
    // Holds the strings that `envp` points into, so it must stay alive and unchanged until the
    // spawn.
    std::vector<std::string> entries;
    for (const auto& [name, value] : env)
        entries.push_back(name + "=" + value);

    Pipe in, out, err;
    int terminal = -1;
    std::string terminal_name;
    const bool shows_output = options.output == StandardOutput::terminal;
    if (options.prompt || shows_output) {
        // O_NOCTTY keeps this terminal from becoming the test process's own controlling one.
        terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0) {
            ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
            return result;
        }
        terminal_name = ::ptsname(terminal);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // After the new session has begun, opening the terminal makes it the controlling one.
    if (options.prompt)
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, terminal_name.c_str(), O_RDWR, 0);
    else if (options.input)
        posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (shows_output)
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, terminal_name.c_str(), O_RDWR | O_NOCTTY, 0);
    else
        posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
    // The program must stand a closed pipe and a file-size limit by itself, so it starts with
    // SIGPIPE and SIGXFSZ at their defaults; and it starts as from a terminal, with SIGINT,
    // SIGTERM and SIGHUP at theirs, however the tests were started (a job in the background
    // of a script ignores SIGINT, nohup SIGHUP).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : { SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGHUP })
        sigaddset(&defaults, signal);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // A new session is asked for just with a prompt: a session leader without a terminal gains one
    // by opening it, which the standard input action relies on.
    posix_spawnattr_setflags(
        &attributes, static_cast<short>(POSIX_SPAWN_SETSIGDEF | (options.prompt ? POSIX_SPAWN_SETSID : 0)));

    std::vector<char*> args;
    for (auto& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : entries)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    // Closing before the spawn means that with `closed` even the program's first write finds no
    // reader. With `terminal` the pipe is unused, and the closed end keeps it out of the poll
    // loop.
    if (options.output != StandardOutput::captured)
        out.close_read();
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv.front().c_str(), &actions, &attributes, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawnp returns the error number itself, so the message is made from `rc` and not from
    // errno.
    if (rc != 0) {
        if (terminal >= 0)
            ::close(terminal);
        ADD_FAILURE() << "cannot start " << argv.front() << ": " << std::strerror(rc);
        return result;
    }
    result.pid = pid;
    in.close_read();
    // The parent must drop its write ends, or reads would not reach end of file after the program
    // exits and the loop would run into the time limit.
    out.close_write();
    err.close_write();

    if (options.input) {
        // Small inputs only: they fit in the pipe, so writing cannot wait on the program.
        const auto& input = *options.input;
        std::size_t written = 0;
        while (written < input.size()) {
            const auto n = ::write(in.write, input.data() + written, input.size() - written);
            if (n <= 0)
                break;
            written += static_cast<std::size_t>(n);
        }
    }
    // Gives the program end of file after the input; a program that reads to the end would
    // otherwise wait on.
    in.close_write();

    auto deadline = Clock::now() + options.time_limit;
    bool interrupt = static_cast<bool>(options.interrupt_when);
    bool again = static_cast<bool>(options.interrupt_again_when);
    bool out_open = out.read >= 0;
    bool err_open = true;
    // The terminal keeps the loop going just when it carries standard output. With a prompt and
    // captured output, the loop ends once both pipes have closed.
    bool terminal_open = terminal >= 0;
    bool typed = false;
    // A terminal's master reads what is left after the program's end, then fails once no one holds it.
    while (out_open || err_open || (shows_output && terminal_open)) {
        // poll skips entries with a negative descriptor, so a closed stream keeps its slot and the
        // indexes below stay fixed.
        pollfd fds[3] = { { out_open ? out.read : -1, POLLIN, 0 }, { err_open ? err.read : -1, POLLIN, 0 },
            { terminal_open ? terminal : -1, POLLIN, 0 } };
        if (interrupt && options.interrupt_when(result)) {
            ::kill(pid, options.interrupt_signal);
            interrupt = false;
        }
        // Without an `interrupt_when`, `interrupt` is false from the start and this condition is
        // asked from the first round.
        if (!interrupt && again && options.interrupt_again_when(result)) {
            ::kill(pid, options.again_signal);
            again = false;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Less than a millisecond left is cut to 0 and counts as expired. After the kill, control
        // still reaches wait4, so the child is reaped and what it wrote so far is returned.
        if (left <= 0) {
            ::kill(pid, SIGKILL);
            ADD_FAILURE() << argv.front() << " did not end within the time limit";
            break;
        }
        // While a stop is pending, a long wait such as 60000 ms is cut to 50, because a condition
        // may come true without new output, for instance one that looks at the process by its pid.
        if (interrupt || again)
            left = std::min<decltype(left)>(left, 50);
        if (::poll(fds, 3, static_cast<int>(left)) < 0 && errno != EINTR)
            break;
        // Hang-up and error count as readable too: the read that follows fetches what is left or
        // finds the end and closes the stream.
        if (terminal_open && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            pump(terminal, result.terminal, terminal_open);
            // Typed only once the prompt shows: by then echo is off, as it would be for a person.
            if (options.prompt && !typed && result.terminal.find(*options.prompt) != std::string::npos) {
                // The prompt stays in the gathered text and would match again in later rounds, so
                // this flag keeps the answer from being typed twice.
                typed = true;
                [[maybe_unused]] auto ignored = ::write(terminal, options.typed.data(), options.typed.size());
            }
        }
        if (out_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
            pump(out.read, result.out, out_open);
        if (err_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
            pump(err.read, result.err, err_open);
    }
    if (terminal >= 0)
        ::close(terminal);
    int wait_status = 0;
    struct rusage usage { };
    // wait4 gives the resource usage of this one child, where getrusage would mix in the other
    // children.
    while (::wait4(pid, &wait_status, 0, &usage) < 0 && errno == EINTR) { }
    result.peak_resident_kib = usage.ru_maxrss;
    // An exit sets `status` and leaves `signal` at 0; death by a signal sets `signal` and leaves
    // `status` at -1.
    if (WIFEXITED(wait_status))
        result.status = WEXITSTATUS(wait_status);
    else if (WIFSIGNALED(wait_status))
        result.signal = WTERMSIG(wait_status);
    return result;
}

std::string joined(const std::vector<std::string>& args)
{
    std::string text;
    for (const auto& arg : args) {
        if (!text.empty())
            text += ' ';
        text += arg;
    }
    return text;
}

// Compares the links in /proc/<pid>/fd with `file` as text, so `file` must be the absolute path
// the kernel shows, with symbolic links resolved. A process that is gone gives false.
bool has_open(pid_t pid, const std::filesystem::path& file)
{
    std::error_code ec;
    const auto fds = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
    for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
        // A descriptor may close between the listing and this read; the error is then kept here
        // and the search goes on.
        std::error_code unread;
        if (std::filesystem::read_symlink(entry.path(), unread) == file)
            return true;
    }
    return false;
}

bool waits_in_poll(pid_t pid)
{
    std::error_code ec;
    const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        // "<number> <first argument> <second argument> ...", the arguments in hexadecimal.
        std::ifstream file(task.path() / "syscall");
        // A thread that is on the CPU shows the word "running" here, so reading a number fails and
        // the thread is passed over.
        long number = -1;
        std::string descriptors;
        std::string count;
        if (!(file >> number >> descriptors >> count))
            continue;
#ifdef SYS_poll
        // Some architectures have no poll system call, and there the C library's poll goes through
        // ppoll.
        const bool in_poll = number == SYS_poll || number == SYS_ppoll;
#else
        const bool in_poll = number == SYS_ppoll;
#endif
        // The second argument of both calls is the number of descriptors, so "0x2" means two; the
        // first is the array's address and is read just to get past it.
        if (in_poll && count == "0x2")
            return true;
    }
    return false;
}

// The checks do not stop at a mismatch, so one failing case reports its status and both outputs
// together.
void expect_run(const CliHome& home, const Expected& expected, const CliOptions& options)
{
    SCOPED_TRACE(joined(expected.args));
    const auto got = home.run(expected.args, options);
    EXPECT_EQ(got.status, expected.status) << got.err;
    EXPECT_EQ(got.out, expected.out);
    EXPECT_EQ(got.err, expected.err);
}

void CliHome::add_demo_connections() const
{
    for (const auto& args : { std::vector<std::string> {
                                  "connections", "add", "lab", "--provider", "mock", "--host", "demo", "--writable" },
             std::vector<std::string> { "connections", "add", "ro", "--provider", "mock", "--host", "demo" } }) {
        const auto run_result = run(args);
        ASSERT_EQ(run_result.status, 0) << run_result.err;
    }
}

} // namespace stallwick::cli::testing

namespace stallwick::cli::testing {

Background::Background(std::vector<std::string> argv)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (auto& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    // On failure the pid's content is unspecified, so it is set back to -1, which started() and
    // the destructor take as nothing to stop.
    if (::posix_spawnp(&m_pid, argv.front().c_str(), &actions, nullptr, args.data(), environ) != 0)
        m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
}

// The guard matters because kill with 0 or -1 signals a whole group of processes. The wait blocks
// until the program has ended, so it must heed SIGTERM.
Background::~Background()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
}

namespace {

// Takes the lowest core in the thread's affinity mask: a mask of cores 2 and 3 gives 2. Core 0 may
// be outside the mask in a container, so it is just the fallback.
int first_allowed_core()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return 0;
    for (int core = 0; core < CPU_SETSIZE; ++core) {
        if (CPU_ISSET(core, &allowed))
            return core;
    }
    return 0;
}

void pin_this_thread_to(int core)
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    ::sched_setaffinity(0, sizeof one, &one); // 0: the calling thread; its children inherit it
}

} // namespace

std::array<CliRun, 2> run_two_at_once(
    const CliHome& home, const std::array<std::vector<std::string>, 2>& args, const std::array<CliOptions, 2>& options)
{
    // Chosen once before the runs begin, so both use the same core.
    const int core = first_allowed_core();
    std::array<CliRun, 2> runs;
    stallwick::testing::count_true_at_once(2, [&](int i) {
        // Has to come before the run, since the child takes over its affinity at the spawn. Each
        // run writes its own slot of `runs`, so no lock is needed.
        pin_this_thread_to(core);
        runs[i] = home.run(args[i], options[i]);
        return true;
    });
    return runs;
}

void loader_log_on(CliOptions& options, const std::filesystem::path& folder)
{
    std::filesystem::create_directories(folder);
    options.environment["LD_DEBUG"] = "files";
    // The loader takes this as a prefix and adds a dot and the pid, as in loader.1234, so
    // processes do not overwrite each other's logs. It does not create the folder, which therefore
    // has to exist first.
    options.environment["LD_DEBUG_OUTPUT"] = (folder / "loader").string();
}

// Joins every entry of the folder in no set order, so give the logs a folder of their own and
// search the text without relying on which process comes first.
std::string loader_log(const std::filesystem::path& folder)
{
    std::string log;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        log += read_file(entry.path());
    return log;
}

} // namespace stallwick::cli::testing
