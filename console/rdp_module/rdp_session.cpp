// The RDP console module: an RDP console's run on its thread, over FreeRDP 2,
// behind the C entry point of rdp_module.h. FreeRDP's headers stay in this file.
//
// FreeRDP takes the console's stream as it is: a host name that begins with
// '|' makes it use the socket whose number is given as the port. It gets a
// dup() of the link's socket, so a shutdown() of the link's socket (by the
// watch of the connect) still wakes it, and each side closes its own
// descriptor.
//
// In the Hyper-V way FreeRDP writes the preconnection message with the
// guest's id, starts TLS at once, runs CredSSP, and only then sends the X.224
// request inside TLS. Where FreeRDP 2 puts on the wire what a Hyper-V host
// does not expect and has no setting for it, the module answers a call that
// FreeRDP makes through the dynamic linker (ConvertToUnicode,
// GetTimeZoneInformation, tls_connect; the module comes first in its own
// lookup scope) or watches the stream from a BIO of its own. Each pass of the session loop sends the owner's input,
// waits at most 5 ms for the host, lets FreeRDP decode what came into its GDI
// picture, and publishes the part that changed.

#include "console/rdp_framing.hpp"
#include "console/rdp_module/rdp_module.h"
#include "console/rdp_picture.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <exception>
#include <filesystem>
#include <fmt/format.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <span>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <freerdp/codec/color.h>
#include <freerdp/crypto/tls.h>
#include <freerdp/error.h>
#include <freerdp/freerdp.h>
#include <freerdp/gdi/gdi.h>
#include <freerdp/graphics.h>
#include <freerdp/input.h>
#include <freerdp/settings.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <winpr/string.h>
#include <winpr/synch.h>
#include <winpr/timezone.h>
#include <winpr/wlog.h>

namespace {

using stallwick::console::add_change;
using stallwick::console::ChangedRect;
using stallwick::console::copy_drawing;
using stallwick::console::drawn_rect;
using stallwick::console::move_pointer;
using stallwick::console::PointerImage;
using stallwick::console::rdp_pointer_fits;
using stallwick::console::rdp_pointer_image;
using stallwick::console::rdp_size_fits;
using stallwick::console::RdpHostFraming;
using stallwick::console::RdpPicture;
using stallwick::console::RdpStage;
using stallwick::console::resize_picture;
using stallwick::console::set_pointer;

// Why the console ended, as rdp_module.h reads it.
struct End {
    StallwickRdpEnd how = STALLWICK_RDP_END_TEXT;
    std::string text;
};

End ended_with(std::string text)
{
    return { STALLWICK_RDP_END_TEXT, std::move(text) };
}

// The program's side of the console, through the boundary's functions.
class Owner {
public:
    explicit Owner(const StallwickRdpConsole& console)
        : m_console(console)
    {
    }
    int socket() const { return m_console.socket; }
    StallwickRdpInput take_input(std::uint16_t width, std::uint16_t height) const
    {
        StallwickRdpInput input {};
        m_console.take_input(m_console.self, width, height, &input);
        return input;
    }
    bool is_close_asked() const { return m_console.is_close_asked(m_console.self) != 0; }
    void publish_frame(const std::vector<std::uint8_t>& picture, std::uint16_t width, std::uint16_t height,
        const std::optional<ChangedRect>& changed) const
    {
        StallwickRdpRect rect {};
        if (changed)
            rect = { changed->x0, changed->y0, changed->x1, changed->y1 };
        m_console.publish(m_console.self, picture.data(), width, height, changed ? &rect : nullptr);
    }
    void raise_frame_ready() const { m_console.raise_frame_ready(m_console.self); }
    void opened(std::uint16_t width, std::uint16_t height) const { m_console.opened(m_console.self, width, height); }

private:
    const StallwickRdpConsole& m_console;
};

constexpr auto k_publish_gap = std::chrono::milliseconds(15);
// How long the goodbye to the host may wait for the stream to take it.
constexpr auto k_goodbye_patience = std::chrono::seconds(2);
constexpr DWORD k_wait_ms = 5;
constexpr int k_socket_limit_seconds = 30;
// How long the host may say nothing while the connection is made.
constexpr auto k_connect_silence = std::chrono::seconds(k_socket_limit_seconds);
// FreeRDP's own limit on the part of the connection after the security exchange (counted
// in its 100 ms polls, so it passes later in time): past ours, so ours is the one met.
constexpr UINT32 k_freerdp_sequence_ms = 35000;

constexpr std::string_view k_redirected = "the host sent the console somewhere else, which is not followed";

// A port that is no socket ('|' names take the port as one) and cannot be dialled.
constexpr UINT32 k_no_port = 0xFFFFFFFF;

// This console thread's preconnection blob, as FreeRDP holds it (see ConvertToUnicode).
thread_local const char* t_preconnection_blob = nullptr;

constexpr const char* k_tls12_suites = "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
                                       "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
                                       "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";

// FreeRDP logs through its own logger, which at its finer levels shows what
// crosses the wire. It says nothing unless STALLWICK_RDP_LOG is set, and
// then only its warnings and errors.
void quiet_freerdp_log()
{
    static std::once_flag once;
    std::call_once(once, [] {
        const char* wanted = std::getenv("STALLWICK_RDP_LOG");
        const bool loud = wanted != nullptr && *wanted != '\0';
        WLog_SetLogLevel(WLog_GetRoot(), loud ? WLOG_WARN : WLOG_OFF);
    });
}

std::string size_refused_text(std::uint32_t width, std::uint32_t height)
{
    return fmt::format("the host gave a desktop size this program cannot show ({} x {})", width, height);
}

// FreeRDP's last error as text: its sentence and its name.
std::string error_chain_text(UINT32 code)
{
    if (code == FREERDP_ERROR_SUCCESS)
        return "the connection ended before it was ready";
    return fmt::format("{} ({})", freerdp_get_last_error_string(code), freerdp_get_last_error_name(code));
}

// A folder of our own for the files FreeRDP's TLS layer insists on (its
// certificate store, never consulted: certificates are the console's call).
class ScratchFolder {
public:
    ScratchFolder()
    {
        std::error_code error;
        auto base = std::filesystem::temp_directory_path(error);
        if (error)
            base = "/tmp";
        std::string pattern = (base / STALLWICK_RDP_SCRATCH_PREFIX "XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr)
            m_path = pattern;
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ~ScratchFolder()
    {
        std::error_code ignored;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ignored);
    }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// The dup() of the link's socket that FreeRDP is given. FreeRDP closes it
// with its transport, but not on every early failure; whatever it left open
// is closed here, after FreeRDP is gone. The socket's inode tells a
// descriptor that is still ours from a number another thread got since.
class AdoptedSocket {
public:
    explicit AdoptedSocket(int fd)
        : m_fd(fd)
    {
        struct stat info { };
        if (m_fd >= 0 && ::fstat(m_fd, &info) == 0)
            m_inode = info.st_ino;
    }
    AdoptedSocket(const AdoptedSocket&) = delete;
    AdoptedSocket& operator=(const AdoptedSocket&) = delete;
    ~AdoptedSocket()
    {
        struct stat info { };
        if (m_fd >= 0 && ::fstat(m_fd, &info) == 0 && info.st_ino == m_inode)
            ::close(m_fd);
    }
    int fd() const { return m_fd; }

private:
    int m_fd;
    ino_t m_inode = 0;
};

using Clock = std::chrono::steady_clock;

// FreeRDP's connect blocks without a limit of its own: a host that says nothing for the
// limit is cut off, and so is the connect of a console whose owner closed it. Shutting the
// socket down ends a read or write that waits on it; FreeRDP's abort ends the loops that
// only look at the stream now and then (one that waits for the rest of a message that
// began, say).
class ConnectWatch {
public:
    ConnectWatch(freerdp* instance, int socket, const std::atomic<Clock::rep>& last_heard, const Owner& owner)
        : m_thread([this, instance, socket, &last_heard, &owner] {
            std::unique_lock guard(m_lock);
            while (!m_finished.wait_for(guard, k_watch_step, [this] { return m_done; })) {
                const auto quiet = Clock::now() - Clock::time_point(Clock::duration(last_heard.load()));
                m_fired = quiet > k_connect_silence;
                if (m_fired || owner.is_close_asked()) {
                    freerdp_abort_connect(instance);
                    ::shutdown(socket, SHUT_RDWR);
                    return;
                }
            }
        })
    {
    }
    ConnectWatch(const ConnectWatch&) = delete;
    ConnectWatch& operator=(const ConnectWatch&) = delete;
    ~ConnectWatch() { stop(); }

    // True when the host was silent for the limit.
    bool stop()
    {
        {
            std::lock_guard guard(m_lock);
            m_done = true;
        }
        m_finished.notify_all();
        if (m_thread.joinable())
            m_thread.join();
        return m_fired;
    }

private:
    static constexpr auto k_watch_step = std::chrono::milliseconds(20);
    std::mutex m_lock;
    std::condition_variable m_finished;
    bool m_done = false;
    bool m_fired = false;
    std::thread m_thread;
};

struct Session;

// FreeRDP allocates the context with room for what follows its own part.
struct ClientContext {
    rdpContext base;
    Session* session;
};

// What the callbacks share with the loop, all on the console thread.
// What the module sees of the plain stream inside TLS (StreamWatch below).
struct SignIn {
    bool account_sent = false; // CredSSP carried the NTLM AUTHENTICATE with the account
    bool done = false; // CredSSP is through: the first RDP PDU went out after it
    bool request_mended = false; // the X.224 request inside TLS asked for 0xB
    bool stream_failed = false; // a read of the stream inside TLS failed or found its end
};

// When the host was last heard from while the connection is made.
struct Heard {
    std::atomic<std::chrono::steady_clock::rep> last { std::chrono::steady_clock::now().time_since_epoch().count() };
    void now() { last.store(std::chrono::steady_clock::now().time_since_epoch().count()); }
};

struct Session {
    const Owner& console;
    std::string server;
    bool hyper_v = false;
    std::string tls_name; // the host's name in the TLS ClientHello
    std::optional<std::string> failure; // an end text a callback chose
    bool resized = false;
    bool tls_up = false; // the host's certificate was seen: CredSSP comes next
    SignIn sign_in;
    Heard heard;
    rdpTls* tls_starting = nullptr; // FreeRDP's TLS client until its handshake begins
    rdpTls* tls = nullptr; // FreeRDP's TLS client once its handshake is through
    bool connected = false; // FreeRDP's connect is through: the session loop runs
    RdpHostFraming host_framing; // what the host sends while the connection is made
    // CredSSP's target name: the host's name stands in the settings in place of FreeRDP's
    // '|' name from the handshake until CredSSP has taken it (its first message).
    rdpSettings* settings = nullptr;
    char* adopted_hostname = nullptr; // FreeRDP's '|' name while the host's stands in for it
    char* target_name = nullptr; // the host's name, once the '|' name is back
    void put_back_adopted_name()
    {
        if (adopted_hostname == nullptr || settings == nullptr)
            return;
        target_name = settings->ServerHostname;
        settings->ServerHostname = std::exchange(adopted_hostname, nullptr);
    }
    RdpPicture view; // what the owner is shown; its changes are in the GDI picture too
};

// The console whose FreeRDP runs on this thread, for the hooks below that FreeRDP calls
// without a context of ours.
thread_local Session* t_session = nullptr;

class SessionOfThisThread {
public:
    explicit SessionOfThisThread(Session& session) { t_session = &session; }
    SessionOfThisThread(const SessionOfThisThread&) = delete;
    SessionOfThisThread& operator=(const SessionOfThisThread&) = delete;
    ~SessionOfThisThread() { t_session = nullptr; }
};

// The name the ClientHello gives: the host's when it is a DNS name or an IP address,
// else "hyper-v".
std::string tls_server_name(const std::string& server)
{
    in_addr v4 {};
    in6_addr v6 {};
    if (::inet_pton(AF_INET, server.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, server.c_str(), &v6) == 1)
        return server;
    std::string_view name = server;
    if (name.ends_with('.'))
        name.remove_suffix(1);
    bool fits = !name.empty() && name.size() <= 253;
    std::size_t label = 0;
    for (std::size_t at = 0; fits && at <= name.size(); ++at) {
        if (at == name.size() || name[at] == '.') {
            fits = label >= 1 && label <= 63 && name[at - label] != '-' && name[at - 1] != '-';
            label = 0;
            continue;
        }
        const char c = name[at];
        fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        ++label;
    }
    return fits ? server : std::string("hyper-v");
}

// Looks at the plain stream inside TLS, between FreeRDP and its TLS layer: it notes how
// far CredSSP came, and in the Hyper-V way it mends the X.224 request that FreeRDP sends
// inside TLS, which asks for TLS and CredSSP (0x3) alone, to ask for CredSSP with Early
// User Authorization too (0xB). Both sides' bytes pass unchanged otherwise.
class StreamWatch {
public:
    static BIO* wrap(BIO* inner)
    {
        static BIO_METHOD* const method = make_method();
        if (method == nullptr || inner == nullptr)
            return nullptr;
        BIO* watch = BIO_new(method);
        if (watch == nullptr)
            return nullptr;
        BIO_set_init(watch, 1);
        return BIO_push(watch, inner);
    }

private:
    static BIO_METHOD* make_method()
    {
        BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_FILTER, "stallwick stream watch");
        if (method == nullptr)
            return nullptr;
        BIO_meth_set_write(method, write);
        BIO_meth_set_read(method, read);
        BIO_meth_set_ctrl(method, ctrl);
        BIO_meth_set_callback_ctrl(method, callback_ctrl);
        return method;
    }

    static int write(BIO* bio, const char* data, int length)
    {
        BIO* next = BIO_next(bio);
        if (next == nullptr)
            return 0;
        std::vector<char> mended;
        if (t_session != nullptr && length > 0)
            data = outgoing(*t_session, data, static_cast<std::size_t>(length), mended);
        BIO_clear_retry_flags(bio);
        const int written = BIO_write(next, data, length);
        BIO_copy_next_retry(bio);
        return written;
    }

    static int read(BIO* bio, char* data, int length)
    {
        BIO* next = BIO_next(bio);
        if (next == nullptr)
            return 0;
        BIO_clear_retry_flags(bio);
        const int got = BIO_read(next, data, length);
        BIO_copy_next_retry(bio);
        Session* session = t_session;
        if (session == nullptr)
            return got;
        if (got > 0) {
            session->heard.now();
            if (is_broken(*session, std::span(reinterpret_cast<const std::uint8_t*>(data), std::size_t(got)))) {
                BIO_clear_retry_flags(bio);
                session->sign_in.stream_failed = true;
                return -1;
            }
            return got;
        }
        // FreeRDP's TLS layer leaves the retry flag of an earlier read standing when TLS
        // fails for good (the host's stream ended or broke): FreeRDP would then wait for a
        // message that cannot come any more.
        if (BIO_should_retry(bio) && tls_failed(*session, got))
            BIO_clear_retry_flags(bio);
        if (!BIO_should_retry(bio))
            session->sign_in.stream_failed = true;
        return got;
    }

    // While the connection is made: the host sent what begins no message of its stage, and
    // the console ends saying so, instead of FreeRDP waiting for the rest of a length that
    // is none.
    static bool is_broken(Session& session, std::span<const std::uint8_t> bytes)
    {
        if (session.connected)
            return false;
        const RdpStage stage = session.sign_in.done ? RdpStage::connection : RdpStage::credssp;
        const auto wrong = session.host_framing.take(bytes, stage);
        if (!wrong)
            return false;
        if (!session.failure)
            session.failure = fmt::format("the console could not be opened: the host sent a broken stream: {}", *wrong);
        return true;
    }

    static bool tls_failed(const Session& session, int got)
    {
        if (session.tls == nullptr || session.tls->ssl == nullptr)
            return false;
        const int error = SSL_get_error(session.tls->ssl, got);
        return error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE;
    }

    static long ctrl(BIO* bio, int command, long number, void* pointer)
    {
        BIO* next = BIO_next(bio);
        return next == nullptr ? 0 : BIO_ctrl(next, command, number, pointer);
    }

    static long callback_ctrl(BIO* bio, int command, BIO_info_cb* callback)
    {
        BIO* next = BIO_next(bio);
        return next == nullptr ? 0 : BIO_callback_ctrl(next, command, callback);
    }

    static const char* outgoing(Session& session, const char* data, std::size_t length, std::vector<char>& mended)
    {
        // CredSSP's first message: it has its target name.
        session.put_back_adopted_name();
        SignIn& sign_in = session.sign_in;
        if (sign_in.done)
            return data;
        const std::string_view bytes(data, length);
        // CredSSP's messages are DER; an NTLM AUTHENTICATE carries the account.
        if (bytes.front() == 0x30) {
            if (bytes.find(std::string_view("NTLMSSP\0\x03\0\0\0", 12)) != std::string_view::npos)
                sign_in.account_sent = true;
            return data;
        }
        // A TPKT: the first RDP PDU after CredSSP.
        if (bytes.front() != 0x03)
            return data;
        sign_in.done = true;
        // The X.224 Connection Request (code 0xE0) ending in an RDP Negotiation Request.
        const bool request = session.hyper_v && length >= 19 && static_cast<unsigned char>(bytes[5]) == 0xE0
            && (std::size_t { static_cast<unsigned char>(bytes[2]) } << 8 | static_cast<unsigned char>(bytes[3]))
                == length
            && bytes[length - 8] == 0x01 && bytes[length - 6] == 0x08 && bytes[length - 5] == 0x00;
        if (!request)
            return data;
        mended.assign(data, data + length);
        mended[length - 4] |= 0x0B; // PROTOCOL_SSL | PROTOCOL_HYBRID | PROTOCOL_HYBRID_EX
        sign_in.request_mended = true;
        return mended.data();
    }
};

// Between FreeRDP's TLS and the socket while the handshake begins. OpenSSL puts its
// write buffer in front of this BIO when it starts the handshake, which reaches it as a
// control call before the ClientHello is made: the TLS object is told then to ask for no
// session ticket (FreeRDP has no setting for that; it never resumes a session either).
// Otherwise everything passes through.
class HandshakeWatch {
public:
    static BIO* wrap(BIO* inner)
    {
        static BIO_METHOD* const method = make_method();
        if (method == nullptr || inner == nullptr)
            return nullptr;
        BIO* watch = BIO_new(method);
        if (watch == nullptr)
            return nullptr;
        BIO_set_init(watch, 1);
        return BIO_push(watch, inner);
    }

private:
    static BIO_METHOD* make_method()
    {
        BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_FILTER, "stallwick handshake watch");
        if (method == nullptr)
            return nullptr;
        BIO_meth_set_write(method, write);
        BIO_meth_set_read(method, read);
        BIO_meth_set_ctrl(method, ctrl);
        BIO_meth_set_callback_ctrl(method, callback_ctrl);
        return method;
    }

    static void no_ticket()
    {
        if (t_session == nullptr || t_session->tls_starting == nullptr || t_session->tls_starting->ssl == nullptr)
            return;
        SSL_set_options(t_session->tls_starting->ssl, SSL_OP_NO_TICKET);
        t_session->tls_starting = nullptr;
    }

    static int write(BIO* bio, const char* data, int length)
    {
        no_ticket();
        BIO* next = BIO_next(bio);
        if (next == nullptr)
            return 0;
        BIO_clear_retry_flags(bio);
        const int written = BIO_write(next, data, length);
        BIO_copy_next_retry(bio);
        return written;
    }

    static int read(BIO* bio, char* data, int length)
    {
        BIO* next = BIO_next(bio);
        if (next == nullptr)
            return 0;
        BIO_clear_retry_flags(bio);
        const int got = BIO_read(next, data, length);
        BIO_copy_next_retry(bio);
        return got;
    }

    static long ctrl(BIO* bio, int command, long number, void* pointer)
    {
        no_ticket();
        BIO* next = BIO_next(bio);
        return next == nullptr ? 0 : BIO_ctrl(next, command, number, pointer);
    }

    static long callback_ctrl(BIO* bio, int command, BIO_info_cb* callback)
    {
        BIO* next = BIO_next(bio);
        return next == nullptr ? 0 : BIO_callback_ctrl(next, command, callback);
    }
};

Session& session_of(rdpContext* context)
{
    return *reinterpret_cast<ClientContext*>(context)->session;
}

BOOL end_paint(rdpContext* context)
{
    rdpGdi* gdi = context->gdi;
    HGDI_WND hwnd = gdi->primary->hdc->hwnd;
    if (hwnd->invalid->null)
        return TRUE;
    const auto rect
        = drawn_rect(hwnd->invalid->x, hwnd->invalid->y, hwnd->invalid->w, hwnd->invalid->h, gdi->width, gdi->height);
    hwnd->invalid->null = TRUE;
    hwnd->ninvalid = 0;
    if (rect)
        add_change(session_of(context).view, *rect);
    return TRUE;
}

BOOL desktop_resize(rdpContext* context)
{
    Session& session = session_of(context);
    const UINT32 width = context->settings->DesktopWidth;
    const UINT32 height = context->settings->DesktopHeight;
    if (!rdp_size_fits(width, height)) {
        session.failure = size_refused_text(width, height);
        return FALSE;
    }
    if (!gdi_resize(context->gdi, width, height)) {
        session.failure = "the console failed: the picture could not take the new desktop size";
        return FALSE;
    }
    session.resized = true;
    return TRUE;
}

// FreeRDP allocates each pointer with room for what follows its own part.
struct ClientPointer {
    rdpPointer base;
    BYTE* rgba;
};

BOOL pointer_new(rdpContext* context, rdpPointer* pointer)
{
    auto* ours = reinterpret_cast<ClientPointer*>(pointer);
    ours->rgba = nullptr;
    if (!rdp_pointer_fits(pointer->width, pointer->height))
        return TRUE; // shown as no pointer
    ours->rgba = static_cast<BYTE*>(std::calloc(std::size_t { pointer->width } * pointer->height, 4));
    if (ours->rgba == nullptr)
        return FALSE;
    return freerdp_image_copy_from_pointer_data(ours->rgba, PIXEL_FORMAT_RGBA32, pointer->width * 4, 0, 0,
        pointer->width, pointer->height, pointer->xorMaskData, pointer->lengthXorMask, pointer->andMaskData,
        pointer->lengthAndMask, pointer->xorBpp, &context->gdi->palette);
}

void pointer_free(rdpContext*, rdpPointer* pointer)
{
    auto* ours = reinterpret_cast<ClientPointer*>(pointer);
    std::free(ours->rgba);
    ours->rgba = nullptr;
}

BOOL pointer_set(rdpContext* context, const rdpPointer* pointer)
{
    const auto* ours = reinterpret_cast<const ClientPointer*>(pointer);
    std::optional<PointerImage> image;
    if (ours->rgba != nullptr)
        image = rdp_pointer_image(pointer->width, pointer->height, pointer->xPos, pointer->yPos, ours->rgba);
    set_pointer(session_of(context).view, std::move(image));
    return TRUE;
}

BOOL pointer_hide(rdpContext* context)
{
    set_pointer(session_of(context).view, std::nullopt);
    return TRUE;
}

BOOL pointer_move(rdpContext* context, UINT32 x, UINT32 y)
{
    move_pointer(session_of(context).view, x, y);
    return TRUE;
}

void register_pointer(rdpContext* context)
{
    rdpPointer pointer {};
    pointer.size = sizeof(ClientPointer);
    pointer.New = pointer_new;
    pointer.Free = pointer_free;
    pointer.Set = pointer_set;
    pointer.SetNull = pointer_hide;
    pointer.SetDefault = pointer_hide;
    pointer.SetPosition = pointer_move;
    graphics_register_pointer(context->graphics, &pointer);
}

BOOL pre_connect(freerdp*)
{
    return TRUE; // no channels
}

BOOL post_connect(freerdp* instance)
{
    if (!gdi_init(instance, PIXEL_FORMAT_RGBA32))
        return FALSE;
    register_pointer(instance->context);
    instance->update->EndPaint = end_paint;
    instance->update->DesktopResize = desktop_resize;
    return TRUE;
}

void post_disconnect(freerdp* instance)
{
    gdi_free(instance);
}

// The end text for a host certificate (PEM, the first of the chain) that CredSSP cannot
// bind to: none, unreadable, or a public key whose bits do not fill its bytes.
std::optional<std::string> certificate_unfit(const BYTE* pem, size_t length)
{
    if (pem == nullptr || length == 0)
        return "the host sent no certificate";
    BIO* text = BIO_new_mem_buf(pem, static_cast<int>(std::min<size_t>(length, INT_MAX)));
    X509* certificate = text != nullptr ? PEM_read_bio_X509(text, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(text);
    if (certificate == nullptr) {
        const unsigned long code = ERR_get_error();
        char reason[256] = "it is no X.509 certificate";
        if (code != 0)
            ERR_error_string_n(code, reason, sizeof(reason));
        ERR_clear_error();
        return fmt::format("the host's certificate could not be read: {}", reason);
    }
    const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(certificate);
    const bool whole_bytes
        = key != nullptr && ((key->flags & ASN1_STRING_FLAG_BITS_LEFT) == 0 || (key->flags & 0x07) == 0);
    X509_free(certificate);
    if (!whole_bytes)
        return "the host's certificate has no public key that can be read";
    return std::nullopt;
}

// Any certificate is accepted: the stream reaches the host only through the
// SSH tunnel of its connection, whose host key is pinned. TLS itself still
// checks that the host holds the key of the certificate it shows. Called
// after the handshake and before CredSSP, which takes its target name from
// the settings: the host's name goes in there in place of the '|' name until
// CredSSP has taken it. FreeRDP starts over on its own when the stream fails
// while it connects, with the host name and port of the settings: by then
// they are the '|' name again and a port that names no socket, so that start
// fails at once instead of dialling the host around the tunnel (or writing to
// a descriptor number another thread has since been given).
int accept_certificate(freerdp* instance, const BYTE* pem, size_t length, const char*, UINT16, DWORD)
{
    rdpSettings* settings = instance->settings;
    Session& session = session_of(instance->context);
    if (auto unfit = certificate_unfit(pem, length)) {
        session.failure = std::move(unfit);
        return 0;
    }
    session.tls_up = true;
    settings->ServerPort = k_no_port;
    if (session.adopted_hostname == nullptr && session.target_name == nullptr && !session.server.empty()) {
        char* name = ::strdup(session.server.c_str());
        if (name != nullptr) {
            session.settings = settings;
            session.adopted_hostname = settings->ServerHostname;
            settings->ServerHostname = name;
        }
    }
    return 1;
}

// Owns FreeRDP's instance and its context for one console.
class Client {
public:
    explicit Client(Session& session)
        : m_session(session)
    {
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client()
    {
        if (m_instance == nullptr)
            return;
        if (m_connected)
            freerdp_disconnect(m_instance);
        if (m_has_context)
            freerdp_context_free(m_instance);
        freerdp_free(m_instance);
        std::free(m_session.adopted_hostname);
        std::free(m_session.target_name);
    }

    bool create()
    {
        m_instance = freerdp_new();
        if (m_instance == nullptr)
            return false;
        m_instance->ContextSize = sizeof(ClientContext);
        m_instance->PreConnect = pre_connect;
        m_instance->PostConnect = post_connect;
        m_instance->PostDisconnect = post_disconnect;
        m_instance->VerifyX509Certificate = accept_certificate;
        if (!freerdp_context_new(m_instance))
            return false;
        m_has_context = true;
        reinterpret_cast<ClientContext*>(m_instance->context)->session = &m_session;
        return true;
    }

    bool connect()
    {
        m_connected = freerdp_connect(m_instance) != FALSE;
        return m_connected;
    }

    // Ends the connection: FreeRDP ends TLS with its close_notify alert.
    void disconnect()
    {
        if (m_connected)
            freerdp_disconnect(m_instance);
        m_connected = false;
    }

    freerdp* instance() const { return m_instance; }
    rdpContext* context() const { return m_instance->context; }
    rdpSettings* settings() const { return m_instance->settings; }

private:
    Session& m_session;
    freerdp* m_instance = nullptr;
    bool m_has_context = false;
    bool m_connected = false;
};

bool apply_settings(
    rdpSettings* settings, const StallwickRdpConsole& login, int socket, const std::filesystem::path& scratch)
{
    const bool hyper_v = login.hyper_v != 0;
    bool ok = true;
    const auto text
        = [&](size_t id, const char* value) { ok = ok && freerdp_settings_set_string(settings, id, value); };
    const auto flag = [&](size_t id, bool value) { ok = ok && freerdp_settings_set_bool(settings, id, value); };
    const auto number = [&](size_t id, UINT32 value) { ok = ok && freerdp_settings_set_uint32(settings, id, value); };

    text(FreeRDP_ServerHostname, "|");
    number(FreeRDP_ServerPort, static_cast<UINT32>(socket));
    number(FreeRDP_ProxyType, PROXY_TYPE_IGNORE); // no proxy from the environment
    text(FreeRDP_ConfigPath, scratch.c_str());
    text(FreeRDP_Username, login.user);
    text(FreeRDP_Password, login.password);
    if (login.domain != nullptr)
        text(FreeRDP_Domain, login.domain);

    // FreeRDP writes the preconnection message (its length put right by ConvertToUnicode
    // below), starts TLS at once and sends the X.224 request inside it.
    flag(FreeRDP_VmConnectMode, hyper_v);
    flag(FreeRDP_SendPreconnectionPdu, hyper_v);
    number(FreeRDP_PreconnectionId, 0);
    if (hyper_v) {
        text(FreeRDP_PreconnectionBlob, login.vm_id);
        t_preconnection_blob = freerdp_settings_get_string(settings, FreeRDP_PreconnectionBlob);
    }
    flag(FreeRDP_NegotiateSecurityLayer, !hyper_v);
    flag(FreeRDP_TlsSecurity, true);
    flag(FreeRDP_NlaSecurity, true);
    flag(FreeRDP_RdpSecurity, false);
    flag(FreeRDP_ExtSecurity, false);
    flag(FreeRDP_ExternalCertificateManagement, true);
    flag(FreeRDP_AutoReconnectionEnabled, false);
    number(FreeRDP_TcpAckTimeout, k_freerdp_sequence_ms);
    // TLS 1.2 and 1.3 only; for 1.2 the forward-secret AEAD suites alone.
    ok = ok && freerdp_settings_set_uint16(settings, FreeRDP_TLSMinVersion, TLS1_2_VERSION);
    ok = ok && freerdp_settings_set_uint16(settings, FreeRDP_TLSMaxVersion, TLS1_3_VERSION);
    text(FreeRDP_AllowedTlsCiphers, k_tls12_suites);

    number(FreeRDP_DesktopWidth, 1024);
    number(FreeRDP_DesktopHeight, 768);
    number(FreeRDP_ColorDepth, 32);
    number(FreeRDP_DesktopScaleFactor, 0);
    number(FreeRDP_DeviceScaleFactor, 0);
    text(FreeRDP_ClientHostname, "stallwick");
    number(FreeRDP_ClientBuild, 0);
    number(FreeRDP_KeyboardType, 4);
    number(FreeRDP_KeyboardSubType, 0);
    number(FreeRDP_KeyboardFunctionKey, 12);
    number(FreeRDP_KeyboardLayout, 0);
    text(FreeRDP_ClientDir, "C:\\Windows\\System32\\mstscax.dll");
    number(FreeRDP_OsMajorType, OSMAJORTYPE_WINDOWS);

    flag(FreeRDP_AutoLogonEnabled, false);
    flag(FreeRDP_AudioPlayback, false);
    flag(FreeRDP_AudioCapture, false);
    flag(FreeRDP_RemoteApplicationMode, false);
    flag(FreeRDP_CompressionEnabled, false);
    flag(FreeRDP_DisableFullWindowDrag, true);
    flag(FreeRDP_DisableMenuAnims, true);
    flag(FreeRDP_AllowFontSmoothing, true);
    number(FreeRDP_PerformanceFlags, 0x86);
    number(FreeRDP_ConnectionType, CONNECTION_TYPE_LAN);
    flag(FreeRDP_SupportGraphicsPipeline, false);
    flag(FreeRDP_SupportDynamicChannels, false);
    flag(FreeRDP_SoftwareGdi, true);
    // No time zone: FreeRDP asks GetTimeZoneInformation (below) when it writes it.
    if (settings->ClientTimeZone != nullptr)
        std::memset(settings->ClientTimeZone, 0, sizeof(*settings->ClientTimeZone));
    return ok;
}

// Copies the changed part of FreeRDP's picture (or all of it) into the
// session picture with alpha 255 and hands it to the owner's side.
void publish(Session& session, rdpGdi* gdi, std::optional<ChangedRect> rect)
{
    RdpPicture& view = session.view;
    const ChangedRect area = rect.value_or(ChangedRect { 0, 0, view.width, view.height });
    copy_drawing(view, gdi->primary_buffer, gdi->stride, area);
    session.console.publish_frame(view.rgba, view.width, view.height, rect);
}

void take_size(Session& session, rdpGdi* gdi)
{
    resize_picture(session.view, static_cast<std::uint16_t>(gdi->width), static_cast<std::uint16_t>(gdi->height));
}

bool send_event(rdpInput* input, const StallwickRdpEvent& event)
{
    if (event.kind == STALLWICK_RDP_KEY) {
        UINT16 flags = (event.flags & STALLWICK_RDP_KEY_RELEASE) != 0 ? KBD_FLAGS_RELEASE : KBD_FLAGS_DOWN;
        if ((event.flags & STALLWICK_RDP_KEY_EXTENDED) != 0)
            flags |= KBD_FLAGS_EXTENDED;
        return freerdp_input_send_keyboard_event(input, flags, event.code) != FALSE;
    }
    const StallwickRdpEvent& pointer = event;
    UINT16 flags = pointer.flags;
    if ((flags & (PTR_FLAGS_WHEEL | PTR_FLAGS_HWHEEL)) != 0) {
        // Nine bits of rotation: a sign bit and the low byte of the two's complement.
        if (pointer.rotation < 0)
            flags |= PTR_FLAGS_WHEEL_NEGATIVE;
        flags |= static_cast<UINT16>(pointer.rotation) & 0xFF;
    }
    return freerdp_input_send_mouse_event(input, flags, pointer.x, pointer.y) != FALSE;
}

// Why the session ended when FreeRDP gave up on it. The link's own socket
// tells whether the host closed the stream (FreeRDP's copy may be gone).
End session_end(Session& session, Client& client)
{
    const int socket = session.console.socket();
    if (session.failure)
        return ended_with(*session.failure);
    if (freerdp_get_disconnect_ultimatum(client.context()) != 0 || freerdp_error_info(client.instance()) != 0)
        return ended_with("the host ended the console");
    char byte = 0;
    const ssize_t peeked = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked == 0)
        return ended_with("the host closed the console");
    if (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        return ended_with(fmt::format("the console connection was lost: {}", std::strerror(errno)));
    return ended_with(
        fmt::format("the console failed: {}", error_chain_text(freerdp_get_last_error(client.context()))));
}

End connect_failure(Session& session, Client& client)
{
    if (session.failure)
        return ended_with(*session.failure);
    const UINT32 code = freerdp_get_last_error(client.context());
    const bool before_tls = code == FREERDP_ERROR_TLS_CONNECT_FAILED
        || (!session.tls_up
            && (code == FREERDP_ERROR_SECURITY_NEGO_CONNECT_FAILED || code == FREERDP_ERROR_CONNECT_TRANSPORT_FAILED));
    if (before_tls)
        return ended_with(fmt::format("the host did not start TLS for the console: {}", error_chain_text(code)));
    // A host that checks the account and refuses it may answer the NTLM AUTHENTICATE by
    // ending the stream instead of with an error code. Once CredSSP is through the account
    // was taken: an end after that refused nothing, and the error's own words (read by the
    // program) tell what it was.
    if (session.sign_in.account_sent && !session.sign_in.done)
        return { STALLWICK_RDP_END_ACCOUNT_REFUSED, {} };
    // FreeRDP starts over once when the stream fails (which fails at once, see
    // accept_certificate), and its error is that start's: the stream's is the one told.
    const UINT32 cause = session.sign_in.stream_failed ? FREERDP_ERROR_CONNECT_TRANSPORT_FAILED : code;
    return { STALLWICK_RDP_END_OPEN_FAILED, error_chain_text(cause) };
}

// Waits up to 100 ms for room to write on the link's socket.
void wait_writable(int socket)
{
    pollfd room { socket, POLLOUT, 0 };
    (void)::poll(&room, 1, 100);
}

// Writes `bytes` into the TLS stream to the host, behind what FreeRDP wrote before, and
// flushes what FreeRDP's buffering below TLS holds; false when the stream fails or has not
// taken them all by `until`.
bool send_rdp_bytes(const Session& session, std::span<const std::uint8_t> bytes, Clock::time_point until)
{
    if (session.tls == nullptr || session.tls->bio == nullptr)
        return false;
    BIO* stream = session.tls->bio;
    const int socket = session.console.socket();
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        if (Clock::now() > until)
            return false;
        ERR_clear_error();
        const int put = BIO_write(stream, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
        if (put > 0) {
            sent += static_cast<std::size_t>(put);
            continue;
        }
        if (!BIO_should_retry(stream))
            return false;
        wait_writable(socket);
    }
    while (BIO_flush(stream) < 1) {
        if (!BIO_should_retry(stream) || Clock::now() > until)
            return false;
        wait_writable(socket);
    }
    return true;
}

// The owner closed the console: the client takes its leave of the host with the MCS
// Disconnect Provider Ultimatum, reason rn-user-requested (T.125 DomainMCSPDU 8 in X.224
// data inside a TPKT: MS-RDPBCGR 1.3.1.4.1), and FreeRDP ends TLS with its alert. The two
// leave in one piece (the socket is corked meanwhile): a host hangs up on the Ultimatum, and
// an ssh tunnel takes nothing more from the console once the host has ended its side, so an
// alert that came after would be lost. A host that does not take them in time is left
// without them.
End take_leave(const Session& session, Client& client)
{
    static constexpr std::array<std::uint8_t, 9> k_disconnect_ultimatum { 0x03, 0x00, 0x00, 0x09, 0x02, 0xF0, 0x80,
        0x21, 0x80 };
    const int socket = session.console.socket();
    const int on = 1;
    const int off = 0;
    ::setsockopt(socket, IPPROTO_TCP, TCP_CORK, &on, sizeof(on));
    (void)send_rdp_bytes(session, k_disconnect_ultimatum, Clock::now() + k_goodbye_patience);
    client.disconnect();
    ::setsockopt(socket, IPPROTO_TCP, TCP_CORK, &off, sizeof(off));
    return { STALLWICK_RDP_END_CLOSED, {} };
}

// The session loop; returns why it ended.
End serve(Session& session, Client& client)
{
    std::pair<std::uint16_t, std::uint16_t> owner_pointer { 0, 0 };
    auto last_publication = std::chrono::steady_clock::now();
    rdpGdi* gdi = client.context()->gdi;
    for (;;) {
        const StallwickRdpInput input = session.console.take_input(session.view.width, session.view.height);
        if (input.closed != 0)
            return take_leave(session, client);
        // The pointer is drawn where the owner moved it, or where the host put it since.
        if (owner_pointer != std::pair(input.pointer_x, input.pointer_y)) {
            owner_pointer = { input.pointer_x, input.pointer_y };
            move_pointer(session.view, input.pointer_x, input.pointer_y);
        }
        for (std::size_t at = 0; at < input.count; ++at)
            if (!send_event(client.context()->input, input.events[at]))
                return session_end(session, client);
        std::array<HANDLE, 64> handles {};
        const DWORD count = freerdp_get_event_handles(client.context(), handles.data(), handles.size());
        if (count == 0)
            return ended_with("the console failed: FreeRDP gave nothing to wait for");
        const DWORD waited = WaitForMultipleObjects(count, handles.data(), FALSE, k_wait_ms);
        if (waited == WAIT_FAILED)
            return ended_with("the console failed: waiting for the host did not work");
        if (!freerdp_check_event_handles(client.context()))
            return session_end(session, client);
        if (session.console.is_close_asked())
            return take_leave(session, client);

        if (session.resized) {
            session.resized = false;
            gdi = client.context()->gdi;
            take_size(session, gdi);
            publish(session, gdi, std::nullopt);
            session.console.raise_frame_ready();
            last_publication = std::chrono::steady_clock::now();
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        if (session.view.changed && (waited == WAIT_TIMEOUT || now - last_publication >= k_publish_gap)) {
            publish(session, gdi, std::exchange(session.view.changed, std::nullopt));
            session.console.raise_frame_ready();
            last_publication = now;
        }
    }
}

void tune_socket(int socket)
{
    const int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    const timeval limit { k_socket_limit_seconds, 0 };
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
}

End run(const StallwickRdpConsole& link)
{
    quiet_freerdp_log();
    const Owner console(link);
    const AdoptedSocket adopted(::dup(console.socket()));
    const int socket = adopted.fd();
    if (socket < 0)
        return ended_with(fmt::format("the host could not be reached: {}", std::strerror(errno)));
    tune_socket(socket);

    ScratchFolder scratch;
    Session session { console, link.server };
    session.hyper_v = link.hyper_v != 0;
    session.tls_name = tls_server_name(session.server);
    const SessionOfThisThread current(session);
    Client client(session);
    const bool ready
        = !scratch.path().empty() && client.create() && apply_settings(client.settings(), link, socket, scratch.path());
    std::memset(link.password, 0, std::strlen(link.password));
    if (!ready)
        return ended_with("the console could not be opened: FreeRDP could not be set up");
    // The link's own descriptor stays open until the console ends, unlike FreeRDP's.
    ConnectWatch watch(client.instance(), console.socket(), session.heard.last, console);
    const bool connected = client.connect();
    if (watch.stop())
        return ended_with(fmt::format(
            "the console could not be opened: the host said nothing for {} seconds", k_socket_limit_seconds));
    if (!connected)
        return connect_failure(session, client);
    session.connected = true;
    if (client.settings()->RedirectionFlags != 0)
        return ended_with(std::string(k_redirected));

    rdpGdi* gdi = client.context()->gdi;
    const auto width = static_cast<std::uint32_t>(gdi->width);
    const auto height = static_cast<std::uint32_t>(gdi->height);
    if (!rdp_size_fits(width, height))
        return ended_with(size_refused_text(width, height));
    take_size(session, gdi);
    RdpPicture& view = session.view;
    // The first picture is black; what FreeRDP has drawn so far follows with the first pass.
    std::vector<std::uint8_t> black(view.rgba.size(), 0);
    for (std::size_t at = 3; at < black.size(); at += 4)
        black[at] = 255;
    console.publish_frame(black, view.width, view.height, std::nullopt);
    view.changed = ChangedRect { 0, 0, view.width, view.height };
    console.opened(view.width, view.height);
    return serve(session, client);
}

} // namespace

// FreeRDP fills the Client Info PDU's time zone from GetTimeZoneInformation when it writes
// the PDU, over whatever the settings hold. The module's own answer comes first in the
// module's lookup scope: no zone (bias 0, empty names), so none of this computer's leaks.
extern "C" __attribute__((visibility("default"))) DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION zone)
{
    if (zone != nullptr)
        std::memset(zone, 0, sizeof(*zone));
    return 0; // TIME_ZONE_ID_UNKNOWN
}

// FreeRDP's TLS client (its tls_connect, which its transport calls through the dynamic
// linker, so the module's comes first) sends the name FreeRDP dials as the ClientHello's
// server name: for a console that is the '|' of the adopted socket. The host's name goes
// in instead; once the handshake is through, the plain stream is watched (StreamWatch).
extern "C" __attribute__((visibility("default"))) int tls_connect(rdpTls* tls, BIO* underlying)
{
    using Connect = int(rdpTls*, BIO*);
    static Connect* const freerdp = reinterpret_cast<Connect*>(::dlsym(RTLD_NEXT, "tls_connect"));
    if (freerdp == nullptr)
        return -1;
    Session* session = t_session;
    if (session == nullptr || tls == nullptr)
        return freerdp(tls, underlying);
    tls->hostname = session->tls_name.data();
    BIO* below = HandshakeWatch::wrap(underlying);
    if (below == nullptr)
        return -1;
    session->tls_starting = tls;
    const int status = freerdp(tls, below);
    session->tls_starting = nullptr;
    session->heard.now();
    // No TLS object: FreeRDP could not set TLS up (its handshake failures leave one).
    if (status <= 0 && tls->ssl == nullptr && !session->failure) {
        const unsigned long code = ERR_peek_last_error();
        char reason[256] = "the TLS library refused the settings";
        if (code != 0)
            ERR_error_string_n(code, reason, sizeof(reason));
        session->failure = fmt::format("TLS could not be set up: {}", reason);
    }
    if (status > 0) {
        BIO* watched = StreamWatch::wrap(tls->bio);
        if (watched == nullptr)
            return -1;
        tls->bio = watched;
        session->tls = tls;
    }
    return status;
}

// FreeRDP sizes the preconnection message from the units ConvertToUnicode answers for the
// guest's id, which count its closing zero, and adds that zero once more: the message
// would say n + 2 units and carry one unit past the id's end. For that one text the answer
// here leaves the closing zero out (it is still in the buffer), so the message holds the
// id and one closing zero, counted once. Every other conversion is winpr's own.
extern "C" __attribute__((visibility("default"))) int ConvertToUnicode(
    UINT code_page, DWORD flags, LPCSTR text, int bytes, LPWSTR* wide, int units)
{
    using Convert = int(UINT, DWORD, LPCSTR, int, LPWSTR*, int);
    static Convert* const winpr = reinterpret_cast<Convert*>(::dlsym(RTLD_NEXT, "ConvertToUnicode"));
    if (winpr == nullptr)
        return 0;
    const int converted = winpr(code_page, flags, text, bytes, wide, units);
    const bool preconnection_blob
        = text != nullptr && text == t_preconnection_blob && bytes == -1 && wide != nullptr && units == 0;
    return preconnection_blob && converted > 0 ? converted - 1 : converted;
}

extern "C" __attribute__((visibility("default"))) void stallwick_rdp_run_1(const StallwickRdpConsole* link)
{
    End end;
    try {
        end = run(*link);
    } catch (const std::exception& error) {
        end = ended_with(fmt::format("the console failed: {}", error.what()));
    } catch (...) {
        end = ended_with("the console failed");
    }
    t_preconnection_blob = nullptr;
    // FreeRDP is gone; the TLS state OpenSSL keeps for this thread (its error queue, its
    // random generators) is let go now, before the owner hears that the console ended. Left
    // to the thread's exit, it could meet OpenSSL's own clean-up at the program's exit,
    // which leaks it or waits forever on a lock that clean-up took away.
    OPENSSL_thread_stop();
    link->ended(link->self, end.how, end.text.c_str());
}
