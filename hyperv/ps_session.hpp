#pragma once

// One long-lived PowerShell process on a Hyper-V host, reached with ssh, that runs one
// script after another. A run holds the session for its whole length; other runs wait their
// turn in the order they came. A process that times out or dies is dropped, and the next run
// starts a new one (after the host-key check).

#include "hyperv/answer_framing.hpp"
#include "hyperv/async_lock.hpp"
#include "provider-api/provider.hpp"
#include "remote/remote_host.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace stallwick::hyperv {

struct PsProcess;

// What a script does on the host, which decides when its line may be sent a second time.
enum class ScriptEffect : std::uint8_t {
    reads, // sent again on a new process whenever the one from before ended under it
    changes, // sent again only when it cannot have reached the host
};

class PsSession {
public:
    PsSession();
    ~PsSession();
    PsSession(const PsSession&) = delete;
    PsSession& operator=(const PsSession&) = delete;

    // Runs one script with its arguments (Out-SW's value is the result). The limit covers
    // writing the script and reading its answer, not the wait for the session or the start.
    // When the process an earlier run left ends without answering, the script is sent once
    // more on a new process: a read always, a change only when it surely did not run (the
    // process had died before it was written, or the writing failed). A change that may have
    // run fails as unreachable: the host's PowerShell ended (with its error records' words), or
    // the connection went, in ssh's words; as a timeout past the limit. Its error is marked
    // `may_have_run`, on a job's own session as on the connection's.
    provider::Async<nlohmann::json> run(const remote::RemoteHost& remote, std::string_view script,
        const nlohmann::json& arguments, std::chrono::seconds limit, ScriptEffect effect);

    // The ssh child of the current process, none between processes. Not for use while a run
    // is under way.
    std::optional<pid_t> process_id() const;

private:
    AsyncLock m_lock;
    std::unique_ptr<PsProcess> m_process;
};

} // namespace stallwick::hyperv
