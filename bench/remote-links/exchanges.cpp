/*
 * Turns a log of ssh runs into exchanges with short names and a cost in round trips, then finds
 * the costliest sequence among them and prints it. Commands logged from ordinary runs pass through
 * virsh_words, which hands a quoted batch to batch_words for unquoting and then to
 * batch_line_words. Batches of a kept virsh are logged unquoted and go to batch_line_words
 * directly. A chain holds pointers to the caller's exchanges, so that vector must outlive it and
 * stay unmoved until chain_text has run.
 */
#include "bench/remote-links/exchanges.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace stallwick::bench {

namespace {

// The commands of a batch line (libvirt/virsh_batch.hpp): "echo M start ; echo --err M 0 ;
// echo M 0 ; nodeinfo ; ..." -> "nodeinfo + nodememstats"; the marker's echoes are left out.
std::string batch_line_words(const std::string& text)
{
    std::string words;
    std::size_t at = 0;
    while (at <= text.size()) {
        auto end = text.find(" ; ", at);
        if (end == std::string::npos)
            end = text.size();
        const std::string command = text.substr(at, end - at);
        if (!command.starts_with("echo sw") && !command.starts_with("echo --err sw"))
            words += (words.empty() ? "" : " + ") + command;
        // After the last command `end` is the text's size, so this step goes past it and ends the
        // loop.
        at = end + 3;
    }
    return words;
}

// The same, given as virsh's one argument in the host shell's quotes.
std::string batch_words(const std::string& quoted)
{
    std::string text;
    // Skips the outer quotes; writing the bound as i + 1 keeps an empty string from wrapping
    // around.
    for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
        // Inside single quotes a shell writes a quote as these four characters, so 'a'\''b' gives
        // a'b; the loop's own ++i passes the fourth.
        if (quoted.compare(i, 4, "'\\''") == 0) {
            text += '\'';
            i += 3;
        } else {
            text += quoted[i];
        }
    }
    return batch_line_words(text);
}

// "LC_ALL=C virsh -c qemu:///system pool-list --name; exit $?" -> "pool-list --name"; a batch
// by its commands; other commands stay as they are.
std::string virsh_words(std::string command)
{
    if (command.ends_with("; exit $?"))
        command.resize(command.size() - std::string_view("; exit $?").size());
    const std::string marker = "virsh -c ";
    const auto at = command.find(marker);
    if (at == std::string::npos)
        return command;
    const auto after_address = command.find(' ', at + marker.size());
    if (after_address == std::string::npos)
        return command;
    const std::string words = command.substr(after_address + 1);
    return words.starts_with("'echo sw") ? batch_words(words) : words;
}

} // namespace

Chain longest_chain(const std::vector<Exchange>& exchanges, double gap)
{
    std::vector<const Exchange*> order;
    for (const auto& exchange : exchanges)
        order.push_back(&exchange);
    // With ends no earlier than starts and a gap of zero or more, whatever can precede an exchange
    // sorts before it, so looking back over j < i is enough.
    std::sort(order.begin(), order.end(), [](const Exchange* a, const Exchange* b) { return a->start < b->start; });
    // best[i]: the most round trips of a chain that ends with order[i]; before[i]: the one
    // ahead of it in that chain.
    std::vector<int> best(order.size(), 0);
    std::vector<int> before(order.size(), -1);
    for (std::size_t i = 0; i < order.size(); ++i) {
        best[i] = order[i]->round_trips;
        for (std::size_t j = 0; j < i; ++j) {
            // With gap 0.025 and two round trips each, runs at 0-0.05, 0.01-0.06 and 0.1-0.15 get
            // best 2, 2 and 4. The third follows the first; the second only ties, and the strict
            // comparison keeps the earlier choice.
            if (order[i]->start >= order[j]->end + gap && best[j] + order[i]->round_trips > best[i]) {
                best[i] = best[j] + order[i]->round_trips;
                before[i] = static_cast<int>(j);
            }
        }
    }
    Chain chain;
    if (order.empty())
        return chain;
    int last = static_cast<int>(std::max_element(best.begin(), best.end()) - best.begin());
    chain.round_trips = best[static_cast<std::size_t>(last)];
    // Follows the links backwards until -1, hence the reversal below.
    for (int at = last; at >= 0; at = before[static_cast<std::size_t>(at)])
        chain.exchanges.push_back(order[static_cast<std::size_t>(at)]);
    std::reverse(chain.exchanges.begin(), chain.exchanges.end());
    return chain;
}

std::vector<Exchange> ssh_runs(
    const std::filesystem::path& log, std::size_t from, int round_trips_each, int round_trips_kept)
{
    std::ifstream in(log);
    // `from` must fall on the start of a line, or the first one is misread. A log that can't be
    // opened yields no runs.
    in.seekg(static_cast<std::streamoff>(from));
    std::vector<Exchange> runs;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        Exchange run;
        if (!(fields >> run.start >> run.end))
            continue;
        std::getline(fields >> std::ws, run.what);
        const std::string kept = "kept: ";
        const std::string kept_new = "kept new: ";
        if (run.what.starts_with(kept)) {
            run.what = "kept virsh: " + batch_line_words(run.what.substr(kept.size()));
            run.round_trips = round_trips_kept;
        } else if (run.what.starts_with(kept_new)) {
            run.what = "new kept virsh: " + batch_line_words(run.what.substr(kept_new.size()));
            run.round_trips = round_trips_each;
        } else {
            run.what = virsh_words(run.what);
            run.round_trips = round_trips_each;
        }
        runs.push_back(std::move(run));
    }
    return runs;
}

std::string chain_text(const Chain& chain)
{
    std::string text;
    for (const auto* exchange : chain.exchanges) {
        if (!text.empty())
            text += " → ";
        text += exchange->what;
    }
    return text;
}

} // namespace stallwick::bench
