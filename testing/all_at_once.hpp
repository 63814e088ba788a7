#pragma once

// Calls that start together: `count` threads, each held until all are made, then let go at
// once to run `call(i)` with its number; answers how many calls returned true. For tests of
// work done once on a first call that several threads may make at the same moment.

#include <atomic>
#include <thread>
#include <vector>

namespace stallwick::testing {

template <class Call> int count_true_at_once(int count, const Call& call)
{
    std::atomic<bool> go = false;
    std::atomic<int> right = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            while (!go.load())
                std::this_thread::yield();
            if (call(i))
                right.fetch_add(1);
        });
    }
    go = true;
    for (auto& thread : threads)
        thread.join();
    return right.load();
}

} // namespace stallwick::testing
