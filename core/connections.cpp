/*
 * Keeps the connection profiles in a TOML file: load_profiles reads and checks its types,
 * render_profiles writes it. Adding, editing and removing go through update_profiles, which holds
 * a lock file while it reads the list afresh, lets a callback change it and saves it; plain reads
 * take no lock. check_profile brings the fields into a standard form for their provider, and since
 * adding does not call it, it has to run beforehand where that form is wanted. Secrets go to the
 * SecretStore under the connection's name, and a failed store takes the new entry out of the file
 * again.
 */
#include "core/connections.hpp"

#include "core/secrets.hpp"
#include "libvirt/libvirt_host.hpp"

#include "platform/file_lock.hpp"
#include "platform/folder_owner.hpp"
#include "platform/regular_file.hpp"
#include "platform/replace_file.hpp"
#include "platform/text.hpp"
#include "provider-api/try.hpp"
#include "proxmox/fingerprint.hpp"
#include "remote/ssh_checks.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <fmt/format.h>
#include <system_error>
#include <toml++/toml.h>

namespace stallwick::core {

using provider::ProviderKind;

namespace {

// The kinds read_provider can recognise, matched through provider::to_text, which also writes
// them. A kind left out here could be saved but not read back, and the list in read_provider's
// message has to be kept in step by hand.
constexpr std::array<ProviderKind, 5> k_provider_kinds = {
    ProviderKind::proxmox,
    ProviderKind::pbs,
    ProviderKind::libvirt,
    ProviderKind::hyperv,
    ProviderKind::mock,
};

// Puts the path first, so the message tells which file is meant; update_profiles also uses it with
// the lock file's path.
CoreError file_error(const std::filesystem::path& path, const std::string& text)
{
    return CoreError::config(fmt::format("{}: {}", path.string(), text));
}

std::expected<void, CoreError> make_folder_of(const std::filesystem::path& path)
{
    // A bare file name lies in the current folder, so there is nothing to make.
    if (!path.has_parent_path())
        return {};
    // What this makes takes the owner of the folder it is made in (a first run with sudo).
    if (auto made = platform::make_folders(path.parent_path()); !made)
        return std::unexpected(file_error(path, made.error().message()));
    return {};
}

CoreError no_connection(std::string_view name)
{
    return CoreError::config(fmt::format("there is no connection called \"{}\"", name));
}

// ---- reading -------------------------------------------------------------

std::string_view type_text(toml::node_type type)
{
    switch (type) {
    case toml::node_type::none:
        return "nothing";
    case toml::node_type::table:
        return "a table";
    case toml::node_type::array:
        return "an array";
    case toml::node_type::string:
        return "a string";
    case toml::node_type::integer:
        return "an integer";
    case toml::node_type::floating_point:
        return "a float";
    case toml::node_type::boolean:
        return "a boolean";
    case toml::node_type::date:
        return "a date";
    case toml::node_type::time:
        return "a time";
    case toml::node_type::date_time:
        return "a date-time";
    }
    return "a value";
}

// The reader's messages name the fault and where it is; a fault of the file is kind config.
CoreError located(std::string_view problem, const toml::source_region& where)
{
    if (where.begin.line == 0)
        return CoreError::config(std::string(problem));
    return CoreError::config(fmt::format("{} at line {}, column {}", problem, where.begin.line, where.begin.column));
}

// For example `port = "22"` gives "invalid type for `port`: expected an integer, found a string",
// followed by where the value stands.
CoreError wrong_type(std::string_view key, std::string_view expected, const toml::node& found)
{
    return located(fmt::format("invalid type for `{}`: expected {}, found {}", key, expected, type_text(found.type())),
        found.source());
}

using ReadResult = std::expected<void, CoreError>;

// Fills `out` only on success. A missing key has no position of its own, so its error points at
// the entry; a value of another type is refused, not converted.
ReadResult read_text(const toml::table& entry, std::string_view key, std::string& out)
{
    const toml::node* node = entry.get(key);
    if (node == nullptr)
        return std::unexpected(located(fmt::format("missing field `{}`", key), entry.source()));
    const auto* value = node->as_string();
    if (value == nullptr)
        return std::unexpected(wrong_type(key, "a string", *node));
    out = value->get();
    return {};
}

// A missing key is fine and leaves `out` as it was, but a key with the wrong type is still an
// error. An empty string counts as present.
ReadResult read_optional_text(const toml::table& entry, std::string_view key, std::optional<std::string>& out)
{
    if (entry.get(key) == nullptr)
        return {};
    std::string text;
    auto read = read_text(entry, key, text);
    if (read)
        out = std::move(text);
    return read;
}

// The name must match exactly, case included.
ReadResult read_provider(const toml::table& entry, ProviderKind& out)
{
    std::string name;
    SW_TRY(read_text(entry, "provider", name));
    for (ProviderKind kind : k_provider_kinds) {
        if (provider::to_text(kind) == name) {
            out = kind;
            return {};
        }
    }
    // The lookup cannot give null here: read_text has already found the key and a string under it.
    return std::unexpected(located(
        fmt::format(
            "unknown variant `{}` for `provider`, expected one of `proxmox`, `pbs`, `libvirt`, `hyperv`, `mock`", name),
        entry.get("provider")->source()));
}

ReadResult read_port(const toml::table& entry, std::uint16_t& out)
{
    const toml::node* node = entry.get("port");
    if (node == nullptr)
        return std::unexpected(located("missing field `port`", entry.source()));
    const auto* value = node->as_integer();
    if (value == nullptr)
        return std::unexpected(wrong_type("port", "an integer", *node));
    std::int64_t port = value->get();
    // Checked while still 64 bits wide, because the cast below would turn 65536 into 0. Zero
    // itself is allowed, since check_libvirt stores it for a local host.
    if (port < 0 || port > 65535)
        return std::unexpected(located(
            fmt::format("invalid value for `port`: {}, expected an integer from 0 to 65535", port), node->source()));
    out = static_cast<std::uint16_t>(port);
    return {};
}

ReadResult read_read_only(const toml::table& entry, bool& out)
{
    const toml::node* node = entry.get("read_only");
    // An entry that says nothing about it is read-only, so changes have to be allowed in so many
    // words. A value of the wrong type is an error and does not fall back to this.
    if (node == nullptr) {
        out = true;
        return {};
    }
    const auto* value = node->as_boolean();
    if (value == nullptr)
        return std::unexpected(wrong_type("read_only", "a boolean", *node));
    out = value->get();
    return {};
}

// Required keys are tried in field order, so the first missing one is reported.
std::expected<ConnectionProfile, CoreError> read_entry(const toml::node& node)
{
    // An array can hold plain values as well, so `connection = [1]` is caught here.
    const toml::table* entry = node.as_table();
    if (entry == nullptr)
        return std::unexpected(wrong_type("connection", "a table for each entry", node));
    ConnectionProfile profile;
    // SW_TRY returns the error from this function at once, so the first bad key ends the entry.
    SW_TRY(read_text(*entry, "name", profile.name));
    SW_TRY(read_provider(*entry, profile.provider));
    SW_TRY(read_text(*entry, "host", profile.host));
    SW_TRY(read_port(*entry, profile.port));
    SW_TRY(read_text(*entry, "user", profile.user));
    SW_TRY(read_optional_text(*entry, "fingerprint", profile.fingerprint));
    SW_TRY(read_read_only(*entry, profile.read_only));
    SW_TRY(read_optional_text(*entry, "uri", profile.uri));
    return profile;
}

// Gives the whole list or an error. One bad entry fails the file, so a later save cannot quietly
// drop an entry that could not be read.
std::expected<std::vector<ConnectionProfile>, CoreError> read_file(std::string_view text)
{
    toml::table top;
    // The parser throws on bad syntax; the catch turns that into the same kind of located error as
    // the other faults.
    try {
        top = toml::parse(text);
    } catch (const toml::parse_error& error) {
        return std::unexpected(located(error.description(), error.source()));
    }
    std::vector<ConnectionProfile> profiles;
    const toml::node* list = top.get("connection");
    // A file without the key means no connections, the same as `connection = []`.
    if (list == nullptr)
        return profiles;
    const toml::array* entries = list->as_array();
    if (entries == nullptr)
        return std::unexpected(wrong_type("connection", "an array of tables", *list));
    for (const toml::node& node : *entries) {
        auto profile = SW_TRY(read_entry(node));
        profiles.push_back(std::move(profile));
    }
    return profiles;
}

// ---- writing -------------------------------------------------------------

enum class StringForm : std::uint8_t { basic, literal, escaped };

// Control characters in the Unicode sense: C0, DEL and C1. The text is valid UTF-8.
bool is_control_at(std::string_view text, std::size_t at)
{
    auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x20 || byte == 0x7f)
        return true;
    // UTF-8 writes U+0080 to U+009F as 0xC2 and a second byte from 0x80 to 0x9F. Valid text never
    // has less than 0x80 there, so the upper bound is enough: C2 85 is a control character, C2 A9
    // is not.
    return byte == 0xc2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) <= 0x9f;
}

// Picks the plainest TOML form that can hold the text. Double quotes serve unless the text has a
// quote or a backslash; single quotes take those as they are but cannot hold an apostrophe. So
// it's is basic, a"b is literal, and a text with both a backslash and an apostrophe is escaped.
StringForm string_form(std::string_view text)
{
    bool quote_or_backslash = false;
    bool apostrophe = false;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (is_control_at(text, at))
            return StringForm::escaped; // line breaks are control characters too
        quote_or_backslash = quote_or_backslash || text[at] == '"' || text[at] == '\\';
        apostrophe = apostrophe || text[at] == '\'';
    }
    if (!quote_or_backslash)
        return StringForm::basic;
    return apostrophe ? StringForm::escaped : StringForm::literal;
}

void append_escaped(std::string& out, std::string_view text)
{
    out.push_back('"');
    for (std::size_t at = 0; at < text.size(); ++at) {
        auto byte = static_cast<unsigned char>(text[at]);
        // Characters with a short escape are done after their case: `continue` moves the loop to
        // the next character and skips the code after the switch.
        switch (byte) {
        case '"':
            out += "\\\"";
            continue;
        case '\\':
            out += "\\\\";
            continue;
        case '\b':
            out += "\\b";
            continue;
        case '\t':
            out += "\\t";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case '\f':
            out += "\\f";
            continue;
        case '\r':
            out += "\\r";
            continue;
        default:
            break;
        }
        if (!is_control_at(text, at)) {
            out.push_back(text[at]);
        } else if (byte == 0xc2) {
            out += fmt::format("\\u{:04X}", static_cast<unsigned char>(text[++at]));
        } else {
            out += fmt::format("\\u{:04X}", byte);
        }
    }
    out.push_back('"');
}

void append_string(std::string& out, std::string_view text)
{
    // The first two forms copy the text unchanged, which holds only because string_form has ruled
    // out whatever would end the string early or need an escape.
    switch (string_form(text)) {
    case StringForm::basic:
        out += '"';
        out += text;
        out += '"';
        return;
    case StringForm::literal:
        out += '\'';
        out += text;
        out += '\'';
        return;
    case StringForm::escaped:
        append_escaped(out, text);
        return;
    }
}

void append_text_line(std::string& out, std::string_view key, std::string_view text)
{
    out += key;
    out += " = ";
    append_string(out, text);
    out += '\n';
}

// load_profiles refuses a whole file that is not UTF-8, so one bad field written here would make
// all saved connections unreadable.
std::expected<void, CoreError> check_utf8(const ConnectionProfile& profile)
{
    // The pointers lead into `profile`; null stands for an optional field that is not set and is
    // skipped below.
    const std::pair<std::string_view, const std::string*> texts[] = {
        { "name", &profile.name },
        { "host", &profile.host },
        { "user", &profile.user },
        { "fingerprint", profile.fingerprint ? &*profile.fingerprint : nullptr },
        { "uri", profile.uri ? &*profile.uri : nullptr },
    };
    for (const auto& [key, text] : texts) {
        if (text != nullptr && !text::is_valid_utf8(*text))
            return std::unexpected(CoreError::config(fmt::format("the `{}` of a connection is not UTF-8 text", key)));
    }
    return {};
}

// ---- checks --------------------------------------------------------------

using text::is_ascii_alnum;

// Shared by the providers other than libvirt. Being set is what counts, so an empty address is
// refused as well.
std::expected<void, CoreError> address_rule(const ConnectionProfile& profile)
{
    if (profile.uri)
        return std::unexpected(CoreError::config("only a libvirt connection has a libvirt address"));
    return {};
}

// Used for both Proxmox and PBS. A fingerprint is parsed and written out again, so different
// spellings of the same digits are stored alike.
std::expected<void, CoreError> check_proxmox(ConnectionProfile& profile)
{
    if (profile.fingerprint) {
        auto bytes = proxmox::parse_fingerprint(*profile.fingerprint);
        if (!bytes)
            return std::unexpected(CoreError::config("that is not a SHA-256 fingerprint (64 hex digits)"));
        profile.fingerprint = proxmox::format_fingerprint(*bytes);
    }
    return address_rule(profile);
}

void trim_host_and_user(ConnectionProfile& profile)
{
    profile.host = std::string(text::trim_ascii_space(profile.host));
    profile.user = std::string(text::trim_ascii_space(profile.user));
}

// User, port and fingerprint, shared by libvirt over SSH and Hyper-V.
std::expected<void, CoreError> check_ssh_fields(ConnectionProfile& profile)
{
    // An empty user passes; only a given one has to fit the rule.
    if (!profile.user.empty() && !remote::is_ssh_user(profile.user))
        return std::unexpected(CoreError::config("the SSH user name may hold letters, digits, . - and _ only"));
    // Zero stands for no port given and becomes SSH's usual 22.
    if (profile.port == 0)
        profile.port = 22;
    if (profile.fingerprint) {
        auto normal = remote::normalize_ssh_fingerprint(*profile.fingerprint);
        if (!normal)
            return std::unexpected(CoreError::config(
                "that is not an SSH fingerprint (it looks like SHA256:... with 43 characters after the colon)"));
        // Stores the normalised spelling in place of the one typed in.
        profile.fingerprint = std::move(*normal);
    }
    return {};
}

std::expected<void, CoreError> check_libvirt(ConnectionProfile& profile)
{
    // A local connection needs nothing of SSH, so port, user and fingerprint are cleared whatever
    // was passed in, and the host gets one spelling.
    if (remote::is_local_host(profile.host)) {
        profile.host = "localhost";
        profile.port = 0;
        profile.user.clear();
        profile.fingerprint.reset();
    } else {
        trim_host_and_user(profile);
        // Runs after the trimming, so spaces around a pasted host name do no harm.
        if (!remote::is_host_name(profile.host))
            return std::unexpected(
                CoreError::config(fmt::format("\"{}\" is not a host name or address", profile.host)));
        if (auto checked = check_ssh_fields(profile); !checked)
            return checked;
    }
    // Holds for local and remote hosts alike; a profile without an address passes.
    if (profile.uri && !libvirt::is_hostless_uri(*profile.uri))
        return std::unexpected(CoreError::config(fmt::format(
            "\"{}\" is not a libvirt address Stallwick will use (such as qemu:///system or qemu:///session)",
            *profile.uri)));
    return {};
}

std::expected<void, CoreError> check_hyperv(ConnectionProfile& profile)
{
    trim_host_and_user(profile);
    // Refuses the local machine, which check_libvirt accepts.
    if (remote::is_local_host(profile.host) || !remote::is_host_name(profile.host))
        return std::unexpected(CoreError::config(
            fmt::format("\"{}\" is not a host name or address (Hyper-V is always reached over SSH)", profile.host)));
    if (auto checked = check_ssh_fields(profile); !checked)
        return checked;
    return address_rule(profile);
}

} // namespace

// Proxmox writes an API token's id as user@realm!name, so the exclamation mark tells it from a
// plain login. The provider is not looked at.
bool ConnectionProfile::uses_token() const
{
    return user.find('!') != std::string::npos;
}

std::expected<std::vector<ConnectionProfile>, CoreError> load_profiles(const std::filesystem::path& path)
{
    auto text = platform::read_regular_file(path);
    if (!text)
        return std::unexpected(CoreError::config(text.error().text(path)));
    // A read can succeed and still bring no text; that counts as an empty list, not as an error.
    if (!*text)
        return std::vector<ConnectionProfile>();
    if (!text::is_valid_utf8(**text))
        return std::unexpected(file_error(path, "the file is not valid UTF-8 text"));
    auto profiles = read_file(**text);
    // Puts the path in front of the reader's message, which knows only the line and column.
    if (!profiles)
        return std::unexpected(
            CoreError::config(fmt::format("{} cannot be read: {}", path.string(), profiles.error().display_text())));
    return std::move(*profiles);
}

// Writes the list from the profiles alone, so comments and unknown keys in the old file do not
// survive a save. Optional fields that are not set are left out and read back as not set.
std::expected<std::string, CoreError> render_profiles(const std::vector<ConnectionProfile>& profiles)
{
    // Still writes the key, and read_file turns it back into an empty list.
    if (profiles.empty())
        return std::string("connection = []\n");
    std::string text;
    for (const auto& profile : profiles) {
        SW_TRY(check_utf8(profile));
        // Puts a blank line between entries but not before the first.
        if (!text.empty())
            text += '\n';
        text += "[[connection]]\n";
        append_text_line(text, "name", profile.name);
        append_text_line(text, "provider", provider::to_text(profile.provider));
        append_text_line(text, "host", profile.host);
        text += fmt::format("port = {}\n", profile.port);
        append_text_line(text, "user", profile.user);
        if (profile.fingerprint)
            append_text_line(text, "fingerprint", *profile.fingerprint);
        // Written even when true, so the file shows the setting without the reader's default.
        text += profile.read_only ? "read_only = true\n" : "read_only = false\n";
        if (profile.uri)
            append_text_line(text, "uri", *profile.uri);
    }
    return text;
}

// Replaces the whole file and takes no lock itself, so a change based on what the file holds
// belongs in update_profiles.
std::expected<void, CoreError> save_profiles(
    const std::filesystem::path& path, const std::vector<ConnectionProfile>& profiles)
{
    // Rendered first, so a field that cannot be written fails before the disk is touched.
    auto text = SW_TRY(render_profiles(profiles));
    SW_TRY(make_folder_of(path));
    // The new text is flushed to disk before it is renamed over the file, so
    // a crash or a failed save leaves the old file whole.
    if (auto written = platform::replace_file(path, text); !written)
        return std::unexpected(file_error(path, written.error().message()));
    return {};
}

// The callback edits the list in place. If it or the load fails, the list is dropped and nothing
// is saved.
std::expected<void, CoreError> update_profiles(
    const std::filesystem::path& path, const ProfilesChange& change, const std::stop_token& stop)
{
    SW_TRY(make_folder_of(path));
    const auto lock_path = platform::lock_file_of(path);
    // Held until this function returns, so it covers the read, the change and the save. With only
    // the save locked, two programs could start from the same old list and the later one would
    // undo the earlier one's change. A stop ends the wait for the lock, but not the work after it.
    auto lock = platform::FileLock::acquire(lock_path, platform::k_lock_patience, stop);
    if (!lock && lock.error() == std::errc::timed_out)
        return std::unexpected(file_error(path, "another program is changing the file; try again"));
    if (!lock && lock.error() == std::errc::operation_canceled)
        return std::unexpected(file_error(path, "the change was stopped; nothing was changed"));
    // The refusal names the lock file: the connections file itself may be fine.
    if (!lock)
        return std::unexpected(file_error(lock_path, lock.error().message()));
    auto profiles = SW_TRY(load_profiles(path));
    SW_TRY(change(profiles));
    return save_profiles(path, profiles);
}

// Takes no lock: a save renames a finished file into place, so a reader gets the old list or the
// new one whole.
std::expected<std::vector<ConnectionProfile>, CoreError> list_profiles(const std::filesystem::path& path)
{
    return load_profiles(path);
}

// Names are compared exactly. Loading does not refuse duplicates, so in a file edited by hand the
// first match wins.
std::expected<ConnectionProfile, CoreError> find_profile(const std::filesystem::path& path, std::string_view name)
{
    auto profiles = SW_TRY(load_profiles(path));
    for (auto& profile : profiles) {
        if (profile.name == name)
            return std::move(profile);
    }
    return std::unexpected(no_connection(name));
}

// Works on its own copy and returns it in standard form, so the caller has to keep the result; on
// an error no changed profile comes back.
std::expected<ConnectionProfile, CoreError> check_profile(ConnectionProfile profile)
{
    std::expected<void, CoreError> checked;
    switch (profile.provider) {
    case ProviderKind::proxmox:
    case ProviderKind::pbs:
        checked = check_proxmox(profile);
        break;
    case ProviderKind::libvirt:
        checked = check_libvirt(profile);
        break;
    case ProviderKind::hyperv:
        checked = check_hyperv(profile);
        break;
    case ProviderKind::mock:
        checked = address_rule(profile);
        break;
    }
    SW_TRY(std::move(checked));
    return profile;
}

// Keeps names unique within the list it is given. Under update_profiles that list was read with
// the lock held, so no other program using the lock can add the same name in between.
std::expected<void, CoreError> append_profile(std::vector<ConnectionProfile>& profiles, ConnectionProfile profile)
{
    if (!is_connection_name(profile.name))
        return std::unexpected(
            CoreError::config("a connection name is letters, digits, - and _, starting with a letter or digit"));
    // The comparison minds case, so "Lab" and "lab" can both exist.
    for (const auto& saved : profiles) {
        if (saved.name == profile.name)
            return std::unexpected(
                CoreError::config(fmt::format("a connection called \"{}\" already exists", profile.name)));
    }
    profiles.push_back(std::move(profile));
    return {};
}

std::expected<void, CoreError> add_profile(
    const std::filesystem::path& path, ConnectionProfile profile, const std::stop_token& stop)
{
    // append_profile tests this as well; testing here makes a bad name fail before the folder is
    // made or the lock is waited for.
    if (!is_connection_name(profile.name))
        return std::unexpected(
            CoreError::config("a connection name is letters, digits, - and _, starting with a letter or digit"));
    return update_profiles(
        path, [&profile](std::vector<ConnectionProfile>& profiles) { return append_profile(profiles, profile); }, stop);
}

namespace {

// Takes out the connection add_profile_with_secret saved, when it is still there as saved; one
// that another program has removed meanwhile leaves nothing to take back.
std::expected<void, CoreError> take_back_profile(const std::filesystem::path& path, const ConnectionProfile& profile)
{
    // The empty stop token can never fire, so a stop already asked for does not cancel this
    // clean-up.
    return update_profiles(
        path,
        [&](std::vector<ConnectionProfile>& profiles) -> std::expected<void, CoreError> {
            const auto same_name = [&](const ConnectionProfile& saved) { return saved.name == profile.name; };
            // Erases only an entry equal in all compared fields. If none is equal but the name is
            // there, the entry was edited and is kept, with an error; if the name is gone too,
            // that counts as done.
            if (std::erase(profiles, profile) == 0 && std::ranges::any_of(profiles, same_name))
                return std::unexpected(CoreError::config("another program changed it meanwhile"));
            return {};
        },
        std::stop_token {});
}

} // namespace

// Saves the connection first, so a name already taken is refused before the secret store is
// touched and the existing connection keeps its own secret.
std::expected<void, CoreError> add_profile_with_secret(const std::filesystem::path& path,
    const ConnectionProfile& profile, const std::optional<std::string>& secret, SecretStore& secrets,
    const std::stop_token& stop)
{
    SW_TRY(add_profile(path, profile, stop));
    if (!secret)
        return {};
    // Asked outside the file's lock: a keyring that is slow to answer holds up no other change.
    auto stored = secrets.store_secret(profile.name, *secret, stop);
    if (stored)
        return {};
    // The connection goes again, after a stop as well, within the lock's own patience.
    CoreError failure = std::move(stored).error();
    // The caller gets the store's error either way. If the entry cannot be taken out, that is
    // added to the detail, since the file then holds a connection without its secret.
    if (auto taken_back = take_back_profile(path, profile); !taken_back)
        failure.detail += fmt::format(
            "; \"{}\" stays saved without its secret: {}", profile.name, taken_back.error().display_text());
    return std::unexpected(std::move(failure));
}

// Changes this one flag and keeps the other fields. An unknown name is an error, and the file is
// then not rewritten.
std::expected<void, CoreError> set_read_only(
    const std::filesystem::path& path, std::string_view name, bool read_only, const std::stop_token& stop)
{
    return update_profiles(
        path,
        [&](std::vector<ConnectionProfile>& profiles) -> std::expected<void, CoreError> {
            for (auto& profile : profiles) {
                if (profile.name == name) {
                    profile.read_only = read_only;
                    return {};
                }
            }
            return std::unexpected(no_connection(name));
        },
        stop);
}

// Takes out whichever entries have the name, duplicates included. It deals with the file only and
// leaves a stored secret alone.
std::expected<void, CoreError> remove_profile(
    const std::filesystem::path& path, std::string_view name, const std::stop_token& stop)
{
    return update_profiles(
        path,
        [&](std::vector<ConnectionProfile>& profiles) -> std::expected<void, CoreError> {
            auto removed
                = std::erase_if(profiles, [&](const ConnectionProfile& profile) { return profile.name == name; });
            // Returning an error here makes update_profiles leave without saving.
            if (removed == 0)
                return std::unexpected(no_connection(name));
            return {};
        },
        stop);
}

// Accepts 1 to 40 ASCII characters, so bytes and characters count the same. "lab-1" passes; "-lab"
// fails on its first character and "my lab" on the space.
bool is_connection_name(std::string_view text)
{
    if (text.empty() || text.size() > 40 || !is_ascii_alnum(text.front()))
        return false;
    for (char c : text) {
        if (!is_ascii_alnum(c) && c != '-' && c != '_')
            return false;
    }
    return true;
}

} // namespace stallwick::core
