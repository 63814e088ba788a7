#include "hyperv/ps_session.hpp"

#include "hyperv/answer_framing.hpp"
#include "hyperv/embedded_scripts.hpp"
#include "hyperv/ps_script.hpp"
#include "platform/run_time_owner.hpp"
#include "platform/stop.hpp"
#include "platform/streaming_child.hpp"
#include "platform/text.hpp"
#include "platform/within.hpp"
#include "provider-api/try.hpp"
#include "remote/host_keys.hpp"
#include "remote/run_errors.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <array>
#include <mutex>
#include <random>
#include <variant>

namespace stallwick::hyperv {

namespace asio = boost::asio;
using provider::ProviderError;

namespace {

constexpr auto k_as_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t k_output_chunk = 8192;
constexpr std::size_t k_error_chunk = 4096;

// The error output of one process, shared with its collector.
struct ErrorTail {
    std::mutex mutex;
    std::string text;
    bool closed = false;

    std::string copy()
    {
        std::lock_guard guard(mutex);
        return text;
    }
    // The text in plain words (readable_error_output).
    std::string readable() { return readable_error_output(copy()); }
    bool is_closed()
    {
        std::lock_guard guard(mutex);
        return closed;
    }
};

std::string new_mark()
{
    std::random_device random;
    std::uniform_int_distribution<unsigned> digit(0, 15);
    std::string mark;
    for (int i = 0; i < 32; ++i)
        mark += "0123456789abcdef"[digit(random)];
    return mark;
}

} // namespace

// One ssh child, its streams on the session's event loop, and what was read of it.
struct PsProcess {
    PsProcess(const asio::any_io_executor& executor, std::unique_ptr<platform::StreamingChild> started)
        : child(std::move(started))
        , input(executor)
        , output(executor)
        , error_output(std::make_shared<asio::posix::stream_descriptor>(executor))
    {
    }

    std::unique_ptr<platform::StreamingChild> child;
    asio::local::stream_protocol::socket input;
    asio::posix::stream_descriptor output;
    std::shared_ptr<asio::posix::stream_descriptor> error_output; // shared with its collector
    OutputLines lines; // what was read past the last line
    std::shared_ptr<ErrorTail> tail = std::make_shared<ErrorTail>();
};

namespace {

asio::awaitable<void> collect_ps_stderr(
    std::shared_ptr<asio::posix::stream_descriptor> pipe, std::shared_ptr<ErrorTail> tail)
{
    std::array<char, k_error_chunk> chunk;
    ErrorOutputDecoder decoder;
    for (;;) {
        auto reading = pipe->async_read_some(asio::buffer(chunk), k_as_tuple);
        auto [error, count] = co_await std::move(reading);
        if (count > 0) {
            const auto text = decoder.decode(std::string_view(chunk.data(), count));
            std::lock_guard guard(tail->mutex);
            append_error_output(tail->text, text);
        }
        if (error)
            break;
    }
    const auto rest = decoder.finish();
    std::lock_guard guard(tail->mutex);
    append_error_output(tail->text, rest);
    tail->closed = true;
}

std::expected<std::unique_ptr<PsProcess>, ProviderError> spawn(
    const asio::any_io_executor& executor, const platform::ChildRequest& command)
{
    auto cannot = [](std::string_view why) {
        return std::unexpected(
            ProviderError::unreachable(fmt::format("ssh could not be run on this computer: {}", why)));
    };
    auto started = platform::start_streaming_child(command);
    if (!started)
        return cannot(started.error());
    auto process = std::make_unique<PsProcess>(executor, std::move(*started));
    // The child keeps each descriptor until its wrapper holds it.
    auto& child = *process->child;
    boost::system::error_code failed;
    process->input.assign(asio::local::stream_protocol(), child.input(), failed);
    if (!failed)
        child.take_input();
    if (!failed)
        process->output.assign(child.output(), failed);
    if (!failed)
        child.take_output();
    if (!failed)
        process->error_output->assign(child.error_output(), failed);
    if (!failed)
        child.take_error_output();
    if (failed)
        return cannot(failed.message());
    platform::spawn_owned(executor, collect_ps_stderr(process->error_output, process->tail));
    return process;
}

asio::awaitable<std::expected<std::unique_ptr<PsProcess>, ProviderError>> start_process(
    const remote::RemoteHost& remote)
{
    auto pinning = remote::pin_host_key(remote);
    auto pinned = co_await std::move(pinning);
    SW_CO_TRY(std::move(pinned));
    auto command = SW_CO_TRY(remote::remote_command(remote));
    command.arguments.push_back(ps_loop_command());
    const auto executor = co_await asio::this_coro::executor;
    co_return spawn(executor, command);
}

enum class LineEnd { gone, too_long };

// One line with its line feed. Gone at the end of the output or on a read error; too long
// when more than `room` bytes came without a line feed.
asio::awaitable<std::expected<std::string, LineEnd>> read_line(PsProcess& process, std::size_t room)
{
    std::array<char, k_output_chunk> chunk;
    for (;;) {
        if (auto line = process.lines.next())
            co_return std::move(*line);
        if (process.lines.held() > room)
            co_return std::unexpected(LineEnd::too_long);
        auto reading = process.output.async_read_some(asio::buffer(chunk), k_as_tuple);
        auto [error, count] = co_await std::move(reading);
        process.lines.add(std::string_view(chunk.data(), count));
        if (error && count == 0)
            co_return std::unexpected(LineEnd::gone);
    }
}

// Whatever the process wrote while nobody asked is dropped, so that it cannot pass for the
// next answer. False when the output has ended: the process is gone.
bool drop_unasked_output(PsProcess& process)
{
    process.lines.clear();
    return platform::drop_unread(process.output.native_handle());
}

// An answer read to its end, a process that is gone, or an answer past k_answer_bound.
struct Exchanged {
    std::optional<std::string> answer;
    bool sent = false; // gone only: the script line may have reached the host
    bool too_long = false;
    bool ended = false; // with an answer: the process went after it, before its mark
};

// Writes the script line and the mark line after it, then reads up to the mark and the
// mark script's own end line (answer_framing.hpp).
asio::awaitable<Exchanged> exchange_ps_script(PsProcess& process, std::string lines, std::string mark)
{
    if (process.child->has_ended() || !drop_unasked_output(process))
        co_return Exchanged { std::nullopt, false };
    auto writing = asio::async_write(process.input, asio::buffer(lines), k_as_tuple);
    auto [write_error, written] = co_await std::move(writing);
    if (write_error)
        co_return Exchanged { std::nullopt, false };

    const auto ended = [](LineEnd end) {
        return end == LineEnd::too_long ? Exchanged { std::nullopt, true, true } : Exchanged { std::nullopt, true };
    };
    AnswerCollector collector(std::move(mark));
    // A process that goes once its script has answered in full has answered all the same.
    const auto gone = [&](Exchanged exchanged) {
        if (exchanged.too_long || !collector.complete())
            return exchanged;
        return Exchanged { std::move(collector).answer(), true, false, true };
    };
    for (;;) {
        auto reading = read_line(process, k_answer_bound - collector.size());
        auto line = co_await std::move(reading);
        if (!line)
            co_return gone(ended(line.error()));
        if (!text::is_valid_utf8(*line))
            co_return gone(Exchanged { std::nullopt, true });
        if (collector.take(*line))
            break;
        if (collector.size() > k_answer_bound)
            co_return Exchanged { std::nullopt, true, true };
    }
    for (;;) {
        auto reading = read_line(process, k_answer_bound);
        auto line = co_await std::move(reading);
        if (!line && line.error() == LineEnd::too_long)
            co_return ended(line.error());
        if (!line || is_end_line(*line))
            break;
    }
    co_return Exchanged { std::move(collector).answer(), true };
}

// None when the limit passed first.
asio::awaitable<std::optional<Exchanged>> exchange_within(
    PsProcess& process, std::string lines, std::string mark, std::chrono::seconds limit)
{
    auto exchanging = exchange_ps_script(process, std::move(lines), std::move(mark));
    auto limited = platform::within(std::move(exchanging), limit);
    co_return co_await std::move(limited);
}

// Closes the input and waits at most 5 seconds for the child to end, then briefly for the
// collector to take the last error output. The exit code, 255 when the child did not end.
asio::awaitable<std::optional<int>> let_end(PsProcess& process)
{
    boost::system::error_code ignored;
    process.input.shutdown(asio::socket_base::shutdown_send, ignored);
    const auto step = std::chrono::milliseconds(10);
    auto ending = platform::poll_until(
        std::chrono::steady_clock::now() + std::chrono::seconds(5), [&] { return process.child->has_ended(); }, step);
    co_await std::move(ending);
    auto collecting = platform::poll_until(
        std::chrono::steady_clock::now() + std::chrono::seconds(1), [&] { return process.tail->is_closed(); }, step);
    co_await std::move(collecting);
    co_return process.child->has_ended() ? process.child->exit_code() : std::optional<int>(255);
}

// PowerShell on the host ended after a change's line went to it, without answering: how a
// PowerShell killed on Windows ends, with what its error records say (Windows also writes its
// progress records there, which `tail` no longer holds).
ProviderError powershell_ended(std::optional<int> exit_code, std::string_view tail)
{
    const auto status = exit_code ? fmt::format(" (exit code {})", *exit_code) : std::string();
    const auto said = remote::run_error_message(tail);
    return ProviderError::unreachable(fmt::format("the Hyper-V host's PowerShell ended{} before it answered{}", status,
                                          said.empty() ? std::string() : ": " + said))
        .maybe_made();
}

// A process an earlier run left ended after a change's line went to it, without answering.
// When ssh itself failed (255, or no exit code) its own words may tell that the connection
// went; otherwise PowerShell on the host ended.
ProviderError ended_under_a_change(
    std::optional<int> exit_code, std::string_view tail, const std::optional<std::string>& host)
{
    if (exit_code.value_or(255) == 255) {
        auto error = remote::classify_run_error(exit_code, tail, host, k_powershell_words);
        if (error.kind != provider::ProviderErrorKind::refused)
            return std::move(error).maybe_made();
    }
    return powershell_ended(exit_code, tail);
}

// A process started for this run that ended without answering: what ps_error makes of it (as
// a start that failed: its loop may never have begun), and, for a change whose line went
// while the connection was up, that it may have run.
ProviderError ended_unanswered(
    std::optional<int> exit_code, std::string_view tail, const std::optional<std::string>& host, bool change_sent)
{
    auto error = ps_error(exit_code, "", tail, host).error();
    if (change_sent && remote::is_lost_connection(exit_code, tail, host))
        error.maybe_made();
    else if (!change_sent)
        error.undone();
    return error;
}

} // namespace

PsSession::PsSession() = default;
PsSession::~PsSession() = default;

std::optional<pid_t> PsSession::process_id() const
{
    return m_process ? std::optional<pid_t>(m_process->child->pid()) : std::nullopt;
}

provider::Async<nlohmann::json> PsSession::run(const remote::RemoteHost& remote, std::string_view script,
    const nlohmann::json& arguments, std::chrono::seconds limit, ScriptEffect effect)
{
    const std::string mark = new_mark();
    const std::string lines
        = encode_script(script, arguments) + encode_script(scripts::mark, nlohmann::json { { "mark", mark } });
    const std::string mark_line = "SWMARK:" + mark;

    auto locking = m_lock.lock();
    auto guard = co_await std::move(locking);
    for (int turn = 0; turn < 2; ++turn) {
        const bool was_running = m_process != nullptr;
        if (!was_running) {
            auto starting = start_process(remote);
            auto started = co_await std::move(starting);
            m_process = SW_CO_TRY(std::move(started));
        }
        auto exchanging = exchange_within(*m_process, lines, mark_line, limit);
        auto outcome = co_await std::move(exchanging);
        // A stop ends the exchange as the limit would: the process goes, and the error says
        // whether a change's line had gone to the host.
        const auto state = co_await asio::this_coro::cancellation_state;
        if (platform::stopped(state)) {
            m_process.reset();
            const bool sent = effect == ScriptEffect::changes && (!outcome || outcome->sent);
            co_return std::unexpected(ProviderError::stopped("waiting for the Hyper-V host's answer", sent));
        }
        if (outcome && outcome->answer) {
            const auto tail = m_process->tail->readable();
            if (outcome->ended)
                m_process.reset();
            co_return ps_error(0, *outcome->answer, tail, remote.host);
        }
        if (!outcome) {
            m_process.reset();
            auto late
                = ProviderError::timeout(fmt::format("the Hyper-V host did not answer in {} seconds", limit.count()));
            if (effect == ScriptEffect::changes)
                late.maybe_made();
            co_return std::unexpected(std::move(late));
        }
        if (outcome->too_long) {
            m_process.reset();
            co_return std::unexpected(ProviderError::bad_answer(
                fmt::format("the Hyper-V host's answer is longer than {} MiB", k_answer_bound >> 20)));
        }
        auto process = std::move(m_process);
        auto ending = let_end(*process);
        const auto exit_code = co_await std::move(ending);
        const auto tail = process->tail->readable();
        process.reset();
        if (!was_running)
            co_return std::unexpected(
                ended_unanswered(exit_code, tail, remote.host, outcome->sent && effect == ScriptEffect::changes));
        // The process from before may have ended at any time since its last answer: a new one
        // takes the line unless it is a change that may have run.
        if (!outcome->sent || effect == ScriptEffect::reads)
            continue;
        co_return std::unexpected(ended_under_a_change(exit_code, tail, remote.host));
    }
    co_return std::unexpected(ProviderError::unreachable("the Hyper-V host's PowerShell could not be started"));
}

} // namespace stallwick::hyperv
