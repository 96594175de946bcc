// Library and history window frames (work step and drawing step, no GPU) over a store of
// 100,000 tracks with its browse index installed: the ARTIST artist level (about 7,000
// artists), an ARBO folder of 10,000 files scrolled to its middle, an album; sending 1,000
// paths to the playlist; the history window with 10,000 rows, and its rebuild.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <sqlite3.h>

#include "../tests/ui/fake_backend.h"
#include "bench_home.h"
#include "history.h"
#include "host/host.h"
#include "library.h"
#include "ui/app.h"
#include "ui/main_window.h"
#include "util/sqlite.h"

namespace {

namespace fs = std::filesystem;

constexpr int kTracks = 100'000;
constexpr int kArtists = 7'000;

// Albums of 10 tracks (album i / 10), each by one artist (album % kArtists).
int artist_of(int i) {
    return i / 10 % kArtists;
}

// 10,000 files in /music/big, the rest in album folders.
std::string track_path(int i) {
    if (i < 10'000) return fmt::format("/music/big/{:05} big.mp3", i);
    return fmt::format("/music/a{:04}/b{:05}/{:02} t.mp3", artist_of(i), i / 10, i % 10);
}

struct Bench {
    bench::TempHome home;
    ui::App app;
    host::Headless h;

    Bench() : h({900, 700}, fonts()) {
        app.player = std::make_unique<test::FakeBackend>();
        app.library = library::Library::open_at(home.dir / "library.sqlite").value();
        (void)app.library->with_db([](library::Library::Db& db) {
            (void)db.exec("BEGIN");
            auto st = db.prepare(
                "INSERT INTO tracks(path, name, artist, album, title, track_no, integrated, "
                "true_peak, duration) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0.9, 200)");
            for (int i = 0; i < kTracks; ++i) {
                std::string p = track_path(i);
                st->reset();
                (void)st->bind_all(p, fs::path(p).filename().string(),
                                   fmt::format("Artist {:04}", artist_of(i)),
                                   fmt::format("Album {:05}", i / 10), fmt::format("Title {}", i),
                                   std::to_string(i % 10 + 1), -14.0 - (i % 9));
                (void)st->run();
            }
            return db.exec("COMMIT");
        });
        app.win(ui::Win::Library).open = true;
        settle();
    }
    static host::FontOptions fonts() {
        host::FontOptions f;
        f.fonts = ui::app_fonts();
        return f;
    }
    void frame() {
        h.frame([&](host::Frame& f) {
            app.logic(f);
            app.ui(f);
        });
    }
    // Frames until the index in flight is installed.
    void settle() {
        for (int k = 0; k < 20'000 && (app.lib.dirty || app.lib.building); ++k) {
            frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        frame();
    }
    // Scrolls the library list to the middle of its rows.
    void scroll_middle() {
        if (host::Window* w = h.window("Kavri-library")) {
            ImGuiContext* prev = ImGui::GetCurrentContext();
            ImGui::SetCurrentContext(w->context());
            for (ImGuiWindow* win : ImGui::GetCurrentContext()->Windows)
                if (std::string_view(win->Name).find("kavri_library_scroll") !=
                    std::string_view::npos)
                    win->ScrollTarget.y = win->ScrollMax.y * 0.5f + 1.0f;
            ImGui::SetCurrentContext(prev);
        }
        frame();
        frame();
    }
};

void BM_LibraryFrame_ArtistLevel(benchmark::State& state) {
    Bench b;
    b.app.lib.mode = ui::LibMode::Artist;
    b.frame();
    if (b.app.lib.rows.size() != kArtists) state.SkipWithError("the artists are not all there");
    for (auto _ : state)
        b.frame();
    state.counters["rows"] = double(b.app.lib.rows.size());
}
BENCHMARK(BM_LibraryFrame_ArtistLevel)->Unit(benchmark::kMillisecond);

void BM_LibraryFrame_Folder10kMiddle(benchmark::State& state) {
    Bench b;
    b.app.lib_navigate(ui::NavFolder{{"", "music", "big"}});
    b.frame();
    if (b.app.lib.rows.size() != 10'000) state.SkipWithError("the folder is not in the store");
    b.scroll_middle();
    for (auto _ : state)
        b.frame();
    state.counters["rows"] = double(b.app.lib.rows.size());
}
BENCHMARK(BM_LibraryFrame_Folder10kMiddle)->Unit(benchmark::kMillisecond);

void BM_LibraryFrame_Album(benchmark::State& state) {
    Bench b;
    b.app.lib.mode = ui::LibMode::Artist;
    // Album 7123 holds tracks 71,230 to 71,239, all by artist 7123 % kArtists = 123.
    b.app.lib_navigate(ui::NavArtist{"Artist 0123"});
    b.app.lib_navigate(ui::NavAlbum{"Album 07123"});
    b.frame();
    if (b.app.lib.rows.size() != 10) state.SkipWithError("the album is not in the store");
    for (auto _ : state)
        b.frame();
    state.counters["rows"] = double(b.app.lib.rows.size());
}
BENCHMARK(BM_LibraryFrame_Album)->Unit(benchmark::kMillisecond);

// The frame that installs a freshly built index. The build runs as the window starts it: on
// a thread of its own (whose memory the UI thread never touches), before the timed frame.
// The status line's counts come with the index.
void BM_LibraryFrame_InstallIndex(benchmark::State& state) {
    Bench b;
    b.app.lib.mode = ui::LibMode::Artist;
    b.frame();
    for (auto _ : state) {
        state.PauseTiming();
        b.app.lib_change_mark();
        auto [tx, rx] = ui::inbox<ui::BrowseBuilt>();
        std::thread([&, view = b.app.rows_key_now(), tx = std::move(tx)]() mutable {
            ui::App::lib_browse_spawn_build(b.app.library, b.app.lib.gen, std::move(view),
                                            std::move(tx));
        }).join();
        b.app.lib.build_rx = std::move(rx);
        b.app.lib.building = true;
        state.ResumeTiming();
        b.frame();  // takes it in and draws from it
    }
    if (b.app.lib.dirty) state.SkipWithError("the index was not installed");
    state.counters["tracks"] = double(b.app.lib.index->size());
    state.counters["rows"] = double(b.app.lib.rows.size());
}
BENCHMARK(BM_LibraryFrame_InstallIndex)->Unit(benchmark::kMillisecond)->Iterations(10);

// The frame after a change mark (a gain scan makes one at most twice a second). The rebuild,
// and the counts of the status line with it, run off the UI thread.
void BM_LibraryFrame_AfterChangeMark(benchmark::State& state) {
    Bench b;
    b.app.lib.mode = ui::LibMode::Artist;
    b.frame();
    for (auto _ : state) {
        state.PauseTiming();
        b.app.lib_change_mark();
        b.app.lib.building = true;  // as if a build were under way: none is started here
        state.ResumeTiming();
        b.frame();
        state.PauseTiming();
        b.app.lib.building = false;
        b.app.lib.dirty = false;
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LibraryFrame_AfterChangeMark)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_PushLibTracks1000(benchmark::State& state) {
    Bench b;
    std::vector<std::string> paths;
    for (int i = 0; i < 1000; ++i)
        paths.push_back(track_path(20'000 + i * 7));
    for (auto _ : state) {
        b.app.push_lib_tracks(paths);
        state.PauseTiming();
        b.app.playlist.tracks.clear();
        b.app.playlist_changed();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PushLibTracks1000)->Unit(benchmark::kMillisecond)->Iterations(10);

struct HistBench : Bench {
    HistBench() {
        app.win(ui::Win::Library).open = false;
        app.history = history::History::open_at(home.dir / "history.sqlite").value();
        // One transaction on a connection of its own (a commit per play is 10,000 syncs).
        auto db = util::sqlite::Db::open(home.dir / "history.sqlite").value();
        (void)db.exec("BEGIN");
        for (int i = 0; i < 10'000; ++i) {
            (void)db.run("INSERT INTO history(path, played_at) VALUES (?1, ?2)", track_path(i * 9),
                         int64_t{2'000'000'000} - i * 60);
        }
        (void)db.exec("COMMIT");
        app.win(ui::Win::History).open = true;
        app.playback.hist_dirty = true;
        frame();
        frame();
    }
};

void BM_HistoryFrame10k(benchmark::State& state) {
    HistBench b;
    for (auto _ : state)
        b.frame();
    state.counters["rows"] = double(b.app.hist.rows.size());
}
BENCHMARK(BM_HistoryFrame10k)->Unit(benchmark::kMillisecond);

// pages_read: library store pages read from the file per rebuild (SQLite's page cache misses).
void BM_HistoryRebuild10k(benchmark::State& state) {
    HistBench b;
    auto page_misses = [&] {
        int now = 0, high = 0;
        (void)b.app.library->with_db([&](library::Library::Db& db) {
            return sqlite3_db_status(db.raw(), SQLITE_DBSTATUS_CACHE_MISS, &now, &high, 1);
        });
        return now;
    };
    (void)page_misses();
    for (auto _ : state) {
        b.app.playback.hist_dirty = true;
        benchmark::DoNotOptimize(b.app.history_rows().size());
    }
    state.counters["pages_read"] = double(page_misses()) / double(state.iterations());
    state.counters["rows"] = double(b.app.hist.rows.size());
}
BENCHMARK(BM_HistoryRebuild10k)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
