/*
 * Opens and closes consoles for the front end and turns what a console reports into JSON events.
 * Opening settles the login, draws a number, gives the session a ConsolePump with that number, and
 * enters the console in the shared map once it has checked that the connection is still there.
 * Closing takes the entry out again. Both work on the map under consoles_lock but let go of
 * handles after releasing it.
 */
#include "console/rdp_client.hpp"
#include "core/blocking.hpp"
#include "core/secrets.hpp"
#include "core/session.hpp"
#include "ffi/operations.hpp"
#include "ffi/request_values.hpp"
#include "provider-api/try.hpp"

#include <fmt/format.h>

namespace stallwick::ffi {

namespace {

using nlohmann::json;
using Json = nlohmann::ordered_json;

// Turns one console's events into JSON events. Holds only a share of the
// callback sink, so a console thread that outlives the bridge touches
// nothing that is gone; the sink is off by then and sends nothing.
class ConsolePump final : public console::EventSink {
public:
    ConsolePump(std::shared_ptr<CallbackSink> sink, std::uint64_t number)
        : m_sink(std::move(sink))
        , m_number(number)
    {
    }

    // The event is taken by value so that its strings can be moved into the JSON. emit waits while
    // another thread is inside the callback, which holds up the delivering thread for that long.
    void deliver(console::ConsoleEvent event) override
    {
        Json form = { { "event", "console" }, { "console", m_number } };
        std::visit(
            [&form](auto& e) {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, console::ConsoleOpened>) {
                    form["what"] = "open";
                    form["width"] = e.width;
                    form["height"] = e.height;
                    form["name"] = std::move(e.name);
                } else if constexpr (std::is_same_v<E, console::FrameReady>) {
                    form["what"] = "frame";
                } else if constexpr (std::is_same_v<E, console::ClipboardText>) {
                    form["what"] = "clipboard";
                    form["text"] = std::move(e.text);
                } else if constexpr (std::is_same_v<E, console::Bell>) {
                    form["what"] = "bell";
                } else {
                    // Takes every event type not named above. A type added to ConsoleEvent would
                    // be reported as closed if it has an end_text, and would not compile
                    // otherwise.
                    form["what"] = "closed";
                    form["reason"] = std::move(e.end_text);
                }
            },
            event);
        m_sink->emit(form);
    }

private:
    std::shared_ptr<CallbackSink> m_sink;
    std::uint64_t m_number;
};

} // namespace

// A coroutine that keeps state and request by reference across its waits, so the caller has to
// keep both alive until it has finished.
Answer console_open_operation(BridgeState& state, SessionShare session, const json& request)
{
    auto name = SW_CO_TRY(read_text_field(request, "connection"));
    std::optional<core::ConsoleLogin> given;
    bool remember = false;
    if (request.is_object() && request.contains("login")) {
        const auto& login = member_of(request, "login");
        auto user = SW_CO_TRY(read_text_field(login, "user"));
        auto password = SW_CO_TRY(read_text_field(login, "password"));
        // Asked for again, as a refused account is: no console could send this one.
        if (const auto refusal = console::rdp_login_refusal(user, password))
            co_return std::unexpected(core::CoreError::needs_login(std::string(*refusal)));
        given = core::ConsoleLogin { std::move(user), std::move(password) };
        remember = flag(login, "remember");
    }
    // The key comes from the connection name alone, so all guests of one connection share a stored
    // login.
    const std::string key = core::console_login_key(name);
    // given stays apart from login because only a login sent with the request may be stored below;
    // one read from the store is not written back.
    std::optional<core::ConsoleLogin> login = given;
    if (!login) {
        auto reading
            = core::run_blocking([&](const std::stop_token& stop) { return state.secrets->read_secret(key, stop); });
        auto stored = co_await std::move(reading);
        // A failed read is no error here: login stays empty and the console is opened without one.
        if (stored)
            login = core::parse_console_login(*stored);
    }

    // Drawn before the opening because the pump labels its events with it. next_console starts at
    // 0, so the first number is 1. A failed opening uses its number up: if 2 fails, the next
    // console is 3.
    const std::uint64_t number = ++state.next_console;
    auto pump = std::make_shared<ConsolePump>(state.sink, number);
    auto guest = SW_CO_TRY(read_record<provider::GuestRef>(request, "guest", read_guest_ref));

    auto opening = session->open_console(pump, guest, login);
    auto opened = co_await std::move(opening);
    auto connected = SW_CO_TRY(std::move(opened));
    auto handle = std::make_shared<console::ConsoleHandle>(std::move(connected));
    const bool view_only = handle->view() == console::ViewMode::view_only;

    bool still_open = false;
    {
        // The check and the insertion share one hold of consoles_lock, so ending cannot be set
        // between them.
        std::lock_guard consoles(state.consoles_lock);
        if (!state.ending) {
            std::lock_guard sessions(state.sessions_lock);
            const auto found = state.sessions.find(name);
            // Comparing the session itself, not just the name, catches a connection that was
            // closed and opened again under the same name during the wait.
            still_open = found != state.sessions.end() && found->second == session;
        }
        if (still_open)
            state.consoles.emplace(number, OpenConsole { name, handle });
    }
    if (!still_open) {
        handle.reset(); // closes the console
        co_return std::unexpected(core::CoreError::config(fmt::format("\"{}\" is not connected", name)));
    }
    // Written after the console map's lock is let go, on the blocking pool: the keyring may be slow.
    if (given && remember) {
        // Reached only once the console is in the map, so a login that opened nothing is not kept.
        // The result is discarded: a failed write still answers with the open console.
        auto storing = core::run_blocking([&](const std::stop_token& stop) {
            return state.secrets->store_secret(key, core::console_login_text(*given), stop);
        });
        (void)co_await std::move(storing);
    }
    co_return Json { { "console", number }, { "view_only", view_only } };
}

Answer console_close_operation(BridgeState& state, const json& request)
{
    const auto number = unsigned_whole(request, "console");
    if (!number)
        co_return std::unexpected(request_error("missing console"));
    // Declared outside the lock's block so that the handle is dropped after consoles_lock is
    // released, as in close_connection.
    std::shared_ptr<console::ConsoleHandle> closing;
    {
        std::lock_guard lock(state.consoles_lock);
        const auto found = state.consoles.find(*number);
        if (found != state.consoles.end()) {
            closing = std::move(found->second.handle);
            state.consoles.erase(found);
        }
    }
    // An unknown or already closed number gets the same null answer, so closing twice is not an
    // error.
    co_return Json(nullptr);
}

} // namespace stallwick::ffi
