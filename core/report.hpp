#pragma once

// A report: a snapshot of one connection in plain tables of texts (hosts,
// guests, storage, backups of each guest, snapshots, alerts on record). Every
// cell is formatted for people when the report is built, so the renderers only
// lay the texts out.

#include "core/error.hpp"
#include "core/readings_store.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stallwick::core {

class Session;

// Which sections a report has: inventory (Hosts, Guests, Storage), backups,
// snapshots, alerts, or all six in that order.
enum class ReportKind : std::uint8_t { inventory, backups, snapshots, alerts, all };

// "inventory", "backups", "snapshots", "alerts", "all" (exact words); none for any other text.
std::optional<ReportKind> parse_report_kind(std::string_view word);
// The word parse_report_kind reads.
std::string_view report_kind_name(ReportKind kind);

struct ReportSection {
    std::string title;
    std::optional<std::string> note; // shown above the table
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows; // one cell per column
    bool operator==(const ReportSection&) const = default;
};

struct Report {
    std::string title; // "Stallwick report: " + connection
    std::string connection;
    std::int64_t generated = 0; // Unix seconds, taken before any read
    std::vector<ReportSection> sections;
    bool operator==(const Report&) const = default;
};

// Builds the report of `kind` for the session's connection, reading the guest
// list first (for every kind), then what the kind needs, one read after
// another. `store` may be null: the Alerts section then says the record of
// alerts could not be opened. Fails with the first failed read of guests,
// hosts, storage or alerts, or a backups read that fails other than
// "unsupported"; no partial report is given then. Failed snapshot reads are
// counted in the section's note, never a failure. `session` and `store` must
// stay valid until the call ends.
boost::asio::awaitable<std::expected<Report, CoreError>> build_report(
    Session& session, const SharedStore& store, ReportKind kind);

// The same at a given time instead of now_unix().
boost::asio::awaitable<std::expected<Report, CoreError>> build_report_at(
    Session& session, const SharedStore& store, ReportKind kind, std::int64_t now);

} // namespace stallwick::core
