#include "audio/read_ahead.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Stereo frames whose two samples carry the frame's index; seekable; `total` frames.
class Counter final : public audio::Source {
  public:
    explicit Counter(std::uint64_t total) : total_(total) {}
    std::size_t read(std::span<float> out, audio::ReadStatus& st) noexcept override {
        const std::size_t frames = std::min<std::uint64_t>(out.size() / 2, total_ - next_);
        for (std::size_t i = 0; i < frames; ++i, ++next_)
            out[2 * i] = out[2 * i + 1] = static_cast<float>(next_);
        st = next_ == total_ ? audio::ReadStatus::Ended : audio::ReadStatus::Ok;
        return frames * 2;
    }
    std::uint16_t channels() const noexcept override { return 2; }
    std::uint32_t sample_rate() const noexcept override { return 48000; }
    bool seek(std::chrono::nanoseconds t) override {
        const auto frame = static_cast<std::uint64_t>(t.count() / 1000 * 48 / 1000);
        if (frame > total_) return false;
        next_ = frame;
        return true;
    }

  private:
    std::uint64_t total_;
    std::uint64_t next_ = 0;
};

// Reads like the mixing thread, block after block, until `frames` frames or the end.
std::vector<float> drain(audio::ReadAhead& r, std::size_t frames, audio::ReadStatus& st) {
    std::vector<float> got, block(1024);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (got.size() < frames * 2 && std::chrono::steady_clock::now() < deadline) {
        const std::size_t want = std::min(block.size(), frames * 2 - got.size());
        const std::size_t n = r.read(std::span(block).first(want), st);
        got.insert(got.end(), block.begin(), block.begin() + static_cast<long>(n));
        if (st == audio::ReadStatus::Ended) break;
        if (st == audio::ReadStatus::NotReady) std::this_thread::sleep_for(1ms);
    }
    return got;
}

bool in_sequence(const std::vector<float>& v, std::uint64_t first) {
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] != static_cast<float>(first + i / 2)) return false;
    }
    return true;
}

TEST(ReadAhead, DeliversEveryFrameInOrderAcrossTheRingAndEndsOnce) {
    // Three times the ring, so the decode thread refills it while the reader takes.
    const std::uint64_t total = 3 * audio::ReadAhead::kRingSamples / 2 + 333;
    audio::ReadAhead r(std::make_unique<Counter>(total));
    EXPECT_EQ(r.buffered(), audio::ReadAhead::kRingSamples);  // filled before the first read
    audio::ReadStatus st = audio::ReadStatus::Ok;
    const auto got = drain(r, total + 10, st);
    EXPECT_EQ(st, audio::ReadStatus::Ended);
    ASSERT_EQ(got.size(), total * 2);
    EXPECT_TRUE(in_sequence(got, 0));
    std::vector<float> more(64);
    EXPECT_EQ(r.read(more, st), 0u);
    EXPECT_EQ(st, audio::ReadStatus::Ended);
}

TEST(ReadAhead, SeekForgetsWhatWasAheadAndAFailedSeekKeepsIt) {
    audio::ReadAhead r(std::make_unique<Counter>(480000));  // 10 s
    audio::ReadStatus st = audio::ReadStatus::Ok;
    EXPECT_TRUE(in_sequence(drain(r, 1000, st), 0));
    // Past the end: refused, and reading goes on where it was.
    EXPECT_FALSE(r.seek(20s));
    EXPECT_TRUE(in_sequence(drain(r, 1000, st), 1000));
    ASSERT_TRUE(r.seek(9s));
    EXPECT_TRUE(in_sequence(drain(r, 5000, st), 432000));
    // After the end was reached, a seek back plays again.
    drain(r, 480000, st);
    EXPECT_EQ(st, audio::ReadStatus::Ended);
    ASSERT_TRUE(r.seek(1s));
    const auto again = drain(r, 2000, st);
    EXPECT_EQ(st, audio::ReadStatus::Ok);
    EXPECT_TRUE(in_sequence(again, 48000));
}

}  // namespace
