#pragma once

// The one JSON form of each provider record, request and error, written by
// json_of and read back by read_json<T> (json_read.hpp).
//
// A record is an object whose keys are its field names in declared order; an
// absent optional value is null, its key still present; a list is an array;
// an enumeration is its lower-case text. PowerState and TaskState are
// {"state": ..., "detail": ...} and Support is {"support": ..., "reason": ...},
// the second key only on the variant that carries a text. A MetricTarget is
// {"what": "node"|"guest"|"storage", <the variant's fields>}. A setting and a
// capability's entry are two-element arrays. A ProviderError is
// {"kind": "not_found", "text": ...}.
//
// Reading takes the same form: every field that is not optional must be
// present, except in NewGuest, whose fields other than node, kind, name, cpus,
// memory, disk_store and disk_size take their defaults when missing; GuestEdit's
// fields are all optional. Unknown keys are ignored.

#include "provider-api/error.hpp"
#include "provider-api/json_read.hpp"
#include "provider-api/records.hpp"
#include "provider-api/requests.hpp"

#include <nlohmann/json_fwd.hpp>

namespace stallwick::provider {

nlohmann::ordered_json json_of(ProviderKind value);
nlohmann::ordered_json json_of(GuestKind value);
nlohmann::ordered_json json_of(NodeStatus value);
nlohmann::ordered_json json_of(MediaKind value);
nlohmann::ordered_json json_of(Verified value);
nlohmann::ordered_json json_of(HistorySource value);
nlohmann::ordered_json json_of(Range value);
nlohmann::ordered_json json_of(Capability value);
nlohmann::ordered_json json_of(PowerAction value);
nlohmann::ordered_json json_of(BackupMode value);
nlohmann::ordered_json json_of(OsFamily value);
nlohmann::ordered_json json_of(Firmware value);
nlohmann::ordered_json json_of(const PowerState& value);
nlohmann::ordered_json json_of(const TaskState& value);
nlohmann::ordered_json json_of(const Support& value);
nlohmann::ordered_json json_of(const ServerInfo& value);
nlohmann::ordered_json json_of(const Node& value);
nlohmann::ordered_json json_of(const GuestRef& value);
nlohmann::ordered_json json_of(const Guest& value);
nlohmann::ordered_json json_of(const Storage& value);
nlohmann::ordered_json json_of(const Network& value);
nlohmann::ordered_json json_of(const Media& value);
nlohmann::ordered_json json_of(const GuestDisk& value);
nlohmann::ordered_json json_of(const GuestCard& value);
nlohmann::ordered_json json_of(const GuestHardware& value);
nlohmann::ordered_json json_of(const GuestConfig& value);
nlohmann::ordered_json json_of(const Snapshot& value);
nlohmann::ordered_json json_of(const TaskInfo& value);
nlohmann::ordered_json json_of(const BackupRef& value);
nlohmann::ordered_json json_of(const Backup& value);
nlohmann::ordered_json json_of(const StoreProblem& value);
nlohmann::ordered_json json_of(const BackupList& value);
nlohmann::ordered_json json_of(const MetricPoint& value);
nlohmann::ordered_json json_of(const MetricTarget& value);
nlohmann::ordered_json json_of(const History& value);
nlohmann::ordered_json json_of(const CapabilityList& value);
nlohmann::ordered_json json_of(const ExtraDisk& value);
nlohmann::ordered_json json_of(const NewGuest& value);
nlohmann::ordered_json json_of(const GuestEdit& value);
nlohmann::ordered_json json_of(const CloneRequest& value);
nlohmann::ordered_json json_of(const SnapshotRequest& value);
nlohmann::ordered_json json_of(const BackupRequest& value);
nlohmann::ordered_json json_of(const RestoreRequest& value);
nlohmann::ordered_json json_of(const ProviderError& value);

// The readers behind read_json<T>. Shapes are named "enum Range",
// "adjacently tagged enum PowerState", "internally tagged enum MetricTarget",
// "struct variant MetricTarget::Node", "struct Guest" and so on.
JsonResult<void> read_value(const nlohmann::json& value, ProviderKind& out);
JsonResult<void> read_value(const nlohmann::json& value, GuestKind& out);
JsonResult<void> read_value(const nlohmann::json& value, NodeStatus& out);
JsonResult<void> read_value(const nlohmann::json& value, MediaKind& out);
JsonResult<void> read_value(const nlohmann::json& value, Verified& out);
JsonResult<void> read_value(const nlohmann::json& value, HistorySource& out);
JsonResult<void> read_value(const nlohmann::json& value, Range& out);
JsonResult<void> read_value(const nlohmann::json& value, Capability& out);
JsonResult<void> read_value(const nlohmann::json& value, PowerAction& out);
JsonResult<void> read_value(const nlohmann::json& value, BackupMode& out);
JsonResult<void> read_value(const nlohmann::json& value, OsFamily& out);
JsonResult<void> read_value(const nlohmann::json& value, Firmware& out);
JsonResult<void> read_value(const nlohmann::json& value, ProviderErrorKind& out);
JsonResult<void> read_value(const nlohmann::json& value, PowerState& out);
JsonResult<void> read_value(const nlohmann::json& value, TaskState& out);
JsonResult<void> read_value(const nlohmann::json& value, Support& out);
JsonResult<void> read_value(const nlohmann::json& value, ServerInfo& out);
JsonResult<void> read_value(const nlohmann::json& value, Node& out);
JsonResult<void> read_value(const nlohmann::json& value, GuestRef& out);
JsonResult<void> read_value(const nlohmann::json& value, Guest& out);
JsonResult<void> read_value(const nlohmann::json& value, Storage& out);
JsonResult<void> read_value(const nlohmann::json& value, Network& out);
JsonResult<void> read_value(const nlohmann::json& value, Media& out);
JsonResult<void> read_value(const nlohmann::json& value, GuestDisk& out);
JsonResult<void> read_value(const nlohmann::json& value, GuestCard& out);
JsonResult<void> read_value(const nlohmann::json& value, GuestHardware& out);
JsonResult<void> read_value(const nlohmann::json& value, GuestConfig& out);
JsonResult<void> read_value(const nlohmann::json& value, Snapshot& out);
JsonResult<void> read_value(const nlohmann::json& value, TaskInfo& out);
JsonResult<void> read_value(const nlohmann::json& value, BackupRef& out);
JsonResult<void> read_value(const nlohmann::json& value, Backup& out);
JsonResult<void> read_value(const nlohmann::json& value, StoreProblem& out);
JsonResult<void> read_value(const nlohmann::json& value, BackupList& out);
JsonResult<void> read_value(const nlohmann::json& value, MetricPoint& out);
JsonResult<void> read_value(const nlohmann::json& value, MetricTarget& out);
JsonResult<void> read_value(const nlohmann::json& value, History& out);
JsonResult<void> read_value(const nlohmann::json& value, ExtraDisk& out);
JsonResult<void> read_value(const nlohmann::json& value, NewGuest& out);
JsonResult<void> read_value(const nlohmann::json& value, GuestEdit& out);
JsonResult<void> read_value(const nlohmann::json& value, CloneRequest& out);
JsonResult<void> read_value(const nlohmann::json& value, SnapshotRequest& out);
JsonResult<void> read_value(const nlohmann::json& value, BackupRequest& out);
JsonResult<void> read_value(const nlohmann::json& value, RestoreRequest& out);
JsonResult<void> read_value(const nlohmann::json& value, ProviderError& out);

} // namespace stallwick::provider
