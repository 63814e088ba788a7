#include "testing/https_post_peer.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace stallwick::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* k_python = "/usr/bin/python3";

// argv: port, folder for posts, certificate, key, status. Each post is
// written as NNN.part and renamed NNN.post once whole: the path line, the
// content type line, an empty line, then the body.
constexpr std::string_view k_script = R"PY(
import http.server, os, ssl, sys
port, out, cert, key, status, scheme = sys.argv[1:7]
port, status = int(port), int(status)
count = [0]

class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        count[0] += 1
        base = os.path.join(out, "%03d" % count[0])
        with open(base + ".part", "wb") as f:
            f.write(self.path.encode() + b"\n")
            f.write((self.headers.get("Content-Type") or "").encode() + b"\n\n")
            f.write(body)
        os.rename(base + ".part", base + ".post")
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *arguments):
        pass

server = http.server.HTTPServer(("127.0.0.1", port), Handler)
if scheme == "https":
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
print("READY", flush=True)
server.serve_forever()
)PY";

std::string file_text(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

} // namespace

std::optional<std::string> HttpsPostPeer::why_unavailable()
{
    if (!fs::exists(k_python))
        return std::string("/usr/bin/python3 is not installed");
    if (!program_on_path("openssl"))
        return std::string("openssl is not installed (package openssl)");
    return std::nullopt;
}

std::expected<std::unique_ptr<HttpsPostPeer>, std::string> HttpsPostPeer::start(unsigned status, bool plain)
{
    std::unique_ptr<HttpsPostPeer> peer(new HttpsPostPeer());
    const fs::path& folder = peer->m_folder.path();
    auto certificate = make_loopback_certificate(folder);
    if (!certificate)
        return std::unexpected(certificate.error());
    peer->m_certificate = *certificate;
    const fs::path script = folder / "https.py";
    const fs::path posts = folder / "posts";
    fs::create_directories(posts);
    {
        std::ofstream out(script, std::ios::binary);
        out << k_script;
        if (!out)
            return std::unexpected("cannot write the web server's script");
    }
    peer->m_port = free_loopback_port();
    auto process = PeerProcess::start(
        { k_python, script.string(), std::to_string(peer->m_port), posts.string(), certificate->certificate.string(),
            certificate->key.string(), std::to_string(status), plain ? "http" : "https" },
        { .log = folder / "https.log" });
    if (!process)
        return std::unexpected(process.error());
    peer->m_process = std::move(*process);
    // Waits for READY rather than probing: the server shakes hands inside
    // accept(), so a probe that never speaks TLS would hold it up.
    if (auto ready = peer->m_process->wait_for_log("READY", "the web server"); !ready)
        return std::unexpected(ready.error());
    return peer;
}

std::vector<HttpsPostPeer::Received> HttpsPostPeer::posts() const
{
    const auto files = sorted_files(m_folder.path() / "posts", ".post");
    std::vector<Received> received;
    for (const auto& file : files) {
        const std::string text = file_text(file);
        Received post;
        const auto first = text.find('\n');
        const auto second = first == std::string::npos ? std::string::npos : text.find('\n', first + 1);
        if (second == std::string::npos)
            continue;
        post.path = text.substr(0, first);
        post.content_type = text.substr(first + 1, second - first - 1);
        post.body = text.size() > second + 2 ? text.substr(second + 2) : std::string();
        received.push_back(std::move(post));
    }
    return received;
}

} // namespace stallwick::testing
