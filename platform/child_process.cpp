#include "platform/child_process.hpp"

#include "platform/child_registry.hpp"
#include "platform/spawn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <spawn.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace stallwick::platform {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Executor = asio::any_io_executor;
// The child's pidfd, readable once the child has ended.
using ExitWatch = asio::posix::basic_stream_descriptor<Executor>;
using InputPipe = asio::posix::basic_stream_descriptor<Executor>;
using OutputPipe = asio::basic_readable_pipe<Executor>;

constexpr std::string_view k_secret_prefix = "STALLWICK_SECRET_";
constexpr auto k_as_tuple = asio::as_tuple(asio::use_awaitable);

std::string system_text(int error)
{
    return std::strerror(error);
}

ChildError start_error(int error)
{
    return { error == ENOENT ? ChildErrorKind::not_found : ChildErrorKind::cannot_start, system_text(error) };
}

class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd)
        : m_fd(fd)
    {
    }
    Descriptor(Descriptor&& other) noexcept
        : m_fd(other.release())
    {
    }
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        if (this != &other) {
            close();
            m_fd = other.release();
        }
        return *this;
    }
    ~Descriptor() { close(); }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd = -1;
};

// The parent's ends of the child's streams; input is closed when the child gets no input.
struct Started {
    pid_t pid = -1;
    Descriptor input;
    Descriptor output;
    Descriptor error_output;
};

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup()
    {
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
};

std::expected<std::pair<Descriptor, Descriptor>, ChildError> make_pipe()
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return std::unexpected(ChildError { ChildErrorKind::cannot_start, system_text(errno) });
    return std::pair { Descriptor(ends[0]), Descriptor(ends[1]) };
}

// Standard input is a real pipe, so that a child may open it by name (/dev/stdin), which a
// socket does not allow. Our end does not block: feed() waits for room itself.
std::expected<std::pair<Descriptor, Descriptor>, ChildError> make_input_pipe()
{
    auto ends = make_pipe();
    if (!ends)
        return ends;
    const int flags = ::fcntl(ends->second.get(), F_GETFL);
    if (flags < 0 || ::fcntl(ends->second.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return std::unexpected(ChildError { ChildErrorKind::cannot_start, system_text(errno) });
    return ends;
}

std::expected<Descriptor, ChildError> open_input_file(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(ChildError { ChildErrorKind::input_unreadable, system_text(errno) });
    return Descriptor(fd);
}

std::expected<Descriptor, ChildError> open_output_file(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return std::unexpected(ChildError { ChildErrorKind::output_unwritable, system_text(errno) });
    return Descriptor(fd);
}

// `input_file` and `output_file` are the opened files of the ChildRequest, if any; they stay
// ours and are closed by the caller once the child has its own copies.
std::expected<Started, ChildError> start(const std::filesystem::path& program, const ChildRequest& request,
    const Descriptor& input_file, const Descriptor& output_file)
{
    auto output = make_pipe();
    if (!output)
        return std::unexpected(output.error());
    auto error_output = make_pipe();
    if (!error_output)
        return std::unexpected(error_output.error());
    std::pair<Descriptor, Descriptor> input;
    if (request.input) {
        auto pipe = make_input_pipe();
        if (!pipe)
            return std::unexpected(pipe.error());
        input = std::move(*pipe);
    }

    ChildStreams streams;
    if (input_file.get() >= 0)
        streams.input = input_file.get();
    else if (request.input)
        streams.input = input.first.get();
    // With an output file the captured pipe has no writer in the child and ends at once.
    streams.output = output_file.get() >= 0 ? output_file.get() : output->second.get();
    streams.error_output = error_output->second.get();
    auto pid = spawn_child(program, request.arguments, streams);
    if (!pid)
        return std::unexpected(start_error(pid.error()));
    return Started { *pid, std::move(input.second), std::move(output->first), std::move(error_output->first) };
}

int send_kill(int pidfd)
{
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0));
}

// Kills the child and, through its group, whatever it started. The group is signalled only
// while the child is known to be unreaped (its pidfd still reaches it), so that its number
// cannot yet belong to anyone else. Callers make sure nobody reaps it meanwhile.
void kill_group(int pidfd, pid_t pid)
{
    if (send_kill(pidfd) == 0)
        ::kill(-pid, SIGKILL);
}

// Owns a started child until it has been reaped. Leaving early in any way (an error, the time
// limit, cancellation, the coroutine frame being destroyed) kills the group and reaps it.
class OwnedChild {
public:
    OwnedChild(pid_t pid, ExitWatch exit)
        : m_pid(pid)
        , m_exit(std::move(exit))
    {
    }
    OwnedChild(const OwnedChild&) = delete;
    OwnedChild& operator=(const OwnedChild&) = delete;
    ~OwnedChild()
    {
        if (!m_reaped) {
            kill_group(pidfd(), m_pid);
            (void)reap_child(m_pid);
        }
    }

    pid_t pid() const { return m_pid; }
    int pidfd() { return m_exit.native_handle(); }
    ExitWatch& exit_watch() { return m_exit; }
    // Reaps the child, which has ended; its wait status.
    int reap()
    {
        m_reaped = true;
        return reap_child(m_pid);
    }

private:
    pid_t m_pid;
    ExitWatch m_exit;
    bool m_reaped = false;
};

struct Exchange {
    std::string output;
    std::string error_output;
    error_code output_failure;
    error_code error_output_failure;
    error_code wait_failure;
    bool exited = false;
    int native_status = 0;
};

struct WriteOutcome {
    ssize_t written;
    int error;
};

// One write to the pipe with SIGPIPE blocked in this thread: a reader that has gone gives
// EPIPE here instead of ending the whole program. The SIGPIPE that write raised is taken
// back unless one was already waiting before.
WriteOutcome write_without_sigpipe(int fd, std::string_view bytes)
{
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    const int error = written < 0 ? errno : 0;
    if (error == EPIPE && !was_pending) {
        const timespec no_wait {};
        while (::sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) { }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return { written, error };
}

asio::awaitable<void> feed(InputPipe& input, const std::optional<std::string>& bytes)
{
    if (!bytes)
        co_return;
    // A child that does not read all of it is not a failure of ours; its exit status tells.
    std::string_view rest(*bytes);
    while (!rest.empty()) {
        const auto outcome = write_without_sigpipe(input.native_handle(), rest);
        if (outcome.written > 0) {
            rest.remove_prefix(static_cast<std::size_t>(outcome.written));
            continue;
        }
        if (outcome.error == EINTR)
            continue;
        if (outcome.error != EAGAIN && outcome.error != EWOULDBLOCK)
            break;
        auto [error] = co_await input.async_wait(asio::posix::descriptor_base::wait_write, k_as_tuple);
        if (error)
            break;
    }
    error_code ignored;
    input.close(ignored);
}

asio::awaitable<void> drain(OutputPipe& pipe, std::string& into, error_code& failure)
{
    std::array<char, 16384> chunk;
    for (;;) {
        auto [error, count] = co_await pipe.async_read_some(asio::buffer(chunk), k_as_tuple);
        into.append(chunk.data(), count);
        if (error == asio::error::eof)
            co_return;
        if (error) {
            failure = error;
            co_return;
        }
    }
}

asio::awaitable<void> await_exit(OwnedChild& child, Exchange& exchange)
{
    auto [error] = co_await child.exit_watch().async_wait(asio::posix::descriptor_base::wait_read, k_as_tuple);
    if (error) {
        exchange.wait_failure = error;
        co_return;
    }
    exchange.native_status = child.reap();
    exchange.exited = true;
}

asio::awaitable<void> talk(OwnedChild& child, InputPipe& input, OutputPipe& output, OutputPipe& error_output,
    const std::optional<std::string>& bytes, Exchange& exchange)
{
    using namespace asio::experimental::awaitable_operators;
    co_await (feed(input, bytes) && drain(output, exchange.output, exchange.output_failure)
        && drain(error_output, exchange.error_output, exchange.error_output_failure) && await_exit(child, exchange));
}

// Kills the child the moment the limit passes, so that its streams end and its exit is seen
// even before the exchange has noticed the cancellation.
asio::awaitable<void> expire(asio::steady_timer& timer, OwnedChild& child)
{
    auto [error] = co_await timer.async_wait(k_as_tuple);
    if (!error)
        kill_group(child.pidfd(), child.pid());
}

std::chrono::steady_clock::time_point deadline_after(TimeLimit limit)
{
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    if (limit.is_none() || limit.duration() >= Clock::time_point::max() - now)
        return Clock::time_point::max();
    return now + limit.duration();
}

// "1 second", "90 seconds", "0.7 seconds".
std::string describe(TimeLimit limit)
{
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(limit.duration());
    if (whole == limit.duration())
        return fmt::format("{} second{}", whole.count(), whole.count() == 1 ? "" : "s");
    return fmt::format("{} seconds", std::chrono::duration<double>(limit.duration()).count());
}

ChildResult result_of(Exchange& exchange)
{
    ChildResult result;
    const int status = exchange.native_status;
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    result.output = std::move(exchange.output);
    result.error_output = std::move(exchange.error_output);
    return result;
}

template <class Stream> std::expected<void, ChildError> adopt(Stream& stream, Descriptor& descriptor)
{
    error_code error;
    stream.assign(descriptor.get(), error);
    if (error)
        return std::unexpected(ChildError { ChildErrorKind::io, error.message() });
    descriptor.release();
    return {};
}

std::expected<ExitWatch, ChildError> watch(const Executor& executor, pid_t pid)
{
    Descriptor handle(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (handle.get() < 0)
        return std::unexpected(ChildError { ChildErrorKind::io, system_text(errno) });
    ExitWatch exit(executor);
    if (auto adopted = adopt(exit, handle); !adopted)
        return std::unexpected(adopted.error());
    return exit;
}

struct Streams {
    InputPipe input;
    OutputPipe output;
    OutputPipe error_output;
    explicit Streams(const Executor& executor)
        : input(executor)
        , output(executor)
        , error_output(executor)
    {
    }
};

std::expected<void, ChildError> adopt_all(Streams& streams, Started& started, bool has_input)
{
    if (has_input) {
        if (auto adopted = adopt(streams.input, started.input); !adopted)
            return adopted;
    }
    if (auto adopted = adopt(streams.output, started.output); !adopted)
        return adopted;
    return adopt(streams.error_output, started.error_output);
}

// Index 0: the child ended and both streams did; 1: the time limit passed first.
asio::awaitable<std::size_t> race(OwnedChild& child, Streams& streams, const std::optional<std::string>& bytes,
    asio::steady_timer& timer, Exchange& exchange)
{
    using namespace asio::experimental::awaitable_operators;
    auto first = co_await (
        talk(child, streams.input, streams.output, streams.error_output, bytes, exchange) || expire(timer, child));
    co_return first.index();
}

asio::awaitable<std::expected<ChildResult, ChildError>> run_started(
    Started started, const ChildRequest& request, std::string name)
{
    // Every step runs on one strand: the time limit's kill and the reaping of the child
    // never overlap, which kill_group relies on.
    const Executor strand = asio::make_strand(co_await asio::this_coro::executor);
    auto watched = watch(strand, started.pid);
    if (!watched) {
        // Nothing else knows this child yet, so it is unreaped until reap() below.
        ::kill(-started.pid, SIGKILL);
        (void)reap_child(started.pid);
        co_return std::unexpected(watched.error());
    }
    OwnedChild child(started.pid, std::move(*watched));
    Streams streams(strand);
    if (auto adopted = adopt_all(streams, started, request.input.has_value()); !adopted)
        co_return std::unexpected(adopted.error());
    asio::steady_timer timer(strand);
    timer.expires_at(deadline_after(request.time_limit));

    Exchange exchange;
    std::size_t winner = 0;
    try {
        auto racing
            = platform::spawn(strand, race(child, streams, request.input, timer, exchange), asio::use_awaitable);
        winner = co_await std::move(racing);
    } catch (const std::exception& failure) {
        co_return std::unexpected(ChildError { ChildErrorKind::io, failure.what() });
    }

    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none)
        co_return std::unexpected(ChildError { ChildErrorKind::cancelled, fmt::format("{} was stopped", name) });
    if (winner == 1)
        co_return std::unexpected(ChildError {
            ChildErrorKind::timed_out, fmt::format("{} did not finish in {}", name, describe(request.time_limit)) });
    for (const error_code& failure :
        { exchange.wait_failure, exchange.output_failure, exchange.error_output_failure }) {
        if (failure)
            co_return std::unexpected(ChildError { ChildErrorKind::io, failure.message() });
    }
    co_return result_of(exchange);
}

} // namespace

std::vector<std::string> child_environment()
{
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        if (text.starts_with(k_secret_prefix))
            continue;
        entries.emplace_back(text);
    }
    return entries;
}

// posix_spawn rather than fork: nothing of this program runs in the child before exec, so a
// lock held by another thread at that moment cannot hang it.
std::expected<pid_t, int> spawn_child(
    const std::filesystem::path& program, const std::vector<std::string>& arguments, const ChildStreams& streams)
{
    SpawnSetup setup;
    const int ours[] = { streams.input, streams.output, streams.error_output };
    for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target) {
        if (ours[target] >= 0)
            posix_spawn_file_actions_adddup2(&setup.actions, ours[target], target);
        else
            posix_spawn_file_actions_addopen(
                &setup.actions, target, "/dev/null", target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    }
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
    sigset_t every;
    sigfillset(&every);
    posix_spawnattr_setsigdefault(&setup.attributes, &every);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    auto environment = child_environment();
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    ChildStart start;
    if (start.is_refused())
        return std::unexpected(ECANCELED);
    const int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
    if (rc != 0)
        return std::unexpected(rc);
    start.enter(pid);
    return pid;
}

std::expected<std::filesystem::path, ChildError> find_program(const std::filesystem::path& program)
{
    const std::string& name = program.native();
    if (name.empty())
        return std::unexpected(start_error(ENOENT));
    if (name.find('/') != std::string::npos)
        return program;
    std::string search;
    if (const char* path = std::getenv("PATH"); path != nullptr && *path != '\0') {
        search = path;
    } else {
        search.resize(::confstr(_CS_PATH, nullptr, 0));
        ::confstr(_CS_PATH, search.data(), search.size());
        search.resize(std::strlen(search.c_str()));
    }
    std::string_view rest(search);
    while (!rest.empty() || !search.empty()) {
        const auto colon = rest.find(':');
        const std::filesystem::path folder(rest.substr(0, colon));
        // An empty or relative entry would run programs out of whatever the current folder is.
        if (folder.is_absolute()) {
            auto candidate = folder / program;
            struct stat info { };
            if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)
                && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos)
            break;
        rest.remove_prefix(colon + 1);
    }
    return std::unexpected(start_error(ENOENT));
}

asio::awaitable<std::expected<ChildResult, ChildError>> run_child(ChildRequest request)
{
    if (request.input && request.input_file)
        co_return std::unexpected(
            ChildError { ChildErrorKind::cannot_start, "both input bytes and an input file were given" });
    Descriptor input_file;
    if (request.input_file) {
        auto opened = open_input_file(*request.input_file);
        if (!opened)
            co_return std::unexpected(opened.error());
        input_file = std::move(*opened);
    }
    auto program = find_program(request.program);
    if (!program)
        co_return std::unexpected(program.error());
    Descriptor output_file;
    if (request.output_file) {
        auto opened = open_output_file(*request.output_file);
        if (!opened)
            co_return std::unexpected(opened.error());
        output_file = std::move(*opened);
    }
    auto started = start(*program, request, input_file, output_file);
    input_file.close();
    output_file.close();
    if (!started)
        co_return std::unexpected(started.error());
    co_return co_await run_started(std::move(*started), request, program->filename().string());
}

} // namespace stallwick::platform
