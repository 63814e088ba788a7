// The start of an RFB connection as this client speaks it; every number is
// big-endian.
//
//   server: "RFB 003.00x\n"             client: the version it chose, same form
//   3.3:  server: security type u32 (0 = refused + reason, 1 = None, 2 = VNC)
//   3.7+: server: count u8 (0 = refused + reason), then count type bytes
//         client: the chosen type u8 (None whenever it is offered)
//   VNC:  server: 16-byte challenge     client: 16-byte DES answer
//   server: security result u32 (0 = ok): after VNC authentication always,
//           after None only in 3.8; a 3.8 failure carries a reason
//   client: ClientInit (shared flag 1)
//   server: ServerInit: width u16, height u16, pixel format (16 bytes),
//           name length u32, name
//   client: SetPixelFormat (R, G, B, unused bytes), SetEncodings, and a
//           FramebufferUpdateRequest for the whole desktop
//
// A reason is a length u32 and that many bytes, of which at most 4096 are
// read (the connection ends right after anyway). Before ServerInit a failed
// read or write ends the console with the I/O error's own text.

#include "console/vnc_auth.hpp"
#include "console/vnc_client.hpp"
#include "console/vnc_connection.hpp"
#include "console/vnc_text.hpp"
#include "platform/text.hpp"
#include "provider-api/try.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>

namespace stallwick::console {

namespace {

constexpr std::uint8_t k_security_none = 1;
constexpr std::uint8_t k_security_vnc = 2;
constexpr std::size_t k_max_name = 4096;
constexpr std::size_t k_max_reason = 4096;

template <class T> using Step = VncResult<T>;

VncError other(std::string text)
{
    return VncError::other(std::move(text));
}

// Reads and writes of the handshake, failing with the I/O error's text.
class HandshakeWire {
public:
    explicit HandshakeWire(VncWire& wire)
        : m_wire(wire)
    {
    }
    Step<void> read(std::span<std::uint8_t> into)
    {
        auto done = m_wire.read(into);
        if (!done)
            return std::unexpected(other(std::move(done).error().text));
        return {};
    }
    Step<void> write(std::span<const std::uint8_t> bytes)
    {
        auto done = m_wire.write(bytes);
        if (!done)
            return std::unexpected(other(std::move(done).error().text));
        return {};
    }
    Step<std::uint8_t> u8()
    {
        std::array<std::uint8_t, 1> b {};
        SW_TRY(read(b));
        return b[0];
    }
    Step<std::uint32_t> u32()
    {
        std::array<std::uint8_t, 4> b {};
        SW_TRY(read(b));
        return std::uint32_t { b[0] } << 24 | std::uint32_t { b[1] } << 16 | std::uint32_t { b[2] } << 8 | b[3];
    }
    VncWire& wire() { return m_wire; }

private:
    VncWire& m_wire;
};

// The greeting's characters; it is read as text with invalid UTF-8 replaced.
std::vector<std::string> characters_of(std::string_view text)
{
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = std::max<std::size_t>(text::utf8_sequence_length(text, at), 1);
        out.emplace_back(text.substr(at, length));
        at += length;
    }
    return out;
}

// Three characters as a decimal number, or none.
std::optional<int> decimal(const std::vector<std::string>& characters, std::size_t from)
{
    if (characters.size() < from + 3)
        return std::nullopt;
    int value = 0;
    for (std::size_t i = from; i < from + 3; ++i) {
        const std::string& c = characters[i];
        if (c.size() != 1 || !text::is_ascii_digit(c[0]))
            return std::nullopt;
        value = value * 10 + (c[0] - '0');
    }
    return value;
}

std::string refused(std::string_view reason)
{
    return fmt::format("The VNC server refused the connection: {}", reason);
}

// A reason of the server's; empty when it cannot be read.
std::string read_reason(HandshakeWire& wire)
{
    auto length = wire.u32();
    if (!length)
        return {};
    std::string bytes(std::min<std::size_t>(*length, k_max_reason), '\0');
    auto span = std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size());
    if (!wire.read(span))
        return {};
    return quoted_server_text(text::utf8_lossy_pieces(bytes));
}

Step<int> exchange_versions(HandshakeWire& wire)
{
    std::array<std::uint8_t, 12> greeting {};
    if (auto got = wire.read(greeting); !got)
        return std::unexpected(other(fmt::format("No answer from the VNC server: {}", got.error().text)));
    const int minor
        = SW_TRY(choose_rfb_minor(std::string_view(reinterpret_cast<const char*>(greeting.data()), greeting.size())));
    const std::string answer = fmt::format("RFB 003.{:03}\n", minor);
    SW_TRY(wire.write(std::span(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size())));
    return minor;
}

std::string offered_list(std::span<const std::uint8_t> types)
{
    std::string out = "[";
    for (std::size_t i = 0; i < types.size(); ++i)
        out += fmt::format("{}{}", i == 0 ? "" : ", ", types[i]);
    return out + "]";
}

Step<std::uint8_t> choose_security(HandshakeWire& wire, int minor)
{
    if (minor == 3) {
        const auto type = SW_TRY(wire.u32());
        if (type == 0)
            return std::unexpected(other(refused(read_reason(wire))));
        if (type != k_security_none && type != k_security_vnc)
            return std::unexpected(other(
                fmt::format("The VNC server asked for a kind of login this program does not have (type {}).", type)));
        return static_cast<std::uint8_t>(type);
    }
    const auto count = SW_TRY(wire.u8());
    if (count == 0)
        return std::unexpected(other(refused(read_reason(wire))));
    std::vector<std::uint8_t> types(count);
    SW_TRY(wire.read(types));
    const auto offers = [&](std::uint8_t type) { return std::ranges::find(types, type) != types.end(); };
    std::uint8_t chosen = 0;
    if (offers(k_security_none))
        chosen = k_security_none;
    else if (offers(k_security_vnc))
        chosen = k_security_vnc;
    else
        return std::unexpected(other(fmt::format("The VNC server only offers kinds of login this program does not "
                                                 "have (types {}). It has no login and the standard VNC password.",
            offered_list(types))));
    const std::array<std::uint8_t, 1> answer { chosen };
    SW_TRY(wire.write(answer));
    return chosen;
}

Step<void> read_security_result(HandshakeWire& wire, int minor, std::uint8_t chosen)
{
    const auto result = SW_TRY(wire.u32());
    if (result == 0)
        return {};
    const std::string reason = minor == 8 ? read_reason(wire) : std::string();
    if (chosen == k_security_none)
        return std::unexpected(other(refused(reason)));
    VncError error;
    error.kind = VncErrorKind::password_refused;
    error.text = reason.empty() ? std::string("The VNC password was not accepted.")
                                : fmt::format("The VNC password was not accepted ({}).", reason);
    return std::unexpected(std::move(error));
}

Step<void> sign_in(HandshakeWire& wire, int minor, const PasswordProvider& ask_password)
{
    const auto chosen = SW_TRY(choose_security(wire, minor));
    if (chosen == k_security_none) {
        if (minor != 8)
            return {};
        return read_security_result(wire, minor, chosen);
    }
    VncChallenge challenge {};
    SW_TRY(wire.read(challenge));
    std::optional<std::string> password = ask_password ? ask_password() : std::nullopt;
    if (!password)
        return std::unexpected(VncError { VncErrorKind::login_cancelled, std::string(k_vnc_password_missing) });
    const VncChallenge response = vnc_auth_response(*password, challenge);
    SW_TRY(wire.write(response));
    return read_security_result(wire, minor, chosen);
}

struct ServerInit {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::string name;
};

Step<ServerInit> read_server_init(HandshakeWire& wire)
{
    std::array<std::uint8_t, 24> head {};
    SW_TRY(wire.read(head));
    // The server's own pixel format (bytes 4 to 19) does not matter: SetPixelFormat sets ours.
    ServerInit init;
    init.width = static_cast<std::uint16_t>(head[0] << 8 | head[1]);
    init.height = static_cast<std::uint16_t>(head[2] << 8 | head[3]);
    const std::uint32_t length = std::uint32_t { head[20] } << 24 | std::uint32_t { head[21] } << 16
        | std::uint32_t { head[22] } << 8 | head[23];
    if (length > k_max_name)
        return std::unexpected(other("The VNC server sent a desktop name that is too long."));
    std::string name(length, '\0');
    SW_TRY(wire.read(std::span(reinterpret_cast<std::uint8_t*>(name.data()), name.size())));
    init.name = text::utf8_lossy_pieces(name);
    return init;
}

// Pixels as four bytes red, green, blue, unused: 32 bits, depth 24,
// little-endian true colour with red at bit 0, green at 8, blue at 16.
Step<void> set_pixel_format(VncConnection& connection)
{
    const std::array<std::uint8_t, 20> message { 0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 0, 8, 16, 0, 0, 0 };
    return vnc_send(connection, message);
}

Step<void> set_encodings(VncConnection& connection, std::span<const std::int32_t> encodings)
{
    std::vector<std::int32_t> all(encodings.begin(), encodings.end());
    all.push_back(k_encoding_extended_desktop_size);
    all.push_back(k_encoding_desktop_size);
    std::vector<std::uint8_t> message { 2, 0, static_cast<std::uint8_t>(all.size() >> 8),
        static_cast<std::uint8_t>(all.size()) };
    for (std::int32_t encoding : all) {
        const auto bits = static_cast<std::uint32_t>(encoding);
        for (int shift = 24; shift >= 0; shift -= 8)
            message.push_back(static_cast<std::uint8_t>(bits >> shift));
    }
    return vnc_send(connection, message);
}

} // namespace

VncResult<int> choose_rfb_minor(std::string_view greeting)
{
    if (greeting.size() != 12 || greeting.substr(0, 4) != "RFB " || greeting[11] != '\n')
        return std::unexpected(other("This is not a VNC server (no RFB greeting)."));
    const std::string text = text::utf8_lossy_pieces(greeting);
    const auto characters = characters_of(text);
    if (decimal(characters, 4) != 3)
        return std::unexpected(other(fmt::format(
            "The VNC server speaks a protocol version this program does not know ({}).", quoted_server_text(text))));
    const std::optional<int> minor
        = characters.size() > 7 && characters[7] == "." ? decimal(characters, 8) : std::nullopt;
    if (minor && *minor >= 8)
        return 8;
    if (minor == 7)
        return 7;
    // 3.4 to 3.6 and unreadable minors are not versions of the protocol; they are spoken as 3.3.
    return 3;
}

VncResult<VncConnection> vnc_handshake(platform::TcpStream& stream, const PasswordProvider& ask_password,
    std::span<const std::int32_t> encodings, std::chrono::milliseconds io_limit)
{
    VncConnection connection(stream);
    connection.io_limit = io_limit;
    connection.wire.set_limits(io_limit);
    HandshakeWire wire(connection.wire);
    const int minor = SW_TRY(exchange_versions(wire));
    SW_TRY(sign_in(wire, minor, ask_password));
    const std::array<std::uint8_t, 1> shared { 1 };
    SW_TRY(wire.write(shared));
    auto init = SW_TRY(read_server_init(wire));
    connection.name = std::move(init.name);
    SW_TRY(connection.screen.framebuffer.set_size(init.width, init.height));
    SW_TRY(set_pixel_format(connection));
    SW_TRY(set_encodings(connection, encodings));
    SW_TRY(vnc_update_request(connection, false));
    return connection;
}

} // namespace stallwick::console
