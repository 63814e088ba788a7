// Publishing and copying the picture between a console thread and its
// owner, and the frame-ready flag that coalesces updates into one event.

#include "console/console_handle.hpp"
#include "console/tests/console_test_support.hpp"
#include "provider-api/console_link.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace {

using namespace stallwick::console;
using namespace stallwick::console::testing;

// Runs steps on a console thread, one at a time, each when the test asks.
class ConsoleDriver {
public:
    using Step = std::function<void(ConsoleContext&)>;

    // Starts a console whose client is serve(). The members are built before this body runs, so
    // serve() can use the lock and the queue at once, but it must not touch m_handle, which may
    // still be being assigned.
    ConsoleDriver()
    {
        auto pair = stallwick::provider::loopback_pair();
        EXPECT_TRUE(pair);
        m_peer = std::move(pair->second);
        ConsoleEvents events;
        events.sink = m_events;
        m_handle = start_console(std::move(pair->first), ViewMode::interactive, events,
            [this](ConsoleContext& context) { return serve(context); });
    }
    // The thread works on this object through `this`, so it has to be over before the members go.
    ~ConsoleDriver() { end(); }
    ConsoleDriver(const ConsoleDriver&) = delete;
    ConsoleDriver& operator=(const ConsoleDriver&) = delete;

    // Runs `step` on the console thread and waits for it.
    void on_console(Step step)
    {
        // A step may refer to the caller's locals, since this returns only once the step has run.
        // Do not call on_console after end(): no loop is left to take the step, and the wait would
        // never finish.
        std::unique_lock guard(m_lock);
        m_steps.push_back(std::move(step));
        m_changed.notify_all();
        // Both halves are needed: serve() takes a step off the queue before running it, so an
        // empty queue alone would let the caller go on in the middle of the step.
        m_changed.wait(guard, [&] { return m_steps.empty() && !m_busy; });
    }
    void end()
    {
        // The destructor comes here again after a test's own end(); without the flag it would wait
        // for a second closing event.
        if (m_ended)
            return;
        m_ended = true;
        {
            // The lock is let go before the wait below, because serve() needs it to take the empty
            // step that ends its loop.
            std::lock_guard guard(m_lock);
            m_steps.push_back(nullptr);
            m_changed.notify_all();
        }
        events_until_closed(*m_events);
        EXPECT_TRUE(console_threads_end());
    }
    ConsoleHandle& handle() { return m_handle; }
    EventQueue& events() { return *m_events; }

private:
    std::string serve(ConsoleContext& context)
    {
        for (;;) {
            Step step;
            {
                std::unique_lock guard(m_lock);
                m_changed.wait(guard, [&] { return !m_steps.empty(); });
                step = std::move(m_steps.front());
                m_steps.pop_front();
                // Set under the same lock as the pop, so a waiting caller cannot find the queue
                // empty and the step not yet counted.
                m_busy = true;
            }
            if (!step)
                return "done";
            step(context);
            std::lock_guard guard(m_lock);
            m_busy = false;
            m_changed.notify_all();
        }
    }

    std::shared_ptr<EventQueue> m_events = std::make_shared<EventQueue>();
    // Not used after the start; it keeps the other end of the stream open while the driver lives.
    stallwick::platform::TcpStream m_peer;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<Step> m_steps;
    bool m_busy = false;
    bool m_ended = false;
    ConsoleHandle m_handle;
};

// A width x height picture whose every pixel is (value, value, value, 255).
Bytes plain_picture(std::uint16_t width, std::uint16_t height, std::uint8_t value)
{
    Bytes out;
    for (int i = 0; i < width * height; ++i)
        out.insert(out.end(), { value, value, value, 255 });
    return out;
}

void set_pixel(Bytes& picture, std::uint16_t width, std::uint16_t x, std::uint16_t y, std::uint8_t value)
{
    // Four bytes a pixel, row after row: (2, 1) in a width of 3 is at (3 + 2) * 4 = 20. The alpha
    // byte stays as it was.
    const std::size_t at = (std::size_t { y } * width + x) * 4;
    picture[at] = picture[at + 1] = picture[at + 2] = value;
}

TEST(ConsoleFrame, CopiesTheWholePictureFirstAndThenOnlyWhatChanged)
{
    ConsoleDriver driver;
    ConsoleHandle& handle = driver.handle();
    EXPECT_EQ(handle.copy_frame({}, 0, 0), (FrameCopy { std::nullopt, 0, 0 })); // before the first picture

    Bytes picture = plain_picture(3, 2, 10);
    driver.on_console([&](ConsoleContext& c) { c.publish_frame(picture, 3, 2, std::nullopt); });
    Bytes mine(3 * 2 * 4, 0);
    // A call with an empty buffer still learns the size and does not use up the change: the next
    // call gets the whole picture.
    EXPECT_EQ(handle.copy_frame({}, 0, 0), (FrameCopy { std::nullopt, 3, 2 }));
    EXPECT_EQ(handle.copy_frame(mine, 3, 2), (FrameCopy { ChangedRect { 0, 0, 3, 2 }, 3, 2 }));
    EXPECT_EQ(mine, picture);
    EXPECT_EQ(handle.copy_frame(mine, 3, 2), (FrameCopy { std::nullopt, 3, 2 }));

    // Two changes before a copy make one bounding rectangle; a rectangle
    // reaching past the picture is limited to it.
    set_pixel(picture, 3, 2, 1, 200);
    set_pixel(picture, 3, 0, 0, 100);
    set_pixel(picture, 3, 1, 1, 50); // outside both rectangles: not copied
    driver.on_console([&](ConsoleContext& c) {
        // This one is cut to {2, 1, 3, 2}; joined with {0, 0, 1, 1} it gives the {0, 0, 3, 2}
        // expected below.
        c.publish_frame(picture, 3, 2, ChangedRect { 2, 1, 9, 9 });
        c.publish_frame(picture, 3, 2, ChangedRect { 0, 0, 1, 1 });
    });
    EXPECT_EQ(handle.copy_frame(mine, 3, 2), (FrameCopy { ChangedRect { 0, 0, 3, 2 }, 3, 2 }));
    Bytes expected = plain_picture(3, 2, 10);
    set_pixel(expected, 3, 2, 1, 200);
    set_pixel(expected, 3, 0, 0, 100);
    EXPECT_EQ(mine, expected);

    // A copy with the wrong size copies nothing, but the next right one copies everything.
    Bytes small(4, 0);
    EXPECT_EQ(handle.copy_frame(small, 1, 1), (FrameCopy { std::nullopt, 3, 2 }));
    // Zeroed so that only a copy of every pixel can make it equal again.
    mine.assign(mine.size(), 0);
    EXPECT_EQ(handle.copy_frame(mine, 3, 2), (FrameCopy { ChangedRect { 0, 0, 3, 2 }, 3, 2 }));
    EXPECT_EQ(mine, expected); // the shared picture: the pixel never published stays 10
}

TEST(ConsoleFrame, ANewSizeReplacesThePictureAndTheOldSizeCopiesNothing)
{
    ConsoleDriver driver;
    ConsoleHandle& handle = driver.handle();
    Bytes first = plain_picture(2, 2, 1);
    Bytes second = plain_picture(4, 1, 7);
    driver.on_console([&](ConsoleContext& c) {
        c.publish_frame(first, 2, 2, std::nullopt);
        // The rectangle names one pixel, but at a new size there are no earlier pixels to keep, so
        // all four count as changed below.
        c.publish_frame(second, 4, 1, ChangedRect { 0, 0, 1, 1 });
    });
    Bytes mine(2 * 2 * 4, 0);
    // Both sizes take 16 bytes, so the refusal has to come from the sides and not from the
    // buffer's length.
    EXPECT_EQ(handle.copy_frame(mine, 2, 2), (FrameCopy { std::nullopt, 4, 1 }));
    EXPECT_EQ(mine, Bytes(16, 0));
    mine.assign(4 * 4, 0);
    EXPECT_EQ(handle.copy_frame(mine, 4, 1), (FrameCopy { ChangedRect { 0, 0, 4, 1 }, 4, 1 }));
    EXPECT_EQ(mine, second);
}

TEST(ConsoleFrame, TheFlagMakesOneFrameEventUntilTheOwnerCopies)
{
    ConsoleDriver driver;
    ConsoleHandle& handle = driver.handle();
    Bytes picture = plain_picture(1, 1, 3);
    driver.on_console([&](ConsoleContext& c) {
        c.publish_frame(picture, 1, 1, std::nullopt);
        c.raise_frame_ready();
        c.raise_frame_ready();
    });
    EXPECT_EQ(driver.events().next(k_patience), ConsoleEvent(FrameReady {}));
    EXPECT_FALSE(driver.events().next(std::chrono::milliseconds(50)));

    Bytes mine(4, 0);
    EXPECT_EQ(handle.copy_frame(mine, 1, 1).changed, (ChangedRect { 0, 0, 1, 1 }));
    // No new picture is published: the copy lowered the flag, and raising it again is enough for
    // an event.
    driver.on_console([&](ConsoleContext& c) { c.raise_frame_ready(); });
    EXPECT_EQ(driver.events().next(k_patience), ConsoleEvent(FrameReady {}));

    // After the end the last picture can still be copied.
    driver.end();
    EXPECT_EQ(handle.copy_frame(mine, 1, 1), (FrameCopy { std::nullopt, 1, 1 }));
    EXPECT_EQ(handle.end_text(), "done");
}

} // namespace

namespace {

TEST(ConsoleCommands, ArriveInOrderAndTypedTextIsCutAt8192Characters)
{
    ConsoleDriver driver;
    ConsoleHandle& handle = driver.handle();
    std::string long_text;
    for (int i = 0; i < 8193; ++i)
        long_text += "\xC3\xA9"; // e acute: two bytes, one character
    // Four bytes and two UTF-16 units each, 32768 bytes in all: only a limit counted in characters
    // keeps this whole while cutting the 16386 bytes above to 16384.
    std::string emoji;
    for (int i = 0; i < 8192; ++i)
        emoji += "\xF0\x9F\x98\x80";
    EXPECT_TRUE(handle.key(0x41, true));
    EXPECT_TRUE(handle.type_text(long_text));
    EXPECT_TRUE(handle.type_text(emoji)); // exactly 8192 characters: kept whole
    EXPECT_TRUE(handle.wheel(false, -3));
    EXPECT_TRUE(handle.send_clipboard(long_text)); // the clipboard is not cut
    std::vector<ConsoleCommand> taken;
    // The five commands were queued before this step, which takes them until none is left; once
    // on_console returns, `taken` can be read here.
    driver.on_console([&](ConsoleContext& c) {
        while (auto command = c.next_command())
            taken.push_back(std::move(*command));
    });
    // Stops the test on a wrong count, since the lines below index up to 4.
    ASSERT_EQ(taken.size(), 5u);
    EXPECT_EQ(taken[0], ConsoleCommand(KeyCommand { 0x41, true }));
    EXPECT_EQ(taken[1], ConsoleCommand(TypeCommand { long_text.substr(0, 2 * 8192) }));
    EXPECT_EQ(taken[2], ConsoleCommand(TypeCommand { emoji }));
    EXPECT_EQ(taken[3], ConsoleCommand(WheelCommand { false, -3 }));
    EXPECT_EQ(taken[4], ConsoleCommand(ClipboardCommand { long_text }));

    driver.end();
    EXPECT_FALSE(handle.key(0x41, false)); // after the end: dropped
    EXPECT_FALSE(handle.send(CloseCommand {})); // closing goes through close()
}

} // namespace
