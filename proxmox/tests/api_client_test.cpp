#include "proxmox/api_answer.hpp"
#include "proxmox/proxmox_client.hpp"

#include "testing/run.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <deque>
#include <mutex>

namespace {

using namespace stallwick::proxmox;
using nlohmann::json;
using stallwick::provider::ProviderError;
using stallwick::provider::ProviderErrorKind;

HttpResponse answer(unsigned status, std::string body)
{
    return HttpResponse { status, {}, std::move(body) };
}

TEST(ReadAnswer, StatusesAndMessages)
{
    struct Case {
        unsigned status;
        std::string body;
        ProviderError error;
    };
    const Case cases[] = {
        { 500,
            R"({"message": "  internal error \n", "errors": {"vmid": "value does not match", "bridge": "not there"}})",
            ProviderError::refused("internal error; bridge: not there; vmid: value does not match") },
        { 400, R"({"errors": {"net0": {"a": [1, 2]}}})", ProviderError::refused(R"(net0: {"a":[1,2]})") },
        { 500, "  \n<html><body>oops</body></html>", ProviderError::refused("HTTP 500") },
        { 500, "  storage 'x' does not exist\r\nmore lines\n", ProviderError::not_found("storage 'x' does not exist") },
        { 500, "no such guest", ProviderError::not_found("no such guest") },
        { 500, "first line  \nsecond", ProviderError::refused("first line  ") },
        { 500, std::string(1000, 'x') + "\nrest", ProviderError::refused(std::string(300, 'x')) },
        { 401, "", ProviderError::auth("the server did not accept this token or password") },
        { 401, R"({"message": "invalid ticket"})", ProviderError::auth("invalid ticket") },
        { 403, "", ProviderError::forbidden("HTTP 403") },
        { 403, R"({"message": "Permission check failed"})", ProviderError::forbidden("Permission check failed") },
        { 404, "", ProviderError::not_found("HTTP 404") },
        { 302, "", ProviderError::refused("HTTP 302") },
        { 500, R"({"message": 5})", ProviderError::refused("HTTP 500") },
        { 500, "bad \xff byte", ProviderError::refused("bad \xEF\xBF\xBD byte") },
        { 200, "not json", ProviderError::bad_answer("the answer was not JSON") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto got = read_answer(answer(c.status, c.body));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.error);
    }
}

TEST(ReadAnswer, SuccessGivesTheDataMember)
{
    const auto nested = [](std::size_t depth) {
        return R"({"data": )" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    };
    EXPECT_TRUE(read_answer(answer(200, nested(512))));
    EXPECT_EQ(read_answer(answer(200, nested(513))).error(),
        ProviderError::bad_answer("the answer was nested too deeply to read"));
    EXPECT_EQ(read_answer(answer(200, nested(200000))).error(),
        ProviderError::bad_answer("the answer was nested too deeply to read"));
    // Brackets inside texts are not nesting.
    EXPECT_EQ(read_answer(answer(200, R"({"data": ")" + std::string(2000, '[') + R"(\"["})")).value(),
        std::string(2000, '[') + "\"[");
    EXPECT_EQ(read_answer(answer(500, nested(100000))).error(), ProviderError::refused(nested(100000).substr(0, 300)));

    EXPECT_EQ(read_answer(answer(200, R"({"data": [1, 2]})")).value(), json::array({ 1, 2 }));
    EXPECT_EQ(read_answer(answer(204, R"({"other": 1})")).value(), json(nullptr));
    EXPECT_EQ(read_answer(answer(200, "[1]")).value(), json(nullptr));
    // A long multi-byte first line is cut at a character, not in a byte sequence.
    const auto got = read_answer(answer(500, std::string(299, 'x') + "\xC3\xA9\xC3\xA9"));
    EXPECT_EQ(got.error().text, std::string(299, 'x') + "\xC3\xA9");
}

// Answers scripted per request and remembers what was sent.
class ScriptedSender final : public RequestSender {
public:
    using Reply = std::expected<HttpResponse, HttpError>;

    void push(Reply reply)
    {
        const std::lock_guard lock(m_mutex);
        m_replies.push_back(std::move(reply));
    }
    std::vector<HttpRequest> sent() const
    {
        const std::lock_guard lock(m_mutex);
        return m_sent;
    }
    boost::asio::awaitable<Reply> send(HttpRequest request) const override
    {
        Reply reply = std::unexpected(HttpError { HttpErrorKind::unreachable, "h", { "nothing scripted" }, {} });
        {
            const std::lock_guard lock(m_mutex);
            m_sent.push_back(std::move(request));
            if (!m_replies.empty()) {
                reply = std::move(m_replies.front());
                m_replies.pop_front();
            }
        }
        co_return reply;
    }

private:
    mutable std::mutex m_mutex;
    mutable std::deque<Reply> m_replies;
    mutable std::vector<HttpRequest> m_sent;
};

std::optional<std::string> header_of(const HttpRequest& request, std::string_view name)
{
    for (const auto& header : request.headers)
        if (header.name == name)
            return header.value;
    return std::nullopt;
}

const std::string k_ticket_answer = R"({"data": {"ticket": "PVE:root@pam:1~A", "CSRFPreventionToken": "csrf1"}})";

struct Fixture {
    std::shared_ptr<ScriptedSender> sender = std::make_shared<ScriptedSender>();
    std::shared_ptr<ProxmoxClient> client;

    explicit Fixture(Credentials credentials, ApiFlavour flavour = ApiFlavour::proxmox_ve)
    {
        auto made = ProxmoxClient::with_sender("pve.example", 8006, std::move(credentials), flavour, sender);
        if (!made)
            throw std::runtime_error(made.error().text);
        client = std::move(*made);
    }
    ApiResult send(HttpMethod method, std::string path, std::vector<FormField> form = {})
    {
        return stallwick::testing::run(client->send_request(method, std::move(path), std::move(form)));
    }
};

TEST(ProxmoxClient, PasswordSignInThenCookieAndCsrfOnChanges)
{
    Fixture f(Password { "root@pam", "s3cret&x" });
    f.sender->push(answer(200, k_ticket_answer));
    f.sender->push(answer(200, R"({"data": [1]})"));
    f.sender->push(answer(200, R"({"data": "UPID:x"})"));
    ASSERT_EQ(f.send(HttpMethod::get, "/nodes").value(), json::array({ 1 }));
    ASSERT_EQ(f.send(HttpMethod::post, "/nodes/pve1/qemu/100/status/start", { { "timeout", "5" } }).value(), "UPID:x");

    const auto sent = f.sender->sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].method, HttpMethod::post);
    EXPECT_EQ(sent[0].url, "https://pve.example:8006/api2/json/access/ticket");
    EXPECT_EQ(sent[0].body, "username=root%40pam&password=s3cret%26x");
    EXPECT_EQ(sent[0].content_type, "application/x-www-form-urlencoded");
    EXPECT_TRUE(sent[0].headers.empty());

    EXPECT_EQ(sent[1].url, "https://pve.example:8006/api2/json/nodes");
    EXPECT_EQ(header_of(sent[1], "Cookie"), "PVEAuthCookie=PVE%3Aroot%40pam%3A1%7EA");
    EXPECT_EQ(header_of(sent[1], "CSRFPreventionToken"), std::nullopt);
    EXPECT_TRUE(sent[1].body.empty());

    EXPECT_EQ(header_of(sent[2], "Cookie"), "PVEAuthCookie=PVE%3Aroot%40pam%3A1%7EA");
    EXPECT_EQ(header_of(sent[2], "CSRFPreventionToken"), "csrf1");
    EXPECT_EQ(sent[2].body, "timeout=5");
}

TEST(ProxmoxClient, RefusedTicketIsRenewedOnceOnly)
{
    Fixture f(Password { "root@pam", "pw" });
    f.sender->push(answer(200, k_ticket_answer));
    f.sender->push(answer(401, R"({"message": "ticket expired"})"));
    f.sender->push(answer(200, R"({"data": {"ticket": "T2", "CSRFPreventionToken": "c2"}})"));
    f.sender->push(answer(401, R"({"message": "still refused"})"));
    const auto got = f.send(HttpMethod::delete_, "/nodes/pve1/qemu/100");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ProviderError::auth("still refused"));
    const auto sent = f.sender->sent();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[2].url, "https://pve.example:8006/api2/json/access/ticket");
    EXPECT_EQ(header_of(sent[3], "Cookie"), "PVEAuthCookie=T2");
    EXPECT_EQ(header_of(sent[3], "CSRFPreventionToken"), "c2");
    EXPECT_EQ(stallwick::testing::run(f.client->cached_ticket()), (SignInTicket { "T2", "c2" }));
}

TEST(ProxmoxClient, RenewedTicketServesTheRetry)
{
    Fixture f(Password { "root@pam", "pw" });
    f.sender->push(answer(200, k_ticket_answer));
    f.sender->push(answer(401, ""));
    f.sender->push(answer(200, R"({"data": {"ticket": "T2", "CSRFPreventionToken": "c2"}})"));
    f.sender->push(answer(200, R"({"data": 7})"));
    EXPECT_EQ(f.send(HttpMethod::get, "/version").value(), 7);
    EXPECT_EQ(f.sender->sent().size(), 4u);
}

TEST(ProxmoxClient, SignInFailures)
{
    struct Case {
        HttpResponse reply;
        ProviderError error;
        std::string password = "hunter2";
    };
    const std::string second_step
        = "the server wants a second sign-in step, which Stallwick does not do yet; use an API token";
    const Case cases[] = {
        { answer(401, R"({"message": "pw"})"), ProviderError::auth("wrong user name or password") },
        { answer(200, R"({"data": {"ticket": "t"}})"), ProviderError::auth(second_step) },
        { answer(200, R"({"data": {"ticket": "t", "CSRFPreventionToken": 5}})"), ProviderError::auth(second_step) },
        { answer(200, R"({"data": null})"), ProviderError::auth(second_step) },
        { answer(200, "<html>"), ProviderError::bad_answer("the answer was not JSON") },
        // A server that echoes the password back does not get it into our texts.
        { answer(500, R"({"message": "bad password hunter2 given"})"),
            ProviderError::refused("bad password *** given") },
        // ... nor in the encoded form it was sent in.
        { answer(400, "username=root%40pam&password=hunter2%21 refused"),
            ProviderError::refused("username=root%40pam&password=*** refused"), "hunter2!" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.body);
        Fixture f(Password { "root@pam", c.password });
        f.sender->push(c.reply);
        const auto got = f.send(HttpMethod::get, "/nodes");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.error);
        EXPECT_EQ(f.sender->sent().size(), 1u);
        EXPECT_EQ(stallwick::testing::run(f.client->cached_ticket()), std::nullopt);
    }
}

TEST(ProxmoxClient, ApiTokenHeaderAndNoRetry)
{
    struct Case {
        ApiFlavour flavour;
        std::string header;
    };
    const Case cases[] = {
        { ApiFlavour::proxmox_ve, "PVEAPIToken=ops@pve!ci=abc=def" },
        { ApiFlavour::backup_server, "PBSAPIToken=ops@pve!ci:abc=def" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        Fixture f(ApiToken { "ops@pve!ci=abc=def" }, c.flavour);
        f.sender->push(answer(401, ""));
        const auto got = f.send(HttpMethod::put, "/nodes/pve1/qemu/100/config", { { "name", "x" } });
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), ProviderError::auth("the server did not accept this token or password"));
        const auto sent = f.sender->sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(header_of(sent[0], "Authorization"), c.header);
        EXPECT_EQ(header_of(sent[0], "Cookie"), std::nullopt);
        EXPECT_EQ(f.client->login_name(), "ops@pve!ci");
        EXPECT_EQ(f.client->token_header_value(), c.header);
    }
}

TEST(ProxmoxClient, TokenSecretHiddenInErrors)
{
    Fixture f(ApiToken { "ops@pve!ci=topsecret" });
    f.sender->push(
        std::unexpected(HttpError { HttpErrorKind::unreachable, "h", { "sending topsecret", "reset" }, {} }));
    f.sender->push(answer(400, R"({"errors": {"x": "topsecret is wrong"}})"));
    const auto first = f.send(HttpMethod::get, "/nodes");
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind, ProviderErrorKind::unreachable);
    EXPECT_EQ(first.error().text.find("topsecret"), std::string::npos) << first.error().text;
    const auto second = f.send(HttpMethod::get, "/nodes");
    EXPECT_EQ(second.error(), ProviderError::refused("x: *** is wrong"));
}

TEST(ProxmoxClient, CreationChecksHostAndTokenForm)
{
    const auto sender = std::make_shared<ScriptedSender>();
    struct Case {
        std::string host;
        Credentials credentials;
        std::optional<ProviderError> error;
    };
    const std::string token_text = "an API token looks like user@realm!name=secret";
    const Case cases[] = {
        { "", Password { "u", "p" }, ProviderError::unreachable("\"\" is not a host name or address") },
        { "a_b", Password { "u", "p" }, ProviderError::unreachable("\"a_b\" is not a host name or address") },
        { std::string(254, 'a'), Password { "u", "p" },
            ProviderError::unreachable(fmt::format("\"{}\" is not a host name or address", std::string(254, 'a'))) },
        { "fe80::1", Password { "u", "p" }, std::nullopt },
        { "[fe80::1]", Password { "u", "p" }, std::nullopt },
        { "node-1", ApiToken { "a@b!c=d" }, std::nullopt },
        { "node-1", ApiToken { "a@b!c" }, ProviderError::auth(token_text) },
        { "node-1", ApiToken { "a@b!c=" }, ProviderError::auth(token_text) },
        { "node-1", ApiToken { "ab!c=d" }, ProviderError::auth(token_text) },
        { "node-1", ApiToken { "a@bc=d" }, ProviderError::auth(token_text) },
        { "node-1", ApiToken { "a@b!c=d e" }, ProviderError::auth(token_text) },
        { "node-1", ApiToken { "a@b!c=d\te" }, ProviderError::auth(token_text) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        const auto made = ProxmoxClient::with_sender(c.host, 8006, c.credentials, ApiFlavour::proxmox_ve, sender);
        if (c.error) {
            ASSERT_FALSE(made);
            EXPECT_EQ(made.error(), *c.error);
        } else {
            ASSERT_TRUE(made) << made.error().text;
            EXPECT_EQ((*made)->base_url(), fmt::format("https://{}:8006/api2/json", c.host));
        }
    }
    EXPECT_TRUE(sender->sent().empty());
}

// What every request of the interface is allowed: 8 s to connect, 30 s in all.
TEST(ProxmoxClient, InterfaceTimeLimits)
{
    EXPECT_EQ(k_api_limits.connect, std::chrono::seconds(8));
    EXPECT_EQ(k_api_limits.request, std::chrono::seconds(30));
}

} // namespace
