/*
 * Records float samples to 16-bit WAV files and reads them back byte by byte. A tee wraps an audio
 * source and copies the samples pulled through it into blocks of a shared recorder, which writes
 * finished blocks to disk apart from the pulling thread. The sources mostly hand out a counting
 * ramp, so a sample's value tells its position and shows loss, reordering or mixing. Headers and
 * totals are checked after a stop, when the sizes are final.
 */
#include "recorder/wav.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Hands out the given samples, then ends.
class Samples final : public audio::Source {
  public:
    Samples(std::vector<float> v, std::uint16_t ch = 2) : v_(std::move(v)), ch_(ch) {}
    std::size_t read(std::span<float> out, audio::ReadStatus& st) noexcept override {
        const std::size_t n = std::min(out.size(), v_.size() - at_);
        std::copy_n(v_.begin() + static_cast<std::ptrdiff_t>(at_), n, out.begin());
        at_ += n;
        // A short read already carries Ended with its last samples; a read that fits exactly says
        // Ok, and the next one returns 0 with Ended.
        st = n < out.size() ? audio::ReadStatus::Ended : audio::ReadStatus::Ok;
        return n;
    }
    std::uint16_t channels() const noexcept override { return ch_; }
    std::uint32_t sample_rate() const noexcept override { return 48000; }

  private:
    std::vector<float> v_;
    std::size_t at_ = 0;
    std::uint16_t ch_;
};

// Sample i becomes (i % 30000 + 0.5) / 32767: scaling by 32767 and truncating gives i % 30000
// back, and the half step absorbs float rounding. The wrap keeps values below 1.0, so nothing is
// clipped; sample 47103 reads back as 17103.
std::vector<float> counting(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<float>(i % 30000) / 32767.0f + 0.5f / 32767.0f;
    return v;
}

// Pulls `n` samples through the tee in reads of 500.
void pull(recorder::RecTee& tee, std::size_t n) {
    std::vector<float> buf(500);
    audio::ReadStatus st;
    while (n > 0) {
        const std::size_t got = tee.read(std::span(buf).first(std::min(n, buf.size())), st);
        n -= got;
        if (got == 0) break;
    }
}

// Little-endian, as WAV is. Each char goes through uint8_t first, since a negative char would be
// sign-extended and fill the higher bytes.
std::uint32_t u32(const std::string& b, std::size_t at) {
    return static_cast<std::uint8_t>(b[at]) | static_cast<std::uint8_t>(b[at + 1]) << 8 |
           static_cast<std::uint8_t>(b[at + 2]) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 3])) << 24;
}
std::uint16_t u16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[at]) |
                                      static_cast<std::uint8_t>(b[at + 1]) << 8);
}
// Indexes single samples, not frames: 44 bytes of header, then 2 bytes each, channels interleaved.
std::int16_t s16(const std::string& b, std::size_t sample) {
    return static_cast<std::int16_t>(u16(b, 44 + 2 * sample));
}

TEST(WavRec, HeaderAndBlocksOf2048) {
    test::TempDir dir;
    auto rec = std::make_shared<recorder::WavRec>();
    auto path = rec->start(dir.path() / "a" / "b", 48000, 2);  // missing folders are made
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(path->parent_path(), dir.path() / "a" / "b");
    EXPECT_TRUE(path->filename().string().starts_with("source_"));
    EXPECT_EQ(path->extension(), ".wav");
    {
        auto v = counting(23 * 2048 + 100);
        // Full scale both ways, a value to be clipped, and one that shows truncation: -0.5 * 32767
        // = -16383.5 is stored as -16383.
        v[0] = 1.0f, v[1] = -1.0f, v[2] = 2.0f, v[3] = -0.5f;
        recorder::RecTee tee(std::make_unique<Samples>(v), rec);
        pull(tee, v.size());
        rec->stop();  // the 100 samples of the last, partial block are not written
    }
    EXPECT_FALSE(rec->active());
    EXPECT_EQ(rec->elapsed(), 0ns);
    EXPECT_EQ(rec->bytes(), 94208u);
    const std::string b = test::read_file(*path);
    ASSERT_EQ(b.size(), 44u + 94208u);
    EXPECT_EQ(b.substr(0, 4), "RIFF");
    // The RIFF size leaves out the file's first 8 bytes: 44 - 8 + 94208 = 94244.
    EXPECT_EQ(u32(b, 4), 94244u);
    EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32(b, 16), 16u);
    EXPECT_EQ(u16(b, 20), 1);
    EXPECT_EQ(u16(b, 22), 2);
    EXPECT_EQ(u32(b, 24), 48000u);
    EXPECT_EQ(u32(b, 28), 192000u);
    EXPECT_EQ(u16(b, 32), 4);
    EXPECT_EQ(u16(b, 34), 16);
    EXPECT_EQ(b.substr(36, 4), "data");
    EXPECT_EQ(u32(b, 40), 94208u);
    EXPECT_EQ(s16(b, 0), 32767);
    EXPECT_EQ(s16(b, 1), -32767);
    EXPECT_EQ(s16(b, 2), 32767);
    EXPECT_EQ(s16(b, 3), -16383);
    EXPECT_EQ(s16(b, 4000), 4000);
    EXPECT_EQ(s16(b, 47103), 47103 % 30000);
}

TEST(WavRec, MonoHeaderDoubleStartAndFreeNames) {
    test::TempDir dir;
    recorder::WavRec rec;
    rec.set_stamp_source([] { return std::string("20260102030405"); });
    auto a = rec.start(dir.path(), 44100, 1);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->filename(), "source_20260102030405.wav");
    EXPECT_TRUE(rec.active());
    auto again = rec.start(dir.path(), 48000, 2);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "enregistrement déjà actif");
    EXPECT_EQ(rec.current_path(), *a);
    std::this_thread::sleep_for(5ms);
    EXPECT_GT(rec.elapsed(), 0ns);
    // Written directly, 4 samples are kept although they fill no block; dropping a partial block
    // concerns samples that come through a tee.
    rec.write_f32(std::vector<float>(4, 0.25f));
    rec.stop();
    const std::string b = test::read_file(*a);
    EXPECT_EQ(u16(b, 22), 1);
    EXPECT_EQ(u32(b, 24), 44100u);
    EXPECT_EQ(u32(b, 28), 88200u);
    EXPECT_EQ(u16(b, 32), 2);
    EXPECT_EQ(u32(b, 40), 8u);
    auto c = rec.start(dir.path(), 44100, 1);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->filename(), "source_20260102030405-2.wav");
    rec.stop();
    EXPECT_EQ(test::read_file(*a), b) << "the first file is never replaced";
}

// A block begun before a stop never lands in the next recording.
TEST(WavRec, StaleBlockIsDropped) {
    test::TempDir dir;
    auto rec = std::make_shared<recorder::WavRec>();
    rec->set_stamp_source([] { return std::string("20260102030405"); });
    recorder::RecTee tee(std::make_unique<Samples>(counting(20000)), rec);
    ASSERT_TRUE(rec->start(dir.path(), 48000, 2).ok());
    // Fewer than 2048 samples: the block is begun but not full, so the first file ends with no
    // data.
    pull(tee, 1000);
    rec->stop();
    pull(tee, 500);  // not recording: nothing is kept
    auto second = rec->start(dir.path(), 48000, 2);
    ASSERT_TRUE(second.ok());
    pull(tee, 2048);
    rec->stop();
    const std::string b = test::read_file(*second);
    ASSERT_EQ(u32(b, 40), 4096u);
    // The new block starts at the source's position, 1000 + 500 samples in; the 1000 held from
    // before are gone.
    EXPECT_EQ(s16(b, 0), 1500);
    EXPECT_EQ(s16(b, 2047), 3547);
    EXPECT_EQ(u32(test::read_file(dir.path() / "source_20260102030405.wav"), 40), 0u);
}

// At the size limit a recording goes on in a new file, both with true headers.
TEST(WavRec, GoesOnInANewFileAtTheSizeLimit) {
    test::TempDir dir;
    auto rec = std::make_shared<recorder::WavRec>();
    rec->set_stamp_source([] { return std::string("20260102030405"); });
    // A stereo frame takes 4 bytes, so 10001 rounds down to 10000. The three blocks make 12288
    // bytes: the third is split, 1808 bytes closing the first file and 2288 opening the second.
    rec->set_size_limit(10001);
    auto first = rec->start(dir.path(), 48000, 2);
    ASSERT_TRUE(first.ok());
    {
        recorder::RecTee tee(std::make_unique<Samples>(counting(3 * 2048)), rec);
        pull(tee, 3 * 2048);
        rec->stop();
    }
    EXPECT_EQ(rec->bytes(), 3u * 4096u);
    const std::string a = test::read_file(*first);
    const std::string b = test::read_file(dir.path() / "source_20260102030405-2.wav");
    EXPECT_EQ(u32(a, 40), 10000u);  // whole frames only
    EXPECT_EQ(u32(a, 4), 10036u);
    EXPECT_EQ(a.size(), 44u + 10000u);
    EXPECT_EQ(u32(b, 40), 3u * 4096u - 10000u);
    EXPECT_EQ(s16(b, 0), 5000);  // continues where the first stopped
    EXPECT_EQ(rec->current_path(), dir.path() / "source_20260102030405-2.wav");
}

// A full disk ends the recording; what was written stays readable.
TEST(WavRec, FailedWriteKeepsWhatWasWritten) {
    test::TempDir dir;
    auto rec = std::make_shared<recorder::WavRec>();
    auto path = rec->start(dir.path(), 48000, 2);
    ASSERT_TRUE(path.ok());
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // Room for the header, two whole blocks and 100 bytes of the third, so the failure comes in
    // mid-block. The header must then count only the 8192 bytes of whole blocks.
    small.rlim_cur = 44 + 2 * 4096 + 100;
    setrlimit(RLIMIT_FSIZE, &small);
    {
        recorder::RecTee tee(std::make_unique<Samples>(counting(4 * 2048)), rec);
        pull(tee, 4 * 2048);
        // The write happens apart from the pulls, so the failure shows up later; wait about 5
        // seconds at most.
        for (int i = 0; i < 500 && rec->active(); ++i)
            std::this_thread::sleep_for(10ms);
    }
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_FALSE(rec->active());
    rec->stop();
    const std::string b = test::read_file(*path);
    EXPECT_EQ(u32(b, 40), 2u * 4096u);
    EXPECT_EQ(u32(b, 4), 2u * 4096u + 36u);
}

// Blocks land in the order they were begun, even when a later one is finished first (two
// tees while a source is replaced); while the writer waits on an unfinished block the queue
// fills, and what does not fit is lost in whole blocks, counted, and recording goes on.
TEST(WavRec, BlocksLandInClaimOrderAndAFullQueueLosesWholeBlocks) {
    test::TempDir dir;
    auto rec = std::make_shared<recorder::WavRec>();
    auto path = rec->start(dir.path(), 48000, 2);
    ASSERT_TRUE(path.ok());
    constexpr std::size_t kB = recorder::WavRec::kBlock;
    recorder::RecTee first(std::make_unique<Samples>(std::vector<float>(kB, 0.5f)), rec);
    recorder::RecTee second(std::make_unique<Samples>(counting(300 * kB)), rec);
    pull(first, 1000);  // its block is begun, so the writer waits for it
    // One slot is taken by the unfinished block, so 255 of these 260 fit and 5 are lost.
    pull(second, 260 * kB);
    EXPECT_EQ(rec->overflows(), 5u);  // the queue holds 256 blocks, one of them `first`'s
    pull(first, kB - 1000);
    // The queue has to drain before more is pulled, or the next two blocks could be lost as well.
    for (int i = 0; i < 500 && rec->bytes() < 256 * 2 * kB; ++i)
        std::this_thread::sleep_for(10ms);
    pull(second, 2 * kB);  // room again
    rec->stop();
    EXPECT_EQ(rec->overflows(), 5u);
    const std::string b = test::read_file(*path);
    ASSERT_EQ(u32(b, 40), 258u * 2 * kB);
    EXPECT_EQ(s16(b, 0), 16383);
    EXPECT_EQ(s16(b, kB - 1), 16383);
    EXPECT_EQ(s16(b, kB), 0);
    // The second tee's blocks 0 to 254 were kept; its next recorded sample is the first of block
    // 260, so the gap is exactly blocks 255 to 259.
    EXPECT_EQ(s16(b, 256 * kB - 1), static_cast<std::int16_t>((255 * kB - 1) % 30000));
    EXPECT_EQ(s16(b, 256 * kB), static_cast<std::int16_t>(260 * kB % 30000));  // 5 lost
    EXPECT_EQ(s16(b, 258 * kB - 1), static_cast<std::int16_t>((262 * kB - 1) % 30000));
}

// Two threads pulling tees of one recorder at once, in reads that leave blocks unaligned:
// each block holds one tee's samples, whole and in its order.
TEST(WavRec, TwoPullingThreadsKeepTheirBlocksWhole) {
    test::TempDir dir;
    auto rec = std::make_shared<recorder::WavRec>();
    auto path = rec->start(dir.path(), 48000, 1);
    ASSERT_TRUE(path.ok());
    constexpr std::size_t kB = recorder::WavRec::kBlock, kBlocks = 60;
    auto negated = counting(kBlocks * kB);
    // The sign tells the two tees apart in the shared file.
    for (float& x : negated)
        x = -x;
    recorder::RecTee up(std::make_unique<Samples>(counting(kBlocks * kB), 1), rec);
    recorder::RecTee down(std::make_unique<Samples>(negated, 1), rec);
    auto pull_by = [](recorder::RecTee& tee, std::size_t step) {
        std::vector<float> buf(step);
        audio::ReadStatus st;
        // The last read is cut to what is left, so each tee takes exactly its 60 blocks and no
        // partial block remains.
        for (std::size_t left = kBlocks * kB; left > 0;)
            left -= tee.read(std::span(buf).first(std::min(left, step)), st);
    };
    std::thread a([&] { pull_by(up, 333); });
    std::thread c([&] { pull_by(down, 1024); });
    a.join();
    c.join();
    rec->stop();
    // At most 120 blocks can be waiting, under the 256 the queue holds, so no timing of the
    // threads should cause a loss.
    EXPECT_EQ(rec->overflows(), 0u);
    const std::string b = test::read_file(*path);
    ASSERT_EQ(u32(b, 40), 2 * kBlocks * 2 * kB);
    std::size_t next_up = 0, next_down = 0;
    for (std::size_t block = 0; block < 2 * kBlocks; ++block) {
        // Two samples are looked at because each tee's very first one is 0 and has no sign; the
        // one after it is 1 or -1.
        const bool is_up = s16(b, block * kB) > 0 || s16(b, block * kB + 1) > 0;
        // Each tee has its own position, moved on by a whole block, so the blocks may interleave
        // in any order while each tee's samples must run on without a gap.
        std::size_t& next = is_up ? next_up : next_down;
        for (std::size_t i = 0; i < kB; ++i) {
            const int want = static_cast<int>((next + i) % 30000);
            const int got = s16(b, block * kB + i);
            ASSERT_EQ(is_up ? got : -got, want) << "block " << block << ", sample " << i;
        }
        next += kB;
    }
    EXPECT_EQ(next_up, kBlocks * kB);
    EXPECT_EQ(next_down, kBlocks * kB);
}

TEST(WavRec, UnwritableFolderFailsToStart) {
    test::TempDir dir;
    test::write_file(dir.path() / "file", "x");
    recorder::WavRec rec;
    auto r = rec.start(dir.path() / "file", 48000, 2);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(rec.active());
    EXPECT_FALSE(r.error().empty());
}

TEST(WavRec, TeeRefusesSeekAndPassesSamplesThrough) {
    auto rec = std::make_shared<recorder::WavRec>();
    recorder::RecTee tee(std::make_unique<Samples>(counting(10)), rec);
    EXPECT_FALSE(tee.seek(1s));
    std::vector<float> out(16);
    audio::ReadStatus st;
    EXPECT_EQ(tee.read(out, st), 10u);
    // 10 samples into 16 places: the source's short read and its status both come through the tee,
    // though the recorder was never started.
    EXPECT_EQ(st, audio::ReadStatus::Ended);
    EXPECT_EQ(out[3], counting(10)[3]);
}

}  // namespace
