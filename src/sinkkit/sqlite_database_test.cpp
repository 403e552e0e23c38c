/*
 * Tests the SQLite handle declared above through its public calls only: opening and migrating, the
 * connection settings, the texts and sentinels of unwritable files, transactions and WriteOut, the
 * md5_agg aggregate, typed argument binding, numbered parameters, scan conversions, statement
 * reuse and use after Close. Each test gets a fresh temporary folder from the fixture, and most
 * open the file through the Open helper. Cases that need a scratch volume (tmpfs or ext4) print a
 * note and skip themselves when the environment cannot provide one. RawTables reads the file with
 * the plain SQLite API, so that check does not migrate the file.
 */
#include "sinkkit/sqlite_database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>

#include "core/text.h"
#include "platform/fs/private_files.h"
#include "testsupport/scratch_volume.h"
#include "testsupport/temp_dir.h"

namespace strova::sinkkit {
namespace {

namespace fs = std::filesystem;

// Each test has its own TempDir, so path_ names a file that does not exist yet and no two tests
// share a file.
class SQLiteDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    path_ = (fs::path(dir_) / "test.sqlite").string();
  }

  // The open error is reported with EXPECT, not ASSERT, so the test goes on and gets back a null
  // handle when opening failed.
  std::unique_ptr<SQLiteDatabase> Open(const std::vector<std::string>& scripts) {
    auto [db, err] = CreateSQLiteDatabase(path_, scripts);
    EXPECT_FALSE(err) << err.Text();
    return std::move(db);
  }

  // n starts at -1, so a failed scan shows as -1 and not as a plausible count; the table name is
  // concatenated because identifiers cannot be bound as parameters.
  static int64_t Count(SQLiteDatabase& db, const std::string& table) {
    int64_t n = -1;
    Error err = db.GetExecuter().QueryRow("SELECT count(*) FROM " + table).Scan(&n);
    EXPECT_FALSE(err) << err.Text();
    return n;
  }

  // Reads the number of applied scripts that Migrate keeps in table version under the key
  // 'version'.
  static int64_t Version(SQLiteDatabase& db) {
    int64_t v = -1;
    Error err = db.GetExecuter().QueryRow("SELECT value FROM version WHERE key = 'version'").Scan(&v);
    EXPECT_FALSE(err) << err.Text();
    return v;
  }

  // The tables of the file, read without migrating it.
  std::string RawTables() const {
    sqlite3* db = nullptr;
    // SQLITE_OPEN_READONLY does not create the file, so the file must already exist here.
    EXPECT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::string names;
    // The callback appends each table name and a space, e.g. "runs version " for both tables, and
    // leaves an empty string when there are none.
    sqlite3_exec(
        db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name",
        [](void* out, int, char** values, char**) {
          *static_cast<std::string*>(out) += std::string(values[0]) + " ";
          return 0;
        },
        &names, nullptr);
    sqlite3_close(db);
    return names;
  }

  testsupport::TempDir tmp_{"sqlite-test"};
  std::string dir_;
  std::string path_;
};

// Each script appends one row to `runs`, so re-runs would show.
const std::vector<std::string> kScripts = {
    "CREATE TABLE runs (n INTEGER); INSERT INTO runs VALUES (0);",
    "INSERT INTO runs VALUES (1);",
    "INSERT INTO runs VALUES (2);",
};

// Three opens of one file: the first applies two scripts, the second the same two and so none, the
// third the full list and so only kScripts[2].
TEST_F(SQLiteDatabaseTest, MigrationsRunOnceAndInOrder) {
  {
    auto db = Open({kScripts[0], kScripts[1]});
    EXPECT_TRUE(fs::exists(path_));
    EXPECT_EQ(Version(*db), 2);
    EXPECT_EQ(Count(*db, "runs"), 2);
    EXPECT_FALSE(db->Close());
  }
  {
    // The same list again: neither script runs, so runs still holds 2 rows and the version stays
    // 2.
    auto db = Open({kScripts[0], kScripts[1]});
    EXPECT_EQ(Version(*db), 2);
    EXPECT_EQ(Count(*db, "runs"), 2);
  }
  {
    auto db = Open(kScripts);
    EXPECT_EQ(Version(*db), 3);
    // Reading in rowid order shows that the scripts ran in list order, giving 0, 1, 2.
    auto [rows, err] = db->GetExecuter().Query("SELECT n FROM runs ORDER BY rowid");
    ASSERT_FALSE(err);
    std::vector<int64_t> got;
    while (rows.Next()) got.push_back(rows.Int64(0));
    EXPECT_FALSE(rows.Err());
    EXPECT_EQ(got, (std::vector<int64_t>{0, 1, 2}));
  }
}

// The stored count 5 is above the list's 2 scripts, so Migrate runs nothing and does not lower the
// stored value.
TEST_F(SQLiteDatabaseTest, StoredCountAboveScriptsRunsNothing) {
  {
    auto db = Open({kScripts[0]});
    // The handle is destroyed at the end of this block, which closes the connection before the
    // file is opened again.
    ASSERT_FALSE(db->GetExecuter().Exec("UPDATE version SET value = 5").err);
  }
  auto db = Open({kScripts[0], kScripts[1]});
  EXPECT_EQ(Version(*db), 5);
  EXPECT_EQ(Count(*db, "runs"), 1);
}

// The failing third script must undo the two scripts before it and also the creation of the
// version table.
TEST_F(SQLiteDatabaseTest, FailingScriptLeavesFileAsItWas) {
  const std::string bad = "INSERT INTO missing_table VALUES (1);";
  {
    auto [db, err] = CreateSQLiteDatabase(path_, {kScripts[0], kScripts[1], bad});
    ASSERT_TRUE(err);
    // The error carries SQLite's own message, which names the unknown table.
    EXPECT_NE(err.Text().find("missing_table"), std::string::npos) << err.Text();
    EXPECT_EQ(db, nullptr);
  }
  // No table at all remains, so the version table was created inside the same transaction that was
  // rolled back.
  EXPECT_EQ(RawTables(), "") << "the creation of version is part of the migration";
  {
    // Applying only the first script first, the failing call below must roll back just scripts 2
    // and 3, leaving version 1 and one row.
    auto db = Open({kScripts[0]});
    EXPECT_EQ(Version(*db), 1);
  }
  auto [db, err] = CreateSQLiteDatabase(path_, {kScripts[0], kScripts[1], bad});
  ASSERT_TRUE(err);
  auto again = Open({kScripts[0]});
  EXPECT_EQ(Version(*again), 1);
  EXPECT_EQ(Count(*again, "runs"), 1);
}

// The parent folder "no" does not exist, and opening does not create folders, so the call fails
// and returns no handle.
TEST_F(SQLiteDatabaseTest, OpenFailsInMissingFolder) {
  auto [db, err] = CreateSQLiteDatabase((fs::path(dir_) / "no" / "x.sqlite").string(), {});
  EXPECT_TRUE(err);
  EXPECT_EQ(db, nullptr);
}

TEST_F(SQLiteDatabaseTest, ConnectionSettings) {
  auto db = Open({});
  struct Case {
    const char* pragma;
    const char* want;
  } cases[] = {
      {"PRAGMA busy_timeout", "5000"},
      {"PRAGMA synchronous", "2"},
      {"PRAGMA journal_mode", "wal"},
      {"PRAGMA foreign_keys", "1"},
  };
  for (const auto& c : cases) {
    std::string got;
    EXPECT_FALSE(db->GetExecuter().QueryRow(c.pragma).Scan(&got));
    EXPECT_EQ(got, c.want) << c.pragma;
  }
  // Unresolvable double-quoted words read as texts.
  std::string word;
  // The connection keeps SQLite's acceptance of double-quoted words that name no column as string
  // literals; without it this statement would fail to prepare.
  EXPECT_FALSE(db->GetExecuter().QueryRow("SELECT \"preserve_agent_id\"").Scan(&word));
  EXPECT_EQ(word, "preserve_agent_id");
}

// A database that cannot grow (a full disk; here its page limit) names its
// file, so that the operator knows where room is missing.
TEST_F(SQLiteDatabaseTest, FullDatabaseNamesItsFile) {
  // A limit of one page cannot hold a 1,000,000-byte blob, so the insert fails with SQLITE_FULL,
  // result code 13.
  auto db = Open({"CREATE TABLE t (x BLOB);"});
  auto [res, err] =
      db->GetExecuter().Exec("PRAGMA max_page_count = 1; INSERT INTO t VALUES (zeroblob(1000000));");
  ASSERT_TRUE(err);
  // The expected text is SQLite's message, the result code in parentheses, a colon and the path as
  // it was passed in.
  EXPECT_EQ(err.Text(), "database or disk is full (13): " + path_);
}

// A database opened through a held folder (the settings and the tree
// databases) names its file by the folder's own name, never by the
// /proc/self/fd path it is reached through: full at its page limit, on a
// full file system, on one sent read-only.
TEST_F(SQLiteDatabaseTest, DatabaseInAHeldFolderNamesItsRealFile) {
  // Three ways for a write to fail: the page limit on a plain folder, a tmpfs of 512 << 10 =
  // 524288 bytes that is then filled, and an ext4 volume of 8 << 20 bytes.
  enum class Way { kPageLimit, kFull, kReadOnly };
  struct Case {
    const char* name;
    Way way;
  } cases[] = {
      {"page-limit", Way::kPageLimit},
      {"full", Way::kFull},
      {"read-only", Way::kReadOnly},
  };
  for (const Case& c : cases) {
    const std::string dir = dir_ + "/" + c.name;
    std::optional<testsupport::ScratchVolume> vol;
    if (c.way == Way::kFull) vol.emplace(testsupport::ScratchVolume::Tmpfs(dir, 512 << 10));
    if (c.way == Way::kReadOnly) vol.emplace(testsupport::ScratchVolume::Ext4(dir, 8 << 20));
    // A non-empty Unavailable text means the volume could not be set up here; that case is
    // skipped, not failed.
    if (vol && !vol->Unavailable().empty()) {
      std::cout << "skipped " << c.name << ": " << vol->Unavailable() << "\n";
      continue;
    }
    // Every case reaches the file through a held folder, which SQLite knows only by a
    // /proc/self/fd path.
    auto [fd, ferr] = platform::fs::OpenPrivateFolder(dir, platform::fs::FolderMode::kCreate);
    ASSERT_FALSE(ferr) << ferr.Text();
    auto [held, herr] = platform::fs::HoldFolder(std::move(fd), dir);
    ASSERT_FALSE(herr) << herr.Text();
    auto [db, err] = CreateSQLiteDatabaseIn(held, "config.sqlite", {"CREATE TABLE t (x BLOB);"});
    ASSERT_FALSE(err) << err.Text();
    std::string sql = "INSERT INTO t VALUES (zeroblob(1000000));";
    if (c.way == Way::kPageLimit) sql = "PRAGMA max_page_count = 1; " + sql;
    if (c.way == Way::kFull) {
      // The volume is filled only after the open, so opening and migrating still had room.
      ASSERT_TRUE(vol->Fill());
    }
    if (c.way == Way::kReadOnly) {
      // The read-only case changes the volume only after the open, for the same reason.
      ASSERT_TRUE(vol->Abort());
    }
    Error werr = db->GetExecuter().Exec(sql).err;
    ASSERT_TRUE(werr) << c.name;
    // The error must end with the folder name given to HoldFolder plus the file name, not with the
    // descriptor path.
    EXPECT_TRUE(werr.Text().ends_with(": " + dir + "/config.sqlite")) << werr.Text();
    EXPECT_EQ(werr.Text().find("/proc/self/fd"), std::string::npos) << werr.Text();
    (void)db->Close();  // the file system goes away next
  }
}

// A write that the disk cannot take (full: here the page limit; read-only:
// here query_only) is told by its kind, and names the file as the operator
// knows it, also for a database in a held folder, which SQLite itself knows
// only as "/proc/self/fd/N/name".
TEST_F(SQLiteDatabaseTest, UnwritableDatabaseIsToldAndNamed) {
  // All cases share this one held folder.
  auto [folder_fd, ferr] = platform::fs::OpenPrivateFolder(dir_ + "/held", platform::fs::FolderMode::kCreate);
  ASSERT_FALSE(ferr) << ferr.Text();
  auto [folder, herr] = platform::fs::HoldFolder(std::move(folder_fd), dir_ + "/held");
  ASSERT_FALSE(herr) << herr.Text();
  struct Case {
    const char* name;
    bool held;
    const char* pragma;
    std::string text;
  } cases[] = {
      {"full", false, "PRAGMA max_page_count = 1", "database or disk is full (13): " + path_},
      {"full in a held folder", true, "PRAGMA max_page_count = 1",
       "database or disk is full (13): " + dir_ + "/held/test.sqlite"},
      {"read-only", false, "PRAGMA query_only = 1", "attempt to write a readonly database (8): " + path_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The held case opens test.sqlite inside dir_/held, so its expected text names that file and
    // not path_.
    auto [db, oerr] = c.held ? CreateSQLiteDatabaseIn(folder, "test.sqlite", {"CREATE TABLE t (x BLOB);"})
                             : CreateSQLiteDatabase(path_, {"CREATE TABLE t (x BLOB);"});
    ASSERT_FALSE(oerr) << oerr.Text();
    ASSERT_FALSE(db->GetExecuter().Exec(c.pragma).err);
    Error err = db->GetExecuter().Exec("INSERT INTO t VALUES (zeroblob(1000000))").err;
    ASSERT_TRUE(err);
    // An unwritable file must match only the not-writable sentinel, never the damaged one.
    EXPECT_TRUE(Is(err, kErrDatabaseNotWritable));
    EXPECT_FALSE(Is(err, kErrDatabaseDamaged));
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_FALSE(db->Close());
  }
}

// WriteOut puts a transaction's pages into the files without committing
// it: a disk that cannot take them says so there, and either way the
// transaction is still open, its rows seen by no other connection until the
// commit and gone after a rollback.
TEST_F(SQLiteDatabaseTest, WriteOutWritesWithoutCommitting) {
  // Runs once in a plain folder with room and once on a tmpfs that is full by the time WriteOut
  // runs.
  for (bool full : {false, true}) {
    SCOPED_TRACE(full ? "full disk" : "room");
    const std::string dir = dir_ + (full ? "/full" : "/room");
    std::optional<testsupport::ScratchVolume> vol;
    if (full) {
      vol.emplace(testsupport::ScratchVolume::Tmpfs(dir, 512 << 10));
      if (!vol->Unavailable().empty()) {
        std::cout << "skipped the full disk: " << vol->Unavailable() << "\n";
        continue;
      }
    } else {
      fs::create_directories(dir);
    }
    const std::string path = dir + "/test.sqlite";
    auto [db, err] = CreateSQLiteDatabase(path, {"CREATE TABLE t (x BLOB);"});
    ASSERT_FALSE(err) << err.Text();
    // Outside a transaction WriteOut does nothing and returns no error.
    EXPECT_FALSE(db->WriteOut()) << "outside a transaction";
    ASSERT_FALSE(db->StartTransaction());
    // The 200000-byte blob fits the 524288-byte volume before Fill, so WriteOut is the first step
    // that needs more space.
    ASSERT_FALSE(db->GetExecuter().Exec("INSERT INTO t VALUES (zeroblob(200000))").err);
    if (full) {
      ASSERT_TRUE(vol->Fill());
    }
    Error werr = db->WriteOut();
    // The second handle lists the same single script, so its open migrates nothing; its count of 0
    // shows that written-out pages are not visible before the commit.
    auto [other, oerr] = CreateSQLiteDatabase(path, {"CREATE TABLE t (x BLOB);"});
    ASSERT_FALSE(oerr) << oerr.Text();
    EXPECT_EQ(Count(*other, "t"), 0);
    // In both cases the transaction is still open after WriteOut.
    EXPECT_TRUE(db->InTransaction());
    if (full) {
      EXPECT_TRUE(Is(werr, kErrDatabaseNotWritable)) << werr.Text();
      EXPECT_EQ(werr.Text(), "database or disk is full (13): " + path);
      // After a failed WriteOut the rollback succeeds and the blob row is gone.
      EXPECT_FALSE(db->RollbackTransaction());
      EXPECT_EQ(Count(*db, "t"), 0);
    } else {
      EXPECT_FALSE(werr) << werr.Text();
      // After a successful WriteOut the commit succeeds and the other handle sees the one row.
      EXPECT_FALSE(db->CommitTransaction());
      EXPECT_EQ(Count(*other, "t"), 1);
    }
    EXPECT_FALSE(other->Close());
    (void)db->Close();  // the file system may go away next
  }
}

TEST_F(SQLiteDatabaseTest, TransactionSlot) {
  auto db = Open({"CREATE TABLE t (x INTEGER);"});
  // With no open transaction, both commit and rollback return this text.
  EXPECT_EQ(db->CommitTransaction().Text(), "transcation is not opened");
  EXPECT_EQ(db->RollbackTransaction().Text(), "transcation is not opened");

  ASSERT_FALSE(db->StartTransaction());
  ASSERT_FALSE(db->GetExecuter().Exec("INSERT INTO t VALUES (1)").err);
  // The second start fails and leaves the first transaction open, so the rollback below also
  // undoes the insert of 1.
  EXPECT_EQ(db->StartTransaction().Text(), "transcation is already opened");
  ASSERT_FALSE(db->RollbackTransaction());
  EXPECT_EQ(Count(*db, "t"), 0) << "the insert belonged to the first transaction";

  ASSERT_FALSE(db->StartTransaction());
  ASSERT_FALSE(db->GetExecuter().Exec("INSERT INTO t VALUES (2)").err);
  ASSERT_FALSE(db->CommitTransaction());
  EXPECT_EQ(Count(*db, "t"), 1);
}

// A failing action makes WithTransaction roll back and return the action's error object itself, as
// SameAs checks.
TEST_F(SQLiteDatabaseTest, WithTransaction) {
  auto db = Open({"CREATE TABLE t (x INTEGER);"});
  const Error failure = Error::New("action failed");
  Error err = db->WithTransaction([&] {
    EXPECT_FALSE(db->GetExecuter().Exec("INSERT INTO t VALUES (1)").err);
    return failure;
  });
  EXPECT_TRUE(err.SameAs(failure));
  EXPECT_EQ(Count(*db, "t"), 0);

  // A successful action is committed, and the handle is outside a transaction afterwards.
  EXPECT_FALSE(db->WithTransaction([&] { return db->GetExecuter().Exec("INSERT INTO t VALUES (2)").err; }));
  EXPECT_EQ(Count(*db, "t"), 1);
  EXPECT_FALSE(db->InTransaction());
}

// The deferred foreign key is checked only at COMMIT, and only because the connection turns
// foreign keys on: child 7 has no parent 7.
TEST_F(SQLiteDatabaseTest, FailedCommitDoesNotLeaveTransactionOpen) {
  auto db = Open({
      "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
      "CREATE TABLE child (pid INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);",
  });
  ASSERT_FALSE(db->StartTransaction());
  ASSERT_FALSE(db->GetExecuter().Exec("INSERT INTO child VALUES (7)").err);
  Error err = db->CommitTransaction();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("FOREIGN KEY"), std::string::npos) << err.Text();
  // The commit failed, yet the handle is outside the transaction and the child row was rolled
  // back.
  EXPECT_FALSE(db->InTransaction());
  EXPECT_EQ(Count(*db, "child"), 0) << "the failed transaction was rolled back";

  // StartTransaction succeeds again, so the failed commit cleared the slot; with parent 7 inserted
  // first the same commit succeeds.
  ASSERT_FALSE(db->StartTransaction());
  ASSERT_FALSE(db->GetExecuter().Exec("INSERT INTO parent VALUES (7)").err);
  ASSERT_FALSE(db->GetExecuter().Exec("INSERT INTO child VALUES (7)").err);
  EXPECT_FALSE(db->CommitTransaction());
  EXPECT_EQ(Count(*db, "child"), 1);
}

TEST_F(SQLiteDatabaseTest, Md5Agg) {
  auto db = Open({"CREATE TABLE h (a BLOB, b BLOB);"});
  // Returns the hex text of the scanned blob, or the scan error.
  auto hash = [&](const char* sql) -> Result<std::string> {
    std::string v;
    if (Error e = db->GetExecuter().QueryRow(sql).Scan(&v)) return e;
    return HexEncode(v);
  };
  // With no rows the aggregate still returns a value, since scanning NULL into std::string fails.
  EXPECT_EQ(hash("SELECT md5_agg(a, b) FROM h").value, "d41d8cd98f00b204e9800998ecf8427e");

  ASSERT_FALSE(db->GetExecuter().Exec("INSERT INTO h VALUES (x'01', x'02'), (x'03', x'04')").err);
  // Both rows feed 01 02 03 04 in rowid order.
  EXPECT_EQ(hash("SELECT md5_agg(a, b) FROM h ORDER BY rowid").value,
            "08d6c05a21512a79a1dfeb9d2a8f262f");
  // Empty blobs add nothing.
  EXPECT_EQ(hash("SELECT md5_agg(a, x'', b) FROM h").value, "08d6c05a21512a79a1dfeb9d2a8f262f");
  // As a window function rows accumulate.
  auto [rows, err] = db->GetExecuter().Query(
      "SELECT md5_agg(a, b) OVER (ORDER BY rowid ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) FROM h");
  ASSERT_FALSE(err) << err.Text();
  std::vector<std::string> got;
  while (rows.Next()) got.push_back(HexEncode(rows.Bytes(0)));
  // The window of one preceding row plus the current one covers only the first row at first and
  // both rows next, so the second value equals the whole-table digest above.
  EXPECT_EQ(got, (std::vector<std::string>{"0cb988d042a7f28dd5fe2b55b3f5ac7a",
                                           "08d6c05a21512a79a1dfeb9d2a8f262f"}));

  // NULL, text, integer and real arguments are all rejected, and each error carries this prefix.
  for (const char* bad : {"SELECT md5_agg(a, NULL) FROM h", "SELECT md5_agg('x') FROM h",
                          "SELECT md5_agg(1) FROM h", "SELECT md5_agg(1.5) FROM h"}) {
    auto r = hash(bad);
    ASSERT_TRUE(r.err) << bad;
    EXPECT_NE(r.err.Text().find("function did not return a valid driver.Value: "), std::string::npos)
        << r.err.Text();
  }
}

TEST_F(SQLiteDatabaseTest, TypedArgumentsRoundTrip) {
  auto db = Open({"CREATE TABLE v (k INTEGER, x);"});
  // The string holds an embedded NUL; its length of 3 keeps the text whole instead of ending at
  // the NUL.
  const std::string with_nul("a\0b", 3);
  const std::array<uint8_t, 3> bytes = {0, 0xff, 7};
  struct Case {
    SqlArg arg;
    ColumnType type;
    std::string bytes;
  } cases[] = {
      {"text", ColumnType::kText, "text"},
      {std::string_view(with_nul), ColumnType::kText, with_nul},
      {std::string_view(), ColumnType::kText, ""},
      {Blob(bytes), ColumnType::kBlob, std::string("\0\xff\x07", 3)},
      {Blob(), ColumnType::kBlob, ""},
      {int64_t{-62135596800}, ColumnType::kInteger, ""},
      {2.5, ColumnType::kFloat, ""},
      {nullptr, ColumnType::kNull, ""},
      {std::optional<int>(), ColumnType::kNull, ""},
      {true, ColumnType::kInteger, ""},
  };
  QueryExecuter ex = db->GetExecuter();
  for (size_t i = 0; i < std::size(cases); ++i) {
    // k is the case index, so reading ORDER BY k returns the cases in order; the column x has no
    // declared type, so values keep the storage class they were bound with.
    const SqlArg args[] = {static_cast<int64_t>(i), cases[i].arg};
    ASSERT_FALSE(ex.ExecArgs("INSERT INTO v VALUES ($1, $2)", args).err);
  }
  auto [rows, err] = ex.Query("SELECT x FROM v ORDER BY k");
  ASSERT_FALSE(err);
  for (const auto& c : cases) {
    ASSERT_TRUE(rows.Next());
    EXPECT_EQ(rows.Type(0), c.type);
    if (c.type == ColumnType::kText || c.type == ColumnType::kBlob) {
      EXPECT_EQ(rows.Bytes(0), c.bytes);
    }
  }
  EXPECT_FALSE(rows.Next());
  EXPECT_FALSE(rows.Err());

  int64_t n = 0;
  double d = 0;
  // Index 5 is the int64 case and index 6 is the 2.5 case.
  EXPECT_FALSE(ex.QueryRow("SELECT x FROM v WHERE k = 5").Scan(&n));
  EXPECT_EQ(n, -62135596800);
  EXPECT_FALSE(ex.QueryRow("SELECT x FROM v WHERE k = 6").Scan(&d));
  EXPECT_EQ(d, 2.5);
  // 1 << 63 = 9223372036854775808 exceeds the int64 maximum, so SqlArg marks it kOutOfRange and
  // Exec fails.
  EXPECT_TRUE(ex.Exec("INSERT INTO v VALUES (99, $1)", uint64_t{1} << 63).err);
}

TEST_F(SQLiteDatabaseTest, NumberedParameters) {
  auto db = Open({"CREATE TABLE t (a TEXT, b INTEGER, c TEXT);"});
  QueryExecuter ex = db->GetExecuter();
  // Out of order and repeated numbers.
  ASSERT_FALSE(ex.Exec("INSERT INTO t (c, b, a) VALUES ($2, $1, $2)", 7, "x").err);
  // $1 = 7 went into b, and $2 = "x" into both c and a.
  std::string a, c;
  int b = 0;
  ASSERT_FALSE(ex.QueryRow("SELECT a, b, c FROM t WHERE b = $1", 7).Scan(&a, &b, &c));
  EXPECT_EQ(a, "x");
  EXPECT_EQ(b, 7);
  EXPECT_EQ(c, "x");

  // A missing $2, a surplus second argument and a :name parameter each fail, so the count stays 1.
  EXPECT_TRUE(ex.Exec("INSERT INTO t (a) VALUES ($2)", "only one").err);
  EXPECT_TRUE(ex.Exec("INSERT INTO t (a) VALUES ($1)", "one", "two").err);
  EXPECT_TRUE(ex.Exec("INSERT INTO t (a) VALUES (:name)", "x").err);
  EXPECT_EQ(Count(*db, "t"), 1);
}

TEST_F(SQLiteDatabaseTest, ExecResultAndNoRows) {
  auto db = Open({"CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT UNIQUE, h BLOB);"});
  QueryExecuter ex = db->GetExecuter();
  // A conflict on name updates h, and RETURNING gives the id of the row either inserted or
  // updated.
  const char* upsert =
      "INSERT INTO t (name, h) VALUES ($1, $2) ON CONFLICT(name) DO UPDATE SET h = $2 RETURNING id";
  int64_t id1 = 0, id2 = 0, id3 = 0;
  ASSERT_FALSE(ex.QueryRow(upsert, "a", Blob(std::string_view("1"))).Scan(&id1));
  ASSERT_FALSE(ex.QueryRow(upsert, "b", Blob(std::string_view("2"))).Scan(&id2));
  // "a" again conflicts, so it returns the first row's id and h becomes "3".
  ASSERT_FALSE(ex.QueryRow(upsert, "a", Blob(std::string_view("3"))).Scan(&id3));
  EXPECT_EQ(id3, id1);
  EXPECT_NE(id2, id1);
  std::string h;
  ASSERT_FALSE(ex.QueryRow("SELECT h FROM t WHERE id = $1", id1).Scan(&h));
  EXPECT_EQ(h, "3");

  // An update that matches no row is no error; only rows_affected shows 0, while QueryRow reports
  // kErrNoRows.
  auto [res, err] = ex.Exec("UPDATE t SET h = NULL WHERE id = $1", int64_t{999});
  ASSERT_FALSE(err);
  EXPECT_EQ(res.rows_affected, 0);
  EXPECT_TRUE(Is(ex.QueryRow("SELECT h FROM t WHERE id = 999").Scan(&h), kErrNoRows));
  auto [res2, err2] = ex.Exec("DELETE FROM t");
  // The rows "a" and "b" are deleted.
  EXPECT_EQ(res2.rows_affected, 2);
}

TEST_F(SQLiteDatabaseTest, ScanConversions) {
  auto db = Open({});
  QueryExecuter ex = db->GetExecuter();
  std::string s;
  int64_t i = 0;
  bool b = false;
  std::optional<std::string> os = "set";
  std::vector<uint8_t> v = {1};
  // NULL fails for std::string and int64_t, resets the optional and empties the vector.
  EXPECT_TRUE(ex.QueryRow("SELECT NULL").Scan(&s));
  EXPECT_TRUE(ex.QueryRow("SELECT NULL").Scan(&i));
  EXPECT_FALSE(ex.QueryRow("SELECT NULL").Scan(&os));
  EXPECT_FALSE(os.has_value());
  EXPECT_FALSE(ex.QueryRow("SELECT NULL").Scan(&v));
  EXPECT_TRUE(v.empty());
  // "0090" is read in full as 90; "abc" and " 1", with its leading space, are no full numbers and
  // fail.
  EXPECT_FALSE(ex.QueryRow("SELECT '0090'").Scan(&i));
  EXPECT_EQ(i, 90);
  EXPECT_TRUE(ex.QueryRow("SELECT 'abc'").Scan(&i));
  EXPECT_TRUE(ex.QueryRow("SELECT ' 1'").Scan(&i));
  // "True" reads as true, while "yes" is rejected.
  EXPECT_FALSE(ex.QueryRow("SELECT 'True'").Scan(&b));
  EXPECT_TRUE(b);
  EXPECT_TRUE(ex.QueryRow("SELECT 'yes'").Scan(&b));
  // An integer scanned into a string becomes its decimal text.
  EXPECT_FALSE(ex.QueryRow("SELECT 12").Scan(&s));
  EXPECT_EQ(s, "12");
  EXPECT_TRUE(ex.QueryRow("SELECT 1, 2").Scan(&i)) << "column count must match";
}

// The inner Query uses the same SQL text while outer is still open, and outer's position must not
// be disturbed.
TEST_F(SQLiteDatabaseTest, NestedQueriesOfTheSameStatement) {
  auto db = Open({"CREATE TABLE t (parent INTEGER, id INTEGER);"});
  QueryExecuter ex = db->GetExecuter();
  ASSERT_FALSE(ex.Exec("INSERT INTO t VALUES (0, 1), (0, 2), (1, 3), (2, 4), (2, 5)").err);
  const char* children = "SELECT id FROM t WHERE parent = $1 ORDER BY id";
  auto [outer, err] = ex.Query(children, 0);
  ASSERT_FALSE(err);
  std::vector<int64_t> seen;
  while (outer.Next()) {
    int64_t id = outer.Int64(0);
    seen.push_back(id);
    auto [inner, err2] = ex.Query(children, id);
    ASSERT_FALSE(err2);
    while (inner.Next()) seen.push_back(inner.Int64(0));
    EXPECT_FALSE(inner.Err());
    // Updates may run while rows are open.
    ASSERT_FALSE(ex.Exec("UPDATE t SET id = id WHERE parent = $1", id).err);
  }
  EXPECT_FALSE(outer.Err());
  // Trace: parent 0 gives 1; its children give 3; then 2, whose children give 4 and 5.
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 3, 2, 4, 5}));
}

// 600 distinct statement texts run while held is open, and held must still return both of its
// rows.
TEST_F(SQLiteDatabaseTest, ManyDistinctStatements) {
  auto db = Open({"CREATE TABLE t (x INTEGER);"});
  QueryExecuter ex = db->GetExecuter();
  auto [held, err] = ex.Query("SELECT 1 UNION ALL SELECT 2");
  ASSERT_FALSE(err);
  for (int i = 0; i < 600; ++i) {
    ASSERT_FALSE(ex.Exec(StrFormat("INSERT INTO t VALUES (%d)", i)).err);
  }
  // The statement held open survives the cache's clean-ups.
  ASSERT_TRUE(held.Next());
  EXPECT_EQ(held.Int64(0), 1);
  ASSERT_TRUE(held.Next());
  EXPECT_EQ(held.Int64(0), 2);
  EXPECT_FALSE(held.Next());
  EXPECT_EQ(Count(*db, "t"), 600);
}

TEST_F(SQLiteDatabaseTest, UseAfterClose) {
  auto db = Open({"CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2);"});
  QueryExecuter ex = db->GetExecuter();
  auto [rows, err] = ex.Query("SELECT x FROM t");
  ASSERT_FALSE(err);
  ASSERT_TRUE(rows.Next());
  // Close twice: the second call does nothing and returns no error.
  EXPECT_FALSE(db->Close());
  EXPECT_FALSE(db->Close());
  // The open rows, and the executer taken before Close, fail from now on.
  EXPECT_FALSE(rows.Next());
  EXPECT_TRUE(rows.Err());
  EXPECT_TRUE(ex.Exec("INSERT INTO t VALUES (3)").err);
  int64_t n = 0;
  EXPECT_TRUE(ex.QueryRow("SELECT 1").Scan(&n));
}

// Both handles run the same script list on one file; b's open applies nothing new.
TEST_F(SQLiteDatabaseTest, TwoHandlesOnOneFile) {
  auto a = Open({"CREATE TABLE t (x INTEGER);"});
  auto b = Open({"CREATE TABLE t (x INTEGER);"});
  ASSERT_FALSE(a->StartTransaction());
  ASSERT_FALSE(a->GetExecuter().Exec("INSERT INTO t VALUES (1)").err);
  EXPECT_EQ(Count(*b, "t"), 0) << "WAL readers see the last commit";
  ASSERT_FALSE(a->CommitTransaction());
  EXPECT_EQ(Count(*b, "t"), 1);
}

}  // namespace
}  // namespace strova::sinkkit
