#pragma once

// Tasks on run times with several threads. Asio runs the sides of && and || (and whatever
// else a task starts on its own executor) one at a time only on a strand: the cancellation
// between them is not safe across threads. So each task of ours starts on a strand of its
// own, and everything it starts on its executor shares that strand.

#include "platform/spawn.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <utility>

namespace stallwick::platform {

// Starts `work` as a task on a new strand of `context`; `token` is told how it ended.
template <class Work, class Token> auto spawn_task(boost::asio::io_context& context, Work&& work, Token&& token)
{
    return platform::spawn(boost::asio::make_strand(context), std::forward<Work>(work), std::forward<Token>(token));
}

// A new strand straight on the run time under `executor`, for a task that must go on while
// the task that started it holds its own strand, blocked (a console relay while the command
// line waits for the console's pictures, say). A strand made from `executor` itself would
// wait for that task.
inline boost::asio::any_io_executor independent_strand(const boost::asio::any_io_executor& executor)
{
    using Plain = boost::asio::io_context::executor_type;
    if (const auto* strand = executor.target<boost::asio::strand<Plain>>())
        return boost::asio::make_strand(strand->get_inner_executor());
    if (const auto* plain = executor.target<Plain>())
        return boost::asio::make_strand(*plain);
    return boost::asio::make_strand(executor);
}

} // namespace stallwick::platform
