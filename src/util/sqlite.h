#pragma once
// Thin RAII layer over the SQLite C API: a connection, prepared statements with numbered
// parameters and strictly typed column readers, and a deferred transaction that rolls back
// when abandoned. Errors are the database's own texts. Not thread-safe: each store guards
// its connection with its own mutex.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace util::sqlite {

class Stmt;

// The store file `name` in the configuration folder, which is created when missing; errors
// "répertoire de config introuvable" without a folder, else the system's text.
Result<std::filesystem::path> store_file(const std::optional<std::filesystem::path>& config_dir,
                                         const char* name);

// True when the file at `path` exists and SQLite finds it is not a database or is damaged
// (its header, its schema or a page of its tables). A file that is only busy, locked or
// unreadable is not damaged. Opens it read-only and changes nothing.
bool damaged(const std::filesystem::path& path);

// Moves a damaged store out of the way: `path` becomes `path`.bad (replacing an older one)
// and its journal and WAL files follow it under the names SQLite gives them, so that a new,
// empty store can be made at `path`. Returns the new name.
Result<std::filesystem::path> set_aside(const std::filesystem::path& path);

class Db {
  public:
    Db() = default;
    Db(Db&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
    Db& operator=(Db&& o) noexcept;
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    ~Db();

    // Read-write, created when missing, URI names allowed, no SQLite mutex, extended result
    // codes, busy timeout 5000 ms. The error is the database's text.
    static Result<Db> open(const std::filesystem::path& path);
    // A store's connection: open (error "SQLite: …") and create its tables and indexes when
    // missing (error "init schema: …"). A new file is made readable by its owner only; the
    // journal and WAL files SQLite makes beside it take the same permissions.
    static Result<Db> open_store(const std::filesystem::path& path, const char* schema);

    Status exec(const char* sql);
    Result<Stmt> prepare(std::string_view sql);
    // Prepares, binds ?1..?n in order and runs a statement that returns no rows of interest.
    template <typename... Args>
    Status run(std::string_view sql, const Args&... args);
    // Column 0 of every row, as text (strict: another type is an error).
    Result<std::vector<std::string>> texts(std::string_view sql);
    std::string errmsg() const;
    // True while a transaction is open on the connection.
    bool in_transaction() const;
    int64_t changes() const;
    sqlite3* raw() const { return db_; }

  private:
    sqlite3* db_ = nullptr;
};

// What a column holds, for typed reads.
enum class ColType { Integer, Real, Text, Blob, Null };

class Stmt {
  public:
    Stmt() = default;
    Stmt(Stmt&& o) noexcept : st_(std::exchange(o.st_, nullptr)) {}
    Stmt& operator=(Stmt&& o) noexcept;
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    ~Stmt();

    int param_count() const;

    // Binds one value at a 1-based position.
    Status bind(int i, int64_t v);
    Status bind(int i, double v);
    Status bind(int i, std::string_view v);
    Status bind(int i, const char* v) { return bind(i, std::string_view(v)); }
    Status bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
    Status bind(int i, std::nullopt_t);
    template <typename T>
    Status bind(int i, const std::optional<T>& v) {
        return v ? bind(i, *v) : bind(i, std::nullopt);
    }
    Status bind(int i, float v) { return bind(i, static_cast<double>(v)); }
    Status bind(int i, int v) { return bind(i, static_cast<int64_t>(v)); }

    // Binds ?1..?n in order; fails when the statement does not take exactly n parameters.
    template <typename... Args>
    Status bind_all(const Args&... args) {
        if (auto st = check_count(static_cast<int>(sizeof...(Args))); !st) return st;
        int i = 0;
        Status out;
        ((out.ok() ? (void)(out = bind(++i, args)) : (void)0), ...);
        return out;
    }

    // True when a row is ready, false when the statement is done.
    Result<bool> step();
    // Steps until done (for statements that return no rows of interest).
    Status run();
    // Runs it once more with new parameters: reset, bind ?1..?n in order, run.
    template <typename... Args>
    Status run_with(const Args&... args) {
        reset();
        if (auto s = bind_all(args...); !s) return s;
        return run();
    }
    void reset();

    // Strict column reads (0-based): an integer column for i64; an integer or real for f64;
    // text for strings; NULL only for the optional forms. Anything else is an error.
    ColType type(int col) const;
    Result<int64_t> i64(int col) const;
    Result<double> f64(int col) const;
    Result<std::string> text(int col) const;
    Result<std::optional<double>> opt_f64(int col) const;
    Result<std::optional<float>> opt_f32(int col) const;
    Result<bool> boolean(int col) const;
    // The same strict reads into existing storage, for hot loops: false on another type
    // (the forms above give the error text), `out` then unspecified.
    bool read(int col, std::string& out) const;
    bool read(int col, int64_t& out) const;
    bool read(int col, std::optional<double>& out) const;
    bool read(int col, std::optional<float>& out) const;

    sqlite3_stmt* raw() const { return st_; }

  private:
    friend class Db;
    explicit Stmt(sqlite3_stmt* st) : st_(st) {}
    Status check_count(int n) const;
    Status fail() const;
    Error type_error(int col, const char* wanted) const;

    sqlite3_stmt* st_ = nullptr;
};

template <typename... Args>
Status Db::run(std::string_view sql, const Args&... args) {
    auto st = prepare(sql);
    if (!st) return err(st.error());
    if (auto s = st->bind_all(args...); !s) return s;
    return st->run();
}

// "BEGIN DEFERRED" on construction through begin(); "ROLLBACK" on destruction unless
// committed (only while the connection is still inside a transaction; its failure is ignored).
class Txn {
  public:
    static Result<Txn> begin(Db& db);
    Txn(Txn&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
    Txn& operator=(Txn&&) = delete;
    Txn(const Txn&) = delete;
    ~Txn();
    Status commit();

  private:
    explicit Txn(Db* db) : db_(db) {}
    Db* db_;
};

}  // namespace util::sqlite
