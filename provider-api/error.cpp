/*
 * Names the error kinds, adjusts what is known of a failed run's end, and words errors for people.
 * The wording is layered: kind_text gives the bare sentence, display_text adds the advice, and
 * change_text puts what the end says of the change between the two.
 */
#include "provider-api/error.hpp"

#include <array>

namespace stallwick::provider {

namespace {

// Indexed by the enumerator's number, so the order must follow ProviderErrorKind: not_found is 4
// and sits fifth.
constexpr std::array<std::string_view, 10> k_kind_names = {
    "unreachable",
    "untrusted",
    "auth",
    "forbidden",
    "not_found",
    "unsupported",
    "refused",
    "invalid",
    "bad_answer",
    "timeout",
};

} // namespace

std::string_view error_kind_name(ProviderErrorKind kind)
{
    // A number past the table makes at() throw std::out_of_range.
    return k_kind_names.at(static_cast<std::size_t>(kind));
}

std::optional<ProviderErrorKind> parse_error_kind_name(std::string_view name)
{
    for (std::size_t i = 0; i < k_kind_names.size(); ++i) {
        if (k_kind_names[i] == name)
            return static_cast<ProviderErrorKind>(i);
    }
    return std::nullopt;
}

ProviderError ProviderError::stopped(std::string_view doing, bool sent)
{
    ProviderError error = invalid("stopped while " + std::string(doing));
    error.end = sent ? RunEnd::stopped_sent : RunEnd::stopped_unsent;
    return error;
}

ProviderError& ProviderError::maybe_made() &
{
    // The two ends not named here already say "sent", so a second call changes nothing. Whether
    // the run was stopped is kept.
    if (end == RunEnd::not_made)
        end = RunEnd::may_have_run;
    else if (end == RunEnd::stopped_unsent)
        end = RunEnd::stopped_sent;
    return *this;
}

ProviderError& ProviderError::undone() &
{
    if (end == RunEnd::may_have_run)
        end = RunEnd::not_made;
    else if (end == RunEnd::stopped_sent)
        end = RunEnd::stopped_unsent;
    return *this;
}

std::string ProviderError::display_text() const
{
    return advice.empty() ? kind_text() : kind_text() + "; " + advice;
}

std::string ProviderError::change_text() const
{
    auto shown = kind_text();
    if (!may_have_run())
        return display_text();
    // The clause is joined with "; ", so full stops go first: "timed out: no answer." becomes
    // "timed out: no answer; the change may have been made".
    while (shown.ends_with('.'))
        shown.pop_back();
    const std::string of_task = task.empty() ? std::string() : " (task " + task + ")";
    if (end == RunEnd::stopped_sent)
        shown += "; the change was sent and may still be made on the host" + of_task;
    else if (!task.empty())
        shown += "; the change was sent and may still be running" + of_task;
    else
        shown += "; the change may have been made";
    // Here the advice follows a colon, while display_text uses a semicolon.
    return advice.empty() ? shown : shown + ": " + advice;
}

std::string ProviderError::kind_text() const
{
    switch (kind) {
    case ProviderErrorKind::unreachable:
        return "cannot reach the server: " + text;
    case ProviderErrorKind::untrusted:
        return "the server's certificate is not trusted: " + text;
    case ProviderErrorKind::auth:
        return "sign-in was refused: " + text;
    case ProviderErrorKind::forbidden:
        return "this login may not do that: " + text;
    case ProviderErrorKind::not_found:
        return "not found: " + text;
    case ProviderErrorKind::unsupported:
        return text + " is not supported on this connection";
    case ProviderErrorKind::refused:
        return "the server refused: " + text;
    case ProviderErrorKind::invalid:
        return text;
    case ProviderErrorKind::bad_answer:
        return "the server's answer made no sense: " + text;
    case ProviderErrorKind::timeout:
        return "timed out: " + text;
    }
    // Reached only by a value outside the ten enumerators.
    return text;
}

} // namespace stallwick::provider
