// What a Hyper-V host writes after a script, cut into lines as the session reads it (in
// pieces of the sizes the input's first byte chooses), collected up to the script's mark and
// made into the script's result: every byte comes out in a line or stays held, an answer is
// a JSON value or an error with text, and the error-output tail keeps its bound.

#include "fuzz/check.hpp"
#include "fuzz/target.hpp"
#include "hyperv/answer_framing.hpp"
#include "hyperv/ps_script.hpp"
#include "platform/text.hpp"

namespace hyperv_framing_target {
namespace {

using namespace stallwick;
using provider::ProviderErrorKind;

constexpr std::string_view k_mark = "SWMARK:0123456789abcdef0123456789abcdef";

void check_outcome(const std::expected<nlohmann::json, provider::ProviderError>& outcome, std::string_view answer)
{
    if (outcome) {
        FUZZ_CHECK(!outcome->is_discarded(), std::string(answer));
        (void)outcome->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
    }
    const auto& error = outcome.error();
    FUZZ_CHECK(text::is_valid_utf8(error.text), error.text);
    // Only a script's own typed failure ("SW[refused]") may come without a text.
    FUZZ_CHECK(!error.text.empty() || answer.find("SWERR:") != std::string_view::npos, std::string(answer));
}

void check_tail(std::string_view output, std::size_t piece)
{
    const std::string text = text::utf8_lossy(output);
    std::string tail;
    hyperv::ErrorOutputDecoder decoder;
    for (std::size_t at = 0; at < output.size(); at += piece) {
        // The collector appends what one read gave, decoded after the reads before it.
        hyperv::append_error_output(tail, decoder.decode(output.substr(at, piece)));
        FUZZ_CHECK(tail.size() <= hyperv::k_error_tail_bound, fmt::format("{} bytes", tail.size()));
    }
    hyperv::append_error_output(tail, decoder.finish());
    FUZZ_CHECK(std::string_view(text).ends_with(tail), tail);
    FUZZ_CHECK(tail.size() + 3 >= std::min(text.size(), hyperv::k_error_tail_bound), fmt::format("{}", tail.size()));
}

int hyperv_framing(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t piece = 1 + data[0] % 64 * (data[0] >= 128 ? 128 : 1);
    const std::string_view output = fuzz::text_of(data + 1, size - 1);

    hyperv::OutputLines lines;
    hyperv::AnswerCollector collector { std::string(k_mark) };
    std::string handed;
    bool marked = false;
    bool utf8 = true;
    for (std::size_t at = 0; at < output.size() && !marked && utf8; at += piece) {
        lines.add(output.substr(at, piece));
        while (auto line = lines.next()) {
            FUZZ_CHECK(line->ends_with('\n') && line->find('\n') == line->size() - 1, *line);
            handed += *line;
            if (!text::is_valid_utf8(*line)) {
                utf8 = false;
                break;
            }
            if (collector.take(*line)) {
                marked = true;
                break;
            }
        }
        if (!marked && utf8)
            FUZZ_CHECK(handed.size() + lines.held() == std::min(output.size(), at + piece), "bytes lost");
    }
    FUZZ_CHECK(output.starts_with(handed), handed);

    const std::optional<std::string> host = "hv01.lab";
    if (marked) {
        const std::string answer = std::move(collector).answer();
        FUZZ_CHECK(handed.find(answer) != std::string::npos, answer);
        check_outcome(hyperv::ps_error(0, answer, "", host), answer);
    }
    // A dead process: its exit status and error output alone.
    const std::string tail = text::utf8_lossy(output.substr(0, hyperv::k_error_tail_bound));
    for (const std::optional<int> status : { std::optional<int>(255), std::optional<int>(1), std::optional<int>() }) {
        check_outcome(hyperv::ps_error(status, "", tail, host), "");
        check_outcome(hyperv::ps_error(status, "", tail, std::nullopt), "");
    }
    // The collector reads up to 4096 bytes at a time; pieces of a few bytes would spend the run
    // moving the tail.
    check_tail(output, piece * 64);
    return 0;
}

const fuzz::Registration k_registration({ .name = "hyperv_framing", .run = hyperv_framing });

} // namespace
} // namespace hyperv_framing_target
