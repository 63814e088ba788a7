#pragma once

// The change paths of the Proxmox stand-in: each expected change is a method,
// a path and the exact form fields it must carry, answered with a task id or
// null; tasks report running for a few polls, then end well or fail; an
// expected upload is compared byte for byte with the local file as it
// arrives, never held whole.

#include "proxmox/tests/fake_api_server.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace stallwick::proxmox::testing {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct ExpectedChange {
    std::string method; // "POST", "PUT", "DELETE" or "GET"
    std::string target; // below "/api2/json", with any query
    Fields fields; // in order; the form body must be exactly these
    nlohmann::json data; // the answer's "data": a task id, or null
    unsigned status = 200; // another status answers {"message": refusal}
    std::string refusal;
};

struct FakeTask {
    std::string node;
    std::string upid;
    int running_polls = 1; // polls answered "running" before the end
    std::optional<std::string> failure; // none: ends with "OK"
    std::optional<FakeAnswer> broken; // once the polls are over, every status read is answered so
};

struct ExpectedUpload {
    std::string target;
    Fields fields; // the text parts before the file
    std::string file_name;
    std::filesystem::path file; // the bytes the file part must hold
    nlohmann::json data;
};

struct UploadSeen {
    std::uint64_t received = 0; // body bytes read
    bool matched = false;
    std::string problem; // what differed, when not matched
};

class FakeChangeRoutes final : public FakeRoutes {
public:
    void expect(ExpectedChange change);
    void add_task(FakeTask task);
    // Each expected upload is taken by the first upload to its path.
    void expect_upload(ExpectedUpload upload);

    // Changes that came with other fields than expected, and changes nobody
    // expected ("POST /nodes/pve1/qemu/100/status/start: ...").
    std::vector<std::string> problems() const;
    // Expected changes that never came.
    std::vector<std::string> missing() const;
    int polls(const std::string& upid) const;
    std::vector<UploadSeen> uploads() const;

    std::optional<FakeAnswer> answer(const SeenRequest& request) override;
    bool reads_body(const SeenRequest& head) const override;
    FakeAnswer answer_streamed(const SeenRequest& head, std::string_view first, const ReadMore& more) override;

private:
    std::optional<FakeAnswer> task_status(const std::string& target);

    mutable std::mutex m_mutex;
    std::vector<std::pair<ExpectedChange, bool>> m_changes; // with whether it came
    std::vector<std::pair<FakeTask, int>> m_tasks; // with its polls so far
    std::vector<ExpectedUpload> m_expected_uploads;
    std::vector<UploadSeen> m_uploads;
    std::vector<std::string> m_problems;
};

// "UPID:{node}:...:{kind}:{id}:root@pam:", a task id of the usual shape.
std::string fake_upid(const std::string& node, const std::string& kind, const std::string& id);

} // namespace stallwick::proxmox::testing
