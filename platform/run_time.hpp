#pragma once

// The asynchronous run time of a program: one io_context, the threads of its own that run it,
// and the owner of the work on it (platform/run_time_owner.hpp). Its end goes in the reverse
// order of its start: first what takes its leave of a peer is let finish, then every owned
// task is cancelled at its source and waited for (a child is killed and reaped, a staging
// folder removed), then the threads stop and are joined, and last the context stays until
// every blocking job started from it has let go of it (platform/blocking.hpp).
//
// A program that ends (returns from main, calls exit) with a run time not yet ended ends it in
// its first exit handler, before any static is destroyed; one being ended on another thread
// meanwhile is waited for. A child process that calls exit() after fork() leaves its parent's
// run times alone.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

namespace boost::asio {
class io_context;
}

namespace stallwick::platform {

struct RunTimeLimits {
    // How long what says goodbye (a console, the relay under it) is let finish by itself.
    std::chrono::milliseconds leave_taking { 0 };
    // How long the cancelled owned work is waited for.
    std::chrono::milliseconds owned_work { 1000 };
};

class RunTime {
public:
    // Builds the context and starts `workers` threads named `name` (at most 15 characters);
    // all or none: when one cannot start, those started are stopped again and the system's
    // reason is answered.
    static std::expected<std::unique_ptr<RunTime>, std::error_code> start(
        std::string name, unsigned workers, RunTimeLimits limits);

    // Ends the run time (when not yet ended) and destroys it once no blocking job holds it:
    // at once, or later on a thread of its own; never once the program has begun to exit.
    ~RunTime();
    RunTime(const RunTime&) = delete;
    RunTime& operator=(const RunTime&) = delete;

    boost::asio::io_context& context();

    // Starts `count` more threads, all or none.
    std::expected<void, std::error_code> add_workers(unsigned count);

    // Called first when the program's exit ends this run time (a bridge switches its
    // callback off there).
    void on_exit(std::function<void()> first);

    // The end, in the order above but for the blocking jobs. Once only: a second caller
    // (the exit handler while a bridge is freed) waits for the first one's end. Call it from
    // a thread that is not running the context.
    void end();

    // Waits at most `limit` for the blocking jobs started from the context; answers whether
    // none is left.
    bool wait_for_blocking_jobs(std::chrono::milliseconds limit);

    class Shared;

private:
    explicit RunTime(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> m_shared;
};

} // namespace stallwick::platform
