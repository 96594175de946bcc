// The browse index and its keys, as tables over listed rows.

#include "library.h"

#include <gtest/gtest.h>

#include <algorithm>

using library::BrowseIndex;
using library::LastKey;
using library::TrackRow;

namespace {

TrackRow row(std::string path, std::string artist = "", std::string album = "",
             std::string track_no = "", std::string title = "") {
    TrackRow r;
    r.path = std::move(path);
    // Without a '/', rfind gives npos and npos + 1 wraps to 0, so the whole path becomes the name,
    // as for rel.mp3.
    r.name = r.path.substr(r.path.rfind('/') + 1);
    r.artist = std::move(artist);
    r.album = std::move(album);
    r.track_no = std::move(track_no);
    r.title = std::move(title);
    return r;
}

std::vector<std::string> names(const BrowseIndex::Rows& rows) {
    std::vector<std::string> out;
    for (const auto* r : rows)
        out.push_back(r->name);
    return out;
}

// Copies the elements into owned strings, so that a set can be compared with a plain list in the
// set's own order.
template <typename Set>
std::vector<std::string> texts(const Set& s) {
    return {s.begin(), s.end()};
}

}  // namespace

TEST(Browse, EmptyLibrary) {
    auto ix = BrowseIndex::build({});
    EXPECT_TRUE(ix.roots.empty());
    EXPECT_TRUE(ix.children.empty());
    EXPECT_TRUE(ix.folder_counts.empty());
    EXPECT_TRUE(ix.folder_files.empty());
    EXPECT_TRUE(ix.artists.empty());
    EXPECT_TRUE(ix.artist_counts.empty());
    EXPECT_EQ(ix.size(), 0u);
}

TEST(Browse, FolderTree) {
    // Path order, as the store lists them.
    auto ix = BrowseIndex::build({
        row("/m/a/b/c/song.mp3"),
        row("/m/a/b/c/song.mp3"),  // a second row for one file: indexed once
        row("/m/a//x.mp3"),        // an empty component is a folder named ''
        row("/m/a/A.mp3"), row("/m/a/a.mp3"), row("/m/a/b.mp3"), row("/top.mp3"),
        row("rel.mp3"),            // no separator: a root of its own, listed under ''
        row("\\\\?\\/m/a/b.mp3"),  // the long-path form of a stored path: a duplicate
    });
    // Nine rows go in; the repeated song.mp3 and the long-path form of b.mp3 are dropped.
    EXPECT_EQ(ix.size(), 7u);
    EXPECT_EQ(texts(ix.roots), (std::vector<std::string>{"", "rel.mp3"}));
    std::map<std::string, std::vector<std::string>> children;
    // Copied into an ordered map with string keys, so the comparison does not depend on how the
    // index stores its keys.
    for (auto& [k, v] : ix.children)
        children[std::string(k)] = texts(v);
    EXPECT_EQ(children, (std::map<std::string, std::vector<std::string>>{
                            {"", {"m"}},
                            {"/m", {"a"}},
                            {"/m/a", {"", "b"}},
                            {"/m/a/b", {"c"}},
                        }));
    std::map<std::string, uint64_t> counts(ix.folder_counts.begin(), ix.folder_counts.end());
    // A folder counts the files at any depth below it: /m/a has A, a and b, plus x.mp3 and
    // song.mp3 from its subfolders, which makes 5. The '' root adds top.mp3 to those for 6, but
    // not rel.mp3, although that file is listed under ''.
    EXPECT_EQ(counts,
              (std::map<std::string, uint64_t>{
                  {"", 6}, {"/m", 5}, {"/m/a", 5}, {"/m/a/", 1}, {"/m/a/b", 1}, {"/m/a/b/c", 1}}));
    // Lower-cased names, equal names in input order.
    EXPECT_EQ(names(ix.folder_files.at("/m/a")),
              (std::vector<std::string>{"A.mp3", "a.mp3", "b.mp3"}));
    EXPECT_EQ(names(ix.folder_files.at("/m/a/b/c")), std::vector<std::string>{"song.mp3"});
    EXPECT_EQ(names(ix.folder_files.at("/m/a/")), std::vector<std::string>{"x.mp3"});
    EXPECT_EQ(names(ix.folder_files.at("")), (std::vector<std::string>{"rel.mp3", "top.mp3"}));
    // Only folders that hold files directly have an entry; /m and /m/a/b hold just subfolders and
    // have none.
    EXPECT_EQ(ix.folder_files.size(), 4u);
}

TEST(Browse, ArtistTree) {
    auto ix = BrowseIndex::build({
        row("/1.mp3", "ABBA", "Gold"),
        row("/2.mp3", "Abba", "Arrival"),
        row("/3.mp3", "", ""),
        row("/4.mp3", "Zappa", ""),
        row("/5.mp3", "Zappa", "Apostrophe"),
        row("/6.mp3", "été", "x"),
        row("/7.mp3", "Été", "y"),
    });
    std::vector<std::string> artists;
    for (auto& [k, albums] : ix.artists)
        artists.push_back(k.text());
    // Lower-cased bytes, written as first met, the empty artist last.
    EXPECT_EQ(artists, (std::vector<std::string>{"ABBA", "Zappa", "été", ""}));
    std::vector<std::string> abba;
    // The lookup ignores case, so "abba" finds the albums of both ABBA and Abba under one artist.
    for (auto& [k, rows] : ix.artists.at(LastKey("abba")))
        abba.push_back(k.text());
    EXPECT_EQ(abba, (std::vector<std::string>{"Arrival", "Gold"}));
    std::vector<std::string> zappa;
    for (auto& [k, rows] : ix.artists.at(LastKey("Zappa")))
        zappa.push_back(k.text());
    EXPECT_EQ(zappa, (std::vector<std::string>{"Apostrophe", ""}));
    // Unlike the artist tree, the counts keep each spelling apart: ABBA and Abba have one track
    // each, and the six entries are ABBA, Abba, Zappa, été, Été and the empty artist.
    EXPECT_EQ(ix.artist_counts.at(LastKey("ABBA")), 1u);
    EXPECT_EQ(ix.artist_counts.at(LastKey("Abba")), 1u);
    EXPECT_EQ(ix.artist_counts.at(LastKey("")), 1u);
    EXPECT_EQ(ix.artist_counts.size(), 6u);

    EXPECT_TRUE(LastKey("b") < LastKey("B1"));
    // The empty key sorts after every text but not after itself; a key less than itself would
    // break the strict ordering that sorted containers rely on.
    EXPECT_FALSE(LastKey("") < LastKey(""));
    EXPECT_TRUE(LastKey("zz") < LastKey(""));
    // Equality compares the exact spelling, while the order treats these two as equivalent. That
    // is why the tree merges them and the counts do not.
    EXPECT_FALSE(LastKey("ABBA") == LastKey("Abba"));
}

TEST(Browse, TrackOrder) {
    struct Case {
        const char* track_no;
        int64_t number;
    };
    // Leading blanks are skipped, the no-break space (C2 A0 in UTF-8) included, and reading stops
    // at the first character that is not a digit, so "3/12" gives 3. Text that does not start with
    // a number gives -1, and so does a value one past INT64_MAX, instead of wrapping round.
    const Case keys[] = {{"", -1},
                         {"10", 10},
                         {" 7", 7},
                         {"3/12", 3},
                         {"2", 2},
                         {"03", 3},
                         {"\xC2\xA0 4", 4},
                         {"x1", -1},
                         {"9223372036854775807", INT64_MAX},
                         {"9223372036854775808", -1},
                         {"1234567890123456789012345", -1}};
    for (const auto& k : keys)
        EXPECT_EQ(library::leading_number(k.track_no), k.number) << k.track_no;

    std::vector<TrackRow> rows;
    int i = 0;
    for (const char* t : {"", "10", " 7", "3/12", "2", "3", "03"})
        rows.push_back(row("/a/" + std::to_string(i++) + ".mp3", "A", "B", t));
    rows.push_back(row("/a/8.mp3", "A", "B", "2", "a title"));
    auto ix = BrowseIndex::build(std::move(rows));
    std::vector<std::string> order;
    for (const auto* r : ix.artists.at(LastKey("A")).at(LastKey("B")))
        order.push_back(r->track_no + "|" + r->title);
    // Tracks sort by number, not as text, so 10 follows 7, and a missing number (-1) comes first.
    // The three spellings of 3 go in as 3/12, 3, 03 and come out in the order of their text. For
    // the two rows with "2", the one without a title comes first.
    EXPECT_EQ(order, (std::vector<std::string>{"|", "2|", "2|a title", "03|", "3|", "3/12|", " 7|",
                                               "10|"}));
}

// The index owns its rows: moving it keeps every view and pointer valid.
TEST(Browse, MovedIndexStaysValid) {
    std::vector<TrackRow> rows;
    for (int i = 0; i < 50; ++i)
        rows.push_back(row("/m/" + std::to_string(i % 5) + "/" + std::to_string(i) + ".mp3",
                           "Ar" + std::to_string(i % 3), "Al"));
    auto built = BrowseIndex::build(std::move(rows));
    // Both forms of move are used, construction here and assignment below, and the checks read
    // only the last owner.
    BrowseIndex ix = std::move(built);
    BrowseIndex other;
    other = std::move(ix);
    EXPECT_EQ(other.folder_counts.at("/m"), 50u);
    EXPECT_EQ(other.folder_files.at("/m/3").size(), 10u);
    // The files of /m/3 are 3, 8, 13 and so on up to 48; names sort as text, so 13.mp3 comes
    // before 3.mp3.
    EXPECT_EQ(other.folder_files.at("/m/3").front()->path, "/m/3/13.mp3");
    // The numbers 1, 4, 7 up to 49 leave remainder 1 when divided by 3, which makes 17 rows.
    EXPECT_EQ(other.artists.at(LastKey("ar1")).at(LastKey("Al")).size(), 17u);
}

namespace {

// Everything an index holds, as text, for comparing two builds.
std::string dump(const BrowseIndex& ix) {
    std::string out = "size " + std::to_string(ix.size()) + "\nroots";
    for (auto r : ix.roots)
        out += " [" + std::string(r) + "]";
    for (const auto& [k, set] : ix.children) {
        out += "\nchildren [" + std::string(k) + "]";
        for (auto c : set)
            out += " " + std::string(c);
    }
    // These lines are gathered and sorted before they are written, so the iteration order of the
    // three maps cannot make equal indexes look different. Roots, children, artists and the rows
    // inside each list keep the index's own order, so a difference there does show.
    std::vector<std::string> lines;
    for (const auto& [k, n] : ix.folder_counts)
        lines.push_back("count [" + std::string(k) + "] " + std::to_string(n));
    for (const auto& [k, rows] : ix.folder_files) {
        std::string l = "files [" + std::string(k) + "]";
        for (const auto* r : rows)
            l += " " + r->path;
        lines.push_back(l);
    }
    for (const auto& [k, n] : ix.artist_counts)
        lines.push_back("artist count [" + k.text() + "] " + std::to_string(n));
    std::sort(lines.begin(), lines.end());
    for (const auto& l : lines)
        out += "\n" + l;
    for (const auto& [artist, albums] : ix.artists) {
        for (const auto& [album, rows] : albums) {
            out += "\n[" + artist.text() + "] [" + album.text() + "]";
            for (const auto* r : rows)
                out += " " + r->path;
        }
    }
    return out;
}

}  // namespace

// The index thread builds page by page as the listing arrives: any cut into pages gives the
// index of the whole listing, duplicates found across pages included.
TEST(Browse, PagesGiveTheWholeBuild) {
    const std::vector<std::vector<TrackRow>> inputs = {
        // In path order, a notation duplicate of the first row at the very end.
        {row("/m/a/1.mp3", "X", "P"), row("/m/a/2.mp3", "X", "P"), row("/m/b/1.mp3", "Y", "Q"),
         row("/m/b/2.mp3", "y", "Q"), row("/m/c.mp3"), row("\\\\?\\/m/a/1.mp3", "Z", "R")},
        // Out of order from the middle on, with a row listed twice.
        {row("/m/a/1.mp3", "X"), row("/m/b/1.mp3", "Y"), row("/m/a/2.mp3", "X"),
         row("/m/b/1.mp3", "Y"), row("/m/a/0.mp3", "X"), row("top.mp3")},
        // In path order, no duplicates.
        {row("/m/a/1.mp3", "X", "P", "1"), row("/m/a/2.mp3", "X", "P", "2"),
         row("/n/1.mp3", "W", "", "1")},
    };
    for (size_t in = 0; in < inputs.size(); ++in) {
        const std::string whole = dump(BrowseIndex::build(inputs[in]));
        // Pages of one row separate every pair of duplicates, and 100 puts a whole input in one
        // page. In the second input, pages of 4 hold both /m/b/1.mp3 rows together, while pages of
        // 2 split them.
        for (size_t page : {1, 2, 4, 100}) {
            BrowseIndex::Builder b;
            for (size_t at = 0; at < inputs[in].size(); at += page) {
                // Clips the last page: six rows in pages of 4 are added as 4 and then 2.
                size_t end = std::min(inputs[in].size(), at + page);
                b.add({inputs[in].begin() + static_cast<long>(at),
                       inputs[in].begin() + static_cast<long>(end)});
            }
            // Finishing consumes the builder, so each page size starts with a new one.
            EXPECT_EQ(dump(std::move(b).finish()), whole) << "input " << in << " page " << page;
        }
    }
    // The notation duplicate at the end is dropped, the first row kept.
    auto ix = BrowseIndex::build(inputs[0]);
    EXPECT_EQ(ix.size(), 5u);
    // The dropped duplicate was the only row with artist Z, so its absence shows that the tags of
    // the first row were kept.
    EXPECT_FALSE(ix.artists.contains(LastKey("Z")));
}
