#include "cli/open_connection.hpp"

#include "core/audit_log.hpp"
#include "core/blocking.hpp"
#include "core/connections.hpp"
#include "core/folders.hpp"
#include "core/open_session.hpp"
#include "provider-api/try.hpp"

namespace stallwick::cli {

namespace {

// Only the two Proxmox kinds sign in with a stored secret. The others are not looked up, so
// a demo or SSH connection neither waits on nor needs the desktop's keyring.
bool needs_secret(provider::ProviderKind kind)
{
    return kind == provider::ProviderKind::proxmox || kind == provider::ProviderKind::pbs;
}

} // namespace

core::CoreResult<std::unique_ptr<core::Session>> open_connection(
    std::string_view name, core::SecretStore& secrets, const std::stop_token& stop)
{
    const auto path = SW_TRY(core::connections_path());
    const auto profile = SW_TRY(core::find_profile(path, name));
    std::optional<std::string> secret;
    if (needs_secret(profile.provider))
        secret = SW_TRY(secrets.read_secret(profile.name, stop));
    return core::open_session(profile, std::move(secret), core::AuditLog::in_data_dir());
}

core::CoreAsync<std::unique_ptr<core::Session>> open_connection(std::string name)
{
    auto opening = core::run_blocking([&name](const std::stop_token& stop) {
        core::CredentialStore secrets;
        return open_connection(name, secrets, stop);
    });
    co_return co_await std::move(opening);
}

} // namespace stallwick::cli
