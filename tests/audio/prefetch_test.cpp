#include "audio/prefetch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A source that blocks on every read, like a network stream, and ends after `total` samples.
class Slow final : public audio::Source {
  public:
    explicit Slow(std::size_t total) : total_(total) {}
    std::size_t read(std::span<float> out, audio::ReadStatus& st) noexcept override {
        std::this_thread::sleep_for(2ms);
        const std::size_t n = std::min(out.size(), total_ - next_);
        for (std::size_t i = 0; i < n; ++i)
            out[i] = static_cast<float>(next_++);
        st = next_ == total_ ? audio::ReadStatus::Ended : audio::ReadStatus::Ok;
        return n;
    }
    std::uint16_t channels() const noexcept override { return 2; }
    std::uint32_t sample_rate() const noexcept override { return 48000; }

  private:
    std::size_t total_;
    std::size_t next_ = 0;
};

TEST(PrefetchSource, NeverBlocksAndDeliversEverySampleInOrder) {
    audio::PrefetchSource p(std::make_unique<Slow>(20000), 8192);
    std::vector<float> all, block(1000);
    audio::ReadStatus st = audio::ReadStatus::Ok;
    int not_ready = 0;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (st != audio::ReadStatus::Ended && std::chrono::steady_clock::now() < deadline) {
        const auto t0 = std::chrono::steady_clock::now();
        const std::size_t n = p.read(block, st);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1ms);
        EXPECT_EQ(n % 2, 0u);
        all.insert(all.end(), block.begin(), block.begin() + static_cast<long>(n));
        if (st == audio::ReadStatus::NotReady) {
            ++not_ready;
            std::this_thread::sleep_for(1ms);
        }
    }
    ASSERT_EQ(st, audio::ReadStatus::Ended);
    ASSERT_EQ(all.size(), 20000u);
    for (std::size_t i = 0; i < all.size(); ++i)
        ASSERT_EQ(all[i], static_cast<float>(i));
    EXPECT_GT(not_ready, 0);
}

}  // namespace
