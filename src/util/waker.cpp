/*
 * Blocks a thread on a futex word and wakes it; the word holds 1 from prepare() until wake(),
 * cancel() or the end of wait() clears it.
 */
#include "util/waker.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

namespace util {

namespace {

long futex(std::atomic<std::uint32_t>& word, int op, std::uint32_t value, const timespec* ts) {
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
    return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), op, value, ts, nullptr, 0);
}

}  // namespace

void Waker::wait(std::chrono::nanoseconds timeout) noexcept {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    const timespec ts{static_cast<time_t>(secs.count()),
                      static_cast<long>((timeout - secs).count())};
    // Returns at once when wake() already cleared the word.
    futex(state_, FUTEX_WAIT_PRIVATE, 1, &ts);
    // After a time-out or signal the word is still 1; clearing it spares later wake() calls the
    // system call.
    state_.store(0, std::memory_order_seq_cst);
}

void Waker::wake() noexcept {
    if (state_.exchange(0, std::memory_order_seq_cst) == 1)
        futex(state_, FUTEX_WAKE_PRIVATE, 1, nullptr);
}

}  // namespace util
