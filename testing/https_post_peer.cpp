/*
 * Runs a small Python web server as a child process and hands its POSTs to the test through files.
 * The script writes one file for each request, named by a running count, and posts() reads and
 * parses those files each time it is called. Nothing else passes between the two sides, so the
 * file layout in the script and the parsing in posts() have to change together.
 */
#include "testing/https_post_peer.hpp"

namespace stallwick::testing {

namespace fs = std::filesystem;

namespace {

// argv: port, certificate, key, folder, status, scheme. Each post is written
// into the folder's "posts" as NNN.part and renamed NNN.post once whole: the
// path line, the content type line, an empty line, then the body.
constexpr std::string_view k_post_script = R"PY(
import http.server, os, ssl, sys
port, cert, key, folder, status, scheme = sys.argv[1:7]
port, status = int(port), int(status)
out = os.path.join(folder, "posts")
os.makedirs(out, exist_ok=True)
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

} // namespace

std::optional<std::string> HttpsPostPeer::why_unavailable()
{
    return PythonPeer::why_unavailable();
}

std::expected<std::unique_ptr<HttpsPostPeer>, std::string> HttpsPostPeer::start(unsigned status, bool plain)
{
    // The script unpacks exactly six arguments. These are the last two, so PythonPeer has to put
    // the port, certificate, key and folder before them.
    auto peer = PythonPeer::start("stallwick-https",
        { .name = "https",
            .text = k_post_script,
            .arguments = { std::to_string(status), plain ? "http" : "https" },
            .who = "the web server" });
    if (!peer)
        return std::unexpected(peer.error());
    return std::unique_ptr<HttpsPostPeer>(new HttpsPostPeer(std::move(*peer)));
}

std::vector<HttpsPostPeer::Received> HttpsPostPeer::posts() const
{
    // A post still being written ends in .part and is left out. The zero-padded count makes name
    // order the order of arrival up to 999.
    const auto files = sorted_files(m_peer->folder() / "posts", ".post");
    std::vector<Received> received;
    for (const auto& file : files) {
        const std::string text = read_file(file);
        Received post;
        const auto first = text.find('\n');
        // Without a first newline there is no second search, and a file that lacks either one is
        // skipped.
        const auto second = first == std::string::npos ? std::string::npos : text.find('\n', first + 1);
        if (second == std::string::npos)
            continue;
        post.path = text.substr(0, first);
        post.content_type = text.substr(first + 1, second - first - 1);
        // Skips the newline that ends the content type and the one of the empty line. For
        // "/a\ntext/plain\n\nhi", first is 2 and second is 13, so the body starts at 15; with no
        // body the size is 15 and the result is empty.
        post.body = text.size() > second + 2 ? text.substr(second + 2) : std::string();
        received.push_back(std::move(post));
    }
    return received;
}

} // namespace stallwick::testing
