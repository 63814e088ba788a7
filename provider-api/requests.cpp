/*
 * Checks requests to make, change or clone a guest before they are acted on, and words them for
 * people. The check methods look at the values alone, without asking a server, and stop at the
 * first broken rule, answering an invalid error whose text states that rule. They share the small
 * tests for names, ids, sizes and descriptions, so a rule changed there changes for every request
 * that uses it. The text tables plug the request enumerations into the templates of records.hpp.
 */
#include "provider-api/requests.hpp"

#include "platform/text.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <set>

namespace stallwick::provider {

namespace {

constexpr std::array<std::string_view, 7> k_power_actions
    = { "start", "shutdown", "stop", "reboot", "reset", "suspend", "resume" };
constexpr std::array<std::string_view, 3> k_backup_modes = { "snapshot", "suspend", "stop" };
constexpr std::array<std::string_view, 3> k_os_families = { "linux", "windows", "other" };
constexpr std::array<std::string_view, 2> k_firmwares = { "bios", "uefi" };

using text::is_ascii_alnum;
using text::is_ascii_digit;
using text::is_ascii_letter;

// 1 to 40 bytes of letters, digits, -, . and _ (boot entries, CPU types).
bool is_short_token(std::string_view text)
{
    if (text.empty() || text.size() > 40)
        return false;
    return std::ranges::all_of(text, [](char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; });
}

// Copies the text into the error, so a caller may pass a temporary such as the result of
// fmt::format.
std::expected<void, ProviderError> fail(std::string_view text)
{
    return std::unexpected(ProviderError::invalid(std::string(text)));
}

std::expected<void, ProviderError> check_cpus(std::uint32_t cpus)
{
    if (cpus < 1 || cpus > k_max_cpus)
        return fail(fmt::format("a guest has from 1 to {} CPUs", k_max_cpus));
    return {};
}

} // namespace

// clang-format off
template <> std::span<const std::string_view> enum_texts<PowerAction>() { return k_power_actions; }
template <> std::span<const std::string_view> enum_texts<BackupMode>() { return k_backup_modes; }
template <> std::span<const std::string_view> enum_texts<OsFamily>() { return k_os_families; }
template <> std::span<const std::string_view> enum_texts<Firmware>() { return k_firmwares; }
std::string_view to_text(PowerAction value) { return enum_text(value); }
std::string_view to_text(BackupMode value) { return enum_text(value); }
std::string_view to_text(OsFamily value) { return enum_text(value); }
std::string_view to_text(Firmware value) { return enum_text(value); }
// clang-format on

std::optional<PowerAction> parse_power_action(std::string_view text)
{
    // Exact match, case included: "stop" is found, "Stop" is not.
    return parse_enum_text<PowerAction>(text);
}

// The shape of a single DNS label: "web-1" passes, "web-" and "web.1" do not. Emptiness is tested
// first because front() and back() need at least one character.
bool is_guest_name(std::string_view name)
{
    if (name.empty() || name.size() > 63)
        return false;
    if (!is_ascii_alnum(name.front()) || !is_ascii_alnum(name.back()))
        return false;
    return std::ranges::all_of(name, [](char c) { return is_ascii_alnum(c) || c == '-'; });
}

// Admits 100 to 999999999, so a valid id fits a signed 32-bit integer. The length test also guards
// front().
bool is_guest_id(std::string_view id)
{
    if (id.size() < 3 || id.size() > 9 || id.front() == '0')
        return false;
    return std::ranges::all_of(id, is_ascii_digit);
}

// Unlike a guest name it must start with a letter, but may hold _ and may end in - or _.
bool is_snapshot_name(std::string_view name)
{
    if (name.empty() || name.size() > 40 || !is_ascii_letter(name.front()))
        return false;
    return std::ranges::all_of(name, [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; });
}

// Tests the form of the entries only, not whether the guest has such devices. An empty list
// passes, so GuestEdit::check rules that out itself.
bool check_boot_names(const std::vector<std::string>& entries)
{
    return std::ranges::all_of(entries, [](const std::string& entry) { return is_short_token(entry); });
}

// The limits are written out in the message, so they must change together with k_min_memory and
// k_max_memory. 17301504 bytes, 16.5 MiB, is in range but fails the second test.
std::expected<void, ProviderError> check_memory(Bytes memory)
{
    if (memory < k_min_memory || memory > k_max_memory)
        return fail("memory is from 16 MiB to 4096 GiB");
    if (memory % k_mib != 0)
        return fail("memory is given in whole MiB");
    return {};
}

std::expected<void, ProviderError> check_disk_size(Bytes size)
{
    if (size < k_min_disk || size > k_max_disk || size % k_mib != 0)
        return fail("a disk is from 1 MiB to 65536 GiB, in whole MiB");
    return {};
}

std::expected<void, ProviderError> check_description(const std::optional<std::string>& description)
{
    // No description passes, and so does an empty one, since the loop then has nothing to look at.
    if (!description)
        return {};
    const std::string_view text = *description;
    if (text.size() > k_max_description)
        return fail("a description is at most 4000 characters");
    for (std::size_t i = 0; i < text.size();) {
        // Whole code points are tested, not bytes: "À" is the bytes C3 80 in UTF-8, and its second
        // byte alone would look like a control character.
        const auto [cp, length] = text::decode_utf8_or_byte(text, i);
        i += length;
        // Newline is the one control character let through; tab and carriage return fail, so text
        // with CRLF line ends is turned down.
        bool control = (cp < 0x20 && cp != U'\n') || (cp >= 0x7f && cp <= 0x9f);
        if (control)
            return fail("a description holds text only");
    }
    return {};
}

std::expected<void, ProviderError> NewGuest::check() const
{
    if (!is_guest_name(name))
        return fail(k_guest_name_rule);
    if (id && !is_guest_id(*id))
        return fail(k_guest_id_rule);
    if (auto cpus_ok = check_cpus(cpus); !cpus_ok)
        return cpus_ok;
    if (auto memory_ok = check_memory(memory); !memory_ok)
        return memory_ok;
    if (auto disk_ok = check_disk_size(disk_size); !disk_ok)
        return disk_ok;
    // The first disk is not counted here. Extra networks are only counted, while each extra disk
    // must also pass the size rule below.
    if (extra_disks.size() > k_max_extras || extra_networks.size() > k_max_extras)
        return fail("at most 8 more disks and 8 more network cards");
    for (const auto& disk : extra_disks) {
        if (auto extra_ok = check_disk_size(disk.size); !extra_ok)
            return extra_ok;
    }
    if (auto description_ok = check_description(description); !description_ok)
        return description_ok;
    if (kind == GuestKind::container) {
        if (!media)
            return fail("a container is made from a template; choose one");
        if (!password || password->size() < k_min_container_password)
            return fail("a container needs a root password of at least 5 characters");
    } else if (password) {
        // Presence decides, so even an empty password is refused for a guest that is not a
        // container.
        return fail("only a container is given a password");
    }
    return {};
}

std::expected<void, ProviderError> GuestEdit::check() const
{
    // A field counts as a change when it is set, whatever its value: autostart set to false is
    // enough.
    if (!name && !description && !cpus && !memory && !autostart && !cpu_type && !boot)
        return fail("nothing to change");
    if (name && !is_guest_name(*name))
        return fail(k_guest_name_rule);
    if (cpus) {
        if (auto cpus_ok = check_cpus(*cpus); !cpus_ok)
            return cpus_ok;
    }
    if (memory) {
        if (auto memory_ok = check_memory(*memory); !memory_ok)
            return memory_ok;
    }
    if (cpu_type && !is_short_token(*cpu_type))
        return fail("that is not a kind of CPU");
    if (boot) {
        // A set drops repeats, so a smaller size than the list's betrays a duplicate: disk0, net0,
        // disk0 gives 2 against 3. The views borrow the strings in boot, which outlive the set.
        std::set<std::string_view> seen(boot->begin(), boot->end());
        bool valid = seen.size() == boot->size() && !boot->empty() && boot->size() <= k_max_boot_entries
            && check_boot_names(*boot);
        if (!valid)
            return fail("what to start from: one or more of the guest's devices, each named once");
    }
    return check_description(description);
}

std::expected<void, ProviderError> CloneRequest::check() const
{
    if (!is_guest_name(name))
        return fail(k_guest_name_rule);
    if (id && !is_guest_id(*id))
        return fail(k_guest_id_rule);
    return {};
}

// Phrases come in a fixed order: 4 CPUs, 4 GiB and autostart false give "4 cpus, memory 4.0 GiB,
// start with host off". A new description is only mentioned, not quoted, and an edit with nothing
// set gives an empty string.
std::string edit_phrases(const GuestEdit& edit)
{
    std::vector<std::string> phrases;
    if (edit.name)
        phrases.push_back("name " + *edit.name);
    if (edit.description)
        phrases.emplace_back("description");
    if (edit.cpus)
        phrases.push_back(fmt::format("{} cpus", *edit.cpus));
    if (edit.memory)
        phrases.push_back("memory " + format_size(*edit.memory));
    if (edit.autostart)
        phrases.push_back(fmt::format("start with host {}", *edit.autostart ? "on" : "off"));
    if (edit.cpu_type)
        phrases.push_back("cpu type " + *edit.cpu_type);
    if (edit.boot)
        phrases.push_back(fmt::format("start from {}", fmt::join(*edit.boot, ", ")));
    return fmt::format("{}", fmt::join(phrases, ", "));
}

std::string debug_text(const NewGuest& request)
{
    // The password shows only as set or not set; keep its value out of this text.
    return fmt::format("NewGuest({} {} on {}, {} cpus, {} memory, {} disk on {}, password: {})", request.name,
        debug_text(request.kind), request.node, request.cpus, format_size(request.memory),
        format_size(request.disk_size), request.disk_store, request.password ? "***" : "none");
}

} // namespace stallwick::provider
