#include "platform/run_time_owner.hpp"

#include "platform/spawn.hpp"
#include "platform/work_count.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include <algorithm>
#include <atomic>
#include <list>
#include <vector>

namespace stallwick::platform {

namespace {

namespace asio = boost::asio;

struct OwnedTask {
    OwnedTask(asio::any_io_executor on, OwnedEnd how)
        : executor(std::move(on))
        , end(how)
    {
    }
    asio::any_io_executor executor;
    asio::cancellation_signal signal; // emitted only on the task's executor
    OwnedEnd end;
    bool ended = false;
};

void cancel_task(const std::shared_ptr<OwnedTask>& task)
{
    const asio::any_io_executor on = task->executor;
    asio::post(on, [task] { task->signal.emit(asio::cancellation_type::terminal); });
}

class OwnedWork;

// A blocking job, counted in its owner's counts until it has ended.
class Job final : public OwnedJob {
public:
    explicit Job(std::shared_ptr<OwnedWork> owner)
        : m_owner(std::move(owner))
    {
    }
    std::stop_token stop_token() const override { return m_stop.get_token(); }
    void stop() override { m_stop.request_stop(); }
    void ended() override;
    bool has_ended() const { return m_ended.load(std::memory_order_acquire); }

private:
    std::shared_ptr<OwnedWork> m_owner;
    std::stop_source m_stop;
    std::atomic<bool> m_ended { false };
};

// What the service keeps, shared with the tasks' completions and the tickets, which may
// outlive the service.
class OwnedWork {
public:
    std::shared_ptr<OwnedTask> add(asio::any_io_executor executor, OwnedEnd end)
    {
        auto task = std::make_shared<OwnedTask>(std::move(executor), end);
        std::vector<std::shared_ptr<OwnedTask>> gone;
        const std::lock_guard lock(m_lock);
        // Ended tasks are let go here, long after their completion has returned.
        for (auto it = m_tasks.begin(); it != m_tasks.end();) {
            if ((*it)->ended) {
                gone.push_back(std::move(*it));
                it = m_tasks.erase(it);
            } else {
                ++it;
            }
        }
        m_tasks.push_back(task);
        count.started();
        tasks.started();
        if (end == OwnedEnd::says_goodbye)
            leaving.started();
        return task;
    }
    void task_ended(const std::shared_ptr<OwnedTask>& task)
    {
        {
            const std::lock_guard lock(m_lock);
            task->ended = true;
        }
        // The whole counts first: one who waits for the leave-takings and then reads them finds
        // this one gone from all.
        count.ended();
        tasks.ended();
        if (task->end == OwnedEnd::says_goodbye)
            leaving.ended();
    }
    std::vector<std::shared_ptr<OwnedTask>> running()
    {
        const std::lock_guard lock(m_lock);
        std::vector<std::shared_ptr<OwnedTask>> found;
        for (const auto& task : m_tasks) {
            if (!task->ended)
                found.push_back(task);
        }
        return found;
    }
    // The tasks' executors are let go while the run time's services are all still there.
    void forget_tasks()
    {
        std::list<std::shared_ptr<OwnedTask>> gone;
        const std::lock_guard lock(m_lock);
        gone.swap(m_tasks);
    }

    void add_job(const std::shared_ptr<Job>& job)
    {
        bool stopping = false;
        {
            const std::lock_guard lock(m_lock);
            std::erase_if(m_jobs, [](const std::weak_ptr<Job>& known) {
                auto held = known.lock();
                return !held || held->has_ended();
            });
            m_jobs.push_back(job);
            count.started();
            jobs.started();
            stopping = m_stopping;
        }
        // A task that the stop has not reached yet (its cancellation still queued, or never run
        // once the run time stops at its limit) may start a job after the owner's stop: that job
        // is stopped from its start.
        if (stopping)
            job->stop();
    }
    void job_ended()
    {
        // The whole counts first, as for a task: one who waits for the jobs and then reads the
        // whole finds this one gone from both.
        count.ended();
        jobs.ended();
    }
    void stop_jobs()
    {
        std::vector<std::shared_ptr<Job>> running;
        {
            const std::lock_guard lock(m_lock);
            m_stopping = true;
            for (const auto& known : m_jobs) {
                if (auto held = known.lock(); held && !held->has_ended())
                    running.push_back(std::move(held));
            }
        }
        for (const auto& job : running)
            job->stop();
        stop.request_stop();
    }

    // Requested with the jobs' stop: what the threads that hold tickets hear.
    std::stop_source stop;
    // Running tasks, held tickets and blocking jobs out.
    WorkCount count;
    // Of those, the tasks and tickets: what the run time's end waits for. A blocking job is
    // stopped then, but not waited for: it may hold the run time until it has handed its result
    // over, and the run time is destroyed once it has (platform/run_time.cpp).
    WorkCount tasks;
    // Of those, the tasks that say goodbye and the tickets.
    WorkCount leaving;
    // Of those, the blocking jobs: each may hold the run time until it has handed its result
    // over.
    WorkCount jobs;

private:
    std::mutex m_lock; // over the lists and the tasks' ended flags
    std::list<std::shared_ptr<OwnedTask>> m_tasks;
    std::vector<std::weak_ptr<Job>> m_jobs;
    bool m_stopping = false; // under m_lock: the owner has stopped its work; every later job is stopped too
};

void Job::ended()
{
    if (!m_ended.exchange(true, std::memory_order_acq_rel))
        m_owner->job_ended();
}

class RunTimeOwner : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit RunTimeOwner(asio::execution_context& context)
        : service(context)
    {
    }

    const std::shared_ptr<RunTimeGate> gate = std::make_shared<RunTimeGate>();
    const std::shared_ptr<OwnedWork> work = std::make_shared<OwnedWork>();

private:
    // The first step of destroying the run time: before it, its queued handlers and other
    // services are still whole.
    void shutdown() override
    {
        gate->shut();
        work->forget_tasks();
    }
};

asio::execution_context::id RunTimeOwner::id;

RunTimeOwner& owner_of(asio::execution_context& context)
{
    return asio::use_service<RunTimeOwner>(context);
}

} // namespace

bool RunTimeGate::post(std::move_only_function<void()> work)
{
    const std::lock_guard lock(m_lock);
    if (!m_open || m_queue == nullptr)
        return false;
    // The io_context's own executor, not a strand's: only its scheduler is touched here.
    asio::post(m_queue->get_executor(), [work = std::move(work)]() mutable { work(); });
    return true;
}

void RunTimeGate::shut()
{
    const std::lock_guard lock(m_lock);
    m_open = false;
}

std::shared_ptr<RunTimeGate> gate_of(asio::execution_context& context)
{
    return owner_of(context).gate;
}

std::shared_ptr<RunTimeGate> gate_of(asio::io_context& context)
{
    std::shared_ptr<RunTimeGate> gate = owner_of(context).gate;
    const std::lock_guard lock(gate->m_lock);
    gate->m_queue = &context;
    return gate;
}

void OwnedTaskHandle::cancel() const
{
    if (auto task = m_task.lock())
        cancel_task(std::static_pointer_cast<OwnedTask>(task));
}

OwnedTaskHandle spawn_owned(const asio::any_io_executor& executor, asio::awaitable<void> work,
    std::move_only_function<void(std::exception_ptr)> ended, OwnedEnd end)
{
    const std::shared_ptr<OwnedWork> owned = owner_of(asio::query(executor, asio::execution::context)).work;
    auto task = owned->add(executor, end);
    OwnedTaskHandle handle(std::weak_ptr<void>(std::static_pointer_cast<void>(task)));
    auto& slot_source = task->signal;
    platform::spawn(executor, std::move(work),
        asio::bind_cancellation_slot(slot_source.slot(),
            [owned, task = std::move(task), ended = std::move(ended)](std::exception_ptr failure) mutable {
                if (ended)
                    ended(std::move(failure));
                owned->task_ended(task);
            }));
    return handle;
}

std::shared_ptr<void> owned_thread_ticket(asio::execution_context& context)
{
    std::shared_ptr<OwnedWork> owned = owner_of(context).work;
    owned->count.started();
    owned->tasks.started();
    owned->leaving.started();
    // Should the ticket's own allocation fail, shared_ptr calls the deleter itself: the counts
    // go back down once either way.
    return { nullptr, [owned](void*) {
                owned->count.ended();
                owned->tasks.ended();
                owned->leaving.ended();
            } };
}

std::stop_token owned_work_stop(asio::execution_context& context)
{
    return owner_of(context).work->stop.get_token();
}

bool wait_for_leave_takings(asio::execution_context& context, std::chrono::milliseconds limit)
{
    return owner_of(context).work->leaving.wait_for_none(limit);
}

std::shared_ptr<OwnedJob> start_owned_job(asio::execution_context& context)
{
    std::shared_ptr<OwnedWork> owned = owner_of(context).work;
    auto job = std::make_shared<Job>(owned);
    owned->add_job(job);
    return job;
}

void cancel_owned_work(asio::execution_context& context)
{
    const std::shared_ptr<OwnedWork> owned = owner_of(context).work;
    owned->stop_jobs();
    for (const auto& task : owned->running())
        cancel_task(task);
}

bool stop_owned_work(asio::execution_context& context, std::chrono::milliseconds limit)
{
    cancel_owned_work(context);
    return owner_of(context).work->tasks.wait_for_none(limit);
}

bool wait_for_owned_jobs(asio::execution_context& context, std::chrono::milliseconds limit)
{
    return owner_of(context).work->jobs.wait_for_none(limit);
}

std::size_t owned_work(asio::execution_context& context)
{
    return owner_of(context).work->count.out();
}

} // namespace stallwick::platform
