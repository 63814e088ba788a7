#pragma once

// A stand-in for a Proxmox Backup Server on 127.0.0.1, on a TLS listener of
// its own: it signs in one user by password or one API token, answers under
// "/api2/json" from a small in-memory state (datastores "main" and "offsite"
// with backups, a datastore "locked" this login may not read, a task list),
// and deletes, protects and verifies backups in that state. Its errors are
// plain text, as that server gives them.

#include "proxmox/tests/fake_api_server.hpp"
#include "proxmox/tests/tls_peers.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace stallwick::proxmox::testing {

struct FakePbsBackup {
    std::string store;
    std::string type; // vm, ct or host
    std::string id;
    std::int64_t time = 0;
    bool protected_ = false;
    std::string verification; // "", "ok" or "failed"
};

struct FakePbsOptions {
    std::string user = "backup@pbs";
    std::string password = "pw";
    std::string token_header = "PBSAPIToken=ops@pbs!ci:secret";
    // false: every datastore list answers 403.
    bool may_list_datastores = true;
    // false: the host's status answers 403.
    bool may_read_host = true;
};

class FakeBackupServer {
public:
    static std::expected<std::unique_ptr<FakeBackupServer>, std::string> start(
        const test_peers::TestCertificate& certificate, FakePbsOptions options = {});
    FakeBackupServer(const FakeBackupServer&) = delete;
    FakeBackupServer& operator=(const FakeBackupServer&) = delete;
    ~FakeBackupServer();

    std::uint16_t port() const { return m_listener->port(); }
    std::vector<SeenRequest> seen() const;
    std::vector<FakePbsBackup> backups() const;
    int sign_ins() const;

private:
    FakeBackupServer() = default;
    void serve_one(const stallwick::testing::TlsListener::Connection& connection);
    std::string answer_for(const SeenRequest& request);
    std::string change_answer(const SeenRequest& request, const std::string& path);
    bool is_signed_in(const SeenRequest& request) const;

    FakePbsOptions m_options;
    mutable std::mutex m_mutex;
    std::vector<SeenRequest> m_seen;
    std::vector<FakePbsBackup> m_backups;
    std::vector<std::string> m_tasks; // task ids, oldest first
    std::set<std::string> m_tickets;
    int m_sign_ins = 0;
    std::unique_ptr<stallwick::testing::TlsListener> m_listener; // last: its thread uses all above
};

} // namespace stallwick::proxmox::testing
