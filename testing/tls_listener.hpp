#pragma once

// A TLS server of our own on 127.0.0.1 for tests: raw OpenSSL on one thread,
// taking one connection after the other. Each connection whose handshake
// succeeds is handed to the test's handler, then closed once the client has
// acknowledged everything the handler sent. Destroying the
// listener wakes a blocked accept() or read() and joins the thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct ssl_ctx_st;
struct ssl_st;

namespace stallwick::testing {

class TlsListener {
public:
    enum class Handshake {
        tls,
        none, // plain TCP: the handler gets no TLS session, for a server that speaks in the clear
    };
    // One accepted connection; `ssl` is null with Handshake::none.
    struct Connection {
        ssl_st* ssl = nullptr;
        int fd = -1;
        std::chrono::steady_clock::time_point accepted; // when it was taken, before any handshake
        // Writes all of `data`: by TLS when there is a session, else in the clear.
        void write_all(std::string_view data) const;
    };
    // Runs on the listener's thread, once for each connection.
    using Handler = std::function<void(const Connection& connection)>;

    struct Options {
        std::filesystem::path certificate; // PEM chain
        std::filesystem::path key; // PEM
        Handshake handshake = Handshake::tls;
        // Each connection on a thread of its own, so that a client may keep one open while it
        // makes another; else one connection after the other.
        bool concurrent = false;
    };

    // Listens on a free port of 127.0.0.1; fails with a text that says what could not be made.
    static std::expected<std::unique_ptr<TlsListener>, std::string> start(const Options& options, Handler handler);
    TlsListener(const TlsListener&) = delete;
    TlsListener& operator=(const TlsListener&) = delete;
    ~TlsListener();

    std::uint16_t port() const { return m_port; }

private:
    TlsListener() = default;
    void serve();
    void serve_one(int fd);
    void wait_until_sent(int fd) const;
    void serve_and_close(int fd);

    Options m_options;
    Handler m_handler;
    ssl_ctx_st* m_context = nullptr;
    int m_listen_fd = -1;
    std::uint16_t m_port = 0;
    std::atomic<int> m_client_fd { -1 };
    std::atomic<bool> m_stopping { false };
    std::thread m_thread;
    std::mutex m_clients_mutex; // concurrent: the connections open now and their threads
    std::set<int> m_client_fds;
    std::vector<std::thread> m_client_threads;
};

} // namespace stallwick::testing
