#include "platform/blocking.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>

namespace stallwick::platform {

namespace {

namespace asio = boost::asio;

asio::thread_pool& blocking_pool()
{
    // Never destroyed: a child process whose exec fails leaves by exit(), running
    // the exit handlers of the copy it is, and joining this pool's threads there
    // (which the copy does not have) would hold it for ever.
    static auto* pool = new asio::thread_pool(2);
    return *pool;
}

// How many jobs are out on the pool, counted until each has let go of its caller.
class JobCount {
public:
    void started()
    {
        const std::lock_guard lock(m_lock);
        ++m_jobs;
    }
    void ended()
    {
        const std::lock_guard lock(m_lock);
        --m_jobs;
        m_changed.notify_all();
    }
    bool wait_for_none(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_lock);
        // Without a job out the clock is not read: a short run never touches it.
        if (m_jobs == 0)
            return true;
        return m_changed.wait_for(lock, limit, [this] { return m_jobs == 0; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::size_t m_jobs = 0;
};

JobCount& job_count()
{
    // Never destroyed either: jobs may still end while the program exits.
    static auto* count = new JobCount;
    return *count;
}

} // namespace

asio::awaitable<void> run_blocking_void(std::move_only_function<void()> work)
{
    // The caller's run time keeps one unit of work while the job runs, so it does
    // not end under it. The job hands its completion over to that run time and
    // only then lets the work go, and the guard goes whole, its copy of the caller's
    // executor with it (a strand's state belongs to the run time and goes with it):
    // after that the job touches nothing of the caller's.
    auto initiate = [&work](auto handler) {
        std::optional held(asio::make_work_guard(asio::get_associated_executor(handler)));
        job_count().started();
        asio::post(blocking_pool(), [&work, handler = std::move(handler), held = std::move(held)]() mutable {
            std::exception_ptr failure;
            try {
                work();
            } catch (...) {
                failure = std::current_exception();
            }
            {
                auto executor = held->get_executor();
                asio::post(
                    executor, [handler = std::move(handler), failure]() mutable { std::move(handler)(failure); });
                held.reset();
            }
            job_count().ended();
        });
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        std::move(initiate), asio::use_awaitable);
}

bool wait_for_blocking_jobs(std::chrono::milliseconds limit)
{
    return job_count().wait_for_none(limit);
}

} // namespace stallwick::platform
