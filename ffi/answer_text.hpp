#pragma once

// The provider and alert records written straight to JSON text, field by
// field in the sorted order of their keys: the same text as their json_of
// trees written by CallbackSink::emit, without building the trees. The big
// answers (inventory, lists, history, report) are written with these.

#include "core/report.hpp"
#include "ffi/json_text.hpp"
#include "metrics/alert_log.hpp"
#include "provider-api/records.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace stallwick::ffi {

void write_value(JsonText& out, const provider::GuestRef& value);
void write_value(JsonText& out, const provider::PowerState& value);
void write_value(JsonText& out, const provider::TaskState& value);
void write_value(JsonText& out, const provider::Support& value);
void write_value(JsonText& out, const provider::Node& value);
void write_value(JsonText& out, const provider::Guest& value);
void write_value(JsonText& out, const provider::Storage& value);
void write_value(JsonText& out, const provider::Network& value);
void write_value(JsonText& out, const provider::Media& value);
void write_value(JsonText& out, const provider::GuestDisk& value);
void write_value(JsonText& out, const provider::GuestCard& value);
void write_value(JsonText& out, const provider::GuestHardware& value);
void write_value(JsonText& out, const provider::GuestConfig& value);
void write_value(JsonText& out, const provider::Snapshot& value);
void write_value(JsonText& out, const provider::TaskInfo& value);
void write_value(JsonText& out, const provider::BackupRef& value);
void write_value(JsonText& out, const provider::Backup& value);
void write_value(JsonText& out, const provider::StoreProblem& value);
void write_value(JsonText& out, const provider::BackupList& value);
void write_value(JsonText& out, const provider::MetricPoint& value);
void write_value(JsonText& out, const provider::MetricTarget& value);
void write_value(JsonText& out, const metrics::Alert& value);
void write_value(JsonText& out, const core::ReportSection& value);
void write_value(JsonText& out, const core::Report& value);

void write_value(JsonText& out, const provider::History& value);

// Plain values, enumerations, and the lists, pairs and optional values of any of them.
void write_value(JsonText& out, const std::string& value);
void write_value(JsonText& out, bool value);
void write_value(JsonText& out, double value);
void write_value(JsonText& out, provider::GuestKind value);
void write_value(JsonText& out, provider::NodeStatus value);
void write_value(JsonText& out, provider::MediaKind value);
void write_value(JsonText& out, provider::Verified value);
void write_value(JsonText& out, provider::HistorySource value);
void write_value(JsonText& out, provider::Range value);
void write_value(JsonText& out, provider::Capability value);

template <class T>
requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)void write_value(JsonText& out, T value)
{
    if constexpr (std::is_signed_v<T>)
        out.signed_whole(value);
    else
        out.whole(value);
}

template <class T> void write_value(JsonText& out, const std::optional<T>& value);
template <class T> void write_value(JsonText& out, const std::vector<T>& values);
template <class A, class B> void write_value(JsonText& out, const std::pair<A, B>& pair);

template <class T> void write_value(JsonText& out, const std::optional<T>& value)
{
    if (value)
        write_value(out, *value);
    else
        out.null();
}

template <class T> void write_value(JsonText& out, const std::vector<T>& values)
{
    out.begin_array();
    for (const auto& value : values)
        write_value(out, value);
    out.end_array();
}

template <class A, class B> void write_value(JsonText& out, const std::pair<A, B>& pair)
{
    out.begin_array();
    write_value(out, pair.first);
    write_value(out, pair.second);
    out.end_array();
}

// One member: its key, then its value.
template <class T> void write_member(JsonText& out, std::string_view key, const T& value)
{
    out.key(key);
    write_value(out, value);
}

} // namespace stallwick::ffi

namespace stallwick::ffi {

// A record, or a list of records, as the whole text of an answer.
template <class T> std::string answer_text(const T& value)
{
    JsonText out;
    write_value(out, value);
    return std::move(out).take();
}

// {"guests", "nodes", "storages"} of "inventory".
std::string inventory_text(const std::vector<provider::Node>& nodes, const std::vector<provider::Guest>& guests,
    const std::vector<provider::Storage>& storages);
// A History with "since" and "csv" added, for "history".
std::string history_text(
    const provider::History& history, const std::optional<std::int64_t>& since, const std::string& csv);
// {"csv", "html", "json", "report"} of "report".
std::string report_text(
    const core::Report& report, const std::string& html, const std::string& csv, const std::string& json);

} // namespace stallwick::ffi
