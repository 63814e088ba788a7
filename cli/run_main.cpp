#include "cli/run_main.hpp"

#include "cli/command_line.hpp"
#include "cli/runner.hpp"
#include "cli/visible_errors.hpp"
#include "platform/child_registry.hpp"
#include "platform/run_time.hpp"
#include "platform/run_time_owner.hpp"
#include "platform/stop_notes.hpp"
#include "platform/stop_signals.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fmt/format.h>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <streambuf>
#include <system_error>
#include <unistd.h>

namespace stallwick::cli {

namespace {

namespace asio = boost::asio;

// One thread of the run time parses the arguments; two more start once there is a command to
// run. The command's task runs on a strand of its own, one piece at a time; the other threads
// carry what goes on beside it (a console's relay, say) while it blocks on a prompt, the
// keyring or a console.
constexpr unsigned k_first_threads = 1;
constexpr unsigned k_command_threads = 2;
// The end of a run lets what takes its leave of a peer (a console, a console's bridge closing
// its websocket) finish first, then cancels what the command left running and waits for it.
constexpr platform::RunTimeLimits k_limits { .leave_taking = std::chrono::seconds(10),
    .owned_work = std::chrono::seconds(5) };
// How long the end of a run waits for work it left on the blocking pool.
constexpr std::chrono::seconds k_blocking_patience(10);

// std::cout's buffer for a run: written with write(2), so the first failed write is known
// with its reason; after it nothing more is tried. On a terminal every line goes out at once.
class StandardOutput final : public std::streambuf {
public:
    StandardOutput()
        : m_line_by_line(::isatty(STDOUT_FILENO) == 1)
    {
        reset();
    }
    StandardOutput(const StandardOutput&) = delete;
    StandardOutput& operator=(const StandardOutput&) = delete;

    // The system's reason for the first write that failed, if one did.
    std::optional<int> failure() const { return m_failure; }

protected:
    int_type overflow(int_type c) override
    {
        if (!drain())
            return traits_type::eof();
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
        if (m_line_by_line && traits_type::to_char_type(c) == '\n' && !drain())
            return traits_type::eof();
        return c;
    }

    std::streamsize xsputn(const char* text, std::streamsize count) override
    {
        const auto put = std::streambuf::xsputn(text, count);
        if (m_line_by_line && std::memchr(text, '\n', static_cast<std::size_t>(count)) != nullptr && !drain())
            return 0;
        return put;
    }

    int sync() override { return drain() ? 0 : -1; }

private:
    void reset() { setp(m_buffer.data(), m_buffer.data() + m_buffer.size()); }

    bool drain()
    {
        const char* at = pbase();
        while (!m_failure && at < pptr()) {
            const auto written = ::write(STDOUT_FILENO, at, static_cast<std::size_t>(pptr() - at));
            if (written < 0 && errno == EINTR)
                continue;
            if (written < 0)
                m_failure = errno;
            else
                at += written;
        }
        reset();
        return !m_failure;
    }

    std::array<char, 65536> m_buffer;
    bool m_line_by_line;
    std::optional<int> m_failure;
};

// Flushes standard output; none when everything written reached it, else why not.
std::optional<std::string> unwritten_output(const StandardOutput& out)
{
    std::cout.flush();
    if (auto failure = out.failure())
        return std::string(std::strerror(*failure));
    if (!std::cout.good())
        return std::string("a write failed");
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)
        return std::string(std::strerror(errno));
    return std::nullopt;
}

int status_of_exception(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        std::cerr << "stallwick-cli: " << e.what() << '\n';
    } catch (...) {
        std::cerr << "stallwick-cli: the command ended in an unexpected way\n";
    }
    return k_exit_failed;
}

// How the command's task ended, told to the main thread.
class CommandEnd {
public:
    void ended(std::exception_ptr why)
    {
        const std::lock_guard lock(m_lock);
        failure = std::move(why);
        m_done = true;
        m_changed.notify_all();
    }
    void wait()
    {
        std::unique_lock lock(m_lock);
        m_changed.wait(lock, [this] { return m_done; });
    }
    bool has_ended()
    {
        const std::lock_guard lock(m_lock);
        return m_done;
    }

    // Set by the task before it ends, read once it has.
    int status = k_exit_failed;
    std::exception_ptr failure;

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_done = false;
};

// Ends the program as the signal would have.
[[noreturn]] void end_by_signal(int signal)
{
    std::cout.flush();
    platform::die_by_signal(signal);
}

// What ends a command from outside: Ctrl+C, a polite kill, or closing its terminal, heard on
// the thread of stop signals whatever the run time is doing. The first one cancels the
// command at its source, so that its end is the end a time limit gives (its children killed
// and reaped, what it made removed) before the program ends by the signal after all; one that
// comes once the command has ended, while the end of the run lets what takes its leave of a
// peer finish (a console's tunnel), cancels that work instead. Another one ends the program at
// once: every child it started is killed first, what the first one's clean-up had not
// removed yet is named, and the changes without an outcome are audited as such.
class Stops {
public:
    Stops(asio::io_context& context, CommandEnd& end, std::streambuf& errors)
        : m_context(context)
        , m_end(end)
        , m_errors(errors)
    {
    }

    // The command's task, cancelled at once when a stop came before it started.
    void follow(platform::OwnedTaskHandle command)
    {
        const std::lock_guard lock(m_lock);
        m_command = std::move(command);
        if (m_stopped_by != 0)
            m_command.cancel();
    }

    void first(int signal)
    {
        const std::lock_guard lock(m_lock);
        m_stopped_by = signal;
        m_command.cancel();
        if (m_end.has_ended())
            platform::cancel_owned_work(m_context);
    }

    [[noreturn]] void again(int signal)
    {
        {
            const std::lock_guard lock(m_lock);
            m_again = true;
        }
        // What is unfinished now, before the killing lets the clean-up go on to its end.
        const auto left = platform::left_behind_text();
        platform::kill_every_child(platform::SpawnAfter::refused);
        if (left) {
            const std::string line = fmt::format("stallwick-cli: stopped again: {}\n", *left);
            m_errors.sputn(line.data(), static_cast<std::streamsize>(line.size()));
            m_errors.pubsync();
        }
        platform::tell_owed_outcomes(left ? fmt::format("outcome unknown: stopped again; {}", *left)
                                          : std::string("outcome unknown: stopped again"));
        // A helper that runs apart from the children (an ssh connection master) is told to go;
        // what that started is killed too.
        platform::make_last_calls();
        platform::kill_every_child(platform::SpawnAfter::refused);
        end_by_signal(signal);
    }

    int stopped_by() const { return m_stopped_by; }

    // Ends the program by the first stop's signal, unless a second stop is ending it already:
    // then this thread waits for that end.
    [[noreturn]] void end_by_first()
    {
        std::unique_lock lock(m_lock);
        if (!m_again) {
            lock.unlock();
            end_by_signal(m_stopped_by);
        }
        lock.unlock();
        for (;;)
            ::pause();
    }

private:
    asio::io_context& m_context;
    CommandEnd& m_end;
    std::streambuf& m_errors;
    std::mutex m_lock;
    platform::OwnedTaskHandle m_command; // under the lock
    std::atomic<int> m_stopped_by { 0 };
    bool m_again = false; // under the lock
};

} // namespace

int report_result(const std::expected<void, core::CoreError>& result, std::ostream& err)
{
    if (result)
        return k_exit_ok;
    const auto& error = result.error();
    err << "stallwick-cli: " << error.display_text() << '\n';
    switch (error.kind) {
    case core::CoreErrorKind::needs_confirmation:
        err << "Nothing was changed. Add --yes if that is what you want.\n";
        return k_exit_needs_confirmation;
    case core::CoreErrorKind::read_only:
        return k_exit_read_only;
    default:
        return k_exit_failed;
    }
}

asio::awaitable<int> run_main(std::vector<std::string> args, std::function<void()> before_command)
{
    auto parsed = parse_command_line(args);
    if (!parsed) {
        const auto& exit = parsed.error();
        auto& stream = exit.stream == ExitStream::standard_output ? std::cout : std::cerr;
        stream << exit.text;
        co_return exit.status;
    }
    if (before_command)
        before_command();
    // The runner has dropped the session and all else the command opened when it answers.
    auto result = co_await run_command(std::move(*parsed));
    // The answer goes out before the error line, so the two keep their order on one screen.
    std::cout.flush();
    // A command ended by a stop signal says nothing more: the program ends by the signal.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
        co_return k_exit_failed;
    co_return report_result(result, std::cerr);
}

namespace {

asio::awaitable<void> command_task(std::vector<std::string> args, std::function<void()> before_command, int& status)
{
    status = co_await run_main(std::move(args), std::move(before_command));
}

} // namespace

int run_program(int argc, char** argv)
{
    // A closed standard output shows up as a failed write, never as a killed process.
    std::signal(SIGPIPE, SIG_IGN);
    // Before any thread starts: from here on only the thread of stop signals hears them.
    const sigset_t stop_signals = platform::block_stop_signals();

    auto started = platform::RunTime::start("stallwick-cli", k_first_threads, k_limits);
    if (!started) {
        std::cerr << "stallwick-cli: Failed building the Runtime: " << started.error().message() << '\n';
        platform::unblock_signals(stop_signals);
        return k_exit_no_run_time;
    }
    const std::unique_ptr<platform::RunTime> run_time = std::move(*started);
    auto& context = run_time->context();

    StandardOutput out;
    std::streambuf* const previous = std::cout.rdbuf(&out);
    VisibleErrors errors(std::cerr.rdbuf());
    std::streambuf* const previous_errors = std::cerr.rdbuf(&errors);

    auto start_workers = [&run_time] {
        // With one thread the command still runs; a line on standard error tells why it may be
        // slower.
        if (auto added = run_time->add_workers(k_command_threads); !added)
            std::cerr << "stallwick-cli: a worker thread could not be started: " << added.error().message() << '\n';
    };

    CommandEnd end;
    Stops stops(context, end, errors);
    auto hearing = platform::StopSignalThread::start(
        stop_signals, [&stops](int signal) { stops.first(signal); }, [&stops](int signal) { stops.again(signal); });
    if (!hearing) {
        // The signals then do what they do by default: end the program at once.
        std::cerr << "stallwick-cli: stop signals cannot be heard: " << hearing.error().message() << '\n';
        platform::unblock_signals(stop_signals);
    }
    {
        std::vector<std::string> args(argv, argv + argc);
        stops.follow(
            platform::spawn_owned(asio::make_strand(context), command_task(std::move(args), start_workers, end.status),
                [&end](std::exception_ptr failure) { end.ended(std::move(failure)); }));
    }
    end.wait();
    // After a stop nothing is let take its leave: what the command left (a console's tunnel)
    // is stopped at once, its children killed and reaped, and the blocking jobs hear their stop.
    if (stops.stopped_by() != 0)
        platform::cancel_owned_work(context);
    // Work a provider left behind (an idle connection, a timer) does not hold the run. A stop
    // signal is still heard meanwhile (above).
    run_time->end();
    int status = end.status;
    if (end.failure && stops.stopped_by() == 0)
        status = status_of_exception(end.failure);
    // Work a command left on the blocking pool hands its result to the run time, so the run
    // time goes only once that work has let go of it; work still out after the limit keeps
    // it until the program ends. A stop meanwhile stops that work.
    (void)run_time->wait_for_blocking_jobs(k_blocking_patience);

    const auto lost = unwritten_output(out);
    if (stops.stopped_by() != 0)
        stops.end_by_first();
    // What the thread of stop signals uses goes only once it has ended; a signal after that
    // has its default action.
    if (hearing)
        hearing->reset();
    if (stops.stopped_by() != 0)
        stops.end_by_first();
    std::cout.rdbuf(previous);
    std::cerr.rdbuf(previous_errors);
    platform::unblock_signals(stop_signals);
    if (lost && status == k_exit_ok) {
        std::cerr << "stallwick-cli: the answer could not be written to standard output: " << *lost << '\n';
        status = k_exit_failed;
    }
    return status;
}

} // namespace stallwick::cli
