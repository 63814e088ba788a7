#pragma once

// The change requests a provider is asked to carry out, and the checks that
// hold the system's limits before any server is asked.

#include "provider-api/error.hpp"
#include "provider-api/records.hpp"

#include <expected>

namespace stallwick::provider {

enum class PowerAction : std::uint8_t { start, shutdown, stop, reboot, reset, suspend, resume };
enum class BackupMode : std::uint8_t { snapshot, suspend, stop };
enum class OsFamily : std::uint8_t { linux_, windows, other };
enum class Firmware : std::uint8_t { bios, uefi };

std::string_view to_text(PowerAction value);
std::string_view to_text(BackupMode value);
std::string_view to_text(OsFamily value);
std::string_view to_text(Firmware value);

// Exact, case-sensitive: "start" ... "resume".
std::optional<PowerAction> parse_power_action(std::string_view text);

struct ExtraDisk {
    std::string store;
    Bytes size = 0;
    bool operator==(const ExtraDisk&) const = default;
};

// The request of guest_create.
struct NewGuest {
    std::string node;
    GuestKind kind = GuestKind::vm;
    std::optional<std::string> id; // absent: the provider takes the next free one
    std::string name;
    std::optional<std::string> description;
    std::uint32_t cpus = 1;
    Bytes memory = 0;
    std::string disk_store;
    Bytes disk_size = 0;
    std::optional<std::string> network;
    std::optional<std::string> media; // CD image, or a container's template
    OsFamily os = OsFamily::linux_;
    Firmware firmware = Firmware::bios;
    bool start = false;
    bool autostart = false;
    std::optional<std::string> password; // a container's root password
    std::vector<ExtraDisk> extra_disks;
    std::vector<std::string> extra_networks;
    std::vector<std::string> import_disks;
    std::optional<std::string> import_bus;
    bool operator==(const NewGuest&) const = default;

    // The first broken limit, as kind invalid with the rule's text.
    std::expected<void, ProviderError> check() const;
};

// The request of guest_edit: each field absent when that setting stays.
struct GuestEdit {
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::uint32_t> cpus;
    std::optional<Bytes> memory;
    std::optional<bool> autostart;
    std::optional<std::string> cpu_type;
    std::optional<std::vector<std::string>> boot;
    bool operator==(const GuestEdit&) const = default;

    std::expected<void, ProviderError> check() const;
};

struct CloneRequest {
    std::string name;
    std::optional<std::string> id;
    bool operator==(const CloneRequest&) const = default;

    std::expected<void, ProviderError> check() const;
};

struct SnapshotRequest {
    std::string name;
    std::optional<std::string> description;
    bool include_memory = false;
    bool operator==(const SnapshotRequest&) const = default;
};

struct BackupRequest {
    std::string store;
    BackupMode mode = BackupMode::snapshot;
    std::optional<std::string> notes;
    bool operator==(const BackupRequest&) const = default;
};

// A restore always makes a new guest.
struct RestoreRequest {
    std::string node;
    std::string id;
    std::optional<std::string> store;
    bool operator==(const RestoreRequest&) const = default;
};

inline constexpr std::uint32_t k_max_cpus = 256;
inline constexpr Bytes k_mib = 1ull << 20;
inline constexpr Bytes k_gib = 1ull << 30;
inline constexpr Bytes k_min_memory = 16 * k_mib;
inline constexpr Bytes k_max_memory = 4096 * k_gib;
inline constexpr Bytes k_min_disk = k_mib;
inline constexpr Bytes k_max_disk = 65536 * k_gib;
inline constexpr std::size_t k_max_extras = 8;
inline constexpr std::size_t k_max_description = 4000;
inline constexpr std::size_t k_max_boot_entries = 16;
inline constexpr std::size_t k_min_container_password = 5;

// Single-value rules (ASCII letters and digits; lengths in bytes).
bool is_guest_name(std::string_view name);
bool is_guest_id(std::string_view id);
bool is_snapshot_name(std::string_view name);
bool check_boot_names(const std::vector<std::string>& entries);
std::expected<void, ProviderError> check_memory(Bytes memory);
std::expected<void, ProviderError> check_disk_size(Bytes size);
std::expected<void, ProviderError> check_description(const std::optional<std::string>& description);

// What an edit changes, for people: "name web2, 4 cpus, memory 2.0 GiB".
std::string edit_phrases(const GuestEdit& edit);

// The printed (log) form; the password is shown as "***" or "none".
std::string debug_text(const NewGuest& request);

// Rule texts, shared with the providers that repeat the checks.
inline constexpr std::string_view k_guest_name_rule
    = "a guest name is letters, digits and -, starting and ending with a letter or digit, 63 at most";
inline constexpr std::string_view k_guest_id_rule = "a guest id is a number from 100 up";

} // namespace stallwick::provider
