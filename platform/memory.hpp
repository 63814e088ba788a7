#pragma once

// The program's memory as the system sees it.

namespace stallwick::platform {

// Hands back to the system the pages of memory the program has freed. The allocator keeps
// them for later requests, and more of them each time the threads that freed them have ended
// and new ones took their place: a loop that runs for days and sleeps between its rounds
// (long enough for idle threads of blocking work to end) calls this before it sleeps.
void give_back_freed_memory();

} // namespace stallwick::platform
