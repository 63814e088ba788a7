#pragma once

// Pins the calling process to the first core it may run on; the threads and processes it
// starts afterwards inherit that. The bridge's end is raced this way, in C and in C++ alike:
// on one core the scheduler interleaves the bridge's threads with the caller's.
// (C callers define _GNU_SOURCE before their first include.)

#include <sched.h>

static inline void pin_to_one_core(void)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            (void)sched_setaffinity(0, sizeof one, &one);
            return;
        }
    }
}
