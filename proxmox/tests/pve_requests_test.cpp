// How many requests each read of the Proxmox VE provider sends, and which go
// out together. The sender below answers from the fixture files and groups
// the requests into waves: a request that starts while another is on its way
// joins that one's wave, one that starts when none is opens a new wave.

#include "fixture_files.hpp"
#include "proxmox/pve_provider.hpp"

#include "testing/run.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>

namespace {

using namespace stallwick::proxmox;
using namespace stallwick::proxmox::testing;
using namespace stallwick::provider;
namespace asio = boost::asio;

using Waves = std::vector<std::vector<std::string>>;

// send() cuts this many characters off each URL, so it has to match the host and port that
// provider_over() passes to the client. Any mismatch in length would shift the keys and no answer
// would be found.
constexpr std::string_view k_base = "https://pve.example:8006/api2/json";

// Takes the place of the network below the client. send() records a request, waits a little, then
// answers; waves() is read by the test once the provider is done. The same key of method and path
// serves for the record, the answers and the failures.
class CountingSender final : public RequestSender {
public:
    CountingSender(std::map<std::string, std::string> answers, std::map<std::string, unsigned> failures)
        : m_answers(std::move(answers))
        , m_failures(std::move(failures))
    {
    }

    // Each wave in the order it began, its requests sorted.
    Waves waves() const
    {
        // Works on a copy taken under the lock, so sorting does not disturb m_waves, whose last
        // entry may still be growing.
        const std::lock_guard lock(m_mutex);
        Waves sorted = m_waves;
        for (auto& wave : sorted)
            std::sort(wave.begin(), wave.end());
        return sorted;
    }

    asio::awaitable<std::expected<HttpResponse, HttpError>> send(HttpRequest request) const override
    {
        const std::string key = std::string(method_name(request.method)) + " " + request.url.substr(k_base.size());
        {
            // This block ends before the first co_await, so the mutex is never held while the
            // coroutine is suspended.
            const std::lock_guard lock(m_mutex);
            // Two requests sent together: the first finds 0 and opens a wave, the second finds 1
            // and joins it. Once both have finished the count is back at 0, so the next request
            // opens another wave.
            if (m_in_flight++ == 0)
                m_waves.emplace_back();
            m_waves.back().push_back(key);
        }
        // A few turns of the run time, so requests sent together are seen together.
        const auto executor = co_await asio::this_coro::executor;
        // Without a real suspension here the first request would finish before its partner had
        // started, and requests sent together would be counted as separate waves.
        for (int turn = 0; turn < 4; ++turn) {
            auto yielding = asio::post(executor, asio::use_awaitable);
            co_await std::move(yielding);
        }
        {
            // The count drops only after the waiting, which is what keeps the wave open for a
            // partner. Nothing suspends between this and the answer.
            const std::lock_guard lock(m_mutex);
            --m_in_flight;
        }
        co_return answer_for(key);
    }

private:
    HttpResponse answer_for(const std::string& key) const
    {
        // Failures are looked up first, so a test can make one request fail without taking its
        // answer out of the shared fixtures.
        if (const auto failure = m_failures.find(key); failure != m_failures.end())
            return HttpResponse { failure->second, {}, R"({"message": "failed on purpose"})" };
        if (const auto fixture = m_answers.find(key); fixture != m_answers.end())
            return HttpResponse { 200, {}, fixture_text(fixture->second) };
        // A request nobody prepared is answered like an unknown path, so it shows up as an error
        // and not as a hang.
        return HttpResponse { 404, {}, R"({"message": "no such path"})" };
    }

    std::map<std::string, std::string> m_answers;
    std::map<std::string, unsigned> m_failures;
    // send() is const in the interface, so the record it keeps has to be mutable; the mutex covers
    // both the count and the waves.
    mutable std::mutex m_mutex;
    mutable int m_in_flight = 0;
    mutable Waves m_waves;
};

// A provider signed in by token whose requests all go to `sender`; none when the client cannot be made.
std::unique_ptr<ProxmoxVeProvider> provider_over(std::shared_ptr<CountingSender> sender)
{
    // The client shares ownership of the sender, and the test keeps its own pointer to read the
    // waves afterwards.
    auto client = ProxmoxClient::with_sender(
        "pve.example", 8006, ApiToken { "ops@pve!ci=secret" }, ApiFlavour::proxmox_ve, std::move(sender));
    // EXPECT and not ASSERT, because this function returns a value; callers assert on the pointer
    // instead.
    EXPECT_TRUE(client) << client.error().text;
    if (!client)
        return nullptr;
    return std::make_unique<ProxmoxVeProvider>(std::move(*client));
}

// Reduces results of different types to a text so that one table can hold them all: "ok", or the
// error as a user would read it.
template <class T> std::string outcome(const std::expected<T, ProviderError>& result)
{
    return result ? "ok" : result.error().display_text();
}

// Capabilities come as a plain list without an error, so the number of entries stands in for
// success.
std::string outcome(const CapabilityList& capabilities)
{
    return capabilities.size() == 12 ? "ok" : "not 12 features";
}

using Read = std::function<asio::awaitable<std::string>(ProxmoxVeProvider&)>;

// A read that sends what `operation(provider)` asks for and gives its outcome.
template <class Operation> Read ask(Operation operation)
{
    // The coroutine reaches `operation` through this lambda and the provider by reference. Both
    // must therefore outlive the awaitable, which holds in the table test because the row and the
    // provider live until run() returns.
    return [operation](ProxmoxVeProvider& provider) -> asio::awaitable<std::string> {
        auto asking = operation(provider);
        auto answer = co_await std::move(asking);
        co_return outcome(answer);
    };
}

const GuestRef k_web { "pve1", GuestKind::vm, "100" };
const TaskHandle k_task { "pve1", std::string(k_cluster_task_id) };
const StorageTarget k_local { "pve1", "local" };
const Read read_guests = ask([](auto& p) { return p.guests(); });

// The fields after `waves` have defaults, so a row for a plain successful read can stop there.
// `other_answers` replaces entries of the three-host fixtures, `failures` overrides them by
// status.
struct Case {
    const char* name;
    Read read;
    Waves waves;
    std::string outcome = "ok";
    std::map<std::string, std::string> other_answers = {};
    std::map<std::string, unsigned> failures = {};
};

// Written in sorted order because waves() sorts each wave; the same goes for every expected wave
// below.
const std::vector<std::string> k_first_wave = { "GET /cluster/resources?type=vm", "GET /nodes" };

std::vector<std::string> host_lists(const std::string& host)
{
    // Both lists of one host form one wave, with lxc sorting before qemu.
    return { "GET /nodes/" + host + "/lxc", "GET /nodes/" + host + "/qemu?full=1" };
}

TEST(PveRequests, EachReadSendsWhatItNeedsAndSendsTogetherWhatGoesTogether)
{
    // Each inner list is one wave. The guests row reads as eight requests in four waves: the two
    // cluster-wide lists together, then one host after another with its two lists together.
    // Config, networks and media have one request per wave, so those are sent one after the other.
    const Case cases[] = {
        { "guests", read_guests, { k_first_wave, host_lists("pve1"), host_lists("pve2"), host_lists("pve3") } },
        // A host that cannot be asked keeps its entries of the cluster list; the next is still asked.
        { "guests, one host's containers failing", read_guests,
            { k_first_wave, host_lists("pve1"), host_lists("pve2"), host_lists("pve3") }, "ok", {},
            { { "GET /nodes/pve2/lxc", 500 } } },
        // An offline host and one whose name breaks the rule are not asked.
        { "guests, hosts not to ask", read_guests,
            { k_first_wave, host_lists("pve1"), host_lists("pve2"), host_lists("pve3") }, "ok",
            { { "GET /nodes", "cluster_nodes.json" } } },
        { "guests, host list failing", read_guests, { k_first_wave }, "the server refused: failed on purpose", {},
            { { "GET /nodes", 500 } } },
        { "guests, cluster list failing", read_guests, { k_first_wave },
            "this login may not do that: failed on purpose", {}, { { "GET /cluster/resources?type=vm", 403 } } },
        { "server_info", ask([](auto& p) { return p.server_info(); }), { { "GET /version" } } },
        { "capabilities", ask([](auto& p) { return p.capabilities(); }), { { "GET /access/permissions" } } },
        { "nodes", ask([](auto& p) { return p.nodes(); }), { { "GET /nodes" } } },
        { "guest", ask([](auto& p) { return p.guest(k_web); }), { { "GET /nodes/pve1/qemu/100/status/current" } } },
        { "storages", ask([](auto& p) { return p.storages(); }), { { "GET /cluster/resources?type=storage" } } },
        { "config", ask([](auto& p) { return p.config(k_web); }),
            { { "GET /nodes/pve1/qemu/100/config?current=1" }, { "GET /nodes/pve1/qemu/100/pending" } } },
        // The pending changes are asked only once the settings came.
        { "config, settings failing", ask([](auto& p) { return p.config(k_web); }),
            { { "GET /nodes/pve1/qemu/100/config?current=1" } }, "the server refused: failed on purpose", {},
            { { "GET /nodes/pve1/qemu/100/config?current=1", 500 } } },
        { "snapshots", ask([](auto& p) { return p.snapshots(k_web); }), { { "GET /nodes/pve1/qemu/100/snapshot" } } },
        { "tasks", ask([](auto& p) { return p.tasks(50); }), { { "GET /cluster/tasks" } } },
        { "task", ask([](auto& p) { return p.task(k_task); }),
            { { "GET /nodes/pve1/tasks/"
                "UPID%3Apve1%3A00001A2B%3A0000C0DE%3A65000000%3Aqmstart%3A100%3Aroot%40pam%3A/status" } } },
        { "next_guest_id", ask([](auto& p) { return p.next_guest_id(); }), { { "GET /cluster/nextid" } } },
        { "history of a host", ask([](auto& p) { return p.history(NodeTarget { "pve1" }, Range::hour); }),
            { { "GET /nodes/pve1/rrddata?timeframe=hour&cf=AVERAGE" } } },
        { "history of a guest", ask([](auto& p) { return p.history(GuestTarget { k_web }, Range::day); }),
            { { "GET /nodes/pve1/qemu/100/rrddata?timeframe=day&cf=AVERAGE" } } },
        { "history of a storage", ask([](auto& p) { return p.history(k_local, Range::week); }),
            { { "GET /nodes/pve1/storage/local/rrddata?timeframe=week&cf=AVERAGE" } } },
        { "hardware", ask([](auto& p) { return p.hardware(k_web); }), { { "GET /nodes/pve1/qemu/100/config" } } },
        { "networks", ask([](auto& p) { return p.networks(); }),
            { { "GET /nodes" }, { "GET /nodes/pve1/network?type=any_bridge" },
                { "GET /nodes/pve2/network?type=any_bridge" }, { "GET /nodes/pve3/network?type=any_bridge" } } },
        // One failing host fails the whole list, and the hosts after it are not asked.
        { "networks, a host failing", ask([](auto& p) { return p.networks(); }),
            { { "GET /nodes" }, { "GET /nodes/pve1/network?type=any_bridge" },
                { "GET /nodes/pve2/network?type=any_bridge" } },
            "the server refused: failed on purpose", {}, { { "GET /nodes/pve2/network?type=any_bridge", 500 } } },
        // Inactive storage and storage without CD images or templates is not asked.
        { "media", ask([](auto& p) { return p.media(); }),
            { { "GET /cluster/resources?type=storage" }, { "GET /nodes/pve1/storage/local/content?content=iso" },
                { "GET /nodes/pve1/storage/local/content?content=vztmpl" },
                { "GET /nodes/pve2/storage/nfs/content?content=iso" } } },
        { "media, a storage failing", ask([](auto& p) { return p.media(); }),
            { { "GET /cluster/resources?type=storage" }, { "GET /nodes/pve1/storage/local/content?content=iso" } },
            "not found: failed on purpose", {}, { { "GET /nodes/pve1/storage/local/content?content=iso", 404 } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each row, so answers replaced for one do not leak into the next.
        auto answers = three_host_cluster();
        for (const auto& [request, file] : c.other_answers)
            answers[request] = file;
        // A new sender per row starts with no waves, so the comparison below covers this read
        // alone.
        const auto sender = std::make_shared<CountingSender>(std::move(answers), c.failures);
        const auto provider = provider_over(sender);
        ASSERT_TRUE(provider);

        // run() has to finish before the waves are read, since they are filled while the read is
        // awaited.
        EXPECT_EQ(stallwick::testing::run(c.read(*provider)), c.outcome);
        EXPECT_EQ(sender->waves(), c.waves);
    }
}

// The sender groups what overlaps; without that the table above could not fail.
TEST(PveRequests, TheCountingSenderTellsTogetherFromOneAfterTheOther)
{
    const auto sender = std::make_shared<CountingSender>(three_host_cluster(), std::map<std::string, unsigned> {});
    const auto provider = provider_over(sender);
    ASSERT_TRUE(provider);
    const auto one_after_the_other = [&]() -> asio::awaitable<bool> {
        // The second read is not even asked for until the first has been awaited to its end, so
        // the two cannot overlap.
        auto first = provider->nodes();
        const auto nodes = co_await std::move(first);
        auto second = provider->storages();
        const auto storages = co_await std::move(second);
        co_return nodes&& storages;
    };
    EXPECT_TRUE(stallwick::testing::run(one_after_the_other()));
    // If the sender left its count too high, both requests would fall into one wave here, and the
    // order of the waves is checked as well.
    EXPECT_EQ(sender->waves(), (Waves { { "GET /nodes" }, { "GET /cluster/resources?type=storage" } }));
}

// Nothing is sent before a future is awaited, and a future needs neither the
// caller's arguments nor the provider to outlive it.
TEST(PveRequests, AFutureHoldsItsArgumentsAndTheClient)
{
    const auto sender = std::make_shared<CountingSender>(three_host_cluster(), std::map<std::string, unsigned> {});
    auto provider = provider_over(sender);
    ASSERT_TRUE(provider);
    // The reference passed in is a temporary that is gone at the end of this statement, long
    // before the future runs; the same is done for each read below.
    auto guest = provider->guest(GuestRef { "pve1", GuestKind::vm, "100" });
    auto config = provider->config(GuestRef { "pve1", GuestKind::vm, "100" });
    auto snapshots = provider->snapshots(GuestRef { "pve1", GuestKind::vm, "100" });
    auto task = provider->task(TaskHandle { "pve1", std::string(k_cluster_task_id) });
    auto history
        = provider->history(MetricTarget { GuestTarget { GuestRef { "pve1", GuestKind::vm, "100" } } }, Range::day);
    auto hardware = provider->hardware(GuestRef { "pve1", GuestKind::vm, "100" });
    // Destroys the provider while six futures are still waiting, so each must keep what it needs
    // of the client alive by itself.
    provider.reset();
    // Shows that making the futures sent nothing, so the requests counted at the end all come from
    // awaiting them.
    EXPECT_TRUE(sender->waves().empty());

    using stallwick::testing::run;
    EXPECT_EQ(outcome(run(std::move(guest))), "ok");
    EXPECT_EQ(outcome(run(std::move(config))), "ok");
    EXPECT_EQ(outcome(run(std::move(snapshots))), "ok");
    EXPECT_EQ(outcome(run(std::move(task))), "ok");
    EXPECT_EQ(outcome(run(std::move(history))), "ok");
    EXPECT_EQ(outcome(run(std::move(hardware))), "ok");
    // Six reads but seven waves, because config asks for the settings first and for the pending
    // changes after that.
    EXPECT_EQ(sender->waves().size(), 7u);
}

} // namespace
