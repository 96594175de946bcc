#pragma once
// One thread sleeps until another has work for it. Waking costs an atomic exchange, plus one
// system call only when the sleeper is really asleep, so a real-time thread may wake a
// normal one without waiting on any lock.
//
// Sleeper:  w.prepare();  if (work is there) w.cancel(); else w.wait(timeout);
// Waker:    publish the work, then w.wake();

#include <atomic>
#include <chrono>
#include <cstdint>

namespace util {

class Waker {
  public:
    // Announces the sleep; the caller checks its condition again before wait().
    void prepare() noexcept { state_.store(1, std::memory_order_seq_cst); }
    void cancel() noexcept { state_.store(0, std::memory_order_seq_cst); }
    // Sleeps until wake() or the time-out (whichever first); prepare() must come first.
    void wait(std::chrono::nanoseconds timeout) noexcept;
    // Any thread.
    void wake() noexcept;

  private:
    std::atomic<std::uint32_t> state_{0};  // 1 while a sleeper is (about to be) asleep
};

}  // namespace util
