#include "core/changes.hpp"
#include "core/session.hpp"
#include "ffi/answer_records.hpp"
#include "ffi/change_request.hpp"
#include "ffi/operations.hpp"
#include "ffi/request_values.hpp"
#include "metrics/alert_evaluation.hpp"
#include "metrics/time_text.hpp"
#include "provider-api/try.hpp"

#include <chrono>

namespace stallwick::ffi {

namespace {

using nlohmann::json;
using Json = nlohmann::ordered_json;
constexpr std::uint64_t k_default_wait_seconds = 300;
// Far beyond any real task, and small enough that the deadline stays on the clock.
constexpr std::uint64_t k_max_wait_seconds = 100ull * 365 * 24 * 3600;

// Whether the answer carries the changed guest read again.
bool guest_is_read_again(std::size_t kind)
{
    switch (kind) {
    case 5: // backup_delete
    case 6: // backup_protect
    case 7: // backup_verify
    case 8: // backup_restore
    case 9: // guest_create
    case 11: // guest_delete
    case 20: // media_add
        return false;
    default:
        return true;
    }
}

} // namespace

Answer apply_operation(BridgeState& state, SessionShare session, const json& request)
{
    // Noted before any check: an asked-for change counts for the stopped-guest rule.
    provider::GuestRef noted;
    if (state.store && read_guest_ref(member_of(request, "guest"), noted))
        metrics::note_guest_change(
            *state.store, session->name(), noted, static_cast<provider::UnixTime>(metrics::now_unix()));

    core::Change change = SW_CO_TRY(read_change_request(request));
    const std::size_t kind = change.kind.index();

    const auto confirmation = flag(request, "confirmed") ? core::Confirmation::given : core::Confirmation::not_given;
    const std::uint64_t seconds
        = std::min(unsigned_whole(request, "wait").value_or(k_default_wait_seconds), k_max_wait_seconds);
    std::optional<provider::GuestRef> read_again;
    if (guest_is_read_again(kind) && change.guest())
        read_again = *change.guest();

    auto running = session->run_change(std::move(change), confirmation, std::chrono::seconds(seconds));
    auto ran = co_await std::move(running);
    const auto task = SW_CO_TRY(std::move(ran));
    Json guest = nullptr;
    if (read_again) {
        auto reading = session->guest(*read_again);
        auto fresh = co_await std::move(reading);
        if (fresh)
            guest = json_value(*fresh);
    }
    co_return Json { { "guest", guest }, { "task", json_value(task) } };
}

} // namespace stallwick::ffi
