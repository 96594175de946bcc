#pragma once
// A mutex that serves waiters in the order they came. A thread that unlocks and locks again
// at once (a long job working in batches) goes behind every thread already waiting, so a
// waiter waits for one hold at most, not for a run of them.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace util {

class FairMutex {
  public:
    void lock() {
        std::unique_lock lk(m_);
        const uint64_t ticket = next_++;
        turn_.wait(lk, [&] { return serving_ == ticket; });
    }
    // Only when nobody holds it or waits for it.
    bool try_lock() {
        std::lock_guard lk(m_);
        if (next_ != serving_) return false;
        ++next_;
        return true;
    }
    void unlock() {
        {
            std::lock_guard lk(m_);
            ++serving_;
        }
        turn_.notify_all();
    }

  private:
    std::mutex m_;
    std::condition_variable turn_;
    uint64_t next_ = 0;     // the next ticket given
    uint64_t serving_ = 0;  // the ticket that holds the lock (free when equal to next_)
};

}  // namespace util
