// The sending actions of `alerts`: where alerts go (e-mail, a web address) and
// which connections are quiet for a while.

#include "cli/alert_values.hpp"
#include "cli/ask_secret.hpp"
#include "cli/json_output.hpp"
#include "cli/runner.hpp"
#include "cli/table.hpp"
#include "core/alert_messages.hpp"
#include "core/alert_sending.hpp"
#include "core/blocking.hpp"
#include "core/secrets.hpp"
#include "metrics/metrics_store.hpp"
#include "metrics/time_text.hpp"
#include "provider-api/try.hpp"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>
#include <iostream>
#include <stop_token>

namespace stallwick::cli {

CommandTask run_sending_action(const AlertsCommand& command, metrics::MetricsStore& store, OutputFormat output);

namespace {

// An error is the caller's business: this returns only success. The JSON form gets the loaded
// document before the filter on ended quiet times below is reached; that filter shapes the text
// form alone.
CommandResult show_sending(metrics::MetricsStore& store, OutputFormat output)
{
    const auto sending = core::load_sending(store);
    if (output == OutputFormat::json) {
        print_json(std::cout, sending);
        return {};
    }
    const auto& email = sending.email;
    if (email.on) {
        const std::string signing_in = email.user.empty() ? std::string() : ", signing in as " + email.user;
        std::cout << fmt::format("Email: on, to {} from {} by {}:{} ({}{}).\n", email.to, email.from, email.server,
            email.port, email.security, signing_in);
    } else {
        std::cout << "Email: off.\n";
    }
    if (sending.webhook.on)
        std::cout << fmt::format("Web address: on, {}.\n", core::shown_web_address(sending.webhook.url));
    else
        std::cout << "Web address: off.\n";
    // The map keeps its names in byte order already.
    const auto at = static_cast<std::int64_t>(metrics::now_unix());
    for (const auto& [name, until] : sending.quiet) {
        // A quiet time that ends at this very second counts as over. Ended entries can still be in
        // the map and are only passed over here, not removed. The value for forever has to lie
        // above the current time, because this test comes before the comparison with it.
        if (until <= at)
            continue;
        if (until == core::k_quiet_forever)
            std::cout << fmt::format("Quiet: {}, until switched off.\n", name);
        else
            std::cout << fmt::format("Quiet: {}, until {}.\n", name, format_local_time(until));
    }
    return {};
}

// Lays the given options over the stored e-mail settings: what was left out keeps its stored
// value, while on or off is always set. The settings are saved last, so a failed check, a stopped
// prompt or a refused keyring leaves them as they were.
CommandResult set_email(metrics::MetricsStore& store, const alerts::Email& command, const std::stop_token& stop)
{
    auto sending = core::load_sending(store);
    auto& email = sending.email;
    email.on = command.state == OnOff::on;
    if (command.server)
        email.server = *command.server;
    if (command.port)
        email.port = *command.port;
    if (command.security)
        email.security = *command.security;
    if (command.user)
        email.user = *command.user;
    if (command.from)
        email.from = *command.from;
    if (command.to)
        email.to = *command.to;
    // The merged settings are checked, not just the options given, and this happens before the
    // user is asked for a password.
    SW_TRY(core::validate_sending(sending));

    // The keyring is touched only when a user was named, so changing just the server or the port
    // keeps the stored password.
    if (command.user) {
        core::CredentialStore secrets;
        // An empty user means sending without signing in, so no password is kept. The result is
        // dropped: the settings are saved whether or not an entry was removed.
        if (command.user->empty()) {
            (void)secrets.remove_secret(core::k_mail_password_key, stop);
        } else {
            auto password = SW_TRY(ask_secret(fmt::format("Mail password for {}", *command.user), stop));
            SW_TRY(secrets.store_secret(core::k_mail_password_key, password, stop));
        }
    }
    // Only the e-mail half is written, over the document as it is stored by then.
    SW_TRY(core::save_email(store, email));
    std::cout << "Saved. \"stallwick-cli alerts test\" sends a made-up alert.\n";
    return {};
}

// The stored address stays when none is given, so switching off and on again doesn't need it typed
// anew.
CommandResult set_webhook(metrics::MetricsStore& store, const alerts::Webhook& command)
{
    auto webhook = core::load_sending(store).webhook;
    webhook.on = command.state == OnOff::on;
    if (command.url)
        webhook.url = *command.url;
    SW_TRY(core::save_webhook(store, webhook));
    std::cout << "Saved.\n";
    return {};
}

// The store of secrets is a local of this coroutine, so it stays alive while the sending it was
// handed to is awaited.
CommandTask send_test(metrics::MetricsStore& store)
{
    auto sending = core::load_sending(store);
    core::CredentialStore secrets;
    auto sent_test = core::send_test_alert(std::move(sending), secrets);
    auto sent = co_await std::move(sent_test);
    const std::string done = SW_CO_TRY(std::move(sent));
    std::cout << done << '\n';
    co_return CommandResult {};
}

// The parsed value is 0 for off, k_quiet_forever for on, and otherwise the Unix second at which
// the quiet ends. The messages below choose by these same values.
CommandResult set_quiet(metrics::MetricsStore& store, const alerts::Quiet& command)
{
    const auto until = SW_TRY(parse_quiet_length(command.length, static_cast<std::int64_t>(metrics::now_unix())));
    SW_TRY(core::set_quiet(store, command.connection, until));
    if (until == 0)
        std::cout << fmt::format("{} is no longer quiet.\n", command.connection);
    else if (until == core::k_quiet_forever)
        std::cout << fmt::format(
            "{} is quiet until switched off: its alerts are listed, but nothing is sent or notified.\n",
            command.connection);
    else
        std::cout << fmt::format("{} is quiet until {}: its alerts are listed, but nothing is sent or notified.\n",
            command.connection, format_local_time(until));
    return {};
}

// Visitor over the alternatives of AlertsCommand. It holds the metrics store by reference, and its
// lazily run tasks may use `this`, so the object must outlive the task it returns.
struct SendingAction {
    metrics::MetricsStore& store;
    OutputFormat output;

    CommandTask operator()(const alerts::Sending&) const { co_return show_sending(store, output); }
    // The prompt and the keyring block, and a stop ends them.
    CommandTask operator()(const alerts::Email& c) const
    {
        // The lambda borrows `this` and `c`; both stay valid because this coroutine is suspended
        // on the work until it finishes.
        auto setting
            = core::run_blocking([this, &c](const std::stop_token& stop) { return set_email(store, c, stop); });
        co_return co_await std::move(setting);
    }
    CommandTask operator()(const alerts::Webhook& c) const { co_return set_webhook(store, c); }
    CommandTask operator()(const alerts::Test&) const { return send_test(store); }
    CommandTask operator()(const alerts::Quiet& c) const { co_return set_quiet(store, c); }
    // The non-template overloads win for the sending alternatives, so only the remaining ones of
    // the variant end up here, with an error.
    template <class Other> CommandTask operator()(const Other&) const
    {
        co_return std::unexpected(core::CoreError::config("not a sending action"));
    }
};

} // namespace

// Turns a length into the moment the quiet ends. With `now` at 1000, "2h" gives 1000 + 2 * 3600 =
// 8200; "off" gives 0 and "on" gives k_quiet_forever, neither depending on `now`.
std::expected<std::int64_t, core::CoreError> parse_quiet_length(std::string_view text, std::int64_t now)
{
    if (text == "on")
        return core::k_quiet_forever;
    if (text == "off")
        return 0;
    const auto refused
        = [] { return std::unexpected(core::CoreError::config("how long: such as 30m, 2h or 1d, or on, or off")); };
    // Must come before back(), which is undefined on an empty view.
    if (text.empty())
        return refused();
    std::int64_t unit = 0;
    switch (text.back()) {
    case 'm':
        unit = 60;
        break;
    case 'h':
        unit = 3600;
        break;
    case 'd':
        unit = 86400;
        break;
    default:
        return refused();
    }
    std::string_view number = text.substr(0, text.size() - 1);
    // An optional sign, then digits only.
    std::string_view digits = number;
    // The sign is taken off only for the digit check. "-5m" passes it and is refused later by the
    // lower bound, while "+-5m" fails here because a second sign is left.
    if (digits.starts_with('+') || digits.starts_with('-'))
        digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return refused();
    // from_chars understands a minus but not a plus, so "+5" has to become "5" first.
    if (number.starts_with('+'))
        number.remove_prefix(1);
    std::int64_t count = 0;
    const auto [at, error] = std::from_chars(number.data(), number.data() + number.size(), count);
    // A number too large for 64 bits is reported in `error`. The upper bound keeps the product
    // small: 10000 days are 864000000 seconds.
    if (error != std::errc() || at != number.data() + number.size() || count < 1 || count > 10000)
        return refused();
    return now + count * unit;
}

CommandTask run_sending_action(const AlertsCommand& command, metrics::MetricsStore& store, OutputFormat output)
{
    // Kept as a local of this coroutine so that it lives until the visited task has ended; a
    // temporary visitor in a plain return would be gone before the task ran.
    const SendingAction action { store, output };
    co_return co_await std::visit(action, command);
}

} // namespace stallwick::cli
