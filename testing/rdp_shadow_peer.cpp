#include "testing/rdp_shadow_peer.hpp"

#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <thread>

namespace stallwick::testing {

namespace {

// The display number an X server started with -displayfd 1 wrote first in its log, once it has.
std::optional<int> display_in_log(const std::string& log)
{
    std::size_t at = 0;
    while (at < log.size()) {
        const std::size_t end = log.find('\n', at);
        if (end == std::string::npos)
            return std::nullopt;
        const std::string line = log.substr(at, end - at);
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
            return std::stoi(line);
        at = end + 1;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> RdpShadowPeer::why_unavailable(XServer x_server)
{
    const char* x_program = x_server == XServer::xvfb ? "Xvfb" : "Xvnc";
    for (const char* program : { x_program, "xdpyinfo", "freerdp-shadow-cli", "winpr-hash" })
        if (!program_on_path(program))
            return fmt::format("{} is not installed (scripts/install-deps installs the RDP test peers)", program);
    return std::nullopt;
}

std::expected<std::unique_ptr<RdpShadowPeer>, std::string> RdpShadowPeer::start(const Options& options)
{
    std::unique_ptr<RdpShadowPeer> peer(new RdpShadowPeer());
    peer->m_port = options.port != 0 ? options.port : free_loopback_port();
    // The X server picks a free display itself and says which (-displayfd): test programs
    // and other X servers of this computer come and go beside it.
    const std::vector<std::string> xvfb { "Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten",
        "tcp" };
    const std::vector<std::string> xvnc { "Xvnc", "-displayfd", "1", "-geometry", "1024x768", "-depth", "24",
        "-rfbport", std::to_string(free_loopback_port()), "-localhost", "-nolisten", "tcp", "-SecurityTypes", "None" };
    auto x = PeerProcess::start(
        options.x_server == XServer::xvfb ? xvfb : xvnc, { peer->m_folder.path() / "x.log", std::nullopt });
    if (!x)
        return std::unexpected(x.error());
    peer->m_processes.push_back(std::move(*x));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        if (auto number = display_in_log(peer->m_processes.back()->log_text())) {
            peer->m_display = *number;
            break;
        }
        if (!peer->m_processes.back()->is_running() || std::chrono::steady_clock::now() > until)
            return std::unexpected("the X server gave no display: " + peer->m_processes.back()->log_text());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string display = peer->display();
    while (!run_program({ "xdpyinfo", "-display", display })) {
        if (!peer->m_processes.back()->is_running() || std::chrono::steady_clock::now() > until)
            return std::unexpected("the X server did not come up: " + peer->m_processes.back()->log_text());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    auto sam = run_program({ "winpr-hash", "-u", options.user, "-p", options.password, "-f", "sam" });
    if (!sam)
        return std::unexpected(sam.error());
    const auto sam_file = peer->m_folder.path() / "SAM";
    std::ofstream(sam_file) << *sam;
    // The server keeps its certificate under HOME.
    const auto home = peer->m_folder.path() / "home";
    std::filesystem::create_directories(home);
    // With many X servers of other tests coming and going, the shadow server now and then
    // fails to open a display that answered a moment ago; it is started again, twice at most.
    std::string failure;
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto server = PeerProcess::start(
            { "env", fmt::format("HOME={}", home.string()), fmt::format("DISPLAY={}", display), "freerdp-shadow-cli",
                fmt::format("/port:{}", peer->m_port), "/bind-address:127.0.0.1",
                fmt::format("/sam-file:{}", sam_file.string()), "+auth", "/sec:nla" },
            { peer->m_folder.path() / fmt::format("shadow-{}.log", attempt), std::nullopt });
        if (!server)
            return std::unexpected(server.error());
        auto ready = (*server)->wait_until_listening(peer->m_port);
        if (ready) {
            peer->m_processes.push_back(std::move(*server));
            return peer;
        }
        failure = ready.error();
        if (failure.find("failed to open display") == std::string::npos)
            break;
    }
    return std::unexpected(failure);
}

RdpShadowPeer::~RdpShadowPeer()
{
    while (!m_processes.empty())
        m_processes.pop_back();
}

std::string RdpShadowPeer::display() const
{
    return fmt::format(":{}", m_display);
}

std::string RdpShadowPeer::log_text() const
{
    return m_processes.size() > 1 ? m_processes[1]->log_text() : std::string();
}

std::filesystem::path RdpShadowPeer::certificate() const
{
    return m_folder.path() / "home" / ".config" / "freerdp" / "shadow" / "shadow.crt";
}

std::filesystem::path RdpShadowPeer::key() const
{
    return m_folder.path() / "home" / ".config" / "freerdp" / "shadow" / "shadow.key";
}

std::expected<PeerProcess*, std::string> RdpShadowPeer::start_on_display(
    const std::vector<std::string>& argv, const std::string& log_name)
{
    std::vector<std::string> with_display { "env", fmt::format("DISPLAY={}", display()) };
    with_display.insert(with_display.end(), argv.begin(), argv.end());
    auto process = PeerProcess::start(with_display, { m_folder.path() / log_name, std::nullopt });
    if (!process)
        return std::unexpected(process.error());
    m_processes.push_back(std::move(*process));
    return m_processes.back().get();
}

std::expected<std::string, std::string> RdpShadowPeer::run_on_display(const std::vector<std::string>& argv) const
{
    std::vector<std::string> with_display { "env", fmt::format("DISPLAY={}", display()) };
    with_display.insert(with_display.end(), argv.begin(), argv.end());
    return run_program(with_display);
}

} // namespace stallwick::testing
