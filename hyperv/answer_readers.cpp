/*
 * Turns the JSON a host's script answered into the provider's plain values: the host, its guests,
 * storages, networks, media, checkpoints, backups, settings and hardware. The small readers at the
 * top each take one key and give nothing when it is missing or of another type, and the public
 * readers build their values from them. An answer without a list it must have, or without the
 * host's name where that is read, fails as a whole. Within a list, an entry lacking its key texts
 * is skipped, except that a guest without a proper id fails the whole guest list. No state is kept
 * between calls, so the readers may be called in any order.
 */
#include "hyperv/answer_readers.hpp"

#include "platform/text.hpp"
#include "provider-api/try.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace stallwick::hyperv {

using namespace provider;
using nlohmann::json;

namespace {

// The pointer leads into the object itself and is good only as long as that object lives and is
// not changed. A key whose value is JSON null still gives a pointer, so callers check the type as
// well.
const json* field(const json& object, const char* key)
{
    if (!object.is_object())
        return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// An empty text counts as present here; filled() is the stricter form for values where empty means
// not given.
std::optional<std::string> text_of(const json& object, const char* key)
{
    const json* value = field(object, key);
    if (!value || !value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

// A text that is there and not empty.
std::optional<std::string> filled(const json& object, const char* key)
{
    auto value = text_of(object, key);
    if (value && value->empty())
        return std::nullopt;
    return value;
}

// Accepts whole numbers and fractions, since a host may write a large count either way. A fraction
// is cut, not rounded (2.9 gives 2), a negative number gives none, and one too large for 64 bits
// gives the greatest count.
std::optional<std::uint64_t> count_of(const json& object, const char* key)
{
    const json* value = field(object, key);
    if (!value)
        return std::nullopt;
    if (value->is_number_unsigned())
        return value->get<std::uint64_t>();
    // Unsigned numbers also answer true here, which is why they are taken first; what reaches this
    // line is held as signed and may be negative.
    if (value->is_number_integer()) {
        const auto number = value->get<std::int64_t>();
        return number < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(number));
    }
    if (value->is_number_float()) {
        const double number = value->get<double>();
        // Written as a negation so that NaN, which fails every comparison, is turned away along
        // with negative numbers.
        if (!(number >= 0))
            return std::nullopt;
        // As a double this bound is 2^64, the first value that no longer fits. Stopping it here
        // matters because casting a double out of range is undefined.
        if (number >= 18446744073709551615.0)
            return std::numeric_limits<std::uint64_t>::max();
        return static_cast<std::uint64_t>(number);
    }
    return std::nullopt;
}

std::optional<std::uint32_t> count32_of(const json& object, const char* key)
{
    const auto count = count_of(object, key);
    return count ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*count & 0xFFFFFFFFu)) : std::nullopt;
}

// Unlike count_of, this keeps negative numbers and takes no fractions. A number above the signed
// maximum gives none, not a wrapped negative value.
std::optional<std::int64_t> signed_of(const json& object, const char* key)
{
    const json* value = field(object, key);
    if (!value)
        return std::nullopt;
    if (value->is_number_integer() && !value->is_number_unsigned())
        return value->get<std::int64_t>();
    if (value->is_number_unsigned()) {
        const auto number = value->get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    return std::nullopt;
}

std::optional<bool> flag_of(const json& object, const char* key)
{
    const json* value = field(object, key);
    return value && value->is_boolean() ? std::optional<bool>(value->get<bool>()) : std::nullopt;
}

std::optional<double> number_of(const json& object, const char* key)
{
    const json* value = field(object, key);
    return value && value->is_number() ? std::optional<double>(value->get<double>()) : std::nullopt;
}

// An empty list is a good answer and gives no error; only a missing key or a value that is not an
// array does. The pointer leads into the answer, which must outlive its use.
Result<const json*> required_list(const json& answer, const char* key)
{
    const json* list = field(answer, key);
    if (!list || !list->is_array())
        return std::unexpected(ProviderError::bad_answer(fmt::format("the host's answer has no \"{}\" list", key)));
    return list;
}

// None unless both sides are known. A part larger than the total gives 0, because the subtraction
// would otherwise fall below zero: 100 in total with 130 free is 0 used, not a huge number.
std::optional<Bytes> difference(std::optional<Bytes> total, std::optional<Bytes> part)
{
    if (!total || !part)
        return std::nullopt;
    return *part > *total ? 0 : *total - *part;
}

// Entries that are not texts are dropped and the rest keep their order; a missing list reads the
// same as an empty one.
std::vector<std::string> texts_of(const json& object, const char* key)
{
    std::vector<std::string> texts;
    const json* list = field(object, key);
    if (!list || !list->is_array())
        return texts;
    for (const auto& entry : *list) {
        if (entry.is_string())
            texts.push_back(entry.get<std::string>());
    }
    return texts;
}

// The known words are matched with their exact case. Another word is kept in lower case, so
// "Saving" becomes the other state "saving", while a missing or empty one is unknown.
PowerState state_of(const json& entry)
{
    const auto state = text_of(entry, "state");
    if (!state || state->empty())
        return PowerState::unknown();
    if (*state == "Running")
        return PowerState::running();
    if (*state == "Paused")
        return PowerState::paused();
    if (*state == "Saved")
        return PowerState::suspended();
    if (*state == "Off")
        return PowerState::stopped();
    return PowerState::other(text::ascii_lower(*state));
}

bool is_digits(std::string_view text, std::size_t least, std::size_t most)
{
    return text.size() >= least && text.size() <= most
        && std::all_of(text.begin(), text.end(), stallwick::text::is_ascii_digit);
}

} // namespace

// The form is 8-4-4-4-12 hex digits without braces. A dash is accepted only when the group before
// it has its exact length, and the last group, which no dash closes, is checked after the loop.
bool is_hyperv_guest_id(std::string_view text)
{
    static constexpr std::size_t k_groups[] = { 8, 4, 4, 4, 12 };
    std::size_t group = 0;
    std::size_t length = 0;
    for (const char c : text) {
        if (c == '-') {
            // A fifth dash is refused here, which also keeps the group index within the table.
            if (group >= 4 || length != k_groups[group])
                return false;
            ++group;
            length = 0;
            continue;
        }
        if (!stallwick::text::is_ascii_hex_digit(c))
            return false;
        ++length;
    }
    return group == 4 && length == k_groups[4];
}

// Accepts "net" with one or two digits, or "scsi" or "ide" with two such numbers joined by a dash:
// "net0" and "scsi0-12" pass, "net123" and "ide0" do not. A second dash fails too, as it lands in
// the part that must be digits.
bool is_slot_name(std::string_view text)
{
    if (text.starts_with("net"))
        return is_digits(text.substr(3), 1, 2);
    std::string_view rest;
    if (text.starts_with("scsi"))
        rest = text.substr(4);
    else if (text.starts_with("ide"))
        rest = text.substr(3);
    else
        return false;
    const auto dash = rest.find('-');
    return dash != std::string_view::npos && is_digits(rest.substr(0, dash), 1, 2)
        && is_digits(rest.substr(dash + 1), 1, 2);
}

Result<std::string> read_host_name(const json& answer)
{
    auto name = filled(answer, "host");
    if (!name)
        return std::unexpected(ProviderError::bad_answer("the host did not give its name"));
    return std::move(*name);
}

// Only the name is required; a figure the host left out stays unset. The load comes as a
// percentage and is kept as a share from 0 to 1, so 37 becomes 0.37 and 104 becomes 1.
Result<Node> read_host(const json& answer)
{
    Node node;
    auto name = filled(answer, "name");
    if (!name)
        return std::unexpected(ProviderError::bad_answer("the host did not give its name"));
    node.name = std::move(*name);
    node.status = NodeStatus::online;
    node.cpu_count = count32_of(answer, "cpus");
    if (const auto load = number_of(answer, "load"))
        node.cpu_usage = std::clamp(*load / 100.0, 0.0, 1.0);
    node.mem_total = count_of(answer, "mem_total");
    node.mem_used = difference(node.mem_total, count_of(answer, "mem_free"));
    node.uptime = count_of(answer, "uptime");
    return node;
}

Result<std::vector<Guest>> read_guests(const json& answer)
{
    const auto host = SW_TRY(read_host_name(answer));
    // A missing or zero count is taken as 1, so that the scaling below does not turn each guest's
    // load into 0.
    auto host_cpus = count_of(answer, "host_cpus").value_or(0);
    if (host_cpus == 0)
        host_cpus = 1;
    const json* list = SW_TRY(required_list(answer, "guests"));
    std::vector<Guest> guests;
    for (const auto& entry : *list) {
        const auto id = filled(entry, "id");
        const std::string lower = id ? text::ascii_lower(*id) : std::string();
        // One bad id fails the whole list, so a caller does not get a list with a guest silently
        // missing. The id is checked and stored in lower case, giving one spelling per guest.
        if (!id || !is_hyperv_guest_id(lower))
            return std::unexpected(ProviderError::bad_answer("a guest without a proper id"));
        Guest guest;
        guest.guest = { host, GuestKind::vm, lower };
        guest.name = filled(entry, "name");
        guest.state = state_of(entry);
        guest.cpu_count = count32_of(entry, "cpus");
        // Load and memory in use are taken only for a running or paused guest; for the others they
        // stay unset even if the host sent numbers.
        const bool on = guest.state.kind == PowerState::Kind::running || guest.state.kind == PowerState::Kind::paused;
        if (const auto cpu = number_of(entry, "cpu"); on && cpu) {
            const double cpus = std::max<double>(1, guest.cpu_count.value_or(1));
            // The host's figure is a percentage of all its processors, and is turned into a share
            // of the guest's own. With 8 host processors, a guest with 2 that reports 10 gets 0.10
            // * 8 / 2 = 0.4.
            guest.cpu_usage = std::clamp(*cpu / 100.0 * static_cast<double>(host_cpus) / cpus, 0.0, 1.0);
        }
        if (on)
            guest.mem_used = count_of(entry, "mem");
        guest.mem_max = count_of(entry, "mem_max");
        // Zero means not known here and leaves the field unset. A missing value passes the test
        // too, since an empty optional differs from 0, but then only an empty one is assigned; the
        // uptime works the same way.
        if (const auto disk = count_of(entry, "disk"); disk != 0)
            guest.disk_max = disk;
        if (const auto uptime = count_of(entry, "uptime"); uptime != 0)
            guest.uptime = uptime;
        // The usual status is not worth showing, so only another text is kept. A missing status
        // also gets in here and leaves the field empty.
        if (auto status = filled(entry, "status"); status != "Operating normally")
            guest.lock = std::move(status);
        guests.push_back(std::move(guest));
    }
    // Guests without a name come first, in the order the host gave them. Names compare byte by
    // byte, so "Web" sorts before "db".
    std::stable_sort(guests.begin(), guests.end(), [](const Guest& a, const Guest& b) {
        if (!a.name || !b.name)
            return !a.name && b.name;
        return *a.name < *b.name;
    });
    return guests;
}

Result<std::vector<Storage>> read_storages(const json& answer)
{
    const auto host = SW_TRY(read_host_name(answer));
    const json* list = SW_TRY(required_list(answer, "items"));
    std::vector<Storage> storages;
    for (const auto& entry : *list) {
        auto path = filled(entry, "path");
        if (!path)
            continue;
        Storage storage;
        storage.name = std::move(*path);
        storage.node = host;
        const auto fs = filled(entry, "fs");
        storage.kind = fs ? fmt::format("folder ({})", text::ascii_lower(*fs)) : std::string("folder");
        storage.content = { "images", "iso", "backup" };
        storage.active = flag_of(entry, "exists");
        // Two backslashes at the start mark a network (UNC) path; a path with a drive letter is
        // not shared.
        storage.shared = storage.name.starts_with("\\\\");
        storage.total = count_of(entry, "size");
        storage.used = difference(storage.total, count_of(entry, "free"));
        storages.push_back(std::move(storage));
    }
    return storages;
}

Result<std::vector<Network>> read_switches(const json& answer)
{
    const auto host = SW_TRY(read_host_name(answer));
    const json* list = SW_TRY(required_list(answer, "items"));
    std::vector<Network> networks;
    for (const auto& entry : *list) {
        auto name = filled(entry, "name");
        if (!name)
            continue;
        Network network;
        network.name = std::move(*name);
        network.node = host;
        if (const auto type = filled(entry, "type"))
            network.kind = text::ascii_lower(*type);
        network.active = true;
        // The kind was put in lower case above, so these tests hold however the host spells it.
        // Another kind, or none, gets no note.
        if (network.kind == "private")
            network.note = "guests only, not even the host";
        else if (network.kind == "internal")
            network.note = "the host and its guests only";
        else if (network.kind == "external") {
            const auto adapter = filled(entry, "adapter");
            network.note = adapter ? fmt::format("joined to the host's network card {}", *adapter)
                                   : std::string("joined to a network card of the host");
        }
        networks.push_back(std::move(network));
    }
    return networks;
}

Result<std::vector<Media>> read_media(const json& answer)
{
    const auto host = SW_TRY(read_host_name(answer));
    const json* list = SW_TRY(required_list(answer, "items"));
    std::vector<Media> media;
    for (const auto& entry : *list) {
        auto store = filled(entry, "store");
        auto path = filled(entry, "path");
        auto name = filled(entry, "name");
        if (!store || !path || !name)
            continue;
        media.push_back(
            { MediaKind::iso, host, std::move(*store), std::move(*path), std::move(*name), count_of(entry, "size") });
    }
    // Names compare without regard to ASCII case, and equal ones keep the host's order.
    std::stable_sort(media.begin(), media.end(),
        [](const Media& a, const Media& b) { return text::ascii_lower(a.name) < text::ascii_lower(b.name); });
    return media;
}

Result<std::vector<Snapshot>> read_checkpoints(const json& answer)
{
    const json* list = SW_TRY(required_list(answer, "items"));
    std::vector<Snapshot> snapshots;
    for (const auto& entry : *list) {
        auto name = filled(entry, "name");
        if (!name)
            continue;
        Snapshot snapshot;
        snapshot.name = std::move(*name);
        snapshot.description = filled(entry, "notes");
        snapshot.time = signed_of(entry, "time");
        snapshot.parent = filled(entry, "parent");
        // Without a state the field keeps its default, so "not told" is not turned into an answer
        // by this test.
        if (const auto state = filled(entry, "state"))
            snapshot.includes_memory = *state == "Paused" || *state == "Saved";
        snapshots.push_back(std::move(snapshot));
    }
    // Oldest first. A checkpoint without a time counts as 0 and so comes before those with a later
    // time.
    std::stable_sort(snapshots.begin(), snapshots.end(),
        [](const Snapshot& a, const Snapshot& b) { return a.time.value_or(0) < b.time.value_or(0); });
    return snapshots;
}

Result<BackupList> read_backups(const json& answer)
{
    const auto host = SW_TRY(read_host_name(answer));
    const json* list = SW_TRY(required_list(answer, "items"));
    BackupList backups;
    for (const auto& entry : *list) {
        auto store = filled(entry, "store");
        auto id = filled(entry, "id");
        if (!store || !id)
            continue;
        Backup backup;
        backup.backup = { std::move(*store), host, std::move(*id) };
        backup.guest_kind = GuestKind::vm;
        if (const auto guest = filled(entry, "guest_id"))
            backup.guest_id = text::ascii_lower(*guest);
        backup.guest_name = filled(entry, "guest_name");
        // The count is unsigned and may exceed what UnixTime holds, so it is held to that type's
        // maximum before the cast.
        if (const auto time = count_of(entry, "time"))
            backup.time = static_cast<UnixTime>(std::min<std::uint64_t>(*time, std::numeric_limits<UnixTime>::max()));
        backup.size = count_of(entry, "size");
        backup.format = "Hyper-V export";
        backup.notes = filled(entry, "notes");
        backup.protected_ = flag_of(entry, "protected");
        // Only these two words set the result; a missing or different text leaves it as it was.
        if (const auto verified = text_of(entry, "verified"); verified == "ok")
            backup.verified = Verified::ok;
        else if (verified == "failed")
            backup.verified = Verified::failed;
        backup.encrypted = false;
        backups.backups.push_back(std::move(backup));
    }
    // This list may be absent, unlike "items". It names the stores whose backups could not be
    // read, so that the others are still returned and a store with a problem is not taken for an
    // empty one.
    if (const json* unread = field(answer, "unread"); unread && unread->is_array()) {
        for (const auto& entry : *unread) {
            auto store = filled(entry, "store");
            if (!store)
                continue;
            backups.unread.push_back(
                { std::move(*store), host, filled(entry, "problem").value_or("it could not be read") });
        }
    }
    return backups;
}

Result<GuestConfig> read_settings(const GuestRef& guest, const json& answer)
{
    const json* list = SW_TRY(required_list(answer, "settings"));
    GuestConfig config;
    config.guest = guest;
    for (const auto& entry : *list) {
        auto name = filled(entry, "k");
        if (!name)
            continue;
        // A setting whose value is missing or not a text is kept with an empty value, so its name
        // still shows. The order is the answer's, and repeated names are not merged.
        config.settings.emplace_back(std::move(*name), text_of(entry, "v").value_or(""));
    }
    return config;
}

namespace {

// Twelve characters (not bytes: a host may send any text) in pairs joined by
// ':'; none for another length or the all-zero address Hyper-V shows before
// it assigns one.
std::optional<std::string> shown_mac(std::string_view mac)
{
    if (text::code_point_count(mac) != 12 || mac == std::string_view("000000000000"))
        return std::nullopt;
    std::string shown;
    std::size_t characters = 0;
    for (std::size_t at = 0; at < mac.size(); ++characters) {
        // The colon goes before each pair but the first, so none is left at the end:
        // "00155D012345" becomes "00:15:5D:01:23:45".
        if (characters > 0 && characters % 2 == 0)
            shown += ':';
        // Moving on by the whole character's length keeps a colon from landing inside a character
        // of several bytes.
        const std::size_t length = text::decode_utf8_or_byte(mac, at).length;
        shown.append(mac.substr(at, length));
        at += length;
    }
    return shown;
}

} // namespace

// Both lists must be there, though either may be empty; an entry without a slot is skipped. The
// other values are optional and stay unset when missing.
Result<GuestHardware> read_hardware(const GuestRef& guest, const json& answer)
{
    const json* disks = SW_TRY(required_list(answer, "disks"));
    const json* cards = SW_TRY(required_list(answer, "cards"));
    GuestHardware hardware;
    hardware.guest = guest;
    for (const auto& entry : *disks) {
        auto slot = filled(entry, "slot");
        if (!slot)
            continue;
        hardware.disks.push_back({ std::move(*slot), flag_of(entry, "cd").value_or(false), filled(entry, "path"),
            filled(entry, "store"), count_of(entry, "size") });
    }
    for (const auto& entry : *cards) {
        auto slot = filled(entry, "slot");
        if (!slot)
            continue;
        GuestCard card;
        card.slot = std::move(*slot);
        card.network = filled(entry, "switch");
        if (const auto mac = text_of(entry, "mac"))
            card.mac = shown_mac(*mac);
        // Compared with true because the flag may be absent, and an absent one counts as
        // "synthetic".
        card.model = flag_of(entry, "legacy") == true ? "legacy" : "synthetic";
        hardware.cards.push_back(std::move(card));
    }
    hardware.name = filled(answer, "name");
    hardware.description = filled(answer, "notes");
    hardware.cpus = count32_of(answer, "cpus");
    hardware.memory = count_of(answer, "memory");
    hardware.autostart = flag_of(answer, "autostart");
    hardware.boot = texts_of(answer, "boot");
    hardware.boot_choices = texts_of(answer, "choices");
    return hardware;
}

} // namespace stallwick::hyperv
