#include "proxmox/idle_connections.hpp"

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <poll.h>

#include <algorithm>

namespace stallwick::proxmox {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

asio::execution_context::id IdleConnections::id;

namespace {

// An idle HTTP/1.1 connection has nothing to read: any byte is the server's goodbye (TLS's
// closing message, the end of the stream) or something no request asked for.
bool quiet(TlsStream& stream)
{
    // What came with the last answer may already be past the socket: in the TLS session's
    // buffers, or in the memory pipe the stream feeds it through.
    SSL* session = stream.native_handle();
    if (SSL_has_pending(session) != 0 || BIO_ctrl_pending(SSL_get_rbio(session)) > 0)
        return false;
    auto& socket = stream.next_layer().socket();
    if (!socket.is_open())
        return false;
    pollfd watch { socket.native_handle(), POLLIN, 0 };
    return ::poll(&watch, 1, 0) == 0;
}

} // namespace

IdleConnections::IdleConnections(asio::execution_context& context)
    : asio::execution_context::service(context)
    , m_handle(std::make_shared<IdleServiceHandle>())
{
    m_handle->service = this;
}

IdleConnections::~IdleConnections() = default;

void IdleConnections::shutdown()
{
    {
        const std::lock_guard handle_lock(m_handle->mutex);
        m_handle->service = nullptr;
    }
    std::vector<Kept> closing;
    {
        const std::lock_guard lock(m_mutex);
        closing.swap(m_kept);
        // The timer's wait is dropped with the context's other work; the timer goes now,
        // while its service still stands.
        m_timer.reset();
        m_armed = false;
    }
}

std::vector<IdleConnections::Kept> IdleConnections::take_expired(Clock::time_point now)
{
    std::vector<Kept> expired;
    auto gone = std::ranges::partition(m_kept, [&](const Kept& kept) { return kept.until > now; });
    std::move(gone.begin(), gone.end(), std::back_inserter(expired));
    m_kept.erase(gone.begin(), gone.end());
    return expired;
}

std::unique_ptr<TlsStream> IdleConnections::take(const IdleKey& key)
{
    std::vector<Kept> closing;
    std::unique_ptr<TlsStream> found;
    {
        const std::lock_guard lock(m_mutex);
        closing = take_expired(Clock::now());
        while (!found) {
            auto newest = std::ranges::find_if(
                m_kept.rbegin(), m_kept.rend(), [&](const Kept& kept) { return kept.key == key; });
            if (newest == m_kept.rend())
                break;
            auto at = std::next(newest).base();
            auto stream = std::move(at->stream);
            m_kept.erase(at);
            if (quiet(*stream))
                found = std::move(stream);
            else
                closing.push_back({ key, std::move(stream), {} });
        }
    }
    return found;
}

void IdleConnections::keep(
    IdleKey key, std::unique_ptr<TlsStream> stream, Clock::duration idle_limit, const asio::any_io_executor& executor)
{
    std::vector<Kept> closing;
    {
        const std::lock_guard lock(m_mutex);
        const auto same = std::ranges::count_if(m_kept, [&](const Kept& kept) { return kept.key == key; });
        if (static_cast<std::size_t>(same) >= k_per_key) {
            closing.push_back({ std::move(key), std::move(stream), {} });
            return;
        }
        m_kept.push_back({ std::move(key), std::move(stream), Clock::now() + idle_limit });
        arm(executor);
    }
}

void IdleConnections::forget(std::uint64_t client)
{
    std::vector<Kept> closing;
    const std::lock_guard lock(m_mutex);
    auto gone = std::ranges::partition(m_kept, [&](const Kept& kept) { return kept.key.client != client; });
    std::move(gone.begin(), gone.end(), std::back_inserter(closing));
    m_kept.erase(gone.begin(), gone.end());
    // Nothing kept, nothing to wait for: the context may run dry.
    if (m_kept.empty() && m_timer)
        m_timer->cancel();
}

std::size_t IdleConnections::size() const
{
    const std::lock_guard lock(m_mutex);
    return m_kept.size();
}

// Called with the mutex held, as every use of the timer is.
void IdleConnections::arm(const asio::any_io_executor& executor)
{
    if (m_armed || m_kept.empty())
        return;
    if (!m_timer)
        m_timer.emplace(executor);
    const auto first = std::ranges::min_element(m_kept, {}, &Kept::until);
    m_timer->expires_at(first->until);
    m_armed = true;
    m_timer->async_wait([this](const boost::system::error_code&) { on_timer(); });
}

void IdleConnections::on_timer()
{
    std::vector<Kept> closing;
    const std::lock_guard lock(m_mutex);
    m_armed = false;
    closing = take_expired(Clock::now());
    if (m_timer && !m_kept.empty())
        arm(m_timer->get_executor());
}

} // namespace stallwick::proxmox
