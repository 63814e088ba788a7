// Decodes the recorded ZRLE and Hextile update streams of a busy 1920 x 1080 desktop
// (fixtures/, made once by `record` from Xvnc) and compares each with the time to copy the
// same number of raw pixels through far more memory than the caches hold, the memory-bandwidth
// floor (the same copy kept in cache is shown beside it). ZRLE is shown whole and after
// inflating: its time less the time the same blocks take to inflate alone (with zlib and,
// where built in, ISA-L). Each figure is the fastest of the rounds. Because "after inflating"
// is a difference of two times and the machine's load moves between them, the ratios to the
// floor are also taken round by round, each round timing the decoder, the inflating and the
// floor one right after the other, and their median is the figure to judge by. The first
// round also checks every picture against the checksums the recording took from the
// server's own Raw stream.
//
//   vnc-decode [--rounds N] [--fixtures FOLDER]

#include "bench/common/memory_floor.hpp"
#include "console/inflate_stream.hpp"
#include "console/vnc_screen.hpp"
#include "libvncclient_peer.hpp"

#include <malloc.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace stallwick::console;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

struct Stream {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint32_t updates = 0;
    Bytes messages; // the FramebufferUpdate messages, each from its type byte on
};

std::optional<Bytes> gunzip(const std::filesystem::path& file)
{
    gzFile in = gzopen(file.c_str(), "rb");
    if (!in)
        return std::nullopt;
    Bytes out;
    std::vector<std::uint8_t> piece(1 << 20);
    for (;;) {
        const int n = gzread(in, piece.data(), static_cast<unsigned>(piece.size()));
        if (n < 0) {
            gzclose(in);
            return std::nullopt;
        }
        if (n == 0)
            break;
        out.insert(out.end(), piece.begin(), piece.begin() + n);
    }
    gzclose(in);
    return out;
}

std::optional<Stream> load(const std::filesystem::path& file)
{
    auto bytes = gunzip(file);
    if (!bytes || bytes->size() < 12 || std::memcmp(bytes->data(), "SWVU", 4) != 0)
        return std::nullopt;
    const auto& b = *bytes;
    Stream stream;
    stream.width = static_cast<std::uint16_t>(b[4] << 8 | b[5]);
    stream.height = static_cast<std::uint16_t>(b[6] << 8 | b[7]);
    stream.updates = std::uint32_t { b[8] } << 24 | std::uint32_t { b[9] } << 16 | std::uint32_t { b[10] } << 8 | b[11];
    stream.messages.assign(b.begin() + 12, b.end());
    return stream;
}

std::vector<std::string> load_digests(const std::filesystem::path& file)
{
    std::vector<std::string> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line.substr(0, 64));
    return out;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes)
{
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest {};
    SHA256(bytes.data(), bytes.size(), digest.data());
    std::string out;
    for (unsigned char c : digest) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

struct Decoded {
    double seconds = 0;
    std::uint64_t pixels = 0;
    bool pictures_match = true;
};

// Decodes the whole stream into a fresh screen; with digests, checks each picture; with
// `ends`, notes where each update message ends.
Decoded decode(const Stream& stream, const std::vector<std::string>* digests, std::vector<std::size_t>* ends = nullptr)
{
    VncScreen screen;
    if (!screen.framebuffer.set_size(stream.width, stream.height))
        std::abort();
    Decoded decoded;
    MemoryByteSource source(stream.messages);
    const auto started = Clock::now();
    for (std::uint32_t i = 0; i < stream.updates; ++i) {
        auto type = read_u8(source);
        auto outcome = type && *type == 0 ? read_framebuffer_update(source, screen)
                                          : VncResult<VncUpdateOutcome>(std::unexpected(VncError::other("no update")));
        if (!outcome) {
            std::fprintf(stderr, "vnc-decode: update %u: %s\n", i, outcome.error().text.c_str());
            std::exit(1);
        }
        decoded.pixels += outcome->drawn_pixels;
        if (ends)
            ends->push_back(stream.messages.size() - source.remaining());
        if (digests && (i >= digests->size() || sha256_hex(screen.framebuffer.pixels()) != (*digests)[i]))
            decoded.pictures_match = false;
    }
    decoded.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return decoded;
}

// The ZRLE blocks of the stream, inflated alone with one stream as the client does.
double inflate_alone(const Stream& stream, InflateEngine engine)
{
    std::vector<std::pair<std::size_t, std::size_t>> blocks; // offset, length
    const Bytes& m = stream.messages;
    std::size_t at = 0;
    const auto u16 = [&](std::size_t i) { return std::size_t { m[i] } << 8 | m[i + 1]; };
    for (std::uint32_t i = 0; i < stream.updates; ++i) {
        const std::size_t rects = u16(at + 2);
        at += 4;
        for (std::size_t r = 0; r < rects; ++r) {
            const std::size_t w = u16(at + 4);
            const std::size_t h = u16(at + 6);
            const std::uint32_t encoding = static_cast<std::uint32_t>(u16(at + 8) << 16 | u16(at + 10));
            at += 12;
            if (encoding == 0) {
                at += w * h * 4;
                continue;
            }
            const std::size_t length = u16(at) << 16 | u16(at + 2);
            blocks.emplace_back(at + 4, length);
            at += 4 + length;
        }
    }
    InflateStream inflater(engine);
    Bytes out(std::size_t { stream.width } * stream.height * 3 + 1'000'000);
    const auto started = Clock::now();
    for (auto [offset, length] : blocks) {
        std::span<const std::uint8_t> in(m.data() + offset, length);
        while (!in.empty()) {
            const auto step = inflater.inflate(in, out);
            if (step.status == InflateStream::Status::failed || (step.consumed == 0 && step.produced == 0))
                std::abort();
            in = in.subspan(step.consumed);
        }
    }
    return std::chrono::duration<double>(Clock::now() - started).count();
}

// Copying `pixels` raw pixels a frame at a time between the same two frame buffers: they stay
// in the processor's caches, so this runs faster than memory allows. Shown for comparison.
double copy_in_cache(const Stream& stream, std::uint64_t pixels)
{
    const std::size_t frame = std::size_t { stream.width } * stream.height * 4;
    static Bytes from(frame, 0x5a);
    static Bytes to(frame, 0);
    std::uint64_t left = pixels * 4;
    const auto started = Clock::now();
    while (left > 0) {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, frame));
        std::memcpy(to.data(), from.data(), piece);
        left -= piece;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (to[0] != 0x5a)
        std::abort();
    return seconds;
}

// The same copy cycling through 256 MiB on each side: the floor a decoder writing a real
// frame buffer is measured against.
double copy_out_of_cache(const Stream& stream, std::uint64_t pixels)
{
    static stallwick::bench::OutOfCacheCopy floor(std::size_t { 256 } << 20);
    return floor.seconds(pixels * 4, std::size_t { stream.width } * stream.height * 4);
}

template <class Work> double fastest(int rounds, Work work)
{
    double best = 1e30;
    for (int i = 0; i < rounds; ++i)
        best = std::min(best, work());
    return best;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Ratios to the floor measured round by round: the decoder's time (less the inflating, for
// ZRLE) over the floor's time taken right beside it, so a change of load between figures
// moves both sides of each ratio.
struct RoundRatios {
    std::vector<double> zrle_after_inflating;
    std::vector<double> hextile;
    std::vector<double> floor_ms; // Hextile's floor of each round
    std::vector<double> hextile_ms;
};

void print_ratios(const char* what, const std::vector<double>& ratios)
{
    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("%-22s median %5.2f  (lowest %.2f, highest %.2f, %zu rounds)\n", what, median(ratios), *low, *high,
        ratios.size());
}

void print_line(const char* what, std::uint64_t pixels, double seconds, double copy_seconds)
{
    std::printf("%-22s %9.3f ms  %8.1f megapixels/s  ratio to floor %6.2f\n", what, seconds * 1e3,
        double(pixels) / seconds / 1e6, seconds / copy_seconds);
}

} // namespace

int main(int argc, char** argv)
{
    // A connection keeps its buffers; so that each round's fresh decoder reuses the memory of
    // the one before instead of faulting in new pages, large blocks stay on the heap.
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
    int rounds = 20;
    std::filesystem::path fixtures = STALLWICK_VNC_FIXTURES;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--fixtures") == 0)
            fixtures = argv[i + 1];
    }
    auto zrle = load(fixtures / "zrle.rfb.gz");
    auto hextile = load(fixtures / "hextile.rfb.gz");
    const auto digests = load_digests(fixtures / "pictures.sha256");
    if (!zrle || !hextile) {
        std::fprintf(stderr, "vnc-decode: the fixtures in %s cannot be read\n", fixtures.c_str());
        return 1;
    }

    std::vector<std::size_t> zrle_ends;
    std::vector<std::size_t> hextile_ends;
    const Decoded zrle_checked = decode(*zrle, &digests, &zrle_ends);
    const Decoded hextile_checked = decode(*hextile, &digests, &hextile_ends);
    if (!zrle_checked.pictures_match || !hextile_checked.pictures_match) {
        std::fprintf(stderr, "vnc-decode: a decoded picture differs from the server's (ZRLE %s, Hextile %s)\n",
            zrle_checked.pictures_match ? "right" : "wrong", hextile_checked.pictures_match ? "right" : "wrong");
        return 1;
    }

    const double zrle_seconds = fastest(rounds, [&] { return decode(*zrle, nullptr).seconds; });
    const InflateEngine engine = default_inflate_engine();
    const double inflate_seconds = fastest(rounds, [&] { return inflate_alone(*zrle, engine); });
    const double zlib_seconds = fastest(rounds, [&] { return inflate_alone(*zrle, InflateEngine::zlib); });
    const bool have_isal = inflate_engine_available(InflateEngine::isal);
    const double isal_seconds
        = have_isal ? fastest(rounds, [&] { return inflate_alone(*zrle, InflateEngine::isal); }) : 0.0;
    const double hextile_seconds = fastest(rounds, [&] { return decode(*hextile, nullptr).seconds; });
    const double zrle_copy = fastest(rounds, [&] { return copy_out_of_cache(*zrle, zrle_checked.pixels); });
    const double hextile_copy = fastest(rounds, [&] { return copy_out_of_cache(*hextile, hextile_checked.pixels); });
    const double zrle_cached = fastest(rounds, [&] { return copy_in_cache(*zrle, zrle_checked.pixels); });
    const double hextile_cached = fastest(rounds, [&] { return copy_in_cache(*hextile, hextile_checked.pixels); });

    RoundRatios round_ratios;
    for (int i = 0; i < rounds; ++i) {
        const double zrle_floor = copy_out_of_cache(*zrle, zrle_checked.pixels);
        const double zrle_whole = decode(*zrle, nullptr).seconds;
        const double inflating = inflate_alone(*zrle, engine);
        round_ratios.zrle_after_inflating.push_back((zrle_whole - inflating) / zrle_floor);
        const double hextile_floor = copy_out_of_cache(*hextile, hextile_checked.pixels);
        const double hextile_whole = decode(*hextile, nullptr).seconds;
        round_ratios.hextile.push_back(hextile_whole / hextile_floor);
        round_ratios.floor_ms.push_back(hextile_floor * 1e3);
        round_ratios.hextile_ms.push_back(hextile_whole * 1e3);
    }

    // The peer: checked once against the same checksums, then timed like ours.
    const bool have_peer = libvncclient_available();
    double zrle_peer = 0;
    double hextile_peer = 0;
    if (have_peer) {
        const std::function<bool(std::size_t, std::span<const std::uint8_t>)> check
            = [&](std::size_t i, std::span<const std::uint8_t> picture) {
                  // Our frame buffer keeps the unused fourth byte at 255; libvncclient leaves it at 0.
                  Bytes opaque(picture.begin(), picture.end());
                  for (std::size_t at = 3; at < opaque.size(); at += 4)
                      opaque[at] = 255;
                  return i < digests.size() && sha256_hex(opaque) == digests[i];
              };
        const bool zrle_right
            = decode_with_libvncclient(zrle->width, zrle->height, zrle->messages, zrle_ends, &check).pictures_match;
        const bool hextile_right
            = decode_with_libvncclient(hextile->width, hextile->height, hextile->messages, hextile_ends, &check)
                  .pictures_match;
        if (!zrle_right || !hextile_right) {
            std::fprintf(stderr, "vnc-decode: libvncclient's pictures differ from the server's (ZRLE %s, Hextile %s)\n",
                zrle_right ? "right" : "wrong", hextile_right ? "right" : "wrong");
            return 1;
        }
        zrle_peer = fastest(rounds, [&] {
            return decode_with_libvncclient(zrle->width, zrle->height, zrle->messages, zrle_ends, nullptr).seconds;
        });
        hextile_peer = fastest(rounds, [&] {
            return decode_with_libvncclient(hextile->width, hextile->height, hextile->messages, hextile_ends, nullptr)
                .seconds;
        });
    }

    std::printf("%u updates of %ux%u, %.1f megapixels (ZRLE) and %.1f megapixels (Hextile); fastest of %d rounds\n",
        zrle->updates, zrle->width, zrle->height, double(zrle_checked.pixels) / 1e6,
        double(hextile_checked.pixels) / 1e6, rounds);
    std::printf("ratios are to the floor: copying the same pixels through 256 MiB (out of cache)\n");
    print_line("floor (ZRLE's pixels)", zrle_checked.pixels, zrle_copy, zrle_copy);
    print_line("  in-cache copy", zrle_checked.pixels, zrle_cached, zrle_copy);
    print_line("ZRLE", zrle_checked.pixels, zrle_seconds, zrle_copy);
    std::printf("ZRLE inflates with %s\n", inflate_engine_name(engine));
    print_line("  of which inflating", zrle_checked.pixels, inflate_seconds, zrle_copy);
    print_line(
        "  ZRLE after inflating", zrle_checked.pixels, std::max(zrle_seconds - inflate_seconds, 1e-9), zrle_copy);
    print_line("  inflating with zlib", zrle_checked.pixels, zlib_seconds, zrle_copy);
    if (have_isal) {
        print_line("  inflating with ISA-L", zrle_checked.pixels, isal_seconds, zrle_copy);
        std::printf("  ISA-L / zlib inflate time: %.2f\n", isal_seconds / zlib_seconds);
    }
    print_line("floor (Hextile's)", hextile_checked.pixels, hextile_copy, hextile_copy);
    print_line("  in-cache copy", hextile_checked.pixels, hextile_cached, hextile_copy);
    print_line("Hextile", hextile_checked.pixels, hextile_seconds, hextile_copy);
    std::printf("ratios to the floor round by round (goal: at most 3):\n");
    print_ratios("  ZRLE after inflating", round_ratios.zrle_after_inflating);
    print_ratios("  Hextile", round_ratios.hextile);
    std::printf("  (medians of the rounds: Hextile %.3f ms, its floor %.3f ms)\n", median(round_ratios.hextile_ms),
        median(round_ratios.floor_ms));
    if (have_peer) {
        print_line("libvncclient ZRLE", zrle_checked.pixels, zrle_peer, zrle_copy);
        print_line("libvncclient Hextile", hextile_checked.pixels, hextile_peer, hextile_copy);
        std::printf("speed over libvncclient: ZRLE %.2fx (goal: at least 1.5x), Hextile %.2fx (goal: above 1x)\n",
            zrle_peer / zrle_seconds, hextile_peer / hextile_seconds);
    }
    return 0;
}
