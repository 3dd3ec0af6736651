// The processors this process may run on: its affinity mask (taskset, a
// service's CPU affinity, a container's cpuset), not the machine's core count.
// Needs no Python and no GIL.
#pragma once

#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace kit {

inline unsigned usable_processors() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
#endif
    unsigned hw = std::thread::hardware_concurrency();
    return hw ? hw : 1;
}

}  // namespace kit
