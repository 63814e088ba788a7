// The PowerShell session's loop: scripts run through PsSession::run on a Hyper-V host that is
// standin_peer in place of ssh, which answers each script from one record of the input
// (peer_answers.hpp): the answer framing as the session reads it off the process, the error
// output's tail, a process kept between scripts, and one that ends or stays silent.
//
// Beyond "no crash": every run gives a JSON value or an error with text of its own; an
// answer that the framing alone reads as a value is that same value through the session;
// a process that answered is kept for the next script, one that ended is dropped, one that
// stays silent times out.

#include "hyperv/ps_session.hpp"
#include "fuzz/peer_answers.hpp"
#include "fuzz/target.hpp"
#include "hyperv/answer_framing.hpp"
#include "hyperv/embedded_scripts.hpp"
#include "hyperv/ps_script.hpp"
#include "platform/text.hpp"

#include <fmt/format.h>

namespace ps_session_target {
namespace {

using namespace stallwick;
using nlohmann::json;

constexpr std::size_t k_runs = 4;
constexpr std::string_view k_mark_line = "SWMARK:@M@";

// No mark, end line or marker of its own: what the host writes after it cannot be taken for
// a part of the next script's answer.
bool is_plain(std::string_view output)
{
    return output.find("SWMARK:") == std::string_view::npos && output.find("SWEND") == std::string_view::npos
        && output.find("@M@") == std::string_view::npos;
}

// What the framing alone reads from a host that wrote `output` and then the mark: none when
// it is not one value (or the lines are not UTF-8, or the output holds a mark of its own).
std::optional<json> framed_value(std::string output)
{
    if (!is_plain(output))
        return std::nullopt;
    if (!output.empty() && !output.ends_with('\n'))
        output += '\n';
    output += fmt::format("{}\nSWEND\n", k_mark_line);
    hyperv::OutputLines lines;
    lines.add(output);
    hyperv::AnswerCollector collector { std::string(k_mark_line) };
    while (auto line = lines.next()) {
        if (!text::is_valid_utf8(*line))
            return std::nullopt;
        if (collector.take(*line)) {
            auto value = hyperv::ps_error(0, std::move(collector).answer(), "", std::string("hv01.lab"));
            if (!value)
                return std::nullopt;
            return *value;
        }
    }
    return std::nullopt;
}

// `clean`: the scripts before it on this process left nothing that could still arrive.
void check_result(const provider::Result<json>& result, const fuzz::PeerAnswer& sent, bool clean)
{
    if (result) {
        FUZZ_CHECK(!result->is_discarded(), sent.output);
    } else {
        const auto& error = result.error();
        FUZZ_CHECK(text::is_valid_utf8(error.text), error.text);
        // Only a script's own typed failure ("SW[refused]") may come without a text.
        FUZZ_CHECK(!error.text.empty() || sent.output.find("SWERR:") != std::string::npos, sent.output);
    }
    if (!clean)
        return;
    if (sent.action == 0) {
        if (const auto value = framed_value(sent.output)) {
            FUZZ_CHECK(result.has_value(), result.error().text);
            FUZZ_CHECK(*result == *value, result->dump());
        }
    }
    if (sent.action == 2 && is_plain(sent.output) && text::is_valid_utf8(sent.output)) {
        FUZZ_CHECK(!result && result.error().kind == provider::ProviderErrorKind::timeout,
            result ? result->dump() : result.error().text);
    }
}

int ps_session(const std::uint8_t* data, std::size_t size)
{
    static const bool prepared = [] {
        ::setenv("STALLWICK_SSH", STALLWICK_FUZZ_STANDIN, 1);
        ::setenv("STALLWICK_FUZZ_ANSWER", fuzz::answer_file().c_str(), 1);
        return true;
    }();
    (void)prepared;
    static boost::asio::io_context loop;
    static const auto data_dir = fuzz::answer_file().parent_path() / "data";

    remote::RemoteHost remote;
    remote.host = "hv01.lab";
    remote.user = "admin";
    remote.data_dir = data_dir;

    // The run reads its arguments when it starts, which is after this call returns.
    const json arguments = json::object();
    hyperv::PsSession session;
    std::optional<pid_t> kept;
    bool clean = true;
    for (const auto& answer : fuzz::peer_answers(fuzz::text_of(data, size), k_runs)) {
        fuzz::write_answer(answer);
        const auto limit = std::chrono::seconds(answer.action == 2 ? 1 : 8);
        // As a change: a line is sent again only where it cannot have run, so each answer
        // meets the script it was written for.
        auto running = session.run(remote, hyperv::scripts::guests, arguments, limit, hyperv::ScriptEffect::changes);
        const auto result = fuzz::run_to_end(loop, std::move(running));
        fuzz::show(result ? "value: " + result->dump() : "error: " + result.error().text);
        check_result(result, answer, clean);
        clean = clean && is_plain(answer.output);
        const auto now = session.process_id();
        if (answer.action == 1 || answer.action == 3)
            FUZZ_CHECK(!now, "a process that ended was kept");
        if (answer.action == 0 && kept && now)
            FUZZ_CHECK(*now == *kept, "a kept process was not used for the next script");
        kept = now;
    }
    return 0;
}

const fuzz::Registration k_registration({ .name = "ps_session", .run = ps_session });

} // namespace
} // namespace ps_session_target
