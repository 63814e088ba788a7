/*
 * Turns saved connection settings into a libvirt provider. The settings are first checked and
 * normalized into a CheckedSettings, stopping at the first refusal, and only then moved into the
 * LibvirtHost that the provider takes over. Whether an SSH host is present decides between virsh
 * on this computer and virsh over SSH.
 */
#include "libvirt/connection.hpp"

#include "libvirt/libvirt_provider.hpp"
#include "platform/text.hpp"
#include "provider-api/try.hpp"
#include "remote/ssh_checks.hpp"
#include "remote/ssh_sharing.hpp"

#include <cstdlib>
#include <fmt/format.h>

namespace stallwick::libvirt {

using remote::is_host_name;
using remote::is_ssh_user;
using remote::normalize_ssh_fingerprint;
using remote::SshSharing;

using namespace provider;

namespace {

// $USER, else $USERNAME; none when neither is set to usable text.
std::optional<std::string> local_user_name()
{
    for (const char* variable : { "USER", "USERNAME" }) {
        const char* value = std::getenv(variable);
        // An empty variable counts as unset, so USER="" still falls through to USERNAME.
        if (value && *value)
            return std::string(value);
    }
    return std::nullopt;
}

} // namespace

Result<CheckedSettings> check_connection_settings(const ConnectionSettings& settings)
{
    CheckedSettings checked;
    // Only a missing address gets the default; an empty string stays empty and goes to the check
    // below.
    checked.uri = settings.uri.value_or("qemu:///system");
    if (!is_hostless_uri(checked.uri))
        return std::unexpected(ProviderError::invalid(fmt::format(
            "\"{}\" is not a libvirt address Stallwick will use (such as qemu:///system or qemu:///session)",
            checked.uri)));
    const std::string host(text::trim_ascii_space(settings.host));
    // Matched after trimming and by exact case. The user setting is neither checked nor used on
    // this branch.
    if (host.empty() || host == "local" || host == "localhost") {
        checked.user_label = local_user_name();
    } else {
        if (!is_host_name(host))
            return std::unexpected(ProviderError::invalid(fmt::format("\"{}\" is not a host name or address", host)));
        const std::string user(text::trim_ascii_space(settings.user));
        if (!user.empty() && !is_ssh_user(user))
            return std::unexpected(
                ProviderError::invalid("the SSH user name may hold letters, digits, . - and _ only"));
        checked.ssh_host = host;
        // Without a user, both ssh_user and the label stay none; "ann" on "box" gives "ann@box
        // (SSH)".
        if (!user.empty()) {
            checked.ssh_user = user;
            checked.user_label = fmt::format("{}@{} (SSH)", user, host);
        }
    }
    checked.port = settings.port == 0 ? 22 : settings.port;
    if (settings.fingerprint) {
        checked.fingerprint = normalize_ssh_fingerprint(*settings.fingerprint);
        // A saved fingerprint that cannot be normalized ends the check, since going on with none
        // would look like a connection that never had one.
        if (!checked.fingerprint)
            return std::unexpected(ProviderError::invalid("the saved SSH fingerprint is not of the form SHA256:..."));
    }
    return checked;
}

// Nothing is run here: an unreachable host or a refused key shows with the first operation.
Result<std::unique_ptr<Provider>> libvirt_from_connection(const ConnectionSettings& settings)
{
    auto checked = SW_TRY(check_connection_settings(settings));
    LibvirtHost host;
    host.uri = std::move(checked.uri);
    host.host = std::move(checked.ssh_host);
    host.port = checked.port;
    host.user = std::move(checked.ssh_user);
    host.fingerprint = std::move(checked.fingerprint);
    host.data_dir = settings.data_dir;
    // Reads host.host because the name was moved out of checked; data_dir must be set by now too.
    if (host.host)
        host.sharing = SshSharing::start(*host.host, host.data_dir);
    return std::make_unique<LibvirtProvider>(std::move(host), std::move(checked.user_label));
}

} // namespace stallwick::libvirt
