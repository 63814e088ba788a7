#pragma once

// The display an X server of a test chose itself. Test programs and X servers of other
// tests come and go beside each other, so a test's X server is started with "-displayfd 1"
// and takes the first display no other server holds (its listening socket decides, at
// once); it writes the number on a line of its own to its standard output, the log.

#include "testing/peer_process.hpp"

#include <chrono>
#include <expected>
#include <string>

namespace stallwick::testing {

// The number the server wrote to its log, once it has; fails with the log when the server
// ends first or the limit passes.
std::expected<int, std::string> display_chosen_by(
    PeerProcess& server, std::chrono::milliseconds limit = std::chrono::seconds(10));

} // namespace stallwick::testing
