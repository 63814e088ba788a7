// Painting of the desktop widgets, in one run:
//  1. a 1920 x 1080 console picture that changes whole every frame, served by a
//     small VNC server of this program through the real bridge: per frame, the
//     console view's copy from the bridge and its repaint, against a plain copy
//     of the same pixels (goal: within 3 times the plain copy). The floor is that
//     copy walking through far more memory than any cache holds, as a new frame
//     arrives; the same copy between two buffers kept in the cache is shown beside;
//  2. a chart of a year of hourly readings (8,760 points) drawn whole, with one
//     line and with two (goal: under 16 ms).
// Figures are medians; no figure is asserted.
//
//   gui-paint-bench [--quick]

#include "bench/common/memory_floor.hpp"
#include "core/session.hpp"
#include "ffi/bridge.h"
#include "ffi/bridge_sessions.hpp"
#include "gui/chart.hpp"
#include "gui/console_view.hpp"
#include "gui/core.hpp"
#include "provider-api/console_link.hpp"
#include "provider-api/provider.hpp"
#include "testing/empty_provider.hpp"

#include <QApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include <sys/socket.h>

namespace {

using namespace stallwick;
using gui::Chart;
using gui::ConsoleView;
using gui::Series;
using provider::Async;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t k_width = 1920;
constexpr std::uint16_t k_height = 1080;
constexpr std::size_t k_pixels = std::size_t { k_width } * k_height;

double millis_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void put_u16(std::vector<std::byte>& out, std::uint16_t v)
{
    out.push_back(std::byte(v >> 8));
    out.push_back(std::byte(v & 0xFF));
}

void put_u32(std::vector<std::byte>& out, std::uint32_t v)
{
    put_u16(out, std::uint16_t(v >> 16));
    put_u16(out, std::uint16_t(v & 0xFFFF));
}

// One whole-screen Raw update whose colours depend on `shade`, so every frame
// changes every pixel.
std::vector<std::byte> raw_update(int shade)
{
    std::vector<std::byte> out;
    out.reserve(16 + k_pixels * 4);
    out.push_back(std::byte { 0 });
    out.push_back(std::byte { 0 });
    put_u16(out, 1);
    put_u16(out, 0);
    put_u16(out, 0);
    put_u16(out, k_width);
    put_u16(out, k_height);
    put_u32(out, 0);
    for (int y = 0; y < k_height; ++y) {
        for (int x = 0; x < k_width; ++x) {
            out.push_back(std::byte(std::uint8_t(x + shade)));
            out.push_back(std::byte(std::uint8_t(y + shade)));
            out.push_back(std::byte(std::uint8_t(shade * 40)));
            out.push_back(std::byte { 0 });
        }
    }
    return out;
}

// RFB 3.8 without authentication; answers every update request with the next
// whole frame. Ends when the client goes, or when its stream is shut down.
void serve_wide_screen(std::shared_ptr<platform::TcpStream> shared)
{
    platform::TcpStream& stream = *shared;
    const std::array<std::vector<std::byte>, 2> frames = { raw_update(0), raw_update(1) };
    auto write_text
        = [&](std::string_view text) { return stream.write_all(std::as_bytes(std::span(text.data(), text.size()))); };
    auto skip = [&](std::size_t n) {
        std::vector<std::byte> bytes(n);
        return n == 0 || stream.read_exact(bytes).has_value();
    };
    std::array<std::byte, 12> version {};
    if (!write_text("RFB 003.008\n") || !stream.read_exact(version))
        return;
    const std::array security = { std::byte { 1 }, std::byte { 1 } };
    const std::array<std::byte, 4> ok {};
    if (!stream.write_all(security) || !skip(1) || !stream.write_all(ok) || !skip(1))
        return;
    std::vector<std::byte> init;
    put_u16(init, k_width);
    put_u16(init, k_height);
    for (int b : { 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 0, 8, 16, 0, 0, 0 })
        init.push_back(std::byte(b));
    put_u32(init, 4);
    for (char c : std::string_view("wide"))
        init.push_back(std::byte(c));
    if (!stream.write_all(init))
        return;
    std::size_t sent = 0;
    for (;;) {
        std::array<std::byte, 1> type {};
        if (!stream.read_exact(type))
            return;
        switch (std::to_integer<int>(type[0])) {
        case 0: // SetPixelFormat
            if (!skip(19))
                return;
            break;
        case 2: { // SetEncodings
            std::array<std::byte, 3> head {};
            if (!stream.read_exact(head)
                || !skip(std::size_t(std::to_integer<int>(head[1]) << 8 | std::to_integer<int>(head[2])) * 4))
                return;
            break;
        }
        case 3: // FramebufferUpdateRequest
            if (!skip(9) || !stream.write_all(frames[sent++ % 2]))
                return;
            break;
        case 4:
            if (!skip(7))
                return;
            break;
        case 5:
            if (!skip(5))
                return;
            break;
        default:
            return;
        }
    }
}

// The servers' threads, and their streams, kept so the end can shut them down: a server
// blocked sending a frame the closed console never reads waits until the kernel gives up on
// that connection, over a minute and a half.
struct Servers {
    std::vector<std::thread> threads;
    std::vector<std::shared_ptr<platform::TcpStream>> streams;

    void stop()
    {
        for (const auto& stream : streams)
            ::shutdown(stream->native_handle(), SHUT_RDWR);
        for (auto& thread : threads)
            thread.join();
    }
};

// A provider with nothing but a console, served by serve_wide_screen.
class WideScreenProvider final : public testing::EmptyProvider {
public:
    explicit WideScreenProvider(Servers& servers)
        : EmptyProvider("wide")
        , m_servers(servers)
    {
    }

    Async<provider::ConsoleLink> console(const provider::GuestRef&) override
    {
        auto pair = provider::loopback_pair();
        if (!pair)
            co_return std::unexpected(provider::ProviderError::unreachable(pair.error().message()));
        auto stream = std::make_shared<platform::TcpStream>(std::move(pair->second));
        m_servers.streams.push_back(stream);
        m_servers.threads.emplace_back(serve_wide_screen, std::move(stream));
        co_return provider::ConsoleLink { std::move(pair->first), std::nullopt, std::nullopt };
    }

private:
    Servers& m_servers;
};

// Runs the event loop until `check` holds, at most a minute.
template <typename Check> bool wait_for(Check check)
{
    QTimer tick; // wakes the loop now and then, so the limit is seen
    tick.start(100);
    const auto limit = Clock::now() + std::chrono::minutes(1);
    while (!check()) {
        if (Clock::now() > limit)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

int console_bench(bool quick)
{
    QTemporaryDir folders;
    gui::Core front(folders.filePath("config"), folders.filePath("data"), true);
    int frames = 0;
    QObject::connect(&front, &gui::Core::consoleEvent, [&](qulonglong, const QJsonObject& event) {
        if (event.value(QLatin1String("what")).toString() == QLatin1String("frame"))
            ++frames;
    });
    Servers servers;
    auto session = std::make_shared<core::Session>(
        "wide", core::Access::read_only, std::make_unique<WideScreenProvider>(servers), nullptr);
    // What is measured is painting, not how soon a console opens: on a busy machine the
    // first event may come later than a viewer would wait for it.
    session->set_console_times(core::ConsoleTimes { std::chrono::minutes(1), std::chrono::minutes(1) });
    ffi::adopt_session(front.bridge(), std::move(session));
    bool answered = false;
    quint64 console = 0;
    QString problem;
    const QJsonObject request { { "op", "console_open" }, { "connection", "wide" },
        { "guest", QJsonArray { "n", "vm", "100" } } };
    front.ask(request, &front, [&](const QJsonValue& ok, const QJsonObject& error) {
        answered = true;
        console = quint64(ok.toObject().value(QLatin1String("console")).toInteger());
        problem = error.value(QLatin1String("text")).toString();
    });
    if (!wait_for([&] { return answered; }) || console == 0) {
        std::fprintf(stderr, "the console did not open: %s\n", qPrintable(problem));
        return 1;
    }

    ConsoleView view(&front);
    view.resize(k_width, k_height);
    view.show();
    QApplication::processEvents();

    const int rounds = quick ? 5 : 120;
    std::vector<double> view_ms;
    std::vector<double> fetch_ms;
    int seen = 0;
    view.attach(console, true);
    for (int r = 0; r < rounds + 2; ++r) {
        if (!wait_for([&] { return frames > seen; })) {
            std::fprintf(stderr, "no frame came\n");
            break;
        }
        seen = frames;
        const auto start = Clock::now();
        view.fetchFrame();
        const double fetched = millis_since(start);
        view.repaint();
        if (r >= 2) { // the first frames allocate the picture
            view_ms.push_back(millis_since(start));
            fetch_ms.push_back(fetched);
        }
    }

    std::vector<std::uint8_t> from(k_pixels * 4, 7);
    std::vector<std::uint8_t> to(k_pixels * 4, 0);
    std::vector<double> copy_ms;
    for (int r = 0; r < std::max(rounds, 20); ++r) {
        from[std::size_t(r)] = std::uint8_t(r);
        const auto start = Clock::now();
        std::memcpy(to.data(), from.data(), from.size());
        copy_ms.push_back(millis_since(start));
    }
    bench::OutOfCacheCopy floor((quick ? std::size_t { 64 } : std::size_t { 256 }) << 20);
    std::vector<double> floor_ms;
    for (int r = 0; r < std::max(rounds, 20); ++r)
        floor_ms.push_back(floor.seconds(k_pixels * 4, k_pixels * 4) * 1e3);
    const bool painted = !view.picture().isNull() && view.picture().pixelColor(5, 5) != QColor(Qt::black);
    view.detach();
    front.ask({ { "op", "console_close" }, { "console", double(console) } }, nullptr, {});
    wait_for([&] { return front.pendingCount() == 0; });
    servers.stop();

    if (view_ms.empty() || !painted) {
        std::fprintf(stderr, "the console view got no picture\n");
        return 1;
    }
    const double view_median = median(view_ms);
    const double copy_median = median(copy_ms);
    const double floor_median = median(floor_ms);
    std::printf("console 1920x1080, %zu frames: view copy + paint %.2f ms (copy from the bridge %.2f ms); plain copy "
                "out of the cache (the floor) %.2f ms, ratio %.2f (goal <= 3); the same copy kept in the cache %.2f "
                "ms, ratio %.2f\n",
        view_ms.size(), view_median, median(fetch_ms), floor_median, view_median / floor_median, copy_median,
        view_median / copy_median);
    return 0;
}

double chart_ms(int series_count, int rounds, int points = 8760)
{
    QList<qint64> times;
    QList<Series> series(series_count);
    const qint64 start = QDateTime(QDate(2025, 1, 1), QTime(0, 0)).toSecsSinceEpoch();
    for (int i = 0; i < points; ++i) {
        times.append(start + qint64(i) * 3600);
        for (int k = 0; k < series_count; ++k) {
            const bool missing = i % 1000 < 6; // a few gaps
            series[k].values.append(missing ? std::nan("") : 50 + 30 * std::sin(i / 24.0 + k) + (i * 7919 % 13));
        }
    }
    for (int k = 0; k < series_count; ++k)
        series[k].name = QStringLiteral("line %1").arg(k + 1);
    Chart chart(QStringLiteral("CPU"), Chart::Percent);
    chart.resize(1200, 320);
    chart.setData(times, series, start, times.last(), std::nan(""));
    QImage target(chart.size(), QImage::Format_ARGB32_Premultiplied);
    std::vector<double> ms;
    for (int r = 0; r < rounds; ++r) {
        const auto begin = Clock::now();
        chart.render(&target);
        ms.push_back(millis_since(begin));
    }
    return median(ms);
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const bool chart_only = argc > 1 && std::strcmp(argv[argc - 1], "--chart") == 0;
    const int status = chart_only ? 0 : console_bench(quick);
    const int rounds = quick ? 3 : 40;
    std::printf("chart of 8,760 hourly readings, 1200x320: one line %.2f ms, two lines %.2f ms (goal < 16)\n",
        chart_ms(1, rounds), chart_ms(2, rounds));
    std::printf("the same chart with 2 readings: %.2f ms\n", chart_ms(1, rounds, 2));
    return status;
}
