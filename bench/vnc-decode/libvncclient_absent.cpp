// Built when libvncclient is not installed (or under the sanitizers): no peer row.
#include "libvncclient_peer.hpp"

#include <cstdlib>

bool libvncclient_available()
{
    return false;
}

PeerDecoded decode_with_libvncclient(std::uint16_t, std::uint16_t, std::span<const std::uint8_t>,
    std::span<const std::size_t>, const std::function<bool(std::size_t, std::span<const std::uint8_t>)>*)
{
    std::abort();
}
