#pragma once

// A stop (Ctrl+C or a polite kill of the command line, a closed page or a removed connection
// of the desktop, the end of a run time, a time limit) reaches a task as Asio's terminal
// cancellation. What the task awaits at that moment answers it as a value: a child is killed
// and reaped ("... was stopped"), a blocking job hears its stop token (platform/blocking.hpp).
// From then on every co_await of the task throws, so what it has not finished unwinds.
//
// A change that made something before the stop ends through its failure path instead: the
// path clears the stop from its task first (`co_await platform::clear_stop()`, which does not
// throw), then removes what it made and names what it could not remove, each step under its own time
// limit, and answers its error. The command line prints that error before the program ends by
// the signal; a command that unwound says nothing more. A second stop (a second Ctrl+C, the
// end of the run time) cancels the clean-up in its turn.

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

namespace stallwick::platform {

// Whether the task whose state this is has been stopped.
inline bool stopped(const boost::asio::cancellation_state& state)
{
    return state.cancelled() != boost::asio::cancellation_type::none;
}

// Clears a stop from the calling task, so that its failure path can still wait for what it
// does: `co_await platform::clear_stop();`. Without a stop it changes nothing. It never throws,
// where a co_await of a coroutine in a stopped task would; whether the run was stopped is told
// by its error (`ProviderError::was_stopped`).
inline auto clear_stop() noexcept
{
    return boost::asio::this_coro::reset_cancellation_state();
}

} // namespace stallwick::platform
