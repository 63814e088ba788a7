#include "lab_fixture.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

using namespace stallwick::mock;
using namespace stallwick::mock::testing;

namespace asio = boost::asio;

namespace {

// One worker's share: make guests, power them, snapshot and back them up,
// and read the lab between the changes.
asio::awaitable<int> churn(MockProvider& lab, int worker)
{
    int made = 0;
    for (int round = 0; round < 25; ++round) {
        NewGuest g;
        g.node = worker % 2 ? "alpha" : "beta";
        g.name = "w" + std::to_string(worker) + "-" + std::to_string(round);
        g.cpus = 1;
        g.memory = 64ull << 20;
        g.disk_store = "local";
        g.disk_size = 1ull << 30;
        auto created = co_await lab.guest_create(g);
        if (!created) {
            // Two workers may be handed the same free id; the later one is refused.
            EXPECT_EQ(created.error().kind, ProviderErrorKind::refused) << created.error().text;
            continue;
        }
        ++made;
        auto task = co_await lab.task(**created);
        EXPECT_TRUE(task);
        GuestRef ref { g.node, GuestKind::vm, task->target.value_or("") };
        // Requests are named before they are awaited: g++ 12 mishandles
        // temporaries inside a co_await expression.
        const SnapshotRequest snapshot { "s" };
        const BackupRequest backup { "vault" };
        const std::string store = "local";
        const MetricTarget target = GuestTarget { ref };
        auto powered = co_await lab.power(ref, PowerAction::start);
        EXPECT_TRUE(powered);
        auto snapped = co_await lab.snapshot_create(ref, snapshot);
        EXPECT_TRUE(snapped);
        auto backed_up = co_await lab.backup_create(ref, backup);
        EXPECT_TRUE(backed_up);
        auto added = co_await lab.disk_add(ref, store, 1ull << 20);
        EXPECT_TRUE(added);
        auto listed = co_await lab.guests();
        EXPECT_TRUE(listed);
        auto history = co_await lab.history(target, Range::hour);
        EXPECT_TRUE(history);
        auto media = co_await lab.media();
        EXPECT_TRUE(media);
        lab.set_switched_off(false);
        (void)lab.console_counts();
    }
    co_return made;
}

} // namespace

TEST(DemoConcurrency, ManyThreadsDriveOneLab)
{
    MockProvider lab;
    asio::thread_pool pool(4);
    std::vector<std::future<int>> done;
    for (int worker = 0; worker < 8; ++worker)
        done.push_back(asio::co_spawn(pool, churn(lab, worker), asio::use_future));
    int made = 0;
    for (auto& f : done)
        made += f.get();
    pool.join();

    auto guests = stallwick::testing::run(lab.guests());
    ASSERT_TRUE(guests);
    EXPECT_EQ(guests->size(), 5u + static_cast<std::size_t>(made));
    std::set<std::string> ids;
    for (const auto& g : *guests)
        ids.insert(g.guest.id);
    EXPECT_EQ(ids.size(), guests->size()); // no id was handed out twice

    // Every change recorded one task with its own number and second.
    auto tasks = stallwick::testing::run(lab.tasks(100000));
    ASSERT_TRUE(tasks);
    const auto backups = stallwick::testing::run(lab.backups(std::nullopt));
    ASSERT_TRUE(backups);
    EXPECT_EQ(backups->backups.size(), 3u + static_cast<std::size_t>(made));
    EXPECT_EQ(tasks->size(), static_cast<std::size_t>(made) * 5);
    EXPECT_EQ(tasks->front().id, "mock-task-" + std::to_string(tasks->size()));
    EXPECT_EQ(tasks->front().started, k_seed_clock + static_cast<std::int64_t>(tasks->size()) + made);
}
