// Listening time, play history and normalisation results as the controller handles them,
// with real stores in a temporary folder.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "history.h"
#include "library.h"
#include "listen.h"
#include "pools.h"
#include "ui/rig.h"
#include "util/file_writer.h"

using test::Rig;

namespace {

void open_stores(Rig& r) {
    r.app.history = history::History::open_at(r.home.path() / "history.sqlite").value();
    r.app.listen = listening::Listen::open_at(r.home.path() / "listen.sqlite").value();
}

}  // namespace

TEST(Listening, HistoryOncePerPlayAndSecondsToTheRightKey) {
    Rig r;
    open_stores(r);
    r.app.settings.history_min_secs = 15.0f;
    r.play(0);
    r.run(14.0);
    EXPECT_EQ(r.app.history->count().value(), 0);
    r.run(6.0);  // 20 s into a
    r.settle();
    EXPECT_TRUE(r.app.playback.hist_dirty);
    EXPECT_EQ(r.app.history->count().value(), 1);
    EXPECT_NEAR(r.app.playback.listen_unflushed, 20.0, 0.2);

    const std::string a = *r.app.listen_key(0), b = *r.app.listen_key(1);
    r.app.start_transition_to(1);  // the load flushes a's 20 s before the key changes
    r.settle();
    EXPECT_NEAR(r.app.playback.listen_map[a], 20.0, 0.2);
    EXPECT_NEAR(r.app.listen->map().value()[a], 20.0, 0.2);
    r.run(35.0);  // the 30-second flush clock runs on across entries; b enters the history once
    r.settle();
    EXPECT_NEAR(r.app.playback.listen_map[b], 10.0, 0.2);
    EXPECT_NEAR(r.app.playback.listen_unflushed, 25.0, 0.2);
    EXPECT_EQ(r.app.history->count().value(), 2);
    r.run(20.0);
    r.settle();
    EXPECT_EQ(r.app.history->count().value(), 2);
    auto rows = r.app.history->list().value();
    EXPECT_EQ(rows[0].path == b || rows[1].path == b, true);
}

TEST(Listening, StationsCountListeningTimeButNeverEnterTheHistory) {
    Rig r(0);
    open_stores(r);
    ui::Track radio;
    radio.name = "FIP";
    radio.source.kind = ui::TrackSource::Radio{"http://radio.example/fip"};
    r.app.playlist.tracks.push_back(radio);
    r.app.playlist.current = 0;
    r.eng->has = true;
    r.app.settings.history_min_secs = 0.0f;
    r.run(10.0);
    EXPECT_EQ(r.app.playback.listening_key, "http://radio.example/fip");
    EXPECT_NEAR(r.app.playback.listen_unflushed, 10.0, 0.2);
    EXPECT_EQ(r.app.history->count().value(), 0);
    r.app.flush_listen();
    r.settle();
    EXPECT_NEAR(r.app.playback.listen_map["http://radio.example/fip"], 10.0, 0.2);
}

// The stores' commits wait for the disk, so the writer thread makes them: the work step only
// queues them and takes their results. Seconds reach the listen map once stored and are
// dropped when the store refuses them; a history mark that fails is tried again, unless its
// play is over.
TEST(Listening, StoreWritesAreQueuedAndTheirResultsTakenByTheWorkStep) {
    Rig r;
    open_stores(r);
    auto drop = [&](const char* file, const char* table) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((r.home.path() / file).c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, (std::string("DROP TABLE ") + table).c_str(), nullptr, nullptr,
                               nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    };
    r.app.settings.history_min_secs = 15.0f;
    r.play(0);
    const std::string a = *r.app.listen_key(0);
    r.run(16.0);
    EXPECT_TRUE(r.app.playback.history_written);  // queued
    r.app.flush_listen();
    util::file_writer().flush();
    EXPECT_EQ(r.app.playback.listen_map.count(a), 0u);  // stored, not yet taken
    EXPECT_FALSE(r.app.playback.hist_dirty);
    r.app.take_store_replies();
    EXPECT_NEAR(r.app.playback.listen_map[a], 16.0, 0.2);
    EXPECT_TRUE(r.app.playback.hist_dirty);
    EXPECT_EQ(r.app.history->count().value(), 1);

    drop("listen.sqlite", "listen");
    drop("history.sqlite", "history");
    r.app.playback.hist_dirty = false;
    r.play(1);
    r.run(16.0);
    r.app.flush_listen();
    r.settle();
    EXPECT_EQ(r.app.playback.listen_map.count(*r.app.listen_key(1)), 0u);
    EXPECT_FALSE(r.app.playback.history_written);  // failed: tried again on the next step
    EXPECT_FALSE(r.app.playback.hist_dirty);
    r.run(0.05);
    EXPECT_TRUE(r.app.playback.history_written);
    // The play ends before its failure is known: the next play's mark stays.
    r.play(2);
    r.app.playback.history_written = true;
    r.settle();
    EXPECT_TRUE(r.app.playback.history_written);
}

TEST(Normalisation, ResultsReachThePlayingEntryOrTheCrossfade) {
    Rig r;
    r.app.settings.transition = ui::TransitionMode::CROSSFADE;
    r.play(0);
    const uint64_t a = r.app.playlist.tracks[0].id, b = r.app.playlist.tracks[1].id,
                   c = r.app.playlist.tracks[2].id;
    r.app.playback.norm_in_flight = {a, b, c};
    ui::NormDone late{{}, {c}, {c}, c, 0.25f};  // the user moved on: stored, not applied
    r.app.on_norm_done(late);
    EXPECT_EQ(r.eng->gain, 1.0f);
    EXPECT_TRUE(r.app.playlist.measured_ids.count(c));
    r.app.on_norm_done({{}, {a}, {a}, a, 0.5f});
    EXPECT_EQ(r.eng->gain, 0.5f);
    EXPECT_EQ(r.eng->volume, 1.0f);
    r.app.next_track();
    r.app.on_norm_done({{}, {b}, {b}, b, 0.75f});
    EXPECT_EQ(r.eng->xgain, 0.75f);
    EXPECT_TRUE(r.app.playback.norm_in_flight.empty());
    r.app.settings.normalize = false;
    r.app.playback.norm_in_flight = {a};
    r.app.on_norm_done({{}, {a}, {a}, a, 0.1f});
    EXPECT_TRUE(r.app.playback.norm_in_flight.empty());
    EXPECT_EQ(r.eng->gain, 0.5f);
}

TEST(Normalisation, GainFromTagsByMode) {
    Rig r;
    auto& t = r.app.playlist.tracks[0];
    t.rg_track = -6.0f;
    EXPECT_NEAR(*r.app.resolve_gain(0, nullptr), 0.50119f, 1e-5);
    r.app.settings.norm_mode = 1;  // album mode ignores the track tag; no album, no stored loudness
    EXPECT_FALSE(r.app.resolve_gain(0, nullptr));
    t.rg_album = 6.0f;
    EXPECT_NEAR(*r.app.resolve_gain(0, nullptr), 1.99526f, 1e-4);
    r.app.settings.normalize = false;
    EXPECT_FALSE(r.app.resolve_gain(0, nullptr));
    r.play(0);
    r.eng->gain = 0.3f;
    r.app.apply_current_norm();
    EXPECT_EQ(r.eng->gain, 1.0f);
}

TEST(Normalisation, OneMeasurementPerEntryInFlight) {
    Rig r;
    auto [tx, rx] = ui::inbox<ui::NormDone>();
    r.app.norm_pool = std::make_unique<ui::NormPool>(1, tx);
    r.app.norm_rx = rx;
    r.app.ensure_norm_job(0);
    r.app.ensure_norm_job(0);
    EXPECT_EQ(r.app.playback.norm_in_flight, std::set<uint64_t>{r.app.playlist.tracks[0].id});
    auto done = r.app.norm_rx.recv_for(std::chrono::seconds(20));
    ASSERT_TRUE(done);
    EXPECT_FALSE(r.app.norm_rx.try_recv());  // one job only
    r.app.on_norm_done(*done);
    EXPECT_TRUE(r.app.playback.norm_in_flight.empty());

    r.app.norm_pool.reset();  // no pool: nothing stays in flight
    r.app.ensure_norm_job(1);
    EXPECT_TRUE(r.app.playback.norm_in_flight.empty());
}

// Measured loudness is written on the writer thread; until then the entry's loudness comes
// from the queued value, so an entry played at once is neither measured again nor left
// without its gain. A refused write leaves the store's answer (none: measured again).
TEST(Normalisation, QueuedLoudnessAnswersUntilItsWriteLands) {
    Rig r(0);
    r.app.library = library::Library::open_at(r.home.path() / "library.sqlite").value();
    r.app.push_tracks({r.file("a.mp3"), r.file("b.mp3")});
    r.settle();
    const std::string a = r.app.playlist.tracks[0].source.file()->string(),
                      b = r.app.playlist.tracks[1].source.file()->string();
    const uint64_t ida = r.app.playlist.tracks[0].id, idb = r.app.playlist.tracks[1].id;
    auto done = [](const std::string& path, uint64_t id, double lufs) {
        ui::NormDone d;
        d.store.push_back({path, 0, -1, loudness::Loudness{lufs, 0.5}});
        d.measured = d.members = {id};
        d.target = id;
        return d;
    };
    {
        test::WriterHold hold;
        r.app.on_norm_done(done(a, ida, -14.0));
        EXPECT_FALSE(r.app.library->get_loudness(a));  // still queued
        ASSERT_TRUE(r.app.track_loudness(0));
        EXPECT_EQ(r.app.track_loudness(0)->integrated, -14.0);
    }
    r.settle();
    EXPECT_TRUE(r.app.playback.loudness_queued.empty());
    EXPECT_EQ(r.app.library->get_loudness(a)->first, -14.0);

    ASSERT_TRUE(r.app.library->with_db([](library::Library::Db& db) {
        return db.exec(
            "CREATE TRIGGER no_update BEFORE UPDATE ON tracks "
            "BEGIN SELECT RAISE(ABORT, 'refusée'); END");
    }));
    r.app.on_norm_done(done(b, idb, -20.0));
    EXPECT_TRUE(r.app.track_loudness(1));
    r.settle();
    EXPECT_FALSE(r.app.track_loudness(1));
    EXPECT_TRUE(r.app.playback.loudness_queued.empty());
}

// The files added to the playlist are registered with the library store on the writer
// thread. Registrations still queued when the application object goes keep the store open
// and all land.
TEST(Normalisation, RegistrationsQueuedAtCloseAllLand) {
    test::TempDir dir;
    const auto db = dir.path() / "library.sqlite";
    std::vector<std::filesystem::path> paths;
    for (int k = 0; k < 50; ++k) {
        paths.push_back(dir.path() / ("t" + std::to_string(k) + ".mp3"));
        test::write_file(paths.back(), "not really audio");
    }
    {
        test::WriterHold hold;
        auto app = std::make_unique<ui::App>();
        app->library = library::Library::open_at(db).value();
        app->register_orphans(paths, std::vector<loudness::TagsMeta>(paths.size()));
        EXPECT_EQ(app->library->count().value().total, 0);  // queued
        app.reset();
    }  // the writer is let go once the application object is gone
    util::file_writer().flush();
    auto lib = library::Library::open_at(db).value();
    EXPECT_EQ(lib->count().value().total, 50);
    EXPECT_TRUE(lib->get_tags(paths[49].string()));
}
