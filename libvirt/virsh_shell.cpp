#include "libvirt/virsh_shell.hpp"

#include "platform/within.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>

namespace stallwick::libvirt {

using remote::RunFinished;
using remote::RunNotStarted;
using remote::RunOutcome;
using remote::RunTooLate;

namespace asio = boost::asio;

namespace {

constexpr auto k_as_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t k_chunk = 16384;

std::string done_output_line(std::string_view marker)
{
    return fmt::format("{} done\n", marker);
}

std::string error_line(std::string_view marker, std::string_view word)
{
    return fmt::format("error: {} {}\n", marker, word);
}

enum class Reading : std::uint8_t { found, ended, too_long, halted };

// Reads one stream of an exchange onto `text` until `needle` stands in it, the stream ends,
// or the text passes k_shell_answer_bound. Either stream passing the bound ends both
// readings at once (`too_long`, shared by the two, which run on one strand): the shell is
// dropped whatever the other stream still holds back. Each byte is searched about once.
asio::awaitable<Reading> read_until(asio::posix::stream_descriptor& stream, asio::posix::stream_descriptor& other,
    std::string& text, std::string needle, bool& too_long)
{
    std::array<char, k_chunk> chunk;
    std::size_t searched = 0;
    for (;;) {
        if (text.find(needle, searched) != std::string::npos)
            co_return Reading::found;
        searched = text.size() >= needle.size() ? text.size() - needle.size() + 1 : 0;
        if (text.size() > k_shell_answer_bound) {
            too_long = true;
            boost::system::error_code ignored;
            other.cancel(ignored);
            co_return Reading::too_long;
        }
        if (too_long)
            co_return Reading::halted;
        auto reading = stream.async_read_some(asio::buffer(chunk), k_as_tuple);
        auto [error, count] = co_await std::move(reading);
        text.append(chunk.data(), count);
        if (error && count == 0)
            co_return too_long ? Reading::halted : Reading::ended;
    }
}

struct Streams {
    std::string output;
    std::string error_output;
};

enum class Exchanged : std::uint8_t {
    not_sent, // the shell had ended, or nothing of the request could be written
    answered, // both "M done" lines came
    ended, // a stream ended first
    too_long, // a stream passed k_shell_answer_bound
};

struct Exchange {
    Exchanged how = Exchanged::not_sent;
    Streams streams;
};

// A shell's descriptors on the event loop at hand for one exchange, handed back unclosed.
struct ShellStreams {
    ShellStreams(const asio::any_io_executor& executor, const platform::StreamingChild& child)
        : input(executor)
        , output(executor)
        , error_output(executor)
    {
        boost::system::error_code failed;
        input.assign(asio::local::stream_protocol(), child.input(), failed);
        if (!failed)
            output.assign(child.output(), failed);
        if (!failed)
            error_output.assign(child.error_output(), failed);
        usable = !failed;
    }
    ShellStreams(const ShellStreams&) = delete;
    ShellStreams& operator=(const ShellStreams&) = delete;
    ~ShellStreams()
    {
        boost::system::error_code ignored;
        if (input.is_open())
            input.release(ignored);
        if (output.is_open())
            output.release();
        if (error_output.is_open())
            error_output.release();
    }

    asio::local::stream_protocol::socket input;
    asio::posix::stream_descriptor output;
    asio::posix::stream_descriptor error_output;
    bool usable = false;
};

// One request on one shell. A shell that ran requests before is first checked to be alive
// and cleared of what it wrote on its own since.
asio::awaitable<Exchange> exchange_once(
    platform::StreamingChild& child, std::string request, std::string marker, bool reused)
{
    using namespace asio::experimental::awaitable_operators;
    if (reused
        && (child.has_ended() || !platform::drop_unread(child.output())
            || !platform::drop_unread(child.error_output())))
        co_return Exchange {};
    ShellStreams streams(co_await asio::this_coro::executor, child);
    if (!streams.usable)
        co_return Exchange { .how = Exchanged::ended, .streams = {} };
    auto writing = asio::async_write(streams.input, asio::buffer(request), k_as_tuple);
    auto [write_error, written] = co_await std::move(writing);
    if (write_error && written == 0 && reused)
        co_return Exchange {};

    Exchange exchange;
    bool too_long = false;
    auto reading_output
        = read_until(streams.output, streams.error_output, exchange.streams.output, done_output_line(marker), too_long);
    auto reading_errors = read_until(
        streams.error_output, streams.output, exchange.streams.error_output, error_line(marker, "done"), too_long);
    auto both = std::move(reading_output) && std::move(reading_errors);
    const auto [output, errors] = co_await std::move(both);
    if (too_long)
        exchange.how = Exchanged::too_long;
    else if (output == Reading::found && errors == Reading::found)
        exchange.how = Exchanged::answered;
    else
        exchange.how = Exchanged::ended;
    co_return exchange;
}

// None when the limit passed first.
asio::awaitable<std::optional<Exchange>> exchange_within(
    platform::StreamingChild& child, std::string request, std::string marker, bool reused, platform::TimeLimit limit)
{
    auto exchanging = exchange_once(child, std::move(request), std::move(marker), reused);
    if (limit.is_none())
        co_return co_await std::move(exchanging);
    auto limited = platform::within(std::move(exchanging), limit.duration());
    co_return co_await std::move(limited);
}

// True when the kept virsh said it could not connect again after libvirt went away: it stays
// without a connection, and starts no session daemon (virsh_runner.cpp), which a virsh of its
// own would.
bool failed_to_reconnect(std::string_view error_output)
{
    constexpr std::string_view k_failed = "error: Failed to reconnect to the hypervisor";
    return error_output.starts_with(k_failed) || error_output.find(fmt::format("\n{}", k_failed)) != error_output.npos;
}

// The text without what a kept virsh says of itself and no run of its own would: that it
// cannot make its history folder, and that it connected again after libvirt went away in
// between (the command then runs as on a new connection).
std::string without_shell_notices(std::string_view text)
{
    const std::string folder = fmt::format("'{}/", k_shell_cache_home);
    std::string kept;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
        text.remove_prefix(line.size());
        const bool notice
            = line.find(folder) != std::string_view::npos || line.starts_with("error: Reconnected to the hypervisor");
        if (!notice)
            kept += line;
    }
    return kept;
}

platform::TimeLimit remaining(platform::TimeLimit limit, std::chrono::steady_clock::time_point began)
{
    if (limit.is_none())
        return limit;
    const auto spent = std::chrono::steady_clock::now() - began;
    return std::max(limit.duration() - spent, platform::TimeLimit::Duration::zero());
}

} // namespace

bool shell_can_take(std::string_view batch_line)
{
    return std::all_of(batch_line.begin(), batch_line.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

std::string shell_request_text(std::string_view batch_line, std::string_view marker)
{
    return fmt::format("echo --err {0} begin\n{1}\necho --err {0} done ; echo {0} done ; echo\n", marker, batch_line);
}

ShellAnswer shell_answer(std::string_view output, std::string_view error_output, std::string_view marker)
{
    ShellAnswer answer;
    const auto start = output.find(fmt::format("{} start\n", marker));
    if (start != std::string_view::npos) {
        const auto done = output.find(done_output_line(marker), start);
        answer.output = output.substr(start, done == std::string_view::npos ? output.npos : done - start);
    }
    const std::string begin_line = error_line(marker, "begin");
    const auto begin = error_output.find(begin_line);
    const std::size_t from = begin == std::string_view::npos ? 0 : begin + begin_line.size();
    const auto done = error_output.find(error_line(marker, "done"), from);
    answer.error_output = without_shell_notices(
        error_output.substr(from, done == std::string_view::npos ? error_output.npos : done - from));
    return answer;
}

// Held by the request that starts the set's first shell (wait_to_start), however it ends.
struct VirshShells::FirstStart {
    explicit FirstStart(VirshShells& shells)
        : shells(shells)
    {
    }
    FirstStart(const FirstStart&) = delete;
    FirstStart& operator=(const FirstStart&) = delete;
    ~FirstStart()
    {
        if (held)
            shells.first_start_ended(answered);
    }

    VirshShells& shells;
    bool held = false;
    bool answered = false;
};

struct VirshShells::Shell {
    std::unique_ptr<platform::StreamingChild> child;
    VirshLocale locale;
};

// A place among the set's shells while a request runs. The shell goes back to the set only
// when kept; otherwise it is ended with the lease.
class VirshShells::Lease {
public:
    Lease(VirshShells& shells, std::unique_ptr<Shell> taken)
        : shell(std::move(taken))
        , m_shells(shells)
    {
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease()
    {
        if (m_held) {
            shell.reset();
            m_shells.release_slot();
        }
    }
    void keep()
    {
        m_held = false;
        m_shells.give_back(std::move(shell));
    }

    std::unique_ptr<Shell> shell;

private:
    VirshShells& m_shells;
    bool m_held = true;
};

VirshShells::VirshShells() = default;

VirshShells::~VirshShells() = default;

std::size_t VirshShells::idle() const
{
    std::lock_guard guard(m_mutex);
    return m_idle.size();
}

std::unique_ptr<VirshShells::Shell> VirshShells::take(VirshLocale locale, bool& may_start)
{
    std::unique_ptr<Shell> dropped; // ended outside the lock
    std::lock_guard guard(m_mutex);
    may_start = false;
    const auto fits = [&](const std::unique_ptr<Shell>& shell) { return shell->locale == locale; };
    if (auto found = std::find_if(m_idle.begin(), m_idle.end(), fits); found != m_idle.end()) {
        auto shell = std::move(*found);
        m_idle.erase(found);
        ++m_in_use;
        return shell;
    }
    if (m_in_use + m_idle.size() >= k_most) {
        if (m_idle.empty())
            return nullptr;
        // Room is made by ending a shell of the other locale.
        dropped = std::move(m_idle.front());
        m_idle.erase(m_idle.begin());
    }
    ++m_in_use;
    may_start = true;
    return nullptr;
}

void VirshShells::give_back(std::unique_ptr<Shell> shell)
{
    std::lock_guard guard(m_mutex);
    m_idle.push_back(std::move(shell));
    --m_in_use;
}

void VirshShells::release_slot()
{
    std::lock_guard guard(m_mutex);
    --m_in_use;
}

// While the set has no shell that answered, one shell starts at a time: over ssh the first one
// sets up the session's shared connection, which the others would otherwise each open anew.
asio::awaitable<bool> VirshShells::wait_to_start(std::chrono::steady_clock::time_point deadline, FirstStart& first)
{
    auto waiting = platform::poll_until(deadline, [&] {
        std::lock_guard guard(m_mutex);
        if (m_connected)
            return true;
        if (m_first_starting)
            return false;
        m_first_starting = true;
        first.held = true;
        return true;
    });
    co_return co_await std::move(waiting);
}

asio::awaitable<bool> VirshShells::wait_while_first_starts(std::chrono::steady_clock::time_point deadline)
{
    auto waiting = platform::poll_until(deadline, [&] {
        std::lock_guard guard(m_mutex);
        return m_connected || !m_first_starting;
    });
    co_return co_await std::move(waiting);
}

void VirshShells::first_start_ended(bool answered)
{
    std::lock_guard guard(m_mutex);
    m_first_starting = false;
    m_connected = m_connected || answered;
}

asio::awaitable<std::optional<RunOutcome>> VirshShells::exchange(const platform::ChildRequest& start,
    std::string batch_line, std::string marker, platform::TimeLimit limit, VirshLocale locale)
{
    const auto began = std::chrono::steady_clock::now();
    bool may_start = false;
    const auto deadline = limit.is_none() ? std::chrono::steady_clock::time_point::max() : began + limit.duration();
    auto found = take(locale, may_start);
    if (!found && !may_start) {
        // All busy while the first one is still starting: a run of its own now would open a
        // connection of its own, so it waits for the first one's.
        auto waiting = wait_while_first_starts(deadline);
        if (!co_await std::move(waiting))
            co_return RunOutcome { RunTooLate {} };
        found = take(locale, may_start);
        if (!found && !may_start)
            co_return std::nullopt;
    }
    Lease lease(*this, std::move(found));
    const std::string request = shell_request_text(batch_line, marker);

    for (int turn = 0; turn < 2; ++turn) {
        const bool reused = lease.shell != nullptr;
        FirstStart first_start(*this);
        if (!reused) {
            auto waiting = wait_to_start(deadline, first_start);
            if (!co_await std::move(waiting))
                co_return RunOutcome { RunTooLate {} };
            auto started = platform::start_streaming_child(start);
            if (!started)
                co_return RunOutcome { RunNotStarted { .system_error = started.error() } };
            lease.shell = std::make_unique<Shell>(Shell { std::move(*started), locale });
        }
        auto exchanging
            = exchange_within(*lease.shell->child, request, std::string(marker), reused, remaining(limit, began));
        auto outcome = co_await std::move(exchanging);
        if (!outcome)
            co_return RunOutcome { RunTooLate {} };
        switch (outcome->how) {
        case Exchanged::not_sent:
            lease.shell.reset();
            continue;
        case Exchanged::answered: {
            first_start.answered = true;
            auto answer = shell_answer(outcome->streams.output, outcome->streams.error_output, marker);
            if (failed_to_reconnect(answer.error_output))
                co_return std::nullopt; // dropped, as one that ended
            const int code = answer.output.empty() ? 1 : 0;
            lease.keep();
            co_return RunOutcome { RunFinished { .exit_code = code,
                .output = std::move(answer.output),
                .error_output = std::move(answer.error_output) } };
        }
        case Exchanged::ended:
        case Exchanged::too_long:
            // Dropped: what a shell that ended or wrote past the bound said is no answer to the
            // request, which the caller runs on its own.
            co_return std::nullopt;
        }
    }
    co_return std::nullopt;
}

} // namespace stallwick::libvirt
