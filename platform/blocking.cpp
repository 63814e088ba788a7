#include "platform/blocking.hpp"

#include "platform/run_time_owner.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace stallwick::platform {

namespace {

namespace asio = boost::asio;

// The threads of blocking work. A job that finds no thread idle gets a new one, so work that
// waits long (a mail server or a keyring that does not answer) never holds back another's;
// a thread left idle for a while ends. Threads are detached and the pool is never destroyed:
// a child process whose exec fails leaves by exit(), running the exit handlers of the copy
// it is, and joining threads there (which the copy does not have) would hold it for ever.
class GrowingPool {
public:
    void post(std::move_only_function<void()> job)
    {
        std::unique_lock lock(m_lock);
        m_jobs.push_back(std::move(job));
        if (m_idle >= m_jobs.size()) {
            m_ready.notify_one();
            return;
        }
        if (m_threads >= k_most_threads)
            return; // a busy thread takes it when it is free
        ++m_threads;
        try {
            std::thread([this] { serve(); }).detach();
        } catch (const std::system_error&) {
            --m_threads;
            if (m_threads == 0) {
                // No thread at all: the job runs here rather than never.
                auto taken = std::move(m_jobs.back());
                m_jobs.pop_back();
                lock.unlock();
                taken();
            }
        }
    }

private:
    static constexpr std::size_t k_most_threads = 256;
    static constexpr auto k_idle_end = std::chrono::seconds(20);

    void serve()
    {
        std::unique_lock lock(m_lock);
        for (;;) {
            ++m_idle;
            const bool woken = m_ready.wait_for(lock, k_idle_end, [this] { return !m_jobs.empty(); });
            --m_idle;
            if (!woken) {
                --m_threads;
                return;
            }
            auto job = std::move(m_jobs.front());
            m_jobs.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_ready;
    std::deque<std::move_only_function<void()>> m_jobs;
    std::size_t m_threads = 0;
    std::size_t m_idle = 0;
};

GrowingPool& blocking_pool()
{
    static auto* pool = new GrowingPool;
    return *pool;
}

// this_job_stop() for the length of one job.
class JobStopOfThisThread {
public:
    explicit JobStopOfThisThread(std::stop_token stop)
        : m_stop(std::move(stop))
    {
        detail::set_this_job_stop(&m_stop);
    }
    JobStopOfThisThread(const JobStopOfThisThread&) = delete;
    JobStopOfThisThread& operator=(const JobStopOfThisThread&) = delete;
    ~JobStopOfThisThread() { detail::set_this_job_stop(nullptr); }

private:
    std::stop_token m_stop;
};

} // namespace

asio::awaitable<void> run_blocking_job(std::move_only_function<void(std::stop_token)> work)
{
    // The job holds its caller's executor with outstanding work tracked on it, so the
    // caller's run time does not end under it. That one executor is all the job keeps of
    // the caller, and it is let go before the job counts as ended: a strand lets go of
    // its own state first and of the tracked work after it, so nothing of the caller's is
    // touched once its run time may end.
    auto initiate = [&work](auto handler) {
        auto caller = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        std::shared_ptr<OwnedJob> job = start_owned_job(asio::query(caller, asio::execution::context));
        // The caller's cancellation (a time limit, a stop) stops the job; the slot is let go on
        // the caller's executor, where it is emitted, before the caller resumes.
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected())
            slot.assign([job](asio::cancellation_type) { job->stop(); });
        blocking_pool().post(
            [&work, handler = std::move(handler), caller = std::move(caller), slot, job = std::move(job)]() mutable {
                std::exception_ptr failure;
                try {
                    const JobStopOfThisThread hearing(job->stop_token());
                    work(job->stop_token());
                } catch (...) {
                    failure = std::current_exception();
                }
                {
                    const asio::any_io_executor held = std::move(caller);
                    asio::post(held, [handler = std::move(handler), slot, failure]() mutable {
                        if (slot.is_connected())
                            slot.clear();
                        std::move(handler)(failure);
                    });
                }
                job->ended();
            });
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        std::move(initiate), asio::use_awaitable);
}

bool wait_for_blocking_jobs(asio::execution_context& context, std::chrono::milliseconds limit)
{
    return wait_for_owned_jobs(context, limit);
}

} // namespace stallwick::platform
