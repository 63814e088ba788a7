// ZRLE (encoding 16): length u32, then that many bytes of one zlib stream
// that continues across every ZRLE rectangle of the connection. Inflated, the
// rectangle is 64 x 64 tiles (rows of tiles top to bottom, each left to
// right; the last column and row narrower or lower), each a subencoding
// byte u and then, with CPIXEL = 3 bytes red, green, blue:
//
//   0          raw: w x h CPIXELs
//   1          solid: one CPIXEL
//   2..16      packed palette: u CPIXELs, then each row's indices packed
//              from the top bit down, 1 bit (u = 2), 2 (3..4) or 4 (5..16);
//              every row starts on a new byte
//   128        plain run-length: runs of CPIXEL + length until the tile is full
//   130..255   palette run-length: u - 128 CPIXELs, then runs: a byte whose
//              low 7 bits index the palette; with the top bit set a length
//              follows, else the run is one pixel
//
// A run's length is 1 plus the sum of its length bytes, a 255 meaning that
// another byte follows. Limits against hostile servers: the compressed
// length is at most 64 MiB and is read as it arrives, and the inflated data
// may not outgrow what the rectangle's tiles could need (P below) by more
// than about 64 KiB. Data left after the last tile is ignored.

#include "console/vnc_decoders.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>
#include <zlib.h>

namespace stallwick::console {

namespace {

constexpr std::uint32_t k_max_compressed = 64u << 20;
constexpr std::size_t k_first_buffer_cap = 4'194'240;
constexpr std::size_t k_growth = 65'536;
constexpr std::size_t k_ceiling_slack = 65'600;
constexpr std::size_t k_read_piece = 65'536;

VncError unpack_failure()
{
    return VncError::other("The VNC server sent ZRLE data that could not be unpacked.");
}

// The inflated bytes of one rectangle, taken from the front.
class TileData {
public:
    explicit TileData(std::span<const std::uint8_t> bytes)
        : m_rest(bytes)
    {
    }
    // The next n bytes, or nothing when fewer are left.
    const std::uint8_t* take(std::size_t n)
    {
        if (n > m_rest.size())
            return nullptr;
        const std::uint8_t* at = m_rest.data();
        m_rest = m_rest.subspan(n);
        return at;
    }

private:
    std::span<const std::uint8_t> m_rest;
};

struct Tile {
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    std::array<std::uint8_t, 64 * 64 * 3> pixels {};
};

void fill_tile(Tile& tile, const std::uint8_t* cpixel, std::size_t from, std::size_t count)
{
    for (std::size_t i = from; i < from + count; ++i)
        std::memcpy(&tile.pixels[i * 3], cpixel, 3);
}

bool read_packed_palette(TileData& data, Tile& tile, std::uint32_t size)
{
    const std::uint8_t* palette = data.take(std::size_t { size } * 3);
    if (!palette)
        return false;
    const std::uint32_t bits = size == 2 ? 1 : size <= 4 ? 2 : 4;
    const std::uint32_t row_bytes = (tile.w * bits + 7) / 8;
    for (std::uint32_t y = 0; y < tile.h; ++y) {
        const std::uint8_t* row = data.take(row_bytes);
        if (!row)
            return false;
        for (std::uint32_t x = 0; x < tile.w; ++x) {
            const std::uint32_t bit = x * bits;
            const std::uint32_t index = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
            if (index >= size)
                return false;
            fill_tile(tile, palette + index * 3, std::size_t { y } * tile.w + x, 1);
        }
    }
    return true;
}

// A run's length, refused when it reaches past the `left` pixels of the tile.
std::optional<std::size_t> read_run_length(TileData& data, std::size_t left)
{
    std::size_t length = 1;
    for (;;) {
        const std::uint8_t* b = data.take(1);
        if (!b)
            return std::nullopt;
        length += *b;
        if (length > left)
            return std::nullopt;
        if (*b != 255)
            return length;
    }
}

bool read_plain_runs(TileData& data, Tile& tile)
{
    const std::size_t total = std::size_t { tile.w } * tile.h;
    for (std::size_t at = 0; at < total;) {
        const std::uint8_t* cpixel = data.take(3);
        if (!cpixel)
            return false;
        auto length = read_run_length(data, total - at);
        if (!length)
            return false;
        fill_tile(tile, cpixel, at, *length);
        at += *length;
    }
    return true;
}

bool read_palette_runs(TileData& data, Tile& tile, std::uint32_t size)
{
    const std::uint8_t* palette = data.take(std::size_t { size } * 3);
    if (!palette)
        return false;
    const std::size_t total = std::size_t { tile.w } * tile.h;
    for (std::size_t at = 0; at < total;) {
        const std::uint8_t* head = data.take(1);
        if (!head)
            return false;
        const std::uint32_t index = *head & 127;
        if (index >= size)
            return false;
        std::size_t length = 1;
        if (*head & 128) {
            auto read = read_run_length(data, total - at);
            if (!read)
                return false;
            length = *read;
        }
        fill_tile(tile, palette + index * 3, at, length);
        at += length;
    }
    return true;
}

bool read_tile(TileData& data, Tile& tile)
{
    const std::uint8_t* head = data.take(1);
    if (!head)
        return false;
    const std::uint32_t u = *head;
    const std::size_t total = std::size_t { tile.w } * tile.h;
    if (u == 0) {
        const std::uint8_t* raw = data.take(total * 3);
        if (!raw)
            return false;
        std::memcpy(tile.pixels.data(), raw, total * 3);
        return true;
    }
    if (u == 1) {
        const std::uint8_t* cpixel = data.take(3);
        if (!cpixel)
            return false;
        fill_tile(tile, cpixel, 0, total);
        return true;
    }
    if (u <= 16)
        return read_packed_palette(data, tile, u);
    if (u == 128)
        return read_plain_runs(data, tile);
    if (u >= 130)
        return read_palette_runs(data, tile, u - 128);
    return false;
}

void write_tile(VncFramebuffer& framebuffer, std::uint32_t x, std::uint32_t y, const Tile& tile)
{
    for (std::uint32_t row = 0; row < tile.h; ++row) {
        std::uint8_t* out = framebuffer.at(x, y + row);
        const std::uint8_t* in = &tile.pixels[std::size_t { row } * tile.w * 3];
        for (std::uint32_t column = 0; column < tile.w; ++column, out += 4, in += 3) {
            out[0] = in[0];
            out[1] = in[1];
            out[2] = in[2];
            out[3] = 255;
        }
    }
}

} // namespace

struct ZrleState {
    z_stream inflater {};
    bool ready = false;
    std::vector<std::uint8_t> compressed;
    std::vector<std::uint8_t> inflated;
    Tile tile;

    ZrleState() { ready = inflateInit(&inflater) == Z_OK; }
    ~ZrleState()
    {
        if (ready)
            inflateEnd(&inflater);
    }
    ZrleState(const ZrleState&) = delete;
    ZrleState& operator=(const ZrleState&) = delete;

    VncResult<void> read_compressed(VncByteSource& source, std::uint32_t length)
    {
        // Grows only as bytes arrive, so a length without its data costs nothing.
        compressed.clear();
        while (compressed.size() < length) {
            const std::size_t piece = std::min<std::size_t>(k_read_piece, length - compressed.size());
            const std::size_t at = compressed.size();
            compressed.resize(at + piece);
            if (auto done = source.read(std::span(compressed).subspan(at)); !done)
                return done;
        }
        return {};
    }

    // Inflates `compressed`; the number of bytes produced.
    VncResult<std::size_t> inflate_all(std::size_t need)
    {
        if (!ready)
            return std::unexpected(unpack_failure());
        inflated.resize(std::min(need, k_first_buffer_cap) + 64);
        std::size_t produced = 0;
        inflater.next_in = compressed.data();
        inflater.avail_in = static_cast<uInt>(compressed.size());
        for (;;) {
            if (produced == inflated.size()) {
                if (inflated.size() > need + k_ceiling_slack)
                    return std::unexpected(unpack_failure());
                inflated.resize(inflated.size() + k_growth);
            }
            const uInt room = static_cast<uInt>(inflated.size() - produced);
            const uInt input_before = inflater.avail_in;
            inflater.next_out = inflated.data() + produced;
            inflater.avail_out = room;
            const int rc = inflate(&inflater, Z_SYNC_FLUSH);
            const std::size_t made = room - inflater.avail_out;
            produced += made;
            const bool moved = made > 0 || inflater.avail_in != input_before;
            if ((rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) || !moved) {
                if (inflater.avail_in == 0 && produced < inflated.size() && input_before == 0)
                    return produced; // nothing was given to inflate
                return std::unexpected(unpack_failure());
            }
            if (inflater.avail_in == 0 && produced < inflated.size())
                return produced;
        }
    }
};

ZrleDecoder::ZrleDecoder()
    : m_state(std::make_unique<ZrleState>())
{
}
ZrleDecoder::ZrleDecoder(ZrleDecoder&&) noexcept = default;
ZrleDecoder& ZrleDecoder::operator=(ZrleDecoder&&) noexcept = default;
ZrleDecoder::~ZrleDecoder() = default;

VncResult<void> ZrleDecoder::decode(VncByteSource& source, VncFramebuffer& framebuffer, const VncRect& rect)
{
    if (!framebuffer.contains(rect))
        return std::unexpected(rectangle_outside_desktop());
    auto length = read_u32(source);
    if (!length)
        return std::unexpected(std::move(length).error());
    if (*length > k_max_compressed)
        return std::unexpected(VncError::other("The VNC server sent a ZRLE block that is too long."));
    if (auto done = m_state->read_compressed(source, *length); !done)
        return done;
    const std::size_t columns = (std::size_t { rect.w } + 63) / 64;
    const std::size_t rows = (std::size_t { rect.h } + 63) / 64;
    const std::size_t need = 3 * std::size_t { rect.w } * rect.h + 382 * columns * rows;
    auto produced = m_state->inflate_all(need);
    if (!produced)
        return std::unexpected(std::move(produced).error());
    TileData data(std::span(m_state->inflated).first(*produced));
    Tile& tile = m_state->tile;
    for (std::uint32_t ty = 0; ty < rect.h; ty += 64) {
        for (std::uint32_t tx = 0; tx < rect.w; tx += 64) {
            tile.w = std::min<std::uint32_t>(64, rect.w - tx);
            tile.h = std::min<std::uint32_t>(64, rect.h - ty);
            if (!read_tile(data, tile))
                return std::unexpected(unpack_failure());
            write_tile(framebuffer, rect.x + tx, rect.y + ty, tile);
        }
    }
    return {};
}

} // namespace stallwick::console
