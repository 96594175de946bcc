#pragma once
// Play history: history.sqlite in the configuration folder, one row per played file with
// the time of its last play. One connection behind a mutex; used from the UI thread, the
// history window reading with the `_try` form so drawing never waits.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"
#include "util/sqlite.h"

namespace history {

struct HistoryRow {
    std::string path;
    int64_t played_at = 0;  // seconds since 1970-01-01 UTC
    bool operator==(const HistoryRow&) const = default;
};

class History {
  public:
    using Db = util::sqlite::Db;

    static util::Result<std::shared_ptr<History>> open();
    static util::Result<std::shared_ptr<History>> open_at(const std::filesystem::path& file);

    History(const History&) = delete;
    History& operator=(const History&) = delete;

    // Stores now as the path's last play.
    util::Status record(const std::string& path);
    // Stores `when` (seconds since 1970) as the path's last play.
    util::Status record_at(const std::string& path, int64_t when);
    util::Status remove(const std::string& path);
    util::Result<int64_t> count();
    // Newest first, ties by path.
    static util::Result<std::vector<HistoryRow>> list_with(Db& db);
    util::Result<std::vector<HistoryRow>> list();
    std::optional<std::vector<HistoryRow>> list_try();

  private:
    explicit History(Db db) : db_(std::move(db)) {}
    std::mutex mu_;
    Db db_;  // guarded by mu_
};

// "2000-02-29 00:00" (UTC) from seconds since 1970.
std::string fmt_played_at(int64_t secs);

}  // namespace history
