// The library window's logic without drawing: index rebuilds, rows, selection, sending,
// toolbar actions and the background jobs, with a real store, fake pools and a clock the
// test moves.

#include <gtest/gtest.h>

#include <imgui.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <set>
#include <thread>

#include "dlog.h"
#include "library.h"
#include "pools.h"
#include "support.h"
#include "ui/app.h"
#include "ui/drawn.h"
#include "ui/library_window.h"
#include "ui/rig.h"
#include "ui/screen.h"
#include "util/file_writer.h"

namespace fs = std::filesystem;
using ui::LibMode;

namespace {

struct LibRig {
    test::Rig rig{0};
    ui::App& app = rig.app;
    test::TempDir music;
    int64_t ms = 1'000'000;

    LibRig() {
        app.library = library::Library::open_at(rig.dir.path() / "library.sqlite").value();
        app.lib.clock_ms = [this] { return ms; };
    }
    void sql(const std::string& text) {
        auto st =
            app.library->with_db([&](library::Library::Db& db) { return db.exec(text.c_str()); });
        ASSERT_TRUE(st) << st.error();
    }
    // Rows of the current view once the index in flight has arrived.
    const std::vector<ui::ViewRow>& settle() {
        app.lib_view_rows();
        for (int k = 0; k < 500 && app.lib.building; ++k) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            app.take_lib_index();
        }
        return app.lib_view_rows();
    }
    std::vector<std::string> labels() {
        std::vector<std::string> out;
        for (const auto& r : settle()) {
            if (auto* n = std::get_if<ui::NavRow>(&r))
                out.push_back(n->label + "|" + std::to_string(n->count));
            else
                out.push_back(std::get<ui::TrackViewRow>(r).name);
        }
        return out;
    }
    // A pool whose work waits until released, so results arrive when the test says.
    void fake_pool(std::function<ui::LibScanDone(std::string&)> work) {
        auto [tx, rx] = ui::inbox<ui::LibScanDone>();
        app.lib_rx = std::move(rx);
        app.lib_pool = std::make_unique<ui::LibPool>(1, std::move(tx), std::move(work));
    }
    std::string file(const std::string& rel) {
        fs::path p = music.path() / rel;
        test::write_file(p, "x");
        return p.string();
    }
};

std::vector<std::string> log_lines(const std::string& needle) {
    std::vector<std::string> out;
    for (auto& l : dlog::lines())
        if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
}

// Opens the library window and draws frames until its first index is in.
host::Window& open_library_window(test::Screen& s) {
    ui::App& app = s.app;
    app.win(ui::Win::Library).open = true;
    for (int k = 0; k < 400 && (app.lib.dirty || app.lib.building); ++k) {
        s.frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    s.frame();
    return *s.h.window("Kavri-library");
}

struct LogOn {
    LogOn() {
        dlog::init();
        dlog::clear();
        dlog::set_enabled(true);
    }
    ~LogOn() { dlog::set_enabled(false); }
};

}  // namespace

TEST(LibraryWindow, IndexBuildsOnceAndDropsStaleResults) {
    LibRig r;
    r.sql("INSERT INTO tracks(path, artist) VALUES ('/m/a.mp3', 'A')");
    // The first frame starts exactly one build; until it arrives the view is empty.
    EXPECT_TRUE(r.app.lib_view_rows().empty());
    EXPECT_TRUE(r.app.lib.building);
    uint64_t gen = r.app.lib.gen;
    r.app.lib_view_rows();
    EXPECT_EQ(r.app.lib.gen, gen);

    // Two change marks during the build: its result is dropped and one more build starts.
    r.sql("INSERT INTO tracks(path, artist) VALUES ('/m/b.mp3', 'B')");
    r.app.lib_change_mark();
    r.app.lib_change_mark();
    for (int k = 0; k < 500 && r.app.lib.building; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        r.app.take_lib_index();
    }
    EXPECT_TRUE(r.app.lib.dirty);
    EXPECT_EQ(r.app.lib.index->size(), 0u);
    EXPECT_EQ(r.labels(), (std::vector<std::string>{"/|2"}));
    EXPECT_FALSE(r.app.lib.dirty);

    // A failed listing is tried again a second later (or at the next change mark).
    r.sql("ALTER TABLE tracks RENAME TO gone");
    r.app.lib_change_mark();
    r.settle();
    EXPECT_TRUE(r.app.lib.dirty);
    EXPECT_FALSE(r.app.lib.building);
    r.app.lib_view_rows();
    EXPECT_FALSE(r.app.lib.building);  // not before a second has passed
    r.sql("ALTER TABLE gone RENAME TO tracks");
    r.ms += 1001;
    r.settle();
    EXPECT_FALSE(r.app.lib.dirty);

    // Without a store nothing is built and every view is empty.
    LibRig none;
    none.app.library.reset();
    EXPECT_TRUE(none.app.lib_view_rows().empty());
    EXPECT_FALSE(none.app.lib.building);
}

// The build thread also makes the rows of the view that was open when it started: installing
// the index then only swaps them in. A view left during the build gets its own rows.
TEST(LibraryWindow, InstalledIndexBringsTheRowsOfTheOpenView) {
    LibRig r;
    r.sql(R"(INSERT INTO tracks(path, artist, album) VALUES ('/m/a.mp3', 'A', 'X'),
             ('/m/b.mp3', 'B', 'Y'), ('/m/c.mp3', 'B', 'Z'))");
    r.app.lib.mode = ui::LibMode::Artist;
    EXPECT_EQ(r.labels(), (std::vector<std::string>{"A|1", "B|2"}));

    auto install = [&] {
        for (int k = 0; k < 500 && r.app.lib.building; ++k) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            r.app.take_lib_index();
        }
    };
    // Same view: the rows arrive with the index, before any frame computes them.
    r.sql("INSERT INTO tracks(path, artist) VALUES ('/m/d.mp3', 'C')");
    r.app.lib_change_mark();
    r.app.lib_view_rows();  // starts the build
    install();
    ASSERT_FALSE(r.app.lib.dirty);
    ASSERT_TRUE(r.app.lib.rows_key);
    EXPECT_EQ(*r.app.lib.rows_key, r.app.rows_key_now());
    EXPECT_EQ(r.app.lib.rows.size(), 3u);

    // The user opens an artist while the index is built: the ready rows are for another view.
    r.sql("INSERT INTO tracks(path, artist, album) VALUES ('/m/e.mp3', 'B', 'W')");
    r.app.lib_change_mark();
    r.app.lib_view_rows();
    r.app.lib_navigate(ui::NavArtist{"B"});
    install();
    EXPECT_EQ(r.labels(), (std::vector<std::string>{"W|1", "Y|1", "Z|1"}));
    EXPECT_EQ(r.app.lib_view_tracks().size(), 0u);
    r.app.lib_navigate(ui::NavAlbum{"W"});
    EXPECT_EQ(r.app.lib_view_tracks(), (std::vector<std::string>{"/m/e.mp3"}));
}

TEST(LibraryWindow, RowsOfEachModeAndLevel) {
    LibRig r;
    r.sql(R"(INSERT INTO tracks(path, name, artist, album, title, track_no, integrated) VALUES
        ('/m/x/1.mp3', '1.mp3', 'ABBA', 'Gold', 'Waterloo', '2', -18.3),
        ('/m/x/2.mp3', '2.mp3', 'Abba', 'Gold', 'SOS', '1', NULL),
        ('/m/y/3.mp3', '3.mp3', '', '', 'Nameless', '', NULL),
        ('/m/top.mp3', 'top.mp3', 'Zappa', 'Apostrophe', 'Cosmik', '3', NULL))");
    EXPECT_EQ(r.labels(), (std::vector<std::string>{"/|4"}));
    r.app.lib_navigate(ui::NavFolder{{""}});
    EXPECT_EQ(r.labels(), (std::vector<std::string>{"m|4"}));
    r.app.lib_navigate(ui::NavFolder{{"", "m"}});
    EXPECT_EQ(r.labels(), (std::vector<std::string>{"x|2", "y|1", "top.mp3"}));
    r.app.lib_navigate(ui::NavFolder{{"", "m", "gone"}});
    EXPECT_TRUE(r.labels().empty());

    r.app.lib.mode = LibMode::Artist;
    r.app.clear_lib_nav();
    r.app.settings.lang = 1;
    EXPECT_EQ(r.labels(), (std::vector<std::string>{"ABBA|2", "Zappa|1", "(unknown)|1"}));
    r.app.settings.lang = 0;
    EXPECT_EQ(r.labels(), (std::vector<std::string>{"ABBA|2", "Zappa|1", "(inconnu)|1"}));
    r.app.lib_navigate(ui::NavArtist{""});
    EXPECT_EQ(r.labels(), (std::vector<std::string>{"(sans album)|1"}));
    r.app.lib_navigate(ui::NavArtist{"abba"});  // found whatever the case
    EXPECT_EQ(r.labels(), (std::vector<std::string>{"Gold|2"}));
    r.app.lib_navigate(ui::NavAlbum{"GOLD"});
    const auto& rows = r.settle();
    ASSERT_EQ(rows.size(), 2u);
    const auto& first = std::get<ui::TrackViewRow>(rows[0]);
    EXPECT_EQ(first.name, "SOS");
    EXPECT_EQ(first.number, "1");
    EXPECT_EQ(first.artist, "");
    const auto& second = std::get<ui::TrackViewRow>(rows[1]);
    EXPECT_EQ(second.lufs, -18.3);
    EXPECT_EQ(r.app.lib_view_tracks(), (std::vector<std::string>{"/m/x/2.mp3", "/m/x/1.mp3"}));

    // Back: album → artist → artists, the selection emptied each time.
    r.app.lib.sel = {"/m/x/2.mp3"};
    r.app.lib_back();
    EXPECT_FALSE(r.app.lib.album);
    EXPECT_TRUE(r.app.lib.sel.empty());
    r.app.lib_back();
    r.app.lib.sel = {"x"};
    r.app.lib_back();  // nothing to go back to: the selection is still emptied
    EXPECT_TRUE(r.app.lib.sel.empty());
    r.app.lib.mode = LibMode::Arbo;
    r.app.clear_lib_nav();
    r.app.lib.sel = {"x"};
    r.app.lib_back();  // at the folder root nothing changes
    EXPECT_EQ(r.app.lib.sel.size(), 1u);
}

TEST(LibraryWindow, ClickRules) {
    LibRig r;
    const std::vector<std::string> v = {"a", "b", "c", "d", "e", "f"};
    struct Step {
        size_t index;
        bool ctrl, shift;
        std::set<std::string> sel;
        std::optional<std::string> anchor;
    };
    const Step steps[] = {
        {3, false, true, {"d"}, "d"},            // Shift without anchor: a plain click
        {1, false, true, {"b", "c", "d"}, "d"},  // range from the anchor
        {5, false, true, {"d", "e", "f"}, "d"},  // replaced, the anchor stays
        {4, true, false, {"d", "f"}, "d"},       // Ctrl toggles off
        {0, true, false, {"a", "d", "f"}, "d"},  // and on
        {2, false, true, {"c", "d"}, "d"},       // Shift ranges from the anchor before Ctrl
        {2, false, false, {"c"}, "c"},           // plain click
    };
    for (const auto& s : steps) {
        r.app.lib_apply_click(s.index, v[s.index], v, s.ctrl, s.shift);
        EXPECT_EQ(std::set<std::string>(r.app.lib.sel.begin(), r.app.lib.sel.end()), s.sel)
            << s.index;
        EXPECT_EQ(r.app.lib.anchor, s.anchor);
    }
    // An anchor that is not visible: Shift acts as a plain click.
    r.app.lib.anchor = "hidden";
    r.app.lib_apply_click(4, "e", v, false, true);
    EXPECT_EQ(r.app.lib.anchor, "e");
    EXPECT_EQ(r.app.lib.sel.size(), 1u);
}

TEST(LibraryWindow, SendingToThePlaylist) {
    LibRig r;
    std::string a = r.file("a.mp3"), b = r.file("b.mp3"), c = r.file("c.mp3");
    r.sql(fmt::format(R"(INSERT INTO tracks(path, name, artist, title, duration, integrated,
        true_peak) VALUES ('{}', 'a.mp3', 'Art', 'Tit', 12.5, -14, 0.9), ('{}', 'b.mp3', '', '', NULL,
        NULL, NULL))",
                      a, b));
    r.app.lib.sel = {b, a};
    // PLAY sends in view order and starts the new entry of the first path.
    r.app.send_selected_to_player({a, c, b});
    ASSERT_EQ(r.app.playlist.tracks.size(), 2u);
    EXPECT_EQ(r.app.playlist.tracks[0].artist, "Art");
    EXPECT_EQ(r.app.playlist.tracks[0].duration, 12.5);
    EXPECT_EQ(r.app.playlist.tracks[0].name, "a.mp3");
    EXPECT_TRUE(r.app.playlist.measured_ids.contains(r.app.playlist.tracks[0].id));
    EXPECT_FALSE(r.app.playlist.measured_ids.contains(r.app.playlist.tracks[1].id));
    EXPECT_EQ(r.app.playlist.current, 0u);
    // Again: appended again, and the new entry starts, not the old one.
    r.app.send_selected_to_player({a, c, b});
    EXPECT_EQ(r.app.playlist.tracks.size(), 4u);
    EXPECT_EQ(r.app.playlist.current, 2u);
    // A double click while an entry plays only appends.
    r.rig.eng->has = true;
    r.rig.eng->stopped = false;
    r.app.send_one_queued(c);
    EXPECT_EQ(r.app.playlist.tracks.size(), 5u);
    EXPECT_EQ(r.app.playlist.current, 2u);
    // Nothing playing: the appended entry starts.
    r.rig.eng->stopped = true;
    r.app.send_one_queued(c);
    EXPECT_EQ(r.app.playlist.current, 5u);
    // A busy store never delays sending: entries without tags.
    {
        std::latch held(1), release(1);
        std::thread t([&] {
            r.app.library->with_db([&](library::Library::Db&) {
                held.count_down();
                release.wait();
                return 0;
            });
        });
        held.wait();
        r.app.push_lib_tracks({a});
        release.count_down();
        t.join();
    }
    EXPECT_FALSE(r.app.playlist.tracks.back().artist);
    EXPECT_EQ(r.app.playlist.tracks.back().name, "a.mp3");
}

TEST(LibraryWindow, ToolbarActions) {
    LibRig r;
    std::string a1 = r.file("one/a.mp3"), a2 = r.file("one/b.mp3"), s1 = r.file("one/sub/c.mp3"),
                o1 = r.file("two/d.mp3");
    ASSERT_TRUE(r.app.library->add_folder(r.music.path()));
    ASSERT_TRUE(r.app.library->set_loudness(o1, {-10, 0.5}));
    // The status line's counts come with the index, never from the store on this thread.
    EXPECT_EQ(r.app.lib_count(), std::nullopt);
    r.settle();
    EXPECT_EQ(r.app.lib_count(), (std::pair<uint64_t, uint64_t>{4, 1}));

    // REMOVE of two files of one folder removes that folder (with its sub-folder) once.
    r.app.lib.sel = {a1, a2};
    uint64_t gen = r.app.lib.gen;
    r.app.lib_remove_selected();
    EXPECT_TRUE(r.app.lib.sel.empty());
    EXPECT_EQ(r.app.lib.gen, gen + 1);
    // The old counts stay shown until the next index arrives with the new ones.
    EXPECT_EQ(r.app.lib_count(), (std::pair<uint64_t, uint64_t>{4, 1}));
    r.settle();
    EXPECT_EQ(r.app.lib_count(), (std::pair<uint64_t, uint64_t>{1, 1}));

    // CONFIRM stays armed while the store is busy, then clears every loudness.
    r.app.lib_clear_gain_click();
    EXPECT_TRUE(r.app.lib.clear_armed);
    {
        std::latch held(1), release(1);
        std::thread t([&] {
            r.app.library->with_db([&](library::Library::Db&) {
                held.count_down();
                release.wait();
                return 0;
            });
        });
        held.wait();
        r.app.lib_clear_gain_click();
        EXPECT_TRUE(r.app.lib.clear_armed);
        release.count_down();
        t.join();
    }
    r.app.lib_clear_gain_click();
    EXPECT_FALSE(r.app.lib.clear_armed);
    r.settle();
    EXPECT_EQ(r.app.lib_count(), (std::pair<uint64_t, uint64_t>{1, 0}));
    (void)s1;
}

TEST(LibraryWindow, GainScanStopAndThrottles) {
    LogOn log;
    LibRig r;
    std::atomic<bool> open{false};
    r.fake_pool([&](std::string& p) {
        while (!open)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return ui::LibScanDone{p, loudness::Loudness{-20.0, 0.5}};
    });
    // Everything measured: SCAN GAIN does nothing.
    r.sql("INSERT INTO tracks(path, integrated, true_peak) VALUES ('/m/done.mp3', -10, 0.5)");
    EXPECT_TRUE(r.app.start_lib_scan());
    EXPECT_FALSE(r.app.lib.scan_running);
    EXPECT_TRUE(log_lines("scan gains").empty());

    r.sql(R"(WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 5)
             INSERT INTO tracks(path) SELECT '/m/' || i || '.mp3' FROM n)");
    ASSERT_TRUE(r.app.start_lib_scan());
    EXPECT_TRUE(r.app.lib.scan_running);
    EXPECT_EQ(r.app.lib.scan_total, 6u);
    // STOP: the queue is emptied, the note is shown.
    r.app.stop_lib_scan();
    EXPECT_TRUE(r.app.lib.scan_stopped);
    EXPECT_FALSE(r.app.lib.scan_running);
    open = true;
    for (int k = 0; k < 400 && r.app.lib.scan_done < 1; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        r.app.take_lib_scan_results();
    }
    EXPECT_LE(r.app.lib.scan_done, 1u);  // at most the job that was running
    // SCAN GAIN again measures what is left, once each, and ends. (While the writer thread
    // commits the last results the store is busy and the scan waits.)
    util::file_writer().flush();
    ASSERT_TRUE(r.app.start_lib_scan());
    EXPECT_FALSE(r.app.lib.scan_stopped);
    uint64_t total = r.app.lib.scan_total;
    EXPECT_GE(total, 5u);
    uint64_t marks = 0, gen = r.app.lib.gen;
    for (int k = 0; k < 2000 && r.app.lib.scan_running; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        r.ms += 100;
        r.app.take_lib_scan_results();
    }
    EXPECT_FALSE(r.app.lib.scan_running);
    EXPECT_EQ(r.app.lib.scan_done, total);
    r.settle();
    EXPECT_EQ(r.app.lib_count(), (std::pair<uint64_t, uint64_t>{7, 7}));
    (void)marks;
    (void)gen;
}

TEST(LibraryWindow, ResultsMarkAndLogAtMostTwiceAndOnceASecond) {
    LogOn log;
    LibRig r;
    auto [tx, rx] = ui::inbox<ui::LibScanDone>();
    r.app.lib_rx = std::move(rx);
    r.app.lib_pool =
        std::make_unique<ui::LibPool>(1, util::Sender<ui::LibScanDone>(), [](std::string& p) {
            return ui::LibScanDone{p, {}};
        });
    r.app.lib.scan_running = true;
    r.app.lib.scan_total = 100;
    r.app.lib.last_mark_ms = r.ms;
    r.app.lib.last_log_ms = r.ms;
    struct Step {
        int64_t advance_ms;
        bool marked, logged;
    };
    const Step steps[] = {{100, false, false}, {400, false, false}, {1, true, false},
                          {500, false, true},  {1, true, false},    {1000, true, true}};
    for (const auto& s : steps) {
        r.ms += s.advance_ms;
        (void)tx.send(ui::LibScanDone{"/m/x.mp3", loudness::Loudness{-10, 0.5}});
        uint64_t gen = r.app.lib.gen;
        size_t lines = log_lines("[perf] scan : ").size();
        r.app.take_lib_scan_results();
        EXPECT_EQ(r.app.lib.gen != gen, s.marked) << s.advance_ms;
        EXPECT_EQ(log_lines("[perf] scan : ").size() != lines, s.logged) << s.advance_ms;
    }
}

TEST(LibraryWindow, FolderScanChainsTheGainScan) {
    LogOn log;
    LibRig r;
    std::atomic<int> measured{0};
    r.fake_pool([&](std::string& p) {
        ++measured;
        return ui::LibScanDone{p, loudness::Loudness{-20.0, 0.5}};
    });
    r.file("a.mp3");
    r.file("b.flac");
    r.app.start_folder_scan(r.music.path());
    EXPECT_TRUE(r.app.lib.folder_scan_running);
    for (int k = 0; k < 1000 && r.app.lib.folder_scan_running; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        r.app.take_folder_scan_msgs();
    }
    EXPECT_EQ(r.app.lib.folder_scan_progress, (std::pair<uint64_t, uint64_t>{2, 2}));
    EXPECT_TRUE(r.app.lib.scan_running);
    EXPECT_EQ(r.app.lib.scan_total, 2u);
    EXPECT_EQ(log_lines("[perf] scan dossier terminé : 2 pistes ajoutées depuis").size(), 1u);

    // An error: logged, no gain scan.
    LibRig e;
    e.fake_pool([](std::string& p) { return ui::LibScanDone{p, {}}; });
    e.app.start_folder_scan(e.music.path() / "missing");
    for (int k = 0; k < 1000 && e.app.lib.folder_scan_running; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        e.app.take_folder_scan_msgs();
    }
    EXPECT_FALSE(e.app.lib.scan_running);
    EXPECT_EQ(log_lines("Library : erreur scan dossier : canonicalize: ").size(), 1u);
}

// Headless frames of the library window: clicks on rows, the right click back and the root
// crumb, with the mouse where the list drew them.
TEST(LibraryWindow, MouseOnRowsAndCrumbs) {
    test::Screen s(0, {900, 600});
    ui::App& app = s.app;
    test::TempDir music;
    app.library = library::Library::open_at(s.rig.dir.path() / "library.sqlite").value();
    for (const char* rel : {"x/1.mp3", "x/2.mp3", "top.mp3"})
        test::write_file(music.path() / rel, "x");
    ASSERT_TRUE(app.library->add_folder(music.path()));
    const std::string top = (music.path() / "top.mp3").string();
    // Open the folder that holds the files directly.
    std::vector<std::string> parts;
    for (const auto& c : fs::path(music.path()))
        parts.push_back(c == "/" ? "" : c.string());
    app.lib_navigate(ui::NavFolder{parts});
    host::Window& w = open_library_window(s);
    // Row height plus the style's vertical item spacing.
    ImGuiContext* prev = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(w.context());
    const float row = 22.0f + ImGui::GetStyle().ItemSpacing.y;
    ImGui::SetCurrentContext(prev);
    auto click = [&](int button, ImVec2 at) {
        s.h.mouse_move(w, at);
        s.frame();
        s.h.mouse_button(w, button, true);
        s.frame();
        s.h.mouse_button(w, button, false);
        s.frame();
    };
    auto row_at = [&](int i) {
        return ImVec2(app.lib.list_min.x + 40, app.lib.list_min.y + row * i + 11);
    };
    ASSERT_EQ(app.lib_view_rows().size(), 2u);  // the folder x, then top.mp3
    // A click on the track row selects it; a double click sends it.
    click(0, row_at(1));
    EXPECT_EQ(app.lib.sel, std::unordered_set<std::string>{top});
    click(0, row_at(1));
    EXPECT_EQ(app.playlist.tracks.size(), 1u);
    // A click on the folder row opens it; a right click below the rows goes back.
    click(0, row_at(0));
    EXPECT_EQ(app.lib.nav.back(), "x");
    EXPECT_TRUE(app.lib.sel.empty());
    click(1, ImVec2(app.lib.list_min.x + 40, app.lib.list_max.y - 10));
    EXPECT_EQ(app.lib.nav, parts);
    // The root crumb stands above the header: the first thing that reacts going up from the
    // list.
    for (float y = app.lib.list_min.y - 2; y > 0 && !app.lib.nav.empty(); y -= 3)
        click(0, ImVec2(16, y));
    EXPECT_TRUE(app.lib.nav.empty());
}

// SCAN GAIN clicked while the store is held (the writer thread committing) starts the scan
// once the store is free, without a second click.
TEST(LibraryWindow, ScanGainClickedWhileTheStoreIsBusyWaitsForIt) {
    test::Screen s(0, {900, 600});
    ui::App& app = s.app;
    app.library = library::Library::open_at(s.rig.dir.path() / "library.sqlite").value();
    ASSERT_TRUE(app.library->with_db([](library::Library::Db& db) {
        return db.exec("INSERT INTO tracks(path) VALUES ('/m/0.mp3'), ('/m/1.mp3')");
    }));
    auto [tx, rx] = ui::inbox<ui::LibScanDone>();
    app.lib_rx = std::move(rx);
    app.lib_pool = std::make_unique<ui::LibPool>(1, std::move(tx), [](std::string& p) {
        return ui::LibScanDone{p, loudness::Loudness{-20.0, 0.5}};
    });
    host::Window& w = open_library_window(s);
    const auto at = test::drawn_centre(w, "SCAN GAIN");
    ASSERT_TRUE(at);
    std::latch held(1), release(1);
    std::thread t([&] {
        app.library->with_db([&](library::Library::Db&) {
            held.count_down();
            release.wait();
            return 0;
        });
    });
    held.wait();
    s.h.mouse_move(w, *at);
    s.frame();
    s.h.mouse_button(w, 0, true);
    s.frame();
    s.h.mouse_button(w, 0, false);
    s.frame();
    EXPECT_FALSE(app.lib.scan_running);
    EXPECT_TRUE(app.lib.scan_due);
    release.count_down();
    t.join();
    s.frame();
    EXPECT_FALSE(app.lib.scan_due);
    EXPECT_EQ(app.lib.scan_total, 2u);
}

namespace {

// The library window with the given folder's tracks open, placed by the window manager at a
// client size in points.
struct LibScreen {
    test::Screen s{0, {600, 500}};
    ui::App& app = s.app;
    test::TempDir music;
    host::Window* w = nullptr;

    explicit LibScreen(const std::vector<std::string>& files) {
        app.library = library::Library::open_at(s.rig.dir.path() / "library.sqlite").value();
        for (const auto& rel : files)
            test::write_file(music.path() / rel, "x");
        EXPECT_TRUE(app.library->add_folder(music.path()));
        app.lib_navigate(ui::NavFolder{folder_parts()});
        w = &open_library_window(s);
    }
    std::vector<std::string> folder_parts() const {
        std::vector<std::string> parts;
        for (const auto& c : fs::path(music.path()))
            parts.push_back(c == "/" ? "" : c.string());
        return parts;
    }
    void place(ImVec2 size) {
        w = s.reopen(ui::Win::Library, size);
        ASSERT_NE(w, nullptr);
        // The window has the size asked for.
        ImGuiContext* prev = ImGui::GetCurrentContext();
        ImGui::SetCurrentContext(w->context());
        EXPECT_NEAR(ImGui::GetIO().DisplaySize.x, size.x, 0.5f);
        ImGui::SetCurrentContext(prev);
    }
    void click(ImVec2 at) {
        s.h.mouse_move(*w, at);
        s.frame();
        s.h.mouse_button(*w, 0, true);
        s.frame();
        s.h.mouse_button(*w, 0, false);
        s.frame();
    }
    std::optional<ImVec2> centre(const std::string& text) { return test::drawn_centre(*w, text); }
};

}  // namespace

// The toolbar's buttons and the rows keep their places while the status items come and go
// (selection count, job progress, a stopped scan, a picker failure) and while STOP and the
// armed CLEAR GAIN come and go: SEL ALL then PLAY, clicked where PLAY was, sends the tracks.
TEST(LibraryWindow, ToolbarAndRowsHoldStillWhileTheStatusChanges) {
    std::vector<std::string> files;
    for (int k = 0; k < 12; ++k)
        files.push_back(fmt::format("{:02}.mp3", k));
    LibScreen l(files);
    for (const uint8_t lang : {uint8_t{0}, uint8_t{1}})
        for (const float width : {360.0f, 420.0f, 520.0f, 640.0f, 800.0f, 1000.0f})
            for (const float scale : {1.0f, 1.5f}) {
                SCOPED_TRACE(testing::Message()
                             << "lang " << int(lang) << ", width " << width << ", scale " << scale);
                l.app.settings.lang = lang;
                l.app.settings.ui_scale = scale;
                l.app.lib.sel.clear();
                l.app.playlist.tracks.clear();
                l.place({width, 420});
                const auto play = l.centre("PLAY"), sel_all = l.centre("SEL ALL");
                const auto repair = l.centre(lang == 1 ? "REPAIR" : "RÉPARER");
                ASSERT_TRUE(play && sel_all && repair);
                const ImVec2 list = l.app.lib.list_min;
                auto unmoved = [&](const char* after) {
                    SCOPED_TRACE(after);
                    const auto p = l.centre("PLAY"), r = l.centre(lang == 1 ? "REPAIR" : "RÉPARER");
                    ASSERT_TRUE(p && r);
                    EXPECT_EQ(p->x, play->x);
                    EXPECT_EQ(p->y, play->y);
                    EXPECT_EQ(r->x, repair->x);
                    EXPECT_EQ(r->y, repair->y);
                    EXPECT_EQ(l.app.lib.list_min.y, list.y);
                };
                l.click({list.x + 40, list.y + 11});
                ASSERT_EQ(l.app.lib.sel.size(), 1u);
                unmoved("one row selected");
                l.click(*sel_all);
                ASSERT_EQ(l.app.lib.sel.size(), files.size());
                unmoved("all selected");
                l.click(*play);
                EXPECT_EQ(l.app.playlist.tracks.size(), files.size());

                l.app.lib.scan_running = l.app.lib.scan_stopped = l.app.lib.clear_armed = true;
                l.app.lib.refresh_running = l.app.lib.folder_scan_running = true;
                l.app.lib.picker_status = "le sélecteur de fichiers a échoué (code 255)";
                l.s.frame();
                unmoved("jobs running, CLEAR GAIN armed, a picker failure");
                EXPECT_TRUE(l.centre("STOP"));
                l.app.lib.scan_running = l.app.lib.scan_stopped = l.app.lib.clear_armed = false;
                l.app.lib.refresh_running = l.app.lib.folder_scan_running = false;
                l.app.lib.picker_status.clear();
            }
}

// Each cell's text stays inside its column, and the root of absolute paths is one "/" in the
// folder breadcrumb.
TEST(LibraryWindow, CellsClippedToTheirColumnsAndOneSlashForTheRoot) {
    const std::string long_name = std::string(60, 'W') + ".mp3";
    LibScreen l({long_name, "sub/a.mp3"});
    l.place({420, 400});
    ImGuiContext* prev = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(l.w->context());
    const ui::LibColumns cols = ui::lib_columns(l.app.lib.list_max.x - l.app.lib.list_min.x);
    ImGui::SetCurrentContext(prev);
    const auto glyphs = test::drawn_glyphs(*l.w);
    const auto name = test::find_drawn(glyphs, "WWWW");
    ASSERT_TRUE(name);
    float right = 0;
    for (const auto& g : glyphs)
        if (g.cp == 'W' && std::abs(g.min.y - name->front().min.y) < 1)
            right = std::max(right, g.max.x);
    EXPECT_LE(right, l.app.lib.list_min.x + cols.name - 4.0f);
    EXPECT_GE(right, l.app.lib.list_min.x + cols.name - 30.0f);

    // Slashes on the breadcrumb's line: the root crumb alone stands for the root.
    auto slashes = [&] {
        const auto g = test::drawn_glyphs(*l.w);
        const auto root = test::find_drawn(g, "LIBRARY");
        EXPECT_TRUE(root);
        int n = 0;
        for (const auto& x : g)
            if (root && x.cp == '/' && std::abs(x.pen.y - root->front().pen.y) < 1) ++n;
        return n;
    };
    struct Case {
        std::vector<std::string> nav;
        int slashes;
    };
    for (const Case& c :
         {Case{{""}, 1}, Case{{"", "m"}, 1}, Case{{"", "m", "x"}, 2}, Case{{"C:", "Music"}, 2}}) {
        l.app.lib.nav = c.nav;
        l.s.frame();
        EXPECT_EQ(slashes(), c.slashes) << c.nav.size() << " components from " << c.nav[0];
    }
}

// A failure of the folder picker reads in the interface's language.
TEST(LibraryWindow, PickerFailureInTheInterfaceLanguage) {
    LibScreen l({"a.mp3"});
    l.app.lib.picker_status =
        "zenity introuvable : installez le paquet zenity pour choisir des "
        "fichiers";
    for (const uint8_t lang : {uint8_t{0}, uint8_t{1}}) {
        l.app.settings.lang = lang;
        l.place({1000, 400});
        const auto glyphs = test::drawn_glyphs(*l.w);
        EXPECT_EQ(test::find_drawn(glyphs, "zenity not found").has_value(), lang == 1);
        EXPECT_EQ(test::find_drawn(glyphs, "zenity introuvable").has_value(), lang == 0);
    }
}

// The list's scroll bar as drawn: a bar 12 points wide at the list's right edge on a faint
// background, its handle in the widget colours at 0.6 opacity at rest and under the pointer,
// opaque while dragged.
TEST(LibraryWindow, ScrollBarAsDrawn) {
    test::Screen s(0, {900, 600});
    ui::App& app = s.app;
    test::TempDir music;
    app.library = library::Library::open_at(s.rig.dir.path() / "library.sqlite").value();
    for (int k = 0; k < 80; ++k)
        test::write_file(music.path() / fmt::format("{:02}.mp3", k), "x");
    ASSERT_TRUE(app.library->add_folder(music.path()));
    std::vector<std::string> parts;
    for (const auto& c : fs::path(music.path()))
        parts.push_back(c == "/" ? "" : c.string());
    app.lib_navigate(ui::NavFolder{parts});
    host::Window& w = open_library_window(s);
    ASSERT_EQ(app.lib_view_rows().size(), 80u);

    // Untextured shapes drawn in the strip at the list's right edge: the bar's background (its
    // faint colour) and the handle within it.
    struct Box {
        float x0 = 1e9f, x1 = -1e9f, y0 = 1e9f, y1 = -1e9f;
        std::vector<ImU32> cols;
        void add(const ImDrawVert& v) {
            x0 = std::min(x0, v.pos.x), x1 = std::max(x1, v.pos.x);
            y0 = std::min(y0, v.pos.y), y1 = std::max(y1, v.pos.y);
            cols.push_back(v.col);
        }
    };
    struct Bar {
        Box bg, grab;
    };
    auto bar = [&] {
        Bar out;
        ImGuiContext* prev = ImGui::GetCurrentContext();
        ImGui::SetCurrentContext(w.context());
        const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
        const ImDrawData* dd = ImGui::GetDrawData();
        for (int l = 0; dd && dd->Valid && l < dd->CmdListsCount; ++l)
            for (const ImDrawVert& v : dd->CmdLists[l]->VtxBuffer) {
                if (v.uv.x != white.x || v.uv.y != white.y || (v.col >> IM_COL32_A_SHIFT) == 0 ||
                    v.pos.x < app.lib.list_max.x - 12.5f || v.pos.x > app.lib.list_max.x + 0.5f ||
                    v.pos.y < app.lib.list_min.y - 0.5f || v.pos.y > app.lib.list_max.y + 0.5f)
                    continue;
                if ((v.col >> IM_COL32_A_SHIFT) == 38)
                    out.bg.add(v);
                else if (v.pos.x > app.lib.list_max.x - 11.5f &&
                         v.pos.x < app.lib.list_max.x - 0.5f)
                    out.grab.add(v);  // inside the bar: the list's own shapes end at its edges
            }
        ImGui::SetCurrentContext(prev);
        return out;
    };
    auto alphas = [](const Box& b) {
        std::set<unsigned> out;
        for (ImU32 c : b.cols)
            out.insert(c >> IM_COL32_A_SHIFT);
        return out;
    };
    ImGuiContext* prev = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(w.context());
    const ImU32 grab_rgb =
        ImGui::GetColorU32(ImGui::GetStyle().Colors[ImGuiCol_ScrollbarGrab]) & ~IM_COL32_A_MASK;
    ImGui::SetCurrentContext(prev);

    s.h.mouse_move(w, ImVec2(app.lib.list_min.x + 40, app.lib.list_min.y - 60));  // off the list
    s.frame();
    const Bar rest = bar();
    ASSERT_FALSE(rest.bg.cols.empty());
    ASSERT_FALSE(rest.grab.cols.empty());
    EXPECT_FLOAT_EQ(rest.bg.x1, app.lib.list_max.x);  // beside the rows, at the edge
    EXPECT_FLOAT_EQ(rest.bg.x1 - rest.bg.x0, 12.0f);
    EXPECT_FLOAT_EQ(rest.bg.y1 - rest.bg.y0, app.lib.list_max.y - app.lib.list_min.y);
    EXPECT_LT(rest.grab.x1 - rest.grab.x0, 12.0f);
    EXPECT_LT(rest.grab.y1 - rest.grab.y0, rest.bg.y1 - rest.bg.y0);  // a handle, not the bar
    EXPECT_EQ(alphas(rest.grab), std::set<unsigned>{153});            // 0.6
    for (ImU32 c : rest.grab.cols)
        EXPECT_EQ(c & ~IM_COL32_A_MASK, grab_rgb);

    const ImVec2 handle((rest.grab.x0 + rest.grab.x1) / 2, (rest.grab.y0 + rest.grab.y1) / 2);
    s.h.mouse_move(w, handle);
    s.frame();
    s.frame();
    const Bar hovered = bar();
    EXPECT_EQ(alphas(hovered.grab), std::set<unsigned>{153});
    EXPECT_EQ(alphas(hovered.bg), std::set<unsigned>{38});

    s.h.mouse_button(w, 0, true);
    s.frame();
    s.h.mouse_move(w, ImVec2(handle.x, handle.y + 40));
    s.frame();
    s.frame();
    const Bar dragged = bar();
    EXPECT_EQ(alphas(dragged.grab), std::set<unsigned>{255});
    EXPECT_GT(dragged.grab.y0, rest.grab.y0);  // the handle follows the pointer
    EXPECT_FLOAT_EQ(dragged.bg.x1 - dragged.bg.x0, 12.0f);
    s.h.mouse_button(w, 0, false);
    s.frame();
    EXPECT_EQ(alphas(bar().grab), std::set<unsigned>{153});
}
