#pragma once

// The error of every core operation. A provider's error passes through
// unchanged; the core adds kinds for the rules it checks itself.

#include "metrics/metrics_error.hpp"
#include "provider-api/error.hpp"

#include <string>
#include <string_view>
#include <variant>

namespace stallwick::core {

enum class CoreErrorKind : unsigned char {
    provider,
    read_only,
    needs_confirmation,
    busy,
    config,
    secret,
    needs_login,
    metrics,
};

struct [[nodiscard]] CoreError {
    CoreErrorKind kind = CoreErrorKind::config;
    // read_only: the connection's name; needs_confirmation: the reason;
    // busy: the target; config, secret, needs_login: the text.
    std::string detail;
    provider::ProviderError provider_error; // kind provider
    metrics::MetricsError metrics_error; // kind metrics
    // The failure of a change: its text says what the end of its run means for the change.
    bool of_change = false;

    CoreError() = default;
    CoreError(provider::ProviderError error) // NOLINT: lifts a provider's error unchanged
        : kind(CoreErrorKind::provider)
        , provider_error(std::move(error))
    {
    }
    CoreError(metrics::MetricsError error) // NOLINT: lifts a store's error unchanged
        : kind(CoreErrorKind::metrics)
        , metrics_error(std::move(error))
    {
    }

    static CoreError read_only(std::string connection) { return make(CoreErrorKind::read_only, std::move(connection)); }
    static CoreError needs_confirmation(std::string reason)
    {
        return make(CoreErrorKind::needs_confirmation, std::move(reason));
    }
    static CoreError busy(std::string target) { return make(CoreErrorKind::busy, std::move(target)); }
    static CoreError config(std::string text) { return make(CoreErrorKind::config, std::move(text)); }
    static CoreError secret(std::string text) { return make(CoreErrorKind::secret, std::move(text)); }
    static CoreError needs_login(std::string text) { return make(CoreErrorKind::needs_login, std::move(text)); }
    // A provider's error that ended a change.
    static CoreError change_failed(provider::ProviderError error)
    {
        CoreError e(std::move(error));
        e.of_change = true;
        return e;
    }

    // The text shown to people.
    std::string display_text() const;
    // The kind name front ends report; for kind provider, the provider error's own.
    std::string_view kind_name() const;
    // A provider's error after which the change may have been made.
    bool may_have_run() const { return kind == CoreErrorKind::provider && provider_error.may_have_run(); }
    // A provider's error of a run that its caller stopped.
    bool was_stopped() const { return kind == CoreErrorKind::provider && provider_error.was_stopped(); }

    bool operator==(const CoreError&) const = default;

private:
    static CoreError make(CoreErrorKind kind, std::string detail)
    {
        CoreError e;
        e.kind = kind;
        e.detail = std::move(detail);
        return e;
    }
};

// An audit line's outcome for a change that ended in `error`, from how its run ended:
// "outcome unknown: …" when the change may have been made, else "failed: …", with the text the
// change's failure is told with.
std::string failure_outcome(const CoreError& error);

} // namespace stallwick::core
