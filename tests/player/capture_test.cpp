// Capture sources against the private PulseAudio daemon: inputs, loopbacks, the three
// routes, recording and a device that goes away. Each test makes its own devices.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "device/pulse_rig.h"
#include "dlog.h"
#include "player/player.h"
#include "recorder/wav.h"
#include "source.h"

namespace {

using namespace std::chrono_literals;

bool logged(const std::string& text) {
    const auto lines = dlog::lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

class Capture : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::have_pulse()) GTEST_SKIP() << "PULSE_SERVER is not set";
        dlog::init();
        dlog::clear();
        dlog::set_enabled(true);
    }
    void TearDown() override { dlog::set_enabled(false); }
};

TEST_F(Capture, ListsOutputsAsLoopbacksThenInputs) {
    test::Module a(test::null_sink("kvlist_a", "KvListA")),
        b(test::null_sink("kvlist_b", "KvListB")), d1(test::null_sink("kvlist_d1", "KvListDup")),
        d2(test::null_sink("kvlist_d2", "KvListDup"));
    ASSERT_TRUE(a.ok() && b.ok() && d1.ok() && d2.ok());
    test::Module mic({"module-remap-source", "master=kvlist_a.monitor", "source_name=kvlist_mic",
                      "source_properties=device.description=KvListMic"});
    ASSERT_TRUE(mic.ok());
    auto inv = device::inventory();
    ASSERT_TRUE(inv.ok()) << inv.error();
    auto list = source::list_sources();
    ASSERT_TRUE(list.ok()) << list.error();
    // Other tests load devices on the shared daemon meanwhile: only the default output and
    // this test's own devices are compared.
    const auto ours = [](const std::string& name) {
        return name == "Out0" || name.rfind("KvList", 0) == 0;
    };
    std::vector<std::string> got;
    for (const auto& s : list.value())
        if (ours(s.name)) got.push_back(s.name + (s.loopback ? "/lb" : "/in"));
    std::vector<std::string> want;
    for (const auto& s : source::sources_of(inv.value()))
        if (ours(s.name)) want.push_back(s.name + (s.loopback ? "/lb" : "/in"));
    // The default output is swapped to the front, so which other device it displaces depends
    // on the devices of other tests: the two listings are compared as sets.
    EXPECT_EQ(got.front(), "Out0/lb") << "the default output comes first";
    auto got_sorted = got, want_sorted = want;
    std::sort(got_sorted.begin(), got_sorted.end());
    std::sort(want_sorted.begin(), want_sorted.end());
    EXPECT_EQ(got_sorted, want_sorted);
    EXPECT_EQ(std::count(got.begin(), got.end(), "KvListDup/lb"), 2);
    EXPECT_EQ(std::count(got.begin(), got.end(), "KvListMic/in"), 1);
    EXPECT_EQ(got.back(), "KvListMic/in") << "inputs follow every output";
    for (const auto& g : got)
        EXPECT_EQ(g.find("Monitor"), std::string::npos) << "monitors are loopbacks, not inputs";

    EXPECT_EQ(source::open("KvListNone", false).error(), "device introuvable : « KvListNone »");
    EXPECT_EQ(source::open("kvlistmic", false).error(), "device introuvable : « kvlistmic »");
    EXPECT_EQ(source::open_dest("KvListMic").error(), "device introuvable : « KvListMic »");
    source::log_device_inventory();
    EXPECT_TRUE(logged("[src]   out : « KvListA »"));
    EXPECT_TRUE(logged("[src]   in  : « KvListMic »"));
}

// An input device joins the core mixer through its own chain and plays on the output.
TEST_F(Capture, InputPlaysThroughTheCoreMixer) {
    test::Module feed(test::null_sink("kvin_feed", "KvInFeed")),
        out(test::null_sink("kvin_out", "KvInOut"));
    test::Module mic({"module-remap-source", "master=kvin_feed.monitor", "source_name=kvin_mic",
                      "source_properties=device.description=KvInMic"});
    ASSERT_TRUE(feed.ok() && out.ok() && mic.ok());
    test::Tone tone("kvin_feed", 1000, 0.4f);
    ASSERT_TRUE(tone.ok());
    auto made = player::Player::new_out("KvInOut");
    ASSERT_TRUE(made.ok()) << made.error();
    auto& p = *made.value();
    test::Recording rec("kvin_out.monitor");
    ASSERT_TRUE(rec.ok());
    // With nothing playing the driver parks; the capture source must start it and keep it
    // running by itself.
    ASSERT_TRUE(test::wait_for([&] { return p.clock()->parked.load(); }, 10s));

    ASSERT_TRUE(p.set_source("KvInMic", false, 1.0f, std::nullopt).ok());
    EXPECT_TRUE(logged("[src] capture ouverte : « KvInMic » @ 48000 Hz, 2 ch, loopback=false"));
    EXPECT_TRUE(logged("[src] source « KvInMic » active (48000 Hz, 2 ch)"));
    EXPECT_TRUE(p.source_active());
    EXPECT_TRUE(p.source_audible());
    EXPECT_FALSE(p.source_dead());
    EXPECT_EQ(p.source_desc()->description, "KvInMic");
    EXPECT_EQ(p.rate(), 48000u);
    EXPECT_EQ(p.channels(), 2);
    std::vector<float> heard;
    EXPECT_TRUE(test::wait_for(
        [&] {
            auto more = rec.take();
            heard.insert(heard.end(), more.begin(), more.end());
            return std::abs(test::tone_level(heard, 1000) - 0.4) < 0.02;
        },
        10s))
        << test::tone_level(heard, 1000);
    EXPECT_GT(p.produced(), 48000u);
    const auto w = p.window(512);
    EXPECT_GT(*std::max_element(w.begin(), w.end()), 0.3f);

    EXPECT_TRUE(p.set_source_volume(0.5f));
    heard.clear();
    rec.take();
    EXPECT_TRUE(test::wait_for(
        [&] {
            auto more = rec.take();
            heard.insert(heard.end(), more.begin(), more.end());
            return heard.size() > 48000 && std::abs(test::tone_level(heard, 1000) - 0.2) < 0.02;
        },
        10s))
        << test::tone_level(heard, 1000);

    EXPECT_FALSE(p.clock()->parked.load());

    ASSERT_TRUE(p.set_source(std::nullopt, false, 1.0f, std::nullopt).ok());
    EXPECT_FALSE(p.source_active());
    EXPECT_TRUE(logged("[src] source « KvInMic » arrêtée"));
    EXPECT_TRUE(test::wait_for([&] { return p.clock()->parked.load(); }, 10s))
        << "the source no longer holds the clock";
}

// A loopback plays on its destination: the first of two devices with that description.
TEST_F(Capture, LoopbackPlaysOnItsDestination) {
    test::Module feed(test::null_sink("kvlb_feed", "KvLbFeed")),
        d1(test::null_sink("kvlb_d1", "KvLbDest")), d2(test::null_sink("kvlb_d2", "KvLbDest"));
    ASSERT_TRUE(feed.ok() && d1.ok() && d2.ok());
    test::Tone tone("kvlb_feed", 1000, 0.4f);
    auto p = player::Player::manual();
    test::Recording r1("kvlb_d1.monitor"), r2("kvlb_d2.monitor");
    ASSERT_TRUE(p->set_source("KvLbFeed", true, 1.0f, std::string("KvLbDest")).ok());
    EXPECT_TRUE(logged("[src] destination ouverte : « KvLbDest »"));
    EXPECT_TRUE(
        logged("[src] source « KvLbFeed » active (48000 Hz, 2 ch, loopback → « KvLbDest »)"));
    EXPECT_TRUE(p->source_audible());
    std::vector<float> heard;
    EXPECT_TRUE(test::wait_for(
        [&] {
            auto more = r1.take();
            heard.insert(heard.end(), more.begin(), more.end());
            return std::abs(test::tone_level(heard, 1000) - 0.4) < 0.02;
        },
        10s))
        << test::tone_level(heard, 1000);
    EXPECT_LT(test::tone_level(r2.take(), 1000), 0.01);

    // A destination that cannot be opened leaves the running source alone.
    auto bad = p->set_source("KvLbFeed", true, 1.0f, std::string("Nulle part"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "device introuvable : « Nulle part »");
    EXPECT_TRUE(p->source_audible());
    r1.take();
    heard.clear();
    EXPECT_TRUE(test::wait_for(
        [&] {
            auto more = r1.take();
            heard.insert(heard.end(), more.begin(), more.end());
            return std::abs(test::tone_level(heard, 1000, 0.3) - 0.4) < 0.02;
        },
        10s))
        << "the running loopback stopped playing: " << test::tone_level(heard, 1000, 0.3);
}

// A loopback without destination is drained unheard and keeps the device's pace; its
// recording holds all it delivered; a replacement of another rate stops the recording; the
// device going away is noticed.
TEST_F(Capture, DrainRouteRecordsAndNoticesALostDevice) {
    test::Module feed(test::null_sink("kvdr_feed", "KvDrFeed")),
        same(test::null_sink("kvdr_48", "KvDr48")),
        other(test::null_sink("kvdr_44", "KvDr44", 44100));
    ASSERT_TRUE(feed.ok() && same.ok() && other.ok());
    // The daemon makes the tone itself (0.5 at 440 Hz): a tone played by a client of this
    // process could miss its deadlines on a loaded machine and put gaps in what is recorded.
    test::Module tone({"module-sine", "sink=kvdr_feed", "frequency=440"});
    ASSERT_TRUE(tone.ok());
    test::TempDir dir;
    auto p = player::Player::manual();
    ASSERT_TRUE(p->set_source("KvDrFeed", true, 1.0f, std::nullopt).ok());
    EXPECT_TRUE(logged("[src] source « KvDrFeed » active (48000 Hz, 2 ch, loopback (jeté))"));
    EXPECT_FALSE(p->source_audible());
    EXPECT_FALSE(p->set_source_volume(0.5f));
    ASSERT_TRUE(test::wait_for([&] { return p->produced() > 48000; }, 10s));

    // Ten seconds of recording. Each counter is read on both sides of start and stop, so
    // that a pause of this thread widens the bounds instead of failing the test.
    constexpr double kSamplesPerSec = 48000 * 2;
    using Clock = std::chrono::steady_clock;
    auto rec = p->wav_rec();
    const std::uint64_t before_start = p->produced();
    auto path = rec->start(dir.path(), p->rate(), p->channels());
    ASSERT_TRUE(path.ok()) << path.error();
    const std::uint64_t after_start = p->produced();
    const auto t0 = Clock::now();
    // How far what the source delivered trails the clock, sampled through the recording. A
    // loaded machine stretches the device's latency for a moment; a frame lost or made up
    // shifts it for good, so the least lag of the first second and of the last one agree.
    double first_low = 1e9, last_low = 1e9;
    for (;;) {
        const auto a = Clock::now();
        const std::uint64_t n = p->produced();
        const auto b = Clock::now();
        const double at = std::chrono::duration<double>(a - t0).count();
        if (at >= 10) break;
        if (b - a < 2ms) {
            const double lag = at - static_cast<double>(n - after_start) / kSamplesPerSec;
            if (at < 1) first_low = std::min(first_low, lag);
            if (at >= 9) last_low = std::min(last_low, lag);
        }
        std::this_thread::sleep_for(20ms);
    }
    const std::uint64_t before_stop = p->produced();
    rec->stop();
    const std::uint64_t after_stop = p->produced();
    EXPECT_LT(std::abs(last_low - first_low), 0.03)
        << "first second " << first_low << " s behind, last " << last_low << " s";
    // The file holds every whole block of 1,024 frames the source delivered while recording:
    // only the block in progress at the stop is missing.
    const auto samples_recorded = rec->bytes() / 2;
    EXPECT_GE(samples_recorded + 2048, before_stop - after_start);
    EXPECT_LE(samples_recorded, after_stop - before_start);
    const double secs = static_cast<double>(samples_recorded) / kSamplesPerSec;
    std::string soxi;
    ASSERT_EQ(test::run({"soxi", "-D", path->string()}, &soxi), 0);
    EXPECT_NEAR(std::stod(soxi), secs, 1e-3);
    const std::string wav = test::read_file(*path);
    std::vector<float> samples;
    for (std::size_t i = 44; i + 1 < wav.size(); i += 2)
        samples.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(wav[i]) |
                                                    static_cast<std::uint8_t>(wav[i + 1]) << 8) /
                          32767.0f);
    EXPECT_NEAR(test::tone_level(samples, 440, 5.0), 0.5, 0.01);

    // Recording, then the source is replaced, by one of the same format and by one of another
    // rate: either way the file ends with the old source, its header completed.
    struct Replace {
        const char* device;
        std::uint32_t rate;
    } replaced[] = {{"KvDr48", 48000}, {"KvDr44", 44100}};
    for (const auto& c : replaced) {
        auto started = rec->start(dir.path(), p->rate(), p->channels());
        ASSERT_TRUE(started.ok()) << started.error();
        ASSERT_TRUE(test::wait_for([&] { return rec->bytes() > 0; }, 10s)) << c.device;
        ASSERT_TRUE(p->set_source(c.device, true, 1.0f, std::nullopt).ok()) << c.device;
        EXPECT_FALSE(rec->active()) << c.device;
        EXPECT_EQ(p->rate(), c.rate);
        const std::string file = test::read_file(*started);
        ASSERT_GE(file.size(), 44u);
        std::uint32_t data = 0;
        std::memcpy(&data, file.data() + 40, 4);
        EXPECT_EQ(data, rec->bytes()) << c.device;
        EXPECT_EQ(file.size(), 44 + rec->bytes()) << c.device;
    }

    other.unload();
    EXPECT_TRUE(test::wait_for([&] { return p->source_dead(); }, 10s));
    EXPECT_TRUE(logged("[src] stream « KvDr44 » : "));
    EXPECT_TRUE(p->source_active());
    ASSERT_TRUE(p->set_source(std::nullopt, false, 1.0f, std::nullopt).ok());
    EXPECT_FALSE(p->source_active());
}

}  // namespace
