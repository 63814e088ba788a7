#pragma once

// The one road of every change the command line makes: run it through the session's change
// runner, follow its task, then report the outcome and decide the command's result.

#include "cli/command_line.hpp"
#include "core/changes.hpp"
#include "core/session.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>

namespace stallwick::cli {

// The longest time limit a change is given: far beyond any real task, and small enough that
// the deadline stays inside the clock's range.
inline constexpr std::uint64_t k_max_change_seconds = 100ull * 365 * 24 * 3600;

// --yes as the change runner's confirmation.
core::Confirmation confirmation_from(bool yes);

// "{operation} on {guest}" for a change on an existing guest, else "{operation} ({target})".
std::string change_description(const core::Change& change);

// Runs `change` with a time limit of `seconds` (at most k_max_change_seconds) and prints
// its report on standard output: "{description}: {outcome}" and, when the guest could be
// read again, "{guest} is now {state}."; or, in JSON, {guest, task}. Errors: the runner's
// refusals and failures unchanged (nothing printed); after printing, refused with the
// server's text for a failed task and bad_answer "the result is not known" for a task whose
// end is not known.
boost::asio::awaitable<std::expected<void, core::CoreError>> apply_change(core::Change change, core::Session& session,
    std::uint64_t seconds, core::Confirmation confirmation, OutputFormat output);

} // namespace stallwick::cli
