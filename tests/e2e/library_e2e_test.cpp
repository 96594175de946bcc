// A new user's library, end to end: the built program on a display of its own and the test
// PulseAudio daemon, a folder of generated tagged tones and a stand-in zenity that answers with
// that folder. LIBRARY, "+ FOLDER": the files and then their loudness reach library.sqlite;
// ARTIST → artist → album → a double click plays the first track (heard on the sink, kept in
// playlist.json); HISTORY shows the play, Home then Enter appends it again, Delete forgets it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e/app_process.h"
#include "e2e/private_sink.h"
#include "e2e/sound.h"
#include "history.h"
#include "library.h"
#include "support.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

constexpr int kTracks = 24;
int tone_hz(int track) {
    return 300 + 40 * track;
}

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
        s.pop_back();
    return s;
}

// The id of the window with exactly this title.
std::string window_id(const std::string& title) {
    std::string wid;
    test::eventually(
        [&] {
            std::string out;
            test::run({"xdotool", "search", "--name", "^" + title + "$"}, &out);
            wid = trim(out.substr(0, out.find('\n')));
            return !wid.empty();
        },
        60s);
    return wid;
}

// A click (or double click) at a point of a window, in pixels from its top-left corner.
void click(const std::string& wid, int x, int y, int button = 1, int repeat = 1) {
    test::run({"xdotool", "mousemove", "--window", wid, std::to_string(x), std::to_string(y)});
    test::usleep_ms(150);
    test::run({"xdotool", "click", "--repeat", std::to_string(repeat), "--delay", "80",
               std::to_string(button)});
    test::usleep_ms(300);
}

std::vector<std::string> playlist_tracks(const fs::path& state) {
    auto j = nlohmann::json::parse(test::read_file(state), nullptr, false);
    if (!j.is_object() || !j.contains("tracks") || !j["tracks"].is_array()) return {};
    std::vector<std::string> out;
    for (const auto& t : j["tracks"])
        if (t.is_string()) out.push_back(t.get<std::string>());
    return out;
}

}  // namespace

TEST(LibraryEndToEnd, FolderScannedMeasuredBrowsedPlayedThenReplayedAndForgotten) {
    if (!std::getenv("PULSE_SERVER"))
        GTEST_SKIP() << "needs the test PulseAudio daemon (scripts/test.sh)";
    test::PrivateDisplay display;
    ASSERT_TRUE(display.ok()) << "Xvfb did not start";
    std::string probe;
    if (test::run({"xdotool", "version"}, &probe) != 0) GTEST_SKIP() << "xdotool missing";
    test::PrivateSink sink;
    ASSERT_TRUE(sink.ok()) << "pactl could not add a null sink";

    // The music: one album of tagged tones, each at its own pitch.
    test::TempDir home, music, bin;
    for (int k = 1; k <= kTracks; ++k) {
        auto tone = test::fixture(
            fmt::format("lib_e2e_{:02}.mp3", k),
            {"-f", "lavfi", "-i", fmt::format("sine=frequency={}:duration=20", tone_hz(k)),
             "-metadata", "artist=Tone Makers", "-metadata", "album=Pitches", "-metadata",
             fmt::format("title=Tone {:02}", k), "-metadata", fmt::format("track={}", k),
             "-id3v2_version", "4", "-b:a", "64k"});
        fs::copy_file(tone, music.path() / fmt::format("{:02} tone.mp3", k));
    }
    // zenity stand-in: the folder, as the real one prints it.
    const fs::path zenity = bin.path() / "zenity";
    test::write_file(zenity, "#!/bin/sh\necho '" + music.path().string() + "'\n");
    chmod(zenity.c_str(), 0755);

    const fs::path cfg = home.path() / ".config" / "kavri";
    const fs::path state = cfg / "playlist.json";
    test::write_file(state, nlohmann::json{{"tracks", nlohmann::json::array()},
                                           {"lang", 1},
                                           {"history_min_secs", 0.0},
                                           {"local_out", sink.description()}}
                                .dump());

    test::AppProcess kavri(home.path(), bin.path().string());
    ASSERT_TRUE(kavri.running());
    const std::string main = window_id("Kavri");
    ASSERT_FALSE(main.empty()) << "no window titled Kavri";
    ASSERT_TRUE(test::wait_past_splash(std::stoul(main), 60s)) << "splash not seen to end";
    test::run_for(60s, {"xdotool", "windowmove", "--sync", main, "0", "0"});
    test::usleep_ms(500);

    // LIBRARY (the playlist header's first row, right-hand side, at 400 × 320).
    auto g = test::geometry(std::stoul(main));
    ASSERT_TRUE(g);
    click(main, g->w - 74, 110);
    const std::string lib = window_id("Kavri — Library");
    ASSERT_FALSE(lib.empty()) << "the library window did not open";
    test::run_for(60s, {"xdotool", "windowmove", "--sync", lib, "420", "0"});
    test::usleep_ms(500);

    // "+ FOLDER": every file with its tags, then a loudness for each.
    click(lib, 40, 16);
    auto store = library::Library::open_at(cfg / "library.sqlite");
    ASSERT_TRUE(store) << store.error();
    library::Counts counts;
    EXPECT_TRUE(test::eventually(
        [&] {
            auto c = (*store)->count();
            if (c) counts = *c;
            return c && c->total == kTracks && c->measured == kTracks;
        },
        90s))
        << counts.total << " tracks, " << counts.measured << " measured";
    auto rows = (*store)->list(library::Order::Path, {});
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), size_t(kTracks));
    EXPECT_EQ((*rows)[0].artist, "Tone Makers");
    EXPECT_EQ((*rows)[0].title, "Tone 01");

    // ARTIST, the artist, the album, then a double click on the first track.
    click(lib, 571, 18);
    // At the window's 800-point width the status items have a line of their own under the
    // buttons.
    const int row0 = 108;
    click(lib, 60, row0);
    click(lib, 60, row0);
    click(lib, 60, row0, 1, 2);
    test::Heard tone;
    ASSERT_TRUE(test::eventually(
        [&] {
            tone = test::listen(sink);
            return tone.rms > 0.01;
        },
        60s))
        << "no tone after the double click";
    tone = test::listen(sink);
    EXPECT_NEAR(tone.hz, tone_hz(1), 25);
    const std::string first = (music.path() / "01 tone.mp3").string();
    EXPECT_TRUE(test::eventually([&] { return playlist_tracks(state) == std::vector{first}; }, 60s))
        << test::read_file(state);

    // HISTORY (below LIBRARY): the play is listed; Home then Enter append it again.
    click(main, g->w - 32, 130);
    const std::string hist = window_id("Kavri — History");
    ASSERT_FALSE(hist.empty()) << "the history window did not open";
    test::run_for(60s, {"xdotool", "windowmove", "--sync", hist, "0", "400"});
    test::usleep_ms(500);
    test::run({"xdotool", "key", "--window", hist, "Home"});
    test::usleep_ms(300);
    test::run({"xdotool", "key", "--window", hist, "Return"});
    EXPECT_TRUE(test::eventually(
        [&] {
            return playlist_tracks(state) == std::vector{first, first};
        },
        60s))
        << test::read_file(state);

    // Delete forgets it.
    auto played = history::History::open_at(cfg / "history.sqlite");
    ASSERT_TRUE(played) << played.error();
    auto rows_of = [&] {
        auto n = (*played)->count();
        return n ? *n : -1;
    };
    EXPECT_EQ(rows_of(), 1);
    test::run({"xdotool", "key", "--window", hist, "Delete"});
    EXPECT_TRUE(test::eventually([&] { return rows_of() == 0; }, 60s));
}
