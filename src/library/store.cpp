// Opening library.sqlite: schema, notation-duplicate migration and the path helpers.

#include "library.h"

#include "dlog.h"
#include "util/utf8.h"

#include <locale.h>
#include <wctype.h>

#include <system_error>
#include <unordered_map>

namespace library {

namespace fs = std::filesystem;
using util::err;
using util::Result;
using util::sqlite::Db;
using util::sqlite::Txn;

namespace {

constexpr std::string_view kLong = "\\\\?\\";          // \\?\ (4 characters)
constexpr std::string_view kLongUnc = "\\\\?\\UNC\\";  // \\?\UNC\ (8 characters)

// IF NOT EXISTS leaves a table from an earlier run as it is, so a column added here does not reach
// existing files; open_at adds duration to them separately. UNIQUE on path is what forces run_plan
// to delete before it renames.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS folders (
    path     TEXT UNIQUE NOT NULL,
    added_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS tracks (
    path       TEXT UNIQUE NOT NULL,
    size       INTEGER NOT NULL DEFAULT 0,
    mtime      INTEGER NOT NULL DEFAULT 0,
    name       TEXT NOT NULL DEFAULT '',
    artist     TEXT NOT NULL DEFAULT '',
    album      TEXT NOT NULL DEFAULT '',
    title      TEXT NOT NULL DEFAULT '',
    track_no   TEXT NOT NULL DEFAULT '',
    rg_track   REAL,
    rg_album   REAL,
    tags       TEXT NOT NULL DEFAULT '[]',
    integrated REAL,
    true_peak  REAL,
    duration   REAL
);
CREATE INDEX IF NOT EXISTS idx_tracks_artist ON tracks(artist, album, track_no, title);
CREATE INDEX IF NOT EXISTS idx_tracks_album ON tracks(album, artist, track_no, title);
CREATE INDEX IF NOT EXISTS idx_tracks_title ON tracks(title);
CREATE INDEX IF NOT EXISTS idx_tracks_path ON tracks(path);
)";

// substr clamps to the length of s, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}

// The C library's Unicode case tables (C.UTF-8), independent of the process locale.
locale_t unicode_ctype() {
    // Created once, on first use, and kept for the life of the process. newlocale returns null
    // when the locale is not installed, and fold_case checks for that.
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return loc;
}

}  // namespace

// The UNC form has to be tested first, because the plain long prefix is also its beginning.
// `\\?\UNC\srv\a` becomes `\\srv\a`, `\\?\C:\a` becomes `C:\a`, and other paths come back
// unchanged.
std::string strip_long_prefix(std::string_view path) {
    if (starts_with(path, kLongUnc)) return "\\\\" + std::string(path.substr(kLongUnc.size()));
    if (starts_with(path, kLong)) return std::string(path.substr(kLong.size()));
    return std::string(path);
}

// Gives a key for comparison, not a path to open: the leading `\\` of a network path is dropped
// too, so `\\?\UNC\srv\a` and `\\srv\a` both yield `srv\a`.
std::string norm_path(std::string_view path) {
    if (starts_with(path, kLongUnc)) {
        path.remove_prefix(kLongUnc.size());
    } else if (starts_with(path, kLong)) {
        path.remove_prefix(kLong.size());
    }
    if (starts_with(path, "\\\\")) path.remove_prefix(2);
    return std::string(path);
}

// Lowercases code point by code point. ASCII is handled without the locale; if the locale could
// not be created, other characters are copied unchanged.
std::string fold_case(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    locale_t loc = unicode_ctype();
    for (size_t i = 0; i < text.size();) {
        const auto [cp, len] = util::utf8_decode(text, i);
        // A zero length means nothing was decoded here. Copying one raw byte keeps the text intact
        // and moves the loop forward, which adding len would not.
        if (len == 0) {
            out.push_back(text[i++]);
            continue;
        }
        if (cp < 0x80) {
            out.push_back(cp >= 'A' && cp <= 'Z' ? static_cast<char>(cp + 32)
                                                 : static_cast<char>(cp));
        } else if (loc) {
            util::append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)));
        } else {
            out.append(text.substr(i, len));
        }
        i += len;
    }
    return out;
}

std::string dup_key(std::string_view path) {
    return norm_path(path);
}

// Unlike dup_key, this also equates paths that differ only in case, such as `C:\A` and `c:\a`.
std::string dup_key_folded(std::string_view path) {
    return fold_case(norm_path(path));
}

// Groups rows by key, picks one keeper per group and lists the others for removal. The plan holds
// indices into rows, not rowids, and changes nothing itself. With rename_single, a row without
// duplicates still gets its long prefix stripped.
MergePlan plan_merge(std::span<const MergeRow> rows, std::string (*key)(std::string_view),
                     bool rename_single) {
    std::unordered_map<std::string, std::vector<size_t>> groups;
    // Keeps groups in order of first appearance, since the map's own iteration order is
    // unspecified. The pointers stay valid because unordered_map does not move its elements when
    // it rehashes.
    std::vector<const std::vector<size_t>*> order;
    for (size_t i = 0; i < rows.size(); ++i) {
        auto [it, fresh] = groups.try_emplace(key(rows[i].path));
        it->second.push_back(i);
        if (fresh) order.push_back(&it->second);
    }
    MergePlan plan;
    for (const auto* group : order) {
        if (group->size() == 1 && !rename_single) continue;
        size_t keeper = group->front();
        for (size_t k = 1; k < group->size(); ++k) {
            const auto& cand = rows[(*group)[k]];
            const auto& keep = rows[keeper];
            // A measured row beats an unmeasured one; between equals the shorter path wins, and on
            // a full tie the earlier row stays. So a measured `\\?\C:\a` is kept over an
            // unmeasured `C:\a`, then renamed to `C:\a` below.
            bool better = cand.measured == keep.measured ? cand.path.size() < keep.path.size()
                                                         : cand.measured;
            if (better) keeper = (*group)[k];
        }
        for (size_t idx : *group) {
            if (idx != keeper) plan.remove.push_back(idx);
        }
        std::string stripped = strip_long_prefix(rows[keeper].path);
        if (stripped != rows[keeper].path) plan.rename.emplace_back(keeper, std::move(stripped));
    }
    return plan;
}

namespace {

// Fills ids in step with the returned rows, so that ids[i] is the rowid of rows[i]; run_plan
// relies on this to turn plan indices into rowids. The query must yield rowid, path and, if
// with_measured is set, a boolean.
Result<std::vector<MergeRow>> read_rows(Db& db, const char* sql, bool with_measured,
                                        std::vector<int64_t>& ids) {
    auto st = db.prepare(sql);
    if (!st) return err(st.error());
    std::vector<MergeRow> rows;
    for (;;) {
        auto more = st->step();
        if (!more) return err(more.error());
        if (!*more) break;
        auto id = st->i64(0);
        auto path = st->text(1);
        if (!id) return err(id.error());
        if (!path) return err(path.error());
        MergeRow row{std::move(*path), false};
        if (with_measured) {
            auto m = st->boolean(2);
            if (!m) return err(m.error());
            row.measured = *m;
        }
        ids.push_back(*id);
        rows.push_back(std::move(row));
    }
    return rows;
}

util::Status run_plan(Db& db, const char* table, const std::vector<int64_t>& ids,
                      const MergePlan& plan) {
    // Deletions come first because path is UNIQUE: renaming `\\?\C:\a` to `C:\a` would fail while
    // the duplicate `C:\a` still exists. The table name is formatted in because SQL parameters
    // cannot stand for identifiers.
    auto del = db.prepare(fmt::format("DELETE FROM {} WHERE rowid = ?1", table));
    if (!del) return err(del.error());
    for (size_t idx : plan.remove) {
        // The statement is prepared once and reused; SQLite refuses new bindings on a statement
        // that has been stepped and not reset.
        del->reset();
        if (auto s = del->bind_all(ids[idx]); !s) return s;
        if (auto s = del->run(); !s) return s;
    }
    auto upd = db.prepare(fmt::format("UPDATE {} SET path = ?1 WHERE rowid = ?2", table));
    if (!upd) return err(upd.error());
    for (const auto& [idx, path] : plan.rename) {
        upd->reset();
        if (auto s = upd->bind_all(path, ids[idx]); !s) return s;
        if (auto s = upd->run(); !s) return s;
    }
    return {};
}

// Merges notation duplicates of tracks and folders in one transaction.
util::Status migrate_paths(Db& db) {
    auto txn = Txn::begin(db);
    if (!txn) return err(txn.error());
    std::vector<int64_t> track_ids;
    auto tracks =
        read_rows(db, "SELECT rowid, path, integrated IS NOT NULL FROM tracks", true, track_ids);
    if (!tracks) return err(tracks.error());
    // dup_key keeps case, so paths differing only in case remain separate tracks. Passing true
    // also cleans lone prefixed rows, not just duplicates.
    auto track_plan = plan_merge(*tracks, dup_key, true);
    if (auto s = run_plan(db, "tracks", track_ids, track_plan); !s) return s;

    std::vector<int64_t> folder_ids;
    auto folders = read_rows(db, "SELECT rowid, path FROM folders", false, folder_ids);
    if (!folders) return err(folders.error());
    auto folder_plan = plan_merge(*folders, dup_key, true);
    if (auto s = run_plan(db, "folders", folder_ids, folder_plan); !s) return s;

    // Reached only when both tables went through, so tracks and folders change together.
    if (auto s = txn->commit(); !s) return s;
    if (!track_plan.remove.empty()) {
        dlog::info("[migration] {} doublons de notation fusionnés", track_plan.remove.size());
    }
    return {};
}

}  // namespace

util::Result<std::shared_ptr<Library>> Library::open() {
    auto file = util::sqlite::store_file(dlog::config_dir(), "library.sqlite");
    if (!file) return err(file.error());
    return open_at(*file);
}

util::Result<std::shared_ptr<Library>> Library::open_at(const fs::path& file) {
    auto db = Db::open_store(file, kSchema);
    if (!db) return err(db.error());
    // The migration reads just rowid, path and integrated, so it can run before the duration
    // column is added.
    if (auto s = migrate_paths(*db); !s) return err(s.error());
    // Fails on files that have the column already; adds it to older ones.
    (void)db->exec("ALTER TABLE tracks ADD COLUMN duration REAL");
    return std::shared_ptr<Library>(new Library(std::move(*db)));
}

}  // namespace library
