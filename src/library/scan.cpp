// Folder scans, refresh, prune and repair: keeping the store in step with the disk.

#include "library.h"

#include "dlog.h"
#include "library/read_ahead.h"
#include "util/fs.h"
#include "util/thread.h"

#include <dirent.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <mutex>

namespace library {

namespace fs = std::filesystem;
using util::err;
using util::Result;
using util::Status;
using util::sqlite::Db;
using util::sqlite::Stmt;
using util::sqlite::Txn;

namespace {

// Keeps the tracks table in step with the disk. A scan walks a folder, compares each file with its
// row and writes the new or changed ones; refresh scans every referenced folder that stat can
// reach and then prunes rows of missing files; repair merges duplicate notations, drops missing
// files and cleans artist names. Scan and prune take mu_ for one batch at a time and read the disk
// between holds, while repair keeps it throughout. Rows below an unavailable folder survive prune
// and repair. Long runs poll abandoned_ and stop with kAbandoned, keeping the batches already
// committed.
constexpr size_t kChunk = 500;
// Lookups or deletions per hold of the store's lock, so a rescan of a large library never
// keeps the UI thread's writes waiting long.
constexpr size_t kBatch = 2048;
// Chunks whose tags are read ahead of the one being written.
constexpr size_t kChunksAhead = 3;

// OR IGNORE makes a rescan of a known folder a no-op here instead of an error.
constexpr const char* kFolderRef = "INSERT OR IGNORE INTO folders(path) VALUES (?1)";
// The third column is empty only when all four tags are. COALESCE is needed because joining a NULL
// with || would make the whole text NULL.
constexpr const char* kChangeCheck =
    "SELECT size, mtime,\n"
    "       COALESCE(artist,'') || COALESCE(title,'') || COALESCE(album,'') || "
    "COALESCE(track_no,'')\n"
    "  FROM tracks WHERE path = ?1";
// integrated and true_peak are not named, so a measured track keeps its loudness when its tags are
// read again. The row comparison uses IS NOT because it treats NULL as a value: with <>, a
// duration going from NULL to 180 would compare as NULL and the update would be skipped.
constexpr const char* kUpsert =
    "INSERT INTO tracks(path, size, mtime, name, artist, album, title, track_no, rg_track, "
    "rg_album, tags, duration)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)\n"
    "         ON CONFLICT(path) DO UPDATE SET\n"
    "           size=excluded.size, mtime=excluded.mtime, name=excluded.name,\n"
    "           artist=excluded.artist, album=excluded.album, title=excluded.title,\n"
    "           track_no=excluded.track_no, rg_track=excluded.rg_track,\n"
    "           rg_album=excluded.rg_album, tags=excluded.tags,\n"
    "           duration=excluded.duration\n"
    // A row that would not change is left alone: a rescan that reads the untagged files
    // again then writes no page, and holds the lock for no disk flush.
    "         WHERE (size, mtime, name, artist, album, title, track_no, rg_track, rg_album, "
    "tags, duration) IS NOT (excluded.size, excluded.mtime, excluded.name, excluded.artist, "
    "excluded.album, excluded.title, excluded.track_no, excluded.rg_track, excluded.rg_album, "
    "excluded.tags, excluded.duration)";
constexpr const char* kDeleteTrack = "DELETE FROM tracks WHERE path = ?1";

// Starts when it is created. The steady clock keeps the logged times right even if the system time
// is changed during a run.
class Clock {
  public:
    double ms() const {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0_)
            .count();
    }

  private:
    std::chrono::steady_clock::time_point t0_ = std::chrono::steady_clock::now();
};

// Statements kept across the lock holds of one run. The connection has no mutex of its own,
// so they are prepared and finalised only under the store's lock: create this before taking
// the lock, never while holding it.
template <size_t N>
class Prepared {
  public:
    explicit Prepared(util::FairMutex& mu) : mu_(mu) {}
    ~Prepared() {
        // Takes the lock itself, so it must not run while this thread holds it. Callers declare
        // Prepared outside the scope of their lock guards, which releases the guard first even on
        // an early return.
        std::lock_guard lk(mu_);
        for (auto& s : st_)
            s = Stmt();
    }
    // Statement i, prepared on first use (the lock held).
    Result<Stmt*> get(Db& db, size_t i, const char* sql) {
        // The SQL text counts only the first time. Later calls return the statement already
        // stored, so an index must always be used with the same text.
        if (!st_[i].raw()) {
            auto s = db.prepare(sql);
            if (!s) return err(s.error());
            st_[i] = std::move(*s);
        }
        // A statement left in mid-run by an earlier batch is made ready for binding again. The
        // returned pointer is valid as long as this object lives.
        st_[i].reset();
        return &st_[i];
    }

  private:
    util::FairMutex& mu_;
    std::array<Stmt, N> st_;
};

// /m/rock/a is below /m/rock, but /m/rocky is not, since the character after the prefix is 'y' and
// not '/'. A folder that itself ends in '/', such as the root, needs no such check.
bool below(std::string_view path, std::string_view folder) {
    if (path == folder) return true;
    if (folder.empty() || path.size() <= folder.size() || !path.starts_with(folder)) return false;
    return folder.back() == '/' || path[folder.size()] == '/';
}

// Referenced folders whose rows prune and repair keep, with the number of rows kept.
struct Spared {
    std::vector<std::pair<std::string, uint64_t>> folders;

    // Counts as well as tests, so it is to be asked once per row and only for missing files. A row
    // below two nested folders is counted for the first one in the list.
    bool keeps(std::string_view path) {
        for (auto& [folder, kept] : folders) {
            if (below(path, folder)) {
                ++kept;
                return true;
            }
        }
        return false;
    }
    void log() const {
        for (const auto& [folder, kept] : folders)
            dlog::info("[library] dossier indisponible, {} pistes conservées : {}", kept, folder);
    }
};

// Holding the lock.
Result<Spared> spared_folders(Db& db) {
    auto st = db.prepare("SELECT path FROM folders");
    if (!st) return err(st.error());
    Spared out;
    for (;;) {
        auto more = st->step();
        if (!more) return err(more.error());
        if (!*more) return out;
        auto p = st->text(0);
        if (!p) return err(p.error());
        // Availability is checked once, when the list is built, and the whole run then works with
        // that answer.
        if (util::folder_unavailable(*p)) out.folders.emplace_back(std::move(*p), 0);
    }
}

bool missing(const std::string& path) {
    // Any failure of stat counts as missing, whatever its cause. That is why the callers ask
    // Spared before they delete.
    struct stat st {};
    return ::stat(path.c_str(), &st) != 0;
}

// Runs `body` in one transaction. On a failure the changes made before it are kept
// (committed) and the error is returned.
template <typename F>
Status in_transaction(Db& db, F&& body) {
    auto txn = Txn::begin(db);
    if (!txn) return err(txn.error());
    // The body's error does not skip the commit, unlike in the scan, where a failed chunk is
    // rolled back. The body's error is returned first; a commit error shows only if the body
    // succeeded.
    Status s = body();
    Status c = txn->commit();
    return s ? c : s;
}

std::string file_name(std::string_view path) {
    // "/m/a.flac" gives "a.flac", and a path without a slash is returned whole.
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

// --- folder scan ------------------------------------------------------------------------

Result<uint64_t> Library::add_folder_with(const fs::path& folder, const Progress& progress) {
    std::error_code ec;
    // Resolves symlinks and "..", so a folder reached by several routes is stored under one path.
    // remove_folder does the same to find it again.
    fs::path canon = fs::canonical(folder, ec);
    if (ec) return err(fmt::format("canonicalize: {}", ec.message()));
    auto text = path_text(canon);
    if (!text) return err("canonicalize: nom de fichier non UTF-8");
    return scan_root(strip_long_prefix(*text), progress);
}

Result<uint64_t> Library::add_folder(const fs::path& folder) {
    return add_folder_with(folder, [](uint64_t, uint64_t) {});
}

Result<uint64_t> Library::scan_root(const std::string& root, const Progress& progress) {
    Clock clock;
    std::vector<FoundFile> found;
    walk(root, found);
    dlog::info("[perf] add_folder : {} fichiers trouvés en {:.0f} ms", found.size(), clock.ms());

    enum { kCheck, kWrite };
    // Declared before any lock guard of this method, so that its destructor runs after they are
    // released.
    Prepared<2> prepared(mu_);
    {
        // The folder is recorded on its own, before any file. A scan that is abandoned later still
        // leaves it in the list that refresh goes through.
        std::lock_guard lk(mu_);
        auto st = db_.prepare(kFolderRef);
        if (!st) return err(st.error());
        if (auto s = st->run_with(root); !s) return err(s.error());
    }

    // The change check: one indexed lookup per file, in batches between which the lock is
    // free. A file is read again when it has no row, another size or time, or no tag text.
    std::vector<uint32_t> to_read;
    for (size_t at = 0; at < found.size(); at += kBatch) {
        // Checked before the lock is taken. The folder reference stays, and nothing else has been
        // written at this point.
        if (abandoned_.load()) return err(kAbandoned);
        std::lock_guard lk(mu_);
        auto check = prepared.get(db_, kCheck, kChangeCheck);
        if (!check) return err(check.error());
        Stmt& st = **check;
        // One read transaction per batch: the file lock is taken once, not at every lookup.
        auto txn = Txn::begin(db_);
        if (!txn) return err(txn.error());
        for (size_t i = at; i < std::min(found.size(), at + kBatch); ++i) {
            const FoundFile& f = found[i];
            st.reset();
            // The file is read again unless the lookup proves it unchanged. A failed bind, a
            // missing row or an unreadable column all leave this false, so an error costs one
            // extra read and no lost change.
            bool same = false;
            if (st.bind_all(f.path)) {
                auto row = st.step();
                if (row && *row) {
                    auto size = st.i64(0);
                    auto mtime = st.i64(1);
                    bool tagged = st.type(2) == util::sqlite::ColType::Text &&
                                  sqlite3_column_bytes(st.raw(), 2) > 0;
                    // Untagged files are read at each scan even with the same size and time. The
                    // upsert then leaves their row alone if nothing new was found.
                    same = size && mtime && *size == f.size && *mtime == f.mtime && tagged;
                }
            }
            if (!same) to_read.push_back(static_cast<uint32_t>(i));
        }
        // Ends the last lookup before the commit, so that no read is still open when the lock is
        // released.
        st.reset();
        if (auto c = txn->commit(); !c) return err(c.error());
    }

    uint64_t written = 0;
    // tag_reading_ can supply its own reader and processor count; otherwise the files' tags are
    // read with loudness::file_tags and the machine's count is used.
    const TagReader reader =
        tag_reading_.read ? tag_reading_.read
                          : TagReader([](const std::string& p) { return loudness::file_tags(p); });
    const auto processors =
        tag_reading_.fixed_processors ? tag_reading_.processors : util::processor_count();
    // The tags of the next chunks are read while this thread writes the chunk before them.
    TagReadAhead ahead(
        to_read.size(), [&](size_t k) -> const std::string& { return found[to_read[k]].path; },
        processors, reader, kChunk, kChunksAhead);
    // The steps must match the chunks of TagReadAhead, with one next() call for each. For 1200
    // files to read, both sides go 500, 500, 200.
    for (size_t at = 0; at < to_read.size(); at += kChunk) {
        if (abandoned_.load()) return err(kAbandoned);
        size_t end = std::min(to_read.size(), at + kChunk);
        // May wait for the readers, so it comes before the lock: other users of the store are not
        // held up by slow files.
        auto tags = ahead.next();

        std::lock_guard lk(mu_);
        auto upsert = prepared.get(db_, kWrite, kUpsert);
        if (!upsert) return err(upsert.error());
        auto txn = Txn::begin(db_);
        if (!txn) return err(txn.error());
        for (size_t k = at; k < end; ++k) {
            const FoundFile& f = found[to_read[k]];
            static const loudness::TagsMeta kNone;
            const auto& t = tags[k - at];
            // A file whose tags could not be read still gets a row, with empty texts and "[]".
            // Having no tag text, it is tried again at the next scan.
            const loudness::TagsMeta& m = t ? *t : kNone;
            std::string other = t ? other_json(m) : "[]";
            auto s = (**upsert).run_with(f.path, f.size, f.mtime, file_name(f.path),
                                         m.artist.value_or(""), m.album.value_or(""),
                                         m.title.value_or(""), m.track_no.value_or(""), m.rg_track,
                                         m.rg_album, other, m.duration);
            if (!s) {
                (**upsert).reset();
                return err(s.error());  // the transaction rolls back
            }
        }
        (**upsert).reset();
        if (auto s = txn->commit(); !s) return err(s.error());
        // Counts rows handled, including those the upsert left unchanged, and only after their
        // commit. progress is called while mu_ is still held.
        written += end - at;
        progress(written, to_read.size());
    }
    dlog::info("[perf] add_folder : {} pistes insérées ({} au total) en {:.0f} ms", written,
               found.size(), clock.ms());
    return written;
}

// --- refresh and prune ------------------------------------------------------------------

Status Library::refresh_with(const Progress& progress) {
    Clock clock;
    dlog::info("[perf] refresh : démarré");
    auto folders = with_db([](Db& db) { return db.texts("SELECT path FROM folders"); });
    if (!folders) return err(folders.error());
    for (size_t i = 0; i < folders->size(); ++i) {
        if (abandoned_.load()) return err(kAbandoned);
        const std::string& folder = (*folders)[i];
        struct stat st {};
        // A folder that stat cannot reach is skipped, so an unplugged disk does not stop the
        // others. The results of add_folder and prune are dropped: an error is returned only when
        // the folder list cannot be read or the run is found abandoned in this loop.
        if (::stat(folder.c_str(), &st) == 0) (void)add_folder(folder);
        progress(i + 1, folders->size());
    }
    (void)prune();
    dlog::info("[perf] refresh : terminé en {:.0f} ms", clock.ms());
    return {};
}

Status Library::refresh() {
    return refresh_with([](uint64_t, uint64_t) {});
}

Result<uint64_t> Library::prune() {
    Clock clock;
    // Determined before the first page, so all pages are judged by the same list of unavailable
    // folders.
    auto spared = with_db([](Db& db) { return spared_folders(db); });
    if (!spared) return err(spared.error());
    enum { kPage, kDelete };
    Prepared<2> prepared(mu_);
    uint64_t deleted = 0, examined = 0;
    // Starts below the rowids SQLite assigns, which begin at 1. Paging by rowid means that the
    // deletions of one page do not shift the next.
    int64_t after = -1;
    std::vector<std::string> page, gone;
    for (;;) {
        if (abandoned_.load()) return err(kAbandoned);
        // A page of paths in row order under the lock; the files are looked at without it.
        page.clear();
        {
            std::lock_guard lk(mu_);
            auto st = prepared.get(
                db_, kPage,
                "SELECT rowid, path FROM tracks WHERE rowid > ?1 ORDER BY rowid LIMIT ?2");
            if (!st) return err(st.error());
            Stmt& s = **st;
            if (auto b = s.bind_all(after, static_cast<int64_t>(kBatch)); !b) return err(b.error());
            for (;;) {
                auto more = s.step();
                if (!more) return err(more.error());
                if (!*more) break;
                auto id = s.i64(0);
                auto path = s.text(1);
                if (!id) return err(id.error());
                if (!path) return err(path.error());
                after = *id;
                page.push_back(std::move(*path));
            }
            // Ends the query before the lock is released, so no read stays open while the files
            // are checked.
            s.reset();
        }
        // The end is an empty page, not a short one. With 3000 rows the pages hold 2048, 952 and
        // 0.
        if (page.empty()) break;
        examined += page.size();
        gone.clear();
        // The order of the tests matters: keeps adds to its count, so it must be asked only about
        // files that are missing.
        for (auto& p : page)
            if (missing(p) && !spared->keeps(p)) gone.push_back(std::move(p));
        // Skips the second lock and the transaction. The loop still advances, because `after` was
        // moved while the page was read.
        if (gone.empty()) continue;
        std::lock_guard lk(mu_);
        auto del = prepared.get(db_, kDelete, kDeleteTrack);
        if (!del) return err(del.error());
        // If a deletion fails, the earlier ones of this page are still committed by
        // in_transaction, and the error then ends the run.
        auto s = in_transaction(db_, [&]() -> Status {
            for (const auto& p : gone) {
                if (auto r = (**del).run_with(p); !r) return r;
                ++deleted;
            }
            return {};
        });
        (**del).reset();
        if (!s) return err(s.error());
    }
    spared->log();
    dlog::info("[perf] prune : {} pistes supprimées sur {} vérifiées en {:.0f} ms", deleted,
               examined, clock.ms());
    return deleted;
}

// --- repair -----------------------------------------------------------------------------

Result<std::pair<uint64_t, uint64_t>> Library::repair_with(const Progress& progress) {
    Clock clock;
    // Held to the end, so the three steps see no change from elsewhere. The code below therefore
    // works on db_ directly, and the progress callback runs under the lock.
    std::lock_guard lk(mu_);
    uint64_t duplicates = 0, gone = 0, cleaned = 0;

    // Notation duplicates, by the keeper rule of the opening migration.
    {
        auto st = db_.prepare("SELECT path, integrated IS NOT NULL FROM tracks ORDER BY path");
        if (!st) return err(st.error());
        std::vector<MergeRow> rows;
        for (;;) {
            auto more = st->step();
            if (!more) return err(more.error());
            if (!*more) break;
            auto path = st->text(0);
            auto measured = st->boolean(1);
            if (!path) return err(path.error());
            if (!measured) return err(measured.error());
            rows.push_back({std::move(*path), *measured});
        }
        // The plan refers to rows by index, so `rows` must stay unchanged until it has been
        // applied.
        auto plan = plan_merge(rows, dup_key, false);
        auto del = db_.prepare(kDeleteTrack);
        if (!del) return err(del.error());
        auto upd = db_.prepare("UPDATE tracks SET path = ?1 WHERE path = ?2");
        if (!upd) return err(upd.error());
        auto s = in_transaction(db_, [&]() -> Status {
            // Removals come before renames: path is unique in the table, and a row can take over
            // the path of a duplicate only once that one is gone.
            for (size_t i : plan.remove) {
                if (auto r = del->run_with(rows[i].path); !r) return r;
                ++duplicates;
            }
            for (const auto& [i, path] : plan.rename)
                if (auto r = upd->run_with(path, rows[i].path); !r) return r;
            return {};
        });
        if (!s) return err(s.error());
    }

    // Missing files; rows below a folder that is not there at all are kept.
    {
        auto spared = spared_folders(db_);
        if (!spared) return err(spared.error());
        // Read after the merge has been committed, so the renamed rows are checked under their new
        // paths.
        auto paths = db_.texts("SELECT path FROM tracks");
        if (!paths) return err(paths.error());
        auto del = db_.prepare(kDeleteTrack);
        if (!del) return err(del.error());
        const uint64_t n = paths->size();
        auto s = in_transaction(db_, [&]() -> Status {
            for (uint64_t i = 0; i < n; ++i) {
                const std::string& p = (*paths)[i];
                if (missing(p) && !spared->keeps(p)) {
                    if (auto r = del->run_with(p); !r) return r;
                    ++gone;
                }
                // Reports and looks for abandonment at rows 0, 250, 500 and so on. Stopping here
                // keeps the deletions made so far, as in_transaction commits them. For 600 rows
                // the last report inside the loop is 500, hence the final one after it.
                if (i % 250 == 0) {
                    if (abandoned_.load()) return err(kAbandoned);
                    progress(i, n);
                }
            }
            return {};
        });
        if (!s) return err(s.error());
        progress(n, n);
        spared->log();
    }

    // Artist names with a leading "NmNs before: " marker.
    {
        auto st = db_.prepare("SELECT path, artist FROM tracks");
        if (!st) return err(st.error());
        // Changes are collected first and written afterwards, so the table is not modified while
        // the SELECT is still walking through it.
        std::vector<std::pair<std::string, std::string>> changed;  // (cleaned, path)
        for (;;) {
            auto more = st->step();
            if (!more) return err(more.error());
            if (!*more) break;
            auto path = st->text(0);
            auto artist = st->text(1);
            if (!path) return err(path.error());
            if (!artist) return err(artist.error());
            std::string clean = loudness::clean_artist(*artist);
            if (clean != *artist) changed.emplace_back(std::move(clean), std::move(*path));
        }
        // The SELECT statement is replaced by the UPDATE, which is then run once per changed row.
        // The artist is ?1 and the path ?2, the same order as in the pairs.
        st = db_.prepare("UPDATE tracks SET artist = ?1 WHERE path = ?2");
        if (!st) return err(st.error());
        auto s = in_transaction(db_, [&]() -> Status {
            for (const auto& [artist, path] : changed) {
                if (auto r = st->run_with(artist, path); !r) return r;
                ++cleaned;
            }
            return {};
        });
        if (!s) return err(s.error());
    }
    dlog::info(
        "[perf] repair : {} doublons + {} absents supprimés, {} artistes nettoyés en {:.0f} ms",
        duplicates, gone, cleaned, clock.ms());
    // The number of cleaned artists appears only in the log; callers get the duplicates and the
    // missing files.
    return std::pair{duplicates, gone};
}

Result<std::pair<uint64_t, uint64_t>> Library::repair() {
    return repair_with([](uint64_t, uint64_t) {});
}

}  // namespace library
