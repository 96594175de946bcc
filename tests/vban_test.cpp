#include "vban.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

TEST(Vban, ParseTargets) {
    struct Case {
        const char* text;
        std::vector<std::string> ok;
        std::vector<std::string> rejected;
    };
    const Case cases[] = {
        {"", {}, {}},
        {" , ,\t, ", {}, {}},
        {"192.168.1.20, 10.0.0.5:6990", {"192.168.1.20:6980", "10.0.0.5:6990"}, {}},
        {" 192.168.1.10 , ,10.0.0.2:7000", {"192.168.1.10:6980", "10.0.0.2:7000"}, {}},
        {"[::1]:6000,[::1],::1", {"[::1]:6000", "[::1]:6980"}, {"::1"}},
        {"host.local, 1.2.3.4:99999, 300.1.1.1", {}, {"host.local", "1.2.3.4:99999", "300.1.1.1"}},
        // No-break space, ideographic space, em space and a line separator around entries.
        {"\u00a01.2.3.4\u3000,\u2003[::1]:7\u2028", {"1.2.3.4:6980", "[::1]:7"}, {}},
        // A zero-width space is not white space: the entry stays whole and is rejected.
        {"\u200b1.2.3.4", {}, {"\u200b1.2.3.4"}},
        {"1.2.3.4,1.2.3.4", {"1.2.3.4:6980", "1.2.3.4:6980"}, {}},
        {"1.2.3.4:+80, 1.2.3.4:-1", {}, {"1.2.3.4:+80", "1.2.3.4:-1"}},
    };
    for (const auto& c : cases) {
        auto [ok, rejected] = vban::parse_targets(c.text, 6980);
        std::vector<std::string> got;
        for (auto& t : ok)
            got.push_back(t.text);
        EXPECT_EQ(got, c.ok) << c.text;
        EXPECT_EQ(rejected, c.rejected) << c.text;
    }
}

TEST(Vban, StreamNameIsCutOnBytes) {
    const auto a = vban::stream_name("Kavri");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.data()), 5), "Kavri");
    EXPECT_EQ(a[5], 0);
    EXPECT_EQ(a[15], 0);
    const auto b = vban::stream_name("ABCDEFGHIJKLMNOPQRST");
    EXPECT_EQ(std::string(b.begin(), b.end()), "ABCDEFGHIJKLMNOP");
    // "é" is two bytes: the 16th byte is the first half of the last one.
    const auto c = vban::stream_name("ABCDEFGHIJKLMNOé");
    EXPECT_EQ(c[14], 'O');
    EXPECT_EQ(c[15], 0xc3);
}

TEST(Vban, EncodePacketBytes) {
    // Fourteen samples: three groups of four and two on their own.
    const float samples[] = {1.5f, -0.5f,    -1.0f,     0.99999f, 0.0f,  -2.0f, NAN,
                             1.0f, INFINITY, -INFINITY, -NAN,     1e-9f, 0.5f,  -0.25f};
    const auto name = vban::stream_name("Kavri");
    const auto p = vban::encode_packet(name, 0xfffffffeu, samples, vban::rate_index(44100));
    ASSERT_EQ(p.size(), 28u + 28u);
    const std::uint8_t header[28] = {'V', 'B', 'A', 'N', 16,   6,    1,    1,   'K', 'a',
                                     'v', 'r', 'i', 0,   0,    0,    0,    0,   0,   0,
                                     0,   0,   0,   0,   0xfe, 0xff, 0xff, 0xff};
    EXPECT_TRUE(std::equal(header, header + 28, p.begin()));
    auto s16 = [&](std::size_t i) {
        return static_cast<std::int16_t>(p[28 + 2 * i] | (p[29 + 2 * i] << 8));
    };
    const std::int16_t want[] = {32767, -16383, -32767, 32766, 0, -32767, 0,
                                 32767, 32767,  -32767, 0,     0, 16383,  -8191};
    for (std::size_t i = 0; i < 14; ++i)
        EXPECT_EQ(s16(i), want[i]) << i;

    const std::vector<float> full(512, 0.25f);
    const auto q = vban::encode_packet(name, 7, full, vban::rate_index(48000));
    EXPECT_EQ(q.size(), vban::kPacketBytes);
    EXPECT_EQ(q[4], 3);
    EXPECT_EQ(q[5], 255);
    EXPECT_EQ(q[24], 7);
}

TEST(Vban, RateRules) {
    EXPECT_EQ(vban::output_rate(44100), 44100u);
    EXPECT_EQ(vban::output_rate(22050), 48000u);
    EXPECT_EQ(vban::output_rate(96000), 48000u);
    EXPECT_EQ(vban::rate_index(22050), 3);
}

TEST(Vban, KernelIsAWindowedSinc) {
    const auto& k = vban::kernel();
    ASSERT_EQ(k.size(), 4096u * 17u);
    EXPECT_EQ(k[8], 1.0f);          // phase 0, tap 0
    EXPECT_NEAR(k[9], 0.0f, 1e-7);  // phase 0, tap +1
    EXPECT_NEAR(k[2048 * 17 + 8],
                2 / std::numbers::pi * (0.5 + 0.5 * std::cos(std::numbers::pi / 16)), 1e-6);
    EXPECT_EQ(&k, &vban::kernel());  // built once
}

// 48 kHz in and out: each output frame is the input frame at the same place.
TEST(Vban, InterpolatorPassesThroughAt48k) {
    vban::Interpolator in;
    std::uint64_t pulled = 0;
    std::vector<float> out(512);
    for (int packet = 0; packet < 20; ++packet) {
        const std::size_t need = in.frames_needed(48000);
        std::vector<float> frames;
        for (std::size_t i = 0; i < need; ++i, ++pulled) {
            frames.push_back(static_cast<float>(pulled % 1000) / 1000.0f);
            frames.push_back(-static_cast<float>(pulled % 1000) / 1000.0f);
        }
        in.push(frames);
        // A packet waits for the 8 frames after its last one.
        EXPECT_EQ(pulled, (packet + 1) * 256u + 8u);
        in.make(48000, out);
        for (std::size_t j = 0; j < 256; ++j) {
            const float want = static_cast<float>((packet * 256 + j) % 1000) / 1000.0f;
            ASSERT_NEAR(out[2 * j], want, 1e-6) << packet << " " << j;
            ASSERT_NEAR(out[2 * j + 1], -want, 1e-6);
        }
    }
}

// 44.1 kHz out: 48,000 frames consumed per 44,100 sent, and a 1 kHz tone stays 1 kHz.
TEST(Vban, InterpolatorConsumes48000FramesPer44100) {
    vban::Interpolator in;
    const double ratio = 48000.0 / 44100.0;
    std::uint64_t pulled = 0;
    std::vector<float> out(512), sent;
    const int packets = 44100 * 10 / 256;  // about 10 s
    for (int p = 0; p < packets; ++p) {
        std::vector<float> frames;
        for (std::size_t i = in.frames_needed(44100); i > 0; --i, ++pulled) {
            const float x = 0.5f * std::sin(2 * std::numbers::pi * 1000.0 * pulled / 48000.0);
            frames.push_back(x);
            frames.push_back(x);
        }
        in.push(frames);
        in.make(44100, out);
        sent.insert(sent.end(), out.begin(), out.end());
    }
    const double out_frames = static_cast<double>(packets) * 256;
    EXPECT_NEAR(static_cast<double>(pulled), out_frames * ratio + 8, 1.0);
    // Goertzel at 1 kHz and 1.1 kHz over the last second.
    auto amp = [&](double f) {
        const std::size_t n = 44100, at = sent.size() / 2 - n;
        const double w = 2 * std::numbers::pi * f / 44100, c = 2 * std::cos(w);
        double s1 = 0, s2 = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double s0 = sent[2 * (at + i)] + c * s1 - s2;
            s2 = s1, s1 = s0;
        }
        return 2 * std::sqrt(std::max(s1 * s1 + s2 * s2 - c * s1 * s2, 0.0)) / n;
    };
    EXPECT_NEAR(amp(1000), 0.5, 0.005);
    EXPECT_LT(amp(1100), 0.005);
}

// The straightforward resampler: the whole table, taps summed in order, the buffer trimmed
// to 24 frames of history. Its position counts 147ths of a frame (48,000 ÷ 44,100 = 160 ÷
// 147): a double advanced by 256 × 48,000 ÷ 44,100 lands just below a whole number every
// 147th frame and would take row 4,095 of the frame before instead of row 0.
TEST(Vban, InterpolatorMatchesTheDirectTableLookup) {
    struct Reference {
        std::vector<float> buf;
        std::uint64_t position = 0, offset = 0;  // position in 147ths of a frame
        void make(std::uint32_t rate, std::vector<float>& out) {
            const std::uint64_t step = rate == 44100 ? 160 : 147;
            const auto& k = vban::kernel();
            const auto frames = static_cast<std::int64_t>(buf.size() / 2);
            for (std::size_t j = 0; j < 256; ++j) {
                const std::uint64_t u = position + j * step;
                const auto q = static_cast<std::int64_t>(u / 147 - offset);
                const std::size_t phase = u % 147 * 4096 / 147;
                float l = 0, r = 0;
                for (int t = -8; t <= 8; ++t) {
                    const auto at = q + t;
                    if (at < 0 || at >= frames) continue;
                    l += k[phase * 17 + 8 + t] * buf[2 * at];
                    r += k[phase * 17 + 8 + t] * buf[2 * at + 1];
                }
                out[2 * j] = std::clamp(l, -1.0f, 1.0f);
                out[2 * j + 1] = std::clamp(r, -1.0f, 1.0f);
            }
            position += 256 * step;
            if (position / 147 > offset + 24) {
                const std::uint64_t d = position / 147 - offset - 24;
                buf.erase(buf.begin(), buf.begin() + 2 * static_cast<std::ptrdiff_t>(d));
                offset += d;
            }
        }
    } ref;
    vban::Interpolator in;
    std::mt19937 rng(15);
    std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
    std::uint64_t pulled = 0;
    std::vector<float> out(512), want(512);
    // About 10 s at 44,100 Hz, a stretch at 48,000 Hz, then 44,100 Hz again; the input is a
    // 1 kHz tone with noise, loud enough for the clamp to act.
    for (int p = 0; p < 2200; ++p) {
        const std::uint32_t rate = p >= 1700 && p < 1800 ? 48000 : 44100;
        std::vector<float> frames;
        for (std::size_t i = in.frames_needed(rate); i > 0; --i, ++pulled) {
            const float x = 0.9f * std::sin(2 * std::numbers::pi * 1000.0 * pulled / 48000.0);
            frames.push_back(x + noise(rng));
            frames.push_back(-x + noise(rng));
        }
        in.push(frames);
        ref.buf.insert(ref.buf.end(), frames.begin(), frames.end());
        in.make(rate, out);
        ref.make(rate, want);
        for (std::size_t i = 0; i < out.size(); ++i)
            ASSERT_NEAR(out[i], want[i], 2e-6) << "packet " << p << " sample " << i;
    }
}

// The sender's packets come straight from the resampler, 16 frames at a time: the bytes are
// those of the float frames, times the volume, through encode_packet, at both rates, with
// the clamp acting and a volume that changes between packets.
TEST(Vban, PacketFromTheInterpolatorMatchesTheFloatFramesEncoded) {
    const auto name = vban::stream_name("Kavri");
    vban::Interpolator fused, plain;
    std::mt19937 rng(151);
    std::uniform_real_distribution<float> noise(-0.4f, 0.4f);
    std::uint64_t pulled = 0;
    std::vector<float> frames_out(512);
    std::vector<std::uint8_t> packet(vban::kPacketBytes);
    const float volumes[] = {1.0f, 0.37f, 0.0f, 1.0f};
    for (int p = 0; p < 400; ++p) {
        const std::uint32_t rate = p % 100 < 70 ? 44100 : 48000;
        const float volume = volumes[p / 25 % 4];
        std::vector<float> frames;
        for (std::size_t i = fused.frames_needed(rate); i > 0; --i, ++pulled) {
            const float x = 0.9f * std::sin(2 * std::numbers::pi * 1000.0 * pulled / 48000.0);
            frames.push_back(x + noise(rng));
            frames.push_back(-x + noise(rng));
        }
        ASSERT_EQ(plain.frames_needed(rate), frames.size() / 2);
        fused.push(frames);
        plain.push(frames);
        fused.make_packet(rate, volume, packet.data() + vban::kHeaderBytes);
        vban::encode_header(name, 9, vban::rate_index(rate), vban::kFrames, packet.data());
        plain.make(rate, frames_out);
        if (volume != 1.0f) {
            for (float& x : frames_out)
                x *= volume;
        }
        ASSERT_EQ(packet, vban::encode_packet(name, 9, frames_out, vban::rate_index(rate)))
            << "packet " << p << " at " << rate << " Hz, volume " << volume;
    }
}
