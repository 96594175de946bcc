/*
 * Keeps favourite stations in one SQLite table keyed by uuid, and sorts station lists by name. A
 * store comes from open or open_at, which set up the table before handing out the object; add,
 * list, is_fav and remove then each prepare their own statement on the shared connection. They
 * hold the mutex until that statement is destroyed, so calls from several threads run one after
 * the other. Database errors travel back as result values, except in is_fav, which folds them into
 * false.
 */
#include "radio/favorites.h"

#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>

#include "dlog.h"

namespace radio {

namespace {
// IF NOT EXISTS leaves an existing table and its rows alone, which also means that a column added
// here does not reach a table already on disk.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS stations (\n"
    "    uuid TEXT PRIMARY KEY,\n"
    "    name TEXT NOT NULL,\n"
    "    url TEXT NOT NULL,\n"
    "    codec TEXT NOT NULL DEFAULT '',\n"
    "    bitrate INTEGER NOT NULL DEFAULT 0,\n"
    "    votes INTEGER NOT NULL DEFAULT 0,\n"
    "    country TEXT NOT NULL DEFAULT '',\n"
    "    tags TEXT NOT NULL DEFAULT '',\n"
    "    added_at INTEGER NOT NULL\n"
    ")";

std::string lower(const std::string& s) {
    std::string out;
    icu::UnicodeString::fromUTF8(s).toLower().toUTF8String(out);
    return out;
}
}  // namespace

util::Result<std::unique_ptr<FavStore>> FavStore::open() {
    auto file = util::sqlite::store_file(dlog::config_dir(), "radio.sqlite");
    if (!file) return util::err(file.error());
    return open_at(*file);
}

util::Result<std::unique_ptr<FavStore>> FavStore::open_at(const std::filesystem::path& path) {
    auto db = util::sqlite::Db::open_store(path, kSchema);
    if (!db) return util::err(db.error());
    return std::unique_ptr<FavStore>(new FavStore(std::move(db.value())));
}

util::Status FavStore::add(const Station& s) {
    std::lock_guard lock(mu_);
    auto st = db_.prepare(
        "INSERT INTO stations(uuid, name, url, codec, bitrate, votes, country, tags, added_at)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)\n"
        "ON CONFLICT(uuid) DO UPDATE SET name = excluded.name, url = excluded.url, "
        "codec = excluded.codec, bitrate = excluded.bitrate, votes = excluded.votes, "
        "country = excluded.country, tags = excluded.tags");
    if (!st) return util::err(st.error());
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // The values follow the order of ?1 to ?9. The address stored is play_url(), so when
    // url_resolved is not blank the plain url is not kept. A clock set before 1970 gives a
    // negative time, stored as 0.
    if (auto b = st->bind_all(s.stationuuid, s.name, s.play_url(), s.codec,
                              static_cast<std::int64_t>(s.bitrate), s.votes, s.country, s.tags,
                              static_cast<std::int64_t>(std::max<std::int64_t>(now, 0)));
        !b) {
        return b;
    }
    return st->run();
}

util::Result<std::vector<Station>> FavStore::list() {
    std::lock_guard lock(mu_);
    auto st = db_.prepare(
        "SELECT uuid, name, url, codec, bitrate, votes, country, tags\n"
        "FROM stations ORDER BY name COLLATE NOCASE ASC");
    if (!st) return util::err(st.error());
    std::vector<Station> out;
    for (;;) {
        auto row = st->step();
        if (!row) return util::err(row.error());
        if (!*row) break;
        Station s;
        auto uuid = st->text(0);
        auto name = st->text(1);
        auto url = st->text(2);
        auto codec = st->text(3);
        auto bitrate = st->i64(4);
        auto votes = st->i64(5);
        auto country = st->text(6);
        auto tags = st->text(7);
        // All eight columns are checked before any is dereferenced; the first failure in column
        // order ends the listing, and the rows gathered so far are dropped.
        for (const std::string* e :
             {uuid ? nullptr : &uuid.error(), name ? nullptr : &name.error(),
              url ? nullptr : &url.error(), codec ? nullptr : &codec.error(),
              bitrate ? nullptr : &bitrate.error(), votes ? nullptr : &votes.error(),
              country ? nullptr : &country.error(), tags ? nullptr : &tags.error()}) {
            if (e) return util::err(*e);
        }
        s.stationuuid = std::move(*uuid);
        s.name = std::move(*name);
        s.url = std::move(*url);
        s.codec = std::move(*codec);
        // Clamping comes before the narrowing cast, which would otherwise wrap: 4294967296 becomes
        // 4294967295 instead of 0, and -5 becomes 0.
        s.bitrate = static_cast<std::uint32_t>(std::clamp<std::int64_t>(*bitrate, 0, 0xFFFFFFFF));
        s.votes = *votes;
        s.country = std::move(*country);
        s.tags = std::move(*tags);
        out.push_back(std::move(s));
    }
    return out;
}

bool FavStore::is_fav(std::string_view uuid) {
    std::lock_guard lock(mu_);
    auto st = db_.prepare("SELECT 1 FROM stations WHERE uuid = ?1");
    if (!st || !st->bind_all(uuid)) return false;
    auto row = st->step();
    return row && *row;
}

util::Status FavStore::remove(std::string_view uuid) {
    std::lock_guard lock(mu_);
    auto st = db_.prepare("DELETE FROM stations WHERE uuid = ?1");
    if (!st) return util::err(st.error());
    if (auto b = st->bind_all(uuid); !b) return b;
    return st->run();
}

void sort_by_lower_name(std::vector<Station>& v) {
    std::vector<std::pair<std::string, Station>> keyed;
    keyed.reserve(v.size());
    // Each name is lowered once, not at every comparison. Reading s.name beside std::move(s) works
    // because the move is only a cast until the pair is built, after lower has returned.
    for (auto& s : v)
        keyed.emplace_back(lower(s.name), std::move(s));
    // Keys compare byte by byte, with no language rules: "Zoo" comes before "École", since "z" is
    // 0x7A and the lowered "é" starts with 0xC3.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    v.clear();
    for (auto& [k, s] : keyed)
        v.push_back(std::move(s));
}

}  // namespace radio
