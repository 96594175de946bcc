// Preloaded into the player (LD_PRELOAD) by bench/scenes_alloc_bench.sh: counts the calls of
// operator new and tells those made by the player's own code from those made inside the
// libraries it uses (Mesa, GLFW, Xlib…). A call belongs to the player when the first frame of
// its stack outside this library and the C++ runtime lies in the main executable; so a
// std::string grown by the player counts as the player's, one grown inside a driver does not.
//
// Frames are the turns of the player's event loop: the GLFW event calls are counted on their
// way through, and the thread making them is the one whose own calls are also counted apart.
//
// The counts live in the file named by KAVRI_NEW_COUNT (4 KiB, shared mapping), so a script
// reads them while the process runs: total calls, the player's calls, those of them on the
// frame thread, frames, then up to kSites pairs (offset in the executable, calls) of the
// player's call sites, for addr2line.
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr int kSites = 250;
struct Counts {
    // own_ui: the player's own calls made on the thread that runs its frames; frames: the
    // turns of its event loop (each GLFW event wait or poll).
    std::atomic<uint64_t> total, own, own_ui, frames;
    struct Site {
        std::atomic<uint64_t> offset, calls;  // offset from the executable's load address
    } sites[kSites];
};
static_assert(sizeof(Counts) <= 4096);

Counts* g_counts = nullptr;
struct Range {
    uintptr_t lo = 0, hi = 0;
    bool has(uintptr_t a) const { return a >= lo && a < hi; }
};
Range g_exe, g_cxx, g_self;
uintptr_t g_exe_base = 0;
thread_local bool t_inside = false;
thread_local bool t_frames = false;  // this thread runs the event loop

int find_ranges(dl_phdr_info* info, size_t, void*) {
    const char* name = info->dlpi_name ? info->dlpi_name : "";
    Range* r = nullptr;
    if (!*name) {
        r = &g_exe;
        g_exe_base = info->dlpi_addr;
    } else if (std::strstr(name, "libstdc++")) {
        r = &g_cxx;
    } else if (std::strstr(name, "new_count")) {
        r = &g_self;
    }
    if (!r) return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
        r->lo = info->dlpi_addr + ph.p_vaddr;
        r->hi = r->lo + ph.p_memsz;
    }
    return 0;
}

__attribute__((constructor)) void start() {
    dl_iterate_phdr(find_ranges, nullptr);
    void* first[1];
    backtrace(first, 1);  // loads the unwinder now rather than inside a counted call
    const char* path = std::getenv("KAVRI_NEW_COUNT");
    // Only the player counts, not the tools the script runs beside it with its environment.
    if (!path || std::strcmp(program_invocation_short_name, "kavri") != 0) return;
    const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ftruncate(fd, 4096) != 0) return;
    void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p != MAP_FAILED) g_counts = static_cast<Counts*>(p);
}

void count() {
    if (!g_counts || t_inside) return;
    t_inside = true;
    g_counts->total.fetch_add(1, std::memory_order_relaxed);
    void* frames[12];
    const int n = backtrace(frames, 12);
    for (int i = 0; i < n; ++i) {
        const auto a = reinterpret_cast<uintptr_t>(frames[i]);
        if (g_self.has(a) || g_cxx.has(a)) continue;
        if (g_exe.has(a)) {
            g_counts->own.fetch_add(1, std::memory_order_relaxed);
            if (t_frames) g_counts->own_ui.fetch_add(1, std::memory_order_relaxed);
            const uint64_t off = a - g_exe_base;
            for (auto& s : g_counts->sites) {
                uint64_t cur = s.offset.load(std::memory_order_relaxed);
                if (cur == 0 && s.offset.compare_exchange_strong(cur, off)) cur = off;
                if (cur == off) {
                    s.calls.fetch_add(1, std::memory_order_relaxed);
                    break;
                }
            }
        }
        break;
    }
    t_inside = false;
}

void* allocate(std::size_t n, std::size_t align) {
    count();
    if (n == 0) n = 1;
    void* p = nullptr;
    if (align <= alignof(std::max_align_t))
        p = std::malloc(n);
    else if (posix_memalign(&p, align, n) != 0)
        p = nullptr;
    return p;
}

// A turn of the event loop: counted, then handed to GLFW.
template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
void turn() {
    t_frames = true;
    if (g_counts) g_counts->frames.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

extern "C" void glfwPollEvents() {
    static auto real = next<void (*)()>("glfwPollEvents");
    turn();
    real();
}
extern "C" void glfwWaitEvents() {
    static auto real = next<void (*)()>("glfwWaitEvents");
    turn();
    real();
}
extern "C" void glfwWaitEventsTimeout(double timeout) {
    static auto real = next<void (*)(double)>("glfwWaitEventsTimeout");
    turn();
    real(timeout);
}

void* operator new(std::size_t n) {
    if (void* p = allocate(n, 0)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    if (void* p = allocate(n, 0)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t a) {
    if (void* p = allocate(n, std::size_t(a))) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) {
    if (void* p = allocate(n, std::size_t(a))) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return allocate(n, 0);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return allocate(n, 0);
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(n, std::size_t(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(n, std::size_t(a));
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
