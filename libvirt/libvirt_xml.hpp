#pragma once

// Readers of the XML that virsh prints: a guest's domain (hardware, own disk
// files, card types, settings), storage volumes and pools, snapshots and the
// guest's VNC console address. Every reader is a pure function of the text.
// None fails on a missing element or attribute; they fail only on text that
// is no XML (or declares a document type) and on the few required values
// named below, with kind bad_answer.

#include "provider-api/error.hpp"
#include "provider-api/records.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stallwick::libvirt {

template <class T> using XmlResult = std::expected<T, provider::ProviderError>;

// True when the text holds a NUL character, as a byte or as a reference such as "&#0;" or
// "&#x00;". No XML document may hold one, and the XML reader would end every text there, so a
// description that holds one is refused rather than read or written back shortened.
bool holds_nul_character(std::string_view xml);

// The refusal of such a description: bad_answer "libvirt's description could not be read: ...".
provider::ProviderError nul_character_refused();

// "+"? digits, fitting 64 bits; else none. Used for every unsigned number in libvirt's texts.
std::optional<std::uint64_t> read_unsigned(std::string_view text);

// The root must be `domain` ("libvirt did not describe a guest").
XmlResult<provider::GuestHardware> read_guest_hardware(std::string_view xml, const provider::GuestRef& guest);

struct DiskFile {
    std::string slot;
    std::string file;
    bool operator==(const DiskFile&) const = default;
};

// The guest's writable, unshared disk image files (device disk, a source file), in order.
XmlResult<std::vector<DiskFile>> own_disk_files(std::string_view xml);

// The type of the card with that MAC (17 hex digits and ':', any case); none when no card
// matches or its type is not letters and digits. A malformed MAC is not looked for at all.
XmlResult<std::optional<std::string>> card_type_by_mac(std::string_view xml, std::string_view mac);

// The guest's settings as shown, in their fixed order.
XmlResult<std::vector<provider::Setting>> read_guest_settings(std::string_view xml);

// Appends the setting when the value is present.
void add_setting(std::vector<provider::Setting>& settings, std::string key, std::optional<std::string> value);

// The next-start settings that differ from the running ones ("memory now" and "screen" never count).
std::vector<provider::Setting> pending_settings(
    const std::vector<provider::Setting>& running, const std::vector<provider::Setting>& next_start);

struct VolumeInfo {
    std::uint64_t capacity = 0; // bytes
    std::string format; // "raw" when unreadable
    bool operator==(const VolumeInfo&) const = default;
};

struct PoolTarget {
    std::string kind;
    std::optional<std::string> path;
    bool operator==(const PoolTarget&) const = default;
};

XmlResult<VolumeInfo> read_volume(std::string_view xml);
XmlResult<provider::Storage> read_pool(std::string_view xml, const std::string& node, bool active);
XmlResult<PoolTarget> read_pool_target(std::string_view xml);
XmlResult<provider::Snapshot> read_snapshot(std::string_view xml);

// Where a guest's VNC screen listens: a TCP address and port, or a socket file (port 0).
struct VncAddress {
    std::string address;
    std::uint16_t port = 0;
    std::optional<std::string> password;
    std::optional<std::string> socket;
    bool operator==(const VncAddress&) const = default;
};

// Kind unsupported when the guest has no VNC screen; bad_answer for an address, port or
// socket path that is missing or that Stallwick will not connect to.
XmlResult<VncAddress> read_console_address(std::string_view xml);

} // namespace stallwick::libvirt
