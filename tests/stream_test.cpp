// The PCM stream's pieces as pure functions, then the producer itself over generated files
// (the HTTP side is in tests/websrv/).

#include "stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "support.h"

namespace {

using namespace std::chrono_literals;

TEST(StreamQuery, RateAndOffsetTables) {
    struct Case {
        std::optional<std::string_view> text;
        std::uint32_t rate;
        std::uint64_t offset;
    };
    const Case cases[] = {
        {std::nullopt, 44100, 0},
        {"48000", 48000, 48000},
        {"+48000", 48000, 48000},
        {"1000", 3000, 1000},
        {"500000", 192000, 500000},
        {"-1", 44100, 0},
        {"48000.0", 44100, 0},
        {" 48000", 44100, 0},
        {"48000 ", 44100, 0},
        {"", 44100, 0},
        {"+", 44100, 0},
        {"++1", 44100, 0},
        {"abc", 44100, 0},
        {"0", 3000, 0},
        {"004800", 4800, 4800},
        {"4294967295", 192000, 4294967295},
        {"4294967296", 44100, 4294967296},  // beyond u32, still a u64 offset
        {"18446744073709551615", 44100, 18446744073709551615ull},
        {"18446744073709551616", 44100, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? std::string(*c.text) : "(none)");
        EXPECT_EQ(stream::parse_rate(c.text), c.rate);
        EXPECT_EQ(stream::parse_offset(c.text), c.offset);
    }
}

TEST(StreamChunks, AboutOneHundredMillisecondsOfOutput) {
    struct Case {
        std::uint32_t src, out;
        std::uint64_t chunk;
    };
    const Case cases[] = {
        {44100, 48000, 4410},
        {48000, 48000, 4800},
        {44100, 44100, 4410},
        {48000, 44100, 4800},
        {8000, 192000, 800},
        {192000, 3000, 19200},
        {1, 3000, 1},
        {96000, 44100, 9600},
        // A rate not divisible by ten: ⌈22050 × 4410 ÷ 44105⌉.
        {22050, 44105, 2205},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stream::chunk_frames(c.src, c.out), c.chunk) << c.src << " → " << c.out;
    }
}

TEST(StreamResampler, SameRateCopiesAndLeavesThePosition) {
    stream::StreamResampler r(48000, 48000);
    const std::vector<float> a = {0.1f, -0.2f, 0.3f};
    EXPECT_EQ(r.process(a, 0), a);
    EXPECT_EQ(r.process(a, 3), a);
}

TEST(StreamResampler, PositionsRunOnAcrossChunksAndTheEdgeIsHeld) {
    // Upsampling ×2 of a ramp: output j stands for source j/2.
    stream::StreamResampler r(1000, 2000);
    const std::vector<float> first = {0, 1, 2, 3};
    const std::vector<float> second = {4, 5, 6, 7};
    // Half-way between 3 and the next chunk's 4 the last sample is held.
    EXPECT_EQ(r.process(first, 0), (std::vector<float>{0, 0.5f, 1, 1.5f, 2, 2.5f, 3, 3}));
    EXPECT_EQ(r.process(second, 4), (std::vector<float>{4, 4.5f, 5, 5.5f, 6, 6.5f, 7, 7}));

    // Downsampling by 3/2 over uneven chunks matches one pass over the whole signal, except
    // at the held chunk edges.
    std::vector<float> ramp(100);
    for (std::size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<float>(i);
    stream::StreamResampler whole(3, 2);
    const auto all = whole.process(ramp, 0);
    stream::StreamResampler parts(3, 2);
    std::vector<float> joined;
    std::size_t at = 0;
    for (std::size_t n : {7u, 1u, 30u, 62u}) {
        auto out = parts.process(std::span(ramp).subspan(at, n), at);
        joined.insert(joined.end(), out.begin(), out.end());
        at += n;
    }
    ASSERT_EQ(joined.size(), all.size());
    ASSERT_EQ(all.size(), 67u);  // ⌈100 × 2/3⌉
    for (std::size_t j = 0; j < all.size(); ++j) {
        EXPECT_NEAR(all[j], 1.5 * static_cast<double>(j), j * 3 >= 2 * 99 ? 1.0 : 1e-4) << j;
        EXPECT_NEAR(joined[j], all[j], 1.0) << j;
    }
}

TEST(StreamBytes, LittleEndianFramesInterleaved) {
    const std::vector<std::vector<float>> ch = {{1.0f, -2.0f}, {0.5f, 0.25f}};
    const auto bytes = stream::interleaved_bytes(ch, 2);
    ASSERT_EQ(bytes.size(), 16u);
    const std::uint8_t one[] = {0x00, 0x00, 0x80, 0x3f};     // 1.0f
    const std::uint8_t minus2[] = {0x00, 0x00, 0x00, 0xc0};  // -2.0f
    EXPECT_EQ(std::memcmp(bytes.data(), one, 4), 0);
    EXPECT_EQ(std::memcmp(bytes.data() + 8, minus2, 4), 0);
    float v;
    std::memcpy(&v, bytes.data() + 4, 4);
    EXPECT_EQ(v, 0.5f);
    EXPECT_TRUE(stream::interleaved_bytes({}, 2).empty());
}

TEST(StreamPace, NeverMovesTheClockBack) {
    using Clock = std::chrono::steady_clock;
    // A clock an hour behind: five ten-minute chunks go out without sleeping (a pace that
    // slept would not return before the test's time limit), and it stays behind, moved by
    // exactly the audio sent.
    const stream::PaceClock behind = Clock::now() - 1h;
    stream::PaceClock clock = behind;
    for (int i = 0; i < 5; ++i)
        stream::pace(48000 * 600, 48000, clock);
    EXPECT_EQ(clock, behind + 50min);
    EXPECT_LT(clock, Clock::now());
    // Once it is ahead, the caller sleeps until it.
    clock = Clock::now();
    stream::pace(4800 * 2, 48000, clock);
    EXPECT_GE(Clock::now(), clock);
    EXPECT_EQ(stream::duration_text(180.0), "180.000");
    EXPECT_EQ(stream::duration_text(0.0004), "0.000");
    EXPECT_EQ(stream::duration_text(NAN), "0.000");
}

TEST(StreamQueue, BoundedAndClosableFromEitherEnd) {
    stream::ChunkQueue q;
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(q.push({static_cast<std::uint8_t>(i)}));
    // The 9th waits until the receiver takes one.
    std::atomic<bool> pushed{false};
    std::thread t([&] {
        EXPECT_TRUE(q.push({8}));
        pushed = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(pushed);
    stream::Chunk c;
    EXPECT_EQ(q.pop(c, 1s), stream::ChunkQueue::Pop::Chunk);
    EXPECT_EQ(c, stream::Chunk{0});
    t.join();
    EXPECT_TRUE(pushed);
    // The producer's end: what is queued still arrives, then the end.
    q.close_tx();
    for (int i = 1; i <= 8; ++i) {
        ASSERT_EQ(q.pop(c, 1s), stream::ChunkQueue::Pop::Chunk);
        EXPECT_EQ(c[0], i);
    }
    EXPECT_EQ(q.pop(c, 10ms), stream::ChunkQueue::Pop::Ended);

    // The receiver's end wakes a producer waiting on a full queue.
    stream::ChunkQueue q2;
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(q2.push({1}));
    std::thread t2([&] { EXPECT_FALSE(q2.push({2})); });
    std::this_thread::sleep_for(20ms);
    q2.close_rx();
    t2.join();
    EXPECT_EQ(q2.pop(c, 10ms), stream::ChunkQueue::Pop::Empty);
}

// --- the producer over real files ------------------------------------------------------------

struct Produced {
    std::optional<stream::HeaderInfo> header;
    std::vector<float> samples;
};

Produced produce(const std::filesystem::path& file, std::uint32_t rate, std::uint64_t offset = 0) {
    auto [tx, rx] = util::channel<stream::HeaderInfo>();
    auto q = std::make_shared<stream::ChunkQueue>();
    std::thread t([&, tx = std::move(tx)]() mutable {
        stream::open_and_prepare(file, rate, offset, std::move(tx), q);
    });
    Produced p;
    p.header = rx.recv();
    stream::Chunk c;
    for (;;) {
        auto r = q->pop(c, 5s);
        if (r == stream::ChunkQueue::Pop::Ended) break;
        if (r == stream::ChunkQueue::Pop::Empty) continue;
        const std::size_t at = p.samples.size();
        p.samples.resize(at + c.size() / 4);
        std::memcpy(p.samples.data() + at, c.data(), c.size());
    }
    t.join();
    return p;
}

std::vector<float> ffmpeg_f32(const std::filesystem::path& file) {
    std::string out;
    EXPECT_EQ(test::run({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", file.string(), "-f",
                         "f32le", "-"},
                        &out),
              0);
    std::vector<float> v(out.size() / 4);
    std::memcpy(v.data(), out.data(), v.size() * 4);
    return v;
}

TEST(StreamProducer, OwnRateIsSampleForSampleWhatFfmpegDecodes) {
    // A short FLAC (the last chunk is partial) and a mono WAV.
    const auto flac =
        test::fixture("web_noise_2_3s.flac",
                      {"-f", "lavfi", "-i", "anoisesrc=d=2.345:c=pink:r=44100:a=0.5:seed=11", "-ac",
                       "2", "-sample_fmt", "s16"});
    const auto mono =
        test::fixture("web_sine_mono_1s.wav",
                      {"-f", "lavfi", "-i", "sine=frequency=1000:duration=1.01:sample_rate=48000"});
    for (const auto& [file, rate, channels] :
         {std::tuple{flac, 44100u, 2u}, std::tuple{mono, 48000u, 1u}}) {
        SCOPED_TRACE(file.filename().string());
        auto p = produce(file, rate);
        ASSERT_TRUE(p.header);
        EXPECT_EQ(p.header->rate, rate);
        EXPECT_EQ(p.header->channels, channels);
        const auto ref = ffmpeg_f32(file);
        ASSERT_EQ(p.samples.size(), ref.size());
        EXPECT_EQ(p.samples, ref);
    }
}

TEST(StreamProducer, ResampledLengthDurationAndOffset) {
    const auto wav =
        test::fixture("web_sine_3min.wav",
                      {"-f", "lavfi", "-i", "sine=frequency=440:duration=180:sample_rate=44100"});
    // X-Duration is the whole file's length whatever the offset.
    auto whole = produce(wav, 48000, 179'000);
    ASSERT_TRUE(whole.header);
    EXPECT_DOUBLE_EQ(whole.header->duration, 180.0);
    // The last second at 48 kHz, started at a packet boundary at or before 179 s.
    EXPECT_GE(whole.samples.size(), 48000u);
    EXPECT_LT(whole.samples.size(), 48000u + 48000u / 5);

    // A position past the end cannot be sought to: the whole file from the beginning.
    const auto shortwav = test::fixture(
        "web_sine_1s.wav", {"-f", "lavfi", "-i", "sine=frequency=440:duration=1:sample_rate=8000"});
    for (std::uint64_t off : {1000ull, 5000ull, 18446744073709551615ull}) {
        auto p = produce(shortwav, 8000, off);
        ASSERT_TRUE(p.header);
        EXPECT_EQ(p.samples.size(), 8000u) << off;
    }
}

TEST(StreamProducer, JoinedStereoAndMonoMp3KeepsTwoChannels) {
    const auto st =
        test::fixture("web_stereo.mp3", {"-f", "lavfi", "-i", "sine=frequency=500:duration=1",
                                         "-ac", "2", "-ar", "44100", "-b:a", "128k"});
    const auto mo =
        test::fixture("web_mono.mp3", {"-f", "lavfi", "-i", "sine=frequency=1000:duration=1", "-ac",
                                       "1", "-ar", "44100", "-b:a", "64k"});
    test::TempDir dir;
    const auto joined = dir.path() / "joined.mp3";
    test::write_file(joined, test::read_file(st) + test::read_file(mo));
    auto p = produce(joined, 44100);
    ASSERT_TRUE(p.header);
    EXPECT_EQ(p.header->channels, 2u);
    // About two seconds of stereo frames; in the mono part channel 1 repeats channel 0.
    ASSERT_GT(p.samples.size(), 2 * 44100 * 18 / 10);
    const std::size_t frames = p.samples.size() / 2;
    const std::size_t from = frames - 44100 / 2;
    double energy = 0;
    for (std::size_t f = from; f < frames - 2000; ++f) {
        EXPECT_EQ(p.samples[2 * f], p.samples[2 * f + 1]) << f;
        energy += p.samples[2 * f] * p.samples[2 * f];
    }
    EXPECT_GT(energy, 100.0);
}

TEST(StreamProducer, FailuresGiveNoHeader) {
    test::TempDir dir;
    const auto png = dir.path() / "cover.mp3";
    ASSERT_EQ(test::run({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                         "color=c=red:s=16x16:d=1", "-frames:v", "1", "-f", "image2", "-c:v", "png",
                         png.string()}),
              0);
    const auto hls = dir.path() / "list.m3u8";
    test::write_file(hls, "#EXTM3U\n#EXTINF:10,\nfile:///etc/passwd\n");
    for (const auto& f : {png, hls, dir.path() / "missing.wav", dir.path()}) {
        SCOPED_TRACE(f.string());
        auto p = produce(f, 44100);
        EXPECT_FALSE(p.header);
        EXPECT_TRUE(p.samples.empty());
    }
}

}  // namespace
