#pragma once

// One io_context for a whole test, so that a PowerShell session and its process outlive a
// single call: each run() drives the context until that one awaitable is done.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>

namespace stallwick::hyperv::testing {

class Loop {
public:
    template <class T> T run(boost::asio::awaitable<T> work)
    {
        std::optional<T> result;
        std::exception_ptr failure;
        bool done = false;
        boost::asio::co_spawn(m_context, std::move(work), [&](std::exception_ptr e, T value) {
            failure = e;
            if (!e)
                result.emplace(std::move(value));
            done = true;
        });
        m_context.restart();
        while (!done)
            m_context.run_one();
        if (failure)
            std::rethrow_exception(failure);
        return std::move(*result);
    }

    boost::asio::io_context& context() { return m_context; }

private:
    boost::asio::io_context m_context;
};

} // namespace stallwick::hyperv::testing
