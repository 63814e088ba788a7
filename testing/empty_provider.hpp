#pragma once

// A server with nothing on it, for tests and benchmarks to build their own on: empty
// lists, no capabilities, and not_found "nothing here" for whatever is asked for by name.
// Header only, so benchmarks built without the tests can use it too.

#include "provider-api/provider.hpp"

#include <string>
#include <utility>
#include <vector>

namespace stallwick::testing {

class EmptyProvider : public provider::Provider {
public:
    // `product` is the server's product name in its server info.
    explicit EmptyProvider(std::string product)
        : m_product(std::move(product))
    {
    }

    provider::ProviderKind kind() const override { return provider::ProviderKind::mock; }
    provider::Async<provider::ServerInfo> server_info() override
    {
        co_return provider::ServerInfo { provider::ProviderKind::mock, m_product, "1", std::nullopt };
    }
    boost::asio::awaitable<provider::CapabilityList> capabilities() override { co_return provider::CapabilityList {}; }
    provider::Async<std::vector<provider::Node>> nodes() override { co_return std::vector<provider::Node> {}; }
    provider::Async<std::vector<provider::Guest>> guests() override { co_return std::vector<provider::Guest> {}; }
    provider::Async<provider::Guest> guest(const provider::GuestRef&) override { co_return nothing(); }
    provider::Async<std::vector<provider::Storage>> storages() override { co_return std::vector<provider::Storage> {}; }
    provider::Async<provider::GuestConfig> config(const provider::GuestRef&) override { co_return nothing(); }
    provider::Async<std::vector<provider::Snapshot>> snapshots(const provider::GuestRef&) override
    {
        co_return nothing();
    }
    provider::Async<std::vector<provider::TaskInfo>> tasks(std::size_t) override { co_return nothing(); }
    provider::Async<provider::TaskInfo> task(const provider::TaskHandle&) override { co_return nothing(); }
    provider::Async<provider::ConsoleLink> console(const provider::GuestRef&) override { co_return nothing(); }
    provider::Async<provider::TaskHandle> power(const provider::GuestRef&, provider::PowerAction) override
    {
        co_return nothing();
    }
    provider::Async<provider::TaskHandle> snapshot_create(
        const provider::GuestRef&, const provider::SnapshotRequest&) override
    {
        co_return nothing();
    }
    provider::Async<provider::TaskHandle> snapshot_delete(const provider::GuestRef&, const std::string&) override
    {
        co_return nothing();
    }
    provider::Async<provider::TaskHandle> snapshot_rollback(const provider::GuestRef&, const std::string&) override
    {
        co_return nothing();
    }

protected:
    static std::unexpected<provider::ProviderError> nothing()
    {
        return std::unexpected(provider::ProviderError::not_found("nothing here"));
    }

private:
    std::string m_product;
};

} // namespace stallwick::testing
