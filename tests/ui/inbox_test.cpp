// What background work sends the UI thread reaches a frame loop that draws only when woken:
// after the step that starts the work, frames run only on host::wake(), never on input or a
// repaint timer. A message whose send forgot to wake the loop would never be taken.
#include <gtest/gtest.h>

#include <algorithm>

#include "library.h"
#include "pools.h"
#include "radio/radio_fixtures.h"
#include "radio/stream_server.h"
#include "ui/drawn.h"
#include "ui/screen.h"

using namespace std::chrono_literals;

namespace {

// Frames on wake-ups alone until `shown` holds after one; false when the loop was left
// asleep (only a hang reaches the deadline).
template <typename F>
bool woken_frames_until(test::Screen& s, F shown) {
    while (!shown()) {
        if (!s.h.wait_woken(60s)) return false;
        s.frame();
    }
    return true;
}

bool drawn_line(host::Window& w, const std::string& text) {
    const auto lines = test::drawn_lines(w);
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

}  // namespace

TEST(Inbox, StationStartedByEnterPlaysInTheFrameItsStreamOpens) {
    test::ConnScript script;
    script.audio = test::mp3_tone(440);
    script.bytes_per_sec = 32000;
    script.loop = true;
    test::StreamServer station({script});

    test::Screen s(1);
    ui::App& app = s.app;
    app.settings.radio_buffer_secs = 1.0f;  // about two seconds of this station
    app.radio_init();
    radio::RadioMeta meta;
    meta.name = "Radio Essai";
    meta.url = station.url();
    meta.codec = "MP3";
    meta.bitrate = 128;
    ui::Track t;
    t.name = meta.name;
    t.source.kind = ui::TrackSource::Radio{meta.url};
    t.id = app.playlist.next_track_id++;
    app.radio.meta[t.id] = meta;
    app.playlist.tracks.push_back(std::move(t));
    const size_t entry = app.playlist.tracks.size() - 1;
    app.playlist.selected = entry;
    s.h.take_wakes();

    s.key(host::Key::Enter);  // nothing else plays, no other window is open
    ASSERT_EQ(app.playlist.radio_pending, entry);
    ASSERT_TRUE(woken_frames_until(s, [&] { return app.playlist.current == entry; }))
        << "the stream's opening never woke the loop";
    EXPECT_EQ(s.rig.eng->loaded, "Radio Essai");
    EXPECT_TRUE(drawn_line(s.main(), "Station : Radio Essai"));
    app.radio_exit();
}

TEST(Inbox, FinishedFolderScanIsTakenWithoutAnotherEvent) {
    test::Screen s(1);
    ui::App& app = s.app;
    app.library = library::Library::open_at(s.rig.dir.path() / "library.sqlite").value();
    test::TempDir music;
    for (const char* name : {"a.mp3", "b.mp3", "c/d.mp3"})
        test::write_file(music.path() / name, "not really audio");
    const auto gen = app.lib.gen;
    s.h.take_wakes();

    app.start_folder_scan(music.path());
    ASSERT_TRUE(app.lib.folder_scan_running);
    ASSERT_TRUE(woken_frames_until(s, [&] { return !app.lib.folder_scan_running; }))
        << "the scan's end never woke the loop";
    EXPECT_GT(app.lib.gen, gen);  // the library view is built again
}

TEST(Inbox, LoudnessResultMarksItsRowWithoutAnotherEvent) {
    test::Screen s(1);
    ui::App& app = s.app;
    auto [tx, rx] = ui::inbox<ui::NormDone>();
    app.norm_rx = std::move(rx);
    app.norm_pool = std::make_unique<ui::NormPool>(1, std::move(tx));
    app.push_tracks(
        {test::fixture("sine440_3s.flac", {"-f", "lavfi", "-i", "sine=frequency=440:duration=3"})});
    const size_t i = app.playlist.tracks.size() - 1;
    const auto id = app.playlist.tracks[i].id;
    s.frame();
    s.h.take_wakes();

    app.ensure_norm_job(i);
    ASSERT_TRUE(app.playback.norm_in_flight.count(id));
    ASSERT_TRUE(woken_frames_until(s, [&] { return app.playlist.measured_ids.count(id) > 0; }))
        << "the measurement never woke the loop";
    EXPECT_TRUE(app.playback.norm_in_flight.empty());
}
