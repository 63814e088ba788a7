#include "cli/run_main.hpp"

#include "cli/command_line.hpp"
#include "cli/runner.hpp"
#include "platform/blocking.hpp"
#include "platform/leave_taking.hpp"
#include "platform/strands.hpp"

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fmt/format.h>
#include <iostream>
#include <memory>
#include <optional>
#include <streambuf>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace stallwick::cli {

namespace {

namespace asio = boost::asio;

// The main thread and two workers. The command's task runs on a strand of its own, one piece
// at a time; the other threads carry what goes on beside it (a console's relay, say) while it
// blocks on a prompt, the keyring or a console. The workers start only once there is a
// command to run, so help, version and usage errors cost no thread.
constexpr unsigned k_run_threads = 3;
// How long the end of a run waits for work it left on the blocking pool.
constexpr std::chrono::seconds k_blocking_patience(10);
// How long the end of a run lets a task that was left running take its leave of its peer
// (a console's bridge closing its websocket).
constexpr std::chrono::seconds k_leave_patience(10);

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
    co_return report_result(result, std::cerr);
}

int run_program(int argc, char** argv)
{
    // A closed standard output shows up as a failed write, never as a killed process.
    std::signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<asio::io_context> context;
    try {
        context = std::make_unique<asio::io_context>(static_cast<int>(k_run_threads));
    } catch (const std::system_error& e) {
        std::cerr << "stallwick-cli: Failed building the Runtime: " << e.what() << '\n';
        return k_exit_no_run_time;
    }

    StandardOutput out;
    std::streambuf* const previous = std::cout.rdbuf(&out);

    // Runs on the main thread, before anything else can reach the context from another one.
    std::vector<std::jthread> workers;
    auto start_workers = [&] {
        try {
            for (unsigned i = 1; i < k_run_threads; ++i)
                workers.emplace_back([&context] { context->run(); });
        } catch (const std::system_error& e) {
            // Without workers the main thread alone still carries the command, so the run
            // goes on; a line on standard error tells why it may be slower.
            std::cerr << "stallwick-cli: a worker thread could not be started: " << e.code().message() << '\n';
        }
    };

    int status = k_exit_failed;
    std::vector<std::string> args(argv, argv + argc);
    platform::spawn_task(
        *context, run_main(std::move(args), start_workers), [&](const std::exception_ptr& failure, int answer) {
            status = failure ? status_of_exception(failure) : answer;
            // Work a provider left behind (an idle connection, a timer) does not hold the run.
            context->stop();
        });
    context->run();
    workers.clear();
    (void)platform::let_leave_takings_finish(*context, k_leave_patience);
    // Work a command left on the blocking pool hands its result to this context, so
    // the context goes only once that work has let go of it; work still out after
    // the limit keeps it until the program ends.
    if (!platform::wait_for_blocking_jobs(*context, k_blocking_patience))
        (void)context.release();

    const auto lost = unwritten_output(out);
    std::cout.rdbuf(previous);
    if (lost && status == k_exit_ok) {
        std::cerr << "stallwick-cli: the answer could not be written to standard output: " << *lost << '\n';
        status = k_exit_failed;
    }
    return status;
}

} // namespace stallwick::cli
