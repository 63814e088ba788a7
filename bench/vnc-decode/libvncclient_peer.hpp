#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

struct PeerDecoded {
    double seconds = 0;
    bool pictures_match = true;
};

// Whether the benchmark was built with libvncclient.
bool libvncclient_available();

// Decodes the FramebufferUpdate messages (each ending at the offsets in `ends`) into a fresh
// client; `check`, when given, is shown each picture after its update.
PeerDecoded decode_with_libvncclient(std::uint16_t width, std::uint16_t height, std::span<const std::uint8_t> messages,
    std::span<const std::size_t> ends, const std::function<bool(std::size_t, std::span<const std::uint8_t>)>* check);
