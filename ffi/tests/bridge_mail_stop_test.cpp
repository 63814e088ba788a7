// A bridge freed while its test mails wait on a mail server that takes the connection and
// never greets: its mail transfers are stopped with it, so they leave the blocking pool to
// the next bridge, and every connection they made is closed.

#include "ffi/tests/bridge_client.hpp"
#include "testing/files.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using stallwick::ffi::testing::BridgeClient;
using namespace std::chrono_literals;

// More mails than the blocking pool has threads, so that ones left waiting would starve it.
constexpr int k_mails = 300;
// Connections taken before the bridge is freed: as many as surely reach the server at once.
constexpr int k_connected = 200;

// A mail server on 127.0.0.1 that takes every connection and never writes or reads: one thread
// polls the listening socket and each connection, and counts the connections the other side
// closed. Destroying it wakes and joins the thread and closes what is left.
class MuteMailServer {
public:
    MuteMailServer()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size) != 0
            || ::listen(m_listener, 512) != 0 || ::pipe2(m_wake, O_CLOEXEC) != 0)
            return;
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    MuteMailServer(const MuteMailServer&) = delete;
    MuteMailServer& operator=(const MuteMailServer&) = delete;
    ~MuteMailServer()
    {
        if (m_thread.joinable()) {
            const char wake = 'x';
            (void)!::write(m_wake[1], &wake, 1);
            m_thread.join();
        }
        for (const int fd : { m_listener, m_wake[0], m_wake[1] }) {
            if (fd >= 0)
                ::close(fd);
        }
    }

    std::uint16_t port() const { return m_port; }

    bool wait_accepted(int count, std::chrono::seconds limit)
    {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, limit, [&] { return m_accepted >= count; });
    }
    // Waits until every connection taken so far has been closed by the other side.
    bool wait_all_closed(std::chrono::seconds limit)
    {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, limit, [&] { return m_closed == m_accepted; });
    }
    std::string counts()
    {
        const std::lock_guard lock(m_lock);
        return std::to_string(m_accepted) + " connections taken, " + std::to_string(m_closed) + " closed";
    }

private:
    void serve()
    {
        std::vector<int> open;
        for (;;) {
            std::vector<pollfd> watched { { m_wake[0], POLLIN, 0 }, { m_listener, POLLIN, 0 } };
            for (const int fd : open)
                watched.push_back({ fd, POLLIN, 0 });
            if (::poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR)
                break;
            if (watched[0].revents != 0)
                break;
            int taken = 0;
            int closed = 0;
            std::vector<int> still_open;
            for (std::size_t i = 2; i < watched.size(); ++i) {
                char byte = 0;
                // Nothing is ever sent to it before its greeting: any readiness is its end.
                if (watched[i].revents != 0 && ::recv(watched[i].fd, &byte, 1, MSG_DONTWAIT) <= 0) {
                    ::close(watched[i].fd);
                    ++closed;
                } else {
                    still_open.push_back(watched[i].fd);
                }
            }
            open.swap(still_open);
            if (watched[1].revents & POLLIN) {
                const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    open.push_back(fd);
                    ++taken;
                }
            }
            const std::lock_guard lock(m_lock);
            m_accepted += taken;
            m_closed += closed;
            m_changed.notify_all();
        }
        for (const int fd : open)
            ::close(fd);
    }

    int m_listener = -1;
    int m_wake[2] = { -1, -1 };
    std::uint16_t m_port = 0;
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_accepted = 0; // under m_lock
    int m_closed = 0; // under m_lock
    std::thread m_thread;
};

json mail_answer(const std::optional<std::string>& answer)
{
    return answer ? json::parse(*answer, nullptr, false) : json("no answer");
}

fs::path made_folder(const fs::path& folder)
{
    fs::create_directories(folder);
    return folder;
}

std::chrono::seconds left_until(std::chrono::steady_clock::time_point deadline)
{
    return std::max(0s, std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now()));
}

TEST(BridgeMailStop, AFreedBridgesMailsEndWithIt)
{
    MuteMailServer server;
    ASSERT_NE(server.port(), 0);
    stallwick::testing::ScratchFolder folder("stallwick-bridge-mail-stop");
    {
        BridgeClient freed(made_folder(folder.path() / "freed"));
        ASSERT_NE(freed.handle(), nullptr);
        const json email = { { "on", true }, { "server", "127.0.0.1" }, { "port", server.port() },
            { "security", "none" }, { "user", "" }, { "from", "a@example.org" }, { "to", "b@example.org" } };
        const json sending = { { "op", "alert_sending_set" }, { "sending", { { "email", email } } } };
        const json saved = mail_answer(freed.ask(sending.dump()));
        ASSERT_TRUE(saved.contains("ok")) << saved.dump();
        for (int i = 0; i < k_mails; ++i)
            (void)freed.send(R"({"op":"alert_send_test"})");
        ASSERT_TRUE(server.wait_accepted(k_connected, 120s)) << server.counts();
    } // bridge_free

    // Both within one limit from here: the freed bridge's mails end, and the next bridge's
    // request, which needs a thread of the pool, is answered.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    BridgeClient next(made_folder(folder.path() / "next"));
    ASSERT_NE(next.handle(), nullptr);
    const std::uint64_t listing = next.send(R"({"op":"connections"})");
    EXPECT_TRUE(server.wait_all_closed(left_until(deadline))) << server.counts();
    const json listed = mail_answer(next.wait(listing, left_until(deadline)));
    EXPECT_EQ(listed, json::parse(R"({"id":1,"ok":[]})")) << server.counts();
}

} // namespace
