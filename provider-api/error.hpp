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

// The error of every provider operation: a kind and a text saying what failed.
struct [[nodiscard]] ProviderError {
    ProviderErrorKind kind = ProviderErrorKind::invalid;
    std::string text;
    // Set where a change's request left for the server and no answer told how it ended: the
    // change may have been made all the same.
    bool may_have_run = false;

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

    // The same error, marked as one after which the change may have been made.
    ProviderError maybe_made() &&
    {
        may_have_run = true;
        return std::move(*this);
    }

    // The form shown to people: "cannot reach the server: ...", "... is not
    // supported on this connection", or the text alone for invalid; then, when the
    // change may have been made, "; the change may have been made".
    std::string display_text() const;

    bool operator==(const ProviderError&) const = default;

private:
    std::string kind_text() const;
};

// The JSON name of a kind ("not_found", "bad_answer" ...).
std::string_view error_kind_name(ProviderErrorKind kind);
std::optional<ProviderErrorKind> parse_error_kind_name(std::string_view name);

} // namespace stallwick::provider
