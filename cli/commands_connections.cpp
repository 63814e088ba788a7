// The saved connections on this computer and their secrets. No session is opened here; only
// `fingerprint` asks a server anything.

#include "cli/ask_secret.hpp"
#include "cli/json_output.hpp"
#include "cli/rows.hpp"
#include "cli/runner.hpp"
#include "console/rdp_client.hpp"
#include "core/blocking.hpp"
#include "core/connections.hpp"
#include "core/folders.hpp"
#include "core/probe.hpp"
#include "core/readings_store.hpp"
#include "core/secrets.hpp"
#include "provider-api/try.hpp"

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <iostream>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <vector>

namespace stallwick::cli {

namespace {

using provider::ProviderKind;

bool keeps_secret(ProviderKind kind)
{
    return kind == ProviderKind::proxmox || kind == ProviderKind::pbs;
}

bool is_ssh_kind(ProviderKind kind)
{
    return kind == ProviderKind::libvirt || kind == ProviderKind::hyperv;
}

std::uint16_t default_port(ProviderKind kind)
{
    if (is_ssh_kind(kind))
        return 22;
    if (kind == ProviderKind::pbs)
        return 8007;
    return 8006;
}

CommandResult list(OutputFormat output)
{
    const auto path = SW_TRY(core::connections_path());
    const auto profiles = SW_TRY(core::list_profiles(path));
    if (output == OutputFormat::json)
        print_json(std::cout, profiles);
    else
        print_table(std::cout, connection_rows(profiles));
    return {};
}

CommandTask add(const connections::Add& command)
{
    const auto kind = provider::parse_provider_kind(command.provider);
    if (!kind)
        co_return std::unexpected(core::CoreError::config(
            fmt::format("\"{}\" is not a provider (proxmox, pbs, libvirt, hyperv, mock)", command.provider)));
    if (keeps_secret(*kind) && command.user.empty())
        co_return std::unexpected(
            core::CoreError::config("give the user with --user (root@pam, or root@pam!tokenname for an API token)"));

    core::ConnectionProfile profile;
    profile.name = command.name;
    profile.provider = *kind;
    profile.host = command.host;
    profile.port = command.port.value_or(default_port(*kind));
    profile.user = command.user;
    profile.fingerprint = command.fingerprint;
    profile.read_only = !command.writable;
    profile.uri = command.uri;
    profile = SW_CO_TRY(core::check_profile(std::move(profile)));

    // The file, its lock, the prompt and the keyring all block, and a stop ends each of them.
    // A second program adding the same name at once finds it taken under the file's lock; the
    // connection is saved first, and taken out again when its secret cannot be stored.
    // Answers the variable the secret comes from, when it is one.
    auto adding = core::run_blocking([&](const std::stop_token& stop) -> core::CoreResult<std::optional<std::string>> {
        const auto path = SW_TRY(core::connections_path());
        if (core::find_profile(path, profile.name))
            return std::unexpected(
                core::CoreError::config(fmt::format("a connection called \"{}\" already exists", profile.name)));
        // A secret given in the environment is read from there whenever the connection is
        // opened: nothing is asked or stored, so no keyring is needed.
        const auto variable = core::secret_env_var(profile.name);
        const char* given = std::getenv(variable.c_str());
        if (!keeps_secret(*kind) || (given != nullptr && *given != '\0')) {
            SW_TRY(core::add_profile(path, profile, stop));
            return keeps_secret(*kind) ? std::optional<std::string>(variable) : std::nullopt;
        }
        const auto secret = SW_TRY(ask_secret(profile.uses_token() ? "API token secret" : "Password", stop));
        core::CredentialStore secrets;
        auto added = core::add_profile_with_secret(path, profile, secret, secrets, stop);
        if (!added && added.error().kind == core::CoreErrorKind::secret && !stop.stop_requested())
            added.error().detail
                += fmt::format("; to give the secret without a keyring, set {} when you use the connection", variable);
        SW_TRY(std::move(added));
        return std::nullopt;
    });
    auto added = co_await std::move(adding);
    const auto from_environment = SW_CO_TRY(std::move(added));
    std::cout << fmt::format("Saved \"{}\" ({}).\n", profile.name, command.writable ? "changes allowed" : "read-only");
    if (from_environment) {
        std::cout.flush();
        std::cerr << fmt::format("The secret of \"{}\" is read from {} each time; nothing was stored in the keyring.\n",
            profile.name, *from_environment);
    }
    co_return CommandResult {};
}

// Removes the secrets and the readings a removed connection leaves behind; answers what could
// not be removed. The readings store is opened only when there is one: a missing one holds nothing.
// The readings go first, so that a keyring that does not answer cannot keep them.
std::vector<std::string> forget_removed_connection(
    core::SecretStore& secrets, const core::ConnectionProfile& profile, const std::stop_token& stop)
{
    std::string problem;
    const auto file = core::metrics_path();
    std::error_code ec;
    if (file && std::filesystem::exists(*file, ec)) {
        if (auto store = core::open_metrics_store(); !store)
            problem = store.error().display_text();
        else if (auto forgotten = (*store)->forget_connection(profile.name); !forgotten)
            problem = forgotten.error().display_text();
    }
    auto notes = core::remove_connection_secrets(secrets, profile.name, profile.provider, stop);
    if (!problem.empty())
        notes.push_back(
            fmt::format("the readings and alerts of \"{}\" could not be forgotten: {}", profile.name, problem));
    return notes;
}

// Once the connection has left the file the removal is done: what cannot be cleared away after it
// (a secret in a keyring that does not answer) is told on standard error, not as a failure.
CommandTask remove(const connections::Remove& command)
{
    // The file, its lock, the keyring and the database all block.
    auto removing = core::run_blocking(
        [&](const std::stop_token& stop) -> std::expected<core::ConnectionProfile, core::CoreError> {
            const auto path = SW_TRY(core::connections_path());
            auto profile = SW_TRY(core::find_profile(path, command.name));
            SW_TRY(core::remove_profile(path, command.name, stop));
            return profile;
        });
    auto removed = co_await std::move(removing);
    const auto profile = SW_CO_TRY(std::move(removed));
    auto clearing = core::run_blocking([&](const std::stop_token& stop) {
        core::CredentialStore secrets;
        return forget_removed_connection(secrets, profile, stop);
    });
    const std::vector<std::string> notes = co_await std::move(clearing);
    std::cout << fmt::format("Removed \"{}\".\n", command.name);
    std::cout.flush();
    for (const auto& note : notes)
        std::cerr << "stallwick-cli: " << note << '\n';
    co_return CommandResult {};
}

CommandResult console_login(
    const connections::ConsoleLogin& command, core::SecretStore& secrets, const std::stop_token& stop)
{
    const auto path = SW_TRY(core::connections_path());
    const auto profile = SW_TRY(core::find_profile(path, command.name));
    if (profile.provider != ProviderKind::hyperv)
        return std::unexpected(core::CoreError::config(fmt::format(
            "\"{}\" is not a Hyper-V connection; only those consoles sign in with an account", command.name)));
    const auto key = core::console_login_key(command.name);
    if (command.forget || !command.user) {
        SW_TRY(secrets.remove_secret(key, stop));
        std::cout << fmt::format("Forgot the console account of \"{}\".\n", command.name);
        return {};
    }
    // An account the console could not send is refused here, not at the first console.
    if (const auto refusal = console::rdp_login_refusal(*command.user, {}))
        return std::unexpected(core::CoreError::config(std::string(*refusal)));
    const auto password = SW_TRY(ask_secret(fmt::format("Windows password for {}", *command.user), stop));
    if (const auto refusal = console::rdp_login_refusal(*command.user, password))
        return std::unexpected(core::CoreError::config(std::string(*refusal)));
    const core::ConsoleLogin login { *command.user, password };
    SW_TRY(secrets.store_secret(key, core::console_login_text(login), stop));
    std::cout << fmt::format("Kept: consoles of \"{}\" sign in as {}.\n", command.name, *command.user);
    return {};
}

CommandResult read_only(const connections::ReadOnly& command, const std::stop_token& stop)
{
    const auto path = SW_TRY(core::connections_path());
    const bool on = command.state == OnOff::on;
    SW_TRY(core::set_read_only(path, command.name, on, stop));
    std::cout << fmt::format("\"{}\" is now {}.\n", command.name, on ? "read-only" : "open to changes");
    return {};
}

std::string_view fingerprint_advice(ProviderKind kind)
{
    switch (kind) {
    case ProviderKind::libvirt:
        return "Check this against the server itself before you trust it. On the server: ssh-keygen -lf "
               "/etc/ssh/ssh_host_ed25519_key.pub";
    case ProviderKind::hyperv:
        return "Check this against the server itself before you trust it. On the Windows host, in PowerShell: "
               "ssh-keygen -lf $env:ProgramData\\ssh\\ssh_host_ed25519_key.pub";
    case ProviderKind::proxmox:
    case ProviderKind::pbs:
    case ProviderKind::mock:
        break;
    }
    return "Check this against the server's own screen (Proxmox: node > Certificates) before you trust it.";
}

CommandTask fingerprint(const connections::Fingerprint& command, OutputFormat output)
{
    const auto kind = provider::parse_provider_kind(command.provider);
    if (!kind)
        co_return std::unexpected(core::CoreError::config(
            fmt::format("\"{}\" is not a provider (proxmox, pbs, libvirt, hyperv)", command.provider)));
    // A Backup Server answers on its own port, as its saved connections do.
    const std::uint16_t port = command.port.value_or(default_port(*kind));
    auto probed = co_await core::probe_fingerprint(*kind, command.host, port);
    const auto sha256 = SW_CO_TRY(std::move(probed));

    if (output == OutputFormat::json) {
        nlohmann::ordered_json answer;
        answer["host"] = command.host;
        answer["port"] = port;
        answer["sha256"] = sha256;
        print_json_value(std::cout, answer);
        co_return CommandResult {};
    }
    std::cout << sha256 << '\n';
    std::cout.flush();
    std::cerr << fingerprint_advice(*kind) << '\n';
    co_return CommandResult {};
}

} // namespace

CommandTask run_connections(const Connections& command, OutputFormat output)
{
    const auto& action = command.command;
    if (std::holds_alternative<connections::List>(action)) {
        auto listing = core::run_blocking([output] { return list(output); });
        co_return co_await std::move(listing);
    }
    if (const auto* a = std::get_if<connections::Add>(&action))
        co_return co_await add(*a);
    if (const auto* a = std::get_if<connections::Remove>(&action))
        co_return co_await remove(*a);
    if (const auto* a = std::get_if<connections::ConsoleLogin>(&action)) {
        auto signing = core::run_blocking([a](const std::stop_token& stop) {
            core::CredentialStore secrets;
            return console_login(*a, secrets, stop);
        });
        co_return co_await std::move(signing);
    }
    if (const auto* a = std::get_if<connections::ReadOnly>(&action)) {
        auto setting = core::run_blocking([a](const std::stop_token& stop) { return read_only(*a, stop); });
        co_return co_await std::move(setting);
    }
    co_return co_await fingerprint(std::get<connections::Fingerprint>(action), output);
}

} // namespace stallwick::cli
