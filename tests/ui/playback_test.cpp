// The playback controller as a state machine over a fake engine and a fake clock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>

#include "ui/rig.h"

using test::Rig;
using ui::Phase;
using ui::TransitionMode;
using Calls = std::vector<std::string>;

namespace {

struct Case {
    const char* name;
    std::uint8_t mode;
    std::function<void(Rig&)> act;
    Calls calls;  // engine calls from the action to the end of the transition
    std::string loaded;
    std::optional<size_t> current;
};

}  // namespace

// Each row: entry a (index 0) plays at volume 0.8; the action runs, then 5 s of frames.
TEST(Playback, TransitionsByModeAndEvent) {
    const std::vector<Case> cases = {
        {"instant next",
         TransitionMode::INSTANT,
         [](Rig& r) { r.app.next_track(); },
         {"load b.mp3"},
         "b.mp3",
         1},
        {"fade next",
         TransitionMode::FADE,
         [](Rig& r) { r.app.next_track(); },
         {"load b.mp3"},
         "b.mp3",
         1},
        {"crossfade next",
         TransitionMode::CROSSFADE,
         [](Rig& r) { r.app.next_track(); },
         {"xfade_start b.mp3", "xfade_finish"},
         "b.mp3",
         1},
        {"instant previous",
         TransitionMode::INSTANT,
         [](Rig& r) {
             r.play(2);
             r.app.start_transition_to(1);
         },
         {"load b.mp3"},
         "b.mp3",
         1},
        {"crossfade previous",
         TransitionMode::CROSSFADE,
         [](Rig& r) {
             r.play(2);
             r.app.start_transition_to(1);
         },
         {"xfade_start b.mp3", "xfade_finish"},
         "b.mp3",
         1},
        {"instant end",
         TransitionMode::INSTANT,
         [](Rig& r) {
             r.eng->end_now = true;
             r.app.playback_step();
         },
         {"stop", "load b.mp3"},
         "b.mp3",
         1},
        {"fade end",
         TransitionMode::FADE,
         [](Rig& r) {
             r.eng->end_now = true;
             r.app.playback_step();
         },
         {"stop", "load b.mp3"},
         "b.mp3",
         1},
        {"crossfade end",
         TransitionMode::CROSSFADE,
         [](Rig& r) {
             r.eng->end_now = true;
             r.app.playback_step();
         },
         {"stop", "xfade_start b.mp3", "xfade_finish"},
         "b.mp3",
         1},
        {"fade remove current",
         TransitionMode::FADE,
         [](Rig& r) {
             r.app.next_track();
             r.run(0.5);
             r.app.remove_track(0);
         },
         {"eject"},
         "",
         std::nullopt},
        {"crossfade remove current",
         TransitionMode::CROSSFADE,
         [](Rig& r) {
             r.app.next_track();
             r.run(0.5);
             r.app.remove_track(0);
         },
         {"xfade_start b.mp3", "eject"},
         "",
         std::nullopt},
        {"crossfade remove target",
         TransitionMode::CROSSFADE,
         [](Rig& r) {
             r.app.next_track();
             r.run(0.5);
             r.app.remove_track(1);
         },
         {"xfade_start b.mp3", "xfade_cancel"},
         "a.mp3",
         0},
        {"crossfade reorder target",
         TransitionMode::CROSSFADE,
         [](Rig& r) {
             r.app.next_track();
             r.run(0.5);
             r.app.reorder(1, 2);
         },
         {"xfade_start b.mp3", "xfade_finish"},
         "b.mp3",
         2},
        {"fade reorder target",
         TransitionMode::FADE,
         [](Rig& r) {
             r.app.next_track();
             r.run(0.5);
             r.app.reorder(1, 0);
         },
         {"load b.mp3"},
         "b.mp3",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.app.settings.volume = 0.8f;
        r.play(0);
        r.app.settings.transition = c.mode;
        c.act(r);
        r.run(5.0);
        EXPECT_EQ(r.eng->calls, c.calls);
        EXPECT_EQ(r.eng->loaded, c.loaded);
        EXPECT_EQ(r.app.playlist.current, c.current);
        EXPECT_EQ(r.app.playback.trans.phase, Phase::Idle);
        if (r.eng->has) {
            EXPECT_FLOAT_EQ(r.eng->volume, 0.8f);  // ends at the effective volume
        }
        if (c.current) {
            EXPECT_EQ(r.app.playlist.tracks[*c.current].name, c.loaded);
        }
    }
}

TEST(Playback, CrossfadeRampsBothVolumesAndUsesThePreload) {
    Rig r;
    r.app.settings.volume = 0.5f;
    r.app.settings.fade_secs = 2.0f;
    r.app.settings.transition = TransitionMode::CROSSFADE;
    r.play(0);
    // The preload of b arrives; a reply for a path not in the playlist is dropped.
    r.app.on_preload_reply("/nowhere/x.mp3", std::vector<std::uint8_t>{1});
    r.app.on_preload_reply(r.app.playlist.tracks[1].source.file()->native(),
                           std::vector<std::uint8_t>{1, 2});
    ASSERT_TRUE(r.app.playback.preload);
    r.app.next_track();
    EXPECT_FALSE(r.app.playback.preload);  // taken by the crossfade
    r.advance(1.0);
    r.app.transition_step();
    EXPECT_NEAR(r.eng->volume, 0.25f, 1e-4);
    EXPECT_NEAR(r.eng->xvolume, 0.25f, 1e-4);
    r.advance(1.5);
    r.app.transition_step();
    EXPECT_EQ(r.eng->loaded, "b.mp3");
    EXPECT_FLOAT_EQ(r.eng->volume, 0.5f);
}

TEST(Playback, PreloadFollowsItsEntryThroughAReorder) {
    Rig r;
    r.app.settings.transition = TransitionMode::CROSSFADE;
    r.play(0);
    r.app.on_preload_reply(r.app.playlist.tracks[1].source.file()->native(),
                           std::vector<std::uint8_t>{1});
    r.app.reorder(1, 2);  // b is now at 2, c at 1
    r.app.next_track();   // crossfade to c: the slot holds b's bytes and must not be used
    EXPECT_EQ(r.eng->calls, Calls{"xfade_start c.mp3"});
    EXPECT_FALSE(r.app.playback.preload);
}

TEST(Playback, FadeToAMissingFileFadesTheOldEntryBackIn) {
    Rig r;
    r.app.settings.transition = TransitionMode::FADE;
    r.play(0);
    std::filesystem::remove(*r.app.playlist.tracks[1].source.file());
    r.app.next_track();
    r.run(1.0);
    EXPECT_LT(r.eng->volume, 0.6f);
    while (r.app.playback.trans.phase == Phase::Outgoing) {
        r.advance(0.05);
        r.app.transition_step();
    }
    EXPECT_EQ(r.app.playback.trans.phase, Phase::Incoming);
    EXPECT_EQ(r.eng->volume, 0.0f);
    EXPECT_EQ(r.eng->loaded, "a.mp3");
    r.run(2.1);
    EXPECT_EQ(r.app.playback.trans.phase, Phase::Idle);
    EXPECT_EQ(r.eng->loaded, "a.mp3");
    EXPECT_EQ(r.app.playlist.current, 0u);
    EXPECT_FLOAT_EQ(r.eng->volume, 1.0f);
}

TEST(Playback, RefusedCrossfadeStillFadesOutThenLoads) {
    Rig r;
    r.app.settings.transition = TransitionMode::CROSSFADE;
    // a.mp3 carries a ReplayGain of −6 dB in an ID3v2.3 tag; b.mp3 has none (gain 1).
    const std::string rg = std::string("\0replaygain_track_gain\0-6.00 dB", 31);
    const std::string tag =
        std::string("ID3\x03\0\0\0\0\0\x29", 10) + "TXXX" + std::string("\0\0\0\x1f\0\0", 6) + rg;
    test::write_file(*r.app.playlist.tracks[0].source.file(), tag + "not really audio");
    r.play(0);
    const float own_gain = r.eng->gain;
    ASSERT_NEAR(own_gain, 0.501f, 0.001f);
    r.eng->refuse.insert("b.mp3");
    r.app.next_track();
    EXPECT_FALSE(r.app.playback.trans.xfade_ok);
    r.run(2.1);
    EXPECT_EQ(r.eng->calls, (Calls{"xfade_start b.mp3", "load b.mp3"}));
    EXPECT_EQ(r.app.playlist.current, 0u);  // the load was refused as well
    EXPECT_EQ(r.eng->gain, own_gain);       // and the entry that plays on keeps its loudness
}

struct EndCase {
    const char* name;
    bool repeat;
    size_t playing;
    std::optional<size_t> after_end;   // current after the automatic advance
    std::optional<size_t> after_next;  // entry next_track starts (none: stop)
};

TEST(Playback, EndsOfTheList) {
    const EndCase cases[] = {
        {"inside", false, 1, 2, 2},
        {"last, repeat off", false, 2, std::nullopt, std::nullopt},
        {"last, repeat on", true, 2, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            Rig r;
            r.app.playback.repeat = c.repeat;
            r.play(c.playing);
            r.eng->end_now = true;
            r.app.playback_step();
            EXPECT_EQ(r.app.playlist.current, c.after_end);
            if (!c.after_end) {
                EXPECT_EQ(r.app.playlist.selected, std::nullopt);
                EXPECT_TRUE(r.eng->has);  // the engine keeps its ended entry
            }
        }
        {
            Rig r;
            r.app.playback.repeat = c.repeat;
            r.play(c.playing);
            r.app.next_track();
            if (c.after_next) {
                EXPECT_EQ(r.app.playlist.current, c.after_next);
            } else {
                EXPECT_EQ(r.eng->calls, Calls{"stop"});
                EXPECT_EQ(r.app.playlist.current, c.playing);  // indices kept
            }
        }
    }
}

TEST(Playback, ShuffleNeverRepeatsTheBaseAndReachesEveryOtherEntry) {
    Rig r(5);
    r.app.playback.shuffle_state = 12345;
    std::set<size_t> seen;
    for (int k = 0; k < 200; ++k) {
        auto pick = r.app.random_index(size_t{2});
        ASSERT_TRUE(pick);
        EXPECT_NE(*pick, 2u);
        seen.insert(*pick);
    }
    EXPECT_EQ(seen, (std::set<size_t>{0, 1, 3, 4}));
    // The generator is the MMIX LCG: the first pick from seed 1 is fixed.
    r.app.playback.shuffle_state = 1;
    std::uint64_t s = 1 * 6364136223846793005ull + 1442695040888963407ull;
    EXPECT_EQ(r.app.random_index(std::nullopt), (s >> 32) % 5);

    Rig one(1);
    one.app.playback.shuffle = true;
    EXPECT_EQ(one.app.random_index(size_t{0}), 0u);
    one.play(0);
    one.eng->end_now = true;
    one.app.playback_step();
    EXPECT_EQ(one.eng->calls, (Calls{"stop", "load a.mp3"}));  // the only entry again
}

TEST(Playback, EarlyCrossfadeStartsWithinFadeSecsOfTheEnd) {
    Rig r;
    r.app.settings.transition = TransitionMode::CROSSFADE;
    r.app.settings.fade_secs = 3.0f;
    r.play(0);
    r.eng->pos = std::chrono::seconds(176);
    r.app.playback_step();
    EXPECT_EQ(r.app.playback.trans.phase, Phase::Idle);  // 4 s left
    r.eng->pos = std::chrono::milliseconds(177500);
    r.app.playback_step();
    EXPECT_EQ(r.app.playback.trans.phase, Phase::Outgoing);
    EXPECT_EQ(r.eng->calls, Calls{"xfade_start b.mp3"});
}

TEST(Playback, TransportRules) {
    Rig r;
    r.play(0);
    r.eng->pos = std::chrono::seconds(4);
    r.app.seek_by(-10.0f);
    EXPECT_EQ(r.eng->pos_secs(), 0.0);
    EXPECT_EQ(r.app.playback.displayed_pos, 0.0f);

    r.app.toggle_pause();
    EXPECT_TRUE(r.eng->paused);
    r.app.toggle_pause();
    EXPECT_FALSE(r.eng->paused);

    // Nothing during a transition.
    r.app.settings.transition = TransitionMode::FADE;
    r.app.next_track();
    r.eng->clear();
    r.app.toggle_pause();
    r.app.pause();
    r.app.seek_by(5.0f);
    r.app.start_transition_to(2);
    EXPECT_TRUE(r.eng->calls.empty());
    EXPECT_EQ(r.app.playback.trans.target, 1u);

    // Starting the entry that plays in INSTANT mode only resumes it.
    Rig s;
    s.play(1);
    s.app.toggle_pause();
    s.eng->clear();
    s.app.start_transition_to(1);
    EXPECT_EQ(s.eng->calls, Calls{"play"});
}

TEST(Playback, PendingSeekAppliesOnTheNextPlayOfItsEntry) {
    Rig r;
    r.app.playback.pending_seek = ui::PendingSeek{1, 42.5};
    r.app.remove_track(0);  // the seek follows its entry to index 0
    ASSERT_TRUE(r.app.playback.pending_seek);
    EXPECT_EQ(r.app.playback.pending_seek->index, 0u);
    r.app.start_transition_to(0);
    EXPECT_EQ(r.eng->calls, (Calls{"load b.mp3", "seek 42.5"}));
    EXPECT_FALSE(r.app.playback.pending_seek);

    // A position far past any length (a hand-edited state file) saturates instead of wrapping.
    r.app.playback.pending_seek = ui::PendingSeek{1, 1e300};
    r.app.start_transition_to(1);
    EXPECT_EQ(r.eng->pos, backend::Duration::max());
}

namespace {

using namespace std::chrono_literals;

// A file of `size` bytes that takes no room on disk.
void sparse_file(const std::filesystem::path& p, std::uint64_t size) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

// Runs `f` on a thread of its own and returns its result. Should it block on `fifo` (an open
// for reading waits for a writer), a writer comes after 60 s so that the test ends and fails.
template <typename F>
auto unless_blocked(const std::filesystem::path& fifo, F f) {
    auto done = std::async(std::launch::async, std::move(f));
    if (done.wait_for(60s) == std::future_status::timeout) {
        ADD_FAILURE() << "blocked on " << fifo;
        // The reader waiting in open() wakes, then reads the end of the stream.
        const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (w >= 0) ::close(w);
    }
    return done.get();
}

constexpr std::uint64_t k64GiB = std::uint64_t{64} << 30;

}  // namespace

// Entries above the whole-file size are handed to the engine open on disk, never read: a
// sparse 64 GiB file would not fit in memory.
TEST(PlaybackFromDisk, EntriesAboveTheWholeFileSizePlayFromDisk) {
    Rig r;
    test::write_file(r.dir.path() / "big.mp3", std::string(100, 'x'));
    sparse_file(r.dir.path() / "huge.wav", k64GiB);
    r.app.push_tracks({r.dir.path() / "big.mp3", r.dir.path() / "huge.wav"});
    ASSERT_EQ(r.app.playlist.tracks.size(), 5u);
    struct Case {
        size_t entry;
        std::uint64_t bound;
        std::string call;
    };
    const Case cases[] = {
        {0, 64, "load a.mp3"},
        {3, 64, "load_file big.mp3 (100)"},
        {3, 100, "load big.mp3"},
        {4, ui::kWholeFileMax, fmt::format("load_file huge.wav ({})", k64GiB)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        r.app.playback.whole_file_max = c.bound;
        r.eng->clear();
        EXPECT_TRUE(r.app.load_track_at(c.entry, 1.0f));
        EXPECT_EQ(r.eng->calls, Calls{c.call});
        EXPECT_EQ(r.app.playlist.current, c.entry);
    }
    EXPECT_FALSE(r.app.track_bytes(4));

    // A crossfade to it opens it the same way.
    r.app.settings.transition = TransitionMode::CROSSFADE;
    r.app.load_track_at(0, 1.0f);
    r.eng->clear();
    r.app.start_transition_to(4);
    EXPECT_EQ(r.eng->calls, Calls{fmt::format("xfade_start_file huge.wav ({})", k64GiB)});
    EXPECT_TRUE(r.app.playback.trans.xfade_ok);
}

// An entry whose file has become a FIFO is refused at once by every way of playing it; the
// entry that plays goes on.
TEST(PlaybackFromDisk, FifoEntryIsRefusedWithoutWaiting) {
    for (auto mode : {TransitionMode::INSTANT, TransitionMode::FADE, TransitionMode::CROSSFADE}) {
        SCOPED_TRACE(static_cast<int>(mode));
        Rig r;
        r.app.settings.transition = mode;
        r.play(0);
        const auto fifo = *r.app.playlist.tracks[1].source.file();
        std::filesystem::remove(fifo);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        r.eng->clear();
        unless_blocked(fifo, [&] {
            r.app.next_track();
            r.run(mode == TransitionMode::INSTANT ? 0.1 : 5.0);
            return 0;
        });
        EXPECT_EQ(r.eng->loaded, "a.mp3");
        EXPECT_EQ(r.app.playlist.current, 0u);
        for (const auto& call : r.eng->calls)
            EXPECT_EQ(call.find("b.mp3"), std::string::npos) << call;
        EXPECT_FALSE(unless_blocked(fifo, [&] { return r.app.track_bytes(1).has_value(); }));
    }
}

// The preload reader answers a FIFO with nothing at once, and neither reads nor answers a
// file above the whole-file size; the next request is served as usual.
TEST(PlaybackFromDisk, PreloadReaderSkipsFifosAndFilesAboveTheBound) {
    test::TempDir dir;
    const auto fifo = dir.path() / "pipe.mp3", huge = dir.path() / "huge.flac",
               small = dir.path() / "small.mp3";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    sparse_file(huge, k64GiB);
    test::write_file(small, "abc");
    auto [req_tx, req_rx] = util::channel<std::filesystem::path>();
    auto [rep_tx, rep_rx] = util::channel<ui::PreloadReply>();
    std::thread reader([rx = std::move(req_rx), tx = std::move(rep_tx)]() mutable {
        ui::preload_reader(std::move(rx), std::move(tx), ui::kWholeFileMax);
    });
    for (const auto& p : {fifo, huge, small})
        req_tx.send(p);
    auto first = unless_blocked(fifo, [&] { return rep_rx.recv(); });
    auto second = rep_rx.recv();
    req_tx = {};
    reader.join();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->first, fifo);
    EXPECT_FALSE(first->second);
    EXPECT_EQ(second->first, small);
    EXPECT_EQ(second->second, (std::vector<std::uint8_t>{'a', 'b', 'c'}));
    EXPECT_FALSE(rep_rx.try_recv());
}
