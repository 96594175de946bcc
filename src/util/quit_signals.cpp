#include "util/quit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "util/thread.h"
#include "util/thread_names.h"

namespace util {
namespace {

std::atomic<bool> g_requested{false};
// The pipe's write end, read by the handler; made once and kept for the process's life.
std::atomic<int> g_write_fd{-1};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

constexpr char kSignal = 's';
constexpr char kStop = 'q';

extern "C" void on_quit_signal(int) {
    const int saved = errno;
    g_requested.store(true);
    const int fd = g_write_fd.load();
    if (fd >= 0) {
        const char b = kSignal;
        (void)!::write(fd, &b, 1);
    }
    errno = saved;
}

int g_read_fd = -1;

}  // namespace

QuitSignals::QuitSignals(std::function<void()> on_signal) : on_signal_(std::move(on_signal)) {
    if (g_write_fd.load() < 0) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        g_read_fd = fds[0];
        g_write_fd.store(fds[1]);
    }
    thread_ = spawn(thread_name::kSignals, [this] {
        for (;;) {
            char b = 0;
            const ssize_t n = ::read(g_read_fd, &b, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || b == kStop) return;
            if (on_signal_) on_signal_();
        }
    });
    struct sigaction sa {};
    sa.sa_handler = on_quit_signal;
    sigemptyset(&sa.sa_mask);
    // The first signal asks politely; a second one (the shut-down hangs) ends the process.
    sa.sa_flags = SA_RESTART | SA_RESETHAND;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
}

QuitSignals::~QuitSignals() {
    if (!thread_.joinable()) return;
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    // The pipe stays open: a handler that began before the line above may still write to it.
    const int fd = g_write_fd.load();
    const char b = kStop;
    (void)!::write(fd, &b, 1);
    thread_.join();
}

bool QuitSignals::requested() {
    return g_requested.load();
}

}  // namespace util
