// `screenshot CONNECTION GUEST FILE`: opens the guest's console through the session, waits
// for its first picture, types and presses what was asked, lets the screen settle, and saves
// the picture as a PNG file. The console thread goes on receiving pictures meanwhile. Every
// wait is one of this task's own timers, so a stop (Ctrl+C) ends it at once: the task unwinds,
// dropping the handle closes the console, whose thread then sends no further key, and no
// picture is saved.

#include "cli/json_output.hpp"
#include "cli/output_file.hpp"
#include "cli/runner.hpp"
#include "console/console_event.hpp"
#include "console/vnc_framebuffer.hpp"
#include "core/blocking.hpp"
#include "core/secrets.hpp"
#include "platform/text.hpp"
#include "provider-api/try.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <fmt/format.h>
#include <iostream>
#include <nlohmann/json.hpp>
#include <png.h>
#include <stop_token>
#include <string>

namespace stallwick::cli {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto k_console_wait = 15s;
constexpr auto k_per_typed_character = 25ms;
constexpr auto k_after_typing = 800ms;
constexpr auto k_after_each_press = 30ms;
constexpr auto k_after_pressing = 800ms;
constexpr auto k_settling = 5s;
constexpr auto k_quiet_screen = 500ms;
// How long a closed console may take to say goodbye to its host before the command goes on.
constexpr auto k_closing_wait = 5s;

using Picture = std::vector<std::uint8_t>;

namespace asio = boost::asio;

// How often a wait for the console's next event looks at the queue, which the console's thread
// fills.
constexpr auto k_look_again = 10ms;

// Waits `length` on this task's own timer; a stop ends it by throwing.
asio::awaitable<void> pause(Clock::duration length)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, length);
    auto waiting = timer.async_wait(asio::use_awaitable);
    co_await std::move(waiting);
}

// The oldest event not yet taken, waiting up to `patience` for one; none when none came.
asio::awaitable<std::optional<console::ConsoleEvent>> next_event(console::EventQueue& events, Clock::duration patience)
{
    const auto deadline = Clock::now() + patience;
    for (;;) {
        if (auto event = events.next(std::chrono::milliseconds(0)))
            co_return event;
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero())
            co_return std::nullopt;
        auto waiting = pause(std::min<Clock::duration>(left, k_look_again));
        co_await std::move(waiting);
    }
}

// Waits up to 15 seconds for an event that `accepts`, dropping the others. A closed event
// fails with refused "the console closed: {}", no event in time with timeout `awaited`.
template <class Accepts>
asio::awaitable<core::CoreResult<void>> wait_for_console(
    console::EventQueue& events, std::string_view awaited, Accepts accepts)
{
    const auto deadline = Clock::now() + k_console_wait;
    for (;;) {
        const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
        auto next = next_event(events, left);
        auto event = co_await std::move(next);
        if (!event)
            co_return std::unexpected(core::CoreError(provider::ProviderError::timeout(std::string(awaited))));
        if (const auto* closed = std::get_if<console::ConsoleClosed>(&*event))
            co_return std::unexpected(
                core::CoreError(provider::ProviderError::refused("the console closed: " + closed->end_text)));
        if (accepts(*event))
            co_return core::CoreResult<void> {};
    }
}

// Waits until the closed console has ended, at most k_closing_wait. Its end text is stored
// before its closed event is sent, so a closed event taken earlier does not make this wait.
asio::awaitable<void> wait_for_the_end(const console::ConsoleHandle& handle, console::EventQueue& events)
{
    const auto deadline = Clock::now() + k_closing_wait;
    while (!handle.end_text()) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero())
            co_return;
        auto next = next_event(events, left + 1ms);
        const auto event = co_await std::move(next);
        if (!event)
            co_return;
    }
}

bool is_frame(const console::ConsoleEvent& event)
{
    return std::holds_alternative<console::FrameReady>(event);
}

asio::awaitable<core::CoreResult<void>> send_keys(console::ConsoleHandle& handle, const Screenshot& command)
{
    if (command.type_text) {
        handle.type_text(*command.type_text);
        auto typing = pause(
            k_per_typed_character * static_cast<long>(text::code_point_count(*command.type_text)) + k_after_typing);
        co_await std::move(typing);
    }
    if (command.press.empty())
        co_return core::CoreResult<void> {};
    // The kind's words follow: "... is not supported on this connection".
    if (!handle.keys_by_place())
        co_return std::unexpected(
            core::CoreError(provider::ProviderError::unsupported("pressing keys by their place on the keyboard")));
    for (std::uint16_t scan : command.press) {
        handle.key_scancode(0, scan, true);
        handle.key_scancode(0, scan, false);
        auto pressing = pause(k_after_each_press);
        co_await std::move(pressing);
    }
    auto pressed = pause(k_after_pressing);
    co_await std::move(pressed);
    co_return core::CoreResult<void> {};
}

// Until the screen has been quiet for half a second, at most five seconds in all; each new
// picture is acknowledged so that the next change brings another event.
asio::awaitable<void> let_the_screen_settle(console::ConsoleHandle& handle, console::EventQueue& events)
{
    const auto until = Clock::now() + k_settling;
    for (;;) {
        const auto left = until - Clock::now();
        if (left <= Clock::duration::zero())
            co_return;
        auto next = next_event(events, std::min<Clock::duration>(k_quiet_screen, left));
        auto event = co_await std::move(next);
        if (!event)
            co_return;
        if (is_frame(*event))
            handle.copy_frame({}, 0, 0);
    }
}

struct Frame {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    Picture pixels;
};

// The whole picture. Its size is held to what a console shows at most before the buffer is
// made, whatever kind of console answered.
core::CoreResult<Frame> copy_picture(console::ConsoleHandle& handle)
{
    const auto no_picture = core::CoreError(provider::ProviderError::bad_answer("the console gave no picture"));
    const console::FrameCopy size = handle.copy_frame({}, 0, 0);
    const auto fits = [](std::uint16_t side) { return side >= 1 && side <= console::k_max_desktop_side; };
    if (!fits(size.width) || !fits(size.height))
        return std::unexpected(no_picture);
    Frame frame { size.width, size.height, Picture(std::size_t { size.width } * size.height * 4) };
    const console::FrameCopy copied = handle.copy_frame(frame.pixels, frame.width, frame.height);
    if (!copied.changed || handle.end_text())
        return std::unexpected(no_picture);
    return frame;
}

// libpng reports failures by a jump back to the setjmp below; nothing between the two owns
// anything that would need a destructor.
struct PngWriter {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::string bytes;
    char error[256] = {};
};

void png_failed(png_structp png, png_const_charp message)
{
    auto* writer = static_cast<PngWriter*>(png_get_error_ptr(png));
    std::snprintf(writer->error, sizeof writer->error, "%s", message);
    png_longjmp(png, 1);
}

void png_warned(png_structp, png_const_charp)
{
}

void png_appended(png_structp png, png_bytep data, png_size_t length)
{
    auto* writer = static_cast<PngWriter*>(png_get_io_ptr(png));
    writer->bytes.append(reinterpret_cast<const char*>(data), length);
}

void png_flushed(png_structp)
{
}

bool write_png(PngWriter& writer, const Frame& frame)
{
    if (setjmp(png_jmpbuf(writer.png)))
        return false;
    png_set_write_fn(writer.png, &writer, png_appended, png_flushed);
    png_set_compression_level(writer.png, 3);
    png_set_IHDR(writer.png, writer.info, frame.width, frame.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
        PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(writer.png, writer.info);
    const std::size_t row_bytes = std::size_t { frame.width } * 4;
    for (std::size_t y = 0; y < frame.height; ++y)
        png_write_row(writer.png, frame.pixels.data() + y * row_bytes);
    png_write_end(writer.png, writer.info);
    return true;
}

// The picture as the bytes of an 8-bit RGBA PNG file. A failure is of kind config with
// libpng's text.
std::expected<std::string, core::CoreError> png_of(const Frame& frame)
{
    PngWriter writer;
    writer.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &writer, png_failed, png_warned);
    writer.info = writer.png ? png_create_info_struct(writer.png) : nullptr;
    const bool written = writer.info && write_png(writer, frame);
    if (!writer.info)
        std::snprintf(writer.error, sizeof writer.error, "%s", "out of memory");
    png_destroy_write_struct(&writer.png, &writer.info);
    if (!written)
        return std::unexpected(core::CoreError::config(writer.error));
    return std::move(writer.bytes);
}

// Saves the picture as a PNG file (write_output_file) on the blocking pool: the file may be a
// pipe that nobody reads yet, and a stop ends the wait for it.
boost::asio::awaitable<std::expected<void, core::CoreError>> save_screenshot(
    const std::filesystem::path& file, const Frame& frame)
{
    auto png = png_of(frame);
    if (!png)
        co_return std::unexpected(std::move(png).error());
    auto writing = core::run_blocking(
        [&file, &png](const std::stop_token& stop) { return write_output_file(file, *png, stop); });
    co_return co_await std::move(writing);
}

void print_saved(const Screenshot& command, const Frame& frame, bool keys_by_place, OutputFormat output)
{
    const std::string file = command.file.string();
    if (output == OutputFormat::json) {
        nlohmann::json answer;
        answer["file"] = file;
        answer["width"] = frame.width;
        answer["height"] = frame.height;
        answer["keys_by_place"] = keys_by_place;
        print_json_value(std::cout, answer);
        return;
    }
    std::cout << fmt::format("Saved {} ({} x {}).\n", file, frame.width, frame.height);
    std::cout << fmt::format("Keys: {}.\n",
        keys_by_place ? "sent by their place on the keyboard (the guest's layout decides)" : "sent as characters");
}

// Everything after the console is open: the first picture, the keys, the settled screen and
// the saved file. The caller drops the handle, which closes the console.
CommandTask take_screenshot(
    console::ConsoleHandle& handle, console::EventQueue& events, const Screenshot& command, OutputFormat output)
{
    const auto is_opened
        = [](const console::ConsoleEvent& e) { return std::holds_alternative<console::ConsoleOpened>(e); };
    auto opening = wait_for_console(events, "waiting for the console to open", is_opened);
    auto opened = co_await std::move(opening);
    SW_CO_TRY(std::move(opened));
    auto drawing = wait_for_console(events, "waiting for the first picture", is_frame);
    auto drawn = co_await std::move(drawing);
    SW_CO_TRY(std::move(drawn));
    // Acknowledged, so the changes the keys cause raise frame events while the screen settles.
    handle.copy_frame({}, 0, 0);
    auto sending = send_keys(handle, command);
    auto sent = co_await std::move(sending);
    SW_CO_TRY(std::move(sent));
    auto settling = let_the_screen_settle(handle, events);
    co_await std::move(settling);
    const Frame frame = SW_CO_TRY(copy_picture(handle));
    auto saving = save_screenshot(command.file, frame);
    auto saved = co_await std::move(saving);
    if (!saved)
        co_return std::unexpected(core::CoreError::config(
            fmt::format("could not write {}: {}", command.file.string(), saved.error().display_text())));
    print_saved(command, frame, handle.keys_by_place(), output);
    co_return CommandResult {};
}

} // namespace

CommandTask run_screenshot(const Screenshot& command, OutputFormat output)
{
    auto opened = co_await open_with_guest(command.connection, command.guest);
    auto found = SW_CO_TRY(std::move(opened));
    const auto& session = found.session;
    const bool sends_keys = command.type_text || !command.press.empty();
    if (sends_keys && session->is_read_only())
        co_return std::unexpected(core::CoreError::read_only(session->name()));

    // The keyring is asked on the blocking pool, where a stop ends the call.
    auto reading = core::run_blocking([key = core::console_login_key(session->name())](const std::stop_token& stop) {
        core::CredentialStore secrets;
        return secrets.read_secret(key, stop);
    });
    auto stored = co_await std::move(reading);
    const auto login = core::parse_console_login(stored ? *stored : std::nullopt);

    auto events = std::make_shared<console::EventQueue>();
    auto opening = session->open_console(events, found.guest, login);
    auto console = co_await std::move(opening);
    auto handle = SW_CO_TRY(std::move(console));
    auto taking = take_screenshot(handle, *events, command, output);
    auto taken = co_await std::move(taking);
    // The console takes its leave of the host before the session and the run that carry its
    // stream go: the command waits for its end. A stop unwinds before this; the handle closes
    // the console as it goes, and the run's end lets the console take its leave.
    handle.close();
    auto ending = wait_for_the_end(handle, *events);
    co_await std::move(ending);
    co_return taken;
}

} // namespace stallwick::cli
