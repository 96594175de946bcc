// The SQLite wrapper: parameter counts, strict column types, abandoned transactions.

#include "util/sqlite.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support.h"

using util::sqlite::Db;
using util::sqlite::Txn;

TEST(Sqlite, BindsAndReadsStrictly) {
    test::TempDir dir;
    auto db = Db::open(dir.path() / "t.sqlite");
    ASSERT_TRUE(db) << db.error();
    // The columns declare no type, so SQLite converts nothing on insert and each value keeps the
    // type it was bound with. The strict reads below depend on that.
    ASSERT_TRUE(db->exec("CREATE TABLE t (a, b, c)"));
    auto ins = db->prepare("INSERT INTO t VALUES (?1, ?2, ?3)");
    ASSERT_TRUE(ins);
    auto few = ins->bind_all(int64_t{1}, 2.5);
    ASSERT_FALSE(few);
    EXPECT_EQ(few.error(), "nombre de paramètres : 3 attendus, 2 donnés");
    ASSERT_TRUE(ins->bind_all(int64_t{1}, 2.5, std::string("x")));
    ASSERT_TRUE(ins->run());
    // SQLite refuses new bindings on a statement that has been stepped until it is reset.
    ins->reset();
    // A bare nullopt and an empty optional both store NULL. 1.5 is exact in float and double, so
    // it can be compared with == when read back.
    ASSERT_TRUE(ins->bind_all(std::nullopt, std::optional<double>{}, std::optional<float>{1.5f}));
    ASSERT_TRUE(ins->run());

    auto sel = db->prepare("SELECT a, b, c FROM t ORDER BY rowid");
    ASSERT_TRUE(sel);
    // step() gives two answers: the outer one says whether the call worked, the inner one whether
    // there is a row. The dereference tests the inner one, which turns false after the second row.
    ASSERT_TRUE(*sel->step());
    EXPECT_EQ(*sel->i64(0), 1);
    EXPECT_EQ(*sel->f64(0), 1.0);  // an integer reads as a float
    EXPECT_FALSE(sel->i64(1));     // a float never reads as an integer
    EXPECT_EQ(*sel->text(2), "x");
    EXPECT_FALSE(sel->text(0));  // nor a number as text
    ASSERT_TRUE(*sel->step());
    EXPECT_FALSE(sel->i64(0));  // NULL where a number is required
    EXPECT_EQ(*sel->opt_f64(1), std::nullopt);
    EXPECT_EQ(*sel->opt_f32(2), 1.5f);
    EXPECT_FALSE(*sel->step());
}

TEST(Sqlite, AbandonedTransactionRollsBack) {
    test::TempDir dir;
    auto db = Db::open(dir.path() / "t.sqlite").value();
    ASSERT_TRUE(db.exec("CREATE TABLE t (a)"));
    {
        // Never committed, so leaving this block must undo the insert and close the transaction.
        auto txn = Txn::begin(db);
        ASSERT_TRUE(txn);
        ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1)"));
        EXPECT_TRUE(db.in_transaction());
    }
    EXPECT_FALSE(db.in_transaction());
    {
        auto txn = Txn::begin(db).value();
        ASSERT_TRUE(db.exec("INSERT INTO t VALUES (2)"));
        ASSERT_TRUE(txn.commit());
    }
    // group_concat joins the surviving rows into one text: "2" means the first insert is gone,
    // where a kept one would show up beside it.
    auto st = db.prepare("SELECT group_concat(a) FROM t").value();
    ASSERT_TRUE(*st.step());
    EXPECT_EQ(*st.text(0), "2");
    EXPECT_FALSE(db.prepare("SELECT nope FROM t"));
}

// A store's file, its rollback journal and its WAL files are readable by their owner only.
TEST(Sqlite, StoresAreTheOwnersOnly) {
    test::TempDir dir;
    auto mode = [](const std::filesystem::path& p) {
        struct stat st {};
        // A file that can't be examined gives 0, which never equals the expected 0600.
        return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0u;
    };
    const auto rollback = dir.path() / "rollback.sqlite";
    auto db = Db::open_store(rollback, "CREATE TABLE IF NOT EXISTS t (a)");
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(mode(rollback), 0600u);
    {
        auto txn = Txn::begin(*db).value();
        ASSERT_TRUE(db->exec("INSERT INTO t VALUES (1)"));
        // In SQLite's default journal mode this file exists only while a transaction has changes
        // pending, so it is examined after the insert and before the commit deletes it.
        const auto journal = dir.path() / "rollback.sqlite-journal";
        ASSERT_TRUE(std::filesystem::exists(journal));
        EXPECT_EQ(mode(journal), 0600u);
        ASSERT_TRUE(txn.commit());
    }
    const auto wal = dir.path() / "wal.sqlite";
    auto w = Db::open_store(wal, "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS t (a);");
    ASSERT_TRUE(w) << w.error();
    // The write brings the -wal and -shm files into use. SQLite normally removes both when the
    // last connection closes, so w has to stay open through the loop.
    ASSERT_TRUE(w->exec("INSERT INTO t VALUES (1)"));
    for (const char* f : {"wal.sqlite", "wal.sqlite-wal", "wal.sqlite-shm"}) {
        ASSERT_TRUE(std::filesystem::exists(dir.path() / f)) << f;
        EXPECT_EQ(mode(dir.path() / f), 0600u) << f;
    }
}
