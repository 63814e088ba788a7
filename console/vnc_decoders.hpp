#pragma once

// The VNC picture encodings this client asks for, each decoding one
// rectangle of a FramebufferUpdate from its source straight into the
// framebuffer. Pixels arrive in the client's pixel format: four bytes red,
// green, blue, unused (ZRLE: three bytes red, green, blue); alpha is written
// as 255. Every size, length and count taken from the server is checked
// before anything is allocated or written, so a hostile server can neither
// write outside the picture nor make the client allocate without bound.
// Each decoder is in a file of its own that describes its format.

#include "console/vnc_byte_source.hpp"
#include "console/vnc_framebuffer.hpp"

#include <memory>

namespace stallwick::console {

inline constexpr std::int32_t k_encoding_raw = 0;
inline constexpr std::int32_t k_encoding_copy_rect = 1;
inline constexpr std::int32_t k_encoding_rre = 2;
inline constexpr std::int32_t k_encoding_hextile = 5;
inline constexpr std::int32_t k_encoding_zrle = 16;

// Each fails with the rectangle-outside text when `rect` does not lie in the
// framebuffer, with its own text for a malformed rectangle, or with the
// source's lost-connection error; what was drawn before a failure stays.
VncResult<void> decode_raw(VncByteSource& source, VncFramebuffer& framebuffer, const VncRect& rect);
VncResult<void> decode_copy_rect(VncByteSource& source, VncFramebuffer& framebuffer, const VncRect& rect);
VncResult<void> decode_rre(VncByteSource& source, VncFramebuffer& framebuffer, const VncRect& rect);
VncResult<void> decode_hextile(VncByteSource& source, VncFramebuffer& framebuffer, const VncRect& rect);

struct ZrleState;

// ZRLE keeps one inflate stream for the whole connection: every rectangle
// continues the zlib stream of the one before. Move-only.
class ZrleDecoder {
public:
    ZrleDecoder();
    ZrleDecoder(ZrleDecoder&&) noexcept;
    ZrleDecoder& operator=(ZrleDecoder&&) noexcept;
    ZrleDecoder(const ZrleDecoder&) = delete;
    ZrleDecoder& operator=(const ZrleDecoder&) = delete;
    ~ZrleDecoder();

    VncResult<void> decode(VncByteSource& source, VncFramebuffer& framebuffer, const VncRect& rect);

private:
    std::unique_ptr<ZrleState> m_state;
};

} // namespace stallwick::console
