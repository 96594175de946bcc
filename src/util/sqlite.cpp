/*
 * Wraps SQLite connections, statements and transactions, and handles store files on disk. Db owns
 * the connection handle and makes Stmt objects, which bind values, step through rows and check a
 * column's stored type before reading it. Reported failures travel as a Result with SQLite's
 * message, copied at once because the next call on the connection may overwrite it. A statement
 * that has been stepped needs reset() before it is bound again. Txn brackets such work with BEGIN
 * and COMMIT or ROLLBACK.
 */
#include "util/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace util::sqlite {

namespace {
const char* type_name(ColType t) {
    switch (t) {
        case ColType::Integer:
            return "Integer";
        case ColType::Real:
            return "Real";
        case ColType::Text:
            return "Text";
        case ColType::Blob:
            return "Blob";
        case ColType::Null:
            return "Null";
    }
    return "?";
}
}  // namespace

Db& Db::operator=(Db&& o) noexcept {
    // Without this test a self-move would close the handle and then keep it.
    if (this != &o) {
        if (db_) sqlite3_close_v2(db_);
        db_ = std::exchange(o.db_, nullptr);
    }
    return *this;
}

Db::~Db() {
    // sqlite3_close_v2 defers the real close until the last statement is finalized, so a Stmt may
    // outlive its Db.
    if (db_) sqlite3_close_v2(db_);
}

Result<std::filesystem::path> store_file(const std::optional<std::filesystem::path>& config_dir,
                                         const char* name) {
    if (!config_dir) return err("répertoire de config introuvable");
    std::error_code ec;
    std::filesystem::create_directories(*config_dir, ec);
    if (ec) return err(ec.message());
    return *config_dir / name;
}

bool damaged(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    sqlite3* raw = nullptr;
    int rc =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    bool bad = false;
    if (rc == SQLITE_OK) {
        sqlite3_extended_result_codes(raw, 1);
        sqlite3_stmt* st = nullptr;
        // The argument 1 stops the check at the first problem; a healthy database yields the
        // single row "ok".
        rc = sqlite3_prepare_v2(raw, "PRAGMA quick_check(1)", -1, &st, nullptr);
        if (rc == SQLITE_OK) {
            rc = sqlite3_step(st);
            if (rc == SQLITE_ROW) {
                const auto* text = sqlite3_column_text(st, 0);
                bad = !text || std::strcmp(reinterpret_cast<const char*>(text), "ok") != 0;
                rc = SQLITE_OK;
            }
        }
        sqlite3_finalize(st);
    }
    // Extended codes keep the primary code in the low byte: SQLITE_CORRUPT_INDEX is 779, and 779 &
    // 0xff is 11, SQLITE_CORRUPT. Other failures, such as SQLITE_BUSY, leave bad false.
    const int primary = rc & 0xff;
    if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) bad = true;
    sqlite3_close_v2(raw);
    return bad;
}

Result<std::filesystem::path> set_aside(const std::filesystem::path& path) {
    auto bad = path;
    bad += ".bad";
    // An older set-aside store goes, with its journal files, so that none of them is taken
    // for the journal of the new one.
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        auto old = bad;
        old += suffix;
        std::error_code ec;
        std::filesystem::remove(old, ec);
    }
    std::error_code ec;
    // The main file moves first: if that fails, its own journals are still beside it. For store.db
    // the new names are store.db.bad and store.db.bad-wal.
    std::filesystem::rename(path, bad, ec);
    if (ec) return err(path.string() + " : " + ec.message());
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        auto from = path;
        from += suffix;
        auto to = bad;
        to += suffix;
        std::error_code e2;
        if (std::filesystem::exists(std::filesystem::symlink_status(from, e2)))
            std::filesystem::rename(from, to, e2);
        // A journal that cannot be moved is deleted, since SQLite could otherwise take it for the
        // journal of the new store made at path.
        if (e2) std::filesystem::remove(from, e2);
    }
    return bad;
}

Result<Db> Db::open_store(const std::filesystem::path& path, const char* schema) {
    // Made here rather than by SQLite, which would give it the umask's permissions.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // A failure is ignored here: with O_EXCL an existing file gives EEXIST and keeps its
    // permissions, and a real problem is left for open() to meet.
    if (fd >= 0) ::close(fd);
    auto db = open(path);
    if (!db) return err("SQLite: " + db.error());
    if (auto s = db->exec(schema); !s) return err("init schema: " + s.error());
    return db;
}

Result<Db> Db::open(const std::filesystem::path& path) {
    sqlite3* raw = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    Db db;
    // Owned before rc is tested, because SQLite usually hands back a handle even when opening
    // fails, and ~Db must close it.
    db.db_ = raw;
    if (rc != SQLITE_OK) {
        std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        return err(msg);
    }
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, 5000);
    return db;
}

Status Db::exec(const char* sql) {
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
    if (rc == SQLITE_OK) return {};
    // Copied before sqlite3_free releases the buffer.
    std::string text = msg ? msg : sqlite3_errmsg(db_);
    sqlite3_free(msg);
    return err(text);
}

Result<Stmt> Db::prepare(std::string_view sql) {
    sqlite3_stmt* st = nullptr;
    // The length is passed because a string_view need not end in a NUL. Only the first statement
    // is compiled; the null tail pointer drops any text after it.
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(st);
        return err(errmsg());
    }
    return Stmt(st);
}

Result<std::vector<std::string>> Db::texts(std::string_view sql) {
    auto st = prepare(sql);
    if (!st) return err(st.error());
    std::vector<std::string> out;
    for (;;) {
        auto more = st->step();
        if (!more) return err(more.error());
        if (!*more) return out;
        auto t = st->text(0);
        if (!t) return err(t.error());
        out.push_back(std::move(*t));
    }
}

std::string Db::errmsg() const {
    return db_ ? sqlite3_errmsg(db_) : "base fermée";
}

bool Db::in_transaction() const {
    // SQLite turns autocommit off for the span of a BEGIN, so zero means a transaction is open; a
    // closed Db answers false.
    return db_ && sqlite3_get_autocommit(db_) == 0;
}

int64_t Db::changes() const {
    return sqlite3_changes64(db_);
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
    if (this != &o) {
        sqlite3_finalize(st_);
        st_ = std::exchange(o.st_, nullptr);
    }
    return *this;
}

Stmt::~Stmt() {
    sqlite3_finalize(st_);
}

int Stmt::param_count() const {
    return sqlite3_bind_parameter_count(st_);
}

Status Stmt::fail() const {
    return err(sqlite3_errmsg(sqlite3_db_handle(st_)));
}

Status Stmt::check_count(int n) const {
    // SQLite reports the highest parameter number, not how many distinct ones appear: a statement
    // using only ?1 and ?3 wants 3 values.
    int want = param_count();
    if (want == n) return {};
    return err(fmt::format("nombre de paramètres : {} attendus, {} donnés", want, n));
}

Status Stmt::bind(int i, int64_t v) {
    return sqlite3_bind_int64(st_, i, v) == SQLITE_OK ? Status{} : fail();
}

Status Stmt::bind(int i, double v) {
    return sqlite3_bind_double(st_, i, v) == SQLITE_OK ? Status{} : fail();
}

Status Stmt::bind(int i, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
    // right after.
    int rc = sqlite3_bind_text64(st_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return rc == SQLITE_OK ? Status{} : fail();
}

Status Stmt::bind(int i, std::nullopt_t) {
    return sqlite3_bind_null(st_, i) == SQLITE_OK ? Status{} : fail();
}

Result<bool> Stmt::step() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return err(sqlite3_errmsg(sqlite3_db_handle(st_)));
}

Status Stmt::run() {
    for (;;) {
        auto r = step();
        if (!r) return err(r.error());
        if (!*r) return {};
    }
}

void Stmt::reset() {
    // The result is ignored because it can repeat the failure of the last step, which step() has
    // already reported. Clearing then sets each parameter to NULL, so no value from the previous
    // run lingers.
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
}

ColType Stmt::type(int col) const {
    switch (sqlite3_column_type(st_, col)) {
        case SQLITE_INTEGER:
            return ColType::Integer;
        case SQLITE_FLOAT:
            return ColType::Real;
        case SQLITE_TEXT:
            return ColType::Text;
        case SQLITE_BLOB:
            return ColType::Blob;
        default:
            return ColType::Null;
    }
}

Error Stmt::type_error(int col, const char* wanted) const {
    const char* name = sqlite3_column_name(st_, col);
    return err(fmt::format("colonne {} ({}) : type {} au lieu de {}", col, name ? name : "?",
                           type_name(type(col)), wanted));
}

Result<int64_t> Stmt::i64(int col) const {
    if (type(col) != ColType::Integer) return type_error(col, "Integer");
    return static_cast<int64_t>(sqlite3_column_int64(st_, col));
}

Result<double> Stmt::f64(int col) const {
    auto t = type(col);
    // Integers are accepted because SQLite may store a whole number as one: a column of NUMERIC
    // affinity keeps 3.0 as the integer 3.
    if (t != ColType::Integer && t != ColType::Real) return type_error(col, "Real");
    return sqlite3_column_double(st_, col);
}

Result<std::string> Stmt::text(int col) const {
    if (type(col) != ColType::Text) return type_error(col, "Text");
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    // The byte count is asked after the text, so it fits the UTF-8 form just returned; passing it
    // on keeps embedded NULs.
    int n = sqlite3_column_bytes(st_, col);
    return std::string(p ? p : "", static_cast<size_t>(n));
}

Result<std::optional<double>> Stmt::opt_f64(int col) const {
    if (type(col) == ColType::Null) return std::optional<double>{};
    auto v = f64(col);
    if (!v) return err(v.error());
    return std::optional<double>(*v);
}

Result<std::optional<float>> Stmt::opt_f32(int col) const {
    auto v = opt_f64(col);
    if (!v) return err(v.error());
    if (!*v) return std::optional<float>{};
    return std::optional<float>(static_cast<float>(**v));
}

Result<bool> Stmt::boolean(int col) const {
    auto v = i64(col);
    if (!v) return err(v.error());
    // Any nonzero integer is true, so 2 reads as true; a NULL has already failed in i64().
    return *v != 0;
}

bool Stmt::read(int col, std::string& out) const {
    if (sqlite3_column_type(st_, col) != SQLITE_TEXT) return false;
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    out.assign(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st_, col)));
    return true;
}

bool Stmt::read(int col, int64_t& out) const {
    if (sqlite3_column_type(st_, col) != SQLITE_INTEGER) return false;
    out = static_cast<int64_t>(sqlite3_column_int64(st_, col));
    return true;
}

bool Stmt::read(int col, std::optional<double>& out) const {
    switch (sqlite3_column_type(st_, col)) {
        case SQLITE_NULL:
            out.reset();
            return true;
        case SQLITE_INTEGER:
        case SQLITE_FLOAT:
            out = sqlite3_column_double(st_, col);
            return true;
        default:
            return false;
    }
}

bool Stmt::read(int col, std::optional<float>& out) const {
    std::optional<double> v;
    if (!read(col, v)) return false;
    out = v ? std::optional<float>(static_cast<float>(*v)) : std::nullopt;
    return true;
}

Result<Txn> Txn::begin(Db& db) {
    // DEFERRED takes no lock yet, so a busy database shows up at the first statement that reads or
    // writes. The Txn keeps a pointer to db, which must stay in place until the Txn ends.
    if (auto st = db.exec("BEGIN DEFERRED"); !st) return err(st.error());
    return Txn(&db);
}

Txn::~Txn() {
    if (db_ && db_->in_transaction()) (void)db_->exec("ROLLBACK");
}

Status Txn::commit() {
    // Cleared first, so the destructor does nothing afterwards and a second commit() gets the
    // error below.
    Db* db = std::exchange(db_, nullptr);
    if (!db) return err("transaction terminée");
    if (auto st = db->exec("COMMIT"); !st) {
        // A COMMIT that fails, when busy for example, can leave the transaction open; some errors
        // have already rolled it back, hence the test. st keeps the COMMIT error.
        if (db->in_transaction()) (void)db->exec("ROLLBACK");
        return st;
    }
    return {};
}

}  // namespace util::sqlite
