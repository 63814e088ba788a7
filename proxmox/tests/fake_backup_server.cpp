/*
 * Imitates a Backup Server with a small set of snapshots and tasks held in memory, which requests
 * can change. A connection carries one request: serve_one reads it, records it in m_seen, sends
 * what answer_for returns and closes. answer_for checks the sign-in, answers GET paths itself and
 * passes other methods to change_answer. It holds m_mutex from the sign-in to the finished answer,
 * and is_signed_in and change_answer rely on that lock. A change therefore shows in the next
 * listing and in backups().
 */
#include "proxmox/tests/fake_backup_server.hpp"

#include "platform/text.hpp"
#include "proxmox/url_encoding.hpp"

#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include <algorithm>
#include <map>
#include <optional>

namespace stallwick::proxmox::testing {

namespace {

constexpr std::string_view k_api_root = "/api2/json";
// Start of the first listed task, in seconds since 1970; later tasks are placed a minute apart
// after it.
constexpr std::int64_t k_task_time = 1700100000;

// Keeps only the raw bytes between reads and parses the head again each round, until the body is
// whole too. Returns none when the connection ends first.
std::optional<SeenRequest> read_request(SSL* ssl)
{
    std::string raw;
    char buffer[4096];
    for (;;) {
        const auto end = raw.find("\r\n\r\n");
        if (end != std::string::npos) {
            SeenRequest request;
            std::size_t at = 0;
            // The loop header clears first after the request line, so later lines are taken as
            // headers. The last one ends at end, which puts at two past it and stops the loop.
            for (bool first = true; at < end; first = false) {
                const auto line_end = raw.find("\r\n", at);
                const std::string line = raw.substr(at, line_end - at);
                at = line_end + 2;
                if (first) {
                    const auto space = line.find(' ');
                    request.method = line.substr(0, space);
                    request.target = line.substr(space + 1, line.find(' ', space + 1) - space - 1);
                } else if (const auto colon = line.find(':'); colon != std::string::npos) {
                    const std::string name = stallwick::text::ascii_lower(line.substr(0, colon));
                    request.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
                }
            }
            const auto length = request.headers.find("content-length");
            const std::size_t wanted = length == request.headers.end() ? 0 : std::stoul(length->second);
            // end + 4 is where the body starts, after the blank line. Without a Content-Length
            // wanted is 0 and the head alone completes the request.
            if (raw.size() >= end + 4 + wanted) {
                request.body = raw.substr(end + 4, wanted);
                return request;
            }
        }
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0)
            return std::nullopt;
        raw.append(buffer, static_cast<std::size_t>(n));
    }
}

// Errors of this server are a line of plain text.
std::string answer(unsigned status, const std::string& body, std::string_view type = "application/json")
{
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + std::string(type)
        + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string failure(unsigned status, const std::string& text)
{
    return answer(status, text + "\n", "text/plain");
}

// Wraps the value as {"data": ...}; a null value gives {"data":null}, which is the answer to a
// change with nothing to report.
std::string data_answer(const nlohmann::json& value)
{
    return answer(200, nlohmann::json { { "data", value } }.dump());
}

// Turns "%3A" into ":" by reading the two characters after the percent sign as hexadecimal and
// skipping them. A percent sign with fewer than two characters after it is copied as it stands,
// and so is a plus sign.
std::string form_decoded(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// "a=1&b=2" of a query or a form body.
std::map<std::string, std::string> fields_of(std::string_view text)
{
    // For "a=1&b=2" the first round takes "a=1" and leaves "b=2"; the second finds no "&", takes
    // the rest and empties text, which ends the loop.
    std::map<std::string, std::string> fields;
    while (!text.empty()) {
        const auto amp = text.find('&');
        const std::string_view pair = text.substr(0, amp);
        const auto equals = pair.find('=');
        // Splitting comes before decoding, so an encoded "&" or "=" stays part of its name or
        // value. A name without "=" gets an empty value, and a repeated name keeps the last one.
        fields[form_decoded(pair.substr(0, equals))]
            = equals == std::string_view::npos ? "" : form_decoded(pair.substr(equals + 1));
        text = amp == std::string_view::npos ? std::string_view {} : text.substr(amp + 1);
    }
    return fields;
}

// Only the number, kind and worker vary, so the number has to differ for two tasks of the same
// kind on one store. task_id(2, "verify", "main") gives
// "UPID:localhost:00001F40:00000000:2:6554B0A0:verify:main:ops@pbs!ci:".
std::string task_id(std::size_t number, std::string_view kind, std::string_view worker)
{
    return "UPID:localhost:00001F40:00000000:" + std::to_string(number) + ":6554B0A0:" + std::string(kind) + ":"
        + std::string(worker) + ":ops@pbs!ci:";
}

nlohmann::json snapshot_entry(const FakePbsBackup& backup)
{
    nlohmann::json entry { { "backup-type", backup.type }, { "backup-id", backup.id }, { "backup-time", backup.time },
        { "size", 1073741824 }, { "protected", backup.protected_ }, { "owner", "root@pam" },
        { "files", nlohmann::json::array({ { { "filename", "index.json.blob" }, { "crypt-mode", "none" } } }) } };
    // The key is left out for a backup that was never verified, rather than sent with an empty
    // state.
    if (!backup.verification.empty())
        entry["verification"] = { { "state", backup.verification }, { "upid", "UPID:x" } };
    return entry;
}

} // namespace

std::expected<std::unique_ptr<FakeBackupServer>, std::string> FakeBackupServer::start(
    const test_peers::TestCertificate& certificate, FakePbsOptions options)
{
    std::unique_ptr<FakeBackupServer> server(new FakeBackupServer());
    server->m_options = std::move(options);
    // Filled before the listener starts, since a request may arrive at once. The first two differ
    // in their time, 86400 seconds or one day apart, but not in type or id, so only the time tells
    // them apart in change_answer.
    server->m_backups = {
        { "main", "vm", "100", 1700000000, false, "ok" },
        { "main", "vm", "100", 1700086400, true, "" },
        { "main", "ct", "200", 1700050000, false, "failed" },
        { "offsite", "host", "files", 1699990000, false, "" },
    };
    // answer_for reports the task at index 0 as garbage collection and the others as verify, so
    // this one has to stay first.
    server->m_tasks = { task_id(1, "garbage_collection", "main") };
    auto listener = stallwick::testing::TlsListener::start({ certificate.certificate, certificate.key },
        [raw = server.get()](const auto& connection) { raw->serve_one(connection); });
    if (!listener)
        return std::unexpected("the fake Backup Server: " + listener.error());
    server->m_listener = std::move(*listener);
    return server;
}

FakeBackupServer::~FakeBackupServer()
{
    // Ends the listener while the members that serve_one uses still exist, wherever it is declared
    // among them.
    m_listener.reset();
}

std::vector<SeenRequest> FakeBackupServer::seen() const
{
    const std::lock_guard lock(m_mutex);
    return m_seen;
}

std::vector<FakePbsBackup> FakeBackupServer::backups() const
{
    const std::lock_guard lock(m_mutex);
    return m_backups;
}

int FakeBackupServer::sign_ins() const
{
    const std::lock_guard lock(m_mutex);
    return m_sign_ins;
}

void FakeBackupServer::serve_one(const stallwick::testing::TlsListener::Connection& connection)
{
    // A request that never became whole is neither recorded nor answered.
    auto request = read_request(connection.ssl);
    if (!request)
        return;
    {
        // The lock ends with this block because answer_for takes the same mutex again. Requests
        // that are refused later are recorded too.
        const std::lock_guard lock(m_mutex);
        m_seen.push_back(*request);
    }
    connection.write_all(answer_for(*request));
    SSL_shutdown(connection.ssl);
}

// Reads m_tickets without locking, so the caller must hold m_mutex, as answer_for does.
bool FakeBackupServer::is_signed_in(const SeenRequest& request) const
{
    // An Authorization header settles the matter alone; the cookie is then not looked at.
    if (const auto token = request.headers.find("authorization"); token != request.headers.end())
        return token->second == m_options.token_header;
    const auto cookie = request.headers.find("cookie");
    if (cookie == request.headers.end())
        return false;
    for (const auto& ticket : m_tickets) {
        // The cookie has to be exactly one encoded ticket. Once it matches, that ticket decides:
        // GET passes, and other methods need its own CSRF value.
        if (cookie->second != "PBSAuthCookie=" + encode_component(ticket))
            continue;
        const auto csrf = request.headers.find("csrfpreventiontoken");
        return request.method == "GET" || (csrf != request.headers.end() && csrf->second == "csrf-" + ticket);
    }
    return false;
}

std::string FakeBackupServer::answer_for(const SeenRequest& request)
{
    if (!request.target.starts_with(k_api_root))
        return failure(404, "Path '" + request.target + "' not found.");
    const std::string target = request.target.substr(k_api_root.size());
    // Held to the end of the method, so finding a snapshot and changing it in change_answer is one
    // step. Nothing called from here may lock m_mutex again.
    const std::lock_guard lock(m_mutex);
    if (request.method == "POST" && target == "/access/ticket") {
        // Compared as text, so field order and encoding have to be those of encode_form.
        if (request.body != encode_form({ { "username", m_options.user }, { "password", m_options.password } }))
            return failure(401, "authentication failure");
        // The count goes up only for a successful sign-in, and its new value keeps the tickets
        // distinct.
        const std::string ticket = "PBS:" + m_options.user + ":" + std::to_string(++m_sign_ins);
        m_tickets.insert(ticket);
        return data_answer(
            { { "ticket", ticket }, { "CSRFPreventionToken", "csrf-" + ticket }, { "username", m_options.user } });
    }
    if (!is_signed_in(request))
        return failure(401, "authentication failure");

    // Cuts the query off so that paths compare equal with or without one. With no "?" find gives
    // npos, and substr takes it all.
    const std::string path = target.substr(0, target.find('?'));
    if (request.method != "GET")
        return change_answer(request, path);
    if (path == "/version")
        return data_answer({ { "version", "3.2" }, { "release", "7" }, { "repoid", "0123abcd" } });
    if (path == "/access/permissions")
        return data_answer({ { "/datastore", { { "Datastore.Audit", 1 }, { "Datastore.Modify", 1 } } } });
    // Has to come before the next test, which answers the same path for a sign-in that may read
    // the host.
    if (path == "/nodes/localhost/status" && !m_options.may_read_host)
        return failure(403, "permission check failed");
    if (path == "/nodes/localhost/status")
        return data_answer({ { "cpu", 0.05 }, { "cpuinfo", { { "cpus", 4 } } },
            { "memory", { { "used", 2147483648 }, { "total", 8589934592 } } }, { "uptime", 7200 } });
    // The "locked" store has an error in place of sizes, in line with the 403 that its snapshot
    // listing gets.
    if (path == "/status/datastore-usage")
        return data_answer(nlohmann::json::array({
            { { "store", "main" }, { "total", 1099511627776 }, { "used", 274877906944 } },
            { { "store", "offsite" }, { "total", 549755813888 }, { "used", 54975581388 } },
            { { "store", "locked" }, { "error", "permission check failed" } },
        }));
    if (path == "/admin/datastore") {
        if (!m_options.may_list_datastores)
            return failure(403, "permission check failed");
        return data_answer(
            nlohmann::json::array({ { { "store", "offsite" } }, { { "store", "main" } }, { { "store", "locked" } } }));
    }
    if (path == "/nodes/localhost/tasks") {
        nlohmann::json tasks = nlohmann::json::array();
        for (std::size_t i = 0; i < m_tasks.size(); ++i) {
            // The task at index 1 starts at 1700100000 + 60 = 1700100060 and ends 5 seconds later.
            const std::int64_t started = k_task_time + static_cast<std::int64_t>(i) * 60;
            tasks.push_back({ { "upid", m_tasks[i] }, { "node", "localhost" },
                { "worker_type", i == 0 ? "garbage_collection" : "verify" }, { "worker_id", "main" },
                { "user", "ops@pbs!ci" }, { "starttime", started }, { "endtime", started + 5 }, { "status", "OK" } });
        }
        return data_answer(tasks);
    }
    if (path.starts_with("/nodes/localhost/tasks/") && path.ends_with("/status")) {
        // 23 is the length of "/nodes/localhost/tasks/" and 7 that of "/status", so what lies
        // between is the id. It is decoded because clients may send its colons and other signs
        // percent-encoded, while m_tasks holds it plain.
        const std::string id = form_decoded(path.substr(23, path.size() - 23 - 7));
        if (std::ranges::find(m_tasks, id) == m_tasks.end())
            return failure(400, "no such task");
        // Each known task gets this same finished state, so a client that polls sees the end at
        // its first question.
        return data_answer({ { "status", "stopped" }, { "exitstatus", "OK" }, { "type", "verify" }, { "id", "main" },
            { "user", "ops@pbs!ci" }, { "starttime", k_task_time } });
    }
    if (path.starts_with("/admin/datastore/") && path.ends_with("/snapshots")) {
        // 17 is the length of "/admin/datastore/" and 10 that of "/snapshots".
        // "/admin/datastore/main/snapshots" has 31 characters, which leaves 4 for "main".
        const std::string store = path.substr(17, path.size() - 17 - 10);
        // This store is listed under "/admin/datastore" but cannot be read, which lets a client
        // meet a refusal for one store among several.
        if (store == "locked")
            return failure(403, "permission check failed - missing Datastore.Audit on /datastore/locked");
        if (store != "main" && store != "offsite")
            return failure(400, "datastore '" + store + "' does not exist");
        nlohmann::json list = nlohmann::json::array();
        for (const auto& backup : m_backups)
            if (backup.store == store)
                list.push_back(snapshot_entry(backup));
        return data_answer(list);
    }
    return failure(404, "Path '" + request.target + "' not found.");
}

// Runs under the lock of answer_for. It finds the snapshot first and looks at the action after, so
// an unknown snapshot gets "no such snapshot" whatever the action was.
std::string FakeBackupServer::change_answer(const SeenRequest& request, const std::string& path)
{
    if (!path.starts_with("/admin/datastore/"))
        return failure(404, "Path '" + request.target + "' not found.");
    // In "/admin/datastore/main/verify" the search from 17 finds the slash at 21, so the store is
    // the 4 characters "main" and the action is "/verify".
    const auto slash = path.find('/', 17);
    const std::string store = path.substr(17, slash - 17);
    const std::string action = slash == std::string::npos ? "" : path.substr(slash);
    const auto query = request.target.find('?');
    // DELETE carries its fields in the query, the other methods in a form body.
    auto fields = request.method == "DELETE"
        ? fields_of(query == std::string::npos ? "" : std::string_view(request.target).substr(query + 1))
        : fields_of(request.body);
    const auto found = std::ranges::find_if(m_backups, [&](const FakePbsBackup& backup) {
        // The time is compared as decimal text, so a malformed number just fails to match. A name
        // missing from fields reads as empty and matches no snapshot.
        return backup.store == store && backup.type == fields["backup-type"] && backup.id == fields["backup-id"]
            && std::to_string(backup.time) == fields["backup-time"];
    });
    if (found == m_backups.end())
        return failure(400, "no such snapshot");
    if (request.method == "DELETE" && action == "/snapshots") {
        // A protected snapshot has to be unprotected through "/protected" before it can go.
        if (found->protected_)
            return failure(400, "cannot remove protected snapshot");
        // Erasing makes found invalid, so nothing may use it after this.
        m_backups.erase(found);
        return data_answer(nullptr);
    }
    // The match above proves that the three snapshot fields are there, so a size of 4 means
    // exactly one more, read here as "protected". Just the text "true" sets the mark; other values
    // clear it.
    if (request.method == "PUT" && action == "/protected" && fields.size() == 4) {
        found->protected_ = fields["protected"] == "true";
        return data_answer(nullptr);
    }
    // A size of 3 means the snapshot fields and nothing else; a further field leads to the 400
    // below.
    if (request.method == "POST" && action == "/verify" && fields.size() == 3) {
        // Verification is done at once and succeeds, even for a snapshot whose state was "failed".
        found->verification = "ok";
        // With only the garbage collection listed, the first verify gets number 2. Tasks are never
        // removed, so size + 1 does not repeat.
        m_tasks.push_back(task_id(m_tasks.size() + 1, "verify", store));
        return data_answer(m_tasks.back());
    }
    // Reached for an existing snapshot when the method, action or number of fields fits none of
    // the cases above.
    return failure(400, "parameter verification failed");
}

} // namespace stallwick::proxmox::testing
