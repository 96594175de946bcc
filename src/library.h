#pragma once
// The media library: library.sqlite in the configuration folder, one row per audio file with
// its size, modification time, tags, ReplayGain values, measured loudness and duration, and
// the folders the user referenced. One SQLite connection behind one mutex, shared by
// reference between the UI thread, the library's one-off threads and the web server.
// Blocking operations wait for the mutex; the `_try` forms give nothing at once when it is
// held (or when they fail), for the UI thread's per-frame reads.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "loudness.h"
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
    static util::Result<Counts> count_with(Db& db);
    util::Result<Counts> count();
    std::optional<Counts> count_try();
    util::Result<std::vector<std::string>> folders();

    // Stored tags.
    std::optional<loudness::TagsMeta> get_tags(const std::string& path);
    // One entry per input path, in input order; absent for paths with no row.
    static util::Result<std::vector<std::optional<loudness::TagsMeta>>> get_tags_many_with(
        Db& db, std::span<const std::string> paths);
    util::Result<std::vector<std::optional<loudness::TagsMeta>>> get_tags_many(
        std::span<const std::string> paths);
    std::optional<std::vector<std::optional<loudness::TagsMeta>>> get_tags_many_try(
        std::span<const std::string> paths);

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

    std::mutex mu_;
    Db db_;  // guarded by mu_
};

}  // namespace library
