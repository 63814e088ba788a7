/*
 * Builds request paths for guests and backups and recognises task ids. Parts that go into a path
 * unescaped are held to their character rules first, and a failed check comes back as a not_found
 * error quoting the refused text, so a caller that stops there has sent nothing. Answers to
 * changes take the opposite way: task_from_answer pairs the returned id with the node the caller
 * names.
 */
#include "proxmox/pve_paths.hpp"

#include "platform/text.hpp"
#include "proxmox/name_rules.hpp"
#include "proxmox/url_encoding.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace stallwick::proxmox {

using provider::ProviderError;

namespace {

using text::is_ascii_alnum;

// The empty test is needed because all_of is true for an empty range. Leading zeros pass, so "007"
// counts as an id.
bool is_path_guest_id(std::string_view id)
{
    return !id.empty() && id.size() <= 9 && std::all_of(id.begin(), id.end(), text::is_ascii_digit);
}

// Slash and dot are let through here, which is why backup_content_path also searches for ".." and
// "//".
bool is_backup_file_character(char c)
{
    return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.' || c == '/' || c == ':' || c == '_';
}

std::unexpected<ProviderError> no_backup(std::string_view id)
{
    return std::unexpected(ProviderError::not_found(fmt::format("backup \"{}\"", id)));
}

} // namespace

std::expected<std::string, ProviderError> guest_path(const provider::GuestRef& guest)
{
    if (!is_host_name(guest.node))
        return std::unexpected(ProviderError::not_found(fmt::format("node \"{}\"", guest.node)));
    if (!is_path_guest_id(guest.id))
        return std::unexpected(ProviderError::not_found(fmt::format("guest id \"{}\"", guest.id)));
    const std::string_view word = guest.kind == provider::GuestKind::vm ? "qemu" : "lxc";
    return fmt::format("/nodes/{}/{}/{}", guest.node, word, guest.id);
}

std::expected<std::string, ProviderError> backup_content_path(const provider::BackupRef& backup)
{
    if (!backup.node || !is_host_name(*backup.node))
        return no_backup(backup.id);
    if (!is_storage_id(backup.store))
        return std::unexpected(ProviderError::not_found(fmt::format("storage \"{}\"", backup.store)));
    // For store "local" the id must begin "local:backup/", so a backup of another store is
    // refused. From "local:backup/a.zst" the part checked below is "a.zst".
    const std::string prefix = backup.store + ":backup/";
    if (!backup.id.starts_with(prefix))
        return no_backup(backup.id);
    const std::string_view file = std::string_view(backup.id).substr(prefix.size());
    if (file.empty() || file.size() > 200 || !std::all_of(file.begin(), file.end(), is_backup_file_character)
        || file.find("..") != std::string_view::npos || file.find("//") != std::string_view::npos)
        return no_backup(backup.id);
    return fmt::format("/nodes/{}/storage/{}/content/{}", *backup.node, backup.store, encode_component(backup.id));
}

bool is_upid(std::string_view text)
{
    return text.size() >= 5 && text.size() <= 299 && text.starts_with("UPID:")
        && std::all_of(text.begin(), text.end(), [](char c) {
               return is_ascii_alnum(c) || c == '!' || c == '-' || c == '.' || c == ':' || c == '@' || c == '_';
           });
}

std::expected<provider::TaskHandle, ProviderError> task_from_answer(std::string node, const nlohmann::json& data)
{
    // The type test has to come first, since get_ref throws on a value that is not a string.
    if (!data.is_string() || !is_upid(data.get_ref<const std::string&>()))
        return std::unexpected(ProviderError::bad_answer("expected a task id"));
    return provider::TaskHandle { std::move(node), data.get<std::string>() };
}

} // namespace stallwick::proxmox
