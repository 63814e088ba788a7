#pragma once

// One long-lived PowerShell process on a Hyper-V host, reached with ssh, that runs one
// script after another. A run holds the session for its whole length; other runs wait their
// turn in the order they came. A process that times out or dies is dropped, and the next run
// starts a new one (after the host-key check).

#include "hyperv/answer_framing.hpp"
#include "hyperv/async_lock.hpp"
#include "libvirt/remote_host.hpp"
#include "provider-api/provider.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace stallwick::hyperv {

struct PsProcess;

class PsSession {
public:
    PsSession();
    ~PsSession();
    PsSession(const PsSession&) = delete;
    PsSession& operator=(const PsSession&) = delete;

    // Runs one script with its arguments (Out-SW's value is the result). The limit covers
    // writing the script and reading its answer, not the wait for the session or the start.
    // The script is sent a second time, on a new process, only when it surely did not run: the
    // process had died before it was written, or the writing failed.
    provider::Async<nlohmann::json> run(const libvirt::RemoteHost& remote, std::string_view script,
        const nlohmann::json& arguments, std::chrono::seconds limit);

    // The ssh child of the current process, none between processes. Not for use while a run
    // is under way.
    std::optional<pid_t> process_id() const;

private:
    AsyncLock m_lock;
    std::unique_ptr<PsProcess> m_process;
};

} // namespace stallwick::hyperv
