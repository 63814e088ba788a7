#pragma once

// The table rows of the records the command line lists: for each kind of
// record its column titles and one row of cell texts per record, in the order
// given (nothing is sorted, filtered or merged). A missing value shows "-"
// unless its table says otherwise. These builders only make texts; they
// print nothing and hold no state, so the desktop can use them as well.

#include "cli/table.hpp"
#include "core/connections.hpp"
#include "core/timetable.hpp"
#include "metrics/alert_log.hpp"
#include "provider-api/records.hpp"

#include <optional>
#include <string>
#include <vector>

namespace stallwick::cli {

// Cell formats shared by the tables.

// format_size of the count, or "-".
std::string size_or_dash(std::optional<provider::Bytes> bytes);
// A fraction times 100 with one decimal and "%" (12.5%), or "-".
std::string percent_cell(std::optional<double> fraction);
// "{used} / {total}", each a size or "-".
std::string memory_pair(std::optional<provider::Bytes> used, std::optional<provider::Bytes> total);
// The texts joined by "," without blanks; empty for no texts.
std::string list_cell(const std::vector<std::string>& texts);
// "yes", "no", or "-" when absent.
std::string yes_no_or_dash(std::optional<bool> flag);

// "still running", "done", "failed: {}" or "finished, but the server gave no result".
std::string outcome_text(const provider::TaskInfo& task);
// The STATE cell of a guest: its state word (an other state's detail as
// given), "template" for a template, then " (locked: {})" when it is locked.
std::string guest_state_cell(const provider::Guest& guest);

// The tables. Each gives its fixed titles and one row per record.
TextTable connection_rows(const std::vector<core::ConnectionProfile>& profiles);
TextTable capability_rows(const provider::CapabilityList& capabilities);
TextTable node_rows(const std::vector<provider::Node>& nodes);
TextTable guest_rows(const std::vector<provider::Guest>& guests);
TextTable storage_rows(const std::vector<provider::Storage>& storages);
TextTable network_rows(const std::vector<provider::Network>& networks);
TextTable media_rows(const std::vector<provider::Media>& media);
// A value of several lines is put on one line, a blank for each line feed.
TextTable setting_rows(const std::vector<provider::Setting>& settings);
// Keys and values unchanged.
TextTable pending_rows(const std::vector<provider::Setting>& pending);
TextTable disk_rows(const std::vector<provider::GuestDisk>& disks);
TextTable card_rows(const std::vector<provider::GuestCard>& cards);
TextTable snapshot_rows(const std::vector<provider::Snapshot>& snapshots);
TextTable task_rows(const std::vector<provider::TaskInfo>& tasks);
TextTable backup_rows(const std::vector<provider::Backup>& backups);
TextTable history_rows(const std::vector<provider::MetricPoint>& points);
TextTable alert_rows(const std::vector<metrics::Alert>& alerts);
// Numbered from 1 in the order given.
TextTable timetable_rows(const std::vector<core::Timed>& entries);

// "monday" for 0 up to "sunday" for 6 and every larger number.
std::string_view weekday_word(std::uint8_t weekday);

// A rate of bytes per second as "{}/s" of format_size, the fraction dropped; negative
// or not-a-number rates show 0 B/s, rates past the largest count show that count; "-"
// when there is no rate.
std::string rate_cell(std::optional<double> bytes_per_second);

} // namespace stallwick::cli
