/*
 * Runs a Python mail server as a child process and reads back the messages it took. The two sides
 * share only the command line and a folder: start() passes the security mode and the sign-in as
 * arguments, and the script writes each message as a pair of files that messages() parses into
 * Received values. Nothing is cached here, so every call of messages() reads the folder again.
 * Starting, the port, the certificate and the log are left to PythonPeer.
 */
#include "testing/smtp_peer.hpp"

#include <sstream>

namespace stallwick::testing {

namespace fs = std::filesystem;

namespace {

// argv: port, certificate, key, folder, mode, user ("" for none), password.
// Each message is written into the folder's "mail" as NNN.eml (its bytes) and
// NNN.meta (key: value lines), the .meta last, so a reader that sees it sees
// the whole message.
constexpr std::string_view k_script = R"PY(
import os, signal, ssl, sys
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

port, cert, key, folder, mode, user, password = sys.argv[1:8]
port = int(port)
out = os.path.join(folder, "mail")
os.makedirs(out, exist_ok=True)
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

// These words are the script's `mode` argument and must match its comparisons. The script treats
// any word it does not know as starttls_offered, so a misspelling here would quietly loosen the
// server.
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
    // Reached only by a value outside the enum, which then gets the strictest mode.
    return "starttls_required";
}

} // namespace

std::optional<std::string> SmtpPeer::why_unavailable()
{
    if (auto why = PythonPeer::why_unavailable())
        return why;
    // Imports the module with the interpreter that k_python names, since another Python on the
    // computer may have other packages.
    if (!run_program({ k_python, "-c", "import aiosmtpd" }))
        return std::string("aiosmtpd is not installed (package python3-aiosmtpd)");
    return std::nullopt;
}

std::expected<std::unique_ptr<SmtpPeer>, std::string> SmtpPeer::start(Options options)
{
    auto peer = PythonPeer::start("stallwick-smtp",
        { .name = "smtpd",
            .text = k_script,
            .arguments = { mode_name(options.security), options.user.value_or(""), options.password },
            .who = "aiosmtpd" });
    if (!peer)
        return std::unexpected(peer.error());
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<SmtpPeer>(new SmtpPeer(std::move(*peer)));
}

std::vector<SmtpPeer::Received> SmtpPeer::messages() const
{
    // Looking for .meta files alone leaves out a message still being written, because that name
    // appears by a rename at the very end. The names are counted up from 001, so their order is
    // the order of arrival.
    const auto metas = sorted_files(m_peer->folder() / "mail", ".meta");
    std::vector<Received> received;
    for (const auto& meta : metas) {
        Received message;
        std::istringstream lines(read_file(meta));
        std::string line;
        while (std::getline(lines, line)) {
            // Splits at the first ": " only, so a value may contain another one: "hello: a: b"
            // gives the key "hello" and the value "a: b". An empty value is fine too, as the
            // separator is still there.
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
        // 001.meta leads to 001.eml, which the script closed before the .meta file appeared, so
        // the content read here is complete.
        content.replace_extension(".eml");
        message.content = read_file(content);
        received.push_back(std::move(message));
    }
    return received;
}

} // namespace stallwick::testing
