#pragma once

// One change to a server, in 22 kinds. The runner takes a Change whole; the
// functions here give its check, the sentence it must be confirmed with and
// the two texts it is audited under.

#include "provider-api/error.hpp"
#include "provider-api/provider.hpp"
#include "provider-api/records.hpp"
#include "provider-api/requests.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace stallwick::core {

namespace change {
using provider::BackupRef;
using provider::Bytes;
using provider::GuestRef;

struct Power {
    GuestRef guest;
    provider::PowerAction action;
};
struct SnapshotCreate {
    GuestRef guest;
    provider::SnapshotRequest request;
};
struct SnapshotDelete {
    GuestRef guest;
    std::string name;
};
struct SnapshotRollback {
    GuestRef guest;
    std::string name;
};
struct BackupCreate {
    GuestRef guest;
    provider::BackupRequest request;
};
struct BackupDelete {
    BackupRef backup;
};
struct BackupProtect {
    BackupRef backup;
    provider::Protection protection = provider::Protection::protect;
};
struct BackupVerify {
    BackupRef backup;
};
struct BackupRestore {
    BackupRef backup;
    provider::RestoreRequest request;
};
struct GuestCreate {
    provider::NewGuest guest;
};
struct GuestEdit {
    provider::GuestEdit edit;
    GuestRef guest;
};
struct GuestDelete {
    GuestRef guest;
    provider::DeleteDisks disks = provider::DeleteDisks::remove;
};
struct GuestClone {
    GuestRef guest;
    provider::CloneRequest request;
};
struct GuestToTemplate {
    GuestRef guest;
};
struct DiskAdd {
    GuestRef guest;
    std::string store;
    Bytes size = 0;
};
struct DiskGrow {
    GuestRef guest;
    std::string slot;
    Bytes size = 0;
};
struct DiskRemove {
    GuestRef guest;
    std::string slot;
    provider::DeleteVolume volume = provider::DeleteVolume::keep; // remove: what is on the disk is deleted too
};
struct DiskMove {
    GuestRef guest;
    std::string slot;
    std::string store;
};
struct CardAdd {
    GuestRef guest;
    std::string network;
};
struct CardRemove {
    GuestRef guest;
    std::string slot;
};
struct MediaAdd {
    std::string node;
    std::string store;
    std::filesystem::path file;
};
struct MediaSet {
    GuestRef guest;
    std::optional<std::string> media; // none takes the CD out
};
} // namespace change

// The kinds in their fixed order; the index is the kind's number.
using ChangeKind = std::variant<change::Power, change::SnapshotCreate, change::SnapshotDelete, change::SnapshotRollback,
    change::BackupCreate, change::BackupDelete, change::BackupProtect, change::BackupVerify, change::BackupRestore,
    change::GuestCreate, change::GuestEdit, change::GuestDelete, change::GuestClone, change::GuestToTemplate,
    change::DiskAdd, change::DiskGrow, change::DiskRemove, change::DiskMove, change::CardAdd, change::CardRemove,
    change::MediaAdd, change::MediaSet>;

// Whether the person has agreed to a change that asks for it (see Change::confirmation).
enum class Confirmation : std::uint8_t { not_given, given };

struct Change {
    ChangeKind kind;

    // Nothing when the change may be sent; else invalid with the rule's text.
    std::expected<void, provider::ProviderError> validate() const;
    // The sentence the change must be confirmed with, or none.
    std::optional<std::string> confirmation() const;
    // The audit target; also the key the runner holds busy.
    std::string target() const;
    // The audit operation text.
    std::string operation() const;
    // The kind's name ("power", "guest_create" ...).
    std::string_view name() const;
    // The guest the change names, if it names an existing one.
    const provider::GuestRef* guest() const;
};

// The name a local file may be added under as a CD image, or none.
std::optional<std::string> cd_image_name(const std::filesystem::path& path);
std::expected<std::string, provider::ProviderError> cd_image_or_error(std::optional<std::string> name);

} // namespace stallwick::core
