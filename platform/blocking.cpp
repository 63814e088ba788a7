#include "platform/blocking.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace stallwick::platform {

namespace {

namespace asio = boost::asio;

asio::thread_pool& blocking_pool()
{
    // Never destroyed: a child process whose exec fails leaves by exit(), running
    // the exit handlers of the copy it is, and joining this pool's threads there
    // (which the copy does not have) would hold it for ever.
    static auto* pool = new asio::thread_pool(2);
    return *pool;
}

} // namespace

asio::awaitable<void> run_blocking_void(std::move_only_function<void()> work)
{
    auto on_pool = [&work]() -> asio::awaitable<void> {
        work();
        co_return;
    };
    co_await asio::co_spawn(blocking_pool(), on_pool, asio::use_awaitable);
}

} // namespace stallwick::platform
