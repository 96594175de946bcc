#include "audio/prefetch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Lets a blocking source read only when the test allows it, and tells how many reads began.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    int permits = 0;
    int started = 0;
    bool open = false;
    bool ended = false;  // the last read has been let through

    void allow(int n) {
        std::lock_guard lock(m);
        permits += n;
        cv.notify_all();
    }
    void open_all() {
        std::lock_guard lock(m);
        open = true;
        cv.notify_all();
    }
    // Waits until `n` reads have begun or the last one was let through (one generous
    // deadline: only a hang reaches it).
    bool wait_started(int n) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, 60s, [&] { return started >= n || ended; });
    }
    bool has_ended() {
        std::lock_guard lock(m);
        return ended;
    }
    void end() {
        std::lock_guard lock(m);
        ended = true;
        cv.notify_all();
    }
    void enter() {
        std::unique_lock lock(m);
        ++started;
        cv.notify_all();
        cv.wait(lock, [&] { return open || permits > 0; });
        if (!open) --permits;
    }
};

// A source that blocks in every read until the gate lets it through, like a network stream
// waiting for data, and ends after `total` samples.
class Gated final : public audio::Source {
  public:
    Gated(std::shared_ptr<Gate> gate, std::size_t total) : gate_(std::move(gate)), total_(total) {}
    std::size_t read(std::span<float> out, audio::ReadStatus& st) noexcept override {
        gate_->enter();
        const std::size_t n = std::min(out.size(), total_ - next_);
        for (std::size_t i = 0; i < n; ++i)
            out[i] = static_cast<float>(next_++);
        st = next_ == total_ ? audio::ReadStatus::Ended : audio::ReadStatus::Ok;
        if (st == audio::ReadStatus::Ended) gate_->end();
        return n;
    }
    std::uint16_t channels() const noexcept override { return 2; }
    std::uint32_t sample_rate() const noexcept override { return 48000; }

  private:
    std::shared_ptr<Gate> gate_;
    std::size_t total_;
    std::size_t next_ = 0;
};

// Every read of the front returns while the inner source is stuck in a read of its own, and
// what comes out is every sample once, in order.
TEST(PrefetchSource, NeverBlocksAndDeliversEverySampleInOrder) {
    auto gate = std::make_shared<Gate>();
    struct Opener {
        Gate& g;
        ~Opener() { g.open_all(); }  // the front's destructor waits for the inner read
    };
    std::vector<float> all, block(1000);
    audio::ReadStatus st = audio::ReadStatus::Ok;
    int not_ready = 0;
    {
        audio::PrefetchSource p(std::make_unique<Gated>(gate, 20000), 8192);
        Opener opener{*gate};
        auto drain = [&] {
            // The inner source is blocked: each read here must come back with what the ring holds.
            for (;;) {
                const std::size_t n = p.read(block, st);
                EXPECT_EQ(n % 2, 0u);
                all.insert(all.end(), block.begin(), block.begin() + static_cast<long>(n));
                if (st != audio::ReadStatus::Ok || n == 0) break;
            }
            if (st == audio::ReadStatus::NotReady) ++not_ready;
        };
        ASSERT_TRUE(gate->wait_started(1));
        drain();
        EXPECT_TRUE(all.empty());
        EXPECT_EQ(st, audio::ReadStatus::NotReady);
        for (int reads = 1; st != audio::ReadStatus::Ended; ++reads) {
            ASSERT_LT(reads, 20000) << "the source never ended";
            gate->allow(1);
            // The read let through has returned once the next one begins; the front is read
            // while that next one is stuck.
            ASSERT_TRUE(gate->wait_started(reads + 1));
            drain();
            // After the last read the thread's final store may still be on its way.
            const auto until = std::chrono::steady_clock::now() + 60s;
            while (gate->has_ended() && st != audio::ReadStatus::Ended &&
                   std::chrono::steady_clock::now() < until) {
                std::this_thread::yield();
                drain();
            }
        }
    }
    ASSERT_EQ(st, audio::ReadStatus::Ended);
    ASSERT_EQ(all.size(), 20000u);
    for (std::size_t i = 0; i < all.size(); ++i)
        ASSERT_EQ(all[i], static_cast<float>(i));
    EXPECT_GT(not_ready, 0);
}

}  // namespace
