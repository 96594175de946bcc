// The capture ring, the listing and inventory rules over a made-up device inventory.
#include "source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

namespace {

device::Endpoint dev(std::string name, std::optional<std::string> desc, std::string driver = "d",
                     bool monitor = false) {
    device::Endpoint e;
    e.name = std::move(name);
    e.description = std::move(desc);
    e.driver = std::move(driver);
    e.is_monitor = monitor;
    e.rate = 48000;
    e.channels = 2;
    return e;
}

std::vector<std::string> names(const std::vector<source::SourceInfo>& v) {
    std::vector<std::string> out;
    for (const auto& s : v)
        out.push_back(s.name + (s.loopback ? "/lb" : "/in"));
    return out;
}

TEST(Sources, DefaultOutputFirstBySwapThenInputs) {
    device::Inventory inv;
    for (const char* n : {"A", "B", "C", "D", "E"})
        inv.sinks.push_back(dev(n, std::string(n)));
    inv.sources = {dev("A.monitor", "Monitor of A", "d", true), dev("mic", "Mic"),
                   dev("nul", "Nul", "null"), dev("anon", std::nullopt)};
    inv.default_sink = "B";
    EXPECT_EQ(names(source::sources_of(inv)),
              (std::vector<std::string>{"B/lb", "A/lb", "E/lb", "C/lb", "D/lb", "Mic/in"}));
    inv.default_sink = "nowhere";
    EXPECT_EQ(names(source::sources_of(inv)).front(), "A/lb");
    inv.default_sink.reset();
    inv.sinks[1].description.reset();  // an undescribed device is not listed
    EXPECT_EQ(names(source::sources_of(inv)),
              (std::vector<std::string>{"A/lb", "C/lb", "D/lb", "E/lb", "Mic/in"}));
}

TEST(Sources, InventoryLines) {
    device::Inventory inv;
    inv.sinks = {dev("a", "Out \"A\""), dev("b", std::nullopt), dev("c", "C")};
    inv.sources = {dev("a.monitor", "Mon", "d", true), dev("m", "Mic", "null")};
    inv.default_sink = "a";
    inv.default_source = "m";
    const std::vector<std::string> want = {
        "[src] sortie par défaut : Some(\"Out \\\"A\\\"\")",
        "[src] entrée  par défaut : Some(\"Mic\")",
        "[src] sorties (3):",
        "[src]   out : « Out \"A\" » *",
        "[src]   out : « C »",
        "[src] entrées (1):",
        "[src]   in  : « Mic » *",
    };
    EXPECT_EQ(source::inventory_lines(&inv), want);
    EXPECT_EQ(source::inventory_lines(nullptr),
              (std::vector<std::string>{"[src] sortie par défaut : None",
                                        "[src] entrée  par défaut : None"}));
}

TEST(Sources, ErrorTexts) {
    using K = source::SourceError::Kind;
    EXPECT_EQ((source::SourceError{K::Devices, "x"}.text()), "liste des devices impossible : x");
    EXPECT_EQ((source::SourceError{K::NoDevice, "Mic"}.text()), "device introuvable : « Mic »");
    EXPECT_EQ((source::SourceError{K::NoConfig, "Mic : y"}.text()),
              "device sans config d'entrée : « Mic : y »");
    EXPECT_EQ((source::SourceError{K::Stream, "z"}.text()), "ouverture du stream impossible : z");
    EXPECT_EQ((source::SourceError{K::DestSink, "w"}.text()),
              "device de destination impossible : w");
}

// Samples carry their frame number in every channel, so a misaligned frame shows.
std::vector<float> frames(std::size_t from, std::size_t n, std::uint16_t ch) {
    std::vector<float> v;
    for (std::size_t f = from; f < from + n; ++f)
        for (std::uint16_t c = 0; c < ch; ++c)
            v.push_back(static_cast<float>(f) + c / 10.0f);
    return v;
}

// A consumer that stalls finds only the newest whole frames, channels in place, for 1, 2
// and 6 channels (6 does not divide 16,384).
TEST(Sources, RingKeepsTheNewestWholeFrames) {
    for (std::uint16_t ch : {1, 2, 6}) {
        source::Source src(48000, ch);
        auto& ring = *src.ring();
        EXPECT_EQ(ring.capacity(), 16384u / ch * ch);
        std::size_t next = 0;
        std::vector<float> out(3 * ch);
        audio::ReadStatus st;
        // Interleave pushes of 480 frames with reads of 3 frames (a stalled reader).
        for (int i = 0; i < 100; ++i) {
            ring.push(frames(next, 480, ch));
            next += 480;
            ASSERT_EQ(src.read(out, st), out.size());
        }
        std::vector<float> all(ring.capacity());
        const std::size_t got = src.read(all, st);
        EXPECT_EQ(got, ring.capacity() - out.size())
            << ch;  // 3 frames were read after the last push
        const std::size_t held = got / ch;
        for (std::size_t f = 0; f < held; ++f)
            for (std::uint16_t c = 0; c < ch; ++c)
                ASSERT_EQ(all[f * ch + c], static_cast<float>(next - held + f) + c / 10.0f)
                    << ch << " " << f;
        EXPECT_GT(ring.dropped_frames(), 0u);
    }
}

// The device thread and the pulling thread at once, the ring overflowing now and then: what
// comes out only moves forward, whole frames with their channels in place.
TEST(Sources, RingTakesStayInOrderWhileTheDeviceThreadPushesAndDrops) {
    for (std::uint16_t ch : {2, 6}) {
        source::Ring ring(ch);
        std::atomic<bool> done{false};
        std::thread device([&] {
            for (std::size_t next = 0; next < 400 * 480; next += 480)
                ring.push(frames(next, 480, ch));
            done = true;
        });
        std::vector<float> out(37 * ch);
        float last = -1;
        bool in_order = true;
        std::size_t got = 0, taken = 0;
        while (!done || ring.size() > 0) {
            if (!ring.pop(out, got)) continue;
            taken += got;
            for (std::size_t f = 0; f < got / ch; ++f) {
                in_order = in_order && out[f * ch] > last;
                for (std::uint16_t c = 1; c < ch; ++c)
                    in_order = in_order && out[f * ch + c] == out[f * ch] + c / 10.0f;
                last = out[f * ch];
            }
        }
        device.join();
        EXPECT_TRUE(in_order) << ch;
        EXPECT_EQ(taken / ch + ring.dropped_frames(), 400u * 480) << ch;
    }
}

TEST(Sources, NotReadyWhileEmptyThenEndsAfterStopOnceDrained) {
    source::Source src(48000, 2);
    std::vector<float> out(8);
    audio::ReadStatus st;
    EXPECT_EQ(src.read(out, st), 0u);
    EXPECT_EQ(st, audio::ReadStatus::NotReady);
    src.ring()->push(frames(0, 3, 2));
    src.stop_flag()->store(true);
    EXPECT_EQ(src.read(out, st), 6u);  // what was there still comes
    EXPECT_EQ(st, audio::ReadStatus::NotReady);
    EXPECT_EQ(src.read(out, st), 0u);
    EXPECT_EQ(st, audio::ReadStatus::Ended);
    source::Source dead(48000, 2);
    dead.dead_flag()->store(true);
    EXPECT_TRUE(dead.dead());
    EXPECT_EQ(dead.read(out, st), 0u);
    EXPECT_EQ(st, audio::ReadStatus::Ended);
}

TEST(Sources, PrefillHoldsBackUntilEnoughIsThere) {
    source::Source src(48000, 2);
    src.set_target_fill(100);
    std::vector<float> out(40);
    audio::ReadStatus st;
    src.ring()->push(frames(0, 40, 2));
    EXPECT_EQ(src.read(out, st), 0u);
    src.ring()->push(frames(40, 20, 2));
    EXPECT_EQ(src.read(out, st), 40u);
    EXPECT_EQ(src.read(out, st), 40u);
    EXPECT_EQ(src.read(out, st), 40u);  // 120 held, 120 read
    EXPECT_EQ(src.read(out, st), 0u);
    src.ring()->push(frames(60, 10, 2));
    EXPECT_EQ(src.read(out, st), 0u) << "after running dry it waits for the prefill again";
}

// A capture at 48 kHz delivering fragments of 480 frames, pulled in blocks of 1,024 frames
// by a reader holding a 32-ms target fill, on one clock counted in frames. `reader_stall` and
// `device_stall` pause one side at 2 s for that many frames; the reader resumes at its pace
// (a stalled output does not catch up), the device delivers what it held at once.
// `reader_late` delays every pull, the first included, so a backlog is there from the start.
struct Pulled {
    std::size_t trimmed = 0;
    std::size_t short_reads = 0;  // reads after the first that came back short
    std::size_t max_fill_last_second = 0;
    bool in_order = true;  // frames only ever move forward, channels in place
};

Pulled pull(std::size_t reader_stall, std::size_t device_stall, std::size_t reader_late = 0) {
    constexpr std::size_t kFrag = 480, kBlock = 1024, kEnd = 48000 * 6, kStallAt = 96000;
    source::Source src(48000, 2);
    src.set_target_fill(2 * 1536);
    std::vector<float> out(2 * kBlock);
    Pulled run;
    std::size_t pushed = 0, next_read = 0, reads = 0;
    float last = -1;
    for (std::size_t t = 0; t < kEnd; ++t) {
        const bool device_paused = t >= kStallAt && t < kStallAt + device_stall;
        if (t % kFrag == 0 && !device_paused) {
            src.ring()->push(frames(pushed, t + kFrag - pushed, 2));
            pushed = t + kFrag;
        }
        if (t != next_read + reader_late) continue;
        next_read += kBlock;
        if (t >= kStallAt && t < kStallAt + reader_stall) continue;
        const std::size_t fill = src.ring()->size() / 2;
        if (t + 48000 >= kEnd) run.max_fill_last_second = std::max(run.max_fill_last_second, fill);
        audio::ReadStatus st;
        const std::size_t got = src.read(out, st) / 2;
        if (got == kBlock) ++reads;
        if (got < kBlock && reads > 0) ++run.short_reads;
        for (std::size_t f = 0; f < got; ++f) {
            // A cross-fade blends two frames, so a faded frame lies between its neighbours.
            run.in_order = run.in_order && out[2 * f] > last &&
                           std::abs(out[2 * f + 1] - out[2 * f] - 0.1f) < 0.04f;
            last = out[2 * f];
        }
    }
    run.trimmed = static_cast<std::size_t>(src.trimmed_frames());
    return run;
}

// A stall of either side, or a late start, leaves a backlog that is dropped again within
// about a second, and an even pull never loses a frame.
TEST(Sources, BacklogAfterAStallComesBackToTheTargetFill) {
    struct Case {
        const char* what;
        std::size_t reader_stall, device_stall;
        std::size_t min_trimmed, max_trimmed;
        std::size_t reader_late = 0;  // the reader's first pull comes this late
    };
    // The fill's own swing: a block plus a fragment above the 1,536-frame target.
    constexpr std::size_t kSteadyMax = 1536 + 1024 + 480;
    for (const Case& c :
         {Case{"even pull", 0, 0, 0, 0}, Case{"reader stalled 120 ms", 5760, 0, 4096, 7168},
          Case{"reader stalled 30 ms", 1440, 0, 1024, 2560},
          Case{"device stalled 60 ms", 0, 2880, 1024, 2880},
          Case{"reader started 100 ms late", 0, 0, 1024, 4800, 4800}}) {
        const Pulled r = pull(c.reader_stall, c.device_stall, c.reader_late);
        // A backlog there from the start is brought down to the highest level the fill could
        // have settled at by itself, one fragment above its swing.
        EXPECT_LE(r.max_fill_last_second, kSteadyMax + (c.reader_late > 0 ? 480 : 0)) << c.what;
        EXPECT_GE(r.trimmed, c.min_trimmed) << c.what;
        EXPECT_LE(r.trimmed, c.max_trimmed) << c.what;
        EXPECT_TRUE(r.in_order) << c.what;
        EXPECT_LE(r.short_reads, c.device_stall / 1024 + (c.device_stall > 0)) << c.what;
    }
}

}  // namespace
