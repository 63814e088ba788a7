#pragma once

// JSON documents on the command line's output.
//
// A typed document is one record or a list of records of one kind; its
// objects keep the record's declared field order. A free-form document is a
// general value a command assembles (the answer of `info`, of a change, of a
// fingerprint); every object in it, records placed inside included, is
// written with its keys in ascending byte order.
//
// Writing: two blanks of indentation per level, "key": value, one member or
// element per line, {} and [] when empty; texts escaped as \" \\ \b \t \n \f
// \r and \u00xx for the other control characters, everything else (U+007F and
// non-ASCII included) as UTF-8; bytes that are not UTF-8 become U+FFFD. Whole
// numbers in decimal; floats in their shortest form that reads back the same,
// with ".0" on whole values and an exponent (1e16, 1.5e-7) outside 1e-5 to
// 1e16; NaN and infinities as null. Writing never fails.

#include "core/alert_sending.hpp"
#include "core/connections.hpp"
#include "core/timetable.hpp"
#include "metrics/alert_log.hpp"
#include "metrics/alert_rules.hpp"
#include "provider-api/records.hpp"

#include <nlohmann/json_fwd.hpp>

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace stallwick::cli {

enum class KeyOrder : unsigned char {
    as_built, // the order members were added in: a record's declared order
    ascending, // ascending byte order of the keys, at every level
};

// The pretty text of a document, without a final line break.
std::string pretty_json(const nlohmann::ordered_json& document, KeyOrder order);
std::string pretty_json(const nlohmann::json& document);

// The compact text: no blanks or line breaks between tokens, members in the
// same order as the pretty text, nothing after the last bracket or brace.
std::string compact_json(const nlohmann::ordered_json& document, KeyOrder order);

// A float as JSON writes it: 0.5, 3.0, 1e16, 1.5e-7; "null" when not finite.
std::string json_float_text(double value);

// The JSON form of a saved connection: name, provider, host, port, user,
// fingerprint, read_only, uri, where fingerprint and uri are left out when the
// connection has none. No secret is part of it.
nlohmann::ordered_json json_of(const core::ConnectionProfile& profile);

// The answer of `info`: {server, read_only, capabilities}.
nlohmann::ordered_json info_answer_json(
    const provider::ServerInfo& server, bool read_only, const provider::CapabilityList& capabilities);

// The answer of a change: {task, guest}; guest is null when there is none or
// it could not be read again.
nlohmann::ordered_json change_answer_json(const provider::TaskInfo& task, const std::optional<provider::Guest>& guest);

// Typed documents, each written in full and followed by "\n".
void print_json(std::ostream& out, const std::vector<provider::Node>& nodes);
void print_json(std::ostream& out, const std::vector<provider::Guest>& guests);
void print_json(std::ostream& out, const std::vector<provider::Storage>& storages);
void print_json(std::ostream& out, const std::vector<provider::Network>& networks);
void print_json(std::ostream& out, const std::vector<provider::Media>& media);
void print_json(std::ostream& out, const std::vector<provider::Snapshot>& snapshots);
void print_json(std::ostream& out, const std::vector<provider::TaskInfo>& tasks);
void print_json(std::ostream& out, const std::vector<provider::GuestCard>& cards);
void print_json(std::ostream& out, const provider::GuestHardware& hardware);
void print_json(std::ostream& out, const provider::GuestConfig& config);
void print_json(std::ostream& out, const provider::BackupList& backups);
void print_json(std::ostream& out, const provider::History& history);
void print_json(std::ostream& out, const std::vector<core::ConnectionProfile>& profiles);
void print_json(std::ostream& out, const std::vector<metrics::Alert>& alerts);
void print_json(std::ostream& out, const metrics::Rules& rules);
// The mail password is never part of it.
void print_json(std::ostream& out, const core::Sending& sending);
void print_json(std::ostream& out, const std::vector<core::Timed>& entries);

nlohmann::ordered_json json_of(const metrics::Rules& rules);
nlohmann::ordered_json json_of(const core::Sending& sending);
nlohmann::ordered_json json_of(const core::Timed& entry);

// A free-form document, its keys in ascending order at every level, followed by "\n".
void print_json_value(std::ostream& out, const nlohmann::ordered_json& document);
void print_json_value(std::ostream& out, const nlohmann::json& document);

} // namespace stallwick::cli
