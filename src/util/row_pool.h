#pragma once
// Splits the rows of an image over a few threads started once. Each row is computed by the
// same code whichever thread takes it, so the result is the same bit for bit as on one thread.
// The calling thread works too, and for_rows returns once every row is done. One caller at a
// time; a job allocates nothing.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace util {

class RowPool {
  public:
    // Starts `helpers` threads named `name`; when the system refuses one, fewer run and the
    // caller does the rest.
    RowPool(unsigned helpers, std::string_view name);
    ~RowPool();
    RowPool(const RowPool&) = delete;
    RowPool& operator=(const RowPool&) = delete;

    // Calls fn(first, end) over slices of [0, rows) until every row is done.
    template <typename F>
    void for_rows(uint32_t rows, F&& fn) {
        using Fn = std::remove_reference_t<F>;
        run(
            rows, [](void* c, uint32_t a, uint32_t b) { (*static_cast<Fn*>(c))(a, b); }, &fn);
    }
    unsigned helpers() const { return unsigned(threads_.size()); }

  private:
    using Job = void (*)(void*, uint32_t, uint32_t);
    void run(uint32_t rows, Job job, void* ctx);
    void take_slices();
    void loop();

    std::vector<std::thread> threads_;
    std::mutex mu_;
    std::condition_variable wake_, done_;
    uint64_t generation_ = 0;  // guarded by mu_: one per job
    unsigned busy_ = 0;        // guarded by mu_: helpers not yet through the current job
    bool stop_ = false;        // guarded by mu_
    // The current job: written under mu_ before generation_ moves, read after seeing it.
    Job job_ = nullptr;
    void* ctx_ = nullptr;
    uint32_t rows_ = 0;
    std::atomic<uint32_t> next_{0};  // first row of the next slice
};

}  // namespace util
