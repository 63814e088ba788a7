#pragma once

// A stand-in for a Hyper-V host's console service in front of the tests' RDP
// server (RdpShadowPeer), on 127.0.0.1: it reads the preconnection message,
// ends the client's TLS with the shadow server's own certificate and key (so
// that CredSSP's binding to the public key still holds), passes CredSSP
// through to the shadow server, answers the client's X.224 request inside
// TLS itself (it made its own with the shadow server before) and then relays
// both ways. It records what the client sent, byte for byte.
//
// One connection at a time, on one thread of its own (one OpenSSL object per
// thread: the shadow server hangs otherwise).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace stallwick::testing {

class RdpHyperVAdapter {
public:
    using Bytes = std::vector<std::uint8_t>;

    enum class Behaviour : unsigned char {
        relay, // the whole session
        // the whole session, and at the client's Disconnect Provider Ultimatum the adapter ends
        // its side at once (close_notify and the end of its stream), as a host does, then
        // reads what the client still sends until the client ends its own
        hang_up_on_goodbye,
        drop_after_sign_in, // closes both streams when the X.224 request arrives after CredSSP
        silent_after_sign_in, // reads and answers nothing more once CredSSP is through
        // the same, and keeps its end open after the client has ended its own, until the adapter
        // goes
        deaf_after_sign_in,
        // answers the client's first CredSSP message with what is no RDP (an HTTP error) and
        // then nothing; the shadow server is not reached
        no_rdp_after_tls,
        // the whole session, with the shadow server's first fast-path PDU (its first update of
        // the picture, after the connection is made) and all after it held back for
        // `k_picture_hold`
        late_picture,
    };

    static constexpr std::chrono::seconds k_picture_hold { 3 };

    // What the adapter saw of one connection.
    struct Seen {
        Bytes preconnection; // the first message, as sent
        std::optional<std::uint8_t> next_byte; // the first byte after it
        Bytes client_hello; // the first TLS record, as sent
        bool tls_up = false;
        Bytes host_credssp; // what the shadow server sent during CredSSP
        Bytes x224_request; // the client's X.224 request inside TLS
        Bytes client_stream; // what the client sent inside TLS after it (the first 256 KiB)
        Bytes last_client_record; // the last record of data the client sent inside TLS
        bool close_notify = false; // the client ended its TLS with a close_notify alert
        std::string note; // how the connection ended, for messages
    };

    // Listens on `port` of 127.0.0.1 (0: a free one).
    static std::expected<std::unique_ptr<RdpHyperVAdapter>, std::string> start(std::uint16_t shadow_port,
        const std::filesystem::path& certificate, const std::filesystem::path& key, Behaviour behaviour,
        std::uint16_t port = 0);

    RdpHyperVAdapter(const RdpHyperVAdapter&) = delete;
    RdpHyperVAdapter& operator=(const RdpHyperVAdapter&) = delete;
    ~RdpHyperVAdapter();

    std::uint16_t port() const { return m_port; }

    // The record of the connection with this number (from 0) once it has ended, or none
    // when it has not ended within the limit.
    std::optional<Seen> connection(std::size_t index, std::chrono::milliseconds limit);
    // How many connections have ended.
    std::size_t ended() const;
    // How many connections have come through CredSSP to the client's X.224 request.
    std::size_t signed_in() const { return m_signed_in.load(); }
    // late_picture: the held picture has gone on to the client.
    bool picture_passed() const { return m_picture_passed.load(); }
    // Ends the client's TLS of the connection being relayed with its close_notify, as a host
    // that closes the console does, and keeps the TCP stream open until the client ends it.
    void end_tls() { m_end_tls = true; }

private:
    RdpHyperVAdapter() = default;
    void serve();
    Seen serve_one(int client);

    std::uint16_t m_shadow_port = 0;
    std::uint16_t m_port = 0;
    int m_listener = -1;
    Behaviour m_behaviour = Behaviour::relay;
    void* m_server_context = nullptr; // SSL_CTX of the client's side
    void* m_client_context = nullptr; // SSL_CTX of the shadow server's side
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Seen> m_seen;
    std::atomic<bool> m_stop { false };
    std::atomic<std::size_t> m_signed_in { 0 };
    std::atomic<bool> m_picture_passed { false };
    std::atomic<bool> m_end_tls { false };
    std::thread m_thread;
};

} // namespace stallwick::testing
