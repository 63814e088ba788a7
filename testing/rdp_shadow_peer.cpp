#include "testing/rdp_shadow_peer.hpp"

#include "testing/x_display.hpp"

#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <thread>

namespace stallwick::testing {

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
    // and other X servers of this computer come and go beside it. It must not reset when its
    // last client leaves (-noreset): a server that resets drops the connections that arrive
    // meanwhile, and each of its clients here is at some moment the only one (xdpyinfo's
    // probe below, the RDP server's first look at the screen, which it closes before it opens
    // the display again), so on a busy computer the RDP server found the display closed
    // ("failed to open display").
    const std::vector<std::string> xvfb { "Xvfb", "-displayfd", "1", "-noreset", "-screen", "0", "1024x768x24",
        "-nolisten", "tcp" };
    const std::vector<std::string> xvnc { "Xvnc", "-displayfd", "1", "-noreset", "-geometry", "1024x768", "-depth",
        "24", "-rfbport", std::to_string(free_loopback_port()), "-localhost", "-nolisten", "tcp", "-SecurityTypes",
        "None" };
    auto x = PeerProcess::start(
        options.x_server == XServer::xvfb ? xvfb : xvnc, { peer->m_folder.path() / "x.log", std::nullopt });
    if (!x)
        return std::unexpected(x.error());
    peer->m_processes.push_back(std::move(*x));
    auto number = display_chosen_by(*peer->m_processes.back());
    if (!number)
        return std::unexpected(number.error());
    peer->m_display = *number;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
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
    auto server
        = PeerProcess::start({ "env", fmt::format("HOME={}", home.string()), fmt::format("DISPLAY={}", display),
                                 "freerdp-shadow-cli", fmt::format("/port:{}", peer->m_port), "/bind-address:127.0.0.1",
                                 fmt::format("/sam-file:{}", sam_file.string()), "+auth", "/sec:nla" },
            { peer->m_folder.path() / "shadow.log", std::nullopt });
    if (!server)
        return std::unexpected(server.error());
    peer->m_processes.push_back(std::move(*server));
    auto ready = peer->m_processes.back()->wait_until_listening(peer->m_port);
    if (!ready)
        return std::unexpected(ready.error());
    return peer;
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
