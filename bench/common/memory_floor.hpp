#pragma once

// The memory-bandwidth floor of the benchmarks: a plain copy walking through far more
// memory than any cache holds on each side, as real frames arrive. Each call goes on where
// the one before stopped: starting each at the front, calls one after another would copy
// the same bytes again, which a large cache partly keeps.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace stallwick::bench {

class OutOfCacheCopy {
public:
    // `span` bytes on each side; every page is written here, so no call pays for a first touch.
    explicit OutOfCacheCopy(std::size_t span)
        : m_from(span, 0x5a)
        , m_to(span, 0)
    {
    }

    // Seconds to copy `bytes`, in pieces of at most `piece` bytes (a frame's worth), each
    // piece in one place of the span.
    double seconds(std::uint64_t bytes, std::size_t piece)
    {
        const auto started = std::chrono::steady_clock::now();
        while (bytes > 0) {
            const std::size_t now = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, piece));
            if (m_at + now > m_from.size())
                m_at = 0;
            std::memcpy(m_to.data() + m_at, m_from.data() + m_at, now);
            m_at += now;
            bytes -= now;
        }
        const double taken = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // Read back, so the copies are not left out as unused.
        if (m_to[0] != 0x5a)
            std::abort();
        return taken;
    }

private:
    std::vector<std::uint8_t> m_from;
    std::vector<std::uint8_t> m_to;
    std::size_t m_at = 0;
};

} // namespace stallwick::bench
