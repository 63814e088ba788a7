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

constexpr std::string_view k_base = "https://pve.example:8006/api2/json";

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
            const std::lock_guard lock(m_mutex);
            if (m_in_flight++ == 0)
                m_waves.emplace_back();
            m_waves.back().push_back(key);
        }
        // A few turns of the run time, so requests sent together are seen together.
        const auto executor = co_await asio::this_coro::executor;
        for (int turn = 0; turn < 4; ++turn) {
            auto yielding = asio::post(executor, asio::use_awaitable);
            co_await std::move(yielding);
        }
        {
            const std::lock_guard lock(m_mutex);
            --m_in_flight;
        }
        co_return answer_for(key);
    }

private:
    HttpResponse answer_for(const std::string& key) const
    {
        if (const auto failure = m_failures.find(key); failure != m_failures.end())
            return HttpResponse { failure->second, {}, R"({"message": "failed on purpose"})" };
        if (const auto fixture = m_answers.find(key); fixture != m_answers.end())
            return HttpResponse { 200, {}, fixture_text(fixture->second) };
        return HttpResponse { 404, {}, R"({"message": "no such path"})" };
    }

    std::map<std::string, std::string> m_answers;
    std::map<std::string, unsigned> m_failures;
    mutable std::mutex m_mutex;
    mutable int m_in_flight = 0;
    mutable Waves m_waves;
};

template <class T> std::string outcome(const std::expected<T, ProviderError>& result)
{
    return result ? "ok" : result.error().display_text();
}

using Read = std::function<asio::awaitable<std::string>(ProxmoxVeProvider&)>;

const GuestRef k_web { "pve1", GuestKind::vm, "100" };

asio::awaitable<std::string> read_guests(ProxmoxVeProvider& provider)
{
    auto asking = provider.guests();
    auto answer = co_await std::move(asking);
    co_return outcome(answer);
}

struct Case {
    const char* name;
    Read read;
    Waves waves;
    std::string outcome = "ok";
    std::map<std::string, std::string> other_answers = {};
    std::map<std::string, unsigned> failures = {};
};

const std::vector<std::string> k_first_wave = { "GET /cluster/resources?type=vm", "GET /nodes" };

std::vector<std::string> host_lists(const std::string& host)
{
    return { "GET /nodes/" + host + "/lxc", "GET /nodes/" + host + "/qemu?full=1" };
}

TEST(PveRequests, EachReadSendsWhatItNeedsAndSendsTogetherWhatGoesTogether)
{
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
        { "server_info",
            [](ProxmoxVeProvider& p) -> asio::awaitable<std::string> {
                auto asking = p.server_info();
                auto answer = co_await std::move(asking);
                co_return outcome(answer);
            },
            { { "GET /version" } } },
        { "capabilities",
            [](ProxmoxVeProvider& p) -> asio::awaitable<std::string> {
                auto asking = p.capabilities();
                auto answer = co_await std::move(asking);
                co_return answer.size() == 12 ? "ok" : "not 12 features";
            },
            { { "GET /access/permissions" } } },
        { "nodes",
            [](ProxmoxVeProvider& p) -> asio::awaitable<std::string> {
                auto asking = p.nodes();
                auto answer = co_await std::move(asking);
                co_return outcome(answer);
            },
            { { "GET /nodes" } } },
        { "guest",
            [](ProxmoxVeProvider& p) -> asio::awaitable<std::string> {
                auto asking = p.guest(k_web);
                auto answer = co_await std::move(asking);
                co_return outcome(answer);
            },
            { { "GET /nodes/pve1/qemu/100/status/current" } } },
        { "storages",
            [](ProxmoxVeProvider& p) -> asio::awaitable<std::string> {
                auto asking = p.storages();
                auto answer = co_await std::move(asking);
                co_return outcome(answer);
            },
            { { "GET /cluster/resources?type=storage" } } },
        { "config",
            [](ProxmoxVeProvider& p) -> asio::awaitable<std::string> {
                auto asking = p.config(k_web);
                auto answer = co_await std::move(asking);
                co_return outcome(answer);
            },
            { { "GET /nodes/pve1/qemu/100/config?current=1" }, { "GET /nodes/pve1/qemu/100/pending" } } },
        // The pending changes are asked only once the settings came.
        { "config, settings failing",
            [](ProxmoxVeProvider& p) -> asio::awaitable<std::string> {
                auto asking = p.config(k_web);
                auto answer = co_await std::move(asking);
                co_return outcome(answer);
            },
            { { "GET /nodes/pve1/qemu/100/config?current=1" } }, "the server refused: failed on purpose", {},
            { { "GET /nodes/pve1/qemu/100/config?current=1", 500 } } },
        { "snapshots",
            [](ProxmoxVeProvider& p) -> asio::awaitable<std::string> {
                auto asking = p.snapshots(k_web);
                auto answer = co_await std::move(asking);
                co_return outcome(answer);
            },
            { { "GET /nodes/pve1/qemu/100/snapshot" } } },
        { "tasks",
            [](ProxmoxVeProvider& p) -> asio::awaitable<std::string> {
                auto asking = p.tasks(50);
                auto answer = co_await std::move(asking);
                co_return outcome(answer);
            },
            { { "GET /cluster/tasks" } } },
        { "task",
            [](ProxmoxVeProvider& p) -> asio::awaitable<std::string> {
                auto asking = p.task(TaskHandle { "pve1", k_cluster_task_id });
                auto answer = co_await std::move(asking);
                co_return outcome(answer);
            },
            { { "GET /nodes/pve1/tasks/"
                "UPID%3Apve1%3A00001A2B%3A0000C0DE%3A65000000%3Aqmstart%3A100%3Aroot%40pam%3A/status" } } },
        { "next_guest_id",
            [](ProxmoxVeProvider& p) -> asio::awaitable<std::string> {
                auto asking = p.next_guest_id();
                auto answer = co_await std::move(asking);
                co_return outcome(answer);
            },
            { { "GET /cluster/nextid" } } },
        { "history of a host",
            [](ProxmoxVeProvider& p) -> asio::awaitable<std::string> {
                auto asking = p.history(NodeTarget { "pve1" }, Range::hour);
                auto answer = co_await std::move(asking);
                co_return outcome(answer);
            },
            { { "GET /nodes/pve1/rrddata?timeframe=hour&cf=AVERAGE" } } },
        { "history of a guest",
            [](ProxmoxVeProvider& p) -> asio::awaitable<std::string> {
                auto asking = p.history(GuestTarget { k_web }, Range::day);
                auto answer = co_await std::move(asking);
                co_return outcome(answer);
            },
            { { "GET /nodes/pve1/qemu/100/rrddata?timeframe=day&cf=AVERAGE" } } },
        { "history of a storage",
            [](ProxmoxVeProvider& p) -> asio::awaitable<std::string> {
                auto asking = p.history(StorageTarget { "pve1", "local" }, Range::week);
                auto answer = co_await std::move(asking);
                co_return outcome(answer);
            },
            { { "GET /nodes/pve1/storage/local/rrddata?timeframe=week&cf=AVERAGE" } } },
        { "hardware",
            [](ProxmoxVeProvider& p) -> asio::awaitable<std::string> {
                auto asking = p.hardware(k_web);
                auto answer = co_await std::move(asking);
                co_return outcome(answer);
            },
            { { "GET /nodes/pve1/qemu/100/config" } } },
        { "networks",
            [](ProxmoxVeProvider& p) -> asio::awaitable<std::string> {
                auto asking = p.networks();
                auto answer = co_await std::move(asking);
                co_return outcome(answer);
            },
            { { "GET /nodes" }, { "GET /nodes/pve1/network?type=any_bridge" },
                { "GET /nodes/pve2/network?type=any_bridge" }, { "GET /nodes/pve3/network?type=any_bridge" } } },
        // One failing host fails the whole list, and the hosts after it are not asked.
        { "networks, a host failing",
            [](ProxmoxVeProvider& p) -> asio::awaitable<std::string> {
                auto asking = p.networks();
                auto answer = co_await std::move(asking);
                co_return outcome(answer);
            },
            { { "GET /nodes" }, { "GET /nodes/pve1/network?type=any_bridge" },
                { "GET /nodes/pve2/network?type=any_bridge" } },
            "the server refused: failed on purpose", {}, { { "GET /nodes/pve2/network?type=any_bridge", 500 } } },
        // Inactive storage and storage without CD images or templates is not asked.
        { "media",
            [](ProxmoxVeProvider& p) -> asio::awaitable<std::string> {
                auto asking = p.media();
                auto answer = co_await std::move(asking);
                co_return outcome(answer);
            },
            { { "GET /cluster/resources?type=storage" }, { "GET /nodes/pve1/storage/local/content?content=iso" },
                { "GET /nodes/pve1/storage/local/content?content=vztmpl" },
                { "GET /nodes/pve2/storage/nfs/content?content=iso" } } },
        { "media, a storage failing",
            [](ProxmoxVeProvider& p) -> asio::awaitable<std::string> {
                auto asking = p.media();
                auto answer = co_await std::move(asking);
                co_return outcome(answer);
            },
            { { "GET /cluster/resources?type=storage" }, { "GET /nodes/pve1/storage/local/content?content=iso" } },
            "not found: failed on purpose", {}, { { "GET /nodes/pve1/storage/local/content?content=iso", 404 } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answers = three_host_cluster();
        for (const auto& [request, file] : c.other_answers)
            answers[request] = file;
        const auto sender = std::make_shared<CountingSender>(std::move(answers), c.failures);
        auto client = ProxmoxClient::with_sender(
            "pve.example", 8006, ApiToken { "ops@pve!ci=secret" }, ApiFlavour::proxmox_ve, sender);
        ASSERT_TRUE(client) << client.error().text;
        ProxmoxVeProvider provider(std::move(*client));

        EXPECT_EQ(stallwick::testing::run(c.read(provider)), c.outcome);
        EXPECT_EQ(sender->waves(), c.waves);
    }
}

// The sender groups what overlaps; without that the table above could not fail.
TEST(PveRequests, TheCountingSenderTellsTogetherFromOneAfterTheOther)
{
    const auto sender = std::make_shared<CountingSender>(three_host_cluster(), std::map<std::string, unsigned> {});
    auto client = ProxmoxClient::with_sender(
        "pve.example", 8006, ApiToken { "ops@pve!ci=secret" }, ApiFlavour::proxmox_ve, sender);
    ASSERT_TRUE(client) << client.error().text;
    ProxmoxVeProvider provider(std::move(*client));
    const auto one_after_the_other = [&]() -> asio::awaitable<bool> {
        auto first = provider.nodes();
        const auto nodes = co_await std::move(first);
        auto second = provider.storages();
        const auto storages = co_await std::move(second);
        co_return nodes&& storages;
    };
    EXPECT_TRUE(stallwick::testing::run(one_after_the_other()));
    EXPECT_EQ(sender->waves(), (Waves { { "GET /nodes" }, { "GET /cluster/resources?type=storage" } }));
}

// Nothing is sent before a future is awaited, and a future needs neither the
// caller's arguments nor the provider to outlive it.
TEST(PveRequests, AFutureHoldsItsArgumentsAndTheClient)
{
    const auto sender = std::make_shared<CountingSender>(three_host_cluster(), std::map<std::string, unsigned> {});
    auto client = ProxmoxClient::with_sender(
        "pve.example", 8006, ApiToken { "ops@pve!ci=secret" }, ApiFlavour::proxmox_ve, sender);
    ASSERT_TRUE(client) << client.error().text;
    auto provider = std::make_unique<ProxmoxVeProvider>(std::move(*client));
    auto guest = provider->guest(GuestRef { "pve1", GuestKind::vm, "100" });
    auto config = provider->config(GuestRef { "pve1", GuestKind::vm, "100" });
    auto snapshots = provider->snapshots(GuestRef { "pve1", GuestKind::vm, "100" });
    auto task = provider->task(TaskHandle { "pve1", std::string(k_cluster_task_id) });
    auto history
        = provider->history(MetricTarget { GuestTarget { GuestRef { "pve1", GuestKind::vm, "100" } } }, Range::day);
    auto hardware = provider->hardware(GuestRef { "pve1", GuestKind::vm, "100" });
    provider.reset();
    EXPECT_TRUE(sender->waves().empty());

    using stallwick::testing::run;
    EXPECT_EQ(outcome(run(std::move(guest))), "ok");
    EXPECT_EQ(outcome(run(std::move(config))), "ok");
    EXPECT_EQ(outcome(run(std::move(snapshots))), "ok");
    EXPECT_EQ(outcome(run(std::move(task))), "ok");
    EXPECT_EQ(outcome(run(std::move(history))), "ok");
    EXPECT_EQ(outcome(run(std::move(hardware))), "ok");
    EXPECT_EQ(sender->waves().size(), 7u);
}

} // namespace
