#pragma once

// Threads that are let run on their own (a console's thread) but owe their peer a
// goodbye when they end. Each holds a LeaveTaking while it runs, a count of the
// whole process that tests look at. A run time's own end waits for the work it owns
// instead (platform/run_time.hpp): a console thread holds an owned ticket, a relay
// task is spawned as one that says goodbye.

#include <chrono>
#include <cstddef>

namespace boost::asio {
class io_context;
}

namespace stallwick::platform {

class LeaveTaking {
public:
    LeaveTaking();
    ~LeaveTaking();
    LeaveTaking(const LeaveTaking&) = delete;
    LeaveTaking& operator=(const LeaveTaking&) = delete;
    LeaveTaking(LeaveTaking&& other) noexcept;
    LeaveTaking& operator=(LeaveTaking&& other) noexcept;

private:
    bool m_counted = true;
};

// How many LeaveTaking are alive.
std::size_t leave_takings();

// Runs `context` on the calling thread, after a stop, until no LeaveTaking is
// alive or `limit` has passed. Answers whether none is left. Call it only once
// every other thread has stopped running `context`.
bool let_leave_takings_finish(boost::asio::io_context& context, std::chrono::milliseconds limit);

} // namespace stallwick::platform
