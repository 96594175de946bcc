/*
 * Names the calling thread, lowers its priorities and counts usable processors; failed system
 * calls are ignored or lead to a fallback.
 */
#include "util/thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace util {

void set_thread_name(std::string_view name) {
    std::string n(name.substr(0, 15));
    pthread_setname_np(pthread_self(), n.c_str());
}

std::optional<unsigned> processor_count() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    // Reached when the affinity call fails; this count may be 0, meaning unknown.
    unsigned n = std::thread::hardware_concurrency();
    if (n == 0) return std::nullopt;
    return n;
}

void lower_thread_priority() {
    // On Linux both priorities belong to the thread (its id), not to the whole process.
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    // getpriority can return -1 as a real nice value, so only errno, cleared first, tells a
    // failure apart.
    errno = 0;
    int nice_now = ::getpriority(PRIO_PROCESS, tid);
    // Nice 0 becomes 10 and 15 stays 15.
    if (errno == 0) (void)::setpriority(PRIO_PROCESS, tid, std::max(nice_now, 10));
    constexpr int kWhoProcess = 1, kClassBestEffort = 2, kClassShift = 13, kLowest = 7;
    (void)::syscall(SYS_ioprio_set, kWhoProcess, static_cast<int>(tid),
                    (kClassBestEffort << kClassShift) | kLowest);
}

}  // namespace util
