#include "core/blocking.hpp"
#include "core/copy_guest.hpp"
#include "core/open_session.hpp"
#include "core/probe.hpp"
#include "ffi/answer_records.hpp"
#include "ffi/operations.hpp"
#include "ffi/request_values.hpp"
#include "provider-api/try.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stallwick::ffi {

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using Json = nlohmann::ordered_json;

using Plain = Answer (*)(BridgeState&, const json&);
using OnSession = Answer (*)(SessionShare, const json&);
using OnStateAndSession = Answer (*)(BridgeState&, SessionShare, const json&);

struct PlainOperation {
    std::string_view name;
    Plain run;
};
struct SessionOperation {
    std::string_view name;
    OnSession run = nullptr;
    OnStateAndSession run_with_state = nullptr;
};

constexpr PlainOperation k_plain[] = {
    { "open", open_operation },
    { "close", close_operation },
    { "connections", connections_operation },
    { "connection_add", connection_add_operation },
    { "connection_remove", connection_remove_operation },
    { "set_read_only", set_read_only_operation },
    { "fingerprint", fingerprint_operation },
    { "secret_variable", secret_variable_operation },
    { "copy_guest", copy_guest_operation },
    { "alerts", alerts_operation },
    { "alert_ack", alert_ack_operation },
    { "alert_quiet", alert_quiet_operation },
    { "alert_rules", alert_rules_operation },
    { "alert_rules_set", alert_rules_set_operation },
    { "alert_sending", alert_sending_operation },
    { "alert_sending_set", alert_sending_set_operation },
    { "alert_send_test", alert_send_test_operation },
    { "timed_reports", timed_reports_operation },
    { "timed_reports_set", timed_reports_set_operation },
    { "console_close", console_close_operation },
};

constexpr SessionOperation k_on_session[] = {
    { "guest", guest_operation },
    { "tasks", tasks_operation },
    { "media", media_operation },
    { "networks", networks_operation },
    { "hardware", hardware_operation },
    { "config", config_operation },
    { "snapshots", snapshots_operation },
    { "backups", backups_operation },
    { "next_guest_id", next_guest_id_operation },
    { "apply", nullptr, apply_operation },
    { "inventory", nullptr, inventory_operation },
    { "history", nullptr, history_operation },
    { "report", nullptr, report_operation },
    { "console_open", nullptr, console_open_operation },
};

// Keys the secret keeper uses for itself; a connection of such a name would
// have its secret overwrite (or be overwritten by) another one.
bool is_keeper_key(std::string_view name)
{
    return name == core::k_mail_password_key || name.ends_with("#console");
}

// Forgets what a removed connection leaves behind, on the blocking pool (the database and the
// keyring both block): its readings first, so that a keyring that does not answer cannot keep
// them; then its secrets, each within the keyring's time limit. Answers what could not be
// removed, the secrets' clauses first.
std::vector<std::string> forget_removed_connection(
    BridgeState& state, const core::ConnectionProfile& profile, const std::stop_token& stop)
{
    std::optional<std::string> readings_note;
    if (state.store) {
        if (auto forgotten = state.store->forget_connection(profile.name); !forgotten)
            readings_note = fmt::format("the readings and alerts of \"{}\" could not be forgotten: {}", profile.name,
                forgotten.error().display_text());
    }
    auto notes = core::remove_connection_secrets(*state.secrets, profile.name, profile.provider, stop);
    if (readings_note)
        notes.push_back(std::move(*readings_note));
    return notes;
}

// The request's text member of that key, if it has one.
std::optional<std::string> text_member(const json& request, const char* key)
{
    if (!request.is_object())
        return std::nullopt;
    const auto found = request.find(key);
    if (found == request.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

} // namespace

std::optional<std::string> connection_stopped_with(const json& request)
{
    const auto op = text_member(request, "op");
    if (!op)
        return std::nullopt;
    bool stops = *op == "open";
    for (const auto& operation : k_on_session)
        stops = stops || (operation.name == *op && operation.name != "apply");
    if (!stops)
        return std::nullopt;
    return text_member(request, "connection");
}

std::optional<std::string> connection_removed_by(const json& request)
{
    if (text_member(request, "op") != "connection_remove")
        return std::nullopt;
    return text_member(request, "connection");
}

Answer dispatch(SharedState state, json request)
{
    auto op = SW_CO_TRY(read_text_field(request, "op"));
    for (const auto& operation : k_plain) {
        if (operation.name == op) {
            auto running = operation.run(*state, request);
            co_return co_await std::move(running);
        }
    }
    auto name = SW_CO_TRY(read_text_field(request, "connection"));
    auto session = SW_CO_TRY(session_of(*state, name));
    for (const auto& operation : k_on_session) {
        if (operation.name != op)
            continue;
        if (operation.run) {
            auto running = operation.run(session, request);
            co_return co_await std::move(running);
        }
        auto running = operation.run_with_state(*state, session, request);
        co_return co_await std::move(running);
    }
    co_return std::unexpected(request_error("unknown op"));
}

Answer open_operation(BridgeState& state, const json& request)
{
    auto name = SW_CO_TRY(read_text_field(request, "connection"));
    auto finding = core::run_blocking([&] { return core::find_profile(state.connections_path, name); });
    auto found = co_await std::move(finding);
    auto profile = SW_CO_TRY(std::move(found));
    // Only the Proxmox kinds sign in with a stored secret; libvirt and Hyper-V use the
    // user's SSH key and the demo lab none, so those open without a keyring.
    std::optional<std::string> secret;
    if (profile.provider == provider::ProviderKind::proxmox || profile.provider == provider::ProviderKind::pbs) {
        auto reading
            = core::run_blocking([&](const std::stop_token& stop) { return state.secrets->read_secret(name, stop); });
        auto read = co_await std::move(reading);
        secret = SW_CO_TRY(std::move(read));
    }
    std::shared_ptr<core::Session> session = SW_CO_TRY(core::open_session(profile, std::move(secret), state.audit));

    auto asking = session->info();
    auto asked = co_await std::move(asking);
    const auto info = SW_CO_TRY(std::move(asked));
    auto listing = session->capabilities();
    auto capabilities = co_await std::move(listing);

    const bool read_only = session->is_read_only();
    std::shared_ptr<core::Session> replaced;
    {
        std::lock_guard lock(state.sessions_lock);
        auto& slot = state.sessions[name];
        replaced = std::move(slot);
        slot = std::move(session);
    }
    co_return Json {
        { "capabilities", json_value(capabilities) },
        { "read_only", read_only },
        { "server", json_value(info) },
    };
}

Answer close_operation(BridgeState& state, const json& request)
{
    auto name = SW_CO_TRY(read_text_field(request, "connection"));
    close_connection(state, name);
    co_return Json(nullptr);
}

Answer connections_operation(BridgeState& state, const json&)
{
    // The file is read on the blocking pool (its lock may be held by another program); the
    // flags are then all taken under one hold of the session map's lock, so no open or close
    // changes them half-way.
    auto listing = core::run_blocking([&] { return core::list_profiles(state.connections_path); });
    auto listed = co_await std::move(listing);
    auto profiles = SW_CO_TRY(std::move(listed));
    auto list = Json::array();
    std::lock_guard lock(state.sessions_lock);
    for (const auto& profile : profiles) {
        auto form = json_of(profile);
        form["connected"] = state.sessions.contains(profile.name);
        list.push_back(std::move(form));
    }
    co_return list;
}

Answer connection_add_operation(BridgeState& state, const json& request)
{
    auto read = SW_CO_TRY(read_record<core::ConnectionProfile>(request, "profile", read_profile));
    auto profile = SW_CO_TRY(core::check_profile(std::move(read)));
    if (is_keeper_key(profile.name))
        co_return std::unexpected(core::CoreError::config(
            fmt::format("\"{}\" is a name Stallwick keeps for its own secrets; choose another", profile.name)));
    auto looking = core::run_blocking([&] { return core::find_profile(state.connections_path, profile.name); });
    auto looked = co_await std::move(looking);
    if (looked)
        co_return std::unexpected(
            core::CoreError::config(fmt::format("a connection called \"{}\" already exists", profile.name)));
    const bool has_secret
        = profile.provider == provider::ProviderKind::proxmox || profile.provider == provider::ProviderKind::pbs;
    std::optional<std::string> secret;
    if (has_secret)
        secret = SW_CO_TRY(read_text_field(request, "secret"));
    // A secret given in the environment is read from there whenever the connection is opened:
    // nothing is stored, so no keyring is needed.
    const auto variable = has_secret ? state.secrets->secret_variable(profile.name) : std::nullopt;
    if (variable)
        secret.reset();
    // Saved, then its secret stored; a secret that cannot be stored takes the connection out again.
    auto adding = core::run_blocking([&](const std::stop_token& stop) {
        auto added = core::add_profile_with_secret(state.connections_path, profile, secret, *state.secrets, stop);
        if (!added && added.error().kind == core::CoreErrorKind::secret && !stop.stop_requested())
            added.error().detail
                += fmt::format("; to give the secret without a keyring, set {} before Stallwick starts",
                    core::secret_env_var(profile.name));
        return added;
    });
    auto added = co_await std::move(adding);
    SW_CO_TRY(std::move(added));
    // Answered as done (null), or with the variable the secret is read from instead.
    if (variable)
        co_return Json { { "secret_variable", *variable } };
    co_return Json(nullptr);
}

Answer secret_variable_operation(BridgeState& state, const json& request)
{
    auto name = SW_CO_TRY(read_text_field(request, "connection"));
    const auto variable = state.secrets->secret_variable(name);
    co_return Json { { "set", variable.has_value() }, { "variable", core::secret_env_var(name) } };
}

Answer connection_remove_operation(BridgeState& state, const json& request)
{
    auto name = SW_CO_TRY(read_text_field(request, "connection"));
    auto finding = core::run_blocking([&] { return core::find_profile(state.connections_path, name); });
    auto found = co_await std::move(finding);
    const auto profile = SW_CO_TRY(std::move(found));
    auto removing = core::run_blocking(
        [&](const std::stop_token& stop) { return core::remove_profile(state.connections_path, name, stop); });
    auto removed = co_await std::move(removing);
    // A removal that is refused (another program holds the file) leaves the connection signed in.
    SW_CO_TRY(std::move(removed));
    close_connection(state, name);
    // The connection is gone now, so what cannot be cleared away after it (a secret in a keyring
    // that does not answer) is said in the note rather than as a failure of the removal.
    auto clearing = core::run_blocking(
        [&](const std::stop_token& stop) { return forget_removed_connection(state, profile, stop); });
    const std::vector<std::string> notes = co_await std::move(clearing);
    if (notes.empty())
        co_return Json { { "note", nullptr } };
    std::string note;
    for (const auto& clause : notes)
        note += (note.empty() ? "" : "; ") + clause;
    co_return Json { { "note", std::move(note) } };
}

Answer set_read_only_operation(BridgeState& state, const json& request)
{
    auto name = SW_CO_TRY(read_text_field(request, "connection"));
    auto read_only = SW_CO_TRY(required_flag(request, "read_only"));
    auto setting = core::run_blocking([&](const std::stop_token& stop) {
        return core::set_read_only(state.connections_path, name, read_only, stop);
    });
    auto set = co_await std::move(setting);
    SW_CO_TRY(std::move(set));
    co_return Json { { "reconnect", close_connection(state, name) } };
}

Answer fingerprint_operation(BridgeState&, const json& request)
{
    std::uint16_t port = 8006;
    if (const auto given = unsigned_whole(request, "port"))
        port = static_cast<std::uint16_t>(*given & 0xffffu);
    auto kind = provider::ProviderKind::proxmox;
    if (const auto text = any_text(request, "provider")) {
        const auto parsed = provider::parse_provider_kind(*text);
        if (!parsed)
            co_return std::unexpected(request_error("provider"));
        kind = *parsed;
    }
    auto host = SW_CO_TRY(read_text_field(request, "host"));
    auto probing = core::probe_fingerprint(kind, std::move(host), port);
    auto probed = co_await std::move(probing);
    const auto fingerprint = SW_CO_TRY(std::move(probed));
    co_return Json(fingerprint);
}

Answer copy_guest_operation(BridgeState& state, const json& request)
{
    auto from = SW_CO_TRY(read_text_field(request, "connection"));
    auto source = SW_CO_TRY(session_of(state, from));
    auto to = SW_CO_TRY(read_text_field(request, "to"));
    auto target = SW_CO_TRY(session_of(state, to));
    auto guest = SW_CO_TRY(read_record<provider::GuestRef>(request, "guest", read_guest_ref));
    auto copy = SW_CO_TRY(read_record<core::CopyRequest>(request, "request", read_copy_request));

    const std::shared_ptr<CallbackSink> sink = state.sink;
    const core::CopyProgress note = [sink](std::string line) {
        sink->emit(Json { { "event", "alert" }, { "what", "not_sent" }, { "text", std::move(line) } });
    };
    auto copying = core::copy_guest_to(*source, guest, *target, copy, note);
    auto copied = co_await std::move(copying);
    const auto id = SW_CO_TRY(std::move(copied));
    co_return Json { { "id", id } };
}

} // namespace stallwick::ffi
