#pragma once

// Running a connection's due timed reports at the end of a successful
// monitoring pass: each due entry is written to its file and, when it asks,
// mailed to the alert recipients. One note per entry run tells what became of it.

#include "core/readings_store.hpp"

#include <boost/asio/awaitable.hpp>

#include "core/timetable.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace stallwick::core {

class SecretStore;
class Session;

// The entries of `connection` that are due at `now`, in timetable order, after
// moving their `last` to `now`; the timetable is re-read and written in one
// BEGIN IMMEDIATE transaction, so of two programs (or two passes) asking at
// once only one gets an entry, and an edit saved in between is kept. When the
// store cannot be written the due entries are still given, unmarked. Blocks
// on the database.
std::vector<Timed> claim_due_reports(metrics::MetricsStore& store, const std::string& connection, std::int64_t now);

// Runs the timetable's entries of `connection` that are due at `now`, in
// timetable order, and gives one note per entry:
//   "Report written: {path}" (+ ", and sent by email",
//       " (not sent: set up email under Alerts, Sending first)" or " (not sent by email: {why})")
//   "The {kind} report of {connection} was not written: {why}"
// Each entry's `last` is moved to `now` before it runs, in one transaction
// with the re-read of the timetable, so the other program (or a pass of
// another connection) neither runs it again nor loses its own changes.
// Never fails: every failure is a note; a store that cannot be written is silent.
// The references must stay valid until the call ends.
boost::asio::awaitable<std::vector<std::string>> run_due_reports(
    SecretStore& secrets, Session& session, const SharedStore& store, const std::string& connection, std::int64_t now);

} // namespace stallwick::core
