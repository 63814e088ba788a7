// The stop token of the blocking job a thread runs, apart from the pool, so that code a
// library calls back (SQLite's busy handler) reads it without the pool.

#include "platform/blocking.hpp"

namespace stallwick::platform {

namespace {

thread_local std::stop_token t_job_stop;

} // namespace

std::stop_token this_job_stop()
{
    return t_job_stop;
}

void detail::set_this_job_stop(std::stop_token stop)
{
    t_job_stop = std::move(stop);
}

} // namespace stallwick::platform
