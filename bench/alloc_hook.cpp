// malloc, calloc, realloc, free and the aligned forms, counted for one watched thread and
// passed on to the C library's own allocator.
#include "alloc_hook.h"

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
// Defines the allocation functions for the whole program, each noting the call if the current
// thread is the watched one and then handing it to glibc's internal entry point. Calling malloc
// itself there would recurse. The counters are shared atomics that only grow, so a caller takes a
// reading before and after and subtracts.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {

std::atomic<pid_t> g_watched{0};
std::atomic<std::uint64_t> g_allocs{0};
std::atomic<std::uint64_t> g_frees{0};
thread_local pid_t t_tid = 0;

bool watched() noexcept {
    // Checked first, so that with nobody watched a call needs neither the thread-local nor gettid.
    // The id is then looked up once per thread and kept.
    const pid_t w = g_watched.load(std::memory_order_relaxed);
    if (w == 0) return false;
    if (t_tid == 0) t_tid = gettid();
    return t_tid == w;
}

void count_alloc() noexcept {
    if (watched()) g_allocs.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

extern "C" {

void* malloc(size_t n) {
    count_alloc();
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
    count_alloc();
    return __libc_calloc(n, size);
}
// One allocation per call, even when the block is resized; the old block adds nothing to the
// frees.
void* realloc(void* p, size_t n) {
    count_alloc();
    return __libc_realloc(p, n);
}
void free(void* p) {
    // Freeing null is not counted.
    if (p && watched()) g_frees.fetch_add(1, std::memory_order_relaxed);
    __libc_free(p);
}
void* memalign(size_t align, size_t n) {
    count_alloc();
    return __libc_memalign(align, n);
}
void* aligned_alloc(size_t align, size_t n) {
    count_alloc();
    return __libc_memalign(align, n);
}
int posix_memalign(void** out, size_t align, size_t n) {
    count_alloc();
    void* p = __libc_memalign(align, n);
    // The error is the return value, and *out stays untouched.
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}

}  // extern "C"

namespace bench {

void watch_thread(pid_t tid) {
    g_watched.store(tid, std::memory_order_relaxed);
}
std::uint64_t allocations() {
    return g_allocs.load(std::memory_order_relaxed);
}
std::uint64_t frees() {
    return g_frees.load(std::memory_order_relaxed);
}

// Linux keeps at most 15 characters of a thread name, so pass the cut form: "kavri-core-driv" for
// "kavri-core-driver". The first match wins.
pid_t find_thread(const char* name) {
    DIR* d = opendir("/proc/self/task");
    if (!d) return 0;
    pid_t found = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string path = std::string("/proc/self/task/") + e->d_name + "/comm";
        FILE* f = std::fopen(path.c_str(), "r");
        // A thread can exit between the listing and this open; it is passed over.
        if (!f) continue;
        char comm[32] = {};
        if (std::fgets(comm, sizeof comm, f)) {
            comm[std::strcspn(comm, "\n")] = 0;
            if (std::strcmp(comm, name) == 0) found = static_cast<pid_t>(std::atoi(e->d_name));
        }
        std::fclose(f);
        if (found) break;
    }
    closedir(d);
    return found;
}

}  // namespace bench
