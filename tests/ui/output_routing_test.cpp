// Output routing from the settings and the capture source's supervision, over the fake
// engine: the addresses here are only parsed, never sent to.
#include <gtest/gtest.h>

#include <algorithm>

#include "dlog.h"
#include "recorder/wav.h"
#include "ui/rig.h"

namespace {

namespace fs = std::filesystem;

// These tests change the settings, run the app's routing, supervision or recording entry point,
// then compare three traces: the calls the fake engine recorded, the log lines, and whether the
// state was saved. The fixture resets all three before each test, so a count or a saved file can
// only come from the test itself. Comparing the whole call list also proves the order and that no
// extra call was made.
struct Routing : ::testing::Test {
    test::Rig rig;
    fs::path state() { return rig.home.config() / "playlist.json"; }
    void SetUp() override {
        dlog::init();
        dlog::clear();
        dlog::set_enabled(true);
        // Without this, a state file left from earlier would satisfy the checks that a save took
        // place.
        test::forget_saved(state());
        rig.eng->clear();
    }
    // The log switch is global and outlives the fixture, so it is turned off again here.
    void TearDown() override { dlog::set_enabled(false); }
    // Matches by substring and returns every hit, so a test can check that a message was logged
    // exactly once.
    std::vector<std::string> log_with(const std::string& part) {
        std::vector<std::string> out;
        for (const auto& l : dlog::lines())
            if (l.find(part) != std::string::npos) out.push_back(l);
        return out;
    }
};

TEST_F(Routing, VbanOnWithSomeJunk) {
    auto& a = rig.app;
    a.settings.vban_enabled = true;
    a.settings.vban_ips = "192.168.1.20, junk, 10.0.0.5:7000";
    a.settings.vban_port = 6980;
    a.settings.vban_name = "Un nom de flux bien plus long";
    a.settings.vban_sr = 44100;
    a.settings.vban_vol = 0.4f;
    a.settings.local_out = "Out1";
    a.rebuild_player();
    // A bad entry is dropped and logged without spoiling the rest. The first address has no port
    // and takes 6980 from the settings, while the last keeps its own 7000.
    EXPECT_EQ(log_with("[vban] adresse invalide ignorée : junk").size(), 1u);
    EXPECT_EQ(rig.eng->calls,
              (std::vector<std::string>{
                  "set_output vban [192.168.1.20:6980, 10.0.0.5:7000] « Un nom de flux bien plus "
                  "long » 44100 local=Out1",
                  "set_vban_volume 0.40"}));
    EXPECT_TRUE(test::saved_exists(state()));
}

TEST_F(Routing, VbanOnWithoutATarget) {
    auto& a = rig.app;
    a.settings.vban_enabled = true;
    // Only separators and blanks, so the list yields no target although VBAN is enabled.
    a.settings.vban_ips = " , ";
    a.rebuild_player();
    EXPECT_EQ(log_with("[vban] aucune cible valide — sortie locale conservée").size(), 1u);
    // The output falls back to the local device, and unlike the switch-off case below, no VBAN
    // volume is sent.
    EXPECT_EQ(rig.eng->calls, (std::vector<std::string>{"set_output local=défaut"}));
    EXPECT_TRUE(test::saved_exists(state()));
}

TEST_F(Routing, VbanOffWhileSending) {
    auto& a = rig.app;
    rig.eng->vban = true;
    a.settings.vban_enabled = false;
    a.settings.vban_vol = 1.0f;
    a.rebuild_player();
    EXPECT_EQ(rig.eng->calls,
              (std::vector<std::string>{"set_output local=défaut", "set_vban_volume 1.00"}));
    EXPECT_FALSE(rig.eng->vban);
    EXPECT_TRUE(test::saved_exists(state()));
}

TEST_F(Routing, LocalDeviceGoneKeepsTheOutputAndSavesNothing) {
    auto& a = rig.app;
    a.settings.local_out = "Casque USB";
    rig.eng->refuse_output = "device de sortie introuvable : « Casque USB »";
    a.rebuild_player();
    EXPECT_EQ(log_with("[out] bascule vers la sortie locale impossible : device de sortie "
                       "introuvable : « Casque USB »")
                  .size(),
              1u);
    EXPECT_FALSE(test::saved_exists(state()));

    // The refusal set above still holds, so this attempt fails too, but under the VBAN message.
    // Neither failure may write the state.
    a.settings.vban_enabled = true;
    a.settings.vban_ips = "127.0.0.1:9";
    a.rebuild_player();
    EXPECT_EQ(log_with("[vban] changement de sortie impossible : ").size(), 1u);
    EXPECT_FALSE(test::saved_exists(state()));
}

// A capture device that died is removed, forgotten and the state saved; a recording asks for
// quick repaints.
TEST_F(Routing, DeadCaptureDeviceIsRemoved) {
    auto& a = rig.app;
    a.settings.source_name = "Micro";
    a.settings.source_loopback = true;
    a.settings.source_vol = 1.2f;
    rig.eng->source_on = true;
    // While the device is alive and nothing records, supervision returns false and leaves the
    // engine alone.
    EXPECT_FALSE(a.supervise_capture());
    EXPECT_TRUE(rig.eng->calls.empty());
    rig.eng->source_gone = true;
    a.supervise_capture();
    EXPECT_EQ(log_with("[src] device perdu — source retirée").size(), 1u);
    // Removal is a set_source call with no name and no destination. Loopback falls back to false,
    // but the volume of 1.20 is kept.
    EXPECT_EQ(rig.eng->calls, (std::vector<std::string>{"set_source none false 1.20 none"}));
    EXPECT_FALSE(a.settings.source_name);
    EXPECT_FALSE(a.settings.source_loopback);
    EXPECT_TRUE(test::saved_exists(state()));
    EXPECT_FALSE(a.supervise_capture());
}

TEST_F(Routing, SavedCaptureSourceThatMatchesNothing) {
    auto& a = rig.app;
    a.settings.source_name = "Microphone (Realtek High Definition Audio)";
    a.settings.source_loopback = true;
    a.settings.source_dest = "Haut-parleurs";
    rig.eng->refuse_source = "device introuvable : « Microphone (Realtek High Definition Audio) »";
    a.init_capture();
    EXPECT_EQ(rig.eng->calls, (std::vector<std::string>{
                                  "set_source Microphone (Realtek High Definition Audio) true "
                                  "1.00 Haut-parleurs"}));
    EXPECT_EQ(log_with("[src] ré-application impossible : device introuvable").size(), 1u);
    // A refused source is also dropped from the settings, while the engine's full error text stays
    // in source_error.
    EXPECT_FALSE(a.settings.source_name);
    EXPECT_FALSE(a.settings.source_loopback);
    EXPECT_EQ(a.capture.source_error, rig.eng->refuse_source);
}

// REC with a capture source: the WAV recorder starts in the recordings folder at the
// engine's rate and channels, and a second click stops it; an unusable folder is reported.
TEST_F(Routing, RecRecordsTheCaptureSource) {
    auto& a = rig.app;
    rig.eng->wav = std::make_shared<recorder::WavRec>();
    EXPECT_FALSE(a.rec_capture_click()) << "no capture source: not for the WAV recorder";
    rig.eng->source_on = true;
    a.settings.rec_dir = rig.dir.path() / "rec";
    EXPECT_TRUE(a.rec_capture_click());
    EXPECT_TRUE(a.wav_recording());
    ASSERT_EQ(log_with("[rec] REC source : ").size(), 1u);
    // Taken while the recording runs, because the file is read back through it after the stop.
    const auto path = rig.eng->wav->current_path();
    ASSERT_TRUE(path);
    EXPECT_EQ(path->parent_path(), rig.dir.path() / "rec");
    EXPECT_TRUE(a.supervise_capture()) << "16-ms repaints while recording";
    // What the capture chain's tee hands over: 23 blocks of 2,048 samples.
    const std::vector<float> block(recorder::WavRec::kBlock, 0.25f);
    for (int i = 0; i < 23; ++i)
        rig.eng->wav->submit(rig.eng->wav->generation(), block);
    EXPECT_TRUE(a.rec_capture_click());
    EXPECT_FALSE(a.wav_recording());
    // Stopped, the file is a complete WAV: both sizes in its header tell the truth.
    const std::string wav = test::read_file(*path);
    ASSERT_EQ(wav.size(), 44u + 94'208u);
    // Reads a little-endian 32-bit field from the highest byte down. For 48,000 the bytes are 80
    // BB 00 00 in hex: 0xBB gives 187, then 187 * 256 + 128 = 48,000. The cast keeps bytes above
    // 127 from being sign-extended.
    const auto u32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (int k = 3; k >= 0; --k)
            v = v << 8 | static_cast<std::uint8_t>(wav[at + k]);
        return v;
    };
    // 23 * 2,048 = 47,104 samples at two bytes each make 94,208 data bytes. The RIFF size leaves
    // out its first 8 bytes: 44 + 94,208 - 8 = 94,244.
    EXPECT_EQ(u32(4), 94'244u);
    EXPECT_EQ(u32(24), 48'000u);
    EXPECT_EQ(u32(40), 94'208u);
    std::string soxi;
    // Needs the soxi tool on the machine. The assertion stops the test before std::stod could
    // throw on empty output.
    ASSERT_EQ(test::run({"soxi", "-D", path->string()}, &soxi), 0);
    EXPECT_NEAR(std::stod(soxi), 23'552.0 / 48'000.0, 1e-4);  // stereo frames

    // A regular file stands where the folder should be. The click still returns true, as a capture
    // source is present, but nothing records and the failure is logged.
    test::write_file(rig.dir.path() / "plain", "x");
    a.settings.rec_dir = rig.dir.path() / "plain";
    EXPECT_TRUE(a.rec_capture_click());
    EXPECT_FALSE(a.wav_recording());
    EXPECT_EQ(log_with("[rec] démarrage impossible : ").size(), 1u);
}

}  // namespace
