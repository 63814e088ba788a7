#include "ffi/request_task.hpp"

#include "ffi/json_text.hpp"
#include "ffi/operations.hpp"
#include "platform/spawn.hpp"
#include "platform/stop.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace stallwick::ffi {

namespace asio = boost::asio;
using nlohmann::json;
using Json = nlohmann::ordered_json;

namespace {

// How long a removal waits for the stopped requests of its connection to end.
constexpr std::chrono::milliseconds k_stop_patience(5000);

// The error of a request stopped while its operation failed of the stop without saying so (a
// connection cut under it reads as a server out of reach); a change sent by then is named.
Json stopped_value(const core::CoreError& error)
{
    std::string text(k_stopped_text);
    if (error.may_have_run())
        text += "; the change was sent and may still be made on the host";
    return Json { { "kind", "config" }, { "text", std::move(text) } };
}

} // namespace

Json error_value(const core::CoreError& error)
{
    const std::string text
        = error.kind == core::CoreErrorKind::needs_confirmation ? error.detail : error.display_text();
    return Json { { "kind", error.kind_name() }, { "text", text } };
}

Json internal_answer(std::uint64_t id)
{
    return Json { { "error", { { "kind", "internal" }, { "text", k_internal_text } } }, { "id", id } };
}

void send_answer(CallbackSink& sink, std::uint64_t id, const Json& answer)
{
    if (!sink.emit(answer))
        sink.emit(internal_answer(id));
}

void send_ok(CallbackSink& sink, std::uint64_t id, AnswerValue&& value)
{
    std::string text;
    if (value.is_written()) {
        // The answer's own text gets the frame around it, in place.
        text = std::move(value).take_text();
        text.insert(0, fmt::format(R"({{"id":{},"ok":)", id));
        text.push_back('}');
    } else {
        JsonText out;
        out.begin_object();
        out.key("id");
        out.whole(id);
        out.key("ok");
        out.tree(value.tree());
        out.end_object();
        text = std::move(out).take();
    }
    if (!sink.emit_text(text))
        sink.emit(internal_answer(id));
}

asio::awaitable<void> run_request(json request, std::uint64_t id, SharedState state,
    std::shared_ptr<RunningRequests> running, RunningRequests::Key key)
{
    const std::shared_ptr<CallbackSink> sink = state->sink;
    if (request.is_discarded()) {
        const Json answer
            = { { "error", { { "kind", "config" }, { "text", "request: not valid JSON" } } }, { "id", id } };
        send_answer(*sink, id, answer);
        co_return;
    }
    // Nothing of a connection that is being removed may go on meanwhile: its sign-in, its reads
    // and its consoles' openings end first, so that none of them stores a session or starts
    // another ssh after the removal.
    if (const auto removed = connection_removed_by(request)) {
        auto stopping = running->stop_connection(*removed, key, k_stop_patience);
        (void)co_await std::move(stopping);
    }
    // The operation runs as a task of its own, so a failure inside it ends
    // that task only and this one can still answer. A stop of this task reaches it too.
    const auto executor = co_await asio::this_coro::executor;
    auto dispatching
        = platform::spawn(executor, dispatch(state, std::move(request)), asio::as_tuple(asio::use_awaitable));
    auto [failure, result] = co_await std::move(dispatching);
    if (failure) {
        const auto cancellation = co_await asio::this_coro::cancellation_state;
        if (platform::stopped(cancellation))
            send_answer(
                *sink, id, Json { { "error", { { "kind", "config" }, { "text", k_stopped_text } } }, { "id", id } });
        else
            sink->emit(internal_answer(id));
        co_return;
    }
    if (result) {
        send_ok(*sink, id, std::move(*result));
        co_return;
    }
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    const bool stopped = platform::stopped(cancellation) && !result.error().was_stopped();
    send_answer(*sink, id,
        Json { { "error", stopped ? stopped_value(result.error()) : error_value(result.error()) }, { "id", id } });
}

} // namespace stallwick::ffi
