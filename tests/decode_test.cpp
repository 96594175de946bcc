#include "decode.h"

#include <gtest/gtest.h>

#include <cmath>

#include "audio/audio_fixtures.h"

namespace {

using namespace std::chrono_literals;
using decode::Duration;

// One MPEG audio frame header followed by a Xing/Info tag where the side information ends.
std::vector<std::uint8_t> xing_frame(std::uint8_t b1, std::uint8_t b2, std::uint8_t b3,
                                     std::size_t side, const char* tag, std::uint32_t flags,
                                     std::uint32_t frames) {
    std::vector<std::uint8_t> v = {0xFF, b1, b2, b3};
    v.resize(4 + side, 0);
    v.insert(v.end(), tag, tag + 4);
    for (std::uint32_t x : {flags, frames}) {
        for (int s = 24; s >= 0; s -= 8)
            v.push_back(static_cast<std::uint8_t>(x >> s));
    }
    v.resize(v.size() + 100, 0);
    return v;
}

Duration secs(double s) {
    return Duration(static_cast<std::int64_t>(std::llround(s * 1e9)));
}

TEST(XingDuration, HeaderTable) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::optional<Duration> expect;
    };
    const Case cases[] = {
        {"MPEG-1 stereo Xing", xing_frame(0xFB, 0x90, 0x00, 32, "Xing", 0x0F, 1000),
         secs(1000 * 1152 / 44100.0)},
        {"MPEG-1 mono Info", xing_frame(0xFB, 0x94, 0xC0, 17, "Info", 0x01, 500),
         secs(500 * 1152 / 48000.0)},
        {"MPEG-2 stereo", xing_frame(0xF3, 0x80, 0x40, 17, "Xing", 0x01, 300),
         secs(300 * 576 / 22050.0)},
        {"MPEG-2 mono", xing_frame(0xF3, 0x88, 0xC0, 9, "Xing", 0x01, 300),
         secs(300 * 576 / 16000.0)},
        {"no frame count", xing_frame(0xFB, 0x90, 0x00, 32, "Xing", 0x0E, 1000), std::nullopt},
        {"other tag", xing_frame(0xFB, 0x90, 0x00, 32, "Lame", 0x01, 1000), std::nullopt},
        {"layer II", xing_frame(0xFD, 0x90, 0x00, 32, "Xing", 0x01, 1000), std::nullopt},
        {"reserved rate", xing_frame(0xFB, 0x9C, 0x00, 32, "Xing", 0x01, 1000), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = decode::xing_duration(c.bytes, 0);
        ASSERT_EQ(got.has_value(), c.expect.has_value()) << c.what;
        if (got) {
            EXPECT_NEAR(got->count(), c.expect->count(), 1000) << c.what;
        }
        EXPECT_EQ(decode::mp3_duration(c.bytes).has_value() || !c.expect, true) << c.what;
    }
    // Fewer than 12 bytes from the tag position.
    auto short_tag = xing_frame(0xFB, 0x90, 0x00, 32, "Xing", 0x01, 1000);
    short_tag.resize(4 + 32 + 11);
    EXPECT_FALSE(decode::xing_duration(short_tag, 0));
}

TEST(Mp3Duration, SkipsId3v2AndFallsBack) {
    // ID3v2 tag of 20 bytes (syncsafe size), then a frame with an Xing count.
    std::vector<std::uint8_t> tagged = {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 20};
    tagged.resize(30, 0xFF);  // sync-like bytes inside the tag must be skipped
    const auto frame = xing_frame(0xFB, 0x90, 0x00, 32, "Xing", 0x01, 200);
    tagged.insert(tagged.end(), frame.begin(), frame.end());
    EXPECT_NEAR(decode::mp3_duration(tagged)->count(), secs(200 * 1152 / 44100.0).count(), 1000);
    EXPECT_NEAR(decode::mp3_duration_header(tagged)->count(), secs(200 * 1152 / 44100.0).count(),
                1000);

    // "ID3" within 9 bytes: searched from byte 0; 6 bytes at 128 kbit/s by the bit rate.
    const std::vector<std::uint8_t> tiny = {'I', 'D', '3', 0xFF, 0xFB, 0x90, 0x00, 0x00, 0x00};
    EXPECT_NEAR(decode::mp3_duration(tiny)->count(), secs(6 * 8 / 128000.0).count(), 1000);

    // A tag size past the end, no sync, plain text.
    std::vector<std::uint8_t> past = {'I', 'D', '3', 3, 0, 0, 0, 0, 0x7f, 0x7f, 0xFF, 0xFB};
    EXPECT_FALSE(decode::mp3_duration(past));
    EXPECT_FALSE(decode::mp3_duration(std::vector<std::uint8_t>(500, 0x11)));
    const std::string text = "Bonjour, ceci n'est pas un fichier audio.";
    EXPECT_FALSE(decode::mp3_duration(std::vector<std::uint8_t>(text.begin(), text.end())));
}

TEST(Mp3Duration, RealFiles) {
    // Exact lengths come from the Xing count (encoded with LAME) or from the packet sum.
    const auto cbr = test::noise_as("noise_cbr.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"});
    const auto noxing = test::noise_as("noise_noxing.mp3",
                                       {"-c:a", "libmp3lame", "-b:a", "160k", "-write_xing", "0"});
    const auto flac = test::noise_as("noise.flac", {"-c:a", "flac"});
    // With Xing: whole frames including the encoder delay and padding.
    const auto d1 = decode::mp3_duration(test::bytes_of(cbr));
    ASSERT_TRUE(d1);
    EXPECT_NEAR(std::chrono::duration<double>(*d1).count(), 6.0, 0.06);
    const auto d2 = decode::mp3_duration(test::bytes_of(noxing));
    ASSERT_TRUE(d2);
    EXPECT_NEAR(std::chrono::duration<double>(*d2).count(), 6.0, 0.06);
    const auto d3 = decode::mp3_duration(test::bytes_of(flac));
    ASSERT_TRUE(d3);  // white noise holds frame-sync-like bytes: packets are summed
    EXPECT_EQ(d3->count(), 6'000'000'000);
}

TEST(Decode, PlanarStereo) {
    const auto f = test::fixture(
        "left_sine.flac", {"-f", "lavfi", "-i", "sine=frequency=440:duration=1:sample_rate=44100",
                           "-filter_complex", "[0]pan=stereo|c0=c0|c1=0*c0", "-c:a", "flac"});
    auto d = decode::decode(test::bytes_of(f));
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(d->channels, 2u);
    EXPECT_EQ(d->rate, 44100u);
    ASSERT_EQ(d->samples.size(), 2u * 44100);
    float left = 0, right = 0;
    for (std::size_t i = 0; i < 44100; ++i) {
        left = std::max(left, std::fabs(d->samples[i]));
        right = std::max(right, std::fabs(d->samples[44100 + i]));
    }
    EXPECT_GT(left, 0.1f);
    EXPECT_EQ(right, 0.0f);
}

// The container's length only sizes the first buffer: a header that says too little, far
// too much or nothing gives the same samples, in place, and no oversized buffer.
TEST(Decode, WrongLengthInHeaderChangesNothing) {
    const auto f = test::fixture(
        "two_tones.flac", {"-f", "lavfi", "-i", "sine=frequency=440:duration=2:sample_rate=44100",
                           "-f", "lavfi", "-i", "sine=frequency=1000:duration=2:sample_rate=44100",
                           "-filter_complex", "[0][1]amerge=inputs=2", "-c:a", "flac"});
    const auto original = test::bytes_of(f);
    auto reference = decode::decode(original);
    ASSERT_TRUE(reference.ok()) << reference.error();
    ASSERT_EQ(reference->samples.size(), 2u * 88200);
    // STREAMINFO's 36-bit total sample count ends at byte 25 of the file.
    for (const std::uint64_t total :
         {std::uint64_t{1000}, (std::uint64_t{1} << 36) - 1, std::uint64_t{0}}) {
        auto bytes = original;
        bytes[21] = static_cast<std::uint8_t>((bytes[21] & 0xF0) | ((total >> 32) & 0x0F));
        for (int i = 0; i < 4; ++i)
            bytes[22 + i] = static_cast<std::uint8_t>(total >> (24 - 8 * i));
        auto d = decode::decode(bytes);
        ASSERT_TRUE(d.ok()) << total << ": " << d.error();
        EXPECT_EQ(d->channels, 2u);
        EXPECT_TRUE(d->samples == reference->samples) << total;
        EXPECT_LE(d->samples.capacity(), d->samples.size() * 9 / 8 + 65536) << total;
    }
}

TEST(Decode, RateChangeIsReportedAndNotResampled) {
    const auto a = test::fixture(
        "rate441.mp3", {"-f", "lavfi", "-i", "sine=frequency=440:duration=1:sample_rate=44100",
                        "-c:a", "libmp3lame", "-write_xing", "0"});
    const auto b = test::fixture(
        "rate48.mp3", {"-f", "lavfi", "-i", "sine=frequency=440:duration=1:sample_rate=48000",
                       "-c:a", "libmp3lame", "-write_xing", "0"});
    auto bytes = test::bytes_of(a);
    const auto tail = test::bytes_of(b);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    testing::internal::CaptureStderr();
    auto d = decode::decode(bytes);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(d->rate, 44100u);
    EXPECT_NE(err.find("[Kavri][decode] TAUX CHANGEANT : 1 transition(s), 1ère au frame "),
              std::string::npos)
        << err;
    EXPECT_NE(
        err.find("taux initial=44100, taux final=48000 — la piste sera jouée au taux initial"),
        std::string::npos)
        << err;
}

TEST(Decode, Errors) {
    const auto png =
        test::fixture("red.png", {"-f", "lavfi", "-i", "color=red:s=16x16", "-frames:v", "1"});
    const std::string text = "#EXTM3U\nhttp://127.0.0.1:9/x.mp3\n";
    for (auto in : {test::bytes_of(png), std::vector<std::uint8_t>(text.begin(), text.end()),
                    std::vector<std::uint8_t>{}}) {
        auto d = decode::decode(in);
        ASSERT_FALSE(d.ok());
        EXPECT_EQ(d.error().rfind("conteneur non reconnu : ", 0), 0u) << d.error();
    }
}

TEST(Decode, ResampleAndAnalyze) {
    const std::vector<float> ramp = {0, 1, 2, 3};
    EXPECT_EQ(decode::resample_channel(ramp, 2, 4),
              (std::vector<float>{0, 0.5, 1, 1.5, 2, 2.5, 3, 3}));
    EXPECT_EQ(decode::resample_channel(ramp, 4, 2), (std::vector<float>{0, 2}));
    EXPECT_EQ(decode::resample_channel(ramp, 0, 2), std::vector<float>{});
    EXPECT_EQ(decode::resample_channel(ramp, 3, 3), ramp);
    const auto a = decode::analyze(std::vector<float>{0, 1.0f, -0.2f, 0.5f, 0.5f, -1.5f}, 2);
    EXPECT_EQ(a.full_scale, 2u);
    EXPECT_FLOAT_EQ(a.peak, 1.5f);
    EXPECT_EQ(a.big_steps, 2u);  // 1.0 → -0.2, 0.5 → -1.5
    EXPECT_EQ(a.mid_steps, 1u);  // 0 → 1.0
    EXPECT_FLOAT_EQ(a.max_step, 2.0f);
}

}  // namespace
