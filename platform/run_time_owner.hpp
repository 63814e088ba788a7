#pragma once

// The owner of the work one run time carries, kept as a service of that run time. Tasks
// started with spawn_owned, threads that hold an owned_thread_ticket and the jobs of the
// blocking pool started from it (platform/blocking.hpp) are known to it and counted in one
// place; stop_owned_work cancels those tasks, stops those jobs and waits for all of them, for
// a limited time.
// A thread of its own (a console's) reaches the run time only through the run time's gate,
// and through it only the run time's own queue (RunTimeGate::post).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

namespace boost::asio {
class execution_context;
class io_context;
} // namespace boost::asio

namespace stallwick::platform {

// Shuts as the run time's owner service is shut down, one step of destroying the run time.
// Other parts of the run time (the services of its channels, timers and strands) may have
// ended before that step: services end in the reverse order of their first use. Only the
// run time's own queue is sure to be whole while the gate is open, being the first part of
// an io_context made and the last one ended; so a thread of its own queues its work there,
// and that work touches the rest on the run time's threads, which never run while the run
// time is being destroyed.
class RunTimeGate {
public:
    // Queues `work` on the run time's own queue (no strand's) while the gate is open; answers
    // whether it did. Work still queued when the run time is destroyed is dropped unrun. Only
    // an io_context has such a queue, and only a gate taken with gate_of(io_context&) knows
    // it: any other queues nothing.
    bool post(std::move_only_function<void()> work);

    // Calls `touch` under the gate's lock while the gate is open; answers whether it did.
    template <class Touch> bool pass(Touch&& touch)
    {
        const std::lock_guard lock(m_lock);
        if (!m_open)
            return false;
        std::forward<Touch>(touch)();
        return true;
    }
    // From here on pass() and post() do nothing; a call in progress finishes first.
    void shut();

private:
    friend std::shared_ptr<RunTimeGate> gate_of(boost::asio::io_context& context);

    std::mutex m_lock;
    bool m_open = true;
    boost::asio::io_context* m_queue = nullptr; // under the lock
};

// The gate of `context`; call it where the context is alive (on one of its tasks).
std::shared_ptr<RunTimeGate> gate_of(boost::asio::execution_context& context);
// The same for an io_context, whose gate then queues work on it.
std::shared_ptr<RunTimeGate> gate_of(boost::asio::io_context& context);

// How an owned task meets the end of its run time.
enum class OwnedEnd : unsigned char {
    cancelled, // cancelled at once
    says_goodbye, // let finish by itself first (a console's relay that closes its websocket), then cancelled
};

// One owned task, to be cancelled on its own (a command ended by a signal). Holds nothing of
// the task or its run time.
class OwnedTaskHandle {
public:
    OwnedTaskHandle() = default;
    explicit OwnedTaskHandle(std::weak_ptr<void> task)
        : m_task(std::move(task))
    {
    }
    // Cancels the task at its source, on its own executor; nothing once its run time's owner
    // has let go of it.
    void cancel() const;

private:
    std::weak_ptr<void> m_task;
};

// Starts `work` as a task on `executor` (a strand of the run time) that the run time's owner
// knows. `ended`, when given, is called on that executor with the task's failure (or null)
// when it ends, not when the run time is destroyed with the task unfinished.
OwnedTaskHandle spawn_owned(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> work,
    std::move_only_function<void(std::exception_ptr)> ended = {}, OwnedEnd end = OwnedEnd::cancelled);

// Counted as owned work of `context` for as long as it is held: a thread of its own (a
// console's) holds one until it has ended. Holds nothing of the context itself.
std::shared_ptr<void> owned_thread_ticket(boost::asio::execution_context& context);
// Stopped once the owner of `context` stops its work (cancel_owned_work, stop_owned_work): a
// thread that holds a ticket hears the run time's end through it.
std::stop_token owned_work_stop(boost::asio::execution_context& context);

// One job of the blocking pool, owned by the run time it was started from: counted until
// ended() is called (once), and stopped when its run time's owner stops its work.
class OwnedJob {
public:
    virtual ~OwnedJob() = default;
    virtual std::stop_token stop_token() const = 0;
    virtual void stop() = 0;
    virtual void ended() = 0;
};

// Registers a job started from `context`. Holds nothing of the context itself.
std::shared_ptr<OwnedJob> start_owned_job(boost::asio::execution_context& context);

// Waits, cancelling nothing, until no task that says goodbye and no ticket of `context` is
// left, at most `limit`: what takes its leave of a peer (a console and the relay under it)
// gets to do so while everything else still runs. Answers whether none is left. Other
// threads must be running the context meanwhile.
bool wait_for_leave_takings(boost::asio::execution_context& context, std::chrono::milliseconds limit);

// Cancels every owned task of `context` (on its own executor), stops every job it started on
// the blocking pool, and returns at once: a stop that comes while the run time's end lets
// what says goodbye finish.
void cancel_owned_work(boost::asio::execution_context& context);

// Does what cancel_owned_work does and waits until no owned task or ticket is left, at most
// `limit`; the stopped blocking jobs end on their own time (wait_for_owned_jobs). Answers
// whether none is left. Other threads must be running the context meanwhile.
bool stop_owned_work(boost::asio::execution_context& context, std::chrono::milliseconds limit);

// How many owned tasks, tickets and blocking jobs of `context` are alive.
std::size_t owned_work(boost::asio::execution_context& context);

// Waits at most `limit` until no job `context` started is out on the blocking pool: the
// context may be destroyed once every such job has let go of it. Answers whether none is left.
bool wait_for_owned_jobs(boost::asio::execution_context& context, std::chrono::milliseconds limit);

} // namespace stallwick::platform
