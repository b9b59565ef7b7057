/*
 * Runs the connection, statement and transaction classes against real SQLite, with temporary
 * directories for the file cases and in-memory databases for the rest. The cases cover file modes
 * and refused paths, error codes, values passing through parameters and back, and rollback. Where
 * a statement is used again, it goes through reset, bind and run in that order.
 */
#include "Platform/sqlite/sqlite_database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include "testing/test_support.h"

namespace halcyte {
namespace {

// A file that cannot be examined gives 0, so a missing side file fails a comparison with 0600.
unsigned modeOf(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

SQLiteDatabase openMemory() {
  auto db = SQLiteDatabase::openInMemory();
  EXPECT_TRUE(db) << db.error().description();
  return std::move(db).value();
}

// A database holding secrets must not become readable through its side files,
// which SQLite creates later with its own idea of the mode.
TEST(SQLiteDatabase, CreatesTheFileAndItsWriteAheadLogFilesPrivate) {
  testing::TempDir dir;
  auto path = dir / "private.sqlite";
  ::umask(022);
  // Under umask 022 a file created by SQLite itself would come out as 0644, so 0600 shows that the
  // mode was set beforehand.
  auto db = SQLiteDatabase::open(path);
  ASSERT_TRUE(db) << db.error().description();
  // The write in WAL mode brings the side files into being. `db` must stay open during the checks,
  // because closing the last connection normally removes them.
  ASSERT_TRUE(db->execute("PRAGMA journal_mode = WAL; CREATE TABLE t (x); INSERT INTO t VALUES (1);"));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir / "private.sqlite-wal"), 0600u);
  EXPECT_EQ(modeOf(dir / "private.sqlite-shm"), 0600u);
}

TEST(SQLiteDatabase, RefusesASymbolicLinkAndAMissingDirectory) {
  testing::TempDir dir;
  std::filesystem::create_symlink(dir / "elsewhere.sqlite", dir / "link.sqlite");
  EXPECT_FALSE(SQLiteDatabase::open(dir / "link.sqlite"));
  // The link dangles, so an open that followed it with O_CREAT would have created this target.
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere.sqlite"));
  auto missing = SQLiteDatabase::open(dir / "missing" / "db.sqlite");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, SQLITE_CANTOPEN);
}

// Every failing call reports SQLite's code and text instead of being dropped.
TEST(SQLiteDatabase, ReportsEachFailureWithItsCode) {
  auto db = openMemory();
  ASSERT_TRUE(db.execute("CREATE TABLE t (id TEXT PRIMARY KEY)"));

  auto badSQL = db.prepare("SELEC nothing");
  ASSERT_FALSE(badSQL);
  EXPECT_EQ(badSQL.error().code, SQLITE_ERROR);
  EXPECT_NE(badSQL.error().message.find("syntax error"), std::string::npos);

  EXPECT_FALSE(db.prepare("SELECT 1; DROP TABLE t"));
  EXPECT_FALSE(db.execute("INSERT INTO missing VALUES (1)"));

  auto insert = db.prepare("INSERT INTO t (id) VALUES (?)");
  ASSERT_TRUE(insert);
  // The statement has a single parameter, so index 2 is out of range.
  EXPECT_EQ(insert->bindText(2, "x").error().code, SQLITE_RANGE);
  ASSERT_TRUE(insert->bindText(1, "a"));
  ASSERT_TRUE(insert->run());
  // SQLite rejects new bindings on a statement that has been stepped and not reset.
  insert->reset();
  ASSERT_TRUE(insert->bindText(1, "a"));
  auto duplicate = insert->run();
  ASSERT_FALSE(duplicate);
  // The specific code appears only because extended result codes are switched on when the
  // connection opens.
  EXPECT_EQ(duplicate.error().code, SQLITE_CONSTRAINT_PRIMARYKEY);
  // The statement is usable again after the failure.
  insert->reset();
  ASSERT_TRUE(insert->bindText(1, "b"));
  EXPECT_TRUE(insert->run());
}

TEST(SQLiteDatabase, BoundValuesReadBackUnchanged) {
  auto db = openMemory();
  auto select = db.prepare("SELECT ?, ?, ?, ?, ?");
  ASSERT_TRUE(select);
  // The length is given because the text has a zero byte after 31 characters; without it the
  // string would end there and lose "tail".
  const std::string text("it's \"quoted\"; DROP TABLE x; --\0tail", 36);
  ASSERT_TRUE(select->bindText(1, text));
  ASSERT_TRUE(select->bindInt64(2, std::numeric_limits<std::int64_t>::min()));
  ASSERT_TRUE(select->bindDouble(3, 1780000000.201));
  // A default SQLiteValue holds std::monostate, which binds NULL.
  ASSERT_TRUE(select->bind(4, SQLiteValue{}));
  ASSERT_TRUE(select->bindOptionalInt64(5, std::optional<std::int64_t>()));
  ASSERT_EQ(select->step().value(), SQLiteStatement::Step::row);
  // Parameter 1 comes back as column 0, and so on for the others.
  EXPECT_EQ(select->text(0), text);
  EXPECT_EQ(select->int64(1), std::numeric_limits<std::int64_t>::min());
  // Exact comparison is right here: SQLite keeps a bound double as the same 8-byte value.
  EXPECT_EQ(select->real(2), 1780000000.201);
  EXPECT_EQ(select->optionalText(3), std::nullopt);
  EXPECT_EQ(select->optionalInt64(4), std::nullopt);
  EXPECT_EQ(select->step().value(), SQLiteStatement::Step::done);
}

TEST(SQLiteTransaction, RollsBackUnlessCommitted) {
  auto db = openMemory();
  ASSERT_TRUE(db.execute("CREATE TABLE t (x)"));
  {
    auto transaction = SQLiteTransaction::begin(db);
    ASSERT_TRUE(transaction);
    // The transaction dies at the end of this block without a commit, which must undo the row.
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1)"));
  }
  {
    auto transaction = SQLiteTransaction::begin(db);
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(transaction->commit());
  }
  // group_concat joins every remaining row, so a surviving first insert would show up beside the
  // 2.
  auto count = db.prepare("SELECT group_concat(x) FROM t");
  ASSERT_EQ(count->step().value(), SQLiteStatement::Step::row);
  EXPECT_EQ(count->text(0), "2");
}

}  // namespace
}  // namespace halcyte
