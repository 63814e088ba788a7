// The stop token of the blocking job a thread runs, apart from the pool, so that code a
// library calls back (SQLite's busy handler) reads it without the pool.

#include "platform/blocking.hpp"

namespace stallwick::platform {

namespace {

// A plain pointer: a thread-local with a destructor is registered with the C library for
// every thread that touches it, and the pool's threads that are still running at exit would
// leave those registrations behind.
thread_local const std::stop_token* t_job_stop = nullptr;

} // namespace

std::stop_token this_job_stop()
{
    return t_job_stop != nullptr ? *t_job_stop : std::stop_token {};
}

void detail::set_this_job_stop(const std::stop_token* stop)
{
    t_job_stop = stop;
}

} // namespace stallwick::platform
