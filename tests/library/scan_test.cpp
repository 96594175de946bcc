// Folder scans, refresh, prune and repair over temporary trees of small generated files.

#include "library.h"
#include "library/read_ahead.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "dlog.h"
#include "support.h"

namespace fs = std::filesystem;
using library::FoundFile;
using library::Library;

namespace {

// Sets access and modification time to a whole second, so tests can compare exact values and make
// a file look changed without touching its content.
void set_mtime(const fs::path& p, int64_t secs) {
    timespec t[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0) << p;
}

// A short tone with tags, made once per name by ffmpeg.
fs::path tagged_mp3(const std::string& name, std::vector<std::string> metadata) {
    // The length of 0.3 seconds is what the scan test later expects, within a tolerance, as the
    // stored duration.
    std::vector<std::string> args = {"-f", "lavfi", "-i", "sine=frequency=330:duration=0.3"};
    for (auto& m : metadata) {
        args.push_back("-metadata");
        args.push_back(m);
    }
    args.insert(args.end(), {"-id3v2_version", "4", "-b:a", "64k"});
    // Since a name is generated once, tests sharing one must pass the same metadata;
    // scan_tagged.mp3 is requested with identical tags each time.
    return test::fixture(name, args);
}

// The database and the music live in separate temporary directories, so a scan of the music tree
// does not meet the database file. Both directories are declared before lib and are therefore
// destroyed after this handle to it.
struct Store {
    test::TempDir dir;
    test::TempDir music;
    std::shared_ptr<Library> lib = Library::open_at(dir.path() / "library.sqlite").value();
    // Atomic because tags may be read from several threads at once.
    std::atomic<int> reads{0};

    // Counts every tag read while keeping the real reader.
    void count_reads() {
        lib->set_tag_reading({[this](const std::string& p) {
                                  ++reads;
                                  return loudness::file_tags(p);
                              },
                              false,
                              {}});
    }
    void sql(const std::string& text) {
        auto st = lib->with_db([&](Library::Db& db) { return db.exec(text.c_str()); });
        ASSERT_TRUE(st) << st.error();
    }
    // Finds one row by going through the full listing. A missing path is recorded as a failure and
    // gives a default row, since a function with a return value cannot use ASSERT.
    library::TrackRow row(const std::string& path) {
        auto rows = lib->list(library::Order::Path, {}).value();
        for (auto& r : rows)
            if (r.path == path) return r;
        ADD_FAILURE() << "no row for " << path;
        return {};
    }
    std::vector<std::string> paths() {
        std::vector<std::string> out;
        auto rows = lib->list(library::Order::Path, {}).value();
        for (auto& r : rows)
            out.push_back(r.path);
        return out;
    }
    std::string at(const std::string& rel) { return (music.path() / rel).string(); }
};

// Picks the captured log lines containing the text. Tests clear the log and enable it just around
// the call they examine, so the number of hits belongs to that call.
std::vector<std::string> logged(const std::string& needle) {
    std::vector<std::string> out;
    for (auto& l : dlog::lines())
        if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
}

}  // namespace

TEST(LibraryScan, WalkFindsAudioFilesOnly) {
    test::TempDir root, outside;
    const fs::path r = root.path();
    test::write_file(r / "a.MP3", "12345");
    test::write_file(r / "b.Flac", "1");
    test::write_file(r / ".mp3", "hidden, no extension");
    test::write_file(r / "noext", "x");
    test::write_file(r / "x.txt", "x");
    // Only the last extension counts: this one is audio, while x.mp3.txt below is not.
    test::write_file(r / "song.tar.opus", "xy");
    test::write_file(r / "sub" / "c.ogg", "abc");
    test::write_file(r / "sub" / "deeper" / "d.wav", "abcd");
    test::write_file(r / "sub" / "old.wma", "o");
    test::write_file(r / "sub" / "x.mp3.txt", "x");
    test::write_file(outside.path() / "e.aac", "eeeeee");
    test::write_file(outside.path() / "target.m4a", "mmmmmmm");
    fs::create_directory_symlink(outside.path(), r / "linked");
    fs::create_directory_symlink("..", r / "sub" / "up");  // a loop back to the root
    // A link to a file is followed as well: it is found under the link's name with the target's
    // size and time.
    fs::create_symlink(outside.path() / "target.m4a", r / "alias.m4a");
    fs::create_symlink(r / "nowhere.mp3", r / "dead.mp3");
    // A named pipe with an audio name is not a regular file and must be left out.
    ASSERT_EQ(::mkfifo((r / "fifo.mp3").c_str(), 0644), 0);
    test::write_file(r / "bad\xff.mp3", "x");
    fs::create_directory(r / "dir.mp3");  // a folder with an audio name is walked, not found
    test::write_file(r / "dir.mp3" / "f.mp3", "ff");
    set_mtime(r / "a.MP3", 1'600'000'000);
    set_mtime(r / "sub" / "old.wma", -100);  // before 1970

    dlog::init();
    dlog::clear();
    dlog::set_enabled(true);
    std::vector<FoundFile> found;
    Library::walk(r, found);
    dlog::set_enabled(false);

    // stat follows links, so for alias.m4a and the files below linked the expected time is that of
    // the real file.
    auto mtime = [](const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return static_cast<int64_t>(st.st_mtim.tv_sec);
    };
    const std::string R = r.string();
    // Each entry is path, size and time in seconds. target.m4a appears twice, through the linked
    // folder and through the alias, because files are listed by the path that reached them. The
    // time of old.wma, set before 1970, is expected as 0.
    std::vector<FoundFile> want = {
        {R + "/a.MP3", 5, 1'600'000'000},
        {R + "/b.Flac", 1, mtime(r / "b.Flac")},
        {R + "/song.tar.opus", 2, mtime(r / "song.tar.opus")},
        {R + "/sub/c.ogg", 3, mtime(r / "sub/c.ogg")},
        {R + "/sub/deeper/d.wav", 4, mtime(r / "sub/deeper/d.wav")},
        {R + "/sub/old.wma", 1, 0},
        {R + "/linked/e.aac", 6, mtime(outside.path() / "e.aac")},
        {R + "/linked/target.m4a", 7, mtime(outside.path() / "target.m4a")},
        {R + "/alias.m4a", 7, mtime(outside.path() / "target.m4a")},
        {R + "/dir.mp3/f.mp3", 2, mtime(r / "dir.mp3/f.mp3")},
    };
    // Directory entries come in no fixed order, so both lists are sorted before the comparison.
    // The unsorted one is kept for the check on depth-first order.
    auto by_path = [](const FoundFile& a, const FoundFile& b) { return a.path < b.path; };
    std::sort(want.begin(), want.end(), by_path);
    auto got = found;
    std::sort(got.begin(), got.end(), by_path);
    EXPECT_EQ(got, want);
    // Depth first: the files below each folder come in one run.
    for (const char* dir : {"/sub/", "/linked/", "/dir.mp3/"}) {
        std::vector<size_t> at;
        for (size_t i = 0; i < found.size(); ++i)
            if (found[i].path.starts_with(R + dir)) at.push_back(i);
        ASSERT_FALSE(at.empty()) << dir;
        // The span equals the number of hits only if no other file sits between them: positions 4,
        // 5, 6 give 6 - 4 + 1 = 3, while 4, 5, 7 would give 4 for three files.
        EXPECT_EQ(at.back() - at.front() + 1, at.size()) << dir;
    }
    // The file with the 0xFF byte in its name is left out of the results but leaves exactly one
    // log line.
    EXPECT_EQ(logged("[library] nom de fichier non UTF-8 ignoré").size(), 1u);

    // A missing folder is no error: nothing found.
    found.clear();
    Library::walk(r / "missing", found);
    EXPECT_TRUE(found.empty());
}

TEST(LibraryScan, ThreadBudget) {
    struct Case {
        std::optional<unsigned> processors;
        size_t files;
        unsigned threads;  // 0: the calling thread alone
    };
    // One processor means no extra threads. An unknown number gives 4, 32 processors give 16, and
    // 8 processors with 3 files give 3, as more threads than files would be idle. With no files
    // the answer is still 1, not 0.
    const Case cases[] = {{1u, 500, 0}, {std::nullopt, 500, 4}, {32u, 500, 16},
                          {8u, 3, 3},   {2u, 500, 2},           {std::nullopt, 0, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(library::tag_threads(c.processors, c.files), c.threads)
            << c.processors.value_or(0) << " " << c.files;
    }

    // The threads really run, results land in input order, each file is read once.
    std::vector<std::string> paths;
    for (int i = 0; i < 40; ++i)
        paths.push_back(std::to_string(i));
    // For 40 files these three settings give budgets of 0, 3 and 4, which covers reading on the
    // calling thread as well as on worker threads.
    for (std::optional<unsigned> processors : {std::optional<unsigned>(1u), {3u}, {}}) {
        std::mutex mu;
        std::set<std::thread::id> ids;
        std::atomic<int> calls{0};
        auto out = library::read_tags_parallel(paths, processors, [&](const std::string& p) {
            ++calls;
            {
                // The set is shared by the reader threads and has no locking of its own.
                std::lock_guard lk(mu);
                ids.insert(std::this_thread::get_id());
            }
            // An exception from the reader must cost only its own slot: the other 39 results still
            // arrive, and the total of 40 calls shows that the file is not tried again.
            if (p == "7") throw std::runtime_error("reader failed");
            loudness::TagsMeta m;
            m.title = p;
            return m;
        });
        ASSERT_EQ(out.size(), paths.size());
        EXPECT_EQ(calls.load(), 40);
        for (size_t i = 0; i < paths.size(); ++i) {
            if (i == 7) {
                EXPECT_FALSE(out[i]);
            } else {
                ASSERT_TRUE(out[i]);
                EXPECT_EQ(out[i]->title, paths[i]);
            }
        }
        unsigned budget = library::tag_threads(processors, paths.size());
        if (budget == 0) {
            EXPECT_EQ(ids, std::set{std::this_thread::get_id()});
        } else {
            // Only an upper bound can be checked, because a fast thread may finish the files
            // before another one gets any.
            EXPECT_LE(ids.size(), budget);
            EXPECT_FALSE(ids.contains(std::this_thread::get_id()));
        }
    }
}

// Reading ahead of the writer: chunks in input order, never more than `ahead` chunks past the
// one the writer has taken, and stopped readers when it is dropped half-way.
TEST(LibraryScan, ReadAheadStaysWithinItsWindow) {
    // Small numbers make the window visible: 50 files in chunks of 4, with at most 2 chunks read
    // beyond the current one.
    constexpr size_t kFiles = 50, kChunk = 4, kAhead = 2;
    std::vector<std::string> paths;
    for (size_t i = 0; i < kFiles; ++i)
        paths.push_back(std::to_string(i));
    for (std::optional<unsigned> processors : {std::optional<unsigned>(1u), {3u}}) {
        std::atomic<size_t> taken{0}, reads{0};
        std::atomic<bool> beyond{false};
        auto reader = [&](const std::string& p) {
            ++reads;
            // The writer may be past next() but not yet counted here: one chunk of slack.
            if (std::stoul(p) / kChunk >= taken + 1 + kAhead) beyond = true;
            loudness::TagsMeta m;
            m.title = p;
            return m;
        };
        {
            // The lambda spells out its reference return type; without it, the lambda would return
            // a copy of each path.
            library::TagReadAhead ahead(
                kFiles, [&](size_t i) -> const std::string& { return paths[i]; }, processors,
                reader, kChunk, kAhead);
            for (size_t c = 0; c < 3; ++c) {
                auto tags = ahead.next();
                ASSERT_EQ(tags.size(), kChunk);
                for (size_t k = 0; k < kChunk; ++k) {
                    ASSERT_TRUE(tags[k]);
                    EXPECT_EQ(tags[k]->title, paths[c * kChunk + k]);
                }
                // The pause gives the readers time to run past the window if nothing held them
                // back. The chunk is counted only afterwards, which is why the reader allows one
                // chunk of slack.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                ++taken;
            }
        }  // dropped with 38 files left: the readers stop
        EXPECT_FALSE(beyond);
        // Three chunks taken, one of slack and two ahead allow at most 24 reads, far below 50. The
        // count is taken after the block has ended, when the object has been dropped.
        EXPECT_LE(reads.load(), (3 + 1 + kAhead) * kChunk);
    }
    // Every chunk, the last one shorter.
    library::TagReadAhead all(
        10, [&](size_t i) -> const std::string& { return paths[i]; }, 4u,
        [](const std::string& p) {
            loudness::TagsMeta m;
            m.title = p;
            return m;
        },
        4, 1);
    std::vector<size_t> sizes;
    for (int c = 0; c < 4; ++c)
        sizes.push_back(all.next().size());
    // Ten files in chunks of 4 give 4, 4 and 2. One more call after the end returns an empty chunk
    // instead of waiting.
    EXPECT_EQ(sizes, (std::vector<size_t>{4, 4, 2, 0}));
}

TEST(LibraryScan, ScanRescanAndChanges) {
    Store s;
    auto tagged =
        tagged_mp3("scan_tagged.mp3", {"artist=Ärtist", "title=Tone", "album=Alb", "track=3/12"});
    auto bare = tagged_mp3("scan_bare.mp3", {});
    const std::string one = test::read_file(tagged);
    // Spreads 1,233 copies over the folders d0 to d12, at most 100 in each. With the untagged file
    // below that makes 1,234, enough for two full chunks and a remainder.
    for (int i = 0; i < 1233; ++i)
        test::write_file(
            s.music.path() / fmt::format("d{}", i / 100) / fmt::format("t{:04}.mp3", i), one);
    test::write_file(s.music.path() / "untagged.mp3", test::read_file(bare));
    s.count_reads();

    std::vector<std::pair<uint64_t, uint64_t>> progress;
    auto n = s.lib->add_folder_with(s.music.path(),
                                    [&](uint64_t d, uint64_t t) { progress.emplace_back(d, t); });
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, 1234u);
    EXPECT_EQ(s.reads.load(), 1234);
    // Progress is reported after each 500 files and once more for the remaining 234.
    EXPECT_EQ(progress, (std::vector<std::pair<uint64_t, uint64_t>>{
                            {500, 1234}, {1000, 1234}, {1234, 1234}}));
    EXPECT_EQ(s.lib->folders().value(), std::vector<std::string>{s.music.path().string()});
    auto r = s.row(s.at("d0/t0007.mp3"));
    EXPECT_EQ(r.name, "t0007.mp3");
    EXPECT_EQ(r.artist, "Ärtist");
    EXPECT_EQ(r.title, "Tone");
    EXPECT_EQ(r.album, "Alb");
    EXPECT_EQ(r.track_no, "3/12");
    EXPECT_EQ(r.size, static_cast<int64_t>(one.size()));
    ASSERT_TRUE(r.duration);
    // The tolerance is needed because MP3 audio is stored in whole frames, so the length is not
    // exactly 0.3 seconds.
    EXPECT_NEAR(*r.duration, 0.3, 0.06);

    // Unchanged: only the file without any tag text is read again.
    progress.clear();
    n = s.lib->add_folder_with(s.music.path(),
                               [&](uint64_t d, uint64_t t) { progress.emplace_back(d, t); });
    ASSERT_TRUE(n);
    // The result counts the files read in this run, not those in the folder. An untagged file
    // looks the same as one whose tags were not obtained, so it is read again on each scan.
    EXPECT_EQ(*n, 1u);
    EXPECT_EQ(s.reads.load(), 1235);
    EXPECT_EQ(progress, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 1}}));

    // A changed time is read again and keeps its measured loudness; a removed tag clears
    // its column; a name differing only in case is a file of its own.
    const std::string p7 = s.at("d0/t0007.mp3"), p8 = s.at("d0/t0008.mp3");
    // Both files get a loudness before they change, so the rescan has to update their rows in
    // place; deleting and inserting them again would lose these values.
    ASSERT_TRUE(s.lib->set_loudness(p7, {-11.5, 0.9}));
    ASSERT_TRUE(s.lib->set_loudness(p8, {-12.5, 0.8}));
    // The content stays the same here: a different time alone is enough for the file to be read
    // again.
    set_mtime(p7, 1'500'000'000);
    test::write_file(p8, test::read_file(bare));
    test::write_file(s.at("d0/T0007.mp3"), one);
    s.reads = 0;
    n = s.lib->add_folder(s.music.path());
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 4u);  // t0007, t0008, T0007 and the untagged file
    EXPECT_EQ(s.reads.load(), 4);
    r = s.row(p7);
    EXPECT_EQ(r.mtime, 1'500'000'000);
    EXPECT_EQ(r.integrated, -11.5);
    EXPECT_EQ(r.true_peak, 0.9);
    r = s.row(p8);
    EXPECT_EQ(r.artist, "");
    EXPECT_EQ(r.track_no, "");
    EXPECT_FALSE(r.rg_track);
    EXPECT_EQ(r.integrated, -12.5);
    EXPECT_EQ(s.row(s.at("d0/T0007.mp3")).artist, "Ärtist");
    // Only T0007.mp3 is new; the other three files read had rows already, so 1,234 becomes 1,235.
    EXPECT_EQ(s.lib->count().value().total, 1235);
}

TEST(LibraryScan, BadInput) {
    Store s;
    // A folder that does not exist: an error and nothing written.
    auto n = s.lib->add_folder(s.music.path() / "missing");
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().starts_with("canonicalize: ")) << n.error();
    EXPECT_TRUE(s.lib->folders().value().empty());

    // Empty, garbage and truncated files, a tag larger than the head, a file that vanishes
    // before it is read: rows with empty tags, no crash.
    auto tagged = test::read_file(
        tagged_mp3("scan_tagged.mp3", {"artist=Ärtist", "title=Tone", "album=Alb", "track=3/12"}));
    test::write_file(s.at("empty.mp3"), "");
    test::write_file(s.at("garbage.flac"), std::string(5000, '\xff'));
    test::write_file(s.at("truncated.mp3"), tagged.substr(0, 20));
    std::string huge = "ID3\x04\x00\x00";
    huge += std::string{0x00, 0x7f, 0x7f, 0x7f};  // a 2 MiB tag body announced
    huge += std::string(300000, '\0');
    test::write_file(s.at("hugetag.mp3"), huge);
    test::write_file(s.at("vanish.mp3"), tagged);
    // The file is deleted after the walk has listed it and just before the real reader opens it,
    // which reproduces a file vanishing in the middle of a scan.
    s.lib->set_tag_reading({[&](const std::string& p) {
                                if (p.ends_with("vanish.mp3")) fs::remove(p);
                                return loudness::file_tags(p);
                            },
                            false,
                            {}});
    n = s.lib->add_folder(s.music.path());
    ASSERT_TRUE(n) << n.error();
    // All five files count and get rows, even though none of them yields any tag text.
    EXPECT_EQ(*n, 5u);
    auto rows = s.lib->list(library::Order::Path, {}).value();
    for (auto& r : rows) {
        EXPECT_EQ(r.artist + r.title + r.album + r.track_no, "") << r.path;
        EXPECT_FALSE(r.rg_track) << r.path;
    }

    // A failing statement gives the database's text; chunks committed before it stay.
    test::TempDir big;
    // With 600 files the scan needs two chunks, 500 and 100, so a failure can fall after the first
    // commit.
    for (int i = 0; i < 600; ++i)
        test::write_file(big.path() / fmt::format("f{:03}.mp3", i), "x");
    // A fixed reader replaces the real one, since these files hold a single letter and only the
    // database writes matter here.
    s.lib->set_tag_reading({[](const std::string&) {
                                loudness::TagsMeta m;
                                m.artist = "A";
                                return m;
                            },
                            true, 2u});
    s.sql(R"(CREATE TRIGGER refuse BEFORE INSERT ON tracks WHEN new.path LIKE '%f550.mp3'
             BEGIN SELECT RAISE(ABORT, 'refusé par le test'); END)");
    // The position of f550.mp3 depends on the order in which the directory is listed, so a
    // separate walk finds out which chunk it falls into.
    std::vector<FoundFile> order;
    Library::walk(big.path(), order);
    n = s.lib->add_folder(big.path());
    ASSERT_FALSE(n);
    EXPECT_NE(n.error().find("refusé par le test"), std::string::npos) << n.error();
    size_t pos = std::find_if(order.begin(), order.end(),
                              [](auto& f) { return f.path.ends_with("f550.mp3"); }) -
                 order.begin();
    // The five rows from the first part remain in any case. If f550.mp3 is at position 520, the
    // first chunk was committed and the total is 505; at position 120 its own chunk is undone and
    // the total stays 5.
    EXPECT_EQ(s.lib->count().value().total, 5 + (pos >= 500 ? 500 : 0));
}

TEST(LibraryScan, RefreshPrunesButKeepsUnavailableFolders) {
    Store s;
    test::TempDir kept_root, other;
    const fs::path gone_dir = kept_root.path() / "disk";    // renamed away later
    const fs::path empty_dir = kept_root.path() / "mount";  // emptied later
    const auto tone = test::read_file(
        tagged_mp3("scan_tagged.mp3", {"artist=Ärtist", "title=Tone", "album=Alb", "track=3/12"}));
    for (auto d : {s.music.path(), gone_dir, empty_dir})
        for (auto f : {"a.mp3", "b.mp3"})
            test::write_file(d / f, tone);
    for (auto d : {s.music.path(), gone_dir, empty_dir})
        ASSERT_TRUE(s.lib->add_folder(d));
    ASSERT_TRUE(s.lib->set_loudness((gone_dir / "a.mp3").string(), {-10, 0.5}));
    EXPECT_EQ(s.lib->count().value().total, 6);

    // Four changes follow: one file removed and one added in a folder that is present, one folder
    // renamed away, and one folder left in place but empty, as a mount point is without its disk.
    fs::remove(s.music.path() / "b.mp3");
    test::write_file(s.music.path() / "c.mp3", tone);
    fs::rename(gone_dir, kept_root.path() / "elsewhere");
    fs::remove_all(empty_dir);
    fs::create_directory(empty_dir);

    dlog::init();
    dlog::clear();
    dlog::set_enabled(true);
    std::vector<std::pair<uint64_t, uint64_t>> progress;
    auto st = s.lib->refresh_with([&](uint64_t d, uint64_t t) { progress.emplace_back(d, t); });
    dlog::set_enabled(false);
    ASSERT_TRUE(st) << st.error();
    // Progress counts folders here, not files, and the two unavailable ones are included.
    EXPECT_EQ(progress, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 3}, {2, 3}, {3, 3}}));
    auto paths = s.paths();
    // Only b.mp3 in the present folder loses its row. The rows of the missing and of the emptied
    // folder stay, so their measurements are still there if the files return.
    std::vector<std::string> want = {s.at("a.mp3"),
                                     s.at("c.mp3"),
                                     (gone_dir / "a.mp3").string(),
                                     (gone_dir / "b.mp3").string(),
                                     (empty_dir / "a.mp3").string(),
                                     (empty_dir / "b.mp3").string()};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(paths, want);
    EXPECT_EQ(s.lib->get_loudness((gone_dir / "a.mp3").string()), (std::pair{-10.0, 0.5}));
    EXPECT_EQ(logged("[library] dossier indisponible, 2 pistes conservées").size(), 2u);
    // Seven rows were checked: the six from before plus c.mp3. The new file was therefore added
    // before the pruning began.
    EXPECT_EQ(logged("[perf] prune : 1 pistes supprimées sur 7 vérifiées").size(), 1u);
    EXPECT_EQ(logged("[perf] refresh : démarré").size(), 1u);

    // Files gone from a folder that is there are deleted by prune alone, too.
    fs::remove(s.music.path() / "c.mp3");
    // a.mp3 is still in that folder, so it does not count as unavailable and the missing c.mp3 is
    // removed. The other two folders keep their rows again, hence 1.
    EXPECT_EQ(s.lib->prune().value(), 1u);
}

TEST(LibraryScan, RepairMergesDeletesAndCleans) {
    Store s;
    test::write_file(s.at("a.mp3"), "a");
    test::write_file(s.at("b.mp3"), "b");
    test::write_file(s.at("c.mp3"), "c");
    const std::string a = s.at("a.mp3"), b = s.at("b.mp3"), c = s.at("c.mp3");
    // Long-path notation duplicates: the measured row wins, then the shorter path.
    s.sql(fmt::format(R"(
        INSERT INTO tracks(path) VALUES ('{a}');
        INSERT INTO tracks(path, integrated, true_peak) VALUES ('\\?\{a}', -9, 0.5);
        INSERT INTO tracks(path) VALUES ('\\?\{b}');
        INSERT INTO tracks(path, artist) VALUES ('{b}', '3m12s before: Band');
        INSERT INTO tracks(path, artist) VALUES ('{c}', 'Plain');
        CREATE TABLE written(path TEXT);
        CREATE TRIGGER count_writes AFTER UPDATE OF artist ON tracks
        BEGIN INSERT INTO written VALUES (new.path); END;)",
                      fmt::arg("a", a), fmt::arg("b", b), fmt::arg("c", c)));
    // Adds 597 rows, numbered 0 to 596, whose files do not exist.
    s.sql(R"(WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 596)
             INSERT INTO tracks(path) SELECT '/gone/' || i || '.mp3' FROM n)");

    std::vector<std::pair<uint64_t, uint64_t>> progress;
    auto r = s.lib->repair_with([&](uint64_t d, uint64_t t) { progress.emplace_back(d, t); });
    ASSERT_TRUE(r) << r.error();
    // The pair holds 2 merged duplicates and 597 deleted rows.
    EXPECT_EQ(*r, (std::pair<uint64_t, uint64_t>{2, 597}));
    // The total is taken after merging: 5 + 597 rows less 2 duplicates leaves 600. It is reported
    // at 0, after each 250 and at the end.
    EXPECT_EQ(progress, (std::vector<std::pair<uint64_t, uint64_t>>{
                            {0, 600}, {250, 600}, {500, 600}, {600, 600}}));
    EXPECT_EQ(s.paths(), (std::vector<std::string>{a, b, c}));
    // The measured row was stored under the prefixed path, so finding its values under the plain
    // path shows that the surviving row was renamed.
    EXPECT_EQ(s.lib->get_loudness(a), (std::pair{-9.0, 0.5}));
    EXPECT_EQ(s.row(b).artist, "Band");
    auto written = s.lib->with_db([](Library::Db& db) {
        auto st = db.prepare("SELECT COUNT(*) FROM written");
        (void)st->step();
        return st->i64(0).value();
    });
    // Only the artist of b needed cleaning. A write to c, whose artist is plain, would make this
    // 2.
    EXPECT_EQ(written, 1);

    Store empty;
    progress.clear();
    r = empty.lib->repair_with([&](uint64_t d, uint64_t t) { progress.emplace_back(d, t); });
    ASSERT_TRUE(r);
    // An empty library still reports once, so a caller showing progress gets a first call.
    EXPECT_EQ(progress, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 0}}));
}

// Every MP3 row of a scanned tree against an independent reader (mutagen).
TEST(LibraryScan, AgreesWithMutagen) {
    Store s;
    // A null gain means that the tag is not written, so the absence of a value is compared too.
    struct Gen {
        const char* name;
        std::vector<std::string> meta;
        const char* rg_track;
        const char* rg_album;
    };
    const Gen gens[] = {
        {"a/Ünïcödé.mp3",
         {"artist=Мария", "title=夜の曲", "album=Été", "track=1/9"},
         "-7.21 dB",
         "-6.5 dB"},
        {"a/b/two.mp3", {"artist=Band", "title=Two", "track=2"}, "+3.00 dB", nullptr},
        {"c/three.mp3", {"title=Only a title"}, nullptr, nullptr},
        {"c/plain.mp3", {}, nullptr, nullptr},
    };
    int k = 0;
    for (const auto& g : gens) {
        // Each entry needs its own fixture name, because a name that was already generated is not
        // made again with other metadata.
        auto src = tagged_mp3(fmt::format("scan_mutagen{}.mp3", k++), g.meta);
        fs::path dst = s.music.path() / g.name;
        // mid3v2 changes the file in place, so it works on a copy and the shared fixture keeps its
        // original tags.
        test::write_file(dst, test::read_file(src));
        std::vector<std::string> argv = {"mid3v2"};
        if (g.rg_track)
            argv.insert(argv.end(),
                        {"--TXXX", fmt::format("REPLAYGAIN_TRACK_GAIN:{}", g.rg_track)});
        if (g.rg_album)
            argv.insert(argv.end(),
                        {"--TXXX", fmt::format("REPLAYGAIN_ALBUM_GAIN:{}", g.rg_album)});
        argv.push_back(dst.string());
        // The program name and the path always make two arguments, so more than two means that at
        // least one gain was added; otherwise there is nothing to run.
        if (argv.size() > 2) {
            ASSERT_EQ(test::run(argv), 0);
        }
    }
    ASSERT_TRUE(s.lib->add_folder(s.music.path()));

    // The script follows the store's conventions for absent values: a missing text frame becomes
    // an empty string and a missing gain becomes None, which arrives as JSON null.
    const std::string script = R"(
import json, sys
from mutagen.mp3 import MP3
out = {}
for p in sys.argv[1:]:
    f = MP3(p)
    t = f.tags or {}
    def text(k):
        return str(t[k].text[0]) if k in t else ""
    def rg(d):
        k = "TXXX:" + d
        return float(str(t[k].text[0]).replace("dB", "").strip()) if k in t else None
    out[p] = {"artist": text("TPE1"), "title": text("TIT2"), "album": text("TALB"),
              "track": text("TRCK"), "rg_track": rg("REPLAYGAIN_TRACK_GAIN"),
              "rg_album": rg("REPLAYGAIN_ALBUM_GAIN"), "length": f.info.length}
print(json.dumps(out))
)";
    test::write_file(s.dir.path() / "read.py", script);
    std::vector<std::string> argv = {"/usr/bin/python3", (s.dir.path() / "read.py").string()};
    auto rows = s.lib->list(library::Order::Path, {}).value();
    ASSERT_EQ(rows.size(), std::size(gens));
    // The stored paths themselves are passed on, so the script's result can be looked up by the
    // same text, including the names with accents.
    for (auto& r : rows)
        argv.push_back(r.path);
    std::string text;
    ASSERT_EQ(test::run(argv, &text), 0) << text;
    // Parsing starts at the first brace, so that any text printed ahead of the JSON is skipped.
    auto j = nlohmann::json::parse(text.substr(text.find('{')));
    for (auto& r : rows) {
        SCOPED_TRACE(r.path);
        const auto& m = j.at(r.path);
        EXPECT_EQ(r.artist, m["artist"].get<std::string>());
        EXPECT_EQ(r.title, m["title"].get<std::string>());
        EXPECT_EQ(r.album, m["album"].get<std::string>());
        EXPECT_EQ(r.track_no, m["track"].get<std::string>());
        // Turns null into an empty optional and narrows numbers to float. A gain such as -7.21 has
        // no exact binary form, so the exact comparison needs both sides at the same precision.
        auto opt = [](const nlohmann::json& v) {
            return v.is_null() ? std::optional<float>() : std::optional<float>(v.get<float>());
        };
        EXPECT_EQ(r.rg_track, opt(m["rg_track"]));
        EXPECT_EQ(r.rg_album, opt(m["rg_album"]));
        ASSERT_TRUE(r.duration);
        // The two readers may work out the length of an MP3 in different ways, so only approximate
        // agreement is required.
        EXPECT_NEAR(*r.duration, m["length"].get<double>(), 0.15);
    }
}
