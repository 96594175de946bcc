// The history window: rows from the stores, clicks and the keys, driven through headless
// frames of its own window.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "dlog.h"
#include "history.h"
#include "library.h"
#include "support.h"
#include "ui/app.h"
#include "ui/drawn.h"
#include "ui/library_window.h"
#include "ui/screen.h"
#include "util/bidi.h"

namespace fs = std::filesystem;

namespace {

// A screen with a history store of n rows and its window already open. The member app refers into
// s, so s must stay declared before it.
struct HistRig {
    test::Screen s{0};
    ui::App& app = s.app;
    std::vector<std::string> paths;  // newest first

    // Rows named f0 … f(n-1), f0 the newest; `gone` files do not exist on disk.
    explicit HistRig(int n, std::set<int> gone = {}) {
        app.history = history::History::open_at(s.rig.dir.path() / "history.sqlite").value();
        for (int k = 0; k < n; ++k) {
            std::string p = (s.rig.dir.path() / fmt::format("f{}.mp3", k)).string();
            if (!gone.contains(k)) test::write_file(p, "x");
            // Each row is 60 older than the one before: f0 gets 1,000,000, f1 999,940. Newest
            // first, row k is therefore paths[k], which the tests rely on.
            EXPECT_TRUE(app.history->record_at(p, 1'000'000 - k * 60));
            paths.push_back(p);
        }
        app.win(ui::Win::History).open = true;
        // Marks the rows as stale so they are read from the store. The frame that follows also
        // creates the window, which w() dereferences without a check.
        app.playback.hist_dirty = true;
        s.frame();
    }
    host::Window& w() { return *s.h.window("Kavri-history"); }
    // A press takes effect in a frame, so one is run before the caller looks at the result.
    void key(host::Key k, int mods = 0) {
        s.h.press(w(), k, mods);
        s.frame();
    }
    size_t playlist() const { return app.playlist.tracks.size(); }
};

}  // namespace

TEST(HistoryWindow, ColumnWidths) {
    auto w = ui::hist_columns(360);
    EXPECT_NEAR(w.name, 200 * 234 / 630.0, 1e-3);
    EXPECT_NEAR(w.artist, 130 * 234 / 630.0, 1e-3);
    EXPECT_NEAR(w.album, 130 * 234 / 630.0, 1e-3);
    EXPECT_NEAR(w.title, 170 * 234 / 630.0, 1e-3);
    EXPECT_EQ(w.date, 110);
    // Too narrow for the fixed part: the shared width stops at 1 instead of going negative, so the
    // name keeps 200/630.
    EXPECT_EQ(ui::hist_columns(10).name, 200 / 630.0f);
}

// Three sources for one row's cells: f0 has a library entry, f1 is a file without readable tags,
// f2 is not on disk.
TEST(HistoryWindow, RowsTakeLibraryTagsElseTheFileHead) {
    HistRig r(3, {2});
    r.app.library = library::Library::open_at(r.s.rig.dir.path() / "library.sqlite").value();
    // Written straight into the table, since a scan would find no tags in these one-byte files.
    ASSERT_TRUE(r.app.library->with_db([&](library::Library::Db& db) {
        return db.exec(fmt::format("INSERT INTO tracks(path, artist, album, title) VALUES "
                                   "('{}', 'Art', 'Alb', 'Tit')",
                                   r.paths[0])
                           .c_str());
    }));
    // The rig's first frame built the rows before the library was there, so they have to be built
    // again.
    r.app.playback.hist_dirty = true;
    const auto& rows = r.app.history_rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].artist, "Art");
    EXPECT_EQ(rows[0].title, "Tit");
    EXPECT_EQ(rows[1].name, "f1.mp3");
    EXPECT_EQ(rows[1].artist, "");
    EXPECT_EQ(rows[2].name, "f2.mp3");  // vanished: its name and empty cells
    EXPECT_EQ(r.app.hist.count, 3);
}

// Clicks are judged against the list passed in, so the store can stay empty. Of the two flags, the
// first toggles one row and the second selects the range from the anchor.
TEST(HistoryWindow, ClickRules) {
    HistRig r(0);
    const std::vector<std::string> v = {"a", "b", "c", "d", "e", "f", "g", "h"};
    r.app.history_apply_click(3, "d", v, false, false);
    // The range runs from anchor d (3) to h (7), both included.
    r.app.history_apply_click(7, "h", v, false, true);
    EXPECT_EQ(r.app.hist.sel, (std::set<std::string>{"d", "e", "f", "g", "h"}));
    // A second range replaces the first and starts from the same anchor, here upwards: 1 to 3.
    r.app.history_apply_click(1, "b", v, false, true);
    EXPECT_EQ(r.app.hist.sel, (std::set<std::string>{"b", "c", "d"}));
    EXPECT_EQ(r.app.hist.anchor, "d");
    // Toggling a selected row takes it out and leaves the others.
    r.app.history_apply_click(2, "c", v, true, false);
    EXPECT_EQ(r.app.hist.sel, (std::set<std::string>{"b", "d"}));
    r.app.hist.anchor.reset();
    r.app.history_apply_click(5, "f", v, false, true);  // no anchor: a plain click
    EXPECT_EQ(r.app.hist.sel, (std::set<std::string>{"f"}));
    EXPECT_EQ(r.app.hist.anchor, "f");
}

// The keys as a table of (rows, cursor, selection) → (cursor, selection, playlist growth,
// rows left).
TEST(HistoryWindow, Keys) {
    // Rows are given as indices into the rig's starting paths, also in sel_after, so they keep
    // naming the same files after a delete.
    struct Case {
        const char* name;
        int rows;
        std::set<int> gone;
        std::optional<size_t> cursor;
        std::set<int> sel;
        host::Key key;
        std::optional<size_t> cursor_after;
        std::set<int> sel_after;
        size_t appended;
        size_t rows_after;
    };
    using K = host::Key;
    // Page Down without a cursor lands on row 1, or on 0 when that is the last row. Enter skips
    // vanished files: rows 0, 1 and 3 with 1 gone append two. Delete prefers a selection of
    // several to the cursor: with the cursor on 0 and rows 1 and 2 selected, those two go and the
    // cursor is dropped. After deleting row 1 alone the cursor stays at 1, now on the next file.
    const Case cases[] = {
        {"home", 5, {}, 3, {}, K::Home, 0, {0}, 0, 5},
        {"end", 5, {}, std::nullopt, {}, K::End, 4, {4}, 0, 5},
        {"page up without cursor", 5, {}, std::nullopt, {}, K::PageUp, 0, {0}, 0, 5},
        {"page down without cursor", 5, {}, std::nullopt, {}, K::PageDown, 1, {1}, 0, 5},
        {"page down on one row", 1, {}, std::nullopt, {}, K::PageDown, 0, {0}, 0, 1},
        {"page up at the top", 5, {}, 0, {}, K::PageUp, 0, {0}, 0, 5},
        {"page down at the end", 5, {}, 4, {}, K::PageDown, 4, {4}, 0, 5},
        {"enter on the cursor row", 5, {}, 2, {1}, K::Enter, 2, {1}, 1, 5},
        {"enter on a vanished file", 5, {2}, 2, {}, K::Enter, 2, {}, 0, 5},
        {"enter with several",
         5,
         {1},
         std::nullopt,
         {0, 1, 3},
         K::Enter,
         std::nullopt,
         {0, 1, 3},
         2,
         5},
        {"delete the cursor row", 5, {}, 1, {1}, K::Delete, 1, {}, 0, 4},
        {"delete several", 5, {}, 0, {1, 2}, K::Delete, std::nullopt, {}, 0, 3},
        {"another key", 5, {}, 1, {1}, K::Space, 1, {1}, 0, 5},
        {"no rows", 0, {}, std::nullopt, {}, K::Home, std::nullopt, {}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh rig per case keeps one key's effects out of the next.
        HistRig r(c.rows, c.gone);
        r.app.hist.cursor = c.cursor;
        for (int k : c.sel)
            r.app.hist.sel.insert(r.paths[k]);
        r.key(c.key);
        r.s.frame();
        EXPECT_EQ(r.app.hist.cursor, c.cursor_after);
        std::set<std::string> want;
        for (int k : c.sel_after)
            want.insert(r.paths[k]);
        EXPECT_EQ(r.app.hist.sel, want);
        EXPECT_EQ(r.playlist(), c.appended);
        EXPECT_EQ(r.app.history_rows().size(), c.rows_after);
    }
}

TEST(HistoryWindow, MouseOnRows) {
    HistRig r(4);
    auto& w = r.w();
    // The centre of row i, from where the list drew its first row.
    auto row_y = [&](int i) { return r.app.hist.list_top + 20.0f * i + 10; };
    // Move, press and release each get their own frame, so the window sees them as separate steps.
    r.s.h.mouse_move(w, {100, row_y(1)});
    r.s.frame();
    r.s.h.mouse_button(w, 0, true);
    r.s.frame();
    r.s.h.mouse_button(w, 0, false);
    r.s.frame();
    ASSERT_EQ(r.app.hist.cursor, 1u);
    EXPECT_EQ(r.app.hist.sel, std::set<std::string>{r.paths[1]});
    // A primary double click appends the (existing) file; the row stays selected.
    for (int k = 0; k < 2; ++k) {
        r.s.h.mouse_button(w, 0, true);
        r.s.frame();
        r.s.h.mouse_button(w, 0, false);
        r.s.frame();
    }
    // Three presses have hit this row by now, yet the file is appended once.
    ASSERT_EQ(r.playlist(), 1u);
    EXPECT_EQ(*r.app.playlist.tracks[0].source.file(), fs::path(r.paths[1]));
    // A secondary double click forgets the row and takes it out of the selection.
    for (int k = 0; k < 2; ++k) {
        r.s.h.mouse_button(w, 1, true);
        r.s.frame();
        r.s.h.mouse_button(w, 1, false);
        r.s.frame();
    }
    r.s.frame();
    EXPECT_EQ(r.app.history_rows().size(), 3u);
    EXPECT_TRUE(r.app.hist.sel.empty());
    // The row below has moved up into the freed place.
    EXPECT_EQ(r.app.history_rows()[1].path, r.paths[2]);
}

// A removal leaves the rows at once and reaches the store on the writer thread; one the store
// refuses is logged and its row comes back.
TEST(HistoryWindow, RemovalsLeaveAtOnceARefusedOneComesBack) {
    dlog::init();
    // The log is shared by the whole process; lines left by earlier tests would upset the count
    // below.
    dlog::clear();
    dlog::set_enabled(true);
    HistRig r(3);
    {
        // While this is in scope the writer thread is held, which lets the test see the gap: two
        // rows in the window, three in the store.
        test::WriterHold hold;
        r.app.history_forget({r.paths[1]}, "oublié");
        EXPECT_EQ(r.app.history_rows().size(), 2u);
        EXPECT_EQ(r.app.hist.count, 2);
        EXPECT_EQ(r.app.history->count().value(), 3);  // still queued
    }
    // The hold is gone; waits for the queued removal before the store is counted.
    r.s.rig.settle();
    EXPECT_EQ(r.app.history->count().value(), 2);
    EXPECT_EQ(r.app.history_rows().size(), 2u);

    // The trigger is stored in the database file, so it also stops deletes made through the app's
    // own connection and outlives this one.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((r.s.rig.dir.path() / "history.sqlite").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db,
                           "CREATE TRIGGER no_delete BEFORE DELETE ON history "
                           "BEGIN SELECT RAISE(ABORT, 'refusée'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    r.app.history_forget({r.paths[0]}, "oublié");
    // The row leaves before the store has answered; the refusal is seen after settle().
    EXPECT_EQ(r.app.history_rows().size(), 1u);
    r.s.rig.settle();
    ASSERT_EQ(r.app.history_rows().size(), 2u);
    // It returns to its old place as the newest row, not at the end.
    EXPECT_EQ(r.app.history_rows()[0].path, r.paths[0]);
    std::vector<std::string> lines;
    // The shorter "oubli" matches both the success text "oublié" and the failure text "oubli
    // impossible".
    for (const auto& l : dlog::lines())
        if (l.find("[history]") != std::string::npos && l.find("oubli") != std::string::npos)
            lines.push_back(l);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("oublié : " + r.paths[1]), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("oubli impossible (" + r.paths[0] + ") : refusée"), std::string::npos)
        << lines[1];
    dlog::set_enabled(false);
}

// A fresh start (its atlases hold only the start-up ranges) whose history holds titles in
// scripts no window has drawn: every frame the history window shows draws their glyphs,
// never the box, from the first one; the right-to-left name in visual order.
TEST(HistoryWindow, TitlesInNewScriptsAreDrawnFromTheFirstFrameShown) {
    // A directory of its own, because the store must be filled before the screen exists. The named
    // files are not created: a row shows its name without them.
    test::TempDir dir;
    const std::vector<std::string> names = {"混合 様々.mp3", "ليلى.mp3"};
    {  // the last run
        auto h = history::History::open_at(dir.path() / "history.sqlite").value();
        for (size_t k = 0; k < names.size(); ++k)
            ASSERT_TRUE(h->record_at((dir.path() / names[k]).string(),
                                     1'000'000 - static_cast<int64_t>(k) * 60));
    }
    test::Screen s{0};
    s.app.history = history::History::open_at(dir.path() / "history.sqlite").value();
    s.app.win(ui::Win::History).open = true;
    s.app.playback.hist_dirty = true;
    int shown = 0;
    bool drawn = false;
    std::vector<test::DrawnGlyph> glyphs;
    for (int k = 0; k < 10 && !drawn; ++k) {
        s.frame();
        host::Window* w = s.h.window("Kavri-history");
        // When the window is missing or its count of rendered frames has not moved, nothing new
        // was shown and there is nothing to check.
        if (!w || s.h.rendered(*w) == shown) continue;
        shown = s.h.rendered(*w);
        glyphs = test::drawn_glyphs(*w);
        // Checked in every frame shown, including those before all the names appear.
        for (const auto& g : glyphs)
            ASSERT_NE(g.cp, 0x25A1u) << "a box in the window's frame " << shown;
        // Glyphs are found in the order they stand on screen, so the Arabic name is put in visual
        // order before the search.
        drawn = std::all_of(names.begin(), names.end(), [&](const std::string& n) {
            return test::find_drawn(glyphs, util::visual_order(n)).has_value();
        });
    }
    ASSERT_TRUE(drawn);
    EXPECT_GT(s.h.held_frames(), 0);  // they were not in the atlas at first

    // The pixels drawn for 混 are its own, not those of the box.
    host::Window& w = *s.h.window("Kavri-history");
    // ImGui works on its current context, so this window's must be selected before its atlas is
    // read.
    ImGui::SetCurrentContext(w.context());
    unsigned char* px = nullptr;
    int tw = 0, th = 0;
    ImGui::GetIO().Fonts->GetTexDataAsAlpha8(&px, &tw, &th);
    // Texture coordinates run from 0 to 1; times the atlas size they give pixels. In an atlas 512
    // wide, U0 = 0.25 is column 128.
    auto pixels = [&](const ImFontGlyph& g) {
        std::vector<unsigned char> out;
        for (int y = int(g.V0 * th); y < int(g.V1 * th); ++y)
            for (int x = int(g.U0 * tw); x < int(g.U1 * tw); ++x)
                out.push_back(px[y * tw + x]);
        return out;
    };
    const ImFont* f = ImGui::GetIO().Fonts->Fonts[0];
    // The lookup without fallback gives null for a missing glyph; the plain one would hand back a
    // substitute and hide the gap.
    const ImFontGlyph* mixed = f->FindGlyphNoFallback(0x6DF7);  // 混
    const ImFontGlyph* box = f->FindGlyphNoFallback(0x25A1);
    ASSERT_TRUE(mixed && box);
    EXPECT_NE(pixels(*mixed), pixels(*box));
}
