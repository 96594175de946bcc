#pragma once
// Counts the heap allocations and frees made by one chosen thread. The benchmark binary
// routes malloc and friends through a counter (alloc_hook.cpp) that costs one relaxed load
// while no thread is watched.

#include <sys/types.h>

#include <cstdint>

namespace bench {

// Starts counting the calls made by the thread `tid` (0: stop counting).
void watch_thread(pid_t tid);
std::uint64_t allocations();  // malloc, calloc, realloc, memalign and the like
std::uint64_t frees();
// The id of this process's thread named `name` (as /proc shows it), 0 when none.
pid_t find_thread(const char* name);

}  // namespace bench
