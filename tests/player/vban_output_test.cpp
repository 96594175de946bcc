// The engine's VBAN output: a player started on VBAN sends what it plays, and set_output
// moves between VBAN and a local device of the private PulseAudio daemon ("Out0").
#include <gtest/gtest.h>

#include <cstdlib>

#include "audio/audio_fixtures.h"
#include "device/pulse_rig.h"
#include "player/player.h"
#include "vban_receiver.h"

namespace {

using namespace std::chrono_literals;

vban::VbanConfig config(const std::string& targets) {
    vban::VbanConfig c;
    c.targets = vban::parse_targets(targets, 6980).first;
    c.stream_name = "Kavri";
    return c;
}

std::vector<std::uint8_t> tone() {
    return test::bytes_of(
        test::fixture("tone05_8000_44100.flac",
                      {"-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*1000*t):c=stereo:d=8:s=44100"}));
}

TEST(PlayerVban, StartsOnVbanAndSendsWhatPlays) {
    test::Receiver rx("127.0.0.1");
    const auto cfg = config(rx.target());
    auto made =
        player::Player::from_core(std::make_shared<audio::Mixer>(), nullptr, &cfg, std::nullopt);
    ASSERT_TRUE(made.ok()) << made.error();
    auto& p = *made.value();
    EXPECT_TRUE(p.is_vban());
    EXPECT_EQ(p.local_sink(), nullptr);
    ASSERT_TRUE(p.load("tone.flac", tone()).ok());
    p.set_volume(1.0f);
    EXPECT_TRUE(p.set_vban_rate(44100));
    EXPECT_TRUE(p.set_vban_volume(0.5f));
    // What went out before the entry's first samples reached the sender is silence, at
    // 48 kHz until the rate change: how much depends on how busy the machine is.
    const auto sounding = [](const test::Packet& pk) {
        if (pk.bytes.size() < 28 + 4 * 256 || pk.bytes[4] != 16) return false;
        for (std::size_t j = 0; j < 256; ++j)
            if (std::abs(pk.sample(2 * j)) > 1000) return true;
        return false;
    };
    const auto until = std::chrono::steady_clock::now() + 20s;
    bool started = false;
    while (!started && std::chrono::steady_clock::now() < until) {
        const auto one = rx.receive(1, 2s);
        started = !one.empty() && sounding(one.front());
    }
    ASSERT_TRUE(started) << "no packet carried the entry at 44.1 kHz";
    // From there on every packet carries it, at the sender's volume.
    const auto ps = rx.receive(300, 3s);
    ASSERT_EQ(ps.size(), 300u);
    EXPECT_EQ(ps.back().bytes[4], 16);
    EXPECT_NEAR(test::amplitude(ps, 0, 44100, 1000), 0.25, 0.02);
}

// The sender needs the driver's blocks even when nothing plays: receivers hear silence,
// not a stream that stops.
TEST(PlayerVban, KeepsSendingWithNothingLoaded) {
    test::Receiver rx("127.0.0.1");
    const auto cfg = config(rx.target());
    auto made =
        player::Player::from_core(std::make_shared<audio::Mixer>(), nullptr, &cfg, std::nullopt);
    ASSERT_TRUE(made.ok()) << made.error();
    auto& p = *made.value();
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    std::size_t got = 0;
    while (std::chrono::steady_clock::now() < until)
        got += rx.receive(1, 1s).size();
    EXPECT_GT(got, 100u);
    EXPECT_EQ(rx.receive(50, 1s).size(), 50u) << "still sending after 1.5 s with no chain";
    EXPECT_FALSE(p.clock()->parked.load());
}

TEST(PlayerVban, RefusedSettingsLeaveTheOutputAsItWas) {
    auto bad = config("");
    auto made =
        player::Player::from_core(std::make_shared<audio::Mixer>(), nullptr, &bad, std::nullopt);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error(), "VBAN : aucune adresse de destination valide");

    test::Receiver rx("127.0.0.1");
    const auto cfg = config(rx.target());
    auto p =
        player::Player::from_core(std::make_shared<audio::Mixer>(), nullptr, &cfg, std::nullopt);
    ASSERT_TRUE(p.ok());
    EXPECT_FALSE(p.value()->set_output(&bad, std::nullopt).ok());
    auto r = p.value()->set_output(nullptr, std::string("Nulle part"));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(p.value()->is_vban());
    rx.receive(100, 1s);
    EXPECT_EQ(rx.receive(20, 2s).size(), 20u) << "the sender keeps sending";
}

TEST(PlayerVban, SwitchesToLocalAndBack) {
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "PULSE_SERVER is not set";
    auto made = player::Player::new_out("Out0");
    ASSERT_TRUE(made.ok()) << made.error();
    auto& p = *made.value();
    EXPECT_FALSE(p.set_vban_rate(44100));
    EXPECT_FALSE(p.set_vban_volume(0.5f));

    test::Receiver rx("127.0.0.1");
    const auto cfg = config(rx.target());
    ASSERT_TRUE(p.set_output(&cfg, std::string("Out0")).ok());
    EXPECT_TRUE(p.is_vban());
    EXPECT_EQ(p.local_sink(), nullptr);
    EXPECT_EQ(p.local_out_name(), "Out0");  // kept for the way back
    EXPECT_EQ(rx.receive(20, 2s).size(), 20u);

    // Back to the same local device: it reopens (there is no sink) and the sender stops.
    ASSERT_TRUE(p.set_output(nullptr, std::string("Out0")).ok());
    EXPECT_FALSE(p.is_vban());
    ASSERT_NE(p.local_sink(), nullptr);
    EXPECT_FALSE(p.set_vban_volume(0.5f));
    rx.receive(1000, 200ms);
    EXPECT_TRUE(rx.receive(1, 300ms).empty());
    EXPECT_TRUE(test::wait_for([&] { return p.clock()->parked.load(); }, 10s))
        << "the stopped sender no longer holds the clock";
}

}  // namespace
