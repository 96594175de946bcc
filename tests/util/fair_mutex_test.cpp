// The fair mutex: a thread that locks again right after unlocking goes behind the waiters.

#include "util/fair_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

TEST(FairMutex, WaiterGoesBeforeARelockingThread) {
    util::FairMutex mu;
    std::atomic<int> holds{0};
    std::atomic<bool> stop{false};
    // A batch job: holds the lock a little, lets go and takes it again at once.
    std::thread job([&] {
        while (!stop) {
            std::lock_guard lk(mu);
            ++holds;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    while (holds < 3)
        std::this_thread::yield();
    for (int round = 0; round < 5; ++round) {
        int before = holds;
        {
            std::lock_guard lk(mu);
            // The hold under way when we asked, and one begun as we took our turn at most.
            EXPECT_LE(holds - before, 2);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop = true;
    job.join();
}

TEST(FairMutex, TryLockOnlyWhenFree) {
    util::FairMutex mu;
    ASSERT_TRUE(mu.try_lock());
    EXPECT_FALSE(mu.try_lock());
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        std::lock_guard lk(mu);
        got = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(got);
    mu.unlock();
    waiter.join();
    EXPECT_TRUE(got);
    EXPECT_TRUE(mu.try_lock());
    mu.unlock();
}
