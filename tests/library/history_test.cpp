// The play history and listening-time stores.

#include "history.h"
#include "listen.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "support.h"

using history::History;
using history::HistoryRow;
using listening::Listen;

// The list runs from newest to oldest and keeps one row per path. The rows share timestamps on
// purpose, so that the second sort key, the path, shows in the result.
TEST(History, RecordListRemove) {
    test::TempHome home;
    // The default path is looked up here, so the temporary home has to exist first.
    auto h = History::open();
    ASSERT_TRUE(h) << h.error();
    EXPECT_TRUE(std::filesystem::exists(home.config() / "history.sqlite"));
    // Plays of the same second, stored in neither path order nor its reverse.
    ASSERT_TRUE((*h)->record_at("/m/b.mp3", 100));
    ASSERT_TRUE((*h)->record_at("/m/a.mp3", 100));
    ASSERT_TRUE((*h)->record_at("/m/d.mp3", 100));
    // This is the oldest row, so the replay below has to move it from last place to first.
    ASSERT_TRUE((*h)->record_at("/m/c.mp3", 50));
    ASSERT_TRUE((*h)->record("/m/c.mp3"));  // played again: one row, the new time
    auto rows = (*h)->list().value();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].path, "/m/c.mp3");
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    // The clock is read after the play was stored, so a few seconds of difference are allowed.
    EXPECT_NEAR(static_cast<double>(rows[0].played_at), static_cast<double>(now), 5);
    EXPECT_EQ(rows[1], (HistoryRow{"/m/a.mp3", 100}));  // ties by path
    EXPECT_EQ(rows[2], (HistoryRow{"/m/b.mp3", 100}));
    EXPECT_EQ(rows[3], (HistoryRow{"/m/d.mp3", 100}));
    EXPECT_EQ((*h)->count().value(), 4);
    // Removing an unknown path counts as success and leaves the other rows alone.
    ASSERT_TRUE((*h)->remove("/m/none.mp3"));
    ASSERT_TRUE((*h)->remove("/m/a.mp3"));
    EXPECT_EQ((*h)->list_try()->size(), 3u);
    EXPECT_EQ((*h)->count().value(), 3);
}

// Times are shown in UTC with the seconds cut off. The value −60 needs division that rounds down,
// or it would land on the wrong day. Going back 400 × 365 days skips the 97 leap days of that
// span, hence 8 April and not 1 January.
TEST(History, FormatPlayedAt) {
    const std::pair<int64_t, const char*> cases[] = {
        {0, "1970-01-01 00:00"},
        {86399, "1970-01-01 23:59"},
        {-60, "1969-12-31 23:59"},
        {951782400, "2000-02-29 00:00"},
        {-86400LL * 365 * 400, "1570-04-08 00:00"},
    };
    for (const auto& [secs, text] : cases)
        EXPECT_EQ(history::fmt_played_at(secs), text) << secs;
}

// SQLite does not read the file when it opens it, so junk is noticed only when the schema is set
// up. That is why the error carries the "init schema" prefix.
TEST(History, BrokenFile) {
    test::TempDir dir;
    auto junk = dir.path() / "history.sqlite";
    test::write_file(junk, std::string(4096, 'j'));
    auto h = History::open_at(junk);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error(), "init schema: file is not a database");
    auto l = Listen::open_at(junk);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error(), "init schema: file is not a database");
}

TEST(Listen, AccumulatesSeconds) {
    test::TempHome home;
    auto l = Listen::open();
    ASSERT_TRUE(l) << l.error();
    // 30.0, 12.5 and their sum are exact in binary, so the map can be compared with plain
    // equality.
    ASSERT_TRUE((*l)->add_secs("/m/a.mp3", 30.0));
    ASSERT_TRUE((*l)->add_secs("/m/a.mp3", 12.5));
    // Nothing to add: no statement at all.
    for (double bad : {0.0, -3.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        // Skipped amounts still report success, and the radio key must not appear in the map
        // below.
        ASSERT_TRUE((*l)->add_secs("http://radio/x", bad));
    }
    auto m = (*l)->map().value();
    EXPECT_EQ(m, (listening::SecsMap{{"/m/a.mp3", 42.5}}));
    // A foreign row holding 0 s is left out of the map and the count.
    sqlite3* db = nullptr;
    // A second connection writes to the same file while the store stays open. The insert commits
    // by itself, so the store's next query sees it.
    ASSERT_EQ(sqlite3_open((home.config() / "listen.sqlite").c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "INSERT INTO listen(key, secs) VALUES ('/m/zero.mp3', 0)", nullptr, nullptr,
                 nullptr);
    sqlite3_close(db);
    EXPECT_EQ((*l)->map_try()->size(), 1u);
    EXPECT_EQ((*l)->count().value(), 1);
    ASSERT_TRUE((*l)->remove("/m/a.mp3"));
    // The 0 s row is still in the table here, so an empty map again depends on the filter.
    EXPECT_TRUE((*l)->map()->empty());
}

// Parts of a unit are dropped, not rounded: 7384 s is 2 h, 3 min and 4 s, and the 4 s vanish. The
// huge value is held at the largest 64-bit second count before it is split.
TEST(Listen, FormatListen) {
    const std::pair<double, const char*> cases[] = {
        {59.9, "59 s"},
        {60, "1 min"},
        {3599, "59 min"},
        {3600, "1 h 0 min"},
        {7384, "2 h 3 min"},
        {std::nan(""), "0 s"},
        {1e300, "2562047788015215 h 30 min"},  // saturates
    };
    for (const auto& [secs, text] : cases)
        EXPECT_EQ(listening::fmt_listen(secs), text) << secs;
}
