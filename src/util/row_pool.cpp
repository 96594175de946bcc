/*
 * Runs one job at a time across the helper threads and the caller. run() publishes the job under
 * mu_, bumps generation_ and wakes the helpers; everyone then claims slices from next_ until the
 * rows run out. Each helper counts itself out of busy_, and the last one signals done_, which
 * run() waits for.
 */
#include "util/row_pool.h"

#include <algorithm>
#include <system_error>

#include "util/thread.h"

namespace util {

RowPool::RowPool(unsigned helpers, std::string_view name) {
    threads_.reserve(helpers);
    for (unsigned k = 0; k < helpers; ++k) {
        try {
            threads_.push_back(spawn(name, [this] { loop(); }));
        } catch (const std::system_error&) {
            break;
        }
    }
}

RowPool::~RowPool() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_)
        t.join();
}

// Slices of a few rows, taken in turn by whoever is free.
void RowPool::take_slices() {
    // With 20 rows the claims give [0, 8), [8, 16) and [16, 20); the next claim gets 24 and stops.
    constexpr uint32_t kSlice = 8;
    for (;;) {
        const uint32_t y0 = next_.fetch_add(kSlice, std::memory_order_relaxed);
        if (y0 >= rows_) return;
        job_(ctx_, y0, std::min(rows_, y0 + kSlice));
    }
}

void RowPool::loop() {
    uint64_t seen = 0;
    for (;;) {
        {
            std::unique_lock lock(mu_);
            // generation_ cannot move twice past seen: run() waits for every helper, even one that
            // found no rows left.
            wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
            if (stop_) return;
            seen = generation_;
        }
        take_slices();
        bool last;
        {
            std::lock_guard lock(mu_);
            last = --busy_ == 0;
        }
        if (last) done_.notify_one();
    }
}

void RowPool::run(uint32_t rows, Job job, void* ctx) {
    if (rows == 0) return;
    if (threads_.empty()) {
        job(ctx, 0, rows);
        return;
    }
    {
        std::lock_guard lock(mu_);
        job_ = job;
        ctx_ = ctx;
        rows_ = rows;
        next_.store(0, std::memory_order_relaxed);
        busy_ = unsigned(threads_.size());
        ++generation_;
    }
    wake_.notify_all();
    take_slices();
    // Every helper must be through this job before its context (on the caller's stack) goes.
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return busy_ == 0; });
}

}  // namespace util
