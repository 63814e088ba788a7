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

#include "console/inflate_stream.hpp"
#include "console/vnc_decoders.hpp"
#include "provider-api/try.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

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

// The inflated bytes of one rectangle, read from the front; every read
// checks that the bytes are there.
class TileData {
public:
    explicit TileData(std::span<const std::uint8_t> bytes)
        : m_at(bytes.data())
        , m_end(bytes.data() + bytes.size())
    {
    }
    bool has(std::size_t n) const { return n <= static_cast<std::size_t>(m_end - m_at); }
    // The next n bytes, or nothing when fewer are left.
    const std::uint8_t* take(std::size_t n)
    {
        if (!has(n))
            return nullptr;
        const std::uint8_t* at = m_at;
        m_at += n;
        return at;
    }

private:
    const std::uint8_t* m_at;
    const std::uint8_t* m_end;
};

// Where one tile's pixels go: its place in the framebuffer, row after row.
struct Tile {
    Pixel* first = nullptr; // the top-left pixel
    std::size_t stride = 0; // pixels from one row to the next
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    Pixel* row(std::uint32_t y) const { return first + y * stride; }
    std::size_t size() const { return std::size_t { w } * h; }
};

// Writes a tile's pixels in order, from its top-left corner on, across its rows.
class TileCursor {
public:
    explicit TileCursor(const Tile& tile)
        : m_row(tile.first)
        , m_stride(tile.stride)
        , m_w(tile.w)
        , m_rows_left(tile.h)
    {
    }
    void put(Pixel pixel)
    {
        m_row[m_x] = pixel;
        if (++m_x == m_w)
            next_row();
    }
    // `length` is at most what is left of the tile.
    void fill(std::size_t length, Pixel pixel)
    {
        while (length > 0) {
            const std::size_t here = std::min<std::size_t>(length, m_w - m_x);
            std::fill_n(m_row + m_x, here, pixel);
            length -= here;
            m_x += static_cast<std::uint32_t>(here);
            if (m_x == m_w)
                next_row();
        }
    }

private:
    // No row is pointed at past the tile's last one (which may be the frame buffer's).
    void next_row()
    {
        m_x = 0;
        if (--m_rows_left > 0)
            m_row += m_stride;
    }
    Pixel* m_row;
    std::size_t m_stride;
    std::uint32_t m_w;
    std::uint32_t m_rows_left;
    std::uint32_t m_x = 0;
};

Pixel cpixel(const std::uint8_t* p)
{
    return pixel_of(p[0], p[1], p[2]);
}

bool read_palette(TileData& data, std::uint32_t size, std::array<Pixel, 127>& palette)
{
    const std::uint8_t* bytes = data.take(std::size_t { size } * 3);
    if (!bytes)
        return false;
    for (std::uint32_t i = 0; i < size; ++i)
        palette[i] = cpixel(bytes + std::size_t { i } * 3);
    return true;
}

bool read_raw(TileData& data, const Tile& tile)
{
    const std::uint8_t* raw = data.take(tile.size() * 3);
    if (!raw)
        return false;
    // Four bytes at a time, the fourth (the next pixel's red) overwritten by alpha; the
    // tile's very last pixel has no byte after it.
    const Pixel opaque = pixel_of(0, 0, 0);
    for (std::uint32_t y = 0; y < tile.h; ++y) {
        Pixel* out = tile.row(y);
        const std::uint32_t four_byte_reads = y + 1 < tile.h ? tile.w : tile.w - 1;
        for (std::uint32_t x = 0; x < four_byte_reads; ++x, raw += 3) {
            Pixel p;
            std::memcpy(&p, raw, sizeof p);
            out[x] = p | opaque;
        }
        if (four_byte_reads < tile.w)
            out[tile.w - 1] = cpixel(raw);
    }
    return true;
}

// Rows of palette indices of `Bits` bits, packed from each byte's top bit down; every row
// starts on a new byte. Indices at or above the palette's size are gathered and refused
// per row (with two colours there are none).
template <std::uint32_t Bits>
bool read_packed_rows(
    const std::uint8_t* rows, const Tile& tile, const std::array<Pixel, 127>& palette, std::uint32_t size)
{
    constexpr std::uint32_t per_byte = 8 / Bits;
    constexpr std::uint32_t mask = (1u << Bits) - 1;
    const std::uint32_t whole_bytes = tile.w / per_byte;
    const std::uint32_t tail = tile.w % per_byte;
    const std::uint32_t row_bytes = whole_bytes + (tail != 0 ? 1 : 0);
    // With 1 and 2 bits a half byte stands for 4 or 2 pixels, looked up whole; `refused`
    // marks the half bytes that hold an index outside the palette.
    constexpr std::uint32_t per_half = per_byte / 2;
    std::array<std::array<Pixel, std::max<std::uint32_t>(per_half, 1)>, 16> halves {};
    std::uint32_t refused = 0;
    if constexpr (Bits < 4) {
        for (std::uint32_t half = 0; half < 16; ++half) {
            for (std::uint32_t k = 0; k < per_half; ++k) {
                const std::uint32_t index = (half >> (4 - Bits * (k + 1))) & mask;
                halves[half][k] = palette[index];
                refused |= static_cast<std::uint32_t>(index >= size) << half;
            }
        }
    }
    std::uint32_t bad = 0;
    for (std::uint32_t y = 0; y < tile.h; ++y, rows += row_bytes) {
        Pixel* out = tile.row(y);
        for (std::uint32_t b = 0; b < whole_bytes; ++b, out += per_byte) {
            const std::uint32_t byte = rows[b];
            if constexpr (Bits < 4) {
                bad |= (refused >> (byte >> 4)) | (refused >> (byte & 15));
                std::memcpy(out, halves[byte >> 4].data(), sizeof halves[0]);
                std::memcpy(out + per_half, halves[byte & 15].data(), sizeof halves[0]);
            } else {
                const std::uint32_t high = byte >> 4;
                const std::uint32_t low = byte & 15;
                bad |= static_cast<std::uint32_t>(high >= size) | static_cast<std::uint32_t>(low >= size);
                out[0] = palette[high];
                out[1] = palette[low];
            }
        }
        if (tail != 0) {
            const std::uint32_t byte = rows[whole_bytes];
            for (std::uint32_t k = 0; k < tail; ++k) {
                const std::uint32_t index = (byte >> (8 - Bits * (k + 1))) & mask;
                bad |= static_cast<std::uint32_t>(index >= size);
                out[k] = palette[index];
            }
        }
        if (bad & 1)
            return false;
    }
    return true;
}

bool read_packed_palette(TileData& data, const Tile& tile, std::uint32_t size)
{
    std::array<Pixel, 127> palette {};
    if (!read_palette(data, size, palette))
        return false;
    const std::uint32_t bits = size == 2 ? 1 : size <= 4 ? 2 : 4;
    const std::uint32_t row_bytes = (tile.w * bits + 7) / 8;
    const std::uint8_t* rows = data.take(std::size_t { row_bytes } * tile.h);
    if (!rows)
        return false;
    switch (bits) {
    case 1:
        return read_packed_rows<1>(rows, tile, palette, size);
    case 2:
        return read_packed_rows<2>(rows, tile, palette, size);
    default:
        return read_packed_rows<4>(rows, tile, palette, size);
    }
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

bool read_plain_runs(TileData& data, const Tile& tile)
{
    const std::size_t total = tile.size();
    TileCursor cursor(tile);
    for (std::size_t at = 0; at < total;) {
        const std::uint8_t* bytes = data.take(3);
        if (!bytes)
            return false;
        auto length = read_run_length(data, total - at);
        if (!length)
            return false;
        cursor.fill(*length, cpixel(bytes));
        at += *length;
    }
    return true;
}

bool read_palette_runs(TileData& data, const Tile& tile, std::uint32_t size)
{
    std::array<Pixel, 127> palette {};
    if (!read_palette(data, size, palette))
        return false;
    const std::size_t total = tile.size();
    TileCursor cursor(tile);
    for (std::size_t at = 0; at < total;) {
        const std::uint8_t* head = data.take(1);
        if (!head)
            return false;
        const std::uint32_t index = *head & 127;
        if (index >= size)
            return false;
        if (!(*head & 128)) {
            cursor.put(palette[index]);
            ++at;
            continue;
        }
        auto length = read_run_length(data, total - at);
        if (!length)
            return false;
        cursor.fill(*length, palette[index]);
        at += *length;
    }
    return true;
}

// Decodes one tile into its place; on failure the place may hold part of it.
bool read_tile(TileData& data, const Tile& tile)
{
    const std::uint8_t* head = data.take(1);
    if (!head)
        return false;
    const std::uint32_t u = *head;
    if (u == 0)
        return read_raw(data, tile);
    if (u == 1) {
        const std::uint8_t* bytes = data.take(3);
        if (!bytes)
            return false;
        const Pixel pixel = cpixel(bytes);
        for (std::uint32_t y = 0; y < tile.h; ++y)
            std::fill_n(tile.row(y), tile.w, pixel);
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

// Bytes whose room only grows, and whose new room is not cleared: the
// decoder writes every byte it reads back.
class ByteBuffer {
public:
    std::uint8_t* data() { return m_bytes.get(); }
    // Room for at least `size` bytes, keeping the first `kept` of them.
    void reserve(std::size_t size, std::size_t kept)
    {
        if (size <= m_room)
            return;
        const std::size_t room = std::max(size, m_room + m_room / 2);
        auto bytes = std::make_unique_for_overwrite<std::uint8_t[]>(room);
        if (kept > 0)
            std::memcpy(bytes.get(), m_bytes.get(), kept);
        m_bytes = std::move(bytes);
        m_room = room;
    }

private:
    std::unique_ptr<std::uint8_t[]> m_bytes;
    std::size_t m_room = 0;
};

} // namespace

struct ZrleState {
    InflateStream inflater;
    ByteBuffer compressed;
    std::size_t compressed_size = 0;
    ByteBuffer inflated;

    VncResult<void> read_compressed(VncByteSource& source, std::uint32_t length)
    {
        // Grows only as bytes arrive, so a length without its data costs nothing.
        compressed_size = 0;
        while (compressed_size < length) {
            const std::size_t piece = std::min<std::size_t>(k_read_piece, length - compressed_size);
            compressed.reserve(compressed_size + piece, compressed_size);
            if (auto done = source.read(std::span(compressed.data() + compressed_size, piece)); !done)
                return done;
            compressed_size += piece;
        }
        return {};
    }

    // Inflates `compressed`; the number of bytes produced. The output's
    // room starts from what the tiles need and grows in steps up to a
    // ceiling a little above that.
    VncResult<std::size_t> inflate_all(std::size_t need)
    {
        std::size_t room = std::min(need, k_first_buffer_cap) + 64;
        inflated.reserve(room, 0);
        std::size_t produced = 0;
        std::size_t taken = 0;
        for (;;) {
            if (produced == room) {
                if (room > need + k_ceiling_slack)
                    return std::unexpected(unpack_failure());
                room += k_growth;
                inflated.reserve(room, produced);
            }
            const bool input_left = taken < compressed_size;
            const auto step = inflater.inflate(std::span(compressed.data() + taken, compressed_size - taken),
                std::span(inflated.data() + produced, room - produced));
            produced += step.produced;
            taken += step.consumed;
            const bool moved = step.produced > 0 || step.consumed > 0;
            if (step.status == InflateStream::Status::failed || !moved) {
                if (!input_left && produced < room && step.status != InflateStream::Status::failed)
                    return produced; // nothing was given to inflate
                return std::unexpected(unpack_failure());
            }
            if (taken == compressed_size && produced < room)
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
    const auto length = SW_TRY(read_u32(source));
    if (length > k_max_compressed)
        return std::unexpected(VncError::other("The VNC server sent a ZRLE block that is too long."));
    SW_TRY(m_state->read_compressed(source, length));
    const std::size_t columns = (std::size_t { rect.w } + 63) / 64;
    const std::size_t rows = (std::size_t { rect.h } + 63) / 64;
    const std::size_t need = 3 * std::size_t { rect.w } * rect.h + 382 * columns * rows;
    const auto produced = SW_TRY(m_state->inflate_all(need));
    TileData data(std::span(m_state->inflated.data(), produced));
    for (std::uint32_t ty = 0; ty < rect.h; ty += 64) {
        for (std::uint32_t tx = 0; tx < rect.w; tx += 64) {
            const Tile tile { framebuffer.row(rect.x + tx, rect.y + ty), framebuffer.width(),
                std::min<std::uint32_t>(64, rect.w - tx), std::min<std::uint32_t>(64, rect.h - ty) };
            if (!read_tile(data, tile))
                return std::unexpected(unpack_failure());
        }
    }
    return {};
}

} // namespace stallwick::console
