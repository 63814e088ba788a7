/*
 * Turns saved connection settings into a provider in two steps: check_connection_settings trims,
 * checks and fills in defaults on a copy, and hyperv_from_connection moves the outcome into a
 * RemoteHost and builds the provider from it. The first rule broken ends the work, so refused
 * settings give no provider.
 */
#include "hyperv/connection.hpp"

#include "hyperv/hyperv_provider.hpp"
#include "platform/text.hpp"
#include "provider-api/try.hpp"
#include "remote/ssh_checks.hpp"
#include "remote/ssh_sharing.hpp"

#include <fmt/format.h>

namespace stallwick::hyperv {

using namespace provider;

Result<CheckedSettings> check_connection_settings(const ConnectionSettings& settings)
{
    CheckedSettings checked;
    checked.host = std::string(text::trim_ascii_space(settings.host));
    const std::string user(text::trim_ascii_space(settings.user));
    if (!remote::is_host_name(checked.host))
        return std::unexpected(
            ProviderError::invalid(fmt::format("\"{}\" is not a host name or address", checked.host)));
    // An empty user is allowed and leaves both user and user_label unset.
    if (!user.empty() && !remote::is_ssh_user(user))
        return std::unexpected(ProviderError::invalid("the SSH user name may hold letters, digits, . - and _ only (for "
                                                      "a domain user, set it up as user@domain in your SSH config)"));
    // A missing fingerprint passes; one that is present but cannot be normalized is refused, since
    // dropping it would go on without the key that was saved.
    if (settings.fingerprint) {
        checked.fingerprint = remote::normalize_ssh_fingerprint(*settings.fingerprint);
        if (!checked.fingerprint)
            return std::unexpected(ProviderError::invalid("the saved SSH fingerprint is not of the form SHA256:..."));
    }
    // Port 0 counts as not set and becomes 22, the SSH default.
    checked.port = settings.port == 0 ? 22 : settings.port;
    // User "admin" on host "hv1" gives the label "admin@hv1 (SSH)".
    if (!user.empty()) {
        checked.user = user;
        checked.user_label = fmt::format("{}@{} (SSH)", user, checked.host);
    }
    return checked;
}

// Nothing is sent to the host until the first operation.
Result<std::unique_ptr<Provider>> hyperv_from_connection(const ConnectionSettings& settings)
{
    auto checked = SW_TRY(check_connection_settings(settings));
    remote::RemoteHost remote;
    remote.host = checked.host;
    remote.port = checked.port;
    remote.user = checked.user;
    remote.fingerprint = checked.fingerprint;
    remote.data_dir = settings.data_dir;
    // Needs the host and data_dir, so both are set first.
    remote.sharing = remote::SshSharing::start(*remote.host, remote.data_dir);
    return std::make_unique<HyperVProvider>(std::move(remote), std::move(checked.user_label));
}

} // namespace stallwick::hyperv
