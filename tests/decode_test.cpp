#include "decode.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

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

// Over a file too large to hold, only its head is read: the same lengths as the header
// search over the whole bytes, an ID3v2 tag of any size skipped by its declared length.
TEST(Mp3Duration, HeaderOfAnOpenFile) {
    test::TempDir dir;
    const auto frame = xing_frame(0xFB, 0x90, 0x00, 32, "Xing", 0x01, 200);
    // A 300 KiB tag full of sync-like bytes, then the frame: the head read starts past it.
    std::vector<std::uint8_t> big_tag = {'I', 'D', '3', 3, 0, 0, 0, 0x12, 0x60, 0x00};
    big_tag.resize(10 + 300 * 1024, 0xFF);
    big_tag.insert(big_tag.end(), frame.begin(), frame.end());
    const auto lame =
        test::bytes_of(test::noise_as("noise_cbr.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}));
    const auto flac = test::bytes_of(test::noise_as("noise.flac", {"-c:a", "flac"}));
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        bool found;
    };
    const Case cases[] = {
        {"large ID3v2 tag", big_tag, true},
        {"LAME file", lame, true},
        {"FLAC", flac, false},
        {"empty", {}, false},
    };
    for (const auto& c : cases) {
        const auto path = dir.path() / "f.bin";
        test::write_file(path, std::string(c.bytes.begin(), c.bytes.end()));
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const auto got = decode::mp3_duration_header_fd(fd);
        ::close(fd);
        EXPECT_EQ(got.has_value(), c.found) << c.what;
        EXPECT_EQ(got, decode::mp3_duration_header(c.bytes)) << c.what;
    }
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

}  // namespace
