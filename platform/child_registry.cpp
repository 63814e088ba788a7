#include "platform/child_registry.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <thread>
#include <vector>

#include <sys/wait.h>

namespace stallwick::platform {

namespace {

struct Registry {
    std::mutex lock;
    std::vector<pid_t> children; // under the lock
    bool refused = false; // under the lock
    std::thread::id refusing; // under the lock: the thread that may still start children
};

// Never destroyed: children are reaped by exit handlers and threads that outlive statics.
Registry& registry()
{
    static auto* const kept = new Registry;
    return *kept;
}

void forget(Registry& known, pid_t pid)
{
    std::erase(known.children, pid);
}

// The child has ended and is not reaped yet: a zombie, whose number still holds its group.
int reap_ended(pid_t pid, RestOfGroup rest)
{
    auto& known = registry();
    const std::lock_guard guard(known.lock);
    if (rest == RestOfGroup::killed)
        ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) < 0 && errno == EINTR) { }
    forget(known, pid);
    return status;
}

} // namespace

int reap_child(pid_t pid, RestOfGroup rest)
{
    siginfo_t info {};
    int waited = 0;
    do {
        waited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    } while (waited < 0 && errno == EINTR);
    return reap_ended(pid, rest);
}

std::optional<int> reap_child_if_ended(pid_t pid, RestOfGroup rest)
{
    siginfo_t info {};
    int waited = 0;
    do {
        waited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (waited < 0 && errno == EINTR);
    // WNOHANG leaves si_pid at 0 while the child runs.
    if (waited == 0 && info.si_pid == 0)
        return std::nullopt;
    return reap_ended(pid, rest);
}

void kill_every_child(SpawnAfter after)
{
    auto& known = registry();
    const std::lock_guard guard(known.lock);
    if (after == SpawnAfter::refused) {
        known.refused = true;
        known.refusing = std::this_thread::get_id();
    }
    for (const pid_t pid : known.children) {
        ::kill(-pid, SIGKILL);
        // A child that left its group is still ours.
        ::kill(pid, SIGKILL);
    }
}

std::size_t live_children()
{
    auto& known = registry();
    const std::lock_guard guard(known.lock);
    return known.children.size();
}

ChildStart::ChildStart()
    : m_lock(registry().lock)
{
}

bool ChildStart::is_refused() const
{
    const auto& known = registry();
    return known.refused && known.refusing != std::this_thread::get_id();
}

void ChildStart::enter(pid_t pid)
{
    registry().children.push_back(pid);
}

} // namespace stallwick::platform
