/*
 * Turns a saved connection profile into a session with the matching provider behind it.
 * open_session has the provider built by the profile's kind: the settings for that kind are
 * gathered and handed to its factory, and lift brings factory errors into CoreError. A failed step
 * ends the whole call with its error, so a session is made only once its provider exists.
 */
#include "core/open_session.hpp"

#include "core/folders.hpp"
#include "hyperv/connection.hpp"
#include "libvirt/connection.hpp"
#include "mock/mock_provider.hpp"
#include "provider-api/try.hpp"
#include "proxmox/connection.hpp"

#include <fmt/format.h>

namespace stallwick::core {

using namespace provider;

namespace {

CoreResult<std::unique_ptr<Provider>> lift(Result<std::unique_ptr<Provider>> built)
{
    if (!built)
        return std::unexpected(CoreError(std::move(built).error()));
    return std::move(*built);
}

CoreResult<std::unique_ptr<Provider>> proxmox_provider(
    const ConnectionProfile& profile, std::optional<std::string> secret)
{
    if (!secret)
        return std::unexpected(
            CoreError::secret(fmt::format("no password or token is stored for \"{}\"", profile.name)));
    proxmox::ConnectionSettings settings;
    settings.host = profile.host;
    settings.port = profile.port;
    // Without a saved fingerprint the pin stays unset. A saved one that cannot be parsed ends
    // here, because going on would connect without the pin the profile asks for.
    if (profile.fingerprint) {
        settings.pin = proxmox::parse_fingerprint(*profile.fingerprint);
        if (!settings.pin)
            return std::unexpected(CoreError::config(
                fmt::format("the saved fingerprint of \"{}\" is not a SHA-256 fingerprint", profile.name)));
    }
    // A token goes in as one text: user "u!t" and secret "s" give "u!t=s". A password stays apart
    // from the user name.
    if (profile.uses_token())
        settings.credentials = proxmox::ApiToken { profile.user + "=" + *secret };
    else
        settings.credentials = proxmox::Password { profile.user, std::move(*secret) };
    if (profile.provider == ProviderKind::pbs)
        return lift(proxmox::backup_server_from_connection(settings));
    return lift(proxmox::proxmox_ve_from_connection(settings));
}

CoreResult<std::filesystem::path> own_files_folder()
{
    auto folder = data_dir();
    if (!folder)
        return std::unexpected(CoreError::config("cannot find the folder for Stallwick's own files"));
    return std::move(*folder);
}

// When the folder for own files is missing, SW_TRY returns that error before the libvirt or
// Hyper-V factory is called.
CoreResult<std::unique_ptr<Provider>> build_provider(
    const ConnectionProfile& profile, std::optional<std::string> secret)
{
    switch (profile.provider) {
    case ProviderKind::proxmox:
    case ProviderKind::pbs:
        return proxmox_provider(profile, std::move(secret));
    case ProviderKind::libvirt: {
        auto folder = SW_TRY(own_files_folder());
        return lift(libvirt::libvirt_from_connection(
            { profile.host, profile.user, profile.port, profile.uri, profile.fingerprint, std::move(folder) }));
    }
    case ProviderKind::hyperv: {
        auto folder = SW_TRY(own_files_folder());
        return lift(hyperv::hyperv_from_connection(
            { profile.host, profile.user, profile.port, profile.fingerprint, std::move(folder) }));
    }
    case ProviderKind::mock:
        return std::unique_ptr<Provider>(mock::mock_lab());
    }
    // Reached only by a kind value outside the cases above, such as one added to the enum and not
    // handled here.
    return std::unexpected(CoreError::config("unknown kind of connection"));
}

} // namespace

CoreResult<std::unique_ptr<Session>> open_session(
    const ConnectionProfile& profile, std::optional<std::string> secret, std::shared_ptr<AuditSink> audit)
{
    auto provider = SW_TRY(build_provider(profile, std::move(secret)));
    const Access access = profile.read_only ? Access::read_only : Access::writable;
    return std::make_unique<Session>(profile.name, access, std::move(provider), std::move(audit));
}

} // namespace stallwick::core
