/*
 * Keeps one row per played path in an SQLite store, with the time last recorded for it, and lists
 * the rows newest first. The methods that touch the table run a freshly prepared statement under
 * one mutex and return failures as error values, except the non-waiting list, which reduces them
 * to an empty result. Stored seconds are turned into date text separately.
 */
#include "history.h"

#include "dlog.h"

#include <algorithm>
#include <chrono>
#include <system_error>

namespace history {

namespace fs = std::filesystem;
using util::err;
using util::Result;
using util::Status;

namespace {
// The UNIQUE path is what ON CONFLICT(path) in record_at() relies on; SQLite rejects that clause
// without a matching unique constraint.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS history (
    path      TEXT UNIQUE NOT NULL,
    played_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_history_played_at ON history(played_at);
CREATE INDEX IF NOT EXISTS idx_history_path ON history(path);
)";

// Division truncates toward zero, so one is taken off when a remainder is left and the signs
// differ: -60 by 86400 gives -1, hence 1969-12-31 23:59.
int64_t floor_div(int64_t a, int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}
}  // namespace

Result<std::shared_ptr<History>> History::open() {
    auto file = util::sqlite::store_file(dlog::config_dir(), "history.sqlite");
    if (!file) return err(file.error());
    return open_at(*file);
}

Result<std::shared_ptr<History>> History::open_at(const fs::path& file) {
    auto db = Db::open_store(file, kSchema);
    if (!db) return err(db.error());
    return std::shared_ptr<History>(new History(std::move(*db)));
}

Status History::record(const std::string& path) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    return record_at(path, now > 0 ? static_cast<int64_t>(now) : 0);
}

Status History::record_at(const std::string& path, int64_t when) {
    std::lock_guard lk(mu_);
    auto st = db_.prepare(
        "INSERT INTO history(path, played_at) VALUES (?1, ?2)\n"
        "         ON CONFLICT(path) DO UPDATE SET played_at = excluded.played_at");
    if (!st) return err(st.error());
    if (auto s = st->bind_all(path, when); !s) return s;
    return st->run();
}

Status History::remove(const std::string& path) {
    std::lock_guard lk(mu_);
    auto st = db_.prepare("DELETE FROM history WHERE path = ?1");
    if (!st) return err(st.error());
    if (auto s = st->bind_all(path); !s) return s;
    return st->run();
}

Result<int64_t> History::count() {
    std::lock_guard lk(mu_);
    auto st = db_.prepare("SELECT COUNT(*) FROM history");
    if (!st) return err(st.error());
    auto row = st->step();
    if (!row) return err(row.error());
    if (!*row) return err("aucune ligne");
    return st->i64(0);
}

// Takes no lock itself: the caller must hold mu_ until it returns.
Result<std::vector<HistoryRow>> History::list_with(Db& db) {
    // The index gives the plays newest first; plays of the same second are put in path order
    // here, which costs less than SQLite sorting every row on both keys.
    auto st = db.prepare("SELECT path, played_at FROM history ORDER BY played_at DESC");
    if (!st) return err(st.error());
    std::vector<HistoryRow> rows;
    for (;;) {
        auto more = st->step();
        if (!more) return err(more.error());
        if (!*more) break;
        auto& row = rows.emplace_back();
        if (!st->read(0, row.path)) return err(st->text(0).error());
        if (!st->read(1, row.played_at)) return err(st->i64(1).error());
    }
    // Each pass sorts one run of equal times: with 90, 90, 80 the first two rows are ordered by
    // path. The row at `at` matches itself, so every pass advances.
    for (auto at = rows.begin(); at != rows.end();) {
        auto end = std::find_if(at, rows.end(),
                                [&](const HistoryRow& r) { return r.played_at != at->played_at; });
        std::sort(at, end,
                  [](const HistoryRow& a, const HistoryRow& b) { return a.path < b.path; });
        at = end;
    }
    return rows;
}

Result<std::vector<HistoryRow>> History::list() {
    std::lock_guard lk(mu_);
    return list_with(db_);
}

// An empty result means either a busy lock or a failed query. The query itself still runs in the
// calling thread.
std::optional<std::vector<HistoryRow>> History::list_try() {
    std::unique_lock lk(mu_, std::try_to_lock);
    if (!lk.owns_lock()) return std::nullopt;
    auto r = list_with(db_);
    if (!r) return std::nullopt;
    return std::move(r).value();
}

std::string fmt_played_at(int64_t secs) {
    int64_t days = floor_div(secs, 86400);
    int64_t rem = secs - days * 86400;
    // Days since 1970-01-01 to a proleptic Gregorian date.
    int64_t z = days + 719468;
    int64_t era = floor_div(z, 146097);
    int64_t doe = z - era * 146097;
    // Years here start on 1 March, which puts the leap day last. For 2000-02-29, z is 730484, era
    // 4, doe 146096, yoe 399 and doy 365; without the last term yoe would come out as 400.
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t day = doy - (153 * mp + 2) / 5 + 1;
    int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February end a March-based year, so they take the next number: 399 + 1600 + 1 =
    // 2000.
    int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", year, month, day, rem / 3600,
                       rem % 3600 / 60);
}

}  // namespace history
