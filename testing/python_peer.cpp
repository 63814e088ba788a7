/*
 * Starts a Python script as a test peer and hands it back once its log shows READY. The
 * certificate, the script and the log all go into the peer's scratch folder, so the peer object
 * that owns the folder is made before anything else. A step that fails returns its error text, and
 * the half-built peer is destroyed on the way out.
 */
#include "testing/python_peer.hpp"

namespace stallwick::testing {

namespace fs = std::filesystem;

std::optional<std::string> PythonPeer::why_unavailable()
{
    if (!fs::exists(k_python))
        return std::string("/usr/bin/python3 is not installed");
    if (!program_on_path("openssl"))
        return std::string("openssl is not installed (package openssl)");
    return std::nullopt;
}

std::expected<std::unique_ptr<PythonPeer>, std::string> PythonPeer::start(
    std::string_view folder_prefix, const Script& script)
{
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<PythonPeer> peer(new PythonPeer(folder_prefix));
    const fs::path& folder = peer->folder();
    auto certificate = make_loopback_certificate(folder);
    if (!certificate)
        return std::unexpected(certificate.error());
    peer->m_certificate = *certificate;
    const fs::path script_file = folder / (std::string(script.name) + ".py");
    if (auto written = write_file(script_file, script.text); !written)
        return std::unexpected(written.error());
    peer->m_port = free_loopback_port();
    std::vector<std::string> argv { k_python, script_file.string(), std::to_string(peer->m_port),
        certificate->certificate.string(), certificate->key.string(), folder.string() };
    argv.insert(argv.end(), script.arguments.begin(), script.arguments.end());
    auto process = PeerProcess::start(argv, { .log = folder / (std::string(script.name) + ".log") });
    if (!process)
        return std::unexpected(process.error());
    // Handed to the peer before the wait, so that a wait that fails also stops the process.
    peer->m_process = std::move(*process);
    if (auto ready = peer->m_process->wait_for_log("READY", script.who); !ready)
        return std::unexpected(ready.error());
    return peer;
}

} // namespace stallwick::testing
