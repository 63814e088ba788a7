// The multipart upload: its framing, and a file streamed to the local HTTPS
// stand-in, which compares every byte as it arrives. Also the sign-ins of
// requests that run at once.

#include "proxmox/fingerprint.hpp"
#include "proxmox/http_client.hpp"
#include "proxmox/proxmox_client.hpp"
#include "proxmox/tests/fake_api_server.hpp"
#include "proxmox/tests/fake_change_routes.hpp"
#include "proxmox/tls.hpp"
#include "proxmox/upload.hpp"

#include "testing/files.hpp"
#include "testing/run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <future>
#include <thread>
#include <unistd.h>

namespace {

using namespace stallwick::proxmox;
using namespace stallwick::proxmox::testing;
using stallwick::provider::ProviderError;
using stallwick::testing::run;
using stallwick::testing::ScratchFolder;

TEST(Multipart, TextPartsThenTheFilePartThenTheEnd)
{
    const auto head = multipart_head("B", { { "content", "iso" }, { "note", "two\r\nlines" } }, "a.iso");
    ASSERT_TRUE(head) << head.error().text;
    EXPECT_EQ(*head,
        "--B\r\nContent-Disposition: form-data; name=\"content\"\r\n\r\niso\r\n"
        "--B\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\ntwo\r\nlines\r\n"
        "--B\r\nContent-Disposition: form-data; name=\"filename\"; filename=\"a.iso\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n");
    EXPECT_EQ(multipart_tail("B"), "\r\n--B--\r\n");

    // What would break the framing is refused, never sent.
    EXPECT_EQ(
        multipart_head("B", {}, "a\".iso").error(), ProviderError::invalid("the file name \"a\".iso\" cannot be sent"));
    EXPECT_EQ(multipart_head("B", {}, "a\r\n.iso").error().kind, stallwick::provider::ProviderErrorKind::invalid);
    EXPECT_EQ(multipart_head("B", {}, "").error().kind, stallwick::provider::ProviderErrorKind::invalid);
    EXPECT_EQ(multipart_head("B", { { "x", "--B" } }, "a.iso").error(),
        ProviderError::invalid("the form field \"x\" cannot be sent"));

    const auto first = new_boundary();
    EXPECT_EQ(first.size(), 42u);
    EXPECT_TRUE(first.starts_with("stallwick-"));
    EXPECT_NE(first, new_boundary());
}

TEST(Multipart, AFileThatCannotBeOpenedSaysWhy)
{
    ScratchFolder folder("stallwick-upload");
    const auto missing = folder.path() / "nothing.iso";
    const auto made = multipart_upload({}, missing, "nothing.iso");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), ProviderError::invalid(missing.string() + " cannot be read: No such file or directory"));
    EXPECT_EQ(multipart_upload({}, folder.path(), "x.iso").error(),
        ProviderError::invalid(folder.path().string() + ": not a plain file"));
}

class Upload : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_made = std::make_unique<test_peers::LoopbackCertificate>(); }
    static void TearDownTestSuite() { s_made.reset(); }

    void SetUp() override
    {
        ASSERT_TRUE(s_made->certificate) << s_made->certificate.error();
        FakeApiOptions options;
        options.fixtures = { { "GET /nodes", "nodes.json" } };
        options.routes = m_routes;
        auto server = FakeApiServer::start(*s_made->certificate, options);
        ASSERT_TRUE(server) << server.error();
        m_server = std::move(*server);
    }

    std::shared_ptr<ProxmoxClient> client(Credentials credentials)
    {
        auto made = ProxmoxClient::create("127.0.0.1", m_server->port(), std::move(credentials),
            parse_fingerprint(s_made->certificate->fingerprint), ApiFlavour::proxmox_ve);
        if (!made)
            throw std::runtime_error(made.error().text);
        return *made;
    }

    // A file whose bytes all differ from their neighbours' and whose size is
    // no multiple of a piece, so a lost, doubled or moved piece shows.
    std::filesystem::path make_file(std::size_t size)
    {
        const auto path = m_folder.path() / "image.iso";
        std::ofstream out(path, std::ios::binary);
        for (std::size_t i = 0; i < size; ++i)
            out.put(static_cast<char>((i * 7 + i / 4096) & 0xff));
        return path;
    }

    int ticket_requests() const
    {
        int count = 0;
        for (const auto& request : m_server->seen())
            count += request.target == "/api2/json/access/ticket" ? 1 : 0;
        return count;
    }

    static inline std::unique_ptr<test_peers::LoopbackCertificate> s_made;
    ScratchFolder m_folder { "stallwick-upload" };
    std::shared_ptr<FakeChangeRoutes> m_routes = std::make_shared<FakeChangeRoutes>();
    std::unique_ptr<FakeApiServer> m_server;
};

TEST_F(Upload, TheFileArrivesByteForByteWithAFreshTicket)
{
    const auto file = make_file(3 * k_upload_piece + 123);
    const std::string upid = fake_upid("pve1", "imgcopy", "");
    m_routes->expect_upload({ "/nodes/pve1/storage/local/upload", { { "content", "iso" } }, "image.iso", file, upid });
    auto pve = client(Password { "root@pam", "pw" });

    // A ticket from an earlier request is not reused: every upload signs in.
    ASSERT_TRUE(run(pve->send_request(HttpMethod::get, "/nodes")));
    const auto answer = run(pve->upload_file(
        "/nodes/pve1/storage/local/upload", file, "image.iso", { { "content", "iso" } }, std::chrono::seconds(60)));
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(*answer, upid);
    EXPECT_EQ(m_server->sign_ins(), 2);
    const auto uploads = m_routes->uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_TRUE(uploads[0].matched) << uploads[0].problem;
    EXPECT_EQ(m_routes->problems(), std::vector<std::string> {});

    // The upload went with the fresh ticket and its CSRF token (the stand-in checks the pair).
    const auto seen = m_server->seen();
    ASSERT_EQ(seen.back().target, "/api2/json/nodes/pve1/storage/local/upload");
    EXPECT_EQ(seen.back().headers.at("cookie"), "PVEAuthCookie=" + encode_component("root@pam:ticket:2"));
    EXPECT_EQ(seen.back().headers.at("csrfpreventiontoken"), "csrf-root@pam:ticket:2");
}

TEST_F(Upload, AnApiTokenUploadsWithoutSigningIn)
{
    const auto file = make_file(10);
    m_routes->expect_upload({ "/nodes/pve1/storage/local/upload", {}, "image.iso", file, nullptr });
    const auto answer
        = run(client(ApiToken { "ops@pve!ci=secret" })
                  ->upload_file("/nodes/pve1/storage/local/upload", file, "image.iso", {}, std::chrono::seconds(60)));
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(ticket_requests(), 0);
    EXPECT_EQ(m_server->seen().back().headers.at("authorization"), "PVEAPIToken=ops@pve!ci=secret");
}

TEST_F(Upload, ARefusedUploadIsNotSentAgain)
{
    // The stand-in expects other bytes, so it refuses what it got.
    const auto file = make_file(5000);
    const auto other = m_folder.path() / "other.iso";
    std::ofstream(other, std::ios::binary) << std::string(5000, 'x');
    m_routes->expect_upload({ "/nodes/pve1/storage/local/upload", {}, "image.iso", other, nullptr });
    const auto answer
        = run(client(Password { "root@pam", "pw" })
                  ->upload_file("/nodes/pve1/storage/local/upload", file, "image.iso", {}, std::chrono::seconds(60)));
    ASSERT_FALSE(answer);
    // The first byte of the file, right after the 159 bytes of the parts before it.
    EXPECT_EQ(answer.error(), ProviderError::refused("byte 159 differs"));
    EXPECT_EQ(m_routes->uploads().size(), 1u);
    EXPECT_EQ(m_server->seen().size(), 2u); // the sign-in and the one upload

    const auto missing = run(client(Password { "root@pam", "pw" })
                                 ->upload_file("/nodes/pve1/storage/local/upload", m_folder.path() / "gone.iso",
                                     "gone.iso", {}, std::chrono::seconds(60)));
    EXPECT_EQ(missing.error(),
        ProviderError::invalid((m_folder.path() / "gone.iso").string() + " cannot be read: No such file or directory"));
    EXPECT_EQ(m_routes->uploads().size(), 1u);
}

// The stand-in refuses from the head alone and closes without reading the
// body, as a server that will not take the upload does: its answer is what
// the upload reports, not the broken connection.
TEST_F(Upload, AnAnswerBeforeTheBodyIsReadIsWhatTheUploadReports)
{
    const auto file = make_file(4 << 20);
    const auto shorter = m_folder.path() / "shorter.iso";
    std::ofstream(shorter, std::ios::binary) << "short";
    m_routes->expect_upload({ "/nodes/pve1/storage/local/upload", {}, "image.iso", shorter, nullptr });
    const auto answer
        = run(client(ApiToken { "ops@pve!ci=secret" })
                  ->upload_file("/nodes/pve1/storage/local/upload", file, "image.iso", {}, std::chrono::seconds(60)));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, stallwick::provider::ProviderErrorKind::refused) << answer.error().text;
    EXPECT_TRUE(answer.error().text.starts_with("content length ")) << answer.error().text;
}

// Requests that find no ticket at the same time wait for one sign-in and all
// use its ticket; a failed sign-in is not tried again by those that waited.
TEST_F(Upload, RequestsAtOnceShareOneSignIn)
{
    using namespace boost::asio::experimental::awaitable_operators;
    auto pve = client(Password { "root@pam", "pw" });
    auto four = pve->send_request(HttpMethod::get, "/nodes") && pve->send_request(HttpMethod::get, "/nodes")
        && pve->send_request(HttpMethod::get, "/nodes") && pve->send_request(HttpMethod::get, "/nodes");
    const auto [a, b, c, d] = run(std::move(four));
    EXPECT_TRUE(a && b && c && d);
    EXPECT_EQ(ticket_requests(), 1);

    auto wrong = client(Password { "root@pam", "wrong" });
    auto three = wrong->send_request(HttpMethod::get, "/nodes") && wrong->send_request(HttpMethod::get, "/nodes")
        && wrong->send_request(HttpMethod::get, "/nodes");
    const auto [x, y, z] = run(std::move(three));
    for (const auto* refused : { &x, &y, &z }) {
        ASSERT_FALSE(*refused);
        EXPECT_EQ(refused->error(), ProviderError::auth("wrong user name or password"));
    }
    EXPECT_EQ(ticket_requests(), 2);
}

// An upload whose file is the reading end of a pipe the test feeds, sent on a run time of
// one thread of its own.
class PipedUpload {
public:
    PipedUpload(std::uint16_t port, const std::string& fingerprint, std::uint64_t announced)
    {
        if (::pipe2(m_ends, O_CLOEXEC) != 0)
            throw std::runtime_error("no pipe");
        const std::string boundary = new_boundary();
        auto head = multipart_head(boundary, {}, "image.iso");
        auto tls = tls_config_for(parse_fingerprint(fingerprint));
        auto http = new_http_client(*tls);
        if (!head || !tls || !http)
            throw std::runtime_error("no upload");
        auto upload = std::make_shared<MultipartUpload>(MultipartUpload {
            boundary, *head, UploadFile::from_descriptor("slow.iso", m_ends[0], announced), multipart_tail(boundary) });
        HttpRequest request;
        request.method = HttpMethod::post;
        request.url = "https://127.0.0.1:" + std::to_string(port) + "/api2/json/nodes/pve1/storage/local/upload";
        request.headers = { { "Authorization", "PVEAPIToken=ops@pve!ci=secret" } };
        m_sent = boost::asio::co_spawn(m_io, http->send_upload(request, upload), boost::asio::use_future);
        m_runner = std::thread([this] { m_io.run(); });
    }
    PipedUpload(const PipedUpload&) = delete;
    PipedUpload& operator=(const PipedUpload&) = delete;
    ~PipedUpload()
    {
        end_of_file();
        m_work.reset();
        m_io.stop();
        m_runner.join();
    }

    boost::asio::io_context& io() { return m_io; }
    void feed(const std::string& bytes)
    {
        ASSERT_EQ(::write(m_ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void end_of_file()
    {
        if (m_ends[1] >= 0)
            ::close(std::exchange(m_ends[1], -1));
    }
    // The answer, or none when there is none within a minute.
    std::optional<std::expected<HttpResponse, HttpError>> answer()
    {
        if (m_sent.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            return std::nullopt;
        return m_sent.get();
    }

private:
    int m_ends[2] = { -1, -1 };
    boost::asio::io_context m_io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work
        = boost::asio::make_work_guard(m_io);
    std::future<std::expected<HttpResponse, HttpError>> m_sent;
    std::thread m_runner;
};

// A file whose reads wait (a pipe standing in for a slow disk) holds up no other work of
// the run time: its one thread is free while the upload waits for the file's bytes, and
// they go out byte for byte once they come.
TEST_F(Upload, AFileSlowToReadHoldsUpNothingElse)
{
    const auto reference = make_file(5 * k_upload_piece + 77);
    const std::string bytes = stallwick::testing::read_file(reference);
    m_routes->expect_upload({ "/nodes/pve1/storage/local/upload", {}, "image.iso", reference, nullptr });
    PipedUpload upload(m_server->port(), s_made->certificate->fingerprint, bytes.size());

    // Once the stand-in has the request's head, the upload is at its file, which has
    // nothing to give yet.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (m_server->seen().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(m_server->seen().empty()) << "the upload never reached the stand-in";
    std::promise<void> other_work;
    auto done = other_work.get_future();
    boost::asio::post(upload.io(), [&] { other_work.set_value(); });
    EXPECT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the run time's thread was held by the file's read";

    upload.feed(bytes);
    const auto answer = upload.answer();
    ASSERT_TRUE(answer) << "no answer within a minute";
    ASSERT_TRUE(*answer) << answer->error().chain_text();
    EXPECT_EQ((*answer)->status, 200u);
    const auto uploads = m_routes->uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_TRUE(uploads[0].matched) << uploads[0].problem;
}

// A file that ends before the size announced for it fails the upload on this side: what
// was cut short never reaches the server as a whole body.
TEST_F(Upload, AFileThatEndsEarlyFailsTheUpload)
{
    const auto reference = make_file(3 * k_upload_piece);
    const std::string bytes = stallwick::testing::read_file(reference);
    m_routes->expect_upload({ "/nodes/pve1/storage/local/upload", {}, "image.iso", reference, nullptr });
    PipedUpload upload(m_server->port(), s_made->certificate->fingerprint, bytes.size());
    upload.feed(bytes.substr(0, bytes.size() - 1000));
    upload.end_of_file();
    const auto answer = upload.answer();
    ASSERT_TRUE(answer) << "no answer within a minute";
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error().kind, HttpErrorKind::bad_request);
    EXPECT_NE(answer->error().chain_text().find("slow.iso became shorter while it was sent"), std::string::npos)
        << answer->error().chain_text();
    // The stand-in records the upload once the connection has ended.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (m_routes->uploads().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto uploads = m_routes->uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_FALSE(uploads[0].matched);
    EXPECT_LT(uploads[0].received, bytes.size());
}

} // namespace
