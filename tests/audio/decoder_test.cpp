/*
 * Decodes real encoded files with audio::Decoder and checks lengths, sample values, seek positions
 * and refusals. A seeded noise signal is encoded once per format, loaded into memory and read to
 * the end through read_all(). Seeks are judged by correlating a short block with the continuous
 * decoding of the same file, because noise matches itself only at the right offset. Sizes are in
 * interleaved floats, two per stereo frame.
 */
#include "audio/decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "audio/audio_fixtures.h"

namespace {

using namespace std::chrono_literals;

std::unique_ptr<audio::Decoder> open(const std::filesystem::path& p) {
    auto d = audio::Decoder::open_memory(
        std::make_shared<const std::vector<std::uint8_t>>(test::bytes_of(p)));
    // A non-fatal check, since gtest's ASSERT macros cannot be used in a function that returns a
    // value. On failure the caller gets null and must test for it.
    EXPECT_TRUE(d.ok()) << p << ": " << (d.ok() ? "" : d.error());
    return d.ok() ? std::move(d.value()) : nullptr;
}

std::vector<float> read_all(audio::Source& s) {
    std::vector<float> all, block(4096);
    audio::ReadStatus st = audio::ReadStatus::Ok;
    // The status is tested only after the block has been appended, so samples that arrive together
    // with Ended are kept.
    while (st != audio::ReadStatus::Ended) {
        const std::size_t n = s.read(block, st);
        all.insert(all.end(), block.begin(), block.begin() + static_cast<long>(n));
    }
    return all;
}

// Normalised correlation of channel 0 of `got` with the reference at frame `at` + lag.
double correlation(const std::vector<float>& got, const std::vector<float>& ref, std::size_t at,
                   long lag) {
    // Gives 1 for identical signals, whatever their volume, and about 0 for unrelated noise.
    // Positions outside the reference are skipped, and the tiny term under the root avoids
    // dividing by zero when nothing overlaps or a side is silent.
    double xy = 0, xx = 0, yy = 0;
    for (std::size_t i = 0; i < got.size() / 2; ++i) {
        const long j = static_cast<long>(at + i) + lag;
        if (j < 0 || static_cast<std::size_t>(j) * 2 >= ref.size()) continue;
        const double x = got[2 * i], y = ref[2 * static_cast<std::size_t>(j)];
        xy += x * y, xx += x * x, yy += y * y;
    }
    return xy / std::sqrt(xx * yy + 1e-30);
}

// One encoding to test. Only an `extra_frames` of 0 leads to a length check; -1 marks a length
// that is not compared. `max_lag` is in frames: rounding to whole milliseconds moves a timestamp
// by up to half of one, 0.5 * 44.1, hence 22 for Matroska.
struct Format {
    const char* name;
    std::vector<std::string> args;
    long extra_frames;  // decoded length minus the reference's, when known exactly
    bool lossless;
    long max_lag = 0;  // Matroska keeps timestamps in whole milliseconds
};

const std::vector<Format>& formats() {
    static const std::vector<Format> f = {
        {"noise.flac", {"-c:a", "flac"}, 0, true},
        {"noise_s16.wav", {"-c:a", "pcm_s16le"}, 0, true},
        {"noise_cbr.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}, 0, false},
        {"noise_vbr.mp3", {"-c:a", "libmp3lame", "-q:a", "2"}, 0, false},
        {"noise_noxing.mp3", {"-c:a", "libmp3lame", "-b:a", "160k", "-write_xing", "0"}, -1, false},
        {"noise.ogg", {"-c:a", "libvorbis", "-q:a", "6"}, 0, false},
        {"noise.m4a", {"-c:a", "aac", "-b:a", "192k"}, -1, false},
        {"noise.mka", {"-c:a", "flac"}, 0, true, 22},
    };
    return f;
}

TEST(Decoder, GaplessLengthsAndSampleExactSeeks) {
    const auto ref = test::noise_samples();
    ASSERT_EQ(ref.size(), 6u * 44100 * 2);
    for (const auto& f : formats()) {
        SCOPED_TRACE(f.name);
        auto d = open(test::noise_as(f.name, f.args));
        ASSERT_TRUE(d);
        EXPECT_EQ(d->channels(), 2);
        EXPECT_EQ(d->sample_rate(), 44100u);
        const auto all = read_all(*d);
        if (f.extra_frames == 0) {
            EXPECT_EQ(all.size(), ref.size());
        }
        if (f.lossless) {
            EXPECT_EQ(all, ref);
        }

        // A seek lands on the very sample that continuous decoding gives at that time.
        for (auto target : {2500ms, 700ms, 5100ms}) {
            ASSERT_TRUE(d->seek(target));
            std::vector<float> got(4096);
            audio::ReadStatus st;
            ASSERT_EQ(d->read(got, st), got.size());
            // Milliseconds to frames at 44,100 Hz in whole numbers: 2500 * 441 / 10 = 110,250. The
            // targets go forward, back and forward again on the same decoder.
            const std::size_t at = static_cast<std::size_t>(target.count()) * 441 / 10;
            long best = 0;
            double best_c = -2;
            // The comparison is with `all`, not `ref`, since a lossy codec alters the samples. The
            // search window is wider than the largest allowed lag, so a seek that lands slightly
            // off is reported with its distance.
            for (long lag = -64; lag <= 64; ++lag) {
                const double c = correlation(got, all, at, lag);
                if (c > best_c) best_c = c, best = lag;
            }
            EXPECT_LE(std::abs(best), f.max_lag) << "seek " << target.count() << " ms";
            EXPECT_GT(best_c, f.max_lag ? 0.99 : 0.999) << "seek " << target.count() << " ms";
        }
    }
}

TEST(Decoder, OpusIsDecodedAtItsOwnRate) {
    auto d = open(test::noise_as("noise.opus", {"-c:a", "libopus", "-b:a", "128k"}));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->sample_rate(), 48000u);
    // Exactly six seconds at 48,000 Hz, so the encoder's padding must have been removed here too.
    EXPECT_EQ(read_all(*d).size(), 6u * 48000 * 2);
    EXPECT_TRUE(d->seek(3s));
}

TEST(Decoder, RefusesWhatIsNotAudio) {
    const auto png =
        test::fixture("red.png", {"-f", "lavfi", "-i", "color=red:s=16x16", "-frames:v", "1"});
    // An image, a playlist, no data at all and a constant byte: each must fail on opening, with an
    // error that starts with the same prefix.
    const std::vector<std::vector<std::uint8_t>> inputs = {
        test::bytes_of(png),
        {'#', 'E', 'X', 'T', 'M', '3', 'U', '\n', 'a', '.', 'm', 'p', '3', '\n'},
        {},
        std::vector<std::uint8_t>(3000, 0x5a),
    };
    for (const auto& in : inputs) {
        auto d = audio::Decoder::open_memory(std::make_shared<const std::vector<std::uint8_t>>(in));
        ASSERT_FALSE(d.ok());
        EXPECT_EQ(d.error().rfind("conteneur non reconnu : ", 0), 0u) << d.error();
    }
}

TEST(Decoder, TruncatedFileEndsEarlyWithoutFailing) {
    auto bytes = test::bytes_of(test::noise_as("noise.flac", {"-c:a", "flac"}));
    // The beginning stays valid, so opening succeeds; the data then stops halfway, and that has to
    // end the reading normally, with what was decoded so far.
    bytes.resize(bytes.size() / 2);
    auto d = audio::Decoder::open_memory(
        std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)));
    ASSERT_TRUE(d.ok());
    const auto all = read_all(*d.value());
    EXPECT_GT(all.size(), 0u);
    EXPECT_LT(all.size(), 6u * 44100 * 2);
}

}  // namespace

namespace {

TEST(Decoder, OverABlockingReaderWithTheChosenDemuxer) {
    const auto bytes =
        test::bytes_of(test::noise_as("noise_cbr.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}));
    std::size_t pos = 0;
    // Gives at most 1,500 bytes per call and 0 at the end. It can only move forward, and its
    // position lives outside the lambda, so copies of it share the same progress.
    auto reader = [&](std::span<std::uint8_t> buf) -> std::size_t {
        const std::size_t n = std::min<std::size_t>({buf.size(), bytes.size() - pos, 1500});
        std::memcpy(buf.data(), bytes.data() + pos, n);
        pos += n;
        return n;
    };
    auto d = audio::Decoder::open_reader(reader, "mp3");
    ASSERT_TRUE(d.ok()) << d.error();
    // The refused seek must leave the stream undisturbed, as the full length is still expected
    // from the reading that follows.
    EXPECT_FALSE(d.value()->seek(1s));
    // Without a seekable input the trailing encoder padding stays: at most two frames.
    const double n = static_cast<double>(read_all(*d.value()).size());
    EXPECT_NEAR(n, 6.0 * 44100 * 2, 2 * 1152 * 2);
    EXPECT_FALSE(audio::Decoder::open_reader(reader, "hls").ok());  // not an allowed demuxer
}

}  // namespace
