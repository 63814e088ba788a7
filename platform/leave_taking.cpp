#include "platform/leave_taking.hpp"

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <thread>
#include <utility>

namespace stallwick::platform {

namespace {

std::atomic<std::size_t> g_alive { 0 };

} // namespace

LeaveTaking::LeaveTaking()
{
    g_alive.fetch_add(1, std::memory_order_relaxed);
}

LeaveTaking::~LeaveTaking()
{
    if (m_counted)
        g_alive.fetch_sub(1, std::memory_order_release);
}

LeaveTaking::LeaveTaking(LeaveTaking&& other) noexcept
    : m_counted(std::exchange(other.m_counted, false))
{
}

LeaveTaking& LeaveTaking::operator=(LeaveTaking&& other) noexcept
{
    if (this != &other) {
        if (m_counted)
            g_alive.fetch_sub(1, std::memory_order_release);
        m_counted = std::exchange(other.m_counted, false);
    }
    return *this;
}

std::size_t leave_takings()
{
    return g_alive.load(std::memory_order_acquire);
}

bool let_leave_takings_finish(boost::asio::io_context& context, std::chrono::milliseconds limit)
{
    if (leave_takings() == 0)
        return true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    context.restart();
    // One handler at a time, so the count is looked at after each of them.
    while (leave_takings() != 0 && std::chrono::steady_clock::now() < deadline) {
        if (context.run_one_until(deadline) == 0 && context.stopped()) {
            // What is left is held by threads of their own (consoles): look again shortly.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            context.restart();
        }
    }
    return leave_takings() == 0;
}

} // namespace stallwick::platform
