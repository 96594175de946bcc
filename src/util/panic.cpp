/*
 * Logs crashes along two paths before the process takes its usual course. Exceptions reach
 * report_panic, from a guarded thread body or the terminate handler, where allocating and
 * formatting are still possible. Fatal signals reach signal_handler, which builds its line by hand
 * in a stack buffer. Both paths read global buffers that install_panic_hook fills without a lock,
 * so it should run before other threads start. An empty log path turns file logging off.
 */
#include "util/panic.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <system_error>

namespace util {
namespace {

// Precomputed so the signal handler needs no allocation.
char g_panic_path[4096] = {0};
// Used to create the folder on the exception path; the signal handler does not create it.
char g_config_dir[4096] = {0};

long long unix_now() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return s < 0 ? 0 : s;
}

void append_to_panic_log(const std::string& line) {
    if (g_panic_path[0] == 0) return;
    std::error_code ec;
    std::filesystem::create_directories(g_config_dir, ec);
    // O_APPEND puts the line at the current end of the file, even when several threads or
    // processes log at once.
    int fd = ::open(g_panic_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t r = ::write(fd, line.data(), line.size());
    (void)r;
    ::close(fd);
}

void write_all(int fd, const char* s, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, s, n);
        if (w <= 0) return;
        s += w;
        n -= static_cast<size_t>(w);
    }
}

// Async-signal-safe: formats with plain digits, no allocation.
void signal_handler(int sig) {
    if (g_panic_path[0] != 0) {
        char buf[256];
        size_t n = 0;
        auto put = [&](const char* s) {
            // Text beyond 255 bytes is cut off rather than overrunning the buffer.
            while (*s && n < sizeof buf - 1)
                buf[n++] = *s++;
        };
        // Digits come out lowest first and are then copied backwards: 134 is stored as 4, 3, 1.
        // Zero and negative values print as 0.
        auto put_num = [&](long long v) {
            char d[24];
            int k = 0;
            if (v <= 0) d[k++] = '0';
            while (v > 0 && k < 24) {
                d[k++] = static_cast<char>('0' + v % 10);
                v /= 10;
            }
            while (k > 0 && n < sizeof buf - 1)
                buf[n++] = d[--k];
        };
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        put("[ts=");
        put_num(ts.tv_sec);
        put("] panique @ inconnu:0 : signal ");
        put_num(sig);
        put(" (");
        put(sigabbrev_np(sig) ? sigabbrev_np(sig) : "?");
        put(")\n");
        int fd = ::open(g_panic_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            write_all(fd, buf, n);
            ::close(fd);
        }
    }
    // Raising the signal again under its default action ends the process with the original signal,
    // so the parent sees the real cause and a core dump stays possible.
    signal(sig, SIG_DFL);
    raise(sig);
}

void terminate_handler() {
    auto ptr = std::current_exception();
    if (ptr) {
        report_panic(ptr, "main");
        // report_panic has just re-armed the SIGABRT handler, so it is reset here; otherwise the
        // abort below would log a second line.
        signal(SIGABRT, SIG_DFL);
    } else {
        append_to_panic_log(panic_line(unix_now(), "inconnu", 0, "std::terminate"));
        std::fputs("terminate called without an active exception\n", stderr);
        signal(SIGABRT, SIG_DFL);
    }
    std::abort();
}

void copy_path(char* dst, size_t cap, const std::string& s) {
    // A path that does not fit with its terminator becomes empty, which disables the log; a
    // truncated one would name another file.
    if (s.size() >= cap) {
        dst[0] = 0;
        return;
    }
    std::memcpy(dst, s.c_str(), s.size() + 1);
}

}  // namespace

void panic(const std::string& msg, std::source_location loc) {
    throw Panic(msg, loc);
}

std::string panic_line(long long unix_secs, std::string_view file, unsigned line,
                       std::string_view message) {
    return fmt::format("[ts={}] panique @ {}:{} : {}\n", unix_secs < 0 ? 0 : unix_secs, file, line,
                       message);
}

void install_panic_hook(const std::optional<std::filesystem::path>& config_dir) {
    if (config_dir) {
        copy_path(g_config_dir, sizeof g_config_dir, config_dir->string());
        copy_path(g_panic_path, sizeof g_panic_path, (*config_dir / "panic.log").string());
    } else {
        g_config_dir[0] = 0;
        g_panic_path[0] = 0;
    }
    std::set_terminate(terminate_handler);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
        struct sigaction sa {};
        sa.sa_handler = signal_handler;
        sigemptyset(&sa.sa_mask);
        // SA_RESETHAND restores the default action on entry, so the same fault inside the handler
        // ends the process instead of recursing. SA_NODEFER leaves the signal unblocked, so the
        // handler's raise takes effect at once.
        sa.sa_flags = SA_RESETHAND | SA_NODEFER;
        sigaction(sig, &sa, nullptr);
    }
}

void report_panic(std::exception_ptr ptr, std::string_view thread_name) {
    std::string file = "inconnu";
    unsigned line = 0;
    std::string msg = "panique inconnue";
    try {
        std::rethrow_exception(ptr);
    } catch (const Panic& p) {
        file = p.where().file_name();
        line = p.where().line();
        msg = p.what();
    } catch (const std::exception& e) {
        msg = e.what();
    } catch (const std::string& s) {
        msg = s;
    } catch (const char* s) {
        msg = s ? s : "panique inconnue";
    } catch (...) {
    }
    // The abort handler must not write a second line for the same panic.
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigaction(SIGABRT, &sa, nullptr);
    append_to_panic_log(panic_line(unix_now(), file, line, msg));
    std::string report =
        fmt::format("thread '{}' panicked at {}:{}:\n{}\n", thread_name, file, line, msg);
    std::fputs(report.c_str(), stderr);
    // Restore the abort handler for later panics of other threads.
    sa.sa_handler = signal_handler;
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigaction(SIGABRT, &sa, nullptr);
}

}  // namespace util
