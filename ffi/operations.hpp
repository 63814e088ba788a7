#pragma once

// The request dispatcher and its operations. Each operation takes the shared
// state and the parsed request (both outliving it) and answers the "ok" value
// or an error; operations on a connection also take a share of its session,
// which they hold until they end.

#include "ffi/bridge_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

namespace stallwick::ffi {

// An operation's "ok" value: a small answer as an ordered_json tree (its keys
// are sorted as the text is written), a big one as text already written with
// JsonText, so no tree of it is ever built.
class AnswerValue {
public:
    // A null tree; not noexcept, as nlohmann's constructors are not.
    AnswerValue() { }
    AnswerValue(nlohmann::ordered_json tree)
        : m_tree(std::move(tree))
    {
    }
    static AnswerValue written(std::string text)
    {
        AnswerValue value;
        value.m_text = std::move(text);
        return value;
    }

    bool is_written() const { return m_text.has_value(); }
    const nlohmann::ordered_json& tree() const { return m_tree; }
    std::string take_text() && { return std::move(*m_text); }

private:
    nlohmann::ordered_json m_tree;
    std::optional<std::string> m_text;
};

using Answer = boost::asio::awaitable<BridgeResult<AnswerValue>>;
using SessionShare = std::shared_ptr<core::Session>;

// Selects the operation by "op" and runs it.
Answer dispatch(SharedState state, nlohmann::json request);

// The connection whose removal stops the request: the one "open" signs in to, and the one
// each operation on a session works on, but for "apply": a change is let end by itself.
// None for any other request, or one without a "connection" text.
std::optional<std::string> connection_stopped_with(const nlohmann::json& request);
// The connection a "connection_remove" request removes; none for any other request.
std::optional<std::string> connection_removed_by(const nlohmann::json& request);

// Saved connections and sessions.
Answer open_operation(BridgeState& state, const nlohmann::json& request);
Answer close_operation(BridgeState& state, const nlohmann::json& request);
Answer connections_operation(BridgeState& state, const nlohmann::json& request);
Answer connection_add_operation(BridgeState& state, const nlohmann::json& request);
Answer connection_remove_operation(BridgeState& state, const nlohmann::json& request);
Answer set_read_only_operation(BridgeState& state, const nlohmann::json& request);
Answer fingerprint_operation(BridgeState& state, const nlohmann::json& request);
Answer secret_variable_operation(BridgeState& state, const nlohmann::json& request);
Answer copy_guest_operation(BridgeState& state, const nlohmann::json& request);

// Alerts, sending and the report timetable.
Answer alerts_operation(BridgeState& state, const nlohmann::json& request);
Answer alert_ack_operation(BridgeState& state, const nlohmann::json& request);
Answer alert_quiet_operation(BridgeState& state, const nlohmann::json& request);
Answer alert_rules_operation(BridgeState& state, const nlohmann::json& request);
Answer alert_rules_set_operation(BridgeState& state, const nlohmann::json& request);
Answer alert_sending_operation(BridgeState& state, const nlohmann::json& request);
Answer alert_sending_set_operation(BridgeState& state, const nlohmann::json& request);
Answer alert_send_test_operation(BridgeState& state, const nlohmann::json& request);
Answer timed_reports_operation(BridgeState& state, const nlohmann::json& request);
Answer timed_reports_set_operation(BridgeState& state, const nlohmann::json& request);

// Reads of one open connection.
Answer guest_operation(SessionShare session, const nlohmann::json& request);
Answer config_operation(SessionShare session, const nlohmann::json& request);
Answer snapshots_operation(SessionShare session, const nlohmann::json& request);
Answer hardware_operation(SessionShare session, const nlohmann::json& request);
Answer tasks_operation(SessionShare session, const nlohmann::json& request);
Answer networks_operation(SessionShare session, const nlohmann::json& request);
Answer media_operation(SessionShare session, const nlohmann::json& request);
Answer backups_operation(SessionShare session, const nlohmann::json& request);
Answer next_guest_id_operation(SessionShare session, const nlohmann::json& request);
Answer inventory_operation(BridgeState& state, SessionShare session, const nlohmann::json& request);
Answer history_operation(BridgeState& state, SessionShare session, const nlohmann::json& request);
Answer report_operation(BridgeState& state, SessionShare session, const nlohmann::json& request);

// Changes.
Answer apply_operation(BridgeState& state, SessionShare session, const nlohmann::json& request);

// Consoles.
Answer console_open_operation(BridgeState& state, SessionShare session, const nlohmann::json& request);
Answer console_close_operation(BridgeState& state, const nlohmann::json& request);

} // namespace stallwick::ffi
