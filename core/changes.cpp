/*
 * Derives from one Change value what is needed around running it: whether its fields may be sent,
 * the sentence a person must agree to, and the target and operation texts for the audit. The
 * methods visit the same variant, so the kind held picks the rule or the wording, and they leave
 * the Change as it is. target() asks guest() first and only words its own text when no existing
 * guest is named. cd_image_name serves both the check and the audit text of an added CD image, so
 * the two judge a file name by one rule.
 */
#include "core/changes.hpp"

#include "platform/text.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <system_error>

namespace stallwick::core {

using namespace provider;
using namespace change;

namespace {

// Joins several lambdas into one callable for std::visit; the using line brings their call
// operators into one overload set. A lambda that names its type wins over a generic `const auto&`
// one when both fit, which lets the visitors below list special cases and end with a catch-all.
template <class... Ts> struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Lets `Overloaded { ... }` take its base types from the lambdas it is given.
template <class... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

// Looked up by the variant's index in name(), so the order must follow ChangeKind: entry 0 is
// Power, entry 21 is MediaSet. The compiler refuses a 23rd name, but it accepts a swapped pair,
// and a forgotten name leaves an empty entry at the end.
constexpr std::array<std::string_view, 22> k_kind_names = {
    "power",
    "snapshot_create",
    "snapshot_delete",
    "snapshot_rollback",
    "backup_create",
    "backup_delete",
    "backup_protect",
    "backup_verify",
    "backup_restore",
    "guest_create",
    "guest_edit",
    "guest_delete",
    "guest_clone",
    "guest_to_template",
    "disk_add",
    "disk_grow",
    "disk_remove",
    "disk_move",
    "card_add",
    "card_remove",
    "media_add",
    "media_set",
};

// Wraps the text as an error that a check can return directly, since success in these checks
// carries no value.
std::expected<void, ProviderError> invalid(std::string text)
{
    return std::unexpected(ProviderError::invalid(std::move(text)));
}

// Goes from cheap to costly: the name alone, then whether the file is there, then whether it holds
// anything. Later messages can use *name because the first step has returned on an empty one.
std::expected<void, ProviderError> validate_media_add(const MediaAdd& c)
{
    auto name = cd_image_name(c.file);
    if (!name)
        return invalid("a CD image is a file whose name ends in .iso and has only letters, digits, dots, dashes and "
                       "underscores; rename it first");
    std::error_code error;
    // The overload with an error code reports trouble in `error` instead of throwing. status
    // follows symbolic links, so a link to an image is judged by the file it leads to.
    auto status = std::filesystem::status(c.file, error);
    // A missing file can show up as a status type with no error set; giving it an error code sends
    // it through the same message as other failures.
    if (!error && status.type() == std::filesystem::file_type::not_found)
        error = std::make_error_code(std::errc::no_such_file_or_directory);
    if (error)
        return invalid(fmt::format("{} cannot be read: {}", c.file.string(), error.message()));
    // The && keeps file_size from being asked about a folder or a device. `error` is clear when
    // this line starts, so if it is set afterwards, file_size set it.
    bool has_content = std::filesystem::is_regular_file(status) && std::filesystem::file_size(c.file, error) > 0;
    // On failure file_size returns the largest possible number, which would count as content, so
    // `error` has to be tested too. A folder named x.iso and an empty file both end here.
    if (error || !has_content)
        return invalid(fmt::format("{} is not a file with something in it", *name));
    return {};
}

// Words the audit text of a new guest. Imported disks take the place of the fresh disk's size:
// with two of them the text says "2 disks brought in" and disk_size is not mentioned.
std::string create_operation(const NewGuest& g)
{
    std::string disks = g.import_disks.empty() ? fmt::format("{} disk", format_size(g.disk_size))
                                               : fmt::format("{} disks brought in", g.import_disks.size());
    std::string text = fmt::format("create {} ({} cpus, {} memory, {} on {})",
        g.kind == GuestKind::container ? "container" : "vm", g.cpus, format_size(g.memory), disks, g.disk_store);
    // One non-empty list is enough to give both counts, so one extra disk and no extra card adds
    // ", and 1 more disks, 0 more network cards".
    if (!g.extra_disks.empty() || !g.extra_networks.empty())
        text
            += fmt::format(", and {} more disks, {} more network cards", g.extra_disks.size(), g.extra_networks.size());
    return text;
}

} // namespace

// The view points at a string literal, so it stays valid after the Change is gone.
std::string_view Change::name() const
{
    return k_kind_names[kind.index()];
}

// The pointer leads into this Change and is not owned by the caller; it is good only until the
// Change is destroyed or its kind is replaced.
const GuestRef* Change::guest() const
{
    // GuestCreate is listed although it has a member called guest, because that member is a
    // NewGuest and not a reference to an existing guest. A new kind without a guest member does
    // not compile until it gets a line here.
    return std::visit(Overloaded {
                          [](const BackupDelete&) -> const GuestRef* { return nullptr; },
                          [](const BackupProtect&) -> const GuestRef* { return nullptr; },
                          [](const BackupVerify&) -> const GuestRef* { return nullptr; },
                          [](const BackupRestore&) -> const GuestRef* { return nullptr; },
                          [](const GuestCreate&) -> const GuestRef* { return nullptr; },
                          [](const MediaAdd&) -> const GuestRef* { return nullptr; },
                          [](const auto& c) -> const GuestRef* { return &c.guest; },
                      },
        kind);
}

// Hands each request to the rule that belongs to it; adding and growing a disk share one size
// rule. Kinds that reach the catch-all pass, so a new kind with something to check needs its own
// line, and the compiler will not ask for it.
std::expected<void, ProviderError> Change::validate() const
{
    // GuestEdit is written with its namespace because both imported namespaces have a type of that
    // name, and the bare name would be ambiguous.
    return std::visit(Overloaded {
                          [](const GuestCreate& c) { return c.guest.check(); },
                          [](const change::GuestEdit& c) { return c.edit.check(); },
                          [](const GuestClone& c) { return c.request.check(); },
                          [](const DiskAdd& c) { return check_disk_size(c.size); },
                          [](const DiskGrow& c) { return check_disk_size(c.size); },
                          [](const MediaAdd& c) { return validate_media_add(c); },
                          [](const auto&) { return std::expected<void, ProviderError> {}; },
                      },
        kind);
}

// The answer can depend on a field as well as on the kind: a backup asks in stop and suspend mode,
// but not in snapshot mode.
std::optional<std::string> Change::confirmation() const
{
    // One case per kind and no catch-all, so a new kind has to say whether it asks.
    using Text = std::optional<std::string>;
    // The lambdas spell out their return type because std::nullopt and a string would otherwise
    // give different ones, and std::visit needs them all alike.
    return std::visit(
        Overloaded {
            [](const Power& c) -> Text {
                // Only stop and reset go on to the sentence; other power actions need no
                // agreement.
                if (c.action != PowerAction::stop && c.action != PowerAction::reset)
                    return std::nullopt;
                return fmt::format("{} {} without asking the guest to shut down; unsaved work in it is lost",
                    to_text(c.action), guest_ref_text(c.guest));
            },
            [](const SnapshotCreate&) -> Text { return std::nullopt; },
            [](const SnapshotDelete& c) -> Text {
                return fmt::format(
                    "delete snapshot \"{}\" of {}; it cannot be brought back", c.name, guest_ref_text(c.guest));
            },
            [](const SnapshotRollback& c) -> Text {
                return fmt::format("roll {} back to snapshot \"{}\"; everything it has done since then is lost",
                    guest_ref_text(c.guest), c.name);
            },
            [](const BackupCreate& c) -> Text {
                // There is no default label, so a compiler can warn when a mode is added without a
                // decision here. Snapshot mode breaks out to the empty answer below.
                switch (c.request.mode) {
                case BackupMode::stop:
                    return fmt::format("shut {} down for as long as the backup takes; it is started again afterwards",
                        guest_ref_text(c.guest));
                case BackupMode::suspend:
                    return fmt::format(
                        "freeze {} for as long as the backup takes; it carries on afterwards", guest_ref_text(c.guest));
                case BackupMode::snapshot:
                    break;
                }
                return std::nullopt;
            },
            [](const BackupDelete& c) -> Text {
                return fmt::format("delete backup {}; it cannot be brought back", backup_ref_text(c.backup));
            },
            [](const BackupProtect&) -> Text { return std::nullopt; },
            [](const BackupVerify&) -> Text { return std::nullopt; },
            [](const BackupRestore&) -> Text { return std::nullopt; },
            [](const GuestCreate&) -> Text { return std::nullopt; },
            [](const change::GuestEdit&) -> Text { return std::nullopt; },
            [](const GuestDelete& c) -> Text {
                // Both branches ask, because the guest is lost either way; the choice only changes
                // what is said about its disks.
                if (c.disks == DeleteDisks::remove)
                    return fmt::format(
                        "delete {} and its disks for good; nothing of it can be brought back", guest_ref_text(c.guest));
                return fmt::format(
                    "delete {} for good; its disk files are left where they are", guest_ref_text(c.guest));
            },
            [](const GuestClone&) -> Text { return std::nullopt; },
            [](const GuestToTemplate& c) -> Text {
                return fmt::format("turn {} into a template; it can then only be cloned, not started, and Stallwick "
                                   "cannot turn it back",
                    guest_ref_text(c.guest));
            },
            [](const DiskAdd&) -> Text { return std::nullopt; },
            [](const DiskGrow&) -> Text { return std::nullopt; },
            [](const DiskRemove& c) -> Text {
                // `keep` is the default of the field, so a DiskRemove that says nothing about the
                // volume gets the milder sentence below.
                if (c.volume == DeleteVolume::remove)
                    return fmt::format("delete disk {} of {} and everything on it for good; it cannot be brought back",
                        c.slot, guest_ref_text(c.guest));
                return fmt::format("take disk {} off {}; what is on it is kept on the server, but the guest no longer "
                                   "has it",
                    c.slot, guest_ref_text(c.guest));
            },
            [](const DiskMove&) -> Text { return std::nullopt; },
            [](const CardAdd&) -> Text { return std::nullopt; },
            [](const CardRemove& c) -> Text {
                return fmt::format("take network card {} out of {}; whatever reaches it through that card no longer "
                                   "can",
                    c.slot, guest_ref_text(c.guest));
            },
            [](const MediaAdd&) -> Text { return std::nullopt; },
            [](const MediaSet&) -> Text { return std::nullopt; },
        },
        kind);
}

// Changes of different kinds to one guest give the same text, so a Power and a DiskAdd for it
// share one key. The same holds for deleting, protecting and verifying one backup.
std::string Change::target() const
{
    // Settles the kinds that name an existing guest; the six for which guest() gives null go on to
    // the visit.
    if (const GuestRef* ref = guest())
        return guest_ref_text(*ref);
    // A restore is named after the guest it makes, not after the backup it reads. The catch-all is
    // there because std::visit needs an answer for each kind, though the guest kinds have already
    // returned.
    return std::visit(
        Overloaded {
            [](const BackupRestore& c) { return fmt::format("new guest {} on {}", c.request.id, c.request.node); },
            [](const GuestCreate& c) { return fmt::format("new guest {} on {}", c.guest.name, c.guest.node); },
            [](const MediaAdd& c) { return fmt::format("storage {} on {}", c.store, c.node); },
            [](const BackupDelete& c) { return "backup " + backup_ref_text(c.backup); },
            [](const BackupProtect& c) { return "backup " + backup_ref_text(c.backup); },
            [](const BackupVerify& c) { return "backup " + backup_ref_text(c.backup); },
            [](const auto&) { return std::string(); },
        },
        kind);
}

// Says what is done and leaves what it is done to for target(). With no catch-all, a new kind does
// not compile until it has a text. The text can be asked for before validate(), so a CD image
// whose name is refused gives an empty name here instead of reading an empty optional.
std::string Change::operation() const
{
    return std::visit(
        Overloaded {
            [](const Power& c) { return std::string(to_text(c.action)); },
            [](const SnapshotCreate& c) { return "snapshot create " + c.request.name; },
            [](const SnapshotDelete& c) { return "snapshot delete " + c.name; },
            [](const SnapshotRollback& c) { return "snapshot rollback " + c.name; },
            [](const BackupCreate& c) {
                return fmt::format("backup to {} ({})", c.request.store, to_text(c.request.mode));
            },
            [](const BackupDelete&) { return std::string("backup delete"); },
            [](const BackupProtect& c) {
                return std::string(c.protection == Protection::protect ? "backup protect" : "backup unprotect");
            },
            [](const BackupVerify&) { return std::string("backup verify"); },
            [](const BackupRestore& c) { return "restore of backup " + backup_ref_text(c.backup); },
            [](const GuestCreate& c) { return create_operation(c.guest); },
            [](const change::GuestEdit& c) { return "change settings: " + edit_phrases(c.edit); },
            [](const GuestDelete& c) {
                return std::string(
                    c.disks == DeleteDisks::remove ? "delete guest and its disks" : "delete guest, keep its disks");
            },
            [](const GuestClone& c) { return "clone as " + c.request.name; },
            [](const GuestToTemplate&) { return std::string("turn into a template"); },
            [](const DiskAdd& c) { return fmt::format("add a {} disk on {}", format_size(c.size), c.store); },
            [](const DiskGrow& c) { return fmt::format("grow disk {} to {}", c.slot, format_size(c.size)); },
            [](const DiskRemove& c) {
                return c.volume == DeleteVolume::remove
                    ? fmt::format("remove disk {} and delete what is on it", c.slot)
                    : fmt::format("take disk {} off, keeping what is on it", c.slot);
            },
            [](const DiskMove& c) { return fmt::format("move disk {} to {}", c.slot, c.store); },
            [](const CardAdd& c) { return "add a network card on " + c.network; },
            [](const CardRemove& c) { return "remove network card " + c.slot; },
            [](const MediaAdd& c) { return "add CD image " + cd_image_name(c.file).value_or(""); },
            [](const MediaSet& c) {
                return c.media ? fmt::format("put CD {} in", *c.media) : std::string("take the CD out");
            },
        },
        kind);
}

// Works on the path's text alone and does not touch the disk. The last part comes back as written,
// so "/tmp/Setup-1.ISO" gives "Setup-1.ISO".
std::optional<std::string> cd_image_name(const std::filesystem::path& path)
{
    std::string name = path.filename().string();
    // A path that ends in a slash has an empty last part.
    if (name.empty() || name == "." || name == "..")
        return std::nullopt;
    // Five is one character plus ".iso". The lower bound also keeps `name.size() - 4` below from
    // wrapping around.
    if (name.size() < 5 || name.size() > 120)
        return std::nullopt;
    // Lowered for the comparison only; the returned name keeps its case.
    const std::string ending = text::ascii_lower(name.substr(name.size() - 4));
    // A dash or a dot is refused in first place although both are allowed further in.
    if (ending != ".iso" || name.front() == '-' || name.front() == '.')
        return std::nullopt;
    // Only ASCII passes, so "my disc.iso" fails on its space and an accented letter fails too.
    bool allowed
        = std::ranges::all_of(name, [](char c) { return text::is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; });
    if (!allowed)
        return std::nullopt;
    return name;
}

// Turns the empty result of cd_image_name into an error, for callers that pass errors along.
std::expected<std::string, ProviderError> cd_image_or_error(std::optional<std::string> name)
{
    if (!name)
        return std::unexpected(ProviderError::invalid("not a CD image"));
    return std::move(*name);
}

} // namespace stallwick::core
