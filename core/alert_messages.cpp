/*
 * Sends alert events by e-mail and to a web address, as coroutines that hand the settings and
 * keyring reads to run_blocking and wait for each send before starting the next. The sending test
 * gives up at the first failure and answers with one sentence, while the sending for a monitoring
 * pass carries on and gathers its failures as notes in the report. Both build the subject, body
 * and post from the event anew for each send.
 */
#include "core/alert_messages.hpp"

#include "core/alert_texts.hpp"
#include "core/blocking.hpp"
#include "core/mail_text.hpp"
#include "core/smtp_send.hpp"
#include "core/web_post.hpp"
#include "metrics/time_text.hpp"
#include "platform/text.hpp"
#include "provider-api/try.hpp"

#include <nlohmann/json.hpp>

namespace stallwick::core {

namespace {

using metrics::AlertEvent;

std::int64_t now_seconds()
{
    return static_cast<std::int64_t>(metrics::now_unix());
}

} // namespace

boost::asio::awaitable<std::expected<std::string, CoreError>> send_test_alert(Sending sending, SecretStore& secrets)
{
    // Settings that don't validate end the test before the keyring is read or anything is sent.
    SW_CO_TRY(validate_sending(sending));
    const AlertEvent event = test_event(now_seconds());
    std::vector<std::string> notes;
    if (sending.email.on) {
        // The lambda refers to `sending`, which was taken by value and so lives in the coroutine's
        // frame across the waits.
        auto read_password = [&](const std::stop_token& stop) { return mail_password(sending.email, secrets, stop); };
        auto reading = run_blocking(read_password);
        auto read = co_await std::move(reading);
        auto password = SW_CO_TRY(std::move(read));
        auto subject = alert_subject(event);
        auto body = alert_body(event);
        auto sending_mail = send_alert_email(std::move(password), sending.email, std::move(subject), std::move(body));
        auto sent = co_await std::move(sending_mail);
        SW_CO_TRY(std::move(sent));
        notes.push_back("an email to " + std::string(text::trim_unicode_space(sending.email.to)));
    }
    if (sending.webhook.on) {
        auto post = webhook_body(event);
        auto posting = send_alert_webhook(sending.webhook.url, std::move(post));
        auto sent = co_await std::move(posting);
        SW_CO_TRY(std::move(sent));
        notes.emplace_back("a message to the web address");
    }
    // Reached with no notes only when both ways are off, as a failed send has already returned.
    if (notes.empty())
        co_return std::unexpected(CoreError::config(std::string(k_nothing_switched_on)));
    // Two notes give "Sent an email to {to} and a message to the web address."; one note gets no
    // "and".
    std::string text = "Sent ";
    for (std::size_t i = 0; i < notes.size(); ++i) {
        if (i > 0)
            text += " and ";
        text += notes[i];
    }
    co_return text + ".";
}

boost::asio::awaitable<SendReport> notify_alert(
    std::vector<AlertEvent> events, std::string connection, SharedStore store, SecretStore& secrets)
{
    SendReport report;
    auto read_sending = [&store] { return load_sending(*store); };
    const Sending sending = co_await run_blocking(read_sending);
    // One reading of the clock serves the whole pass, so a quiet period running out during slow
    // sends doesn't split its events.
    const std::int64_t now = now_seconds();
    // This flag is only reported; whether an event is skipped depends on its own connection,
    // checked in the loop below.
    report.quiet = is_quiet(sending, connection, now);
    report.events = std::move(events);
    // Leaving here keeps the keyring untouched when there is nothing to send or no way to send it.
    if (report.events.empty() || (!sending.email.on && !sending.webhook.on))
        co_return report;

    std::optional<std::string> password;
    std::optional<CoreError> unread; // the keyring's failure: no e-mail goes out without its password
    if (sending.email.on) {
        auto read_password = [&](const std::stop_token& stop) { return mail_password(sending.email, secrets, stop); };
        auto reading = run_blocking(read_password);
        auto read = co_await std::move(reading);
        // A keyring failure is kept rather than returned, so that the web address still gets its
        // posts.
        if (read)
            password = std::move(*read);
        else
            unread = std::move(read).error();
    }

    std::vector<std::string> notes;
    for (const AlertEvent& event : report.events) {
        if (is_quiet(sending, event.alert.connection, now))
            continue;
        if (sending.email.on && unread) {
            notes.push_back("Alert not sent by email: " + unread->display_text());
        } else if (sending.email.on) {
            auto subject = alert_subject(event);
            auto body = alert_body(event);
            // The password is not moved, unlike in the test, because the next event needs it
            // again.
            auto sending_mail = send_alert_email(password, sending.email, std::move(subject), std::move(body));
            auto sent = co_await std::move(sending_mail);
            if (!sent)
                notes.push_back("Alert not sent by email: " + sent.error().display_text());
        }
        if (sending.webhook.on) {
            auto post = webhook_body(event);
            auto posting = send_alert_webhook(sending.webhook.url, std::move(post));
            auto sent = co_await std::move(posting);
            if (!sent)
                notes.push_back("Alert not sent to the web address: " + sent.error().display_text());
        }
    }
    for (auto& note : notes) {
        // Comparing with the last kept note folds a run of equal ones: an unreadable password over
        // three events leaves one note if the posts succeed. Notes that alternate between e-mail
        // and web address all stay.
        if (report.not_sent.empty() || report.not_sent.back() != note)
            report.not_sent.push_back(std::move(note));
    }
    co_return report;
}

} // namespace stallwick::core
