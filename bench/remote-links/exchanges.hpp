#pragma once

// The exchanges one request of the program made with a peer (ssh runs, HTTP requests), with
// when each began and ended, and the chain of them that went one after another with the most
// round trips: what the request needs of the link when it waits for nothing else.

#include <filesystem>
#include <string>
#include <vector>

namespace stallwick::bench {

struct Exchange {
    double start = 0; // seconds, on one clock for all exchanges of a request
    double end = 0;
    int round_trips = 0; // what this exchange needs of the link on its own
    std::string what;
};

struct Chain {
    int round_trips = 0;
    std::vector<const Exchange*> exchanges; // in order
};

// The chain of exchanges, each begun at least `gap` seconds after the one before it ended,
// whose round trips add up to the most. A gap of about half a round trip tells exchanges
// seen at the server apart: one sent after another's answer came back arrives a whole round
// trip after that answer went, while those sent together arrive together.
Chain longest_chain(const std::vector<Exchange>& exchanges, double gap);

// The ssh runs noted by the benchmark's ssh wrapper in `log` from byte `from` on: one line a
// run, "START END COMMAND", the times in seconds since 1970. A virsh command is named by
// what follows its address ("pool-list --name"), several in one run as "nodeinfo + nodememstats".
// A line "START END kept: BATCH" is one request to a kept virsh (libvirt/virsh_shell.hpp),
// from when its lines were written to when its answer came, with `round_trips_kept`; the first
// one of a kept virsh, "START END kept new: BATCH" from when its ssh began, costs what a run
// does.
std::vector<Exchange> ssh_runs(
    const std::filesystem::path& log, std::size_t from, int round_trips_each, int round_trips_kept);

// The chain's exchanges by name, as "a → b → c".
std::string chain_text(const Chain& chain);

} // namespace stallwick::bench
