// Playlist edits: what they do to the list and to the indices held beside it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "loudness.h"
#include "ui/rig.h"

using test::Rig;

namespace {

// Names in list order, so one comparison checks which entries are there and how they are arranged.
std::vector<std::string> names(const ui::App& a) {
    std::vector<std::string> out;
    for (const auto& t : a.playlist.tracks)
        out.push_back(t.name);
    return out;
}

}  // namespace

TEST(Playlist, DropFilterKeepsOnlyLowerCaseAudioExtensions) {
    std::vector<std::filesystem::path> dropped = {
        "/a/x.mp3", "/a/y.MP3", "/a/z.m4a", "/a/folder", "/a/w.flac", "/a/.ogg", "/a/v.opus.wav"};
    // The match is case-sensitive and looks at the last extension only, so v.opus.wav passes as
    // .wav. In /a/.ogg the leading dot starts a hidden file's name, which std::filesystem treats
    // as having no extension.
    auto kept = ui::dropped_file_paths(dropped);
    EXPECT_EQ(kept, (std::vector<std::filesystem::path>{"/a/x.mp3", "/a/w.flac", "/a/v.opus.wav"}));
}

TEST(Playlist, PushAppendsWithFreshIdsAndSaves) {
    Rig r(0);
    auto missing = r.dir.path() / "gone.flac";
    // The same path twice makes two entries with ids of their own, and a file that does not exist
    // is still listed, only without a duration.
    r.app.push_tracks({r.file("a.mp3"), missing, r.file("a.mp3")});
    EXPECT_EQ(names(r.app), (std::vector<std::string>{"a.mp3", "gone.flac", "a.mp3"}));
    EXPECT_EQ(r.app.playlist.tracks[2].id, 2u);
    EXPECT_FALSE(r.app.playlist.tracks[1].duration);
    auto saved = ui::parse_state(test::read_file(*ui::playlist_file()));
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->tracks.size(), 3u);

    std::string bad_name = "caf\xE9.mp3";  // Latin-1, not UTF-8
    r.app.push_tracks({r.file(bad_name)});
    EXPECT_EQ(r.app.playlist.tracks.size(), 3u);  // a name that would not open again is not kept
    r.app.push_tracks({});
    // Neither the rejected name nor the empty push used up an id: the three entries took 0 to 2.
    EXPECT_EQ(r.app.playlist.next_track_id, 3u);

    // A FIFO named like a song would block the tag reader forever; it and a folder are skipped.
    auto fifo = r.dir.path() / "pipe.mp3";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(r.dir.path() / "folder.mp3");
    EXPECT_EQ(loudness::file_tags(fifo).duration, std::nullopt);
    // b.mp3 comes last to show that a skipped path does not stop the ones after it.
    r.app.push_tracks({fifo, r.dir.path() / "folder.mp3", r.file("b.mp3")});
    EXPECT_EQ(names(r.app), (std::vector<std::string>{"a.mp3", "gone.flac", "a.mp3", "b.mp3"}));
}

TEST(Playlist, RemoveKeepsIndicesOnTheirEntries) {
    struct Case {
        const char* name;
        std::optional<size_t> current, selected;
        size_t remove;
        std::optional<size_t> current_after, selected_after;
        bool ejected;
    };
    // An index above the removed one drops by one: with entry 1 gone, 3 becomes 2. Removing the
    // current entry clears current and ejects the engine, while a selection below it stays. Index
    // 5 is past the five entries and changes nothing.
    const Case cases[] = {
        {"selected 2 of 5", std::nullopt, 2, 2, std::nullopt, 3, false},
        {"entry before current", 3, 3, 1, 2, 2, false},
        {"current itself", 2, 0, 2, std::nullopt, 0, true},
        {"past the end", 1, 1, 5, 1, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r(5);
        if (c.current) r.play(*c.current);
        // Set after play(), so the row's selection holds whatever playing does to it.
        r.app.playlist.selected = c.selected;
        r.app.remove_track(c.remove);
        EXPECT_EQ(r.app.playlist.current, c.current_after);
        EXPECT_EQ(r.app.playlist.selected, c.selected_after);
        EXPECT_EQ(r.eng->calls == std::vector<std::string>{"eject"}, c.ejected);
    }
    // Removing the only entry must leave both indices unset, since no valid index remains.
    Rig one(1);
    one.play(0);
    one.app.remove_track(0);
    EXPECT_EQ(one.app.playlist.current, std::nullopt);
    EXPECT_EQ(one.app.playlist.selected, std::nullopt);
}

TEST(Playlist, ReorderMovesOneEntry) {
    Rig r(5);
    r.play(0);
    r.app.playlist.selected = 2;
    // a goes from 0 to 4 and the entries between move down one place, so current follows a to 4
    // and the selection follows c from 2 to 1.
    r.app.reorder(0, 4);
    EXPECT_EQ(names(r.app),
              (std::vector<std::string>{"b.mp3", "c.mp3", "d.mp3", "e.mp3", "a.mp3"}));
    EXPECT_EQ(r.app.playlist.current, 4u);
    EXPECT_EQ(r.app.playlist.selected, 1u);
    auto before = test::read_file(*ui::playlist_file());
    // A move onto itself and a target past the last index (5 of 5 entries) must both leave the
    // saved bytes as they were.
    r.app.reorder(2, 2);
    r.app.reorder(1, 5);
    EXPECT_EQ(test::read_file(*ui::playlist_file()), before);
}

TEST(Playlist, SortByListenReordersOnlyTheView) {
    Rig r(5);
    // Dereferences the optional key, so it suits only entries that have one; an entry held in
    // memory has none.
    auto key = [&](size_t i) { return *r.app.listen_key(i); };
    r.app.playback.listen_map[key(1)] = 10;
    r.app.playback.listen_map[key(3)] = 50;
    r.app.playback.listen_map[key(4)] = 10;
    r.play(1);
    r.app.playlist.selected = 3;
    r.app.main_view.scroll_request = 0;
    // The view holds entries 1, 3 and 4 (as a filter would): 0 and 2 stay where they are.
    r.app.sort_playlist_by_listen({1, 3, 4});
    EXPECT_EQ(names(r.app),
              (std::vector<std::string>{"a.mp3", "d.mp3", "c.mp3", "b.mp3", "e.mp3"}));
    EXPECT_EQ(r.app.playlist.current, 3u);
    EXPECT_EQ(r.app.playlist.selected, 1u);
    EXPECT_FALSE(r.app.main_view.scroll_request);

    Rig q(3);  // never listened: same order, still saved
    // The earlier save is forgotten first, so that a saved file found afterwards can only come
    // from the sort.
    test::forget_saved(*ui::playlist_file());
    q.app.sort_playlist_by_listen({0, 1, 2});
    EXPECT_EQ(names(q.app), (std::vector<std::string>{"a.mp3", "b.mp3", "c.mp3"}));
    EXPECT_TRUE(test::saved_exists(*ui::playlist_file()));
    test::forget_saved(*ui::playlist_file());
    // A view of one entry has nothing to reorder, so nothing is written.
    q.app.sort_playlist_by_listen({2});
    EXPECT_FALSE(test::saved_exists(*ui::playlist_file()));
}

TEST(Playlist, ReadersAndClear) {
    Rig r(2);
    ui::Track mem;
    mem.name = "mem";
    mem.source.kind = ui::TrackSource::Memory{{1, 2, 3}};
    mem.id = r.app.playlist.next_track_id++;
    r.app.playlist.tracks.push_back(mem);
    ui::Track radio;
    radio.source.kind = ui::TrackSource::Radio{"http://radio.example/x"};
    r.app.playlist.tracks.push_back(radio);
    // Only the rig's two files have a path; the memory and radio entries are left out.
    EXPECT_EQ(r.app.playlist_paths().size(), 2u);
    EXPECT_EQ(r.app.track_bytes(2), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_FALSE(r.app.track_bytes(3));
    // Listening time for a station is kept under its address, while bytes in memory have nothing
    // lasting to serve as a key.
    EXPECT_EQ(r.app.listen_key(3), "http://radio.example/x");
    EXPECT_FALSE(r.app.listen_key(2));
    r.play(0);
    r.app.clear_playlist();
    EXPECT_TRUE(r.app.playlist.tracks.empty());
    EXPECT_FALSE(r.app.playlist.current);
    EXPECT_EQ(r.eng->calls, std::vector<std::string>{"eject"});
}

TEST(Playlist, LossyTextAndLastComponent) {
    // The byte E9 announces a longer UTF-8 sequence, but the dot after it cannot continue one.
    // That byte alone becomes U+FFFD (EF BF BD) and the dot survives.
    EXPECT_EQ(ui::lossy_text("/a/caf\xE9.mp3"), "/a/caf\xEF\xBF\xBD.mp3");
    // Trailing and repeated slashes are ignored, so /a/b/ gives b, where std::filesystem's
    // filename() would be empty. A path of slashes alone gives an empty name.
    const std::pair<const char*, const char*> cases[] = {
        {"/a/b/", "b"},
        {"/", ""},
        {"//", ""},
        {"", ""},
        {"song.final.mp3", "song.final.mp3"},
        {"//a//b.mp3", "b.mp3"},
        {"/a/.", "."},
        {"/a/caf\xE9.mp3", "caf\xEF\xBF\xBD.mp3"},
    };
    for (const auto& [path, name] : cases)
        EXPECT_EQ(ui::last_component(path), name) << path;
}
