/*
 * Keeps a running total of seconds per key in a small SQLite table. add_secs accumulates into it,
 * and the readers skip rows whose total is not above zero. Methods that use the open database hold
 * mu_ while they do, and map_try gives up instead of waiting for it. fmt_listen turns a total into
 * display text.
 */
#include "listen.h"

#include "dlog.h"
#include "util/sat.h"

#include <cmath>
#include <limits>
#include <system_error>

namespace listening {

namespace fs = std::filesystem;
using util::err;
using util::Result;
using util::Status;

namespace {
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS listen (
    key  TEXT UNIQUE NOT NULL,
    secs REAL NOT NULL DEFAULT 0
);
)";

}  // namespace

Result<std::shared_ptr<Listen>> Listen::open() {
    auto file = util::sqlite::store_file(dlog::config_dir(), "listen.sqlite");
    if (!file) return err(file.error());
    return open_at(*file);
}

Result<std::shared_ptr<Listen>> Listen::open_at(const fs::path& file) {
    auto db = Db::open_store(file, kSchema);
    if (!db) return err(db.error());
    return std::shared_ptr<Listen>(new Listen(std::move(*db)));
}

// Zero, negative and non-finite amounts are dropped and reported as success. The comparison is
// written as !(secs > 0) so that NaN is caught as well.
Status Listen::add_secs(const std::string& key, double secs) {
    // Infinite or NaN seconds would poison the stored sum for good.
    if (!(secs > 0) || !std::isfinite(secs)) return {};
    std::lock_guard lk(mu_);
    // One statement covers both cases: a new key is inserted, a known one is increased. Adding 30
    // and then 12.5 stores 42.5.
    auto st = db_.prepare(
        "INSERT INTO listen(key, secs) VALUES (?1, ?2)\n"
        "         ON CONFLICT(key) DO UPDATE SET secs = secs + excluded.secs");
    if (!st) return err(st.error());
    if (auto s = st->bind_all(key, secs); !s) return s;
    return st->run();
}

// Takes no lock itself; map and map_try must hold mu_ when they call it.
Result<SecsMap> Listen::map_with(Db& db) {
    auto st = db.prepare("SELECT key, secs FROM listen WHERE secs > 0");
    if (!st) return err(st.error());
    SecsMap out;
    for (;;) {
        auto more = st->step();
        if (!more) return err(more.error());
        if (!*more) return out;
        auto key = st->text(0);
        if (!key) return err(key.error());
        auto secs = st->f64(1);
        if (!secs) return err(secs.error());
        out[std::move(*key)] = *secs;
    }
}

Result<SecsMap> Listen::map() {
    std::lock_guard lk(mu_);
    return map_with(db_);
}

// An empty optional means either that the lock was busy or that the query failed; an empty map
// means there is nothing to list.
std::optional<SecsMap> Listen::map_try() {
    std::unique_lock lk(mu_, std::try_to_lock);
    if (!lk.owns_lock()) return std::nullopt;
    auto r = map_with(db_);
    if (!r) return std::nullopt;
    return std::move(r).value();
}

Result<int64_t> Listen::count() {
    std::lock_guard lk(mu_);
    auto st = db_.prepare("SELECT COUNT(*) FROM listen WHERE secs > 0");
    if (!st) return err(st.error());
    auto row = st->step();
    if (!row) return err(row.error());
    if (!*row) return err("aucune ligne");
    return st->i64(0);
}

Status Listen::remove(const std::string& key) {
    std::lock_guard lk(mu_);
    auto st = db_.prepare("DELETE FROM listen WHERE key = ?1");
    if (!st) return err(st.error());
    if (auto s = st->bind_all(key); !s) return s;
    return st->run();
}

// Smaller units are cut, not rounded: 3599 gives "59 min", and 3725 gives "1 h 2 min" (3725 % 3600
// = 125, 125 / 60 = 2).
std::string fmt_listen(double secs) {
    int64_t s = util::sat_cast<int64_t>(secs);
    if (s < 60) return fmt::format("{} s", s);
    if (s >= 3600) return fmt::format("{} h {} min", s / 3600, s % 3600 / 60);
    return fmt::format("{} min", s / 60);
}

}  // namespace listening
