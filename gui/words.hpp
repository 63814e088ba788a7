#pragma once

// The words of the bridge's records that the desktop decides on (a connection's
// provider, a guest's kind and power state, a task's outcome, a capability's
// support), read into enums where the records come in. A word the desktop does not
// know reads as `unknown`; the words go back out only in requests (providerWord).

#include <QJsonObject>
#include <QString>

namespace stallwick::gui {

enum class Provider { unknown, proxmox, backupServer, libvirt, hyperv, mock };

// "proxmox", "pbs", "libvirt", "hyperv", "mock".
Provider providerFrom(const QString& word);
QString providerWord(Provider provider);
// Reached over SSH (libvirt and Hyper-V); their guests are named, not numbered.
bool isSshProvider(Provider provider);

enum class GuestKind { unknown, vm, container };

// "vm", "container".
GuestKind guestKindFrom(const QString& word);
// The kind of a guest entry ({"guest": reference, ...}) or of a bare reference.
GuestKind guestKindOf(const QJsonObject& guest);

enum class PowerState { unknown, running, stopped, paused, suspended, other };

// "running", "stopped", "paused", "suspended", "other".
PowerState powerStateFrom(const QString& word);
// The power state of a guest entry ({"state": {"state": word, ...}, ...}).
PowerState powerStateOf(const QJsonObject& guest);
// Its memory is held: running, or paused in memory.
bool isRunningOrPaused(PowerState state);
// It does not run but can be resumed: paused, or suspended to disk.
bool isPausedOrSuspended(PowerState state);

enum class NodeStatus { unknown, online, offline };

// The status of a host record ({"status": "online" | "offline", ...}).
NodeStatus nodeStatusOf(const QJsonObject& node);

enum class TaskState { unknown, ok, running, failed };

// The outcome of a task's state record ({"state": "ok" | "running" | "failed", ...}).
TaskState taskStateOf(const QJsonObject& state);

enum class Support { unknown, supported, restricted, unsupported, notBuilt };

// "supported", "restricted", "unsupported", "notbuilt".
Support supportFrom(const QString& word);

} // namespace stallwick::gui
