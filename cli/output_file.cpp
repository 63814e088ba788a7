#include "cli/output_file.hpp"

#include "platform/replace_file.hpp"
#include "provider-api/try.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace stallwick::cli {

namespace {

std::unexpected<core::CoreError> system_failure(int error)
{
    return std::unexpected(core::CoreError::config(std::error_code(error, std::system_category()).message()));
}

std::unexpected<core::CoreError> stopped()
{
    return std::unexpected(core::CoreError::config(std::string(k_write_stopped)));
}

// A descriptor that turns readable once the stop is requested, so that poll(2) hears the stop
// beside the file it waits on. Without one (no eventfd to be had) the waits are cut into short
// ones that look at the stop between them.
class StopWake {
public:
    explicit StopWake(const std::stop_token& stop)
        : m_stop(stop)
        , m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
        , m_ring(std::in_place, stop, Ring { m_fd })
    {
    }
    StopWake(const StopWake&) = delete;
    StopWake& operator=(const StopWake&) = delete;
    ~StopWake()
    {
        // The callback is unregistered (and done) before the descriptor goes.
        m_ring.reset();
        if (m_fd >= 0)
            ::close(m_fd);
    }

    // Waits until `fd` is ready for `events`, or with no file (`fd` -1) for `limit_ms` (-1:
    // without end). Answers false once the stop is requested.
    bool wait(int fd, short events, int limit_ms)
    {
        // Without a wake the wait is cut into short ones that look at the stop between them.
        constexpr int k_look_again_ms = 50;
        const int timeout = m_fd >= 0 ? limit_ms : limit_ms < 0 ? k_look_again_ms : std::min(limit_ms, k_look_again_ms);
        for (;;) {
            // poll(2) passes over a negative descriptor.
            pollfd watched[2] = { { m_fd, POLLIN, 0 }, { fd, events, 0 } };
            const int ready = ::poll(watched, 2, timeout);
            if (m_stop.stop_requested())
                return false;
            if (ready < 0 && errno == EINTR)
                continue;
            if (fd < 0 || ready < 0 || watched[1].revents != 0)
                return true;
        }
    }

private:
    struct Ring {
        int fd;
        void operator()() const
        {
            if (fd < 0)
                return;
            const std::uint64_t one = 1;
            (void)!::write(fd, &one, sizeof one);
        }
    };

    std::stop_token m_stop;
    int m_fd;
    std::optional<std::stop_callback<Ring>> m_ring;
};

// Opens what is not a regular file for writing without blocking. A pipe that nobody reads yet
// refuses such an open (ENXIO) until a reader comes, which nothing announces: the open is tried
// again after a pause, each longer than the one before, up to a tenth of a second.
std::expected<int, core::CoreError> open_in_place(const std::filesystem::path& path, bool is_pipe, StopWake& wake)
{
    int pause_ms = 1;
    for (;;) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0)
            return fd;
        if (errno == EINTR)
            continue;
        if (errno != ENXIO || !is_pipe)
            return system_failure(errno);
        if (!wake.wait(-1, 0, pause_ms))
            return stopped();
        pause_ms = std::min(pause_ms * 2, 100);
    }
}

// Writes `contents` to a file that is not a regular one: there is nothing to replace, so it is
// written as it is, waiting for room in it as long as it takes.
std::expected<void, core::CoreError> write_in_place(
    const std::filesystem::path& path, bool is_pipe, std::string_view contents, const std::stop_token& stop)
{
    StopWake wake(stop);
    const int fd = SW_TRY(open_in_place(path, is_pipe, wake));
    std::expected<void, core::CoreError> result;
    while (result && !contents.empty()) {
        const auto written = ::write(fd, contents.data(), contents.size());
        if (written >= 0)
            contents.remove_prefix(static_cast<std::size_t>(written));
        else if (errno == EAGAIN)
            result = wake.wait(fd, POLLOUT, -1) ? result : stopped();
        else if (errno != EINTR)
            result = system_failure(errno);
    }
    if (::close(fd) != 0 && errno != EINTR && result)
        result = system_failure(errno);
    return result;
}

} // namespace

std::expected<void, core::CoreError> write_output_file(
    const std::filesystem::path& path, std::string_view contents, const std::stop_token& stop)
{
    struct stat found { };
    if (::stat(path.c_str(), &found) == 0 && !S_ISREG(found.st_mode) && !S_ISDIR(found.st_mode))
        return write_in_place(path, S_ISFIFO(found.st_mode), contents, stop);
    if (auto written = platform::replace_file(path, contents); !written)
        return std::unexpected(core::CoreError::config(written.error().message()));
    return {};
}

} // namespace stallwick::cli
