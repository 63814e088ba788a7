#pragma once

// A stand-in for a Proxmox VE server on 127.0.0.1, one connection after the
// other on a TLS listener of its own. It answers "/api2/json" paths from fixture
// files, hands out tickets for one user and password, and checks the ticket
// cookie, the CSRF header of changes or the API token header.

#include "proxmox/tests/tls_peers.hpp"
#include "testing/tls_listener.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace stallwick::proxmox::testing {

struct SeenRequest {
    std::string method;
    std::string target; // below "/api2/json", with the query
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
    // When the server had read the request and when it had written its answer (left at the
    // clock's start for a request it did not answer), and which connection it came on:
    // connections are numbered from 1 as the server takes them, and `opened` is when it took
    // this one, before its TLS handshake.
    std::chrono::steady_clock::time_point received;
    std::chrono::steady_clock::time_point answered;
    int connection = 0;
    std::chrono::steady_clock::time_point opened;
};

struct FakeAnswer {
    unsigned status = 200;
    std::string body; // JSON
};

// Answers of a test's own, asked before the fixture files once a request's
// sign-in passed. Called on the server's thread, one request at a time.
class FakeRoutes {
public:
    virtual ~FakeRoutes() = default;
    // The answer to a request, or none to leave it to the fixtures.
    virtual std::optional<FakeAnswer> answer(const SeenRequest& request) = 0;
    // Whether the route reads this request's body itself, as it arrives
    // (a large upload), rather than have it read whole first.
    virtual bool reads_body(const SeenRequest&) const { return false; }
    // Reads such a body: `first` holds what came with the head, `more` reads
    // on (0 at the end of the connection).
    using ReadMore = std::function<std::size_t(std::span<char> into)>;
    virtual FakeAnswer answer_streamed(const SeenRequest& head, std::string_view first, const ReadMore& more);
};

struct FakeApiOptions {
    std::string user = "root@pam";
    std::string password = "pw";
    std::string token_header = "PVEAPIToken=ops@pve!ci=secret";
    // "GET /nodes" -> "nodes.json"
    std::map<std::string, std::string> fixtures;
    // "GET /nodes/pve2/lxc" -> 500: answered with that status and a message.
    std::map<std::string, unsigned> failures;
    std::shared_ptr<FakeRoutes> routes;
    // Asked first for each signed-in request; when it answers on the
    // connection itself it returns true, and the fixtures are not looked at.
    std::function<bool(const SeenRequest&, const stallwick::testing::TlsListener::Connection&)> take_over;
    // Answers one request after the other on a connection, as a real server does, each
    // connection on a thread of its own; else it closes the connection after one answer.
    bool keep_alive = false;
    // With keep_alive, closes a connection after this many answers without saying so first
    // (as a server does that closes idle connections); 0 for never.
    int answers_per_connection = 0;
};

enum class FakeBehaviour : std::uint8_t {
    normal,
    refuse_ticket_once, // the first request with a ticket gets 401 and every ticket is dropped
    slow, // reads the request, then never answers
    breaks, // reads the request, then closes the connection
};

class FakeApiServer {
public:
    static std::expected<std::unique_ptr<FakeApiServer>, std::string> start(
        const test_peers::TestCertificate& certificate, FakeApiOptions options);
    FakeApiServer(const FakeApiServer&) = delete;
    FakeApiServer& operator=(const FakeApiServer&) = delete;
    ~FakeApiServer();

    std::uint16_t port() const { return m_listener->port(); }
    void set_behaviour(FakeBehaviour behaviour);
    std::vector<SeenRequest> seen() const;
    int sign_ins() const;
    // TLS connections it took, and how many of them have ended.
    int connections() const;
    int connections_ended() const;

private:
    FakeApiServer() = default;
    void serve_one(const stallwick::testing::TlsListener::Connection& connection);
    enum class AfterRequest : std::uint8_t {
        next, // answered; the connection may carry another request
        goodbye, // answered; the connection ends with TLS's closing message
        drop, // the connection ends without it
    };
    AfterRequest serve_request(const stallwick::testing::TlsListener::Connection& connection, int number);
    void note_answered(std::size_t seen_index);
    // The whole HTTP answer for one request.
    std::string answer_for(const SeenRequest& request);
    std::string answer_streamed(const SeenRequest& head, std::string_view first, ssl_st* ssl);
    bool is_signed_in(const SeenRequest& request);

    FakeApiOptions m_options;

    mutable std::mutex m_mutex;
    std::condition_variable m_stop_signal;
    bool m_stopping = false; // wakes a slow answer
    FakeBehaviour m_behaviour = FakeBehaviour::normal;
    std::vector<SeenRequest> m_seen;
    // Every ticket handed out stays good, as a real server's do for hours,
    // until refuse_ticket_once drops them all.
    std::set<std::string> m_tickets;
    int m_sign_ins = 0;
    int m_connections = 0;
    int m_connections_ended = 0;
    std::unique_ptr<stallwick::testing::TlsListener> m_listener; // last: its thread uses all above
};

} // namespace stallwick::proxmox::testing
