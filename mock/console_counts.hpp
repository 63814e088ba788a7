#pragma once

#include <cstdint>
#include <mutex>

namespace stallwick::mock {

// Counters of the demo console server, summed over every console of one
// demo provider.
struct MockConsoleCounts {
    std::uint32_t keys = 0; // key presses
    std::uint32_t clicks = 0; // presses of the left pointer button
    std::uint32_t pointer_events = 0; // pointer messages
    bool operator==(const MockConsoleCounts&) const = default;
};

// The counters under their own lock, shared by the provider and its console
// threads. The lock is held for one change or one read at a time.
class SharedConsoleCounts {
public:
    MockConsoleCounts read() const
    {
        std::lock_guard guard(m_lock);
        return m_counts;
    }
    void add_key()
    {
        std::lock_guard guard(m_lock);
        ++m_counts.keys;
    }
    void add_click()
    {
        std::lock_guard guard(m_lock);
        ++m_counts.clicks;
    }
    void add_pointer_event()
    {
        std::lock_guard guard(m_lock);
        ++m_counts.pointer_events;
    }

private:
    mutable std::mutex m_lock;
    MockConsoleCounts m_counts;
};

} // namespace stallwick::mock
