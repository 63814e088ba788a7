// The Proxmox VE provider's reads against the local HTTPS stand-in.

#include "fixture_files.hpp"
#include "proxmox/fingerprint.hpp"
#include "proxmox/pve_paths.hpp"
#include "proxmox/pve_provider.hpp"
#include "proxmox/tests/fake_api_server.hpp"

#include "testing/run.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace {

using namespace stallwick::proxmox;
using namespace stallwick::proxmox::testing;
using namespace stallwick::provider;
namespace fs = std::filesystem;
using stallwick::testing::run;

// Rows compare the whole expected, so a refusal has to carry the exact error as well as fail. The
// row with node pve_1 and id x breaks both rules and expects the node error, which pins that
// guest_path checks the node before the id.
TEST(PvePaths, GuestPaths)
{
    struct Case {
        GuestRef ref;
        std::expected<std::string, ProviderError> path;
    };
    // The id goes into the path as written, so "012" keeps its leading zero. An underscore in the
    // node name, ten digits, an empty id and "../1" are all refused; the last would otherwise
    // climb out of the qemu segment of the path.
    const Case cases[] = {
        { { "pve1", GuestKind::vm, "100" }, "/nodes/pve1/qemu/100" },
        { { "pve1", GuestKind::container, "012" }, "/nodes/pve1/lxc/012" },
        { { "pve_1", GuestKind::vm, "100" }, std::unexpected(ProviderError::not_found("node \"pve_1\"")) },
        { { "pve_1", GuestKind::vm, "x" }, std::unexpected(ProviderError::not_found("node \"pve_1\"")) },
        { { "pve1", GuestKind::vm, "1234567890" },
            std::unexpected(ProviderError::not_found("guest id \"1234567890\"")) },
        { { "pve1", GuestKind::vm, "../1" }, std::unexpected(ProviderError::not_found("guest id \"../1\"")) },
        { { "pve1", GuestKind::vm, "" }, std::unexpected(ProviderError::not_found("guest id \"\"")) },
    };
    for (const auto& c : cases) {
        // Puts node and id into the failure message, since all rows share the one EXPECT_EQ line.
        SCOPED_TRACE(c.ref.node + "/" + c.ref.id);
        EXPECT_EQ(guest_path(c.ref), c.path);
    }
}

TEST(PvePaths, BackupContentPaths)
{
    // Gives the bare std::unexpected, which converts to the expected held by each row. The message
    // quotes the full volume id, also when the missing or malformed node is the reason; just a bad
    // storage name gets a message of its own.
    const auto refused
        = [](std::string id) { return std::unexpected(ProviderError::not_found("backup \"" + id + "\"")); };
    struct Case {
        BackupRef ref;
        std::expected<std::string, ProviderError> path;
    };
    // An accepted volume id becomes a single path segment, so ':' turns into %3A and '/' into %2F.
    // The id must begin with the storage it is asked on, which is why "other:backup/a" on local is
    // refused, and so are an empty name, "..", an empty segment, a blank and a name of 201
    // characters.
    const Case cases[] = {
        { { "local", "pve1", "local:backup/vzdump-qemu-100-2024_01_01-00_00_00.vma.zst" },
            "/nodes/pve1/storage/local/content/local%3Abackup%2Fvzdump-qemu-100-2024_01_01-00_00_00.vma.zst" },
        { { "local", std::nullopt, "local:backup/a" }, refused("local:backup/a") },
        { { "local", "pve_1", "local:backup/a" }, refused("local:backup/a") },
        { { "1local", "pve1", "1local:backup/a" }, std::unexpected(ProviderError::not_found("storage \"1local\"")) },
        { { "local", "pve1", "other:backup/a" }, refused("other:backup/a") },
        { { "local", "pve1", "local:backup/" }, refused("local:backup/") },
        { { "local", "pve1", "local:backup/../x" }, refused("local:backup/../x") },
        { { "local", "pve1", "local:backup/a//b" }, refused("local:backup/a//b") },
        { { "local", "pve1", "local:backup/a b" }, refused("local:backup/a b") },
        { { "local", "pve1", "local:backup/" + std::string(201, 'a') },
            refused("local:backup/" + std::string(201, 'a')) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ref.id);
        EXPECT_EQ(backup_content_path(c.ref), c.path);
    }
}

TEST(PvePaths, TaskIds)
{
    // The prefix alone is enough, its case counts, and a slash is refused.
    EXPECT_TRUE(is_upid("UPID:"));
    EXPECT_TRUE(is_upid("UPID:pve1:00001:root@pam!ci:"));
    EXPECT_FALSE(is_upid("UPID"));
    EXPECT_FALSE(is_upid("UPID:a/b"));
    EXPECT_FALSE(is_upid("upid:a"));
    // The limit is on the whole text: 5 characters of prefix plus 294 make 299, which passes, and
    // one more makes 300, which does not.
    EXPECT_TRUE(is_upid("UPID:" + std::string(294, 'a')));
    EXPECT_FALSE(is_upid("UPID:" + std::string(295, 'a')));
    // The node of the handle is the one passed in, not one read from the task id. A number and a
    // string without the prefix end in the same error, so callers need not tell them apart.
    EXPECT_EQ(task_from_answer("pve1", nlohmann::json("UPID:x")).value(), (TaskHandle { "pve1", "UPID:x" }));
    EXPECT_EQ(task_from_answer("pve1", nlohmann::json(5)).error(), ProviderError::bad_answer("expected a task id"));
    EXPECT_EQ(task_from_answer("pve1", nlohmann::json("x")).error(), ProviderError::bad_answer("expected a task id"));
}

// Each test calls start() first, which fills m_server and m_provider; the reads then go through
// the provider and the server's record of requests shows what was sent. The certificate is shared
// by the whole suite, the server and provider belong to one test.
class PveProviderReads : public ::testing::Test {
protected:
    // Made once for the suite and reused by every start(), so the tests do not each make a
    // certificate.
    static void SetUpTestSuite() { s_made = std::make_unique<test_peers::LoopbackCertificate>(); }
    static void TearDownTestSuite() { s_made.reset(); }

    // Starts the stand-in with these answers and a provider signed in by token
    // unless other credentials are given.
    void start(std::map<std::string, std::string> fixtures, std::map<std::string, unsigned> failures = {},
        Credentials credentials = ApiToken { "ops@pve!ci=secret" })
    {
        // The ASSERT macros return from the function they stand in and need it to return void, so
        // start() hands its results over through the members instead of returning them.
        ASSERT_TRUE(s_made->certificate) << s_made->certificate.error();
        FakeApiOptions options;
        options.fixtures = std::move(fixtures);
        options.failures = std::move(failures);
        // The server has to run before the client is made, because its port is known only
        // afterwards.
        auto server = FakeApiServer::start(*s_made->certificate, options);
        ASSERT_TRUE(server) << server.error();
        // A second start() in one test replaces the server, so seen() and targets() then cover
        // only the requests made since.
        m_server = std::move(*server);
        // The client is given the fingerprint of the very certificate the server was started with;
        // a fingerprint from another certificate would not belong to this server.
        auto client = ProxmoxClient::create("127.0.0.1", m_server->port(), std::move(credentials),
            parse_fingerprint(s_made->certificate->fingerprint), ApiFlavour::proxmox_ve);
        ASSERT_TRUE(client) << client.error().text;
        m_provider = std::make_unique<ProxmoxVeProvider>(std::move(*client));
    }
    // Gives the requests as "METHOD path", the same form as the fixture keys. The first 10
    // characters of a target are "/api2/json", so "/api2/json/nodes" becomes "/nodes"; a target
    // shorter than that would make substr throw.
    std::vector<std::string> targets() const
    {
        std::vector<std::string> seen;
        for (const auto& request : m_server->seen())
            seen.push_back(request.method + " " + request.target.substr(10));
        // Requests sent together can arrive in either order, so the list is sorted and says
        // nothing about sequence. Expected lists in the tests must be written in sorted order too.
        std::sort(seen.begin(), seen.end());
        return seen;
    }

    static inline std::unique_ptr<test_peers::LoopbackCertificate> s_made;
    std::unique_ptr<FakeApiServer> m_server;
    std::unique_ptr<ProxmoxVeProvider> m_provider;
};

// Keys are method and path with the query, values are fixture files. The container list of pve2
// has no entry here; the test that reaches it makes that request fail.
const std::map<std::string, std::string> k_cluster = {
    { "GET /cluster/resources?type=vm", "cluster_resources_vm.json" },
    { "GET /nodes", "cluster_nodes.json" },
    { "GET /nodes/pve1/qemu?full=1", "node_qemu.json" },
    { "GET /nodes/pve1/lxc", "empty_list.json" },
    { "GET /nodes/pve2/qemu?full=1", "node_qemu_pve2.json" },
    { "GET /nodes/pve3/qemu?full=1", "empty_list.json" },
    { "GET /nodes/pve3/lxc", "empty_list.json" },
};

TEST_F(PveProviderReads, GuestsOfAThreeHostCluster)
{
    // Status 500 for one of the two lists of one host: this must cost neither the other hosts'
    // fresh lists nor the whole read.
    start(k_cluster, { { "GET /nodes/pve2/lxc", 500 } });
    const auto guests = run(m_provider->guests());
    ASSERT_TRUE(guests) << guests.error().text;
    std::vector<std::string> refs;
    for (const auto& guest : *guests)
        refs.push_back(guest_ref_text(guest.guest));
    // pve2's container list failed, so its entries of the cluster list stay.
    EXPECT_EQ(refs, (std::vector<std::string> { "pve2/vm/+7", "pve2/container/99", "pve1/vm/101" }));
    // All eight requests are expected: two for the cluster and two for each of three hosts. The
    // failed one counts as sent, and pve3 is still asked after the failure on pve2.
    EXPECT_EQ(targets(),
        (std::vector<std::string> { "GET /cluster/resources?type=vm", "GET /nodes", "GET /nodes/pve1/lxc",
            "GET /nodes/pve1/qemu?full=1", "GET /nodes/pve2/lxc", "GET /nodes/pve2/qemu?full=1", "GET /nodes/pve3/lxc",
            "GET /nodes/pve3/qemu?full=1" }));
}

TEST_F(PveProviderReads, GuestsFailWithTheHostListsError)
{
    // Unlike a failing guest list on one host, a failing host list ends the read, although the
    // cluster list was answered.
    start(k_cluster, { { "GET /nodes", 403 } });
    const auto guests = run(m_provider->guests());
    ASSERT_FALSE(guests);
    // The kind comes from status 403 and the text from the message in the server's answer, so both
    // have to survive the way through the client.
    EXPECT_EQ(guests.error(), ProviderError::forbidden("failed on purpose"));
    // The cluster list goes out along with the host list, so it is seen even though the read
    // fails; no host is asked afterwards.
    EXPECT_EQ(targets(), (std::vector<std::string> { "GET /cluster/resources?type=vm", "GET /nodes" }));
}

TEST_F(PveProviderReads, CapabilitiesFromPermissions)
{
    start({ { "GET /access/permissions", "permissions_audit.json" } });
    const auto known = run(m_provider->capabilities());
    // Checked before the lists are compared, so a feature added or lost stops the test with a
    // plain count. The same number is expected in the test for failing permissions and by
    // outcome() in pve_requests_test.cpp.
    ASSERT_EQ(known.size(), 12u);
    const auto restricted = [](std::string_view privilege) {
        return Support::restricted("this login does not have " + std::string(privilege));
    };
    // The comparison includes the order. A restricted entry names the one privilege the login
    // lacks, so the text must match the privilege to the letter.
    const CapabilityList expected = {
        { Capability::inventory, Support::supported() },
        { Capability::containers, Support::supported() },
        { Capability::power, restricted("VM.PowerMgmt") },
        { Capability::snapshots, restricted("VM.Snapshot") },
        { Capability::storage, restricted("Datastore.Audit") },
        { Capability::tasks, Support::supported() },
        { Capability::console, restricted("VM.Console") },
        { Capability::backup, restricted("VM.Backup") },
        { Capability::migration, Support::notbuilt() },
        { Capability::metrics, Support::supported() },
        { Capability::create, restricted("VM.Allocate") },
        { Capability::hardware, restricted("VM.Config.Options") },
    };
    EXPECT_EQ(known, expected);
}

TEST_F(PveProviderReads, CapabilitiesUnknownWhenPermissionsFail)
{
    // With no fixtures at all, the permissions request is the only one this read may depend on.
    start({}, { { "GET /access/permissions", 403 } });
    // capabilities() gives a plain list and no error, so a refused request can show itself only as
    // unknown support in the entries.
    const auto unknown = run(m_provider->capabilities());
    ASSERT_EQ(unknown.size(), 12u);
    // Migration stays "not built" whatever the login may do, so a failed permissions request must
    // not turn it into unknown.
    for (const auto& [capability, support] : unknown)
        EXPECT_EQ(support, capability == Capability::migration ? Support::notbuilt() : Support::unknown());
}

TEST_F(PveProviderReads, MediaOnlyFromActiveStoresWithTheExactWord)
{
    // Only these content lists have a fixture. A storage asked for a kind of content it was not
    // meant to be asked for would show up as an extra request below.
    start({ { "GET /cluster/resources?type=storage", "cluster_storage_media.json" },
        { "GET /nodes/pve1/storage/local/content?content=iso", "content_local_iso.json" },
        { "GET /nodes/pve1/storage/local/content?content=vztmpl", "content_local_vztmpl.json" },
        { "GET /nodes/pve0/storage/nfs/content?content=iso", "content_nfs_iso.json" } });
    const auto media = run(m_provider->media());
    ASSERT_TRUE(media) << media.error().text;
    std::vector<std::string> ids;
    for (const auto& item : *media)
        ids.push_back(item.id);
    // The template of local stands between two images of the same storage, so the answers are
    // merged into one order and not simply strung together per request.
    EXPECT_EQ(ids,
        (std::vector<std::string> {
            "nfs:iso/win.iso", "local:iso/alpha.iso", "local:vztmpl/debian.tar.zst", "local:iso/zeta.iso" }));
    // One request for the storage list and three for content; the ids above would not reveal a
    // needless request whose answer added nothing.
    EXPECT_EQ(m_server->seen().size(), 4u);
}

TEST_F(PveProviderReads, NetworksSkipOfflineHostsAndFailWhole)
{
    // Only pve1 has a network answer, and the list of targets below shows that no other host from
    // nodes.json was asked.
    start({ { "GET /nodes", "nodes.json" }, { "GET /nodes/pve1/network?type=any_bridge", "network.json" } });
    const auto networks = run(m_provider->networks());
    ASSERT_TRUE(networks) << networks.error().text;
    EXPECT_EQ(networks->size(), 3u);
    EXPECT_EQ(targets(), (std::vector<std::string> { "GET /nodes", "GET /nodes/pve1/network?type=any_bridge" }));

    // The other host list brings in hosts that have no network answer here. The read then fails as
    // a whole instead of returning the bridges of pve1 alone, which would look like a complete
    // list.
    start({ { "GET /nodes", "cluster_nodes.json" }, { "GET /nodes/pve1/network?type=any_bridge", "network.json" } });
    const auto failed = run(m_provider->networks());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ProviderErrorKind::not_found);
}

TEST_F(PveProviderReads, SingleReads)
{
    start({ { "GET /version", "version.json" }, { "GET /nodes/pve1/qemu/100/config", "qemu_config.json" },
        { "GET /nodes/pve1/tasks/UPID%3Apve1%3A1%3Aroot%40pam%21ci/status", "task_status.json" },
        { "GET /cluster/tasks", "cluster_tasks.json" }, { "GET /nodes/pve1/qemu/100/snapshot", "snapshots.json" } });
    const auto info = run(m_provider->server_info());
    ASSERT_TRUE(info) << info.error().text;
    // The login is the token's id without its secret: "ops@pve!ci=secret" is shown as
    // "ops@pve!ci".
    EXPECT_EQ(*info, (ServerInfo { ProviderKind::proxmox, "Proxmox VE", "8.2.4", "ops@pve!ci" }));

    const GuestRef vm { "pve1", GuestKind::vm, "100" };
    const auto hardware = run(m_provider->hardware(vm));
    ASSERT_TRUE(hardware) << hardware.error().text;
    EXPECT_EQ(hardware->disks.size(), 4u);

    // The task id is percent-encoded into one path segment, so ':' , '@' and '!' appear in the
    // fixture key as %3A, %40 and %21.
    const auto task = run(m_provider->task(TaskHandle { "pve1", "UPID:pve1:1:root@pam!ci" }));
    ASSERT_TRUE(task) << task.error().text;
    EXPECT_EQ(task->state, TaskState::ok());
    // The limit does not travel in the request, which is plain /cluster/tasks, so it can only be
    // applied to the answer.
    const auto tasks = run(m_provider->tasks(2));
    ASSERT_TRUE(tasks);
    EXPECT_EQ(tasks->size(), 2u);
    const auto snapshots = run(m_provider->snapshots(vm));
    ASSERT_TRUE(snapshots);
    EXPECT_EQ(snapshots->size(), 3u);
    // Five reads, five requests. The count is kept so the refusals below can be shown to add none.
    const std::size_t sent = m_server->seen().size();
    EXPECT_EQ(sent, 5u);

    // Refused before anything is sent.
    EXPECT_EQ(run(m_provider->task(TaskHandle { "pve1", "UPID:" + std::string(295, 'a') })).error(),
        ProviderError::not_found("task"));
    // A storage name may not begin with a digit. The history of a host or storage uses one message
    // for both names, while a guest's bad node name is quoted back, as in the next check.
    EXPECT_EQ(run(m_provider->history(StorageTarget { "pve1", "1local" }, Range::day)).error(),
        ProviderError::not_found("that host or storage"));
    EXPECT_EQ(run(m_provider->guest(GuestRef { "pve_1", GuestKind::vm, "100" })).error(),
        ProviderError::not_found("node \"pve_1\""));
    EXPECT_EQ(m_server->seen().size(), sent);
}

// The readings the server keeps, signed in with a password: one sign-in, then
// one request per history.
TEST_F(PveProviderReads, ReadingsOfAHostAGuestAndAStorage)
{
    // The only test here that signs in with a password, so that the ticket request and its reuse
    // are covered.
    start(three_host_cluster(), {}, Password { "root@pam", "pw" });
    // Sets the time and leaves the other fields at their defaults, so a field not assigned below
    // is also a claim that the reading lacks it.
    const auto at = [](std::int64_t time) {
        MetricPoint point;
        point.time = time;
        return point;
    };

    const auto host = run(m_provider->history(NodeTarget { "pve1" }, Range::hour));
    ASSERT_TRUE(host) << host.error().text;
    // Points are compared exactly, doubles included, so these literals must parse to the same
    // values as the fixture's text. The memory total is 32 GiB, 32 * 1073741824 = 34359738368.
    auto early = at(1700000000);
    early.cpu = 0.125;
    early.mem_used = 8000000000u;
    early.mem_total = 34359738368u;
    early.net_in = 1000.0;
    early.net_out = 700.0;
    auto late = at(1700000060);
    late.cpu = 0.25;
    late.mem_used = 8589934592u;
    late.mem_total = 34359738368u;
    late.net_in = 1200.5;
    late.net_out = 800.0;
    // Oldest first; the point with nothing but its time is dropped.
    EXPECT_EQ(*host, (std::vector<MetricPoint> { early, late }));

    const auto guest = run(m_provider->history(GuestTarget { { "pve1", GuestKind::vm, "100" } }, Range::day));
    ASSERT_TRUE(guest) << guest.error().text;
    auto first = at(1700000000);
    first.cpu = 0.07;
    first.mem_used = 1717986918u;
    first.mem_total = 4294967296u;
    first.net_in = 10.0;
    first.net_out = 20.0;
    first.disk_read = 4096.0;
    first.disk_write = 8192.0;
    // cpu is capped at 1; a rate that is not a finite number of zero or more counts as none.
    auto second = at(1700001800);
    // The network and disk fields stay unset on purpose: the point itself is kept, only its
    // unusable rates are left out.
    second.cpu = 1.0;
    second.mem_used = 1800000000u;
    second.mem_total = 4294967296u;
    EXPECT_EQ(*guest, (std::vector<MetricPoint> { first, second }));

    const auto storage = run(m_provider->history(StorageTarget { "pve1", "local" }, Range::week));
    ASSERT_TRUE(storage) << storage.error().text;
    auto used = at(1700000000);
    // A storage fills used and total in place of the memory fields, here 20 GiB of 100 GiB.
    used.used = 21474836480u;
    used.total = 107374182400u;
    // A point whose time is not a whole number is dropped.
    EXPECT_EQ(*storage, (std::vector<MetricPoint> { used }));

    // Three histories share one sign-in, so the ticket is kept between reads and not fetched for
    // each.
    EXPECT_EQ(m_server->sign_ins(), 1);
    EXPECT_EQ(targets(),
        (std::vector<std::string> { "GET /nodes/pve1/qemu/100/rrddata?timeframe=day&cf=AVERAGE",
            "GET /nodes/pve1/rrddata?timeframe=hour&cf=AVERAGE",
            "GET /nodes/pve1/storage/local/rrddata?timeframe=week&cf=AVERAGE", "POST /access/ticket" }));

    // A guest whose host breaks the name rule is refused before anything is sent.
    const auto refused = run(m_provider->history(GuestTarget { { "pve_1", GuestKind::vm, "100" } }, Range::day));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ProviderError::not_found("node \"pve_1\""));
    // The same bad host name gives a different text here than for the guest above, because the
    // target is a host.
    const auto nobody = run(m_provider->history(NodeTarget { "pve_1" }, Range::day));
    ASSERT_FALSE(nobody);
    EXPECT_EQ(nobody.error(), ProviderError::not_found("that host or storage"));
    // Still the three histories and the one sign-in, so neither refusal reached the server.
    EXPECT_EQ(m_server->seen().size(), 4u);
}

// An answer of the wrong shape is a provider error naming what was wrong.
TEST_F(PveProviderReads, ReadingsOfTheWrongShape)
{
    // The version answer is served under the history path as a well-formed reply that is not a
    // list, so the failure comes from reading its shape and not from the transport.
    start({ { "GET /nodes/pve1/rrddata?timeframe=year&cf=AVERAGE", "version.json" } });
    const auto got = run(m_provider->history(NodeTarget { "pve1" }, Range::year));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ProviderError::bad_answer("history: expected a list"));
}

TEST_F(PveProviderReads, NextGuestId)
{
    struct Case {
        std::string body;
        std::optional<std::string> id;
    };
    // A number and a string are both taken and come out as text. "0100" has a leading zero, 99
    // lies below the lowest id of 100, and 100.0 is parsed as a floating-point number, so none of
    // these counts as an id.
    const Case cases[] = {
        { R"({"data": 100})", "100" },
        { R"({"data": "105"})", "105" },
        { R"({"data": "0100"})", std::nullopt },
        { R"({"data": 99})", std::nullopt },
        { R"({"data": null})", std::nullopt },
        { R"({"data": 100.0})", std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        {
            // The stream lives in its own block so that it is closed, and the bytes written out,
            // before the server is asked for the file.
            std::ofstream out(s_made->folder.path() / "nextid.json");
            out << c.body;
        }
        // The fixture is given by its full path because the file is written at run time. Each row
        // gets a new server, so no answer carries over from the row before.
        start({ { "GET /cluster/nextid", (s_made->folder.path() / "nextid.json").string() } });
        const auto id = run(m_provider->next_guest_id());
        if (c.id) {
            ASSERT_TRUE(id) << id.error().text;
            EXPECT_EQ(*id, *c.id);
        } else {
            ASSERT_FALSE(id);
            // Every refused body gives the same text, whichever way it is unusable.
            EXPECT_EQ(id.error(), ProviderError::bad_answer("no free guest id in the answer"));
        }
    }
}

} // namespace
