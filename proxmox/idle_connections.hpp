#pragma once

// TLS connections kept open after an answer, for the next request of the same client to the
// same server. They are kept per io_context, as a service of it, so that none outlives the
// context its socket belongs to; each is closed once it has been idle for its client's limit.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace stallwick::proxmox {

using TlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;

// Where a kept connection leads, and whose it is: connections are never shared between
// clients, whose TLS settings (a pin, the authorities) may differ.
struct IdleKey {
    std::uint64_t client = 0;
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const IdleKey&) const = default;
};

class IdleConnections;

// Lets a client that goes reach the services it kept connections in, as long as their
// contexts stand.
struct IdleServiceHandle {
    std::mutex mutex;
    IdleConnections* service = nullptr; // null once the context has shut down
};

class IdleConnections : public boost::asio::execution_context::service {
public:
    static boost::asio::execution_context::id id;

    // At most this many connections are kept for one key; more go.
    static constexpr std::size_t k_per_key = 4;

    explicit IdleConnections(boost::asio::execution_context& context);
    ~IdleConnections() override;

    // The most recently kept connection for `key` that is still open and quiet, if any.
    // Connections the server closed (or wrote to) while they were idle are dropped.
    std::unique_ptr<TlsStream> take(const IdleKey& key);

    // Keeps `stream` until `idle_limit` has passed or a request takes it. `executor` runs the
    // timer that closes idle connections.
    void keep(IdleKey key, std::unique_ptr<TlsStream> stream, std::chrono::steady_clock::duration idle_limit,
        const boost::asio::any_io_executor& executor);

    // Closes every connection of that client.
    void forget(std::uint64_t client);

    std::shared_ptr<IdleServiceHandle> handle() const { return m_handle; }

    // How many connections are kept, for tests.
    std::size_t size() const;

private:
    struct Kept {
        IdleKey key;
        std::unique_ptr<TlsStream> stream;
        std::chrono::steady_clock::time_point until;
    };

    void shutdown() override;
    // Called with the mutex held; hands back what is to be closed, outside the lock.
    std::vector<Kept> take_expired(std::chrono::steady_clock::time_point now);
    void arm(const boost::asio::any_io_executor& executor);
    void on_timer();

    mutable std::mutex m_mutex;
    std::vector<Kept> m_kept; // oldest first
    std::optional<boost::asio::steady_timer> m_timer;
    bool m_armed = false;
    std::shared_ptr<IdleServiceHandle> m_handle;
};

} // namespace stallwick::proxmox
