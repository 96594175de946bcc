// Loudness measurement against FFmpeg's own EBU R128 filter on generated files, against
// libebur128's true-peak mode on raw signals, and on bad input.

#include "loudness.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <random>

#include "support.h"

namespace fs = std::filesystem;

namespace {

struct Reference {
    double integrated = 0;
    double true_peak = 0;
};

// Integrated loudness and true peak as `ffmpeg -af ebur128=peak=true` reports them (the
// per-frame metadata carries three decimals; the last frame holds the whole file's values).
Reference ffmpeg_reference(const fs::path& file) {
    test::TempDir dir;
    auto meta = dir.path() / "meta.txt";
    std::string out;
    int rc =
        test::run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", file.string(),
                   "-af", "ebur128=peak=true:metadata=1,ametadata=mode=print:file=" + meta.string(),
                   "-f", "null", "-"},
                  &out);
    EXPECT_EQ(rc, 0) << out;
    Reference r;
    std::string text = test::read_file(meta);
    auto last = [&](const std::string& key) {
        size_t at = text.rfind(key + "=");
        EXPECT_NE(at, std::string::npos) << key;
        return at == std::string::npos ? NAN : std::stod(text.substr(at + key.size() + 1));
    };
    r.integrated = last("lavfi.r128.I");
    r.true_peak = last("lavfi.r128.true_peak");
    return r;
}

fs::path gen(const std::string& name, const std::string& source, std::vector<std::string> out) {
    std::vector<std::string> args = {"-f", "lavfi", "-i", source};
    args.insert(args.end(), out.begin(), out.end());
    return test::fixture(name, args);
}

double db(double v) {
    return 20 * std::log10(v);
}

// A minimal 32-bit float WAV file.
std::string float_wav(const std::vector<float>& interleaved, uint16_t channels, uint32_t rate) {
    auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
    uint32_t data = static_cast<uint32_t>(interleaved.size() * 4);
    std::string s = "RIFF" + u32(36 + data) + "WAVEfmt " + u32(16) + u16(3) + u16(channels) +
                    u32(rate) + u32(rate * channels * 4) +
                    u16(static_cast<uint16_t>(channels * 4)) + u16(32) + "data" + u32(data);
    s.append(reinterpret_cast<const char*>(interleaved.data()), data);
    return s;
}

}  // namespace

TEST(Loudness, MatchesFfmpegOnGeneratedFiles) {
    const std::vector<fs::path> files = {
        gen("ld_pink_44k_seeded.mp3", "anoisesrc=d=20:c=pink:a=0.5:r=44100:seed=11",
            {"-ac", "2", "-b:a", "192k"}),
        gen("ld_sines_48k_s16.flac",
            "aevalsrc=0.8*sin(2*PI*997*t)|0.5*sin(2*PI*1999*t):s=48000:d=10", {}),
        gen("ld_brown_96k_s32_seeded.flac", "anoisesrc=d=10:c=brown:a=0.7:r=96000:seed=12",
            {"-sample_fmt", "s32", "-ac", "2"}),
        // Music-like spectra only: the meter's short 49-tap interpolator rolls off near
        // Nyquist, so on full-band white noise it reads the true peak up to 1 dB below
        // FFmpeg's 192 kHz resampler (the integrated loudness still agrees).
        gen("ld_pink_mono_44k_u8_seeded.wav", "anoisesrc=d=10:c=pink:a=0.3:r=44100:seed=13",
            {"-c:a", "pcm_u8"}),
        gen("ld_51_48k_f32.wav",
            "aevalsrc=0.5*sin(2*PI*440*t)|0.4*sin(2*PI*550*t)|0.3*sin(2*PI*660*t)|0.6*sin(2*PI*"
            "60*t)|0.2*sin(2*PI*880*t)|0.25*sin(2*PI*990*t):s=48000:d=8:c=5.1",
            {"-c:a", "pcm_f32le"}),
        gen("ld_tone_aac.m4a", "sine=f=3000:d=10:r=44100,volume=6", {"-c:a", "aac", "-ac", "2"}),
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.filename().string());
        auto ours = loudness::measure_file(f);
        ASSERT_TRUE(ours);
        auto ref = ffmpeg_reference(f);
        EXPECT_NEAR(ours->integrated, ref.integrated, 0.1);
        // FFmpeg interpolates the true peak with another filter: a loose bound only (the exact
        // comparison is with libebur128, below).
        EXPECT_NEAR(db(ours->true_peak), db(ref.true_peak), 0.5);
        // The same bytes from memory give the same values.
        auto bytes = test::read_file(f);
        auto mem = loudness::measure_bytes(
            std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        ASSERT_TRUE(mem);
        EXPECT_EQ(*mem, *ours);
    }
}

TEST(Loudness, TruePeakMatchesLibebur128) {
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 0.2f);
    for (uint32_t rate : {44100u, 96000u, 192000u}) {
        SCOPED_TRACE(rate);
        const uint32_t ch = 2;
        const size_t frames = rate * 3;
        std::vector<float> planar(frames * ch), inter(frames * ch);
        for (size_t i = 0; i < frames; ++i) {
            for (uint32_t c = 0; c < ch; ++c) {
                // Noise with sharp alternating steps, where inter-sample peaks appear.
                float v = noise(rng) + ((i / 7) % 2 ? 0.6f : -0.6f) * (c + 1) * 0.5f;
                planar[c * frames + i] = v;
                inter[i * ch + c] = v;
            }
        }
        ebur128_state* st = ebur128_init(ch, rate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
        ASSERT_NE(st, nullptr);
        ASSERT_EQ(ebur128_add_frames_float(st, inter.data(), frames), EBUR128_SUCCESS);
        double want_i = 0, want_tp = 0;
        ebur128_loudness_global(st, &want_i);
        for (uint32_t c = 0; c < ch; ++c) {
            double tp = 0;
            ebur128_true_peak(st, c, &tp);
            want_tp = std::max(want_tp, tp);
        }
        ebur128_destroy(&st);
        auto got = loudness::measure(planar, ch, rate);
        ASSERT_TRUE(got);
        EXPECT_DOUBLE_EQ(got->integrated, want_i);
        EXPECT_NEAR(got->true_peak, want_tp, want_tp * 1e-6);
    }
}

TEST(Loudness, StreamedEqualsWholeBuffer) {
    // A float WAV decodes to exactly the samples we wrote: the streamed file measurement and
    // the one over the whole planar buffer must agree to the last bit.
    const uint32_t rate = 48000, ch = 2;
    const size_t frames = rate * 5 + 123;
    std::vector<float> planar(frames * ch), inter(frames * ch);
    for (size_t i = 0; i < frames; ++i) {
        for (uint32_t c = 0; c < ch; ++c) {
            float v = 0.7f * std::sin(0.031f * i * (c + 1)) * (i % 9000 < 4500 ? 1.0f : 0.2f);
            planar[c * frames + i] = v;
            inter[i * ch + c] = v;
        }
    }
    test::TempDir dir;
    auto f = dir.path() / "x.wav";
    test::write_file(f, float_wav(inter, ch, rate));
    auto whole = loudness::measure(planar, ch, rate);
    auto streamed = loudness::measure_file(f);
    ASSERT_TRUE(whole);
    ASSERT_TRUE(streamed);
    EXPECT_EQ(*whole, *streamed);
}

TEST(Loudness, NothingForBadInput) {
    test::TempDir dir;
    auto text = dir.path() / "notes.mp3";
    test::write_file(text, "this is not audio at all\n");
    auto silence = gen("ld_silence.flac", "anullsrc=r=44100:cl=stereo", {"-t", "5"});
    auto short_clip = gen("ld_short.wav", "sine=d=0.3", {});
    // A file cut in the middle still measures what it holds.
    auto full =
        test::read_file(gen("ld_pink_44k_seeded.mp3", "anoisesrc=d=20:c=pink:a=0.5:r=44100:seed=11",
                            {"-ac", "2", "-b:a", "192k"}));
    auto cut = dir.path() / "cut.mp3";
    test::write_file(cut, full.substr(0, full.size() / 2) + std::string(5000, '\x55'));
    // A container playback does not open is not measured either.
    auto au = gen("ld_tone.au", "sine=f=1000:d=3", {});
    // A FIFO named like a song would wait for a writer for ever.
    auto fifo = dir.path() / "fifo.mp3";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    EXPECT_FALSE(loudness::measure_file(dir.path() / "missing.mp3"));
    EXPECT_FALSE(loudness::measure_file(text));
    EXPECT_FALSE(loudness::measure_file(dir.path()));  // a folder
    EXPECT_FALSE(loudness::measure_file(silence));
    EXPECT_FALSE(loudness::measure_file(short_clip));
    EXPECT_TRUE(loudness::measure_file(cut));
    EXPECT_FALSE(loudness::measure_file(au));
    auto au_bytes = test::read_file(au);
    EXPECT_FALSE(loudness::measure_bytes(
        std::span(reinterpret_cast<const uint8_t*>(au_bytes.data()), au_bytes.size())));
    EXPECT_FALSE(loudness::measure_file(fifo));
    EXPECT_FALSE(loudness::measure_bytes({}));
    // The whole-buffer form: fewer samples than channels, silence.
    std::vector<float> one = {0.5f};
    EXPECT_FALSE(loudness::measure(one, 2, 48000));
    std::vector<float> quiet(48000 * 2, 0.0f);
    EXPECT_FALSE(loudness::measure(quiet, 2, 48000));
    EXPECT_FALSE(loudness::measure(std::vector<float>(1000, 0.5f), 1, 0));  // rate 1: no meter
}
