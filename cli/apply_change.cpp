/*
 * Carries one change from request to command result: the session runs it, the affected guest is
 * read again, the report is printed and the task's final state becomes success or an error. The
 * report comes before that decision, so a task that failed still leaves its outcome on standard
 * output.
 */
#include "cli/apply_change.hpp"

#include "cli/table.hpp"

#include "cli/json_output.hpp"
#include "cli/rows.hpp"
#include "provider-api/try.hpp"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <iostream>
#include <nlohmann/json.hpp>

namespace stallwick::cli {

using provider::TaskState;

core::Confirmation confirmation_from(bool yes)
{
    return yes ? core::Confirmation::given : core::Confirmation::not_given;
}

std::string change_description(const core::Change& change)
{
    if (const auto* guest = change.guest())
        return fmt::format("{} on {}", change.operation(), provider::guest_ref_text(*guest));
    return fmt::format("{} ({})", change.operation(), change.target());
}

boost::asio::awaitable<std::expected<void, core::CoreError>> apply_change(core::Change change, core::Session& session,
    std::uint64_t seconds, core::Confirmation confirmation, OutputFormat output)
{
    // The change is moved into the runner below, so its description and guest reference are taken
    // out first.
    const auto description = change_description(change);
    std::optional<provider::GuestRef> guest_ref;
    if (const auto* guest = change.guest())
        guest_ref = *guest;

    // The cap is applied before converting to the clock's unit, where a huge value could overflow:
    // even in nanoseconds 3,153,600,000 s is about 3.15e18, below the signed 64-bit limit of about
    // 9.22e18.
    const std::chrono::seconds limit(std::min(seconds, k_max_change_seconds));
    const auto timeout = std::chrono::duration_cast<core::Clock::duration>(limit);
    auto ran = co_await session.run_change(std::move(change), confirmation, timeout);
    const provider::TaskInfo task = SW_CO_TRY(std::move(ran));

    // A guest that cannot be read again (deleted by the change, say) is simply not reported.
    std::optional<provider::Guest> guest;
    if (guest_ref) {
        auto read = co_await session.guest(*guest_ref);
        if (read)
            guest = std::move(*read);
    }

    if (output == OutputFormat::json) {
        print_json_value(std::cout, change_answer_json(task, guest));
    } else {
        // The outcome may carry the server's words.
        std::cout << description << ": " << visible_text(outcome_text(task)) << '\n';
        if (guest)
            std::cout << provider::guest_ref_text(*guest_ref) << " is now " << provider::power_state_text(guest->state)
                      << ".\n";
    }

    // Only the task's state decides the result; a guest that could not be read again does not turn
    // ok into an error.
    switch (task.state.kind) {
    case TaskState::Kind::ok:
        co_return std::expected<void, core::CoreError> {};
    case TaskState::Kind::failed:
        co_return std::unexpected(core::CoreError(provider::ProviderError::refused(task.state.detail)));
    // With no detail this leaves the switch and shares the error at the end with a task still
    // running.
    case TaskState::Kind::unknown:
        // The detail is the error the server's task ended with, after the change was sent.
        if (!task.state.detail.empty())
            co_return std::unexpected(
                core::CoreError::change_failed(provider::ProviderError::invalid(task.state.detail).maybe_made()));
        break;
    case TaskState::Kind::running:
        break;
    }
    co_return std::unexpected(core::CoreError(provider::ProviderError::bad_answer("the result is not known")));
}

} // namespace stallwick::cli
