// The library store's queries against a temporary database.

#include "library.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <latch>
#include <thread>

#include "support.h"

namespace fs = std::filesystem;
using library::Library;
using library::Order;

namespace {

// A fresh database in its own temporary directory for each test. Members are built top to bottom
// and destroyed in reverse, so dir must stay above lib: the directory exists before open_at needs
// it, and this handle on the library is dropped before the directory object is destroyed.
struct Store {
    test::TempDir dir;
    std::shared_ptr<Library> lib = Library::open_at(dir.path() / "library.sqlite").value();

    // Runs raw SQL on the library's own connection, which lets a test create rows and triggers
    // directly. A failed ASSERT_TRUE returns only from this helper; the calling test carries on
    // with the failure recorded.
    void sql(const std::string& text) {
        auto st = lib->with_db([&](Library::Db& db) { return db.exec(text.c_str()); });
        ASSERT_TRUE(st) << st.error();
    }
    // Reduces a listing to its paths, so that order and membership are compared in one step. It
    // uses EXPECT because ASSERT needs a function returning void; a failed listing is reported and
    // gives an empty vector.
    std::vector<std::string> paths(Order order, const library::Filters& f = {}) {
        auto rows = lib->list(order, f);
        EXPECT_TRUE(rows) << rows.error();
        std::vector<std::string> out;
        if (rows)
            for (auto& r : *rows)
                out.push_back(r.path);
        return out;
    }
};

// Holds the store's lock on another thread until released.
class Holder {
  public:
    // The thread enters with_db and counts held_ down from inside the callback. The constructor
    // waits for that, so once it returns the other thread is known to be inside with_db.
    explicit Holder(Library& lib)
        : t_([this, &lib] {
              lib.with_db([this](Library::Db&) {
                  held_.count_down();
                  // Blocking here keeps with_db from returning, and so keeps the lock, until the
                  // destructor counts release_ down.
                  release_.wait();
                  return 0;
              });
          }) {
        held_.wait();
    }
    ~Holder() {
        // The release must come before the join: the thread is parked on release_, so joining
        // first would wait forever.
        release_.count_down();
        t_.join();
    }

  private:
    // Both latches must be declared before t_. The thread starts while t_ is being initialised and
    // uses them at once, so they have to be constructed already.
    std::latch held_{1}, release_{1};
    std::thread t_;
};

}  // namespace

TEST(LibraryQueries, ListOrdersAndFilters) {
    Store s;
    s.sql(R"(INSERT INTO tracks(path, artist, album, title, track_no) VALUES
        ('/m/c.mp3', 'Abba', 'Gold', 'Waterloo', '1'),
        ('/m/a.mp3', 'Zappa', 'Apostrophe', 'Cosmik Debris', '2'),
        ('/m/b.mp3', 'abba', 'Arrival', 'Money 100%', '3'),
        ('/m/d_e.mp3', 'Été', 'Gold', 'Dancing Queen', '4'))");
    EXPECT_EQ(s.paths(Order::Path),
              (std::vector<std::string>{"/m/a.mp3", "/m/b.mp3", "/m/c.mp3", "/m/d_e.mp3"}));
    // The expected order is by bytes, not by alphabet: 'Abba' (A is 0x41), 'Zappa' (0x5A), 'abba'
    // (0x61), then 'Été', whose first UTF-8 byte is 0xC3.
    EXPECT_EQ(s.paths(Order::Artist),
              (std::vector<std::string>{"/m/c.mp3", "/m/a.mp3", "/m/b.mp3", "/m/d_e.mp3"}));
    // Apostrophe, Arrival, then the two Gold rows. That tie must come out as c before d_e.
    EXPECT_EQ(s.paths(Order::Album),
              (std::vector<std::string>{"/m/a.mp3", "/m/b.mp3", "/m/c.mp3", "/m/d_e.mp3"}));
    EXPECT_EQ(s.paths(Order::Title),
              (std::vector<std::string>{"/m/a.mp3", "/m/d_e.mp3", "/m/b.mp3", "/m/c.mp3"}));
    struct Case {
        library::Filters f;
        std::vector<std::string> want;
    };
    // Filters are filled by position; against the rows above they act on path, artist, album and
    // title. Fields that are set combine with AND: "abba" alone fits b and c, and adding "water"
    // leaves only c. ASCII case is ignored, so "/M/" finds "/m/", and part of a value is enough.
    const Case cases[] = {
        {{{}, "ABBA", {}, {}}, {"/m/b.mp3", "/m/c.mp3"}},
        {{{}, "abba", {}, "water"}, {"/m/c.mp3"}},
        {{"/M/", {}, "gold", {}}, {"/m/c.mp3", "/m/d_e.mp3"}},
        {{{}, {}, {}, "100%"}, {"/m/b.mp3"}},
        {{"d_e", {}, {}, {}}, {"/m/d_e.mp3"}},
        {{"_", {}, {}, {}}, {"/m/a.mp3", "/m/b.mp3", "/m/c.mp3", "/m/d_e.mp3"}},  // LIKE wildcard
        // SQLite's LOWER only folds ASCII: a non-ASCII capital matches only a lower-case column.
        {{{}, "ÉTÉ", {}, {}}, {}},
        {{{}, "Zz'); DROP TABLE tracks; --", {}, {}}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(s.paths(Order::Path, c.f), c.want);
    // This runs after the filter holding a quote and DROP TABLE, so finding four rows also shows
    // that the text was compared as data and not run.
    EXPECT_EQ(s.lib->count().value(), (library::Counts{4, 0}));
}

TEST(LibraryQueries, StrictRowTypes) {
    Store s;
    // SQLite keeps 1.5 as a real number, since turning it into an integer would lose the fraction.
    // The row therefore holds a value that a whole-number size cannot take.
    s.sql("INSERT INTO tracks(path, size) VALUES ('/m/a.mp3', 1.5)");
    auto rows = s.lib->list(Order::Path, {});
    ASSERT_FALSE(rows);
    // One bad row fails the whole listing instead of being rounded or skipped, and the error names
    // the column.
    EXPECT_NE(rows.error().find("size"), std::string::npos) << rows.error();
    EXPECT_FALSE(s.lib->list_try(Order::Path, {}));
}

TEST(LibraryQueries, TryFormsNeverWait) {
    Store s;
    s.sql("INSERT INTO tracks(path) VALUES ('/m/a.mp3')");
    std::vector<std::string> one = {"/m/a.mp3"};
    {
        // The lock is held until the end of this block. A try form that waited for it would hang
        // the test here rather than fail an expectation.
        Holder h(*s.lib);
        EXPECT_FALSE(s.lib->list_try(Order::Path, {}));
        EXPECT_FALSE(s.lib->count_try());
        EXPECT_FALSE(s.lib->get_tags_many_try(one));
        EXPECT_TRUE(s.lib->set_loudness_many({}));  // nothing to write: no lock taken
    }
    // With the holder gone the same calls succeed, so the empty results above came from the lock
    // and not from the data.
    EXPECT_EQ(s.lib->list_try(Order::Path, {})->size(), 1u);
    EXPECT_EQ(s.lib->count_try(), (library::Counts{1, 0}));
}

TEST(LibraryQueries, TagsOfManyPaths) {
    Store s;
    s.sql(R"(INSERT INTO tracks(path, artist, title, track_no, rg_track, duration) VALUES
        ('/m/a.mp3', 'A', 'T', '', -7.5, 180.5), ('/m/b.mp3', '', '', '', NULL, NULL),
        ('/z/c.mp3', 'C', '', '', NULL, NULL))");
    // 2,500 distinct paths, three of them stored, two asked twice; '/z/c.mp3' sorts into the
    // last statement.
    std::vector<std::string> ask = {"/m/a.mp3", "/m/none.mp3", "/m/b.mp3", "/m/a.mp3", "/z/c.mp3"};
    // This brings the list to 2,502 positions with the extra path below: four distinct paths above
    // plus 2,496 here make 2,500 keys, and two positions are repeats.
    for (int i = 0; i < 2496; ++i)
        ask.push_back("/x/" + std::to_string(i));
    ask.push_back("/z/c.mp3");
    int statements = 0;
    // SQLite calls the trace function when a statement starts running and hands it the pointer
    // given last, here the counter. It has to be installed before the lookup it measures.
    s.lib->with_db([&](Library::Db& db) {
        sqlite3_trace_v2(
            db.raw(), SQLITE_TRACE_STMT,
            [](unsigned, void* n, void*, void*) {
                ++*static_cast<int*>(n);
                return 0;
            },
            &statements);
        return 0;
    });
    auto got = s.lib->get_tags_many_try(ask);
    ASSERT_TRUE(got);
    // Check this directly after the lookup: the trace stays installed, so later statements raise
    // the counter too. Three statements for 2,502 positions also show that repeated paths are
    // asked for once.
    EXPECT_EQ(statements, 3);  // 1000 + 1000 + 500 keys
    // The result has one slot per input position, repeats included, so callers can match answers
    // to questions by index.
    ASSERT_EQ(got->size(), ask.size());
    ASSERT_TRUE((*got)[0]);
    EXPECT_EQ((*got)[0]->artist, "A");
    EXPECT_EQ((*got)[0]->title, "T");
    EXPECT_FALSE((*got)[0]->track_no);  // '' is an absent tag
    EXPECT_EQ((*got)[0]->rg_track, -7.5f);
    EXPECT_EQ((*got)[0]->duration, 180.5);
    EXPECT_EQ((*got)[3], (*got)[0]);
    // An unknown path gives an empty slot. Position 2 differs: its row exists with blank columns,
    // so the slot is filled and the fields inside are empty.
    EXPECT_FALSE((*got)[1]);
    ASSERT_TRUE((*got)[2]);
    EXPECT_FALSE((*got)[2]->artist);
    ASSERT_TRUE((*got)[4]);
    EXPECT_EQ((*got)[4]->artist, "C");
    EXPECT_EQ((*got).back(), (*got)[4]);
    EXPECT_FALSE((*got)[5]);
    EXPECT_EQ(s.lib->get_tags_many(std::vector<std::string>{})->size(), 0u);

    // Which of them have a stored loudness (both values), per input position.
    s.sql(
        "UPDATE tracks SET integrated = -9, true_peak = 0.5 WHERE path IN ('/m/a.mp3', "
        "'/z/c.mp3');"
        "UPDATE tracks SET integrated = -9 WHERE path = '/m/b.mp3'");
    std::vector<bool> measured;
    // The vector is passed in empty, and the call itself brings it to one flag per input position.
    ASSERT_TRUE(s.lib->get_tags_many_try(ask, &measured));
    ASSERT_EQ(measured.size(), ask.size());
    // Positions are a, none, b, a again and c. The b row has only one of the two values, so it
    // counts as not measured, just like the path without a row.
    EXPECT_EQ(std::vector<bool>(measured.begin(), measured.begin() + 5),
              (std::vector<bool>{true, false, false, true, true}));
    EXPECT_TRUE(measured.back());
}

TEST(LibraryQueries, PagedListingEqualsTheWholeListing) {
    Store s;
    // Builds ten rows, /m/0.mp3 to /m/9.mp3, so a page size of 3 needs pages of 3, 3, 3 and 1,
    // while 5 and 10 end exactly on a page boundary.
    s.sql(R"(WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9)
             INSERT INTO tracks(path, artist) SELECT '/m/' || i || '.mp3', 'A' || i FROM n)");
    auto whole = s.lib->list(Order::Path, {});
    ASSERT_TRUE(whole);
    // Pages that divide the rows, that do not, of one row and larger than the library.
    for (size_t page : {1, 3, 5, 10, 64}) {
        auto paged = s.lib->list_paged(page);
        ASSERT_TRUE(paged) << page;
        EXPECT_EQ(*paged, *whole) << page;
    }
    s.sql("DELETE FROM tracks");
    EXPECT_TRUE(s.lib->list_paged(4)->empty());
    // With the table renamed the query itself fails. That must come back as an error, unlike the
    // empty table just above, which is a valid empty listing.
    s.sql("ALTER TABLE tracks RENAME TO gone");
    EXPECT_FALSE(s.lib->list_paged(4));
}

TEST(LibraryQueries, LoudnessAndDuration) {
    Store s;
    // The trigger fires only on updates, so the insert of bad.mp3 goes through and each later
    // write to it is refused. RAISE(ABORT) undoes just the failing statement; taking back earlier
    // writes of a batch needs an enclosing transaction.
    s.sql(R"(INSERT INTO tracks(path, integrated, duration) VALUES
        ('/m/half.mp3', -9, 10), ('/m/a.mp3', NULL, NULL), ('/m/b.mp3', NULL, NULL),
        ('/m/bad.mp3', NULL, NULL);
        CREATE TRIGGER refuse BEFORE UPDATE ON tracks WHEN NEW.path = '/m/bad.mp3'
        BEGIN SELECT RAISE(ABORT, 'refusé'); END;)");
    EXPECT_FALSE(s.lib->get_loudness("/m/half.mp3"));  // only one of the two values
    EXPECT_FALSE(s.lib->get_loudness("/m/none.mp3"));
    ASSERT_TRUE(s.lib->set_loudness("/m/none.mp3", {-1, 1}));  // no row: no error

    // All or nothing.
    std::vector<std::pair<std::string, loudness::Loudness>> batch = {{"/m/a.mp3", {-10, 0.5}},
                                                                     {"/m/bad.mp3", {-11, 0.4}}};
    auto st = s.lib->set_loudness_many(batch);
    ASSERT_FALSE(st);
    // The trigger's message arrives unchanged, with no prefix added.
    EXPECT_EQ(st.error(), "refusé");
    // The a.mp3 entry was valid and stood before the refused one, yet its value must be gone.
    EXPECT_FALSE(s.lib->get_loudness("/m/a.mp3"));
    batch.pop_back();
    batch.push_back({"/m/b.mp3", {-12, 0.3}});
    ASSERT_TRUE(s.lib->set_loudness_many(batch));
    EXPECT_EQ(s.lib->get_loudness("/m/b.mp3"), (std::pair{-12.0, 0.3}));
    // half.mp3, a.mp3 and b.mp3 are counted. The count is thus looser than get_loudness, which
    // gave nothing for half.mp3 because its true peak is absent.
    EXPECT_EQ(s.lib->count()->measured, 3);  // with the half-measured row

    // clear_gains is all or nothing too.
    std::vector<std::string> clear = {"/m/a.mp3", "/m/bad.mp3"};
    ASSERT_FALSE(s.lib->clear_gains(clear));
    EXPECT_TRUE(s.lib->get_loudness("/m/a.mp3"));
    // A path without a row does not make the batch fail, so the two real rows are still cleared.
    clear = {"/m/a.mp3", "/m/b.mp3", "/m/none.mp3"};
    ASSERT_TRUE(s.lib->clear_gains(clear));
    EXPECT_FALSE(s.lib->get_loudness("/m/b.mp3"));

    // A stored duration is never overwritten; an absent one changes nothing.
    ASSERT_TRUE(s.lib->set_duration("/m/half.mp3", 99.0));
    ASSERT_TRUE(s.lib->set_duration("/m/a.mp3", std::nullopt));
    ASSERT_TRUE(s.lib->set_duration("/m/b.mp3", 42.0));
    auto rows = s.lib->list(Order::Path, {}).value();
    std::map<std::string, std::optional<double>> dur;
    for (auto& r : rows)
        dur[r.path] = r.duration;
    EXPECT_EQ(dur["/m/half.mp3"], 10.0);
    EXPECT_EQ(dur["/m/a.mp3"], std::nullopt);
    EXPECT_EQ(dur["/m/b.mp3"], 42.0);
}

TEST(LibraryQueries, RemoveFolder) {
    Store s;
    // The underscore matters: in a LIKE pattern it stands for any one character, and LIKE ignores
    // ASCII case. MuXsic and mu_sic would both match such a pattern, so they must survive the
    // removal.
    auto root = s.dir.path() / "Mu_sic";
    fs::create_directories(root / "sub");
    fs::create_directories(s.dir.path() / "MuXsic");
    fs::create_directories(s.dir.path() / "mu_sic");
    std::string r = fs::canonical(root).string();
    std::string other = fs::canonical(s.dir.path()).string();
    s.sql("INSERT INTO folders(path) VALUES ('" + r + "'), ('" + other + "/mu_sic')");
    // Two tracks lie inside the folder and one row has the folder's own path. The others are near
    // misses, among them a sibling that merely starts with the same text, Mu_sic2.
    s.sql("INSERT INTO tracks(path) VALUES ('" + r + "/a.mp3'), ('" + r + "/sub/b.mp3'), ('" +
          other + "/MuXsic/c.mp3'), ('" + other + "/mu_sic/d.mp3'), ('" + r + "2/e.mp3'), ('" + r +
          "')");
    // The path goes through sub and back up, so it equals the stored folder only once it is made
    // canonical. That needs sub to exist on disk.
    ASSERT_TRUE(s.lib->remove_folder(root / "sub" / ".."));
    EXPECT_EQ(s.paths(Order::Path),
              (std::vector<std::string>{other + "/MuXsic/c.mp3", r + "2/e.mp3",
                                        other + "/mu_sic/d.mp3"}));
    EXPECT_EQ(s.lib->folders().value(), std::vector<std::string>{other + "/mu_sic"});

    // A folder that is not on disk cannot be made canonical, so the call fails before deleting
    // anything and the three remaining rows stay.
    auto gone = s.lib->remove_folder(s.dir.path() / "vanished");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().rfind("canonicalize: ", 0), 0u) << gone.error();
    EXPECT_EQ(s.paths(Order::Path).size(), 3u);
}

TEST(LibraryQueries, UpsertOrphanAndStoredTags) {
    Store s;
    auto file = s.dir.path() / "Song.mp3";
    test::write_file(file, std::string(1234, 'x'));
    loudness::TagsMeta tags;
    tags.artist = "A";
    tags.title = "T";
    tags.rg_album = -3.5f;
    tags.duration = 61.25;
    // The quotes inside the second value check that the pairs survive being written to the tags
    // column and read back.
    tags.other = {{"TCON", "Rock"}, {"TXXX:MOOD", "calme \"doux\""}};
    ASSERT_TRUE(s.lib->upsert_orphan(file, tags));
    auto rows = s.lib->list(Order::Path, {}).value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "Song.mp3");
    EXPECT_EQ(rows[0].size, 1234);
    EXPECT_GT(rows[0].mtime, 0);
    EXPECT_FALSE(rows[0].integrated);
    auto back = s.lib->get_tags(file.string());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, tags);

    // Already stored: nothing is written. A file that cannot be read: size and mtime 0.
    loudness::TagsMeta other_tags;
    other_tags.artist = "B";
    ASSERT_TRUE(s.lib->upsert_orphan(file, other_tags));
    EXPECT_EQ(s.lib->get_tags(file.string())->artist, "A");
    auto missing = s.dir.path() / "gone.mp3";
    ASSERT_TRUE(s.lib->upsert_orphan(missing, {}));
    auto again = s.lib->list(Order::Path, {}).value();
    ASSERT_EQ(again.size(), 2u);
    // Bytes decide the order again: 'S' comes before 'g', so Song.mp3 is row 0 and the missing
    // file is row 1.
    EXPECT_EQ(again[1].path, missing.string());
    EXPECT_EQ(again[1].size, 0);
    EXPECT_EQ(again[1].mtime, 0);

    // A name that is not UTF-8 is not stored under a lossy text.
    auto latin1 = s.dir.path() / "caf\xe9.mp3";
    test::write_file(latin1, "x");
    ASSERT_FALSE(s.lib->upsert_orphan(latin1, {}));
    EXPECT_EQ(s.lib->count()->total, 2);
    // Several at once: such a name is skipped, the others land in one transaction.
    const std::vector<fs::path> batch = {latin1, s.dir.path() / "x.mp3", file};
    const std::vector<loudness::TagsMeta> batch_tags(3);
    ASSERT_TRUE(s.lib->upsert_orphans(batch, batch_tags));
    EXPECT_EQ(s.lib->count()->total, 3);
    EXPECT_EQ(s.lib->get_tags(file.string())->artist, "A");

    // A tags column that is not the expected JSON gives no pairs.
    s.sql("UPDATE tracks SET tags = '{oops' WHERE path = '" + file.string() + "'");
    EXPECT_TRUE(s.lib->get_tags(file.string())->other.empty());
    EXPECT_FALSE(s.lib->get_tags("/not/there.mp3"));
}
