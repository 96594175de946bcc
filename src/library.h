#pragma once
// The media library: library.sqlite in the configuration folder, one row per audio file with
// its size, modification time, tags, ReplayGain values, measured loudness and duration, and
// the folders the user referenced. One SQLite connection behind one mutex, shared by
// reference between the UI thread, the library's one-off threads and the web server.
// Blocking operations wait for the mutex; the `_try` forms give nothing at once when it is
// held (or when they fail), for the UI thread's per-frame reads.

#include <atomic>
#include <compare>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "loudness.h"
#include "util/fair_mutex.h"
#include "util/result.h"
#include "util/sqlite.h"

namespace library {

// --- paths ------------------------------------------------------------------------------

// "\\?\UNC\server\x" → "\\server\x"; "\\?\C:\x" → "C:\x"; anything else unchanged.
std::string strip_long_prefix(std::string_view path);
// Both long-path prefixes removed, then two leading backslashes: "\\?\UNC\s\x" → "s\x".
std::string norm_path(std::string_view path);
// Full Unicode lower-casing of UTF-8 text (invalid bytes are kept as they are).
std::string fold_case(std::string_view text);
// Two stored paths with the same key name one file. Paths compare exactly here (file names
// are case-sensitive), so the key is the normalised path as it is.
std::string dup_key(std::string_view path);
// The key for case-insensitive file systems: the normalised path lower-cased.
std::string dup_key_folded(std::string_view path);

// The path as text when its bytes are valid UTF-8; none otherwise (such a file is never
// stored: under a lossy name its row would point at a file that does not exist).
std::optional<std::string> path_text(const std::filesystem::path& p);

// Rows of one store table seen by a duplicate merge, in the order the database gave them.
struct MergeRow {
    std::string path;
    bool measured = false;
};
// What a duplicate merge does: the rows to delete and the new paths of the kept rows
// (indexes into the input). In every group of rows with the same key the keeper is the
// measured row, then the strictly shorter path in bytes, then the earlier row; the others
// are deleted, and the keeper loses its long-path prefix (groups of one row too when
// `rename_single`).
struct MergePlan {
    std::vector<size_t> remove;
    std::vector<std::pair<size_t, std::string>> rename;
};
MergePlan plan_merge(std::span<const MergeRow> rows, std::string (*key)(std::string_view),
                     bool rename_single);

// --- rows -------------------------------------------------------------------------------

struct TrackRow {
    std::string path;
    int64_t size = 0;
    int64_t mtime = 0;
    std::string name;
    std::string artist;
    std::string album;
    std::string title;
    std::string track_no;
    std::optional<float> rg_track;
    std::optional<float> rg_album;
    std::optional<double> integrated;
    std::optional<double> true_peak;
    std::optional<double> duration;
    bool operator==(const TrackRow&) const = default;
};

// Absent texts mean no condition on that column.
struct Filters {
    std::optional<std::string> path;
    std::optional<std::string> artist;
    std::optional<std::string> album;
    std::optional<std::string> title;
};

enum class Order { Path = 0, Artist = 1, Album = 2, Title = 3 };

struct Counts {
    int64_t total = 0;
    int64_t measured = 0;
    bool operator==(const Counts&) const = default;
};

// The tags column: the other pairs as a compact JSON array of [KEY, value]; '' when the
// pairs cannot be written as JSON.
std::string other_json(const loudness::TagsMeta& tags);

// --- folder scans -----------------------------------------------------------------------

// An audio file met by a walk: its path as UTF-8 text, its length in bytes and its
// modification time in whole seconds since 1970 (0 before 1970).
struct FoundFile {
    std::string path;
    int64_t size = 0;
    int64_t mtime = 0;
    bool operator==(const FoundFile&) const = default;
};

// (done, total), called on the thread that runs the operation.
using Progress = std::function<void(uint64_t done, uint64_t total)>;
// Tags of one file; never fails (all tags absent when the file cannot be read).
using TagReader = std::function<loudness::TagsMeta(const std::string& path)>;

// True when the file name's extension (after the last dot, lower-cased) is mp3, flac, ogg,
// wav, m4a, aac, opus or wma. A name whose only dot is its first character has none.
bool is_audio_name(std::string_view name);

// Reader threads for a chunk of n files: 0 means the calling thread reads alone (one
// processor); otherwise min(16, processors), 4 when unknown, never more than n (at least 1).
unsigned tag_threads(std::optional<unsigned> processors, size_t n);

// Tags of every path, in input order, read by tag_threads(processors, n) threads taking the
// next index from a shared counter. A file whose reading failed abnormally has none.
std::vector<std::optional<loudness::TagsMeta>> read_tags_parallel(
    std::span<const std::string> paths, std::optional<unsigned> processors, const TagReader& read);

// --- the store --------------------------------------------------------------------------

class Library {
  public:
    using Db = util::sqlite::Db;

    // library.sqlite in the configuration folder (created with its parents).
    static util::Result<std::shared_ptr<Library>> open();
    // Opens the file, applies the schema, merges notation duplicates, adds the duration
    // column to older files.
    static util::Result<std::shared_ptr<Library>> open_at(const std::filesystem::path& file);

    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // Listing and counting.
    static util::Result<std::vector<TrackRow>> list_with(Db& db, Order order,
                                                         const Filters& filters);
    util::Result<std::vector<TrackRow>> list(Order order, const Filters& filters);
    std::optional<std::vector<TrackRow>> list_try(Order order, const Filters& filters);
    // Every track in path order, read `page` rows per hold of the lock so that writers on
    // other threads get in between (for whole-library listings off the UI thread).
    util::Result<std::vector<TrackRow>> list_paged(size_t page);
    // The same listing handed over page by page (the lock is free while `sink` runs).
    util::Status list_pages(size_t page, const std::function<void(std::vector<TrackRow>)>& sink);
    static util::Result<Counts> count_with(Db& db);
    util::Result<Counts> count();
    std::optional<Counts> count_try();
    util::Result<std::vector<std::string>> folders();

    // Stored tags.
    std::optional<loudness::TagsMeta> get_tags(const std::string& path);
    // One entry per input path, in input order; absent for paths with no row. `measured`,
    // when given, receives for each path whether its loudness (integrated and true peak) is
    // stored.
    static util::Result<std::vector<std::optional<loudness::TagsMeta>>> get_tags_many_with(
        Db& db, std::span<const std::string> paths, std::vector<bool>* measured = nullptr);
    util::Result<std::vector<std::optional<loudness::TagsMeta>>> get_tags_many(
        std::span<const std::string> paths);
    std::optional<std::vector<std::optional<loudness::TagsMeta>>> get_tags_many_try(
        std::span<const std::string> paths, std::vector<bool>* measured = nullptr);

    // Loudness and duration.
    std::optional<std::pair<double, double>> get_loudness(const std::string& path);
    util::Status set_loudness(const std::string& path, const loudness::Loudness& l);
    // One transaction: all or nothing. An empty list never takes the lock.
    util::Status set_loudness_many(
        std::span<const std::pair<std::string, loudness::Loudness>> items);
    // Writes only a duration that is still NULL; an absent duration changes nothing.
    util::Status set_duration(const std::string& path, std::optional<double> secs);
    // Forgets the measured loudness of every path, in one transaction.
    util::Status clear_gains(std::span<const std::string> paths);

    // Deletes the rows of the folder (or file) and of everything below it, and its folder
    // reference. The path must exist: it is resolved first ("canonicalize: …").
    util::Status remove_folder(const std::filesystem::path& path);
    // Registers a playlist file unless a row holds that path already.
    util::Status upsert_orphan(const std::filesystem::path& path, const loudness::TagsMeta& tags);
    // The same for each path with its tags, in one transaction (names that are not UTF-8 are
    // skipped with the same warning).
    util::Status upsert_orphans(std::span<const std::filesystem::path> paths,
                                std::span<const loudness::TagsMeta> tags);

    // Folder scans (one-off library threads). None of them writes the measured loudness.

    // Appends the audio files below dir, depth first in listing order. Links are followed;
    // each directory is walked once, so a link loop ends. Only regular files count; names
    // that are not UTF-8 are skipped with a warning; unreadable entries silently.
    static void walk(const std::filesystem::path& dir, std::vector<FoundFile>& out);
    // References the folder, walks it and writes the files that are new, changed or stored
    // without any tag text, in transactions of at most 500 rows, calling progress (written,
    // to write) after each. Returns the number of files written.
    util::Result<uint64_t> add_folder_with(const std::filesystem::path& folder,
                                           const Progress& progress);
    util::Result<uint64_t> add_folder(const std::filesystem::path& folder);
    // Scans every referenced folder that exists (progress (position, count) after each),
    // then prunes.
    util::Status refresh_with(const Progress& progress);
    util::Status refresh();
    // Deletes the rows of files that are gone. Rows below a referenced folder that cannot
    // be listed or lists nothing (an unplugged disk) are kept. Returns the rows deleted.
    util::Result<uint64_t> prune();
    // Merges notation duplicates, deletes the rows of missing files (progress at every
    // 250th row and (n, n) at the end) and cleans artist names. Returns (duplicates, missing).
    util::Result<std::pair<uint64_t, uint64_t>> repair_with(const Progress& progress);
    util::Result<std::pair<uint64_t, uint64_t>> repair();

    // How folder scans read tags; tests replace the reader and the processor count. Set
    // before any scan runs.
    struct TagReading {
        TagReader read;                 // empty: loudness::file_tags
        bool fixed_processors = false;  // true: `processors` instead of the system's count
        std::optional<unsigned> processors;
    };
    void set_tag_reading(TagReading r) { tag_reading_ = std::move(r); }

    // At exit, so that their threads can be joined: running and later folder scans, refreshes,
    // prunes and repairs stop at their next batch and fail with kAbandoned (what a batch
    // wrote stays written; a repair's open transaction rolls back).
    void abandon_scans() { abandoned_.store(true); }
    static constexpr const char* kAbandoned = "interrompu à la fermeture";

    // Runs f(db) holding the lock (waiting for it). For store operations written elsewhere.
    template <typename F>
    auto with_db(F&& f) {
        std::lock_guard lk(mu_);
        return f(db_);
    }
    // Runs f(db) only when the lock is free; f returns a util::Result. Nothing when the lock
    // is held or f fails.
    template <typename F>
    auto try_with_db(F&& f)
        -> std::optional<std::decay_t<decltype(f(std::declval<Db&>()).value())>> {
        std::unique_lock lk(mu_, std::try_to_lock);
        if (!lk.owns_lock()) return std::nullopt;
        auto r = f(db_);
        if (!r) return std::nullopt;
        return std::move(r).value();
    }

  private:
    explicit Library(Db db) : db_(std::move(db)) {}
    class Statements;
    util::Result<uint64_t> scan_root(const std::string& root, const Progress& progress);
    util::Result<std::vector<std::string>> unavailable_folders();

    util::FairMutex mu_;  // waiters served in turn: batches of a long job let them in
    Db db_;               // guarded by mu_
    TagReading tag_reading_;
    std::atomic<bool> abandoned_{false};
};

// --- the browse index -------------------------------------------------------------------

// Artist or album key: equal only when the texts are equal; ordered case-insensitively
// (full Unicode lower-casing, byte order) with the empty text after every other. In an
// ordered map texts that differ only in letter case share one entry.
class LastKey {
  public:
    LastKey() = default;
    explicit LastKey(std::string text);
    const std::string& text() const { return text_; }
    bool operator==(const LastKey& o) const { return text_ == o.text_; }
    bool operator<(const LastKey& o) const;

  private:
    std::string text_;
    std::string folded_;  // lower-cased once
};

// Order of an album's tracks: the leading number of track_no (after white space; −1 when
// there is none or it does not fit), then track_no, then title, as bytes. Views into the row.
struct TrackSortKey {
    int64_t number = -1;
    std::string_view track_no;
    std::string_view title;
    auto operator<=>(const TrackSortKey&) const = default;
};
TrackSortKey track_sort_key(const TrackRow& row);
int64_t leading_number(std::string_view track_no);

}  // namespace library

template <>
struct std::hash<library::LastKey> {
    size_t operator()(const library::LastKey& k) const noexcept {
        return std::hash<std::string>{}(k.text());
    }
};

namespace library {

// The folder tree and the artist → album → tracks tree of the whole library. Built once from
// one listing (in path order) and never changed; moved whole to the UI thread. Folder keys
// are the folder's path ("/home/u/Music"); the root of absolute paths has the key "".
// The index owns its rows; the lists point into them (move-only for that reason).
class BrowseIndex {
  public:
    using Rows = std::vector<const TrackRow*>;
    using Albums = std::map<LastKey, Rows>;

    BrowseIndex() = default;
    BrowseIndex(BrowseIndex&&) = default;
    BrowseIndex& operator=(BrowseIndex&&) = default;
    BrowseIndex(const BrowseIndex&) = delete;
    BrowseIndex& operator=(const BrowseIndex&) = delete;

    // Pure; the first row of a group of notation duplicates wins.
    static BrowseIndex build(std::vector<TrackRow> rows);

    // The same index built from a listing page by page, as the pages arrive: build(rows) is
    // one add(rows) and finish().
    class Builder {
      public:
        Builder();
        ~Builder();
        Builder(Builder&&) noexcept;
        Builder& operator=(Builder&&) noexcept;
        void add(std::vector<TrackRow> page);
        BrowseIndex finish() &&;

      private:
        struct State;
        std::unique_ptr<State> s_;
    };

    // First components of every path (byte order).
    std::set<std::string_view, std::less<>> roots;
    // Folder key → names of its sub-folders that hold files at any depth (byte order).
    std::map<std::string_view, std::set<std::string_view, std::less<>>, std::less<>> children;
    // Folder key → files anywhere below it.
    std::unordered_map<std::string_view, uint64_t> folder_counts;
    // Folder key → the files directly in it, by lower-cased name (stable).
    std::unordered_map<std::string_view, Rows> folder_files;
    // Artist → album → tracks by track_sort_key (stable).
    std::map<LastKey, Albums> artists;
    // Tracks per exact artist text.
    std::unordered_map<LastKey, uint64_t> artist_counts;

    // Rows indexed (duplicates not counted).
    size_t size() const { return indexed_; }

  private:
    std::vector<std::vector<TrackRow>> pages_;  // the listing; the maps point and view into it
    std::deque<std::string> keys_;  // normalised paths that differ from their stored form
    size_t indexed_ = 0;
};

}  // namespace library
