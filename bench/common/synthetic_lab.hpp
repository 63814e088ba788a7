#pragma once

// A large synthetic lab for the benchmarks: each connection has 2 hosts, 4 stores and
// 200 guests, served from memory by a provider that lives only in the benchmarks.

#include "provider-api/provider.hpp"
#include "testing/empty_provider.hpp"

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <vector>

namespace stallwick::bench {

namespace asio = boost::asio;
using provider::Async;

constexpr int k_guests_each = 200;

struct Lab {
    std::vector<provider::Node> nodes;
    std::vector<provider::Guest> guests;
    std::vector<provider::Storage> storages;
};

// `guests` guests (the benchmarks' lab has k_guests_each; a check that a benchmark runs takes
// fewer).
inline Lab make_lab(int connection, int guests = k_guests_each)
{
    Lab lab;
    for (int n = 0; n < 2; ++n) {
        provider::Node node;
        node.name = fmt::format("host{}-{}", connection, n);
        node.status = provider::NodeStatus::online;
        node.cpu_count = 32;
        node.cpu_usage = 0.25 + n * 0.1;
        node.mem_used = 100ull << 30;
        node.mem_total = 256ull << 30;
        node.uptime = 86400ull * 40;
        lab.nodes.push_back(std::move(node));
        for (int s = 0; s < 2; ++s) {
            provider::Storage store;
            store.name = fmt::format("store{}", s);
            store.node = lab.nodes.back().name;
            store.kind = "zfspool";
            store.content = { "images", "rootdir" };
            store.active = true;
            store.shared = false;
            store.total = 4ull << 40;
            store.used = (1ull << 40) + s;
            lab.storages.push_back(std::move(store));
        }
    }
    for (int g = 0; g < guests; ++g) {
        provider::Guest guest;
        guest.guest = { lab.nodes[g % 2].name, g % 5 == 0 ? provider::GuestKind::container : provider::GuestKind::vm,
            std::to_string(100 + g) };
        guest.name = fmt::format("guest-{}-{}", connection, g);
        guest.state = g % 7 == 0 ? provider::PowerState::stopped() : provider::PowerState::running();
        guest.cpu_count = 4;
        guest.cpu_usage = 0.01 * (g % 100);
        guest.mem_used = (2ull << 30) + g;
        guest.mem_max = 8ull << 30;
        guest.disk_max = 64ull << 30;
        guest.net_in = 1000.5 * g;
        guest.net_out = 500.25 * g;
        guest.disk_read = 42.0;
        guest.disk_write = 17.0;
        guest.uptime = 3600ull * g;
        guest.tags = { "bench", g % 2 ? "odd" : "even" };
        lab.guests.push_back(std::move(guest));
    }
    return lab;
}

// Answers the lab's lists from memory; everything else is not found.
class SyntheticProvider final : public testing::EmptyProvider {
public:
    explicit SyntheticProvider(Lab lab)
        : EmptyProvider("synthetic")
        , m_lab(std::move(lab))
    {
    }

    Async<std::vector<provider::Node>> nodes() override { co_return m_lab.nodes; }
    Async<std::vector<provider::Guest>> guests() override
    {
        std::lock_guard lock(m_lock);
        co_return m_lab.guests;
    }
    Async<std::vector<provider::Storage>> storages() override { co_return m_lab.storages; }
    // Turns every running guest of this lab into a stopped one and back.
    void flip()
    {
        std::lock_guard lock(m_lock);
        for (auto& guest : m_lab.guests) {
            guest.state = guest.state == provider::PowerState::running() ? provider::PowerState::stopped()
                                                                         : provider::PowerState::running();
        }
    }

private:
    std::mutex m_lock;
    Lab m_lab;
};

} // namespace stallwick::bench
