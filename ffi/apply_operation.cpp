#include "core/changes.hpp"
#include "core/session.hpp"
#include "ffi/answer_records.hpp"
#include "ffi/operations.hpp"
#include "ffi/request_values.hpp"
#include "metrics/alert_evaluation.hpp"
#include "metrics/time_text.hpp"

#include <chrono>

namespace stallwick::ffi {

namespace {

using nlohmann::json;
using Json = nlohmann::ordered_json;
namespace change = core::change;
using ChangeResult = BridgeResult<core::ChangeKind>;

constexpr std::uint64_t k_default_wait_seconds = 300;
// Far beyond any real task, and small enough that the deadline stays on the clock.
constexpr std::uint64_t k_max_wait_seconds = 100ull * 365 * 24 * 3600;

// The kinds in the order of core::ChangeKind.
constexpr std::string_view k_change_names[] = { "power", "snapshot_create", "snapshot_delete", "snapshot_rollback",
    "backup_create", "backup_delete", "backup_protect", "backup_verify", "backup_restore", "guest_create", "guest_edit",
    "guest_delete", "guest_clone", "guest_to_template", "disk_add", "disk_grow", "disk_remove", "disk_move", "card_add",
    "card_remove", "media_add", "media_set" };

// Reading of one kind's members, in the order they are read.
class ChangeReader {
public:
    explicit ChangeReader(const json& request)
        : m_request(request)
    {
    }

    BridgeResult<std::string> text(std::string_view key) const { return read_text_field(m_request, key); }
    BridgeResult<provider::GuestRef> guest() const
    {
        return read_record<provider::GuestRef>(m_request, "guest", read_guest_ref);
    }
    BridgeResult<provider::BackupRef> backup() const
    {
        return read_record<provider::BackupRef>(m_request, "backup", read_backup_ref);
    }
    std::optional<std::string> optional(std::string_view key) const { return optional_text(m_request, key); }
    bool flag(std::string_view key) const { return ffi::flag(m_request, key); }
    BridgeResult<bool> required_flag(std::string_view key) const { return ffi::required_flag(m_request, key); }
    BridgeResult<std::uint64_t> size() const
    {
        const auto size = unsigned_whole(m_request, "size");
        if (!size)
            return std::unexpected(request_error("missing size"));
        return *size;
    }

    // The change named by the request, or its first reading error.
    ChangeResult read(std::size_t kind) const;

private:
    template <class E> static std::optional<E> exact(std::string_view text)
    {
        const auto texts = provider::enum_texts<E>();
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (texts[i] == text)
                return static_cast<E>(i);
        }
        return std::nullopt;
    }

    const json& m_request;
};

ChangeResult ChangeReader::read(std::size_t kind) const
{
    switch (kind) {
    case 0: {
        auto action = SW_TRY(text("action"));
        auto ref = SW_TRY(guest());
        const auto parsed = exact<provider::PowerAction>(action);
        if (!parsed)
            return std::unexpected(request_error("unknown power action"));
        return change::Power { ref, *parsed };
    }
    case 1: {
        auto ref = SW_TRY(guest());
        auto name = SW_TRY(text("name"));
        return change::SnapshotCreate { ref, { name, optional("description"), flag("memory") } };
    }
    case 2: {
        auto ref = SW_TRY(guest());
        return change::SnapshotDelete { ref, SW_TRY(text("name")) };
    }
    case 3: {
        auto ref = SW_TRY(guest());
        return change::SnapshotRollback { ref, SW_TRY(text("name")) };
    }
    case 4: {
        auto ref = SW_TRY(guest());
        auto store = SW_TRY(text("store"));
        auto mode_text = SW_TRY(text("mode"));
        const auto mode = exact<provider::BackupMode>(mode_text);
        if (!mode)
            return std::unexpected(request_error("unknown backup mode"));
        return change::BackupCreate { ref, { store, *mode, optional("notes") } };
    }
    case 5:
        return change::BackupDelete { SW_TRY(backup()) };
    case 6: {
        auto ref = SW_TRY(backup());
        const bool protect = SW_TRY(required_flag("protect"));
        return change::BackupProtect { ref, protect ? provider::Protection::protect : provider::Protection::unprotect };
    }
    case 7:
        return change::BackupVerify { SW_TRY(backup()) };
    case 8: {
        auto ref = SW_TRY(backup());
        auto node = SW_TRY(text("node"));
        auto id = SW_TRY(text("new_id"));
        return change::BackupRestore { ref, { node, id, optional("storage") } };
    }
    case 9:
        return change::GuestCreate { SW_TRY(read_record<provider::NewGuest>(m_request, "new", read_new_guest)) };
    case 10: {
        auto ref = SW_TRY(guest());
        auto edit = SW_TRY(read_record<provider::GuestEdit>(m_request, "edit", read_guest_edit));
        return change::GuestEdit { edit, ref };
    }
    case 11: {
        auto ref = SW_TRY(guest());
        const bool disks = SW_TRY(required_flag("delete_disks"));
        return change::GuestDelete { ref, disks ? provider::DeleteDisks::remove : provider::DeleteDisks::keep };
    }
    case 12: {
        auto ref = SW_TRY(guest());
        auto new_id = optional("new_id");
        auto name = SW_TRY(text("name"));
        return change::GuestClone { ref, { name, new_id } };
    }
    case 13:
        return change::GuestToTemplate { SW_TRY(guest()) };
    case 14: {
        auto ref = SW_TRY(guest());
        auto store = SW_TRY(text("store"));
        return change::DiskAdd { ref, store, SW_TRY(size()) };
    }
    case 15: {
        auto ref = SW_TRY(guest());
        auto slot = SW_TRY(text("slot"));
        return change::DiskGrow { ref, slot, SW_TRY(size()) };
    }
    case 16: {
        auto ref = SW_TRY(guest());
        auto slot = SW_TRY(text("slot"));
        return change::DiskRemove { ref, slot,
            flag("delete") ? provider::DeleteVolume::remove : provider::DeleteVolume::keep };
    }
    case 17: {
        auto ref = SW_TRY(guest());
        auto slot = SW_TRY(text("slot"));
        return change::DiskMove { ref, slot, SW_TRY(text("store")) };
    }
    case 18: {
        auto ref = SW_TRY(guest());
        return change::CardAdd { ref, SW_TRY(text("network")) };
    }
    case 19: {
        auto ref = SW_TRY(guest());
        return change::CardRemove { ref, SW_TRY(text("slot")) };
    }
    case 20: {
        auto node = SW_TRY(text("node"));
        auto store = SW_TRY(text("store"));
        auto file = SW_TRY(text("file"));
        return change::MediaAdd { node, store, file };
    }
    default: {
        auto ref = SW_TRY(guest());
        return change::MediaSet { ref, optional("media") };
    }
    }
}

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

    auto name = read_text_field(request, "change");
    if (!name)
        co_return std::unexpected(std::move(name).error());
    std::size_t kind = std::size(k_change_names);
    for (std::size_t i = 0; i < std::size(k_change_names); ++i) {
        if (k_change_names[i] == *name)
            kind = i;
    }
    if (kind == std::size(k_change_names))
        co_return std::unexpected(request_error("unknown change"));
    auto read = ChangeReader(request).read(kind);
    if (!read)
        co_return std::unexpected(std::move(read).error());
    core::Change change { std::move(*read) };

    const auto confirmation = flag(request, "confirmed") ? core::Confirmation::given : core::Confirmation::not_given;
    const std::uint64_t seconds
        = std::min(unsigned_whole(request, "wait").value_or(k_default_wait_seconds), k_max_wait_seconds);
    std::optional<provider::GuestRef> read_again;
    if (guest_is_read_again(kind) && change.guest())
        read_again = *change.guest();

    auto running = session->run_change(std::move(change), confirmation, std::chrono::seconds(seconds));
    auto task = co_await std::move(running);
    if (!task)
        co_return std::unexpected(std::move(task).error());
    Json guest = nullptr;
    if (read_again) {
        auto reading = session->guest(*read_again);
        auto fresh = co_await std::move(reading);
        if (fresh)
            guest = json_value(*fresh);
    }
    co_return Json { { "guest", guest }, { "task", json_value(*task) } };
}

} // namespace stallwick::ffi
