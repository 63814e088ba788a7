#include "core/web_post.hpp"

#include "core/http_status_text.hpp"
#include "core/mail_text.hpp"
#include "platform/stop.hpp"
#include "platform/text.hpp"
#include "proxmox/http_client.hpp"
#include "proxmox/tls.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>

namespace stallwick::core {

namespace {

using nlohmann::json;

constexpr std::chrono::seconds k_post_limit { 20 };

} // namespace

boost::asio::awaitable<std::expected<void, CoreError>> send_alert_webhook(std::string url, json body)
{
    auto tls = proxmox::tls_config_for(std::nullopt);
    if (!tls)
        co_return std::unexpected(CoreError::config(std::move(tls).error().text));
    auto client = proxmox::new_http_client(std::move(*tls), { .connect = k_post_limit, .request = k_post_limit });
    if (!client)
        co_return std::unexpected(CoreError::config(std::move(client).error().text));

    proxmox::HttpRequest request;
    request.method = proxmox::HttpMethod::post;
    request.url = std::string(text::trim_unicode_space(url));
    // The sending settings take http:// addresses too; such a post goes without TLS.
    request.allow_plain = true;
    request.content_type = "application/json";
    // Texts from servers may hold bytes that are not UTF-8; they go out as U+FFFD.
    request.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    auto posting = client->send(std::move(request));
    auto answer = co_await std::move(posting);
    if (!answer) {
        // A stop (a freed bridge, a cancelled request, a time limit) ends the post where it waits.
        const auto state = co_await boost::asio::this_coro::cancellation_state;
        if (platform::stopped(state))
            co_return std::unexpected(CoreError::config("sending to the web address was stopped"));
        const auto& causes = answer.error().causes;
        const std::string innermost = causes.empty() ? answer.error().chain_text() : causes.back();
        co_return std::unexpected(
            CoreError::config("the web address did not take the alert: " + header_safe_text(innermost)));
    }
    const unsigned status = answer->status;
    if (status >= 200 && status <= 299)
        co_return std::expected<void, CoreError> {};
    const std::string_view reason = status_reason(status).value_or("<unknown status code>");
    co_return std::unexpected(CoreError::config(fmt::format("the web address answered {} {}", status, reason)));
}

} // namespace stallwick::core
