/*
 * Turns a CoreError into the text people read, the kind name front ends report, and the outcome an
 * audit line carries. Provider and metrics errors bring their own wording; the core's own kinds
 * are worded from detail alone.
 */
#include "core/error.hpp"

namespace stallwick::core {

std::string CoreError::display_text() const
{
    switch (kind) {
    case CoreErrorKind::provider:
        return of_change ? provider_error.change_text() : provider_error.display_text();
    case CoreErrorKind::read_only:
        return "connection \"" + detail + "\" is read-only; nothing was changed";
    case CoreErrorKind::needs_confirmation:
        return "this needs to be confirmed first: " + detail;
    case CoreErrorKind::busy:
        return detail + " is busy with another change";
    case CoreErrorKind::config:
    case CoreErrorKind::secret:
    case CoreErrorKind::needs_login:
        return detail;
    case CoreErrorKind::metrics:
        return metrics_error.display_text();
    }
    // Each enumerator returns above, so only a value outside the enumeration gets here. With no
    // default label, a compiler can warn about a new kind that lacks a case.
    return detail;
}

std::string_view CoreError::kind_name() const
{
    switch (kind) {
    case CoreErrorKind::provider:
        return provider::error_kind_name(provider_error.kind);
    case CoreErrorKind::read_only:
        return "read_only";
    case CoreErrorKind::needs_confirmation:
        return "needs_confirmation";
    case CoreErrorKind::busy:
        return "busy";
    case CoreErrorKind::config:
        return "config";
    case CoreErrorKind::secret:
        return "secret";
    case CoreErrorKind::needs_login:
        return "needs_login";
    case CoreErrorKind::metrics:
        return "metrics";
    }
    return "config";
}

std::string failure_outcome(const CoreError& error)
{
    // The change wording is used even when of_change is false, where display_text() would give the
    // provider's ordinary text.
    const std::string text
        = error.kind == CoreErrorKind::provider ? error.provider_error.change_text() : error.display_text();
    return (error.may_have_run() ? "outcome unknown: " : "failed: ") + text;
}

} // namespace stallwick::core
