/*
 * Relays D-Bus connections between clients and a real bus, delaying what goes to the bus when
 * asked. One thread takes clients from the listening socket and gives each a pump thread, which
 * connects to the bus once the connection hold is over and then copies both ways. Bytes from the
 * bus go straight back, while the client's bytes gather in a buffer that is emptied by whole
 * authentication lines and then whole messages. The hold settings, the stop flag and the count of
 * open connections are shared under m_lock, and m_changed wakes threads waiting on them; a pipe
 * wakes those waiting in poll.
 */
#include "testing/slow_bus.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace stallwick::testing {

namespace {

using Clock = std::chrono::steady_clock;

// The path of a "unix:path=…" address, without the keys that may follow it.
std::string path_of(const std::string& address)
{
    const std::string prefix = "unix:path=";
    if (address.rfind(prefix, 0) != 0)
        throw std::runtime_error("the slow bus passes on only to unix:path= addresses, not " + address);
    // A comma starts further keys and a semicolon a further address: "unix:path=/run/bus,guid=ab"
    // gives "/run/bus".
    const auto end = address.find_first_of(",;", prefix.size());
    return address.substr(prefix.size(), end == std::string::npos ? std::string::npos : end - prefix.size());
}

sockaddr_un unix_address(const std::string& path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // Equal is too long as well, because the copy below takes the closing zero byte along: 108
    // bytes of sun_path hold a path of 107.
    if (path.size() >= sizeof address.sun_path)
        throw std::runtime_error("the socket path is too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// Answers false once the connection takes no more; part of the data may have gone out by then.
bool send_all(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        // MSG_NOSIGNAL turns a vanished reader into an error here instead of a SIGPIPE that could
        // end the test program. A send may also take only part, hence the loop.
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// Takes the most significant byte first in either order, so little-endian bytes 10 00 00 00 (hex)
// give 16. The caller makes sure that four bytes follow `at`.
std::uint32_t u32_at(const std::string& bytes, std::size_t at, bool little_endian)
{
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        // Without the cast to an unsigned byte, a char above 127 could be negative and spoil the
        // higher bits.
        const auto byte = static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(little_endian ? 3 - i : i)]);
        value = (value << 8) | byte;
    }
    return value;
}

// Whether the header fields of the message at the front of `bytes` name `member`: a string
// field is its length, its bytes and a zero byte.
bool calls(const std::string& bytes, std::size_t fields_end, bool little_endian, const std::string& member)
{
    const std::string wanted = member + '\0';
    for (auto at = bytes.find(wanted, 16); at != std::string::npos && at < fields_end;
         at = bytes.find(wanted, at + 1)) {
        // The length in front must match too, so "CreateItem" is not found at the end of
        // "XCreateItem". Below 20 the four length bytes would overlap the fixed part of the
        // header.
        if (at >= 20 && u32_at(bytes, at - 4, little_endian) == member.size())
            return true;
    }
    return false;
}

} // namespace

SlowBus::SlowBus(const std::string& bus_address)
    : m_bus_path(path_of(bus_address))
{
    const auto listening = unix_address(socket_path());
    m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<const sockaddr*>(&listening), sizeof listening) != 0
        || ::listen(m_listener, 64) != 0 || ::pipe2(m_stop, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("the slow bus could not be made: ") + std::strerror(errno));
    // Set only once the socket listens, so whoever reads the address from here on can connect,
    // even before the thread below runs.
    m_environment.set("DBUS_SESSION_BUS_ADDRESS", address());
    // Started last, because take() uses the listener and the pipe made above.
    m_taker = std::thread([this] { take(); });
}

SlowBus::~SlowBus()
{
    {
        const std::lock_guard lock(m_lock);
        m_stopping = true;
    }
    // Wakes the pumps still sleeping out a connection hold; the byte in the pipe wakes the threads
    // in poll. The lock is free again by now, as pumps need it to finish.
    m_changed.notify_all();
    if (m_stop[1] >= 0)
        (void)::write(m_stop[1], "x", 1); // never read: every poll sees it from now on
    // The taker goes first: it alone adds to m_pumps, so after this the list can be walked without
    // the lock. The descriptors are closed last, since the threads poll them.
    if (m_taker.joinable())
        m_taker.join();
    for (auto& pump : m_pumps) {
        if (pump.joinable())
            pump.join();
    }
    for (const int fd : { m_listener, m_stop[0], m_stop[1] }) {
        if (fd >= 0)
            ::close(fd);
    }
}

void SlowBus::hold_new_connections(std::chrono::milliseconds hold)
{
    const std::lock_guard lock(m_lock);
    m_connection_hold = hold;
}

void SlowBus::hold_calls_of(const std::string& member, std::chrono::milliseconds hold)
{
    const std::lock_guard lock(m_lock);
    m_held_member = member;
    m_member_hold = hold;
}

void SlowBus::stop_holding()
{
    const std::lock_guard lock(m_lock);
    // Only later decisions read these two values. A hold already begun has its deadline in its own
    // pump and is not shortened.
    m_connection_hold = std::chrono::milliseconds(0);
    m_member_hold = std::chrono::milliseconds(0);
}

bool SlowBus::wait_until_quiet(std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_lock);
    // True at once when nothing is open, also before the first connection. A client still queued
    // at the listener does not count yet.
    return m_changed.wait_for(lock, limit, [this] { return m_open == 0; });
}

int SlowBus::taken() const
{
    const std::lock_guard lock(m_lock);
    // Ended pumps stay in the list until the destructor joins them, so its size counts past
    // connections too.
    return static_cast<int>(m_pumps.size());
}

bool SlowBus::sleep_until(Clock::time_point until)
{
    std::unique_lock lock(m_lock);
    // The wait returns the value of m_stopping, hence the negation. Pumps that end also notify
    // m_changed, and the condition sends the sleeper back to wait for the rest of its time.
    return !m_changed.wait_until(lock, until, [this] { return m_stopping; });
}

void SlowBus::take()
{
    ::pthread_setname_np(::pthread_self(), "slow-bus");
    for (;;) {
        pollfd watched[2] = { { m_listener, POLLIN, 0 }, { m_stop[0], POLLIN, 0 } };
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (watched[1].revents != 0)
            return;
        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        // Held over the count and the new thread together: the pump cannot count itself out before
        // it was counted in, and taken() agrees with m_open.
        const std::lock_guard lock(m_lock);
        const auto held_until = Clock::now() + m_connection_hold;
        ++m_open;
        m_pumps.emplace_back([this, client, held_until] { pump(client, held_until); });
    }
}

// Passes on to the bus what may pass of `pending`: the authentication lines as they come, then
// whole messages, each unless a hold is running or begins with it.
bool SlowBus::pass_to_bus(
    int bus, std::string& pending, bool& authenticated, bool& holding_one, Clock::time_point& held_until)
{
    while (!pending.empty()) {
        if (!authenticated) {
            // The exchange is lines; the client's last one is "BEGIN". Whole lines pass at once.
            constexpr std::string_view k_begin = "BEGIN\r\n";
            const auto begin = pending.find(k_begin);
            const auto last_line = pending.rfind("\r\n");
            // From "DATA\r\nBEG" six bytes pass and "BEG" waits for its rest. Once BEGIN is there,
            // passing stops right after it, as what follows is binary messages.
            const std::size_t passing = begin != std::string::npos ? begin + k_begin.size()
                : last_line != std::string::npos                   ? last_line + 2
                                                                   : 0;
            if (passing == 0)
                return true;
            if (!send_all(bus, pending.data(), passing))
                return false;
            pending.erase(0, passing);
            authenticated = begin != std::string::npos;
            if (!authenticated)
                return true;
            continue;
        }
        // The length of the header fields ends at byte 16; before that the size of the message is
        // unknown.
        if (pending.size() < 16)
            return true;
        const bool little_endian = pending[0] == 'l';
        const std::size_t fields_end = 16 + u32_at(pending, 12, little_endian);
        // The header is padded to a multiple of 8 before the body. With 109 bytes of fields and a
        // body of 20, the fields end at 125, the body starts at 128 and the total is 148.
        const std::size_t total = ((fields_end + 7) & ~std::size_t(7)) + u32_at(pending, 4, little_endian);
        if (pending.size() < total || Clock::now() < held_until)
            return true;
        // Set while the message at the front is serving its hold. Without it, the same message
        // would be recognised again when the hold ends, and held anew without end.
        if (!holding_one) {
            std::unique_lock lock(m_lock);
            if (m_member_hold.count() > 0 && calls(pending, fields_end, little_endian, m_held_member)) {
                held_until = Clock::now() + m_member_hold;
                holding_one = true;
                return true;
            }
        }
        if (!send_all(bus, pending.data(), total))
            return false;
        pending.erase(0, total);
        // The next message is judged afresh: two matching calls sent together under a hold of 100
        // ms pass after about 100 and 200 ms.
        holding_one = false;
    }
    return true;
}

void SlowBus::pump(int client, Clock::time_point held_until)
{
    ::pthread_setname_np(::pthread_self(), "slow-bus");
    int bus = -1;
    // When the bus object is being destroyed, or the connect fails, `bus` stays -1: the loop is
    // skipped and the client just sees its connection close.
    if (sleep_until(held_until)) {
        const auto address = unix_address(m_bus_path);
        bus = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (bus >= 0 && ::connect(bus, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(bus);
            bus = -1;
        }
    }
    std::string pending;
    bool authenticated = false;
    bool holding_one = false;
    bool client_ended = false;
    bool bus_told = false;
    Clock::time_point message_held_until;
    while (bus >= 0) {
        int wait_ms = -1;
        // The cast drops fractions, so one is added: 4.6 ms left waits 5. Waking early would make
        // the loop spin through the last millisecond.
        if (!pending.empty() && Clock::now() < message_held_until)
            wait_ms = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(message_held_until - Clock::now()).count() + 1);
        // poll skips a negative descriptor. An ended client would otherwise count as readable on
        // every turn and keep the loop busy.
        pollfd watched[3] = { { client_ended ? -1 : client, POLLIN, 0 }, { bus, POLLIN, 0 }, { m_stop[0], POLLIN, 0 } };
        if (::poll(watched, 3, wait_ms) < 0 && errno != EINTR)
            break;
        if (watched[2].revents != 0)
            break;
        char chunk[16384];
        if (watched[1].revents != 0) {
            const ssize_t got = ::read(bus, chunk, sizeof chunk);
            if (got <= 0 || !send_all(client, chunk, static_cast<std::size_t>(got)))
                break; // the bus ended this connection: nothing more can pass
        }
        if (!client_ended && watched[0].revents != 0) {
            const ssize_t got = ::read(client, chunk, sizeof chunk);
            if (got > 0)
                pending.append(chunk, static_cast<std::size_t>(got));
            else
                client_ended = true;
        }
        // Runs on every turn, also after a mere timeout, since that is how a message leaves when
        // its hold is over.
        if (!pass_to_bus(bus, pending, authenticated, holding_one, message_held_until))
            break;
        // What is left of an ended client once no hold runs is a message cut short: dropped.
        if (client_ended && Clock::now() >= message_held_until)
            pending.clear();
        // The end is passed on only after the buffer is empty, so held messages reach the bus
        // before it.
        if (client_ended && pending.empty() && !bus_told) {
            ::shutdown(bus, SHUT_WR); // the bus ends the connection once it has read all of it
            bus_told = true;
        }
    }
    if (bus >= 0)
        ::close(bus);
    ::close(client);
    {
        const std::lock_guard lock(m_lock);
        // Counted down after both sockets are closed, which is what wait_until_quiet relies on.
        --m_open;
    }
    m_changed.notify_all();
}

} // namespace stallwick::testing
