/*
 * Judges names by their length, their first byte and a set of ASCII characters, without looking up
 * whether the named thing exists. The volume rules split a text at its marker and judge each part
 * by itself, and the media rule reuses is_storage_id for the store part. No state is kept, and a
 * text outside a rule simply gives false.
 */
#include "proxmox/name_rules.hpp"

#include "platform/text.hpp"

#include <array>

namespace stallwick::proxmox {

namespace {

using text::is_ascii_alnum;
using text::is_ascii_digit;
using text::is_ascii_letter;

// True for an empty text, so a caller that needs at least one character tests for that itself.
template <class Predicate> bool all_of(std::string_view text, Predicate allowed)
{
    for (char c : text)
        if (!allowed(c))
            return false;
    return true;
}

bool is_one_or_two_digits(std::string_view text)
{
    return (text.size() == 1 || text.size() == 2) && all_of(text, is_ascii_digit);
}

bool is_import_character(char c)
{
    return is_ascii_alnum(c) || c == '.' || c == '-' || c == '_';
}

} // namespace

bool is_host_name(std::string_view text)
{
    return !text.empty() && text.size() <= 63 && all_of(text, [](char c) { return is_ascii_alnum(c) || c == '-'; });
}

bool is_storage_id(std::string_view text)
{
    return !text.empty() && text.size() <= 100 && is_ascii_letter(text.front())
        && all_of(text, [](char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; });
}

bool is_disk_slot(std::string_view text)
{
    if (text == "rootfs")
        return true;
    constexpr std::array<std::string_view, 5> k_prefixes = { "mp", "scsi", "sata", "virtio", "ide" };
    // "scsi12" passes, while "scsi", "scsi123" and "scsihw" fail on what follows the prefix. The
    // number has no upper limit per bus here, so "ide99" passes too.
    for (std::string_view prefix : k_prefixes)
        if (text.starts_with(prefix) && is_one_or_two_digits(text.substr(prefix.size())))
            return true;
    return false;
}

bool is_card_slot(std::string_view text)
{
    if (!text.starts_with("net"))
        return false;
    const std::string_view digits = text.substr(3);
    if (!is_one_or_two_digits(digits))
        return false;
    int value = 0;
    // "net31" builds 3, then 31, and passes; "net32" is the first to fail.
    for (char c : digits)
        value = value * 10 + (c - '0');
    return value < 32;
}

bool is_media_volume(std::string_view text, MediaVolumeKind kind)
{
    // The first colon ends the store id. A second colon, or a further '/', would land in the name,
    // whose character set has neither.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || !is_storage_id(text.substr(0, colon)))
        return false;
    std::string_view rest = text.substr(colon + 1);
    const std::string_view prefix = kind == MediaVolumeKind::cd_image ? "iso/" : "vztmpl/";
    if (!rest.starts_with(prefix))
        return false;
    const std::string_view name = rest.substr(prefix.size());
    return !name.empty() && name.size() <= 200 && name.front() != '.'
        && all_of(name, [](char c) { return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.' || c == '_'; });
}

bool is_import_volume(std::string_view text)
{
    constexpr std::string_view k_marker = ":import/";
    const auto at = text.find(k_marker);
    if (at == std::string_view::npos)
        return false;
    const std::string_view before = text.substr(0, at);
    const std::string_view after = text.substr(at + k_marker.size());
    const auto fits = [](std::string_view part) {
        return !part.empty() && part.size() <= 150 && all_of(part, is_import_character);
    };
    // The ending counts towards the 150 bytes and is compared with case, so "disk.RAW" fails.
    return fits(before) && fits(after)
        && (after.ends_with(".qcow2") || after.ends_with(".raw") || after.ends_with(".vmdk"));
}

bool is_network_name(std::string_view text)
{
    return !text.empty() && text.size() <= 15
        && all_of(text, [](char c) { return is_ascii_alnum(c) || c == '.' || c == '-' || c == '_'; });
}

} // namespace stallwick::proxmox
