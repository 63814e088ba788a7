/*
 * Serves the changing requests of a fake Proxmox API: a test queues the changes, tasks and uploads
 * it expects, requests are matched against those queues, and the test reads back what differed or
 * did not come. Plain requests go through answer(), which tries the task polls first for a GET and
 * then the queued changes. A multipart POST is picked out by reads_body() and compared in pieces
 * by answer_streamed(). One mutex guards the lists, since a test may look while a request is being
 * served.
 */
#include "proxmox/tests/fake_change_routes.hpp"

#include "proxmox/url_encoding.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <fstream>

namespace stallwick::proxmox::testing {

namespace {

// Wraps the answer in the "data" envelope; a change without a task id gives {"data":null}.
std::string answer_body(const nlohmann::json& data)
{
    return nlohmann::json { { "data", data } }.dump();
}

std::string refusal_body(const std::string& message)
{
    return nlohmann::json { { "message", message } }.dump();
}

// Gives 0 to 15, or -1 for a character that is no hex digit, so that decoded() can tell a bad
// escape from a zero.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Percent-decoding as a server does it, written apart from the client's encoder.
std::optional<std::string> decoded(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%') {
            // Both digits must be there: in "a%4" the percent sign is at 1 and the size is 3, so 1
            // + 2 >= 3 refuses it before text[i + 2] is read.
            if (i + 2 >= text.size())
                return std::nullopt;
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            // "%3A" gives 3 * 16 + 10 = 58, the colon.
            out += static_cast<char>(high * 16 + low);
            // Passes the two digits; the loop's own step passes on to the next character.
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Keeps the fields in the order sent, duplicates included, because answer() compares them as a
// list. An empty body is a form without fields; a piece without "=" or with a bad escape makes the
// whole form unreadable.
std::optional<Fields> form_fields(std::string_view body)
{
    Fields fields;
    if (body.empty())
        return fields;
    std::size_t start = 0;
    // With "<=" a trailing "&" still yields one last, empty piece, which is refused for want of
    // "=". After the real last piece start is size + 1 and the loop ends.
    while (start <= body.size()) {
        const auto end = std::min(body.find('&', start), body.size());
        const auto pair = body.substr(start, end - start);
        // Split at the first "=" and before decoding, so "a=b=c" is the field a with the value
        // "b=c", and an escaped "&" or "=" stays inside its value.
        const auto equals = pair.find('=');
        if (equals == std::string_view::npos)
            return std::nullopt;
        auto name = decoded(pair.substr(0, equals));
        auto value = decoded(pair.substr(equals + 1));
        if (!name || !value)
            return std::nullopt;
        fields.emplace_back(std::move(*name), std::move(*value));
        start = end + 1;
    }
    return fields;
}

// Shows decoded fields for a problem message, as "[vmid=100, name=web]".
std::string fields_text(const Fields& fields)
{
    std::string text;
    for (const auto& [name, value] : fields)
        text += fmt::format("{}{}={}", text.empty() ? "" : ", ", name, value);
    return "[" + text + "]";
}

// The bytes an upload must hold, produced in order and in pieces: the text
// parts, the file read from disk as far as it is needed, the closing line.
class ExpectedBody {
public:
    // The file's size is taken here, once, and file_size() throws when there is no such file.
    ExpectedBody(std::string head, const std::filesystem::path& file, std::string tail)
        : m_head(std::move(head))
        , m_file(file, std::ios::binary)
        , m_file_size(std::filesystem::file_size(file))
        , m_tail(std::move(tail))
    {
    }
    std::uint64_t size() const { return m_head.size() + m_file_size + m_tail.size(); }
    // Fills `into` with the next expected bytes; gives how many there were.
    std::size_t next(std::span<char> into)
    {
        std::size_t filled = 0;
        // Each round copies from one part, chosen by m_at, so a piece may cross from one part into
        // the next: with a head of 200 bytes and room for 500, the first round gives 200 and the
        // second asks the file for 300.
        while (filled < into.size() && m_at < size()) {
            const auto rest = into.subspan(filled);
            std::size_t n = 0;
            if (m_at < m_head.size()) {
                n = std::min<std::size_t>(rest.size(), m_head.size() - m_at);
                std::memcpy(rest.data(), m_head.data() + m_at, n);
            } else if (m_at < m_head.size() + m_file_size) {
                n = std::min<std::uint64_t>(rest.size(), m_head.size() + m_file_size - m_at);
                m_file.read(rest.data(), static_cast<std::streamsize>(n));
                n = static_cast<std::size_t>(m_file.gcount());
                // A file that yields nothing more ends the piece early; without this the loop
                // would spin, as m_at would stand still.
                if (n == 0)
                    return filled;
            } else {
                const auto tail_at = m_at - m_head.size() - m_file_size;
                n = std::min<std::size_t>(rest.size(), m_tail.size() - tail_at);
                std::memcpy(rest.data(), m_tail.data() + tail_at, n);
            }
            filled += n;
            m_at += n;
        }
        return filled;
    }

private:
    std::string m_head;
    std::ifstream m_file;
    std::uint64_t m_file_size;
    std::string m_tail;
    // Place in the whole body, counted over head, file and tail. It moves forward only, so one
    // object serves one pass.
    std::uint64_t m_at = 0;
};

// Builds the text parts in the order given and then the opening of the file part. The boundary is
// the one the client chose, since the result is compared with its bytes; the line break after the
// file's bytes belongs to the tail.
std::string expected_head(const std::string& boundary, const ExpectedUpload& upload)
{
    std::string head;
    for (const auto& [name, value] : upload.fields)
        head += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    head += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"filename\"; filename=\"" + upload.file_name
        + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    return head;
}

} // namespace

// The middle fields are fixed, so two tasks of the same node, kind and id get the same task id.
std::string fake_upid(const std::string& node, const std::string& kind, const std::string& id)
{
    return fmt::format("UPID:{}:0000AB01:0000CD02:65000000:{}:{}:root@pam:", node, kind, id);
}

// An entry serves one request; a change that should come twice must be queued twice.
void FakeChangeRoutes::expect(ExpectedChange change)
{
    const std::lock_guard lock(m_mutex);
    m_changes.emplace_back(std::move(change), false);
}

void FakeChangeRoutes::add_task(FakeTask task)
{
    const std::lock_guard lock(m_mutex);
    m_tasks.emplace_back(std::move(task), 0);
}

void FakeChangeRoutes::expect_upload(ExpectedUpload upload)
{
    const std::lock_guard lock(m_mutex);
    m_expected_uploads.push_back(std::move(upload));
}

std::vector<std::string> FakeChangeRoutes::problems() const
{
    const std::lock_guard lock(m_mutex);
    return m_problems;
}

std::vector<std::string> FakeChangeRoutes::missing() const
{
    const std::lock_guard lock(m_mutex);
    std::vector<std::string> never;
    for (const auto& [change, came] : m_changes) {
        if (!came)
            never.push_back(change.method + " " + change.target);
    }
    return never;
}

// Gives 0 both for a task not yet asked about and for an id that was not added.
int FakeChangeRoutes::polls(const std::string& upid) const
{
    const std::lock_guard lock(m_mutex);
    for (const auto& [task, polls] : m_tasks) {
        if (task.upid == upid)
            return polls;
    }
    return 0;
}

std::vector<UploadSeen> FakeChangeRoutes::uploads() const
{
    const std::lock_guard lock(m_mutex);
    return m_uploads;
}

// Called by answer() with m_mutex held; it must not lock again, as the mutex is not recursive. The
// id is compared in its percent-encoded form, as it stands in the request path.
std::optional<FakeAnswer> FakeChangeRoutes::task_status(const std::string& target)
{
    for (auto& [task, polls] : m_tasks) {
        const std::string path = "/nodes/" + task.node + "/tasks/" + encode_component(task.upid) + "/status";
        if (target != path)
            continue;
        ++polls;
        nlohmann::json status = { { "upid", task.upid }, { "type", "change" }, { "starttime", 1700000000 } };
        // This poll is already counted: with running_polls 1 the first poll says "running" and the
        // second gives the end. With 0 the first poll gives the end.
        if (polls <= task.running_polls) {
            status["status"] = "running";
        } else if (task.broken) {
            return *task.broken;
        } else {
            status["status"] = "stopped";
            status["exitstatus"] = task.failure.value_or("OK");
        }
        return FakeAnswer { 200, answer_body(status) };
    }
    return std::nullopt;
}

// Gives nullopt just for a GET that matches nothing here, which leaves that request to the caller.
// Another method without a matching entry is a problem and gets 400.
std::optional<FakeAnswer> FakeChangeRoutes::answer(const SeenRequest& request)
{
    const std::lock_guard lock(m_mutex);
    if (request.method == "GET") {
        if (auto status = task_status(request.target))
            return status;
    }
    const std::string key = request.method + " " + request.target;
    for (auto& [change, came] : m_changes) {
        if (came || change.method != request.method || change.target != request.target)
            continue;
        // Marked before the form is checked, so a change with the wrong fields is listed by
        // problems() and not by missing() as well.
        came = true;
        const auto fields = form_fields(request.body);
        if (!fields || *fields != change.fields) {
            m_problems.push_back(fmt::format("{}: sent {}, expected {}", key,
                fields ? fields_text(*fields) : request.body, fields_text(change.fields)));
            return FakeAnswer { 400, refusal_body("the form was not as expected") };
        }
        // A planned refusal is given after the fields have matched, so a test of an error path
        // still checks the form.
        if (change.status != 200)
            return FakeAnswer { change.status, refusal_body(change.refusal) };
        return FakeAnswer { 200, answer_body(change.data) };
    }
    if (request.method != "GET") {
        m_problems.push_back(key + ": nobody expected this change");
        return FakeAnswer { 400, refusal_body("unexpected change") };
    }
    return std::nullopt;
}

bool FakeChangeRoutes::reads_body(const SeenRequest& head) const
{
    const std::lock_guard lock(m_mutex);
    const auto type = head.headers.find("content-type");
    return head.method == "POST" && type != head.headers.end() && type->second.starts_with("multipart/form-data");
}

FakeAnswer FakeChangeRoutes::answer_streamed(const SeenRequest& head, std::string_view first, const ReadMore& more)
{
    std::unique_lock lock(m_mutex);
    const auto expected = std::find_if(m_expected_uploads.begin(), m_expected_uploads.end(),
        [&](const ExpectedUpload& upload) { return upload.target == head.target; });
    UploadSeen seen;
    // The exits all pass through here, with the lock held, so each upload leaves one entry in
    // m_uploads and, if it did not match, one in m_problems.
    const auto done = [&](FakeAnswer answer) {
        m_uploads.push_back(seen);
        if (!seen.matched)
            m_problems.push_back("POST " + head.target + ": " + seen.problem);
        return answer;
    };
    if (expected == m_expected_uploads.end()) {
        seen.problem = "nobody expected this upload";
        return done({ 400, refusal_body(seen.problem) });
    }
    // Copied before it is erased, because the entry is still needed after the lock is released.
    const ExpectedUpload upload = *expected;
    m_expected_uploads.erase(expected);
    const std::string type = head.headers.at("content-type");
    const std::string boundary_prefix = "multipart/form-data; boundary=";
    if (!type.starts_with(boundary_prefix)) {
        seen.problem = "content type " + type;
        return done({ 400, refusal_body(seen.problem) });
    }
    const std::string boundary = type.substr(boundary_prefix.size());
    ExpectedBody body(expected_head(boundary, upload), upload.file, "\r\n--" + boundary + "--\r\n");
    const auto length = head.headers.find("content-length");
    // Checked before the rest of the body is read: a wrong length is refused at once, and the loop
    // below can count on body.size() bytes being announced.
    if (length == head.headers.end() || length->second != std::to_string(body.size())) {
        seen.problem = fmt::format(
            "content length {}, expected {}", length == head.headers.end() ? "none" : length->second, body.size());
        return done({ 400, refusal_body(seen.problem) });
    }
    lock.unlock(); // reading a large body takes a while; the test may look meanwhile

    std::vector<char> got(first.begin(), first.end());
    std::vector<char> want;
    std::vector<char> buffer(64 * 1024);
    bool same = true;
    while (seen.received < body.size()) {
        // The first round uses the bytes that were handed over in `first`; later rounds ask for
        // more, and 0 means the client has stopped sending.
        if (got.empty()) {
            const auto n = more(std::span(buffer.data(), buffer.size()));
            if (n == 0)
                break;
            got.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        }
        const auto take = std::min<std::uint64_t>(got.size(), body.size() - seen.received);
        want.resize(take);
        body.next(std::span(want.data(), want.size()));
        // After a difference the body is still read to its end, but just the first differing place
        // is reported.
        if (same && std::memcmp(got.data(), want.data(), take) != 0) {
            const auto at = std::mismatch(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(take), want.begin());
            // Counted from zero over the whole body: a difference at index 10 of a piece that
            // follows 65536 bytes is byte 65546.
            seen.problem = fmt::format("byte {} differs", seen.received + (at.first - got.begin()));
            same = false;
        }
        seen.received += take;
        got.clear();
    }
    // Taken again before done(), which writes to the shared lists.
    lock.lock();
    if (same && seen.received < body.size())
        seen.problem = fmt::format("the body ended after {} of {} bytes", seen.received, body.size());
    seen.matched = same && seen.received == body.size();
    if (!seen.matched)
        return done({ 400, refusal_body(seen.problem) });
    return done({ 200, answer_body(upload.data) });
}

} // namespace stallwick::proxmox::testing
