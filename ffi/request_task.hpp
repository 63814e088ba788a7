#pragma once

// One request from its text to its one answer.

#include "ffi/bridge_state.hpp"
#include "ffi/operations.hpp"
#include "ffi/running_requests.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace stallwick::ffi {

inline constexpr std::string_view k_internal_text = "Stallwick hit an internal error handling this request";
// The answer of a request that was stopped before its operation could answer.
inline constexpr std::string_view k_stopped_text = "the request was stopped";

// {"kind", "text"} of an error: the core's kind name, and its text (the bare
// reason for needs_confirmation).
nlohmann::ordered_json error_value(const core::CoreError& error);
// {"error": {"kind": "internal", ...}, "id": id}.
nlohmann::ordered_json internal_answer(std::uint64_t id);

// Runs the dispatcher on the parsed request (discarded: not JSON) as a task of its own and
// sends the one answer: {"id", "ok"}, {"error", "id"}, or internal when that task failed.
// A request stopped (bridge_cancel, the removal of its connection) answers what its operation
// answered when that says it was stopped, else config k_stopped_text (naming a change that may
// have been made). A "connection_remove" first stops the requests tied to its connection and
// waits for their end.
boost::asio::awaitable<void> run_request(nlohmann::json request, std::uint64_t id, SharedState state,
    std::shared_ptr<RunningRequests> running, RunningRequests::Key key);

// Sends an answer, or the internal error in its place when it cannot be sent whole.
void send_answer(CallbackSink& sink, std::uint64_t id, const nlohmann::ordered_json& answer);
// Sends {"id": id, "ok": value} so.
void send_ok(CallbackSink& sink, std::uint64_t id, AnswerValue&& value);

} // namespace stallwick::ffi
