/*
 * Judges names and ids before a request is built from them: each check returns an empty success or
 * a ProviderError of kind invalid that quotes the refused text. check_backup_ref looks at the
 * store first, so with both parts wrong the store's message is the one returned.
 */
#include "hyperv/backup_checks.hpp"

#include "hyperv/script_args.hpp"
#include "platform/text.hpp"

#include <fmt/format.h>

namespace stallwick::hyperv {

using provider::ProviderError;

namespace {

constexpr std::size_t k_backup_name_size = 151;
constexpr std::size_t k_guest_name_size = 100;

bool is_backup_name(std::string_view id)
{
    // Bytes equal characters here, since the loop lets only ASCII through. With slashes and ':'
    // refused by the loop and a leading '.' refused here, an id cannot name another folder.
    if (id.empty() || id.size() > k_backup_name_size || id.front() == '.')
        return false;
    for (const char c : id) {
        const bool fits = text::is_ascii_alnum(c) || c == '-' || c == '.' || c == '_';
        if (!fits)
            return false;
    }
    return true;
}

bool is_guest_name(std::string_view name)
{
    // check_name: UTF-8 without control characters, which 100 characters cannot take past its 400 bytes.
    if (!check_name(name, "guest") || text::code_point_count(name) > k_guest_name_size)
        return false;
    // Trimming can only shorten the text, so a changed size means white space at one end or both.
    if (text::trim_unicode_space(name).size() != name.size() || name.back() == '.')
        return false;
    return name.find_first_of("\\/:*?\"<>|") == std::string_view::npos;
}

} // namespace

std::expected<void, ProviderError> check_store_name(std::string_view folder)
{
    if (!check_name(folder, "storage folder"))
        return std::unexpected(
            ProviderError::invalid(fmt::format("\"{}\" is not a storage folder of this host", folder)));
    return {};
}

std::expected<void, ProviderError> check_backup_ref(const provider::BackupRef& backup)
{
    if (auto store = check_store_name(backup.store); !store)
        return store;
    if (!is_backup_name(backup.id))
        return std::unexpected(ProviderError::invalid(fmt::format("\"{}\" is not a backup Stallwick made", backup.id)));
    return {};
}

std::expected<void, ProviderError> check_guest_name(std::string_view name)
{
    if (!is_guest_name(name))
        return std::unexpected(ProviderError::invalid(fmt::format(
            "\"{}\" is not a name for a Hyper-V guest (up to 100 characters, none of \\ / : * ? \" < > |)", name)));
    return {};
}

} // namespace stallwick::hyperv
