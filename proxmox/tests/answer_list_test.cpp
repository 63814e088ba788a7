// The streamed reading of a Backup Server's snapshot list against the whole-document reading
// it replaced: the same records and the same errors, answer by answer.

#include "proxmox/activity_readers.hpp"
#include "proxmox/api_answer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <variant>

namespace {

using namespace stallwick::proxmox;
using stallwick::provider::Backup;
using stallwick::provider::ProviderError;
using Read = std::expected<std::vector<Backup>, ProviderError>;

class Collector final : public ListElementReader {
public:
    void restart() override { backups.clear(); }
    std::expected<void, ProviderError> read(const nlohmann::json& element) override
    {
        auto backup = read_pbs_backup(element, "main");
        if (!backup)
            return std::unexpected(backup.error());
        backups.push_back(std::move(*backup));
        return {};
    }
    std::vector<Backup> backups;
};

Read streamed(unsigned status, const std::string& body)
{
    Collector collector;
    const auto read = read_answer_list(HttpResponse { status, {}, body }, "backups", collector);
    if (!read)
        return std::unexpected(read.error());
    sort_in_backup_order(collector.backups);
    return collector.backups;
}

Read whole(unsigned status, const std::string& body)
{
    const auto data = read_answer(HttpResponse { status, {}, body });
    if (!data)
        return std::unexpected(data.error());
    return read_pbs_backups(*data, "main");
}

const std::string k_vm = R"({"backup-type": "vm", "backup-id": "100", "backup-time": 1700000000, "size": 1.5e3,
    "comment": "nightly  \n", "protected": "1", "owner": "root@pam", "verification": {"state": "ok"},
    "files": [{"filename": "index.json.blob", "crypt-mode": "none"}, {"crypt-mode": "encrypt", "x": [[], {}]}]})";
const std::string k_ct = R"({"backup-type": "ct", "backup-id": 200, "backup-time": "1700000100", "size": "42",
    "protected": 0, "verification": {"state": "failed", "upid": "UPID:x"}, "files": []})";

// Either the number of records or the error's text.
using Outcome = std::variant<std::size_t, std::string>;

TEST(ReadAnswerList, SameRecordsAndErrorsAsTheWholeDocument)
{
    struct Case {
        unsigned status;
        std::string body;
        Outcome outcome;
    };
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    const Case cases[] = {
        { 200, R"({"data": []})", std::size_t { 0 } },
        { 200, R"({"data": [)" + k_vm + "," + k_ct + "]}", std::size_t { 2 } },
        { 200, R"({"meta": {"data": [1]}, "data": [)" + k_ct + R"(], "total": 1})", std::size_t { 1 } },
        { 200, R"({"success": true, "data": [)" + k_vm + R"(], "errors": [[{"data": 1}]]})", std::size_t { 1 } },
        // A member named twice keeps its last value, in the answer and in each element.
        { 200, R"({"data": [{"x": 1}], "data": [)" + k_ct + "]}", std::size_t { 1 } },
        { 200, R"({"data": [)" + k_ct + R"(], "data": {}})", std::string("backups: expected a list") },
        { 200, R"({"data": [{"backup-type": "vm", "backup-type": "ct", "backup-id": "1", "backup-time": 5}]})",
            std::size_t { 1 } },
        { 200,
            R"({"data": [{"backup-type": "vm", "backup-id": "1", "backup-time": 5, "comment": "a\u00e9\ud83d\ude00"}]})",
            std::size_t { 1 } },
        // Bytes that are not UTF-8 become U+FFFD, as in the whole document.
        { 200,
            "{\"data\": [{\"backup-type\": \"vm\", \"backup-id\": \"1\", \"backup-time\": 5, \"comment\": \"\xff\"}]}",
            std::size_t { 1 } },
        { 200, R"({"data": null})", std::string("backups: expected a list") },
        { 200, R"({"data": 5})", std::string("backups: expected a list") },
        { 200, R"({"data": {"a": []}})", std::string("backups: expected a list") },
        { 200, R"({})", std::string("backups: expected a list") },
        { 200, R"([{"data": []}])", std::string("backups: expected a list") },
        { 200, R"("data")", std::string("backups: expected a list") },
        { 200, R"({"data": [1]})", std::string("backup without a type") },
        { 200, R"({"data": [[1, 2]]})", std::string("backup without a type") },
        { 200, R"({"data": [{"backup-type": "vm", "backup-time": 1}, {"backup-id": "1"}]})",
            std::string("backup without an id") },
        { 200, R"({"data": [)" + k_vm + R"(, {"backup-type": "vm", "backup-id": "1"}]})",
            std::string("backup without a time") },
        // A later fault of the text outweighs an element's.
        { 200, R"({"data": [{"x": 1}], "y": })", std::string("the answer was not JSON") },
        { 200, R"({"data": []} x)", std::string("the answer was not JSON") },
        { 200, R"({"data": [1e999]})", std::string("the answer was not JSON") },
        { 200, "", std::string("the answer was not JSON") },
        { 200, R"({"data": [)" + deep + "]}", std::string("the answer was nested too deeply to read") },
        { 200, R"({"data": [)" + deep + ", oops", std::string("the answer was nested too deeply to read") },
        { 403, R"({"message": "permission check failed"})", std::string("permission check failed") },
        { 401, "", std::string("the server did not accept this token or password") },
        { 500, R"({"data": [)" + k_vm + "]}", std::string("HTTP 500") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 200));
        const Read got = streamed(c.status, c.body);
        EXPECT_EQ(got, whole(c.status, c.body));
        if (const auto* count = std::get_if<std::size_t>(&c.outcome)) {
            ASSERT_TRUE(got) << got.error().text;
            EXPECT_EQ(got->size(), *count);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text, std::get<std::string>(c.outcome));
        }
    }
}

TEST(ReadAnswerList, ReadsTheRecordsOfAnElementWhole)
{
    const Read got = streamed(200, R"({"data": [)" + k_ct + "," + k_vm + "]}");
    ASSERT_TRUE(got) << got.error().text;
    ASSERT_EQ(got->size(), 2u);
    // Newest first.
    const Backup& vm = got->back();
    EXPECT_EQ(vm.backup.id, "vm/100/1700000000");
    EXPECT_EQ(vm.size, 1500u);
    EXPECT_EQ(vm.notes, "nightly");
    EXPECT_EQ(vm.protected_, true);
    EXPECT_EQ(vm.encrypted, true);
    EXPECT_EQ(vm.verified, stallwick::provider::Verified::ok);
    const Backup& ct = got->front();
    EXPECT_EQ(ct.backup.id, "ct/200/1700000100");
    EXPECT_EQ(ct.guest_id, "200");
    EXPECT_EQ(ct.size, 42u);
    EXPECT_EQ(ct.encrypted, std::nullopt);
    EXPECT_EQ(ct.verified, stallwick::provider::Verified::failed);
}

// However the answer is cut, it is not JSON, and nothing of it is taken for a whole list.
TEST(ReadAnswerList, EveryCutAnswerIsRefused)
{
    const std::string body = R"({"data": [)" + k_vm + "," + k_ct + "]}";
    for (std::size_t size = 0; size < body.size(); ++size) {
        SCOPED_TRACE(size);
        const std::string cut = body.substr(0, size);
        const Read got = streamed(200, cut);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), ProviderError::bad_answer("the answer was not JSON"));
        EXPECT_EQ(got, whole(200, cut));
    }
}

} // namespace
