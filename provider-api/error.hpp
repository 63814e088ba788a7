#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace stallwick::provider {

// The ten kinds of provider failure; the numbers are stored and sent.
enum class ProviderErrorKind : std::uint8_t {
    unreachable = 0,
    untrusted = 1,
    auth = 2,
    forbidden = 3,
    not_found = 4,
    unsupported = 5,
    refused = 6,
    invalid = 7,
    bad_answer = 8,
    timeout = 9,
};

// How the run that failed ended, for the change it carried, as the code that saw it end knows
// it: the child's runner, the HTTPS client, the PowerShell session, the task follower, the
// keyring call. Reads carry it too; only a change's failure is told with it.
enum class RunEnd : std::uint8_t {
    not_made, // not sent, refused, or undone again: nothing was changed
    may_have_run, // sent, and no answer told how it ended: the change may have been made
    stopped_unsent, // stopped before anything was sent, or undone after: nothing was changed
    stopped_sent, // stopped after it was sent: the change may still be made
};

// The error of every provider operation: a kind, a text saying what failed, and how its run
// ended.
struct [[nodiscard]] ProviderError {
    ProviderErrorKind kind = ProviderErrorKind::invalid;
    std::string text;
    RunEnd end = RunEnd::not_made;
    // The server's task that a sent change runs as, when one is known.
    std::string task;
    // What to look at on the host, told after what the end says of the change.
    std::string advice;

    static ProviderError unreachable(std::string text) { return { ProviderErrorKind::unreachable, std::move(text) }; }
    static ProviderError untrusted(std::string text) { return { ProviderErrorKind::untrusted, std::move(text) }; }
    static ProviderError auth(std::string text) { return { ProviderErrorKind::auth, std::move(text) }; }
    static ProviderError forbidden(std::string text) { return { ProviderErrorKind::forbidden, std::move(text) }; }
    static ProviderError not_found(std::string text) { return { ProviderErrorKind::not_found, std::move(text) }; }
    static ProviderError unsupported(std::string text) { return { ProviderErrorKind::unsupported, std::move(text) }; }
    static ProviderError refused(std::string text) { return { ProviderErrorKind::refused, std::move(text) }; }
    static ProviderError invalid(std::string text) { return { ProviderErrorKind::invalid, std::move(text) }; }
    static ProviderError bad_answer(std::string text) { return { ProviderErrorKind::bad_answer, std::move(text) }; }
    static ProviderError timeout(std::string text) { return { ProviderErrorKind::timeout, std::move(text) }; }
    // A run its caller stopped (Ctrl+C, a closed page): kind invalid, shown as "stopped while
    // <doing>", such as "stopped while the file was sent to h". `sent`: whether what the run
    // carried had gone out before the stop.
    static ProviderError stopped(std::string_view doing, bool sent);

    // The same error, now known to have been sent and not answered: a change may have been
    // made (a stop before sending becomes one after it). A change known not made stays so only
    // while nothing was sent.
    ProviderError& maybe_made() &;
    ProviderError maybe_made() && { return std::move(maybe_made()); }
    // The same error, now known to have changed nothing: what was sent was undone again.
    ProviderError& undone() &;
    ProviderError undone() && { return std::move(undone()); }

    // Whether the change may have been made, sent before a stop or cut off after it was sent.
    bool may_have_run() const { return end == RunEnd::may_have_run || end == RunEnd::stopped_sent; }
    // Whether the run was stopped by its caller.
    bool was_stopped() const { return end == RunEnd::stopped_unsent || end == RunEnd::stopped_sent; }

    // The form shown to people: "cannot reach the server: ...", "... is not supported on this
    // connection", or the text alone for invalid; then "; " and the advice, if any.
    std::string display_text() const;
    // The same for the failure of a change, with what its end says of the change: "; the change
    // may have been made" when it was cut off after it was sent, "; the change was sent and may
    // still be made on the host" when it was stopped after it was sent, each naming the server's
    // task when there is one; then the advice.
    std::string change_text() const;

    bool operator==(const ProviderError&) const = default;

private:
    std::string kind_text() const;
};

// The JSON name of a kind ("not_found", "bad_answer" ...).
std::string_view error_kind_name(ProviderErrorKind kind);
std::optional<ProviderErrorKind> parse_error_kind_name(std::string_view name);

} // namespace stallwick::provider
