#include "util/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support.h"

namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Each row prepares the folder, writes "new" over state.json, then checks what it left.
TEST(WriteAtomic, ReplacesTheFileAndNothingElse) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& dir)> before;
        std::function<void(const fs::path& dir)> check;
    };
    const Case cases[] = {
        {"a new file is its owner's only", [](const fs::path&) {},
         [](const fs::path& dir) { EXPECT_EQ(mode_of(dir / "state.json"), 0600u); }},
        {"an existing file keeps its mode",
         [](const fs::path& dir) {
             test::write_file(dir / "state.json", "old");
             ::chmod((dir / "state.json").c_str(), 0640);
         },
         [](const fs::path& dir) { EXPECT_EQ(mode_of(dir / "state.json"), 0640u); }},
        {"a link planted at a temporary name is not followed",
         [](const fs::path& dir) {
             test::write_file(dir / "victim", "keep me");
             fs::create_symlink(dir / "victim", dir / "state.json.tmp");
         },
         [](const fs::path& dir) {
             EXPECT_EQ(test::read_file(dir / "victim"), "keep me");
             EXPECT_TRUE(fs::is_symlink(dir / "state.json.tmp"));
         }},
        {"a leftover temporary file is harmless",
         [](const fs::path& dir) { test::write_file(dir / "state.json.tmp", "leftover"); },
         [](const fs::path&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        c.before(dir.path());
        auto st = util::write_atomic(dir.path() / "state.json", "new");
        ASSERT_TRUE(st.ok()) << st.error();
        EXPECT_EQ(test::read_file(dir.path() / "state.json"), "new");
        c.check(dir.path());
        // Only the file and what the row put there remain: no temporary file is left behind.
        for (const auto& e : fs::directory_iterator(dir.path()))
            EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    }
}

TEST(WriteAtomic, AFailureLeavesTheOldFile) {
    test::TempDir dir;
    test::write_file(dir.path() / "state.json", "old");
    fs::create_directory(dir.path() / "sub");
    // The target is a folder: the rename fails and nothing is lost or left behind.
    auto st = util::write_atomic(dir.path() / "sub", "new");
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(test::read_file(dir.path() / "state.json"), "old");
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path()))
        ++n;
    EXPECT_EQ(n, 2u);
}

// Left-over temporary files of the player's own files go; nothing else in the folder does.
TEST(StaleTemps, OnlyTheOwnPatternIsRemoved) {
    test::TempDir tmp;
    const fs::path dir = tmp.path();
    const char* gone[] = {"playlist.json.tmp-a1B2c3", "window.json.tmp-ZZZZZZ"};
    const char* kept[] = {
        "playlist.json",              // the file itself
        "playlist.json.bad",          // a file set aside
        "playlist.json.tmp-abc",      // too short
        "playlist.json.tmp-abcdefg",  // too long
        "playlist.json.tmp-ab.d_f",   // not letters and digits
        "notes.txt.tmp-a1B2c3",       // another file's pattern
        "playlist.jsonx.tmp-a1B2c3",  // another name
    };
    for (auto n : gone)
        test::write_file(dir / n, "half written");
    for (auto n : kept)
        test::write_file(dir / n, "keep");
    // A link and a folder of the same form are not the player's temporary files.
    test::write_file(dir / "target", "keep");
    fs::create_symlink(dir / "target", dir / "playlist.json.tmp-LINK00");
    fs::create_directory(dir / "window.json.tmp-DIR000");

    EXPECT_EQ(util::remove_stale_temps(dir, {"playlist.json", "window.json"}), 2u);
    for (auto n : gone)
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / n))) << n;
    for (auto n : kept)
        EXPECT_TRUE(fs::exists(dir / n)) << n;
    EXPECT_TRUE(fs::is_symlink(dir / "playlist.json.tmp-LINK00"));
    EXPECT_TRUE(fs::is_directory(dir / "window.json.tmp-DIR000"));
    EXPECT_TRUE(fs::exists(dir / "target"));
    // No folder: nothing to do.
    EXPECT_EQ(util::remove_stale_temps(dir / "missing", {"playlist.json"}), 0u);
}

}  // namespace

// Opening never waits: a FIFO without a writer, a folder or a missing file is refused at
// once, and read_file refuses the same (a FIFO would otherwise block it for good).
TEST(OpenRegular, OnlyRegularFilesAndNeverWaits) {
    test::TempDir dir;
    const auto file = dir.path() / "a.flac", fifo = dir.path() / "pipe.flac",
               folder = dir.path() / "folder.flac", missing = dir.path() / "none.flac";
    test::write_file(file, "12345");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(folder);
    struct Case {
        fs::path path;
        std::string error;  // empty: opened
    };
    const Case cases[] = {
        {file, ""},
        {fifo, "pas un fichier ordinaire"},
        {folder, "pas un fichier ordinaire"},
        {missing, "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.filename().string());
        auto f = util::open_regular(c.path);
        EXPECT_EQ(f.ok() ? "" : f.error(), c.error);
        if (f) {
            EXPECT_EQ(f->size, 5u);
        }
        auto text = util::read_file(c.path);
        EXPECT_EQ(text.ok(), c.error.empty());
        if (text) {
            EXPECT_EQ(*text, "12345");
        }
    }
}
