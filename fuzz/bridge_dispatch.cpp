// Requests through the desktop bridge's own functions, one a line of the input, to a bridge
// made once in practice mode over folders of this run, with the demo connection "lab" open.
// Every request is answered exactly once, with its id, as compact JSON with either "ok" or an
// error of a known kind with text; events carry no id. Requests that would reach past this
// computer (other kinds of connection, fingerprints, sending alerts, report folders, copies,
// CD images from files) are left out; consoles and connections a run opens are closed after
// it, so that every run starts from the same lab.

#include "ffi/bridge.h"
#include "fuzz/check.hpp"
#include "fuzz/target.hpp"
#include "platform/text.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace bridge_dispatch_target {
namespace {

using namespace stallwick;
using nlohmann::json;
namespace fs = std::filesystem;

struct Answers {
    std::mutex lock;
    std::condition_variable arrived;
    std::map<std::uint64_t, json> by_id;
    std::set<std::uint64_t> consoles;
};

Answers g_answers;
BridgeHandle* g_bridge = nullptr;
fs::path g_connections;
std::string g_connections_text;
std::uint64_t g_next_id = 1;

const std::set<std::string> k_error_kinds { "unsupported", "not_found", "refused", "auth", "untrusted", "unreachable",
    "timeout", "bad_answer", "invalid", "internal", "read_only", "needs_confirmation", "busy", "config", "secret",
    "needs_login", "metrics" };

void on_answer(void*, const char* text)
{
    const std::string_view shown(text);
    FUZZ_CHECK(text::is_valid_utf8(shown), std::string(shown));
    auto answer = json::parse(shown, nullptr, false);
    FUZZ_CHECK(answer.is_object(), std::string(shown));
    FUZZ_CHECK(answer.dump(-1, ' ', false, json::error_handler_t::strict) == shown, std::string(shown));
    if (answer.contains("event")) {
        FUZZ_CHECK(!answer.contains("id") && answer["event"].is_string(), std::string(shown));
        return;
    }
    FUZZ_CHECK(answer.contains("id") && answer["id"].is_number_unsigned(), std::string(shown));
    FUZZ_CHECK(answer.contains("ok") != answer.contains("error") && answer.size() == 2, std::string(shown));
    if (answer.contains("error")) {
        const json& error = answer["error"];
        FUZZ_CHECK(error.is_object() && error.size() == 2, std::string(shown));
        FUZZ_CHECK(
            error["kind"].is_string() && k_error_kinds.contains(error["kind"].get<std::string>()), std::string(shown));
        FUZZ_CHECK(error["text"].is_string() && !error["text"].get<std::string>().empty(), std::string(shown));
    }
    const auto id = answer["id"].get<std::uint64_t>();
    std::lock_guard lock(g_answers.lock);
    FUZZ_CHECK(!g_answers.by_id.contains(id), "a second answer: " + std::string(shown));
    if (answer.contains("ok") && answer["ok"].is_object() && answer["ok"].contains("console")
        && answer["ok"]["console"].is_number_unsigned())
        g_answers.consoles.insert(answer["ok"]["console"].get<std::uint64_t>());
    g_answers.by_id.emplace(id, std::move(answer));
    g_answers.arrived.notify_all();
}

// Sends one request and gives its id.
std::uint64_t ask(const std::string& text)
{
    const std::uint64_t id = g_next_id++;
    bridge_request(g_bridge, id, text.c_str());
    return id;
}

// Waits for the answers of `ids`, each once; a request left unanswered is a finding.
void wait_for(const std::vector<std::uint64_t>& ids)
{
    std::unique_lock lock(g_answers.lock);
    const bool all = g_answers.arrived.wait_for(lock, std::chrono::seconds(8), [&] {
        for (const auto id : ids) {
            if (!g_answers.by_id.contains(id))
                return false;
        }
        return true;
    });
    FUZZ_CHECK(all, "a request was not answered within 8 seconds");
    for (const auto id : ids)
        g_answers.by_id.erase(id);
}

// The connections the run's requests name, each closed after the run.
std::set<std::string> g_named;

// Whether a request may be sent: only what stays on this computer.
bool stays_here(const std::string& line)
{
    const json request = json::parse(line, nullptr, false);
    if (request.is_object() && request.contains("connection") && request["connection"].is_string())
        g_named.insert(request["connection"].get<std::string>());
    if (!request.is_object() || !request.contains("op") || !request["op"].is_string())
        return true; // refused by the bridge before it does anything
    static const std::set<std::string> k_away { "fingerprint", "copy_guest", "alert_sending_set", "alert_send_test",
        "timed_reports_set" };
    const auto op = request["op"].get<std::string>();
    if (k_away.contains(op))
        return false;
    if (op == "connection_add") {
        const json& profile = request.contains("profile") ? request["profile"] : json();
        return profile.is_object() && profile.contains("provider") && profile["provider"] == "mock";
    }
    if (op == "apply" && request.contains("change") && request["change"] == "media_add")
        return false;
    return true;
}

void set_up_bridge_dispatch()
{
    char pattern[] = "/tmp/bridge_dispatch-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    FUZZ_CHECK(made != nullptr, "no scratch folder");
    const fs::path scratch(made);
    fs::create_directories(scratch / "config");
    fs::create_directories(scratch / "data");
    ::setenv("HOME", made, 1);
    ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
    // Nothing reaches a host by SSH, whatever a request asks.
    for (const char* program : { "STALLWICK_SSH", "STALLWICK_SSH_KEYSCAN", "STALLWICK_SFTP" })
        ::setenv(program, "/bin/false", 1);
    g_bridge = bridge_create((scratch / "config").c_str(), (scratch / "data").c_str(), 1, on_answer, nullptr);
    FUZZ_CHECK(g_bridge != nullptr, "the bridge did not start");
    wait_for({ ask(R"({"op":"connection_add","profile":{"name":"lab","provider":"mock","host":"demo","port":8006,)"
                   R"("user":"","read_only":false}})") });
    g_connections = scratch / "config" / "connections.toml";
    std::ifstream in(g_connections);
    std::stringstream text;
    text << in.rdbuf();
    g_connections_text = text.str();
    // The folder goes with the program; a run that ends on a finding leaves it for a look.
    static const struct Cleanup {
        fs::path folder;
        ~Cleanup()
        {
            bridge_free(g_bridge);
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    } cleanup { scratch };
}

int bridge_dispatch(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::uint64_t> ids { ask(R"({"op":"open","connection":"lab"})") };
    wait_for(ids);
    ids.clear();
    std::string_view rest = fuzz::text_of(data, size);
    for (int count = 0; !rest.empty() && count < 16; ++count) {
        const auto end = rest.find('\n');
        std::string line(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.find('\0') != std::string::npos || !stays_here(line))
            continue;
        ids.push_back(ask(line));
    }
    wait_for(ids);

    // Back to the lab every run starts from.
    std::vector<std::uint64_t> closing;
    std::set<std::uint64_t> consoles;
    {
        std::lock_guard lock(g_answers.lock);
        consoles.swap(g_answers.consoles);
    }
    for (const auto console : consoles)
        closing.push_back(ask(fmt::format(R"({{"op":"console_close","console":{}}})", console)));
    g_named.insert("lab");
    for (const auto& name : g_named)
        closing.push_back(ask(
            json { { "op", "close" }, { "connection", name } }.dump(-1, ' ', false, json::error_handler_t::replace)));
    g_named.clear();
    wait_for(closing);
    std::ofstream(g_connections, std::ios::trunc) << g_connections_text;
    return 0;
}

const fuzz::Registration k_registration(
    { .name = "bridge_dispatch", .run = bridge_dispatch, .set_up = set_up_bridge_dispatch });

} // namespace
} // namespace bridge_dispatch_target
