#pragma once

// Pins the calling process to the first cores it may run on; the threads and processes it
// starts afterwards inherit that. The bridge's end is raced this way, in C and in C++ alike:
// on one core the scheduler interleaves the bridge's threads with the caller's; on two, the
// bridge's two threads also run at the same time, with busy loops cutting in on both.
// (C callers define _GNU_SOURCE before their first include.)

#include <sched.h>

static inline void pin_to_cores(int count)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return;
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &chosen);
            ++taken;
        }
    }
    if (taken > 0)
        (void)sched_setaffinity(0, sizeof chosen, &chosen);
}

static inline void pin_to_one_core(void)
{
    pin_to_cores(1);
}
