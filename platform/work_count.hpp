#pragma once

// A count of work that is out, and a wait until none is left.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace stallwick::platform {

class WorkCount {
public:
    void started()
    {
        const std::lock_guard lock(m_lock);
        ++m_out;
    }
    void ended()
    {
        const std::lock_guard lock(m_lock);
        --m_out;
        m_changed.notify_all();
    }
    // Waits at most `limit` for the count to reach 0; answers whether it did. Without work
    // out the clock is not read: a short run never touches it.
    bool wait_for_none(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_lock);
        if (m_out == 0)
            return true;
        return m_changed.wait_for(lock, limit, [this] { return m_out == 0; });
    }
    std::size_t out()
    {
        const std::lock_guard lock(m_lock);
        return m_out;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::size_t m_out = 0;
};

} // namespace stallwick::platform
