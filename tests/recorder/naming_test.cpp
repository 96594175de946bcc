/*
 * Checks how a recording gets its name and place on disk: a raw title becomes a file-name-safe
 * one, is joined to a time stamp, `_partial_` and an extension, and is then given a free path in a
 * folder. Titles are compared as plain strings, while the path tests create real files under a
 * temporary folder. The folder test works through HOME, which is state of the whole process.
 */
#include "recorder/naming.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "support.h"

namespace fs = std::filesystem;
using recorder::sanitize_title;

TEST(RecNaming, SanitizeTable) {
    struct Case {
        // Each replaced character gives one underscore and runs are not merged: ": " becomes "__".
        // Only a title that is absent, empty or all blanks falls back to "live"; " a " keeps its
        // blanks as underscores. The NUL case passes a length of 3, since a bare literal would end
        // at "a".
        std::optional<std::string> in;
        std::string out;
    } cases[] = {
        {"AC/DC: Back in Black?", "AC_DC__Back_in_Black_"},
        {"", "live"},
        {"   \t ", "live"},
        {std::nullopt, "live"},
        {" a ", "_a_"},
        {"q\"*<>|\\x", "q______x"},
        {std::string("a\0b", 3), "a_b"},
        {"line\nbreak\ttab\x7f", "line_break_tab_"},
        {"Café déjà", "Café_déjà"},
        {"%s {} {0}", "%s_{}_{0}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_title(c.in), c.out) << (c.in ? *c.in : "<none>");
    }
}

TEST(RecNaming, TitleCutByCharactersThenBytes) {
    EXPECT_EQ(sanitize_title(std::string(200, 'x')), std::string(120, 'x'));
    // 120 three-byte characters would be 360 bytes: the cut stops at a character boundary
    // within 200 bytes.
    std::string cjk;
    for (int i = 0; i < 130; ++i)
        cjk += "音";
    const std::string out = sanitize_title(cjk);
    EXPECT_LE(out.size(), recorder::kTitleMaxBytes);
    // Each character takes 3 bytes, so a remainder would mean one was cut in half. The longest
    // whole cut within 200 bytes is 66 characters, 198 bytes.
    EXPECT_EQ(out.size() % 3, 0u);
    const std::string name = recorder::rec_filename(cjk, "mp3");
    EXPECT_LE(name.size() + 6, 255u);  // room for "-9999" and the error rename
}

TEST(RecNaming, FileNameAndStamp) {
    const std::string stamp = recorder::date_stamp();
    ASSERT_EQ(stamp.size(), 14u);
    EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(recorder::rec_filename("Artist - Song", "mp3", "20260101120000"),
              "20260101120000-Artist_-_Song_partial_.mp3");
    EXPECT_EQ(recorder::rec_filename(std::nullopt, "aac", "20260101120000"),
              "20260101120000-live_partial_.aac");
}

TEST(RecNaming, FreeNamesNeverReplace) {
    test::TempDir dir;
    const fs::path d = dir.path();
    EXPECT_EQ(recorder::unique_path(d, "a_partial_.mp3"), d / "a_partial_.mp3");
    test::write_file(d / "a_partial_.mp3", "1");
    test::write_file(d / "a_partial_-2.mp3", "2");
    // The plain name and "-2" are taken, so the count moves on to "-3", placed before the
    // extension.
    EXPECT_EQ(recorder::unique_path(d, "a_partial_.mp3"), d / "a_partial_-3.mp3");
    test::write_file(d / "noext", "x");
    EXPECT_EQ(recorder::unique_path(d, "noext"), d / "noext-2");

    auto created = recorder::create_unique(d / "sub" / "deeper", "f.ogg");
    ASSERT_TRUE(created) << created.error();
    // The result carries an open descriptor, which the caller must close.
    close(created->fd);
    EXPECT_EQ(created->path, d / "sub" / "deeper" / "f.ogg");

    // Two error-marked files of one title in one second: the second keeps its own bytes.
    test::write_file(d / "t_partial_.mp3", "first");
    recorder::error_path(d / "t_partial_.mp3");
    test::write_file(d / "t_partial_.mp3", "second");
    // "t_error_.mp3" exists from the first call, so this rename has to take "-2".
    recorder::error_path(d / "t_partial_.mp3");
    EXPECT_EQ(test::read_file(d / "t_error_.mp3"), "first");
    EXPECT_EQ(test::read_file(d / "t_error_-2.mp3"), "second");
    // Nothing to replace: nothing happens.
    test::write_file(d / "plain.mp3", "p");
    recorder::error_path(d / "plain.mp3");
    EXPECT_TRUE(fs::exists(d / "plain.mp3"));
}

TEST(RecNaming, FolderCreationFailure) {
    test::TempDir dir;
    test::write_file(dir.path() / "file", "x");
    // A regular file stands where a parent folder is needed, so creation fails whatever the user's
    // permissions.
    auto r = recorder::create_unique(dir.path() / "file" / "sub", "a.mp3");
    EXPECT_FALSE(r);
}

TEST(RecNaming, DefaultFolder) {
    test::TempHome home;
    auto d = recorder::default_rec_dir();
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, home.path() / "Music" / "Kavri" / "recording");
    // A configured XDG music folder wins.
    test::write_file(home.path() / ".config" / "user-dirs.dirs",
                     "XDG_MUSIC_DIR=\"$HOME/Musique\"\n");
    d = recorder::default_rec_dir();
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, home.path() / "Musique" / "Kavri" / "recording");
    EXPECT_EQ(recorder::rec_folder(std::string("/x/y")), fs::path("/x/y"));
    // Without HOME there is no default folder, and `rec_folder` falls back to the relative
    // "recordings".
    unsetenv("HOME");
    EXPECT_EQ(recorder::default_rec_dir(), std::nullopt);
    EXPECT_EQ(recorder::rec_folder(std::nullopt), fs::path("recordings"));
    setenv("HOME", home.path().c_str(), 1);
}
