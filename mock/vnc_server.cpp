#include "mock/vnc_server.hpp"

#include "platform/text.hpp"
#include "provider-api/try.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

// Wire format (RFB 3.8, every number big-endian):
//   handshake  server "RFB 003.008\n", client 12 bytes; server [1, 1] (one
//              security type, None), client 1 byte; server u32 0 (OK);
//              client ClientInit (1 byte); server ServerInit: u16 width,
//              u16 height, 16 bytes pixel format, u32 name length, name.
//   messages   one type byte, then a body whose size the type fixes, except
//              SetEncodings (u16 count x 4 bytes) and ClientCutText (u32
//              length of text).

namespace stallwick::mock {

namespace {

using platform::TcpStream;
using Result = std::expected<void, std::error_code>;

constexpr std::uint16_t k_banner_rows = 40;
constexpr int k_square_reach = 5; // the click square is 11 x 11

struct Colour {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
};

constexpr std::array<Colour, 4> k_banner_colours = {
    Colour { 200, 60, 60 },
    Colour { 60, 200, 60 },
    Colour { 60, 60, 200 },
    Colour { 200, 200, 60 },
};
constexpr Colour k_white { 255, 255, 255 };

// 32 bits per pixel, depth 24, little-endian, true colour, 255 per channel,
// red at bit 0, green at 8, blue at 16: the bytes of a pixel read R, G, B, 0.
constexpr std::array<std::uint8_t, 16> k_pixel_format = { 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 0, 8, 16, 0, 0, 0 };

enum class MessageType : std::uint8_t {
    set_pixel_format = 0,
    set_encodings = 2,
    update_request = 3,
    key_event = 4,
    pointer_event = 5,
    client_cut_text = 6,
};

enum class Step { carry_on, stop };

// One connection's view of the picture.
struct ServerState {
    bool requested = false; // an incremental request waits for a change
    bool changed = true; // something visible changed since the last frame
    std::uint8_t buttons = 0;
    std::optional<Click> click;
};

std::uint16_t get_u16(std::span<const std::byte> at)
{
    return static_cast<std::uint16_t>(std::to_integer<unsigned>(at[0]) << 8 | std::to_integer<unsigned>(at[1]));
}

std::uint32_t get_u32(std::span<const std::byte> at)
{
    return std::uint32_t { get_u16(at) } << 16 | get_u16(at.subspan(2));
}

void put_u8(std::vector<std::byte>& out, std::uint8_t value)
{
    out.push_back(std::byte { value });
}

void put_u16(std::vector<std::byte>& out, std::uint16_t value)
{
    put_u8(out, static_cast<std::uint8_t>(value >> 8));
    put_u8(out, static_cast<std::uint8_t>(value));
}

void put_u32(std::vector<std::byte>& out, std::uint32_t value)
{
    put_u16(out, static_cast<std::uint16_t>(value >> 16));
    put_u16(out, static_cast<std::uint16_t>(value));
}

void put_text(std::vector<std::byte>& out, std::string_view text)
{
    for (char c : text)
        out.push_back(static_cast<std::byte>(c));
}

template <std::size_t N> std::expected<std::array<std::byte, N>, std::error_code> read_array(TcpStream& stream)
{
    std::array<std::byte, N> bytes {};
    SW_TRY(stream.read_exact(bytes));
    return bytes;
}

// Reads and drops `count` bytes through a small buffer, whatever `count` is.
Result skip(TcpStream& stream, std::uint64_t count)
{
    std::array<std::byte, 16384> chunk {};
    while (count > 0) {
        auto now = static_cast<std::size_t>(std::min<std::uint64_t>(count, chunk.size()));
        SW_TRY(stream.read_exact(std::span(chunk).first(now)));
        count -= now;
    }
    return {};
}

std::vector<std::byte> server_init(const std::string& name)
{
    std::vector<std::byte> out;
    put_u16(out, k_screen_width);
    put_u16(out, k_screen_height);
    for (auto b : k_pixel_format)
        put_u8(out, b);
    put_u32(out, static_cast<std::uint32_t>(name.size()));
    put_text(out, name);
    return out;
}

Result handshake(TcpStream& stream, const std::string& name)
{
    std::vector<std::byte> version;
    put_text(version, "RFB 003.008\n");
    SW_TRY(stream.write_all(version));
    SW_TRY(read_array<12>(stream));

    const std::array security_types = { std::byte { 1 }, std::byte { 1 } };
    SW_TRY(stream.write_all(security_types));
    SW_TRY(read_array<1>(stream));

    const std::array<std::byte, 4> security_ok {};
    SW_TRY(stream.write_all(security_ok));
    SW_TRY(read_array<1>(stream)); // ClientInit; sharing is not ours to refuse

    return stream.write_all(server_init(name));
}

Colour pixel_colour(int row, int column, Colour banner)
{
    if (row < k_banner_rows)
        return banner;
    return Colour { 20, static_cast<std::uint8_t>(40 + row * 60 / k_screen_height),
        static_cast<std::uint8_t>(80 + column * 100 / k_screen_width) };
}

bool is_in_square(int row, int column, std::optional<Click> click)
{
    return click && std::abs(column - int { click->x }) <= k_square_reach
        && std::abs(row - int { click->y }) <= k_square_reach;
}

Result send_frame(TcpStream& stream, const SharedConsoleCounts& counts, ServerState& state)
{
    SW_TRY(fake_vnc_frame(stream, counts, state.click));
    state.requested = false;
    state.changed = false;
    return {};
}

Result answer_update_request(TcpStream& stream, const SharedConsoleCounts& counts, ServerState& state)
{
    auto body = SW_TRY(read_array<9>(stream)); // incremental flag, then an area we ignore
    bool incremental = body[0] != std::byte { 0 };
    if (!incremental || state.changed)
        return send_frame(stream, counts, state);
    state.requested = true;
    return {};
}

Result take_key_event(TcpStream& stream, SharedConsoleCounts& counts, ServerState& state)
{
    auto body = SW_TRY(read_array<7>(stream));
    if (body[0] == std::byte { 0 })
        return {};
    counts.add_key();
    state.changed = true;
    return {};
}

Result take_pointer_event(TcpStream& stream, SharedConsoleCounts& counts, ServerState& state)
{
    auto body = SW_TRY(read_array<5>(stream));
    auto mask = std::to_integer<std::uint8_t>(body[0]);
    counts.add_pointer_event();
    bool left_went_down = (mask & 1) != 0 && (state.buttons & 1) == 0;
    if (left_went_down) {
        counts.add_click();
        state.click = Click { get_u16(std::span(body).subspan(1)), get_u16(std::span(body).subspan(3)) };
        state.changed = true;
    }
    state.buttons = mask;
    return {};
}

Result answer_cut_text(TcpStream& stream)
{
    auto head = SW_TRY(read_array<7>(stream)); // 3 padding bytes, u32 length
    std::uint32_t length = get_u32(std::span(head).subspan(3));
    std::uint32_t kept = std::min(length, k_max_cut_text);

    std::vector<std::byte> answer;
    answer.reserve(8 + kept);
    put_u8(answer, 3);
    put_u8(answer, 0);
    put_u16(answer, 0);
    put_u32(answer, kept);
    answer.resize(8 + std::size_t { kept });
    auto text = std::span(answer).subspan(8);
    SW_TRY(stream.read_exact(text));
    // Only the first 1 MiB is answered, but the rest of the text is read and
    // dropped so that the next message starts where the client put it. The
    // whole message is read before answering: a client still busy writing a
    // long text could not take our answer yet.
    SW_TRY(skip(stream, length - kept));

    for (auto& b : text) {
        const auto c = static_cast<char>(std::to_integer<std::uint8_t>(b));
        b = std::byte { static_cast<std::uint8_t>(stallwick::text::ascii_to_upper(c)) };
    }
    return stream.write_all(answer);
}

std::expected<Step, std::error_code> handle_message(
    std::uint8_t type, TcpStream& stream, SharedConsoleCounts& counts, ServerState& state)
{
    switch (static_cast<MessageType>(type)) {
    case MessageType::set_pixel_format:
        SW_TRY(skip(stream, 19)); // we keep our own format
        return Step::carry_on;
    case MessageType::set_encodings: {
        auto head = SW_TRY(read_array<3>(stream)); // padding, u16 count
        SW_TRY(skip(stream, std::uint64_t { get_u16(std::span(head).subspan(1)) } * 4)); // frames are always Raw
        return Step::carry_on;
    }
    case MessageType::update_request:
        SW_TRY(answer_update_request(stream, counts, state));
        return Step::carry_on;
    case MessageType::key_event:
        SW_TRY(take_key_event(stream, counts, state));
        return Step::carry_on;
    case MessageType::pointer_event:
        SW_TRY(take_pointer_event(stream, counts, state));
        return Step::carry_on;
    case MessageType::client_cut_text:
        SW_TRY(answer_cut_text(stream));
        return Step::carry_on;
    }
    return Step::stop;
}

Result serve(TcpStream& stream, SharedConsoleCounts& counts, const std::string& name)
{
    SW_TRY(handshake(stream, name));
    ServerState state;
    for (;;) {
        auto type = SW_TRY(read_array<1>(stream));
        auto step = SW_TRY(handle_message(std::to_integer<std::uint8_t>(type[0]), stream, counts, state));
        if (step == Step::stop)
            return {};
        if (state.requested && state.changed)
            SW_TRY(send_frame(stream, counts, state));
    }
}

} // namespace

// The thread owns everything it is given.
// NOLINTBEGIN(performance-unnecessary-value-param)
void fake_vnc_server(
    std::string name, platform::TcpStream stream, std::shared_ptr<SharedConsoleCounts> counts, std::stop_token stop)
// NOLINTEND(performance-unnecessary-value-param)
{
    {
        // A stop shuts the socket, so the blocked read or write returns at once; the callback
        // is gone before the stream is closed.
        const std::stop_callback on_stop(stop, [&stream] { stream.shutdown_both(); });
        // Failures only end the connection; nobody is waiting for an answer.
        (void)serve(stream, *counts, name);
    }
    stream.close();
    counts.reset();
}

std::expected<void, std::error_code> fake_vnc_frame(
    platform::TcpStream& stream, const SharedConsoleCounts& counts, std::optional<Click> click)
{
    std::vector<std::byte> frame;
    frame.reserve(k_frame_bytes);
    put_u8(frame, 0); // FramebufferUpdate
    put_u8(frame, 0);
    put_u16(frame, 1); // one rectangle: the whole screen, Raw
    put_u16(frame, 0);
    put_u16(frame, 0);
    put_u16(frame, k_screen_width);
    put_u16(frame, k_screen_height);
    put_u32(frame, 0);

    Colour banner = k_banner_colours[counts.read().keys % k_banner_colours.size()];
    for (int row = 0; row < k_screen_height; ++row) {
        for (int column = 0; column < k_screen_width; ++column) {
            Colour colour = is_in_square(row, column, click) ? k_white : pixel_colour(row, column, banner);
            put_u8(frame, colour.red);
            put_u8(frame, colour.green);
            put_u8(frame, colour.blue);
            put_u8(frame, 0);
        }
    }
    return stream.write_all(frame);
}

} // namespace stallwick::mock
