// The Backup Server provider: its name rules, and every operation against the
// Backup Server stand-in.

#include "proxmox/connection.hpp"
#include "proxmox/fingerprint.hpp"
#include "proxmox/pbs_provider.hpp"
#include "proxmox/tests/fake_backup_server.hpp"

#include "testing/run.hpp"

#include <gtest/gtest.h>

namespace {

using namespace stallwick::proxmox;
using namespace stallwick::proxmox::testing;
using namespace stallwick::provider;
using stallwick::testing::run;

// Both name checks run over tables. The length limits are pinned from both sides: 32 characters
// pass as a datastore name and 33 do not. For a task id the five characters of "UPID:" count too,
// so 5 + 394 = 399 passes and 5 + 395 = 400 is refused.
TEST(PbsNames, DatastoresAndTaskIds)
{
    // Shared by both tables, so in the task table `is_store` holds whether the text is a valid
    // task id.
    struct Case {
        std::string text;
        bool is_store;
    };
    const Case stores[] = {
        { "main", true },
        { "a", true },
        { "Store_1.b-c", true },
        { std::string(32, 'x'), true },
        { std::string(33, 'x'), false },
        { "", false },
        { ".hidden", false },
        { "-dash", false },
        { "a/b", false },
        { "a b", false },
    };
    for (const auto& c : stores) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_datastore_name(c.text), c.is_store);
    }
    const Case tasks[] = {
        { "UPID:", true },
        { "UPID:localhost:00001F40::verify:main\\x3avm:ops@pbs!ci:", true },
        { "UPID:" + std::string(394, 'a'), true },
        { "UPID:" + std::string(395, 'a'), false },
        { "UPID", false },
        { "upid:x", false },
        { "UPID:a b", false },
        { "UPID:a/b", false },
        { "UPID:a\tb", false },
        { "UPID:a\x7f", false },
    };
    for (const auto& c : tasks) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_pbs_upid(c.text), c.is_store);
    }
}

class BackupServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_made = std::make_unique<test_peers::LoopbackCertificate>(); }
    static void TearDownTestSuite() { s_made.reset(); }

    // Can be called again within a test. The new server and provider replace the old ones, and the
    // request log begins again with the new server. It returns void because the ASSERT macros
    // leave a function with a bare return.
    void start(FakePbsOptions options = {}, Credentials credentials = ApiToken { "ops@pbs!ci=secret" })
    {
        ASSERT_TRUE(s_made->certificate) << s_made->certificate.error();
        auto server = FakeBackupServer::start(*s_made->certificate, options);
        ASSERT_TRUE(server) << server.error();
        m_server = std::move(*server);
        // The provider is built after the server because it needs the port the server is listening
        // on. The fingerprint is that of the certificate the server was started with.
        auto provider = backup_server_from_connection({ "127.0.0.1", m_server->port(), std::move(credentials),
            parse_fingerprint(s_made->certificate->fingerprint) });
        ASSERT_TRUE(provider) << provider.error().text;
        m_provider = std::move(*provider);
    }
    std::string last_request() const
    {
        const auto seen = m_server->seen();
        // Cuts off the ten characters of "/api2/json", so "/api2/json/admin/x" reads as
        // "/admin/x". A target shorter than ten characters would make substr throw. With nothing
        // logged the result is an empty string.
        return seen.empty() ? "" : seen.back().method + " " + seen.back().target.substr(10);
    }

    static inline std::unique_ptr<test_peers::LoopbackCertificate> s_made;
    std::unique_ptr<FakeBackupServer> m_server;
    // Declared after the server so that it is destroyed first, while the server still exists.
    std::unique_ptr<Provider> m_provider;
};

TEST_F(BackupServer, IdentityHostStoresAndCapabilities)
{
    start();
    EXPECT_EQ(m_provider->kind(), ProviderKind::pbs);
    const auto info = run(m_provider->server_info());
    ASSERT_TRUE(info) << info.error().text;
    // The login is reported as the token's name alone; the secret after "=" must not appear in it.
    EXPECT_EQ(*info, (ServerInfo { ProviderKind::pbs, "Proxmox Backup Server", "3.2.7", "ops@pbs!ci" }));

    const auto hosts = run(m_provider->nodes());
    ASSERT_TRUE(hosts) << hosts.error().text;
    ASSERT_EQ(hosts->size(), 1u);
    EXPECT_EQ(hosts->front().name, "localhost");
    EXPECT_EQ(hosts->front().cpu_count, 4u);

    const auto stores = run(m_provider->storages());
    ASSERT_TRUE(stores) << stores.error().text;
    // Three stores are listed in name order, and "locked" stays in the list as inactive instead of
    // being left out.
    ASSERT_EQ(stores->size(), 3u);
    EXPECT_EQ(stores->at(0).name, "locked");
    EXPECT_EQ(stores->at(0).active, false);
    EXPECT_EQ(stores->at(1).name, "main");
    EXPECT_EQ(stores->at(1).node, "localhost");

    const auto known = run(m_provider->capabilities());
    // The count is checked as well as the values, so a capability that is dropped from or added to
    // the answer fails here even if its support value would match.
    ASSERT_EQ(known.size(), 12u);
    for (const auto& [capability, support] : known) {
        const bool offered
            = capability == Capability::storage || capability == Capability::tasks || capability == Capability::backup;
        EXPECT_EQ(support, offered ? Support::supported() : Support::unsupported()) << static_cast<int>(capability);
    }
    // Listing guests succeeds with an empty list, whereas operations on a single guest return
    // errors.
    EXPECT_TRUE(run(m_provider->guests())->empty());
}

// A login that may not read the host's status still gets the host, only without its CPU count. A
// wrong secret is a different matter and must come through as an error.
TEST_F(BackupServer, TheHostWithoutLeaveToReadIt)
{
    FakePbsOptions options;
    options.may_read_host = false;
    start(options);
    const auto hosts = run(m_provider->nodes());
    ASSERT_TRUE(hosts) << hosts.error().text;
    ASSERT_EQ(hosts->size(), 1u);
    EXPECT_EQ(hosts->front().name, "localhost");
    EXPECT_FALSE(hosts->front().cpu_count);

    start({}, ApiToken { "ops@pbs!ci=wrong" });
    const auto refused = run(m_provider->nodes());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ProviderError::auth("authentication failure"));
}

TEST_F(BackupServer, BackupsOfEveryStoreNewestFirstWithTheUnreadStore)
{
    start();
    const auto all = run(m_provider->backups(std::nullopt));
    ASSERT_TRUE(all) << all.error().text;
    std::vector<std::string> ids;
    // Joins store and id into one string, so a single comparison checks the order across stores as
    // well as the contents.
    for (const auto& backup : all->backups)
        ids.push_back(backup.backup.store + " " + backup.backup.id);
    EXPECT_EQ(ids,
        (std::vector<std::string> { "main vm/100/1700086400", "main ct/200/1700050000", "main vm/100/1700000000",
            "offsite host/files/1699990000" }));
    // A store that refuses the read does not fail the call. It is reported next to the backups
    // that could be read, with the server's own reason in the text.
    EXPECT_EQ(all->unread,
        (std::vector<StoreProblem> { { "locked", std::nullopt,
            "this login may not do that: permission check failed - missing Datastore.Audit on /datastore/locked" } }));
    EXPECT_EQ(all->backups[0].protected_, true);
    EXPECT_EQ(all->backups[2].verified, Verified::ok);
    // Stores are read in ascending order of their names.
    const auto seen = m_server->seen();
    // One request comes before the stores, then one for each of the three, which makes four.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[1].target, "/api2/json/admin/datastore/locked/snapshots");
    EXPECT_EQ(seen[3].target, "/api2/json/admin/datastore/offsite/snapshots");

    const auto one = run(m_provider->backups(std::string("offsite")));
    ASSERT_TRUE(one) << one.error().text;
    EXPECT_EQ(one->backups.size(), 1u);
    EXPECT_TRUE(one->unread.empty());
    // Naming a store takes a single request, from four to five: the list of stores is not fetched
    // first.
    EXPECT_EQ(m_server->seen().size(), 5u);

    EXPECT_EQ(
        run(m_provider->backups(std::string("../main"))).error(), ProviderError::not_found("datastore \"../main\""));
    // Still five, so the name with a slash was turned down before a request was made.
    EXPECT_EQ(m_server->seen().size(), 5u);

    // Without the list of stores there is nothing to read, so here the refusal is the result of
    // the whole call and not an entry in `unread`.
    FakePbsOptions hidden;
    hidden.may_list_datastores = false;
    start(hidden);
    EXPECT_EQ(run(m_provider->backups(std::nullopt)).error(), ProviderError::forbidden("permission check failed"));
}

TEST_F(BackupServer, ProtectDeleteAndVerifyChangeTheServersBackups)
{
    start();
    // The id is type, guest and time joined by slashes. The provider splits it into the three
    // backup-* parameters seen in the requests below.
    const BackupRef guarded { "main", std::nullopt, "vm/100/1700086400" };
    const auto refused = run(m_provider->backup_delete(guarded));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ProviderError::refused("cannot remove protected snapshot"));
    EXPECT_EQ(
        last_request(), "DELETE /admin/datastore/main/snapshots?backup-type=vm&backup-id=100&backup-time=1700086400");

    // The order of these steps matters. The delete above must fail while the backup is protected,
    // and the last of the three changes must leave it unprotected, or the delete that follows
    // would be refused too.
    const auto unprotected = run(m_provider->backup_protect(guarded, Protection::unprotect));
    ASSERT_TRUE(unprotected) << unprotected.error().text;
    // The outer result says whether the call worked and the inner value is tested apart from it,
    // so a success whose inner value is false is what is wanted here.
    EXPECT_FALSE(*unprotected);
    EXPECT_EQ(m_server->seen().back().body, "backup-type=vm&backup-id=100&backup-time=1700086400&protected=false");
    ASSERT_TRUE(run(m_provider->backup_protect(guarded, Protection::protect)));
    EXPECT_EQ(m_server->seen().back().body, "backup-type=vm&backup-id=100&backup-time=1700086400&protected=true");
    ASSERT_TRUE(run(m_provider->backup_protect(guarded, Protection::unprotect)));
    const auto deleted = run(m_provider->backup_delete(guarded));
    ASSERT_TRUE(deleted) << deleted.error().text;
    EXPECT_FALSE(*deleted);
    EXPECT_EQ(m_server->backups().size(), 3u);

    const BackupRef failed { "main", std::nullopt, "ct/200/1700050000" };
    const auto check = run(m_provider->backup_verify(failed));
    ASSERT_TRUE(check) << check.error().text;
    EXPECT_EQ(check->node, "localhost");
    EXPECT_EQ(m_server->seen().back().body, "backup-type=ct&backup-id=200&backup-time=1700050000");
    const auto task = run(m_provider->task(*check));
    ASSERT_TRUE(task) << task.error().text;
    EXPECT_EQ(task->state, TaskState::ok());
    // The task id is one segment of the path, so it is percent-encoded before it goes into the
    // URL.
    EXPECT_EQ(last_request(), "GET /nodes/localhost/tasks/" + encode_component(check->id) + "/status");
    EXPECT_EQ(m_server->backups()[1].verification, "ok");

    // Names that break a rule are refused before anything is sent.
    const std::size_t sent = m_server->seen().size();
    EXPECT_EQ(run(m_provider->backup_delete({ "ma/in", std::nullopt, "vm/100/1" })).error(),
        ProviderError::not_found("datastore \"ma/in\""));
    EXPECT_EQ(run(m_provider->backup_verify({ "main", std::nullopt, "vm/100" })).error(),
        ProviderError::not_found("backup \"vm/100\""));
    // The id has the right prefix but contains a slash, which is_pbs_upid refuses.
    EXPECT_EQ(run(m_provider->task({ "pve1", "UPID:a/b" })).error(), ProviderError::not_found("task"));
    EXPECT_EQ(m_server->seen().size(), sent);
}

TEST_F(BackupServer, TaskListsAskWithinTheServersLimits)
{
    // Signs in with a password instead of a token, so that the test can also count sign-ins and
    // look at the cookie.
    start({}, Password { "backup@pbs", "pw" });
    struct Case {
        std::size_t limit;
        std::string asked;
        std::size_t listed;
    };
    // The limit sent is held between 1 and 500: 0 is sent as 1 and 10000 as 500, while 499 goes
    // unchanged. A caller who asked for 0 must still get an empty list, even though the server was
    // asked for one task.
    const Case cases[] = { { 0, "1", 0 }, { 1, "1", 1 }, { 499, "499", 1 }, { 10000, "500", 1 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        const auto tasks = run(m_provider->tasks(c.limit));
        ASSERT_TRUE(tasks) << tasks.error().text;
        EXPECT_EQ(tasks->size(), c.listed);
        EXPECT_EQ(last_request(), "GET /nodes/localhost/tasks?limit=" + c.asked);
    }
    // One sign-in serves all four lists. In the cookie the ticket is percent-encoded, with %3A for
    // ":" and %40 for "@".
    EXPECT_EQ(m_server->sign_ins(), 1);
    EXPECT_TRUE(m_server->seen().back().headers.at("cookie").starts_with("PBSAuthCookie=PBS%3Abackup%40pbs%3A"));
}

TEST_F(BackupServer, GuestOperationsSayWhy)
{
    start();
    const GuestRef guest { "localhost", GuestKind::vm, "100" };
    const std::string note = " (a Backup Server has no guests of its own)";
    // Looking up a guest is answered with "not found", while the operations below it are
    // "unsupported"; the shared note gives the reason in both cases.
    EXPECT_EQ(run(m_provider->guest(guest)).error(), ProviderError::not_found("guest localhost/vm/100" + note));
    EXPECT_EQ(run(m_provider->config(guest)).error(), ProviderError::unsupported("guest settings" + note));
    EXPECT_EQ(run(m_provider->snapshots(guest)).error(), ProviderError::unsupported("snapshots" + note));
    EXPECT_EQ(run(m_provider->snapshot_delete(guest, "a")).error(), ProviderError::unsupported("snapshots" + note));
    EXPECT_EQ(run(m_provider->console(guest)).error(), ProviderError::unsupported("a console" + note));
    EXPECT_EQ(
        run(m_provider->power(guest, PowerAction::start)).error(), ProviderError::unsupported("power actions" + note));
    // Creating and restoring backups have messages of their own, which tell the user which
    // connection to use instead.
    EXPECT_EQ(
        run(m_provider->backup_create(guest, BackupRequest { "main", BackupMode::snapshot, std::nullopt })).error(),
        ProviderError::unsupported(
            "backing up a guest from the Backup Server (start the backup on the Proxmox VE connection)"));
    EXPECT_EQ(run(m_provider->backup_restore({ "main", std::nullopt, "vm/100/1700000000" }, RestoreRequest {})).error(),
        ProviderError::unsupported(
            "restoring from the Backup Server (restore on the Proxmox VE connection that uses it)"));
    EXPECT_EQ(run(m_provider->next_guest_id()).error().kind, ProviderErrorKind::unsupported);
    // Every answer above was given without contacting the server.
    EXPECT_TRUE(m_server->seen().empty());
}

} // namespace
