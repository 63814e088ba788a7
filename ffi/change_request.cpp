/*
 * Turns an "apply" request into a typed core::Change. The change name is looked up in a table, and
 * its index there picks the case that reads that kind's members, so the table, the switch and
 * core::ChangeKind have to keep one order. ChangeReader wraps the request and lends the cases
 * small readers for texts, references, flags and sizes. Reading ends at the first member that
 * fails, and that error becomes the answer.
 */
#include "ffi/change_request.hpp"

#include "ffi/request_values.hpp"
#include "provider-api/try.hpp"

#include <nlohmann/json.hpp>

namespace stallwick::ffi {

namespace {

using nlohmann::json;
namespace change = core::change;
template <class T> using BridgeResult = std::expected<T, core::CoreError>;
using ChangeResult = BridgeResult<core::ChangeKind>;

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
    // The ffi:: prefix is needed: inside the class the plain name finds this member, which takes
    // no request, and the call would not compile.
    bool flag(std::string_view key) const { return ffi::flag(m_request, key); }
    BridgeResult<bool> required_flag(std::string_view key) const { return ffi::required_flag(m_request, key); }
    // A size that unsigned_whole cannot read gets the same "missing size" error as an absent one.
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
    // Finds an enumerator by its position: the text at index 1 gives the enumerator with the value
    // 1. This holds only while the enumerators count up from 0 in the order of enum_texts. The
    // comparison is exact, so a text that differs in case gives nothing, and the caller words the
    // error.
    template <class E> static std::optional<E> exact(std::string_view text)
    {
        const auto texts = provider::enum_texts<E>();
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (texts[i] == text)
                return static_cast<E>(i);
        }
        return std::nullopt;
    }

    // Borrowed, so a reader must not outlive the request; read_change_request uses one only within
    // a single expression.
    const json& m_request;
};

// kind is an index into k_change_names. The order of the SW_TRY lines decides which error is
// reported when several members are bad, so moving them changes the answers.
ChangeResult ChangeReader::read(std::size_t kind) const
{
    switch (kind) {
    case 0: {
        auto action = SW_TRY(text("action"));
        auto ref = SW_TRY(guest());
        // The action is matched after the guest is read: with an unknown action and no guest, the
        // answer is the guest's error, not "unknown power action".
        const auto parsed = exact<provider::PowerAction>(action);
        if (!parsed)
            return std::unexpected(request_error("unknown power action"));
        return change::Power { ref, *parsed };
    }
    case 1: {
        auto ref = SW_TRY(guest());
        auto name = SW_TRY(text("name"));
        // description and memory cannot fail the reading, since their readers return plain values
        // and not results.
        return change::SnapshotCreate { ref, { name, optional("description"), flag("memory") } };
    }
    case 2: {
        auto ref = SW_TRY(guest());
        auto last = SW_TRY(text("name"));
        return change::SnapshotDelete { ref, std::move(last) };
    }
    case 3: {
        auto ref = SW_TRY(guest());
        auto last = SW_TRY(text("name"));
        return change::SnapshotRollback { ref, std::move(last) };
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
        // Required because either value asks for a change: a request without it is refused rather
        // than read as unprotect.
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
        // Unlike in the other guest kinds, the edit goes first and the guest second, although they
        // are read the other way round.
        return change::GuestEdit { edit, ref };
    }
    case 11: {
        auto ref = SW_TRY(guest());
        // An absent delete_disks is an error, so whether the disks go or stay is never assumed.
        const bool disks = SW_TRY(required_flag("delete_disks"));
        return change::GuestDelete { ref, disks ? provider::DeleteDisks::remove : provider::DeleteDisks::keep };
    }
    case 12: {
        auto ref = SW_TRY(guest());
        // new_id may be absent and is then handed on as an empty optional. It is read before name
        // but placed after it.
        auto new_id = optional("new_id");
        auto name = SW_TRY(text("name"));
        return change::GuestClone { ref, { name, new_id } };
    }
    case 13:
        return change::GuestToTemplate { SW_TRY(guest()) };
    case 14: {
        auto ref = SW_TRY(guest());
        auto store = SW_TRY(text("store"));
        auto last = SW_TRY(size());
        return change::DiskAdd { std::move(ref), std::move(store), last };
    }
    case 15: {
        auto ref = SW_TRY(guest());
        auto slot = SW_TRY(text("slot"));
        auto last = SW_TRY(size());
        return change::DiskGrow { std::move(ref), std::move(slot), last };
    }
    case 16: {
        auto ref = SW_TRY(guest());
        auto slot = SW_TRY(text("slot"));
        // Unlike delete_disks of a guest, this member is read with flag, which cannot answer an
        // error, so a request is not refused over it. True gives remove, false gives keep.
        return change::DiskRemove { ref, slot,
            flag("delete") ? provider::DeleteVolume::remove : provider::DeleteVolume::keep };
    }
    case 17: {
        auto ref = SW_TRY(guest());
        auto slot = SW_TRY(text("slot"));
        auto last = SW_TRY(text("store"));
        return change::DiskMove { ref, slot, std::move(last) };
    }
    case 18: {
        auto ref = SW_TRY(guest());
        auto last = SW_TRY(text("network"));
        return change::CardAdd { ref, std::move(last) };
    }
    case 19: {
        auto ref = SW_TRY(guest());
        auto last = SW_TRY(text("slot"));
        return change::CardRemove { ref, std::move(last) };
    }
    case 20: {
        // The place is named by node, store and file; a guest member in such a request is not
        // looked at.
        auto node = SW_TRY(text("node"));
        auto store = SW_TRY(text("store"));
        auto file = SW_TRY(text("file"));
        return change::MediaAdd { node, store, file };
    }
    // Index 21, media_set, ends up here. So would a name appended to the table without a case of
    // its own, and it would be read as media_set.
    default: {
        auto ref = SW_TRY(guest());
        // An absent media is passed on as an empty optional rather than refused.
        return change::MediaSet { ref, optional("media") };
    }
    }
}

} // namespace

std::expected<core::Change, core::CoreError> read_change_request(const json& request)
{
    auto name = SW_TRY(read_text_field(request, "change"));
    // Takes the exact match's index as the kind: "disk_grow" stands at index 15 and is read by
    // case 15.
    for (std::size_t kind = 0; kind < std::size(k_change_names); ++kind) {
        if (k_change_names[kind] == name)
            return core::Change { SW_TRY(ChangeReader(request).read(kind)) };
    }
    return std::unexpected(request_error("unknown change"));
}

} // namespace stallwick::ffi
