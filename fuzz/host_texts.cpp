// Texts about hosts that come from outside: the key scanner's output as the key pinning reads
// it, and the same bytes as a saved host-key or certificate fingerprint, a host name, an SSH
// user, a libvirt address and an HTTPS address. A key line the scan keeps has a fingerprint
// the pinning accepts; a fingerprint read is read the same again from its written form; an
// address that splits is the same address once put together again.

#include "fuzz/check.hpp"
#include "fuzz/target.hpp"
#include "libvirt/libvirt_host.hpp"
#include "platform/text.hpp"
#include "proxmox/api_url.hpp"
#include "proxmox/fingerprint.hpp"
#include "proxmox/https_url.hpp"
#include "remote/ssh_checks.hpp"

namespace host_texts_target {
namespace {

using namespace stallwick;

bool has_control(std::string_view text)
{
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            return true;
    }
    return false;
}

void check_scan(std::string_view output)
{
    // The scan's output reaches the reader as UTF-8, its other bytes replaced.
    const std::string text = text::utf8_lossy(output);
    const auto lines = remote::host_key_lines(text);
    const auto fingerprints = remote::host_key_fingerprints(lines);
    FUZZ_CHECK(fingerprints.size() == lines.size(), "a kept line without a fingerprint");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        FUZZ_CHECK(lines[i].find('\n') == std::string::npos && !lines[i].starts_with('#'), lines[i]);
        FUZZ_CHECK(text::is_valid_utf8(lines[i]), lines[i]);
        // The pinned file holds the line; what ssh is told to trust must be one line of it.
        FUZZ_CHECK(!lines[i].ends_with('\r'), lines[i]);
        const auto saved = remote::normalize_ssh_fingerprint(fingerprints[i]);
        FUZZ_CHECK(saved == fingerprints[i], fingerprints[i]);
    }
}

void check_fingerprints(std::string_view text)
{
    if (const auto ssh = remote::normalize_ssh_fingerprint(text)) {
        FUZZ_CHECK(ssh->starts_with("SHA256:") && ssh->size() == 50, *ssh);
        FUZZ_CHECK(remote::normalize_ssh_fingerprint(*ssh) == ssh, *ssh);
    }
    if (const auto certificate = proxmox::parse_fingerprint(text)) {
        const std::string written = proxmox::format_fingerprint(*certificate);
        FUZZ_CHECK(written.size() == 95, written);
        FUZZ_CHECK(proxmox::parse_fingerprint(written) == certificate, written);
    }
}

void check_names(std::string_view text)
{
    if (remote::is_host_name(text))
        FUZZ_CHECK(!text.empty() && text.size() <= 253 && !text.starts_with('-') && !has_control(text), text);
    if (remote::is_ssh_user(text))
        FUZZ_CHECK(!text.empty() && text.size() <= 64 && !text.starts_with('-') && !has_control(text), text);
    if (libvirt::is_hostless_uri(text))
        FUZZ_CHECK(text.find(":///") != std::string_view::npos && !has_control(text), text);
    if (const auto base = proxmox::api_base_url(text, 8006)) {
        FUZZ_CHECK(!has_control(*base) && base->find(' ') == std::string::npos, *base);
        if (const auto split = proxmox::parse_https_url(*base))
            FUZZ_CHECK(split->host == text && split->port == 8006 && split->target == "/api2/json", *base);
    }
}

void check_address(std::string_view text)
{
    for (const bool plain_too : { false, true }) {
        const auto split = plain_too ? proxmox::parse_http_or_https_url(text) : proxmox::parse_https_url(text);
        if (!split) {
            FUZZ_CHECK(split.error().kind == provider::ProviderErrorKind::invalid, split.error().text);
            FUZZ_CHECK(!split.error().text.empty(), "an error without text");
            continue;
        }
        FUZZ_CHECK(!split->host.empty() && split->port >= 1, std::string(text));
        FUZZ_CHECK(split->target.starts_with('/') || split->target.starts_with('?') || split->target.starts_with('#'),
            split->target);
        FUZZ_CHECK(!has_control(split->host) && !has_control(split->target), std::string(text));
        FUZZ_CHECK(split->plain == false || plain_too, std::string(text));
        // What the client puts on its request line and in its Host header, split again.
        const std::string again
            = (split->plain ? "http://" : "https://") + split->host + ":" + std::to_string(split->port) + split->target;
        const auto back = plain_too ? proxmox::parse_http_or_https_url(again) : proxmox::parse_https_url(again);
        FUZZ_CHECK(back.has_value(), again + "\n  " + (back ? std::string() : back.error().text));
        FUZZ_CHECK(*back == *split, again);
        const std::string bare = proxmox::bare_host(split->host);
        FUZZ_CHECK(!bare.empty(), split->host);
    }
}

int host_texts(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text = fuzz::text_of(data, size);
    check_scan(text);
    check_fingerprints(text);
    check_names(text);
    check_address(text);
    return 0;
}

const fuzz::Registration k_registration({ .name = "host_texts", .run = host_texts });

} // namespace
} // namespace host_texts_target
