// The program's side of RDP consoles: the FreeRDP-facing code lives in the RDP console
// module (rdp_module/rdp_module.h), opened when the first RDP console starts, so that no
// other run loads FreeRDP. This side keeps the console's input (rdp_input.hpp) and its end
// texts, and hands the module its console through plain C functions.

#include "console/rdp_client.hpp"

#include "console/rdp_input.hpp"
#include "console/rdp_module/rdp_module.h"
#include "console/rdp_module_loader.hpp"
#include "platform/text.hpp"
#include "provider-api/try.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <fmt/format.h>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace stallwick::console {

namespace {

static_assert(k_kbd_release == STALLWICK_RDP_KEY_RELEASE && k_kbd_extended == STALLWICK_RDP_KEY_EXTENDED);
// A pointer event's flags go to the wire as they are.
static_assert(k_ptr_wheel == 0x0200 && k_ptr_hwheel == 0x0400 && k_ptr_move == 0x0800 && k_ptr_down == 0x8000);

StallwickRdpEvent module_event(const RdpInputEvent& event)
{
    if (const auto* key = std::get_if<RdpKeyEvent>(&event))
        return { STALLWICK_RDP_KEY, key->code, key->flags, 0, 0, 0 };
    const auto& pointer = std::get<RdpPointerEvent>(event);
    return { STALLWICK_RDP_POINTER, 0, pointer.flags, pointer.rotation, pointer.x, pointer.y };
}

// What the module's functions reach of one console: its context, the owner's input
// state and how the module said the console ended.
class ModuleConsole {
public:
    explicit ModuleConsole(ConsoleContext& console)
        : m_console(console)
    {
    }

    std::optional<RdpResult<void>> end;

    static void take_input(void* self, std::uint16_t width, std::uint16_t height, StallwickRdpInput* input)
    {
        static_cast<ModuleConsole*>(self)->take(width, height, *input);
    }
    static int is_close_asked(void* self) { return static_cast<ModuleConsole*>(self)->m_console.is_close_asked(); }
    static void publish(void* self, const std::uint8_t* rgba, std::uint16_t width, std::uint16_t height,
        const StallwickRdpRect* changed)
    {
        std::optional<ChangedRect> rect;
        if (changed != nullptr)
            rect = ChangedRect { changed->x0, changed->y0, changed->x1, changed->y1 };
        const std::span picture(rgba, std::size_t { width } * height * 4);
        static_cast<ModuleConsole*>(self)->m_console.publish_frame(picture, width, height, rect);
    }
    static void raise_frame_ready(void* self) { static_cast<ModuleConsole*>(self)->m_console.raise_frame_ready(); }
    static void opened(void* self, std::uint16_t width, std::uint16_t height)
    {
        ConsoleContext& console = static_cast<ModuleConsole*>(self)->m_console;
        console.set_keys_by_place();
        console.set_open();
        console.emit(ConsoleOpened { "", width, height });
    }
    static void ended(void* self, StallwickRdpEnd how, const char* text)
    {
        static_cast<ModuleConsole*>(self)->end = end_of(how, text != nullptr ? text : "");
    }

private:
    // Nothing for the owner's close; any other end is an error.
    static RdpResult<void> end_of(StallwickRdpEnd how, std::string_view text)
    {
        switch (how) {
        case STALLWICK_RDP_END_TEXT:
            break;
        case STALLWICK_RDP_END_CLOSED:
            return {};
        case STALLWICK_RDP_END_OPEN_FAILED:
            return std::unexpected(console_open_error(text));
        case STALLWICK_RDP_END_ACCOUNT_REFUSED:
            return std::unexpected(RdpError { RdpErrorKind::account_refused, std::string(k_rdp_account_refused) });
        }
        return std::unexpected(RdpError { RdpErrorKind::failed, std::string(text) });
    }

    // The commands queued since the last pass, and one typed key.
    void take(std::uint16_t width, std::uint16_t height, StallwickRdpInput& input)
    {
        m_events.clear();
        input = {};
        while (auto command = m_console.next_command()) {
            if (std::holds_alternative<CloseCommand>(*command)) {
                input.closed = 1;
                return;
            }
            for (const RdpInputEvent& event : rdp_events_for(*command, m_input, width, height))
                m_events.push_back(module_event(event));
        }
        if (!m_input.pending_keys.empty()) {
            const PendingKey key = m_input.pending_keys.front();
            m_input.pending_keys.pop_front();
            m_events.push_back(module_event(key_event(key.scan, key.down)));
        }
        input.events = m_events.data();
        input.count = m_events.size();
        input.pointer_x = m_input.pointer_x;
        input.pointer_y = m_input.pointer_y;
    }

    ConsoleContext& m_console;
    RdpInputState m_input;
    std::vector<StallwickRdpEvent> m_events;
};

// The guest's id goes out in UTF-16; FreeRDP converts it, this checks first that it is
// well-formed UTF-8, so that there is something to convert.
RdpResult<void> check_guest_id(std::string_view vm_id)
{
    if (!text::is_valid_utf8(vm_id))
        return std::unexpected(
            RdpError { RdpErrorKind::guest_id, "the guest's id could not be written: the id is not UTF-8" });
    return {};
}

// The Client Info PDU holds the user name, the domain and the password each in UTF-16 with a
// closing zero, in 512 bytes at most; a longer one is sent all the same: the host drops the
// connection without a word (a password) or after it has accepted the sign-in (a user name).
constexpr std::size_t k_max_login_units = 255;

// The UTF-16 units of the text: two for a character beyond U+FFFF, one for any other and
// for each byte that is not UTF-8 (which would become one U+FFFD).
std::size_t utf16_units(std::string_view text)
{
    std::size_t units = 0;
    for (std::size_t at = 0; at < text.size();) {
        const text::CodePoint c = text::decode_utf8_or_byte(text, at);
        units += c.value > 0xFFFF ? 2 : 1;
        at += c.length;
    }
    return units;
}

RdpResult<void> check_login(const RdpSettings& login)
{
    if (const auto refusal = rdp_login_refusal(login.user, login.password))
        return std::unexpected(RdpError { RdpErrorKind::login_too_long, std::string(*refusal) });
    return {};
}

RdpResult<void> run_module(ConsoleContext& console, RdpSettings& login, const RdpOptions& options)
{
    SW_TRY(check_guest_id(login.vm_id));
    SW_TRY(check_login(login));
    auto run = rdp_module_entry();
    if (!run)
        return std::unexpected(
            RdpError { run.error().kind, fmt::format("the console could not be opened: {}", run.error().text) });

    const WindowsAccount account = split_windows_account(login.user);
    ModuleConsole side(console);
    StallwickRdpConsole link {};
    link.self = &side;
    link.socket = console.stream().native_handle();
    link.server = login.server.c_str();
    link.vm_id = login.vm_id.c_str();
    link.user = account.user.c_str();
    link.domain = account.domain ? account.domain->c_str() : nullptr;
    link.password = login.password.data();
    link.hyper_v = options.negotiation == RdpNegotiation::hyper_v ? 1 : 0;
    link.take_input = &ModuleConsole::take_input;
    link.is_close_asked = &ModuleConsole::is_close_asked;
    link.publish = &ModuleConsole::publish;
    link.raise_frame_ready = &ModuleConsole::raise_frame_ready;
    link.opened = &ModuleConsole::opened;
    link.ended = &ModuleConsole::ended;
    (*run)(&link);
    return side.end.value_or(std::unexpected(
        RdpError { RdpErrorKind::failed, "the console failed: the RDP console module gave no end text" }));
}

std::string run_rdp_console(ConsoleContext& console, RdpSettings login, const RdpOptions& options)
{
    const auto ran = run_module(console, login, options);
    std::fill(login.password.begin(), login.password.end(), '\0');
    return ran ? std::string(k_closed_by_owner) : ran.error().text;
}

} // namespace

WindowsAccount split_windows_account(std::string_view user)
{
    const auto slash = user.find('\\');
    if (slash == std::string_view::npos || slash == 0 || slash == user.size() - 1)
        return { std::string(user), std::nullopt };
    return { std::string(user.substr(slash + 1)), std::string(user.substr(0, slash)) };
}

std::optional<std::string_view> rdp_login_refusal(std::string_view user, std::string_view password)
{
    const WindowsAccount account = split_windows_account(user);
    if (utf16_units(account.user) > k_max_login_units)
        return k_rdp_user_too_long;
    if (account.domain && utf16_units(*account.domain) > k_max_login_units)
        return k_rdp_domain_too_long;
    if (utf16_units(password) > k_max_login_units)
        return k_rdp_password_too_long;
    return std::nullopt;
}

bool is_rdp_login_end(std::string_view end_text)
{
    return end_text == k_rdp_account_refused || end_text == k_rdp_user_too_long || end_text == k_rdp_domain_too_long
        || end_text == k_rdp_password_too_long;
}

RdpError console_open_error(std::string_view error)
{
    const std::string lower = text::ascii_lower(error);
    constexpr std::array<std::string_view, 7> k_refused { "logon failure", "logon_failure", "sec_e_logon_denied",
        "logon_denied", "logondenied", "access denied", "accessdenied" };
    for (std::string_view word : k_refused)
        if (lower.find(word) != std::string::npos)
            return { RdpErrorKind::account_refused, std::string(k_rdp_account_refused) };
    return { RdpErrorKind::open_failed, fmt::format("the console could not be opened: {}", error) };
}

ConsoleHandle open_rdp_console(
    platform::TcpStream stream, RdpSettings settings, ViewMode view, ConsoleEvents events, RdpOptions options)
{
    auto client = [settings = std::move(settings), options](ConsoleContext& context) mutable {
        return run_rdp_console(context, std::move(settings), options);
    };
    // The session loop looks at the queue every few milliseconds and takes its leave of
    // the host on the stream, which must still be whole for that.
    return start_console(std::move(stream), view, std::move(events), std::move(client), CloseWakes::queue);
}

} // namespace stallwick::console
