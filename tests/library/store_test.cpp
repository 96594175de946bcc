// Opening library.sqlite: schema, migration of notation duplicates, older and broken files.

#include "library.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "dlog.h"
#include "support.h"

namespace fs = std::filesystem;
using library::Library;
using library::MergeRow;

namespace {

// Runs SQL on the file through a connection of its own (as another program would).
void raw_sql(const fs::path& file, const std::string& sql) {
    // The ASSERT below returns from this helper alone, so after a failed open the calling test
    // still runs on.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* msg = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
    // EXPECT rather than ASSERT, so that a failing statement still reaches the two clean-up calls
    // below. The message pointer stays null on success, which sqlite3_free accepts.
    EXPECT_EQ(rc, SQLITE_OK) << (msg ? msg : "");
    sqlite3_free(msg);
    sqlite3_close(db);
}

// Lists the whole library in path order with an empty filter argument. The result is kept in a
// named variable so that the rows outlive the loop that reads them.
std::vector<std::string> paths(Library& lib) {
    std::vector<std::string> out;
    auto rows = lib.list(library::Order::Path, {});
    for (auto& r : rows.value())
        out.push_back(r.path);
    return out;
}

}  // namespace

TEST(LibraryStore, PathHelpers) {
    struct Case {
        const char* in;
        const char* stripped;
        const char* normed;
    };
    const Case cases[] = {
        {R"(\\?\UNC\srv\share\a.mp3)", R"(\\srv\share\a.mp3)", R"(srv\share\a.mp3)"},
        {R"(\\srv\share\a.mp3)", R"(\\srv\share\a.mp3)", R"(srv\share\a.mp3)"},
        {R"(\\?\C:\m\a.mp3)", R"(C:\m\a.mp3)", R"(C:\m\a.mp3)"},
        {R"(\\?\unc\srv\a)", R"(unc\srv\a)", R"(unc\srv\a)"},
        {R"(\\a)", R"(\\a)", "a"},
        {"/home/u/Music/a.mp3", "/home/u/Music/a.mp3", "/home/u/Music/a.mp3"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(library::strip_long_prefix(c.in), c.stripped) << c.in;
        EXPECT_EQ(library::norm_path(c.in), c.normed) << c.in;
    }
    EXPECT_EQ(library::fold_case("ÉTÉ Ωmega ABC"), "été ωmega abc");
    // Bytes that are not valid UTF-8 come back unchanged instead of being dropped or replaced.
    EXPECT_EQ(library::fold_case("bad\xff\xfe"), "bad\xff\xfe");
    // The plain key keeps the case, so two files differing in case stay apart. The folded key
    // strips the prefix and lowers the case, accented letters included.
    EXPECT_EQ(library::dup_key("/m/A.mp3"), "/m/A.mp3");
    EXPECT_EQ(library::dup_key_folded(R"(\\?\C:\M\Été.mp3)"), R"(c:\m\été.mp3)");
}

TEST(LibraryStore, MergePlanKeeperRule) {
    // Keys of a case-insensitive file system, as a Windows library would group them.
    std::vector<MergeRow> rows = {
        {R"(C:\m\a.mp3)", false},           // 0: unmeasured
        {R"(\\?\C:\M\A.mp3)", true},        // 1: measured wins, loses its prefix
        {R"(\\?\C:\x\b.mp3)", true},        // 2
        {R"(C:\x\b.mp3)", true},            // 3: shorter wins among measured
        {R"(C:\y\c.mp3)", false},           // 4: equal flags and lengths: first wins
        {R"(C:\Y\c.mp3)", false},           // 5
        {R"(\\?\UNC\srv\s\d.mp3)", false},  // 6: alone, rewritten as a UNC path
    };
    auto plan = library::plan_merge(rows, library::dup_key_folded, true);
    // The order of the removals is not part of the contract, so they are sorted before comparing.
    // The renames are compared in the order the plan gives them.
    std::sort(plan.remove.begin(), plan.remove.end());
    EXPECT_EQ(plan.remove, (std::vector<size_t>{0, 2, 5}));
    // The keepers are rows 1, 3, 4 and 6. Rows 3 and 4 already have their stripped form, so just 1
    // and 6 are renamed.
    std::vector<std::pair<size_t, std::string>> rename = {{1, R"(C:\M\A.mp3)"},
                                                          {6, R"(\\srv\s\d.mp3)"}};
    EXPECT_EQ(plan.rename, rename);
    // Repair leaves groups of one row alone.
    auto lone = library::plan_merge(std::span(rows).subspan(6), library::dup_key_folded, false);
    // Row 6 is the same one that was renamed above; the false flag alone makes the difference.
    EXPECT_TRUE(lone.remove.empty());
    EXPECT_TRUE(lone.rename.empty());
}

TEST(LibraryStore, OpenCreatesConfigFolderAndSchema) {
    test::TempHome home;
    auto lib = Library::open();
    ASSERT_TRUE(lib) << lib.error();
    EXPECT_TRUE(fs::exists(home.config() / "library.sqlite"));
    EXPECT_EQ((*lib)->count().value(), (library::Counts{0, 0}));
    auto again = Library::open();  // a second opening changes nothing
    ASSERT_TRUE(again);
    // Without HOME the config folder cannot be found, and the opening must report that as an error
    // value. The variable belongs to the whole process, so it is put back at the end.
    unsetenv("HOME");
    auto none = Library::open();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "répertoire de config introuvable");
    setenv("HOME", home.path().c_str(), 1);
}

TEST(LibraryStore, MigrationMergesNotationDuplicates) {
    test::TempDir dir;
    auto file = dir.path() / "library.sqlite";
    { ASSERT_TRUE(Library::open_at(file)); }
    // Written through a separate connection so that the prefixed spellings reach the tables as
    // they are. The pairs get past the unique path column because their texts differ.
    raw_sql(file, R"(
        INSERT INTO tracks(path, integrated, true_peak) VALUES ('\\?\C:\m\a.mp3', -9, 0.5);
        INSERT INTO tracks(path) VALUES ('C:\m\a.mp3');
        INSERT INTO tracks(path) VALUES ('\\?\UNC\srv\s\b.mp3');
        INSERT INTO tracks(path) VALUES ('/m/Song.mp3');
        INSERT INTO tracks(path) VALUES ('/m/song.mp3');
        INSERT INTO folders(path) VALUES ('\\?\C:\m');
        INSERT INTO folders(path) VALUES ('C:\m');
    )");
    // Logging must be on, and emptied of earlier lines, before the reopening, because the
    // migration runs and logs inside open_at.
    dlog::init();
    dlog::clear();
    dlog::set_enabled(true);
    auto lib = Library::open_at(file);
    ASSERT_TRUE(lib) << lib.error();
    // Paths compare exactly: the two case forms of /m/song.mp3 are two files.
    EXPECT_EQ(paths(**lib), (std::vector<std::string>{"/m/Song.mp3", "/m/song.mp3", R"(C:\m\a.mp3)",
                                                      R"(\\srv\s\b.mp3)"}));
    // The surviving row is the measured one, now under its short path, so the loudness is not lost
    // with the merge.
    EXPECT_EQ((*lib)->get_loudness(R"(C:\m\a.mp3)"), (std::pair{-9.0, 0.5}));
    EXPECT_EQ((*lib)->folders().value(), std::vector<std::string>{R"(C:\m)"});
    // Counts matching lines afresh at each call. The number in the text is 1: neither the
    // rewritten UNC row nor the merged folder pair adds to it.
    auto count_lines = [] {
        int n = 0;
        for (auto& l : dlog::lines())
            n += l.find("[migration] 1 doublons de notation fusionnés") != std::string::npos;
        return n;
    };
    EXPECT_EQ(count_lines(), 1);
    // The second store opens while the first is still open; the assignment closes the old one
    // afterwards.
    lib = Library::open_at(file);  // idempotent: nothing more logged
    ASSERT_TRUE(lib);
    EXPECT_EQ(count_lines(), 1);
    dlog::set_enabled(false);
}

TEST(LibraryStore, OlderFileGetsDurationColumn) {
    test::TempDir dir;
    auto file = dir.path() / "old.sqlite";
    // A tracks table with no duration column, holding one row that must survive the upgrade.
    raw_sql(file, R"(
        CREATE TABLE tracks (path TEXT UNIQUE NOT NULL, size INTEGER NOT NULL DEFAULT 0,
            mtime INTEGER NOT NULL DEFAULT 0, name TEXT NOT NULL DEFAULT '',
            artist TEXT NOT NULL DEFAULT '', album TEXT NOT NULL DEFAULT '',
            title TEXT NOT NULL DEFAULT '', track_no TEXT NOT NULL DEFAULT '', rg_track REAL,
            rg_album REAL, tags TEXT NOT NULL DEFAULT '[]', integrated REAL, true_peak REAL);
        INSERT INTO tracks(path, artist) VALUES ('/m/a.mp3', 'X');
    )");
    auto lib = Library::open_at(file);
    ASSERT_TRUE(lib) << lib.error();
    auto rows = (*lib)->list(library::Order::Path, {}).value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].artist, "X");
    // The row from the old table has no duration, rather than a zero one. Writing and reading 12.5
    // then shows that the new column works.
    EXPECT_FALSE(rows[0].duration);
    ASSERT_TRUE((*lib)->set_duration("/m/a.mp3", 12.5));
    EXPECT_EQ((*lib)->get_tags("/m/a.mp3")->duration, 12.5);
}

TEST(LibraryStore, BrokenFilesAreRefusedUntouched) {
    test::TempDir dir;
    auto junk = dir.path() / "junk.sqlite";
    std::string bytes(8192, 'k');
    test::write_file(junk, bytes);
    auto lib = Library::open_at(junk);
    ASSERT_FALSE(lib);
    // SQLite reads the header at the first statement, not when opening, so the junk is reported by
    // the schema step.
    EXPECT_EQ(lib.error(), "init schema: file is not a database");
    EXPECT_EQ(test::read_file(junk), bytes);

    auto folder = Library::open_at(dir.path());  // a folder, not a file
    ASSERT_FALSE(folder);
    // A folder fails in the opening itself, hence the other prefix. The rest of the text is left
    // unchecked.
    EXPECT_EQ(folder.error().rfind("SQLite: ", 0), 0u) << folder.error();
}

TEST(LibraryStore, LockedByAnotherProgram) {
    test::TempDir dir;
    auto file = dir.path() / "library.sqlite";
    auto lib = Library::open_at(file).value();
    raw_sql(file, "INSERT INTO tracks(path) VALUES ('/m/a.mp3');");
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
    // EXCLUSIVE takes the lock at once, without waiting for a first write by this connection.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    // Waits the 5 s busy time-out, then fails with the database's text.
    auto st = lib->set_loudness("/m/a.mp3", {-10, 0.5});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "database is locked");
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    // The store stays usable.
    ASSERT_TRUE(lib->set_loudness("/m/a.mp3", {-10, 0.5}));
    EXPECT_EQ(lib->get_loudness("/m/a.mp3"), (std::pair{-10.0, 0.5}));
}
