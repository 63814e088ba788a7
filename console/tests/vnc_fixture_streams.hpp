#pragma once

// The recorded update streams of a busy 1920x1080 desktop (bench/vnc-decode/fixtures, made
// by its `record` from Xvnc): ZRLE and Hextile, and the SHA-256 of the picture after each
// update, taken from the server's own Raw stream.

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace stallwick::console::testing {

struct RecordedStream {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint32_t updates = 0;
    std::vector<std::uint8_t> messages; // FramebufferUpdate messages, each from its type byte on
};

inline std::filesystem::path fixture_folder()
{
    return STALLWICK_VNC_FIXTURES;
}

// "zrle" or "hextile"; fails the test when the file cannot be read.
inline std::optional<RecordedStream> recorded_stream(const std::string& name)
{
    const auto file = fixture_folder() / (name + ".rfb.gz");
    gzFile in = gzopen(file.c_str(), "rb");
    if (!in) {
        ADD_FAILURE() << "cannot open " << file;
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> piece(1 << 20);
    int n = 0;
    while ((n = gzread(in, piece.data(), static_cast<unsigned>(piece.size()))) > 0)
        bytes.insert(bytes.end(), piece.begin(), piece.begin() + n);
    gzclose(in);
    if (n < 0 || bytes.size() < 12 || std::memcmp(bytes.data(), "SWVU", 4) != 0) {
        ADD_FAILURE() << file << " is not a recorded stream";
        return std::nullopt;
    }
    RecordedStream stream;
    stream.width = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
    stream.height = static_cast<std::uint16_t>(bytes[6] << 8 | bytes[7]);
    stream.updates = std::uint32_t { bytes[8] } << 24 | std::uint32_t { bytes[9] } << 16
        | std::uint32_t { bytes[10] } << 8 | bytes[11];
    stream.messages.assign(bytes.begin() + 12, bytes.end());
    return stream;
}

inline std::vector<std::string> recorded_digests()
{
    std::vector<std::string> out;
    std::ifstream in(fixture_folder() / "pictures.sha256");
    std::string line;
    while (std::getline(in, line))
        out.push_back(line.substr(0, 64));
    return out;
}

inline std::string sha256_hex(std::span<const std::uint8_t> bytes)
{
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest {};
    SHA256(bytes.data(), bytes.size(), digest.data());
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : digest) {
        out.push_back(k_hex[c >> 4]);
        out.push_back(k_hex[c & 15]);
    }
    return out;
}

} // namespace stallwick::console::testing
