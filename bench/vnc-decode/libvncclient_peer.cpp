// The same recorded streams decoded by libvncclient, the peer row of the benchmark. Its
// playback mode reads a stream from a FILE: each server message there is preceded by the
// time it arrived, here zero, so it never waits. The FILE is a view of memory.
#include "libvncclient_peer.hpp"

#include <rfb/rfbclient.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> playback_bytes(std::span<const std::uint8_t> messages, std::span<const std::size_t> ends)
{
    std::vector<std::uint8_t> out;
    out.reserve(messages.size() + ends.size() * sizeof(timeval));
    std::size_t begin = 0;
    for (std::size_t end : ends) {
        out.insert(out.end(), sizeof(timeval), 0);
        out.insert(out.end(), messages.begin() + static_cast<std::ptrdiff_t>(begin),
            messages.begin() + static_cast<std::ptrdiff_t>(end));
        begin = end;
    }
    return out;
}

} // namespace

bool libvncclient_available()
{
    return true;
}

PeerDecoded decode_with_libvncclient(std::uint16_t width, std::uint16_t height, std::span<const std::uint8_t> messages,
    std::span<const std::size_t> ends, const std::function<bool(std::size_t, std::span<const std::uint8_t>)>* check)
{
    rfbEnableClientLogging = FALSE;
    std::vector<std::uint8_t> feed = playback_bytes(messages, ends);
    PeerDecoded decoded;
    // 8 bits per colour, 3 colours, 4 bytes: red, green, blue at shifts 0, 8, 16, as recorded.
    rfbClient* client = rfbGetClient(8, 3, 4);
    if (client == nullptr)
        std::abort();
    std::vector<std::uint8_t> frame(std::size_t { width } * height * 4);
    client->width = width;
    client->height = height;
    client->frameBuffer = frame.data();
    client->serverPort = -1;
    client->vncRec = static_cast<rfbVNCRec*>(std::calloc(1, sizeof(rfbVNCRec)));
    client->vncRec->file = fmemopen(feed.data(), feed.size(), "rb");
    client->vncRec->doNotSleep = TRUE;
    if (client->vncRec->file == nullptr)
        std::abort();
    const auto started = Clock::now();
    for (std::size_t i = 0; i < ends.size(); ++i) {
        if (!HandleRFBServerMessage(client)) {
            decoded.pictures_match = false;
            break;
        }
        if (check != nullptr && !(*check)(i, frame))
            decoded.pictures_match = false;
    }
    decoded.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::fclose(client->vncRec->file);
    client->vncRec->file = nullptr;
    client->frameBuffer = nullptr;
    rfbClientCleanup(client);
    return decoded;
}
