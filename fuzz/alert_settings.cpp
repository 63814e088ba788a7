// The two settings documents both programs keep in the readings store and read back as the
// other one may have written them: the alert rules and the sending settings (e-mail, web
// address, quiet connections). A document that reads is read the same again from the form it
// is stored in; its check gives nothing or a refusal with text; sending settings that pass
// their check give mailboxes that a message header can carry.

#include "core/alert_sending.hpp"
#include "fuzz/check.hpp"
#include "fuzz/target.hpp"
#include "metrics/alert_rules.hpp"
#include "platform/text.hpp"

namespace alert_settings_target {
namespace {

using namespace stallwick;

bool is_header_safe(std::string_view text)
{
    return text.find_first_of("\r\n", 0) == std::string_view::npos && text.find('\0') == std::string_view::npos;
}

void check_mailbox(const core::Mailbox& mailbox)
{
    FUZZ_CHECK(!mailbox.address.empty() && mailbox.address.find('@') != std::string::npos, mailbox.address);
    FUZZ_CHECK(is_header_safe(mailbox.address) && is_header_safe(mailbox.name), mailbox.name + " " + mailbox.address);
    FUZZ_CHECK(text::is_valid_utf8(mailbox.name) && text::is_valid_utf8(mailbox.address), mailbox.address);
}

void check_rules(std::string_view text)
{
    const auto rules = metrics::read_rules_document(text);
    if (!rules)
        return;
    const std::string stored = metrics::rules_document(*rules);
    const auto again = metrics::read_rules_document(stored);
    FUZZ_CHECK(again.has_value(), stored);
    FUZZ_CHECK(*again == *rules, stored);
    FUZZ_CHECK(metrics::rules_document(*again) == stored, stored);
    if (const auto checked = metrics::validate_rules(*rules); !checked) {
        FUZZ_CHECK(checked.error().kind == metrics::MetricsError::Kind::message, checked.error().text);
        FUZZ_CHECK(!checked.error().text.empty(), stored);
    }
}

void check_sending(std::string_view text)
{
    const auto sending = core::read_sending_document(text);
    if (!sending)
        return;
    const std::string stored = core::sending_document(*sending);
    FUZZ_CHECK(text::is_valid_utf8(stored), stored);
    const auto again = core::read_sending_document(stored);
    FUZZ_CHECK(again.has_value(), stored);
    FUZZ_CHECK(*again == *sending, stored);
    const auto checked = core::validate_sending(*sending);
    if (!checked) {
        FUZZ_CHECK(checked.error().kind == core::CoreErrorKind::config, checked.error().display_text());
        FUZZ_CHECK(!checked.error().detail.empty(), stored);
        return;
    }
    if (!sending->email.on)
        return;
    const auto to = core::parse_recipients(sending->email.to);
    FUZZ_CHECK(to.has_value() && !to->empty(), sending->email.to);
    for (const auto& mailbox : *to)
        check_mailbox(mailbox);
    const auto from = core::parse_mailbox(sending->email.from);
    FUZZ_CHECK(from.has_value(), sending->email.from);
    check_mailbox(*from);
}

int alert_settings(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text = fuzz::text_of(data, size);
    check_rules(text);
    check_sending(text);
    return 0;
}

const fuzz::Registration k_registration({ .name = "alert_settings", .run = alert_settings });

} // namespace
} // namespace alert_settings_target
