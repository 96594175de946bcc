// Reads and writes of the library store other than folder scans.

#include "library.h"

#include "dlog.h"
#include "util/utf8.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <numeric>

namespace library {

namespace fs = std::filesystem;
using util::err;
using util::Result;
using util::Status;
using util::sqlite::Db;
using util::sqlite::Stmt;
using util::sqlite::Txn;

namespace {

// Runs the store's SQL outside folder scans: listings, counts, tag lookups, loudness and duration
// updates, and adding or removing rows by path. Public methods hand a lambda to with_db, or to
// try_with_db for the _try forms, and the _with helpers do the work on the Db they receive. Rows
// are decoded by column position, so each SELECT and its reader must keep the same column order.
// Text tags that are absent are stored as "" and turned back into empty optionals by the tag
// readers. The batch writes commit one transaction after their last row, so an early return leaves
// it uncommitted.
constexpr size_t kKeysPerStatement = 1000;
// The order fixes the column numbers 0 (path) to 12 (duration) used by both read_track and
// read_track_into. A column added or moved here has to be added or moved in both readers too.
constexpr const char* kTrackColumns =
    "path, size, mtime, name, artist, album, title, track_no, rg_track, rg_album, integrated, "
    "true_peak, duration";

// Assigns a column read to `out`, or keeps the first error.
template <typename T, typename U>
bool take(Result<T> r, U& out, std::string& error) {
    // Returning false lets callers chain calls with &&: the chain stops at the first failure, so
    // no later column can replace the text in `error`.
    if (!r) {
        error = r.error();
        return false;
    }
    out = std::move(r).value();
    return true;
}

Result<TrackRow> read_track(const Stmt& st) {
    TrackRow r;
    std::string e;
    // If column 3 fails, columns 4 to 12 are not read and `e` holds the text for column 3. The
    // half-filled row is then dropped in favour of that error.
    bool ok = take(st.text(0), r.path, e) && take(st.i64(1), r.size, e) &&
              take(st.i64(2), r.mtime, e) && take(st.text(3), r.name, e) &&
              take(st.text(4), r.artist, e) && take(st.text(5), r.album, e) &&
              take(st.text(6), r.title, e) && take(st.text(7), r.track_no, e) &&
              take(st.opt_f32(8), r.rg_track, e) && take(st.opt_f32(9), r.rg_album, e) &&
              take(st.opt_f64(10), r.integrated, e) && take(st.opt_f64(11), r.true_peak, e) &&
              take(st.opt_f64(12), r.duration, e);
    if (!ok) return err(e);
    return r;
}

// read_track without its temporaries, for the listings: the row is read in place.
Status read_track_into(const Stmt& st, TrackRow& r) {
    // Each read fills the caller's own field and only tells whether it worked, without a text. A
    // failure therefore falls through to read_track, which reads the same row again to get the
    // message.
    if (st.read(0, r.path) && st.read(1, r.size) && st.read(2, r.mtime) && st.read(3, r.name) &&
        st.read(4, r.artist) && st.read(5, r.album) && st.read(6, r.title) &&
        st.read(7, r.track_no) && st.read(8, r.rg_track) && st.read(9, r.rg_album) &&
        st.read(10, r.integrated) && st.read(11, r.true_peak) && st.read(12, r.duration)) {
        return {};
    }
    auto row = read_track(st);  // for the error's text
    if (!row) return err(row.error());
    return {};
}

// Undoes the value_or("") of the inserts: a tag stored as "" comes back as no tag, so callers need
// to test only for an empty optional.
std::optional<std::string> non_empty(std::string s) {
    if (s.empty()) return std::nullopt;
    return s;
}

// Shape (text artist, album, title, track_no, f32? rg_track, rg_album) from column `at`.
Result<loudness::TagsMeta> read_tags(const Stmt& st, int at) {
    // Fills six fields only. The duration and the other pairs are not part of this column shape,
    // so the callers that want them read them separately.
    loudness::TagsMeta t;
    std::string artist, album, title, track_no, e;
    bool ok = take(st.text(at), artist, e) && take(st.text(at + 1), album, e) &&
              take(st.text(at + 2), title, e) && take(st.text(at + 3), track_no, e) &&
              take(st.opt_f32(at + 4), t.rg_track, e) && take(st.opt_f32(at + 5), t.rg_album, e);
    if (!ok) return err(e);
    t.artist = non_empty(std::move(artist));
    t.album = non_empty(std::move(album));
    t.title = non_empty(std::move(title));
    t.track_no = non_empty(std::move(track_no));
    return t;
}

// read_tags into `t` without temporaries, for the batch lookups.
Status read_tags_into(const Stmt& st, int at, loudness::TagsMeta& t) {
    auto text = [&](int col, std::optional<std::string>& out) {
        // The string is created inside the optional so that the column is read straight into it.
        // An empty text is reset afterwards, which gives the same result as non_empty in
        // read_tags.
        if (!st.read(col, out.emplace())) return false;
        if (out->empty()) out.reset();
        return true;
    };
    if (text(at, t.artist) && text(at + 1, t.album) && text(at + 2, t.title) &&
        text(at + 3, t.track_no) && st.read(at + 4, t.rg_track) && st.read(at + 5, t.rg_album)) {
        return {};
    }
    auto tags = read_tags(st, at);  // for the error's text
    if (!tags) return err(tags.error());
    return {};
}

// Returns fixed literals only, which is why list_with can paste the result into its SQL text. The
// last return covers an enum value outside the listed cases.
const char* order_by(Order o) {
    switch (o) {
        case Order::Path:
            return "path ASC";
        case Order::Artist:
            return "artist ASC, album ASC, track_no ASC, title ASC";
        case Order::Album:
            return "album ASC, artist ASC, track_no ASC, title ASC";
        case Order::Title:
            return "title ASC";
    }
    return "path ASC";
}

// Reads what other_json writes, an array of two-string arrays such as [["k","v"]]. It is all or
// nothing: [["a","b"],["c"]] gives an empty list, not the one good pair.
std::vector<std::pair<std::string, std::string>> parse_pairs(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> out;
    // The false argument makes a syntax error return a discarded value instead of throwing. Such a
    // value is not an array, so the next test handles it together with valid JSON of another
    // shape.
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_array()) return {};
    for (const auto& item : j) {
        if (!item.is_array() || item.size() != 2 || !item[0].is_string() || !item[1].is_string()) {
            return {};
        }
        out.emplace_back(item[0].get<std::string>(), item[1].get<std::string>());
    }
    return out;
}

}  // namespace

// Linux file names are arbitrary bytes. A name that is not UTF-8 gives nullopt rather than a
// converted text, because a converted path would no longer open the file.
std::optional<std::string> path_text(const fs::path& p) {
    if (!util::is_utf8(p.native())) return std::nullopt;
    return p.native();
}

// Each pair becomes a two-element array, which keeps the order and repeated keys that a JSON
// object would lose. No pairs give "[]".
std::string other_json(const loudness::TagsMeta& tags) {
    auto arr = nlohmann::json::array();
    for (const auto& [k, v] : tags.other)
        arr.push_back({k, v});
    // dump throws on a string that is not valid UTF-8, which a file's tags may hold. The result is
    // then "", which parse_pairs reads back as no pairs.
    try {
        return arr.dump();
    } catch (const nlohmann::json::exception&) {
        return {};
    }
}

// --- listing and counting ---------------------------------------------------------------

Result<std::vector<TrackRow>> Library::list_with(Db& db, Order order, const Filters& filters) {
    std::vector<std::string> conds, values;
    auto add = [&](const std::optional<std::string>& f, const char* column) {
        if (!f) return;
        // The value is pushed first so that values.size() is already its placeholder number. With
        // only artist "Abba" and a title filter set, artist is compared with ?1 bound to "%abba%"
        // and title with ?2. Column names come from the literals below, and filter text reaches
        // SQL only through binding.
        values.push_back(fmt::format("%{}%", fold_case(*f)));
        conds.push_back(fmt::format("LOWER({}) LIKE ?{}", column, values.size()));
    };
    add(filters.path, "path");
    add(filters.artist, "artist");
    add(filters.album, "album");
    add(filters.title, "title");
    std::string where =
        conds.empty() ? "WHERE 1=1" : "WHERE " + fmt::format("{}", fmt::join(conds, " AND "));
    std::string sql = fmt::format("SELECT {}\n         FROM tracks {}\n ORDER BY {}", kTrackColumns,
                                  where, order_by(order));
    auto st = db.prepare(sql);
    if (!st) return err(st.error());
    // Checks that the built SQL and the value list agree before anything is bound. Without filters
    // both sides are 0.
    if (st->param_count() != static_cast<int>(values.size())) {
        return err("nombre de paramètres invalide");
    }
    for (size_t i = 0; i < values.size(); ++i) {
        if (auto s = st->bind(static_cast<int>(i + 1), values[i]); !s) return err(s.error());
    }
    std::vector<TrackRow> rows;
    for (;;) {
        auto more = st->step();
        if (!more) return err(more.error());
        if (!*more) break;
        // The row is added only after step has announced one, so the list never ends with a blank
        // row. An error returns no rows at all, not those read so far.
        if (auto s = read_track_into(*st, rows.emplace_back()); !s) return err(s.error());
    }
    return rows;
}

Status Library::list_pages(size_t page, const std::function<void(std::vector<TrackRow>)>& sink) {
    // With a page of 0 each query would return no row and n < page would stay false, so the loop
    // would not end.
    page = std::max<size_t>(page, 1);
    std::string after;  // the last path handed over
    // Each page starts after the last path seen instead of at an offset, so rows added or removed
    // between pages do not shift the rest. With page 2 and rows a to e the pages are a,b then c,d
    // then e, and the short page ends the loop. With four rows, a third query returns nothing and
    // ends it.
    for (bool first = true;; first = false) {
        std::vector<TrackRow> rows;
        rows.reserve(page);
        auto s = with_db([&](Db& db) -> Status {
            auto st = db.prepare(fmt::format("SELECT {} FROM tracks {}ORDER BY path LIMIT ?{}",
                                             kTrackColumns, first ? "" : "WHERE path > ?1 ",
                                             first ? 1 : 2));
            if (!st) return err(st.error());
            // The placeholders differ between the two forms: the limit is ?1 on the first page,
            // while later pages have the path as ?1 and the limit as ?2.
            Status b = first ? st->bind_all(static_cast<int64_t>(page))
                             : st->bind_all(after, static_cast<int64_t>(page));
            if (!b) return b;
            for (;;) {
                auto more = st->step();
                if (!more) return err(more.error());
                if (!*more) return {};
                if (auto r = read_track_into(*st, rows.emplace_back()); !r) return r;
            }
        });
        if (!s) return s;
        const size_t n = rows.size();
        if (n > 0) {
            // The path has to be copied before the rows are moved into the sink. The sink runs
            // outside the with_db call, so its work is not part of the database access.
            after = rows.back().path;
            sink(std::move(rows));
        }
        if (n < page) return {};
    }
}

Result<std::vector<TrackRow>> Library::list_paged(size_t page) {
    std::vector<TrackRow> all;
    auto s = list_pages(page, [&](std::vector<TrackRow> rows) {
        // The first page is taken over whole, which makes a library of one page cost no row moves.
        // Later pages are moved in row by row.
        if (all.empty()) {
            all = std::move(rows);
        } else {
            std::move(rows.begin(), rows.end(), std::back_inserter(all));
        }
    });
    if (!s) return err(s.error());
    return all;
}

Result<std::vector<TrackRow>> Library::list(Order order, const Filters& filters) {
    return with_db([&](Db& db) { return list_with(db, order, filters); });
}

// The optional result has no room for an error text, unlike the Result of list. The query itself
// is the same.
std::optional<std::vector<TrackRow>> Library::list_try(Order order, const Filters& filters) {
    return try_with_db([&](Db& db) { return list_with(db, order, filters); });
}

Result<Counts> Library::count_with(Db& db) {
    Counts c;
    // Pairs each query with the field that receives its number. A track counts as measured here
    // when integrated is set, whereas the batch tag lookup also asks for true_peak.
    for (auto [sql, out] :
         {std::pair{"SELECT COUNT(*) FROM tracks", &c.total},
          std::pair{"SELECT COUNT(*) FROM tracks WHERE integrated IS NOT NULL", &c.measured}}) {
        auto st = db.prepare(sql);
        if (!st) return err(st.error());
        auto row = st->step();
        if (!row) return err(row.error());
        // COUNT(*) gives one row even for an empty table, so this branch only guards the read
        // below it.
        if (!*row) return err("aucune ligne");
        auto n = st->i64(0);
        if (!n) return err(n.error());
        *out = *n;
    }
    return c;
}

Result<Counts> Library::count() {
    return with_db([](Db& db) { return count_with(db); });
}

std::optional<Counts> Library::count_try() {
    return try_with_db([](Db& db) { return count_with(db); });
}

Result<std::vector<std::string>> Library::folders() {
    return with_db([](Db& db) { return db.texts("SELECT path FROM folders ORDER BY path"); });
}

// --- tags -------------------------------------------------------------------------------

std::optional<loudness::TagsMeta> Library::get_tags(const std::string& path) {
    auto r = with_db([&](Db& db) -> Result<loudness::TagsMeta> {
        auto st = db.prepare(
            "SELECT artist, album, title, track_no, rg_track, rg_album, tags, duration FROM "
            "tracks WHERE path = ?1");
        if (!st) return err(st.error());
        if (auto s = st->bind_all(path); !s) return err(s.error());
        auto row = st->step();
        if (!row) return err(row.error());
        // The text "absent" goes no further than this method: a missing row and a database error
        // both end as nullopt for the caller.
        if (!*row) return err("absent");
        auto tags = read_tags(*st, 0);
        if (!tags) return tags;
        std::string other, e;
        if (!take(st->text(6), other, e) || !take(st->opt_f64(7), tags->duration, e)) {
            return err(e);
        }
        // Malformed text gives an empty list here and not a failure, so the other tags of the row
        // are still returned.
        tags->other = parse_pairs(other);
        return tags;
    });
    if (!r) return std::nullopt;
    return std::move(r).value();
}

Result<std::vector<std::optional<loudness::TagsMeta>>> Library::get_tags_many_with(
    Db& db, std::span<const std::string> paths, std::vector<bool>* measured) {
    // Results stand at the positions of the input paths. A path without a row keeps its nullopt,
    // and its measured flag stays false.
    std::vector<std::optional<loudness::TagsMeta>> out(paths.size());
    if (measured) measured->assign(paths.size(), false);
    if (paths.empty()) return out;
    // Positions in path order: each path is asked once however often it is repeated, and a
    // statement's keys are neighbours in the path index, so consecutive lookups share its
    // pages. A row finds its key again by a binary search among the statement's keys.
    std::vector<size_t> order(paths.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return paths[a] < paths[b]; });
    std::vector<size_t> firsts;  // into `order`: where each distinct path starts
    for (size_t i = 0; i < order.size(); ++i)
        if (i == 0 || paths[order[i]] != paths[order[i - 1]]) firsts.push_back(i);
    // The end mark lets every group finish where the next one starts. For paths {b, a, b} the
    // order lists a's position 1, then positions 0 and 2 of b, so firsts is {0, 1, 3} and there
    // are 2 distinct keys.
    firsts.push_back(order.size());
    const size_t keys = firsts.size() - 1;

    Stmt st;
    size_t prepared_for = 0;  // keys `st` takes
    std::string path;
    for (size_t at = 0; at < keys; at += kKeysPerStatement) {
        const size_t n = std::min(kKeysPerStatement, keys - at);
        // Only the number of placeholders matters to the SQL text. For 2500 distinct paths the
        // statements take 1000, 1000 and 500 keys, so two are prepared and the first is used
        // twice.
        if (n != prepared_for) {
            std::string marks;
            marks.reserve(n * 2);
            for (size_t i = 0; i < n; ++i)
                marks += i ? ",?" : "?";
            auto p = db.prepare(fmt::format(
                "SELECT path, artist, album, title, track_no, rg_track, rg_album, duration, "
                "integrated IS NOT NULL AND true_peak IS NOT NULL FROM tracks WHERE path IN ({})",
                marks));
            if (!p) return err(p.error());
            st = std::move(*p);
            prepared_for = n;
        } else {
            // SQLite refuses to bind to a statement that has been stepped and not reset. The old
            // values need no clearing, since all n placeholders are bound again below.
            st.reset();
        }
        for (size_t i = 0; i < n; ++i) {
            if (auto s = st.bind(static_cast<int>(i + 1), paths[order[firsts[at + i]]]); !s) {
                return err(s.error());
            }
        }
        for (;;) {
            auto more = st.step();
            if (!more) return err(more.error());
            if (!*more) break;
            if (!st.read(0, path)) return err(st.text(0).error());
            auto first = firsts.begin() + static_cast<std::ptrdiff_t>(at);
            // The search runs over this statement's slice of firsts, which is sorted by path
            // because `order` is. The comparison must stay the same as in the sort above, or keys
            // would be missed.
            auto k = std::lower_bound(
                first, first + static_cast<std::ptrdiff_t>(n), path,
                [&](size_t f, const std::string& p) { return paths[order[f]] < p; });
            if (k == first + static_cast<std::ptrdiff_t>(n) || paths[order[*k]] != path) continue;
            // The row is read straight into the slot of the first position of its group. The
            // copies for repeated paths are made only after the duration has been read, so they
            // carry it too.
            auto& tags = out[order[*k]].emplace();
            if (auto s = read_tags_into(st, 1, tags); !s) return err(s.error());
            bool has_loudness = false;
            std::string e;
            if (!st.read(7, tags.duration) || !take(st.boolean(8), has_loudness, e)) {
                // take fills `e`, but a failed st.read leaves it empty. In that case the column is
                // asked again to obtain the error text.
                if (e.empty()) e = st.opt_f64(7).error();
                return err(e);
            }
            // Walks all input positions that share this path. In the example {b, a, b} the group
            // of b is order[1] and order[2], so positions 0 and 2 both get the tags and the flag.
            for (size_t i = *k; i < *(k + 1); ++i) {
                if (i != *k) out[order[i]] = tags;
                if (measured) (*measured)[order[i]] = has_loudness;
            }
        }
    }
    return out;
}

Result<std::vector<std::optional<loudness::TagsMeta>>> Library::get_tags_many(
    std::span<const std::string> paths) {
    return with_db([&](Db& db) { return get_tags_many_with(db, paths); });
}

std::optional<std::vector<std::optional<loudness::TagsMeta>>> Library::get_tags_many_try(
    std::span<const std::string> paths, std::vector<bool>* measured) {
    return try_with_db([&](Db& db) { return get_tags_many_with(db, paths, measured); });
}

// --- loudness and duration --------------------------------------------------------------

std::optional<std::pair<double, double>> Library::get_loudness(const std::string& path) {
    auto r = with_db([&](Db& db) -> Result<std::pair<double, double>> {
        auto st = db.prepare("SELECT integrated, true_peak FROM tracks WHERE path = ?1");
        if (!st) return err(st.error());
        if (auto s = st->bind_all(path); !s) return err(s.error());
        auto row = st->step();
        // A failed step and a missing row are treated alike, because the method returns nullopt
        // for both.
        if (!row || !*row) return err("absent");
        auto i = st->f64(0);
        auto p = st->f64(1);
        if (!i || !p) return err("absent");
        return std::pair{*i, *p};
    });
    if (!r) return std::nullopt;
    return *r;
}

namespace {
// The path is ?1 although it stands last in the SQL, so both users pass path, integrated,
// true_peak in that order. A path without a row updates nothing and is no error.
constexpr const char* kSetLoudness =
    "UPDATE tracks SET integrated = ?2, true_peak = ?3 WHERE path = ?1";
}

Status Library::set_loudness(const std::string& path, const loudness::Loudness& l) {
    return with_db([&](Db& db) { return db.run(kSetLoudness, path, l.integrated, l.true_peak); });
}

Status Library::set_loudness_many(
    std::span<const std::pair<std::string, loudness::Loudness>> items) {
    if (items.empty()) return {};
    return with_db([&](Db& db) -> Status {
        // One transaction for the list means one commit instead of one per row. If a row fails,
        // the return comes before commit and none of the values is kept.
        auto txn = Txn::begin(db);
        if (!txn) return err(txn.error());
        auto st = db.prepare(kSetLoudness);
        if (!st) return err(st.error());
        for (const auto& [path, l] : items)
            if (auto s = st->run_with(path, l.integrated, l.true_peak); !s) return s;
        return txn->commit();
    });
}

Status Library::set_duration(const std::string& path, std::optional<double> secs) {
    // Only a missing duration is filled in. One already stored, for instance by a scan, is not
    // replaced by this call.
    return with_db([&](Db& db) {
        return db.run("UPDATE tracks SET duration = ?1 WHERE path = ?2 AND duration IS NULL", secs,
                      path);
    });
}

Status Library::clear_gains(std::span<const std::string> paths) {
    if (paths.empty()) return {};
    // Puts the rows back to unmeasured, as count and the batch lookup see them. The rg_track and
    // rg_album columns, which come from the file's tags, are not touched.
    return with_db([&](Db& db) -> Status {
        auto txn = Txn::begin(db);
        if (!txn) return err(txn.error());
        auto st =
            db.prepare("UPDATE tracks SET integrated = NULL, true_peak = NULL WHERE path = ?1");
        if (!st) return err(st.error());
        for (const auto& path : paths)
            if (auto s = st->run_with(path); !s) return s;
        return txn->commit();
    });
}

// --- folders and single files -----------------------------------------------------------

Status Library::remove_folder(const fs::path& path) {
    std::error_code ec;
    // Uses the same canonical form as add_folder_with, so a folder given through a symlink or ".."
    // finds its stored rows. canonical needs an existing path; otherwise the error is returned and
    // nothing is deleted.
    fs::path canon = fs::canonical(path, ec);
    if (ec) return err(fmt::format("canonicalize: {}", ec.message()));
    auto text = path_text(canon);
    if (!text) return err("canonicalize: nom de fichier non UTF-8");
    std::string base = strip_long_prefix(*text);
    // Everything strictly below the base: the byte range [base/, base0) ('0' follows '/').
    std::string low = base.ends_with('/') ? base : base + "/";
    std::string high = low;
    // For /m/rock the range runs from "/m/rock/" up to but excluding "/m/rock0". It holds
    // /m/rock/a.flac but neither /m/rock-live, as '-' sorts before '/', nor /m/rocky. A plain
    // comparison also treats % and _ in folder names as ordinary characters, which LIKE would not.
    high.back() = '0';
    return with_db([&](Db& db) -> Status {
        auto s = db.run("DELETE FROM tracks WHERE path = ?1 OR (path >= ?2 AND path < ?3)", base,
                        low, high);
        if (!s) return s;
        return db.run("DELETE FROM folders WHERE path = ?1", base);
    });
}

namespace {

// The path as text, or none (warned: stored under a lossy name, the row would point at a file
// that does not exist).
std::optional<std::string> orphan_text(const fs::path& path) {
    auto text = path_text(path);
    if (!text)
        dlog::warn("[library] nom de fichier non UTF-8 ignoré : {}",
                   util::lossy_utf8(path.native()));
    return text;
}

Status upsert_orphan_with(util::sqlite::Db& db, const std::string& text, const fs::path& path,
                          const loudness::TagsMeta& tags) {
    std::string key = strip_long_prefix(text);
    // A row that exists is left as it is, tags and measures included. A failed lookup is not
    // reported: the code goes on to the insert, where OR IGNORE still protects an existing row
    // with the same path.
    if (auto st = db.prepare("SELECT 1 FROM tracks WHERE path = ?1")) {
        if (st->bind_all(key)) {
            auto row = st->step();
            if (row && *row) return {};
        }
    }
    int64_t size = 0, mtime = 0;
    struct stat sb {};
    // If stat fails, the row is inserted with size and time 0. A later scan that finds the file
    // with other values reads its tags again.
    if (::stat(path.c_str(), &sb) == 0) {
        size = static_cast<int64_t>(sb.st_size);
        // Whole seconds only, and times before 1970 become 0.
        mtime = sb.st_mtim.tv_sec > 0 ? static_cast<int64_t>(sb.st_mtim.tv_sec) : 0;
    }
    auto name = path_text(path.filename()).value_or("");
    // integrated and true_peak are not in the column list, so the insert gives them no measure.
    // Absent text tags are stored as "".
    return db.run(
        "INSERT OR IGNORE INTO tracks(path, size, mtime, name, artist, album, title, "
        "track_no, rg_track, rg_album, tags, duration)\n"
        "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
        text, size, mtime, name, tags.artist.value_or(""), tags.album.value_or(""),
        tags.title.value_or(""), tags.track_no.value_or(""), tags.rg_track, tags.rg_album,
        other_json(tags), tags.duration);
}

}  // namespace

Status Library::upsert_orphan(const fs::path& path, const loudness::TagsMeta& tags) {
    auto text = orphan_text(path);
    // A single file with an unusable name is an error, while upsert_orphans only logs such a file
    // and goes on with the others.
    if (!text) return err("nom de fichier non UTF-8");
    return with_db([&](Db& db) { return upsert_orphan_with(db, *text, path, tags); });
}

Status Library::upsert_orphans(std::span<const fs::path> paths,
                               std::span<const loudness::TagsMeta> tags) {
    std::vector<std::pair<std::string, size_t>> texts;
    // Skipped names make texts shorter than paths, so each text carries its index k to find its
    // path and tags again. If the spans differ in length, the surplus entries are ignored.
    for (size_t k = 0; k < paths.size() && k < tags.size(); ++k)
        if (auto text = orphan_text(paths[k])) texts.emplace_back(std::move(*text), k);
    if (texts.empty()) return {};
    return with_db([&](Db& db) -> Status {
        auto txn = Txn::begin(db);
        if (!txn) return err(txn.error());
        for (const auto& [text, k] : texts)
            if (auto s = upsert_orphan_with(db, text, paths[k], tags[k]); !s) return s;
        return txn->commit();
    });
}

}  // namespace library
