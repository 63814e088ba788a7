#pragma once

// The children this program has started and not yet reaped, so that the end of a second stop
// can kill them all. spawn_child enters a child the moment it exists; whoever reaps a child
// does so through reap_child, which takes it out under the same lock. A pid in the registry
// is therefore never someone else's, and neither is its process group: the leader is not
// reaped, so the number cannot be given out again.

#include <cstddef>
#include <mutex>
#include <optional>

#include <sys/types.h>

namespace stallwick::platform {

// What reaping does with the rest of the child's process group.
enum class RestOfGroup : unsigned char {
    left, // whatever the child started keeps running
    killed, // killed while the child's number still holds the group
};

// Waits until the child has ended, then reaps it; its wait status (as waitpid gives it).
int reap_child(pid_t pid, RestOfGroup rest = RestOfGroup::left);

// Reaps the child when it has ended; its wait status then, none while it runs.
std::optional<int> reap_child_if_ended(pid_t pid, RestOfGroup rest = RestOfGroup::left);

// Sends SIGKILL to the process group of every child in the registry. With
// SpawnAfter::refused no child starts from here on (spawn_child fails with ECANCELED) but
// those the calling thread starts itself: the end of a program that is about to die, whose
// own last calls may still need one.
enum class SpawnAfter : unsigned char { allowed, refused };
void kill_every_child(SpawnAfter after);

// How many children are in the registry.
std::size_t live_children();

// Held while spawn_child starts a child: the registry's lock is taken for that time, so that
// no kill_every_child passes between the child's start and its entry.
class ChildStart {
public:
    ChildStart();
    ChildStart(const ChildStart&) = delete;
    ChildStart& operator=(const ChildStart&) = delete;

    // True once children are refused to this thread; nothing may then be started.
    bool is_refused() const;
    // Enters the started child.
    void enter(pid_t pid);

private:
    std::unique_lock<std::mutex> m_lock;
};

} // namespace stallwick::platform
