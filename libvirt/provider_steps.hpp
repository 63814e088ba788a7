#pragma once

// Shared by the libvirt provider's source files: how long each kind of virsh run may take,
// and a run's outcome without its output.

#include "provider-api/error.hpp"

#include <chrono>
#include <expected>
#include <string>

namespace stallwick::libvirt {

inline constexpr std::chrono::seconds k_read_limit(40);
inline constexpr std::chrono::seconds k_change_limit(900);
inline constexpr std::chrono::seconds k_copy_limit(3600);

using Outcome = std::expected<void, provider::ProviderError>;

inline Outcome outcome_of(const std::expected<std::string, provider::ProviderError>& ran)
{
    if (!ran)
        return std::unexpected(ran.error());
    return {};
}

} // namespace stallwick::libvirt
