#include "testing/smtp_peer.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace stallwick::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* k_python = "/usr/bin/python3";

// argv: port, folder for messages, mode, certificate, key, user ("" for none), password.
// Each message is written as NNN.eml (its bytes) and NNN.meta (key: value lines),
// the .meta last, so a reader that sees it sees the whole message.
constexpr std::string_view k_script = R"PY(
import os, signal, ssl, sys
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

port, out, mode, cert, key, user, password = sys.argv[1:8]
port = int(port)
count = [0]

class Handler:
    async def handle_DATA(self, server, session, envelope):
        count[0] += 1
        base = os.path.join(out, "%03d" % count[0])
        tls = server.transport.get_extra_info("ssl_object") is not None
        with open(base + ".eml", "wb") as f:
            f.write(envelope.original_content)
        with open(base + ".part", "w") as f:
            f.write("login: %s\n" % (session.auth_data.login.decode() if session.authenticated else "-"))
            f.write("from: %s\n" % envelope.mail_from)
            f.write("to: %s\n" % ",".join(envelope.rcpt_tos))
            f.write("tls: %s\n" % ("yes" if tls else "no"))
            f.write("hello: %s\n" % session.host_name)
        os.rename(base + ".part", base + ".meta")
        return "250 OK"

def authenticate(server, session, envelope, mechanism, auth_data):
    ok = (isinstance(auth_data, LoginPassword) and auth_data.login == user.encode()
          and auth_data.password == password.encode())
    return AuthResult(success=ok, handled=False, auth_data=auth_data)

context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
context.load_cert_chain(cert, key)
settings = dict(hostname="127.0.0.1", port=port)
if user:
    settings.update(authenticator=authenticate, auth_required=True)
if mode == "starttls_required":
    settings.update(tls_context=context, require_starttls=True, auth_require_tls=True)
elif mode == "implicit_tls":
    settings.update(ssl_context=context, auth_require_tls=False)
else:
    settings.update(tls_context=context, require_starttls=False, auth_require_tls=False)
controller = Controller(Handler(), **settings)
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
controller.start()
print("READY", flush=True)
signal.sigwait({signal.SIGTERM, signal.SIGINT})
controller.stop()
)PY";

std::string mode_name(SmtpPeer::Security security)
{
    switch (security) {
    case SmtpPeer::Security::starttls_required:
        return "starttls_required";
    case SmtpPeer::Security::implicit_tls:
        return "implicit_tls";
    case SmtpPeer::Security::starttls_offered:
        return "starttls_offered";
    }
    return "starttls_required";
}

std::string file_text(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

} // namespace

std::optional<std::string> SmtpPeer::why_unavailable()
{
    if (!fs::exists(k_python))
        return std::string("/usr/bin/python3 is not installed");
    if (!program_on_path("openssl"))
        return std::string("openssl is not installed (package openssl)");
    if (!run_program({ k_python, "-c", "import aiosmtpd" }))
        return std::string("aiosmtpd is not installed (package python3-aiosmtpd)");
    return std::nullopt;
}

std::expected<std::unique_ptr<SmtpPeer>, std::string> SmtpPeer::start(Options options)
{
    std::unique_ptr<SmtpPeer> peer(new SmtpPeer());
    const fs::path& folder = peer->m_folder.path();
    auto certificate = make_loopback_certificate(folder);
    if (!certificate)
        return std::unexpected(certificate.error());
    peer->m_certificate = *certificate;
    const fs::path script = folder / "smtpd.py";
    const fs::path mail = folder / "mail";
    fs::create_directories(mail);
    {
        std::ofstream out(script, std::ios::binary);
        out << k_script;
        if (!out)
            return std::unexpected("cannot write the mail server's script");
    }
    peer->m_port = free_loopback_port();
    auto process = PeerProcess::start(
        { k_python, script.string(), std::to_string(peer->m_port), mail.string(), mode_name(options.security),
            certificate->certificate.string(), certificate->key.string(), options.user.value_or(""), options.password },
        { .log = folder / "smtpd.log" });
    if (!process)
        return std::unexpected(process.error());
    peer->m_process = std::move(*process);
    // The controller prints READY once its socket answers; a plain probe
    // would stall an implicit-TLS listener's handshake.
    if (auto ready = peer->m_process->wait_for_log("READY", "aiosmtpd"); !ready)
        return std::unexpected(ready.error());
    return peer;
}

std::vector<SmtpPeer::Received> SmtpPeer::messages() const
{
    const auto metas = sorted_files(m_folder.path() / "mail", ".meta");
    std::vector<Received> received;
    for (const auto& meta : metas) {
        Received message;
        std::istringstream lines(file_text(meta));
        std::string line;
        while (std::getline(lines, line)) {
            const auto colon = line.find(": ");
            if (colon == std::string::npos)
                continue;
            const std::string key = line.substr(0, colon);
            std::string value = line.substr(colon + 2);
            if (key == "login")
                message.login = value;
            else if (key == "from")
                message.mail_from = value;
            else if (key == "to")
                message.rcpt_to = value;
            else if (key == "tls")
                message.over_tls = value == "yes";
            else if (key == "hello")
                message.hello = value;
        }
        fs::path content = meta;
        content.replace_extension(".eml");
        message.content = file_text(content);
        received.push_back(std::move(message));
    }
    return received;
}

} // namespace stallwick::testing
