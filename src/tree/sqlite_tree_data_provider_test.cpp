/*
 * Tests the SQLite tree database of one volume against a temporary folder that stands in for the
 * mount point. They cover how ".strova" and its file are checked and held open, node and block
 * rows, the two tree hash definitions and the flag that picks between them, schema migration,
 * reset, and the reverting of identifiers on rollback. The fixture owns at most one provider and
 * closes it after each test. Raw opens a second connection on the same file, so a test can write
 * or count rows outside the provider's calls.
 */
#include "tree/sqlite_tree_data_provider.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/text.h"
#include "testsupport/node_hashes.h"
#include "testsupport/run_program.h"
#include "testsupport/temp_dir.h"

namespace strova::tree {
namespace {

// Recomputes MD5 with OpenSSL, independently of the provider, so that expected tree hashes are
// derived from their definition rather than copied from the code under test; MD5 always yields 16
// bytes, so the fixed size is used and len is ignored.
std::string Md5Hex(std::string_view data) {
  unsigned char d[16];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d, &len, EVP_md5(), nullptr);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d), 16));
}
// Same digest as raw bytes, for definition 2, which hashes the concatenation of two inner 16-byte
// digests.
std::string Md5Raw(std::string_view data) {
  unsigned char d[16];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d, &len, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<const char*>(d), 16);
}
// Short, for the many hashes below.
constexpr auto kH = testsupport::FilledHash;
// The hash's bytes as a string, so expected inputs can be built by concatenating hashes exactly as
// their blobs are laid end to end.
std::string S(const NodeHash& h) {
  return std::string(reinterpret_cast<const char*>(h.data()), h.size());
}

// Each test gets a fresh temporary folder, so no database or ".strova" carries over between tests.
class TreeDatabaseTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (db_) {
      EXPECT_FALSE(db_->Close());
    }
  }

  // Passes no root identifier, so whatever folder is at the mount point is taken. Keeping the
  // provider in db_ lets TearDown check that Close succeeds; the returned reference is valid only
  // while db_ holds it.
  VolumeIndexProvider& Open() {
    auto [p, err] = CreateSQLiteTreeDataProvider(mount_);
    EXPECT_FALSE(err) << err.Text();
    db_ = std::move(p);
    return *db_;
  }
  std::string DbPath() const { return mount_ + ".strova/tracking.sqlite"; }
  // A second connection for writing rows the provider itself never writes.
  std::unique_ptr<sinkkit::SQLiteDatabase> Raw(
      const std::vector<std::string>& scripts = TreeDatabaseMigrations()) {
    // Opens by path rather than through the held folder and runs the given scripts. The default is
    // the full list; a prefix builds an older schema.
    auto [raw, err] = sinkkit::CreateSQLiteDatabase(DbPath(), scripts);
    EXPECT_FALSE(err) << err.Text();
    return std::move(raw);
  }

  testsupport::TempDir tmp_{"treedb"};
  // The trailing slash lets every path below be formed by plain concatenation.
  const std::string mount_ = tmp_.path() + "/";
  std::unique_ptr<VolumeIndexProvider> db_;
};

TEST_F(TreeDatabaseTest, FolderIsPrivateToItsOwner) {
  std::filesystem::create_directory(mount_ + ".strova");
  // A looser mode on an existing folder must be tightened by opening, not merely kept.
  chmod((mount_ + ".strova").c_str(), 0755);
  Open();
  struct stat st {};
  ASSERT_EQ(stat((mount_ + ".strova").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(DbPath()));
}

// Two planted links: ".strova" itself pointing elsewhere, then a dangling "tracking.sqlite" link.
// In both, opening must fail, and the link's target must not be created, as it would be if SQLite
// followed the link.
TEST_F(TreeDatabaseTest, PlantedLinksAreRefused) {
  const std::string elsewhere = mount_ + "elsewhere";
  std::filesystem::create_directory(elsewhere);
  std::filesystem::create_directory_symlink(elsewhere, mount_ + ".strova");
  EXPECT_TRUE(CreateSQLiteTreeDataProvider(mount_).err);
  EXPECT_FALSE(std::filesystem::exists(elsewhere + "/tracking.sqlite"));

  std::filesystem::remove(mount_ + ".strova");
  std::filesystem::create_directory(mount_ + ".strova");
  std::filesystem::create_symlink(elsewhere + "/victim", DbPath());
  EXPECT_TRUE(CreateSQLiteTreeDataProvider(mount_).err);
  EXPECT_FALSE(std::filesystem::exists(elsewhere + "/victim"));
}

// The owner of a volume's root can swap ".strova" for a link at any time;
// the database, its -wal and its -shm file must stay in the folder that was
// checked.
TEST_F(TreeDatabaseTest, FolderSwappedAfterTheCheckCannotMoveTheDatabase) {
  auto [folder, err] = getTreeDataFolder(mount_);
  ASSERT_FALSE(err) << err.Text();
  const std::string elsewhere = mount_ + "elsewhere";
  std::filesystem::create_directory(elsewhere);
  std::filesystem::rename(mount_ + ".strova", mount_ + "checked");
  std::filesystem::create_directory_symlink(elsewhere, mount_ + ".strova");

  // Opened through the descriptor taken before the swap, not through the path, which now leads
  // elsewhere.
  auto [db, dberr] = sinkkit::CreateSQLiteDatabaseIn(folder, std::string(kTreeDataFile),
                                                     TreeDatabaseMigrations());
  ASSERT_FALSE(dberr) << dberr.Text();
  // A write is needed so that the -wal file exists and its location can be checked.
  ASSERT_FALSE(db->GetExecuter()
                   .Exec("REPLACE INTO config (key, value) VALUES ('k', 'v')")
                   .err);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  EXPECT_TRUE(std::filesystem::exists(mount_ + "checked/tracking.sqlite"));
  EXPECT_TRUE(std::filesystem::exists(mount_ + "checked/tracking.sqlite-wal"));
  EXPECT_FALSE(db->Close());
  // Checked again after Close, since closing may still touch the -wal and -shm files.
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

// Two handles open (as the backup's stages hold them), another process reads
// the file: the first handle's later write must stay visible. Were the file
// ever opened outside SQLite, closing that descriptor would drop this
// process's locks, and the other process would delete the -wal file.
TEST_F(TreeDatabaseTest, WritesSurviveAnotherProcessReadingTheFile) {
  // Needs a separate process, so the sqlite3 command-line program stands in for it.
  if (!testsupport::HaveSqlite3()) GTEST_SKIP() << "the sqlite3 program is not installed";
  auto probe = [&] {
    return testsupport::Sqlite3Output(DbPath(), "SELECT value FROM config WHERE key = 'probe';");
  };
  auto [first, err] = CreateSQLiteTreeDataProvider(mount_);
  ASSERT_FALSE(err) << err.Text();
  auto [second, err2] = CreateSQLiteTreeDataProvider(mount_);
  ASSERT_FALSE(err2) << err2.Text();
  // The sqlite3 program prints nothing for a missing row and a trailing newline after a value.
  EXPECT_EQ(probe(), "");
  ASSERT_FALSE(first->SetValue("probe", "kept"));
  EXPECT_EQ(probe(), "kept\n");
  EXPECT_FALSE(first->Close());
  EXPECT_FALSE(second->Close());
}

TEST_F(TreeDatabaseTest, MissingMountPointFails) {
  const std::string gone = mount_ + "gone/";
  // Failing must also leave the missing folder uncreated.
  EXPECT_TRUE(CreateSQLiteTreeDataProvider(gone).err);
  EXPECT_FALSE(std::filesystem::exists(gone));
}

TEST_F(TreeDatabaseTest, EmptyDatabase) {
  VolumeIndexProvider& db = Open();
  // A new database has no migration flag, so definition 2 applies.
  EXPECT_FALSE(db.GetTreeHashMigrationPending().value);
  auto [hash, err] = db.GetTreeHash();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(hash, "5873dd45edd01f09c1ef2e7819369e8e");
  // The root is looked up with a null parent and the name "\\"; an empty table gives a null
  // pointer and no error.
  auto [root, rerr] = db.GetNode(nullptr, "\\");
  EXPECT_FALSE(rerr);
  EXPECT_EQ(root, nullptr);
}

TEST_F(TreeDatabaseTest, NodeRows) {
  VolumeIndexProvider& db = Open();
  Node root(std::string(kRootName), nullptr, 0);
  root.AttrHash = kH(1);
  root.DataHash = kH(2);
  // CreateNode writes the new identifier into the node as well as returning it.
  auto [root_id, err] = db.CreateNode(&root);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(root.ID.load(), root_id);

  auto [found, ferr] = db.GetNode(nullptr, "\\");
  ASSERT_FALSE(ferr);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->ID.load(), root_id);
  EXPECT_EQ(found->AttrHash.Load(), kH(1));
  EXPECT_EQ(found->DataHash.Load(), kH(2));

  Node b("b", &root, 0), a("a", &root, 0), upper("B", &root, 0);
  // Created in an order different from the one expected back, so the sorting is done by the query.
  for (Node* n : {&b, &a, &upper}) ASSERT_FALSE(db.CreateNode(n).err);
  // The same parent and name again: the row keeps its identifier and takes
  // the new hashes.
  Node again("b", &root, 0);
  again.AttrHash = kH(7);
  again.DataHash = kH(8);
  EXPECT_EQ(db.CreateNode(&again).value, b.ID.load());
  auto [kids, kerr] = db.GetNodeChildren(root);
  ASSERT_FALSE(kerr);
  std::vector<std::string> names;
  for (auto& k : kids) names.push_back(k->Name);
  // Byte-wise: upper case before lower case, case matters.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(kids[2]->AttrHash.Load(), kH(7));
  EXPECT_EQ(kids[2]->DataHash.Load(), kH(8));

  // A node whose parent has no row yet gets parent_id -1.
  Node orphan_parent("p", nullptr, 0);
  Node orphan("x", &orphan_parent, 0);
  ASSERT_FALSE(db.CreateNode(&orphan).err);
  // A null parent looks up the rows without a parent row, the same way the root was found above.
  EXPECT_NE(db.GetNode(nullptr, "x").value, nullptr);

  EXPECT_FALSE(db.UpdateNodeAttrHash(a, kH(5)));
  EXPECT_FALSE(db.UpdateNodeDataHash(a, kH(6)));
  auto got = db.GetNode(&root, "a");
  EXPECT_EQ(got.value->AttrHash.Load(), kH(5));
  EXPECT_EQ(got.value->DataHash.Load(), kH(6));
}

TEST_F(TreeDatabaseTest, MissingRowsAreNoRowsErrors) {
  VolumeIndexProvider& db = Open();
  Node ghost("ghost", nullptr, 0);
  // An identifier with no row, so each write below must report that it matched nothing rather than
  // succeed.
  ghost.ID = 4242;
  EXPECT_TRUE(Is(db.UpdateNodeDataHash(ghost, kH(1)), sinkkit::kErrNoRows));
  EXPECT_TRUE(Is(db.UpdateNodeAttrHash(ghost, kH(1)), sinkkit::kErrNoRows));
  EXPECT_TRUE(Is(db.DeleteNode(ghost), sinkkit::kErrNoRows));
}

TEST_F(TreeDatabaseTest, BlocksAndDeletion) {
  VolumeIndexProvider& db = Open();
  Node root(std::string(kRootName), nullptr, 0);
  Node dir("d", &root, 0);
  // Only the file's size is given; blocks are set one offset at a time below.
  Node file("f", &dir, 600000);
  for (Node* n : {&root, &dir, &file}) ASSERT_FALSE(db.CreateNode(n).err);

  auto [none, nerr] = db.GetBlock(&file, 262144);
  EXPECT_FALSE(nerr);
  // An offset with no row is an empty optional, not an error.
  EXPECT_FALSE(none.has_value());

  Block b;
  b.Node = &file;
  b.Offset = 262144;
  // Setting the same offset twice keeps one row with the later hash; the count of 1 below confirms
  // this.
  ASSERT_FALSE(db.SetBlock(b, kH(3)));
  ASSERT_FALSE(db.SetBlock(b, kH(4)));
  auto [stored, serr] = db.GetBlock(&file, 262144);
  ASSERT_FALSE(serr);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->Hash, kH(4));
  EXPECT_EQ(stored->Node, &file);
  // Only the hash is stored for a block, so the size reads back as zero.
  EXPECT_EQ(stored->Size, 0);

  b.Hash = kH(4);
  EXPECT_TRUE(CompareBlock(Background(), b, db).value);
  b.Hash = kH(3);
  EXPECT_FALSE(CompareBlock(Background(), b, db).value);
  b.Offset = 0;
  // Offset 0 has no row, so the comparison is false whatever the hash.
  EXPECT_FALSE(CompareBlock(Background(), b, db).value);

  auto raw = Raw();
  int64_t count = -1;
  ASSERT_FALSE(raw->GetExecuter().QueryRow("SELECT count(*) FROM blocks").Scan(&count));
  EXPECT_EQ(count, 1);

  // Deleting a file drops its blocks; deleting a folder keeps its children.
  ASSERT_FALSE(db.DeleteNode(file));
  ASSERT_FALSE(raw->GetExecuter().QueryRow("SELECT count(*) FROM blocks").Scan(&count));
  EXPECT_EQ(count, 0);
  Node file2("g", &dir, 0);
  ASSERT_FALSE(db.CreateNode(&file2).err);
  ASSERT_FALSE(db.DeleteNode(dir));
  ASSERT_FALSE(raw->GetExecuter()
                   .QueryRow("SELECT count(*) FROM tree WHERE id = $1", file2.ID.load())
                   .Scan(&count));
  EXPECT_EQ(count, 1);
  EXPECT_FALSE(raw->Close());
}

TEST_F(TreeDatabaseTest, StoredHashesThatCannotBeRealReadAsInvalid) {
  VolumeIndexProvider& db = Open();
  auto raw = Raw();
  // Written through the raw connection, because the provider only stores full-length hashes: a
  // NULL attribute hash and a data hash two bytes long.
  ASSERT_FALSE(raw->GetExecuter()
                   .Exec("INSERT INTO tree (parent_id, name, attr_hash, data_hash) VALUES (-1, "
                         "'\\', NULL, x'0102')")
                   .err);
  auto [root, err] = db.GetNode(nullptr, "\\");
  ASSERT_FALSE(err);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->AttrHash.Load(), InvalidNodeHash);
  EXPECT_EQ(root->DataHash.Load(), InvalidNodeHash);
  EXPECT_FALSE(raw->Close());
}

// Both definitions, recomputed here over hand-concatenated bytes.
TEST_F(TreeDatabaseTest, TreeHashDefinitions) {
  VolumeIndexProvider& db = Open();
  Node root(std::string(kRootName), nullptr, 0);
  root.AttrHash = kH(0x11);
  root.DataHash = kH(0x12);
  Node f("f", &root, 900000);
  f.AttrHash = kH(0x21);
  f.DataHash = kH(0x22);
  ASSERT_FALSE(db.CreateNode(&root).err);
  ASSERT_FALSE(db.CreateNode(&f).err);
  Block b0, b1;
  b0.Node = b1.Node = &f;
  b0.Offset = 0;
  b1.Offset = 262144;
  ASSERT_FALSE(db.SetBlock(b1, kH(0x31)));
  // Rowids now run b1, b0. Replacing b1 gives it a new rowid after b0, so the blocks scan as 0x32,
  // 0x33.
  ASSERT_FALSE(db.SetBlock(b0, kH(0x32)));
  // Replacing a block moves it to the end of the table's scan order.
  ASSERT_FALSE(db.SetBlock(b1, kH(0x33)));

  const std::string tree_bytes = S(kH(0x11)) + S(kH(0x12)) + S(kH(0x21)) + S(kH(0x22));
  // Definition 2 digests each table on its own in scan order, then digests the two raw digests
  // together. Definition 1 digests the tree bytes followed directly by the block hashes.
  const std::string v2 = Md5Hex(Md5Raw(tree_bytes) + Md5Raw(S(kH(0x32)) + S(kH(0x33))));
  const std::string v1 = Md5Hex(tree_bytes + S(kH(0x32)) + S(kH(0x33)));
  EXPECT_EQ(db.GetTreeHash().value, v2);

  // Scan order, not (node_id, offset) order: put the rows out of offset
  // order and the aggregate follows the rows as stored.
  ASSERT_FALSE(db.SetBlock(b0, kH(0x32)));  // now offset 262144 first, then 0
  // After b0 is replaced, its row scans last: 0x33, 0x32. Definition 1 stays in (node, offset)
  // order: 0x32 for offset 0, then 0x33.
  const std::string v2_scan = Md5Hex(Md5Raw(tree_bytes) + Md5Raw(S(kH(0x33)) + S(kH(0x32))));
  const std::string v1_sorted = Md5Hex(tree_bytes + S(kH(0x32)) + S(kH(0x33)));
  EXPECT_EQ(db.GetTreeHash().value, v2_scan);

  ASSERT_FALSE(db.SetValue("migrate_hash", "true"));
  // With the flag set, GetTreeHash switches to definition 1.
  EXPECT_EQ(db.GetTreeHash().value, v1_sorted);
  EXPECT_EQ(v1, v1_sorted);

  struct Case {
    const char* value;
    bool pending;
    bool error;
  } cases[] = {{"True", true, false},
               {"1", true, false},
               {"0", false, false},
               {"False", false, false},
               {"yes", false, true}};
  for (const Case& c : cases) {
    ASSERT_FALSE(db.SetValue("migrate_hash", c.value));
    auto [pending, err] = db.GetTreeHashMigrationPending();
    EXPECT_EQ(bool(err), c.error) << c.value;
    EXPECT_EQ(pending, c.pending) << c.value;
  }
  EXPECT_EQ(db.GetTreeHashMigrationPending().err.Text(),
            "strconv.ParseBool: parsing \"yes\": invalid syntax");
  auto [h, herr] = db.GetTreeHash();
  EXPECT_TRUE(herr);
  EXPECT_EQ(h, "");

  ASSERT_FALSE(db.ClearTreeHashMigrationPending());
  // Clearing the flag returns to definition 2 over the rows as they now scan.
  EXPECT_EQ(db.GetTreeHash().value, v2_scan);
}

TEST_F(TreeDatabaseTest, OlderDefinitionOfAnEmptyTreeIsEmpty) {
  VolumeIndexProvider& db = Open();
  ASSERT_FALSE(db.SetValue("migrate_hash", "true"));
  auto [h, err] = db.GetTreeHash();
  EXPECT_FALSE(err);
  // Definition 1 of an empty tree is the empty string, unlike definition 2 of an empty tree
  // checked above.
  EXPECT_EQ(h, "");
}

// A database made by the first three scripts, holding whole paths: the
// later scripts rename them to last components and flag the hash migration.
TEST_F(TreeDatabaseTest, MigrationFromPathRows) {
  // Raw opens by path and does not create ".strova", so the folder is made here first.
  std::filesystem::create_directories(mount_ + ".strova");
  {
    const auto& all = TreeDatabaseMigrations();
    // The first three scripts give the older table, with a path column instead of a name.
    auto old = Raw({all[0], all[1], all[2]});
    ASSERT_FALSE(old->GetExecuter()
                     .Exec("INSERT INTO tree (id, parent_id, path, attr_hash, data_hash) VALUES "
                           "(1, -1, '\\', x'00', x'01'), (2, 1, '\\a', x'02', x'03'), (3, 2, "
                           "'\\a\\b', x'04', x'05')")
                     .err);
    EXPECT_FALSE(old->Close());
  }
  VolumeIndexProvider& db = Open();
  // Opening runs the remaining scripts, which set the migration flag.
  EXPECT_TRUE(db.GetTreeHashMigrationPending().value);
  auto raw = Raw();
  std::string name;
  ASSERT_FALSE(raw->GetExecuter().QueryRow("SELECT name FROM tree WHERE id = 3").Scan(&name));
  EXPECT_EQ(name, "b");
  ASSERT_FALSE(raw->GetExecuter().QueryRow("SELECT name FROM tree WHERE id = 1").Scan(&name));
  EXPECT_EQ(name, "\\");
  EXPECT_FALSE(raw->Close());
  // With the flag set, definition 1 is used: each row's one-byte attribute and data hashes, in
  // identifier order, give these six bytes, with no block rows after them.
  EXPECT_EQ(db.GetTreeHash().value, Md5Hex(std::string("\x00\x01\x02\x03\x04\x05", 6)));
}

TEST_F(TreeDatabaseTest, ResetIndexEmptiesEverything) {
  VolumeIndexProvider& db = Open();
  Node root(std::string(kRootName), nullptr, 0);
  Node f("f", &root, 900000);
  ASSERT_FALSE(db.CreateNode(&root).err);
  ASSERT_FALSE(db.CreateNode(&f).err);
  Block b;
  b.Node = &f;
  ASSERT_FALSE(db.SetBlock(b, kH(1)));
  ASSERT_FALSE(db.SetValue("backup_stats", "{}"));
  ASSERT_FALSE(db.SetValue("migrate_hash", "true"));
  ASSERT_FALSE(ResetIndex(Background(), db));
  // The reset removes config values as well as node and block rows, including the flag, so the
  // hash reads as that of a new database.
  EXPECT_TRUE(Is(db.GetValue("backup_stats").err, sinkkit::ErrConfigNoValue));
  EXPECT_TRUE(Is(db.GetValue("migrate_hash").err, sinkkit::ErrConfigNoValue));
  EXPECT_EQ(db.GetNode(nullptr, "\\").value, nullptr);
  EXPECT_EQ(db.GetTreeHash().value, "5873dd45edd01f09c1ef2e7819369e8e");
}

TEST_F(TreeDatabaseTest, RolledBackIdentifiersAreReverted) {
  VolumeIndexProvider& db = Open();
  Node root(std::string(kRootName), nullptr, 0);
  // Outside a transaction the identifier is not recorded for reverting.
  ASSERT_FALSE(db.CreateNode(&root).err);  // outside a transaction: kept
  const int64_t root_id = root.ID.load();
  Node a("a", &root, 0), b("b", &root, 0);

  ASSERT_FALSE(db.StartTransaction());
  ASSERT_FALSE(db.CreateNode(&a).err);
  // An upsert of an existing row is recorded too, with its earlier identifier, so the rollback
  // restores root_id rather than -1.
  ASSERT_FALSE(db.CreateNode(&root).err);  // an upsert of an existing row
  EXPECT_NE(a.ID.load(), -1);
  ASSERT_FALSE(db.RollbackTransaction());
  // -1 is what an unassigned node holds, and what a rolled-back assignment reverts to.
  EXPECT_EQ(a.ID.load(), -1);
  EXPECT_EQ(root.ID.load(), root_id);

  const Error boom = Error::New("storage refused the hash");
  // An action that fails is rolled back, and WithTransaction returns the action's own error
  // unchanged.
  Error err = db.WithTransaction([&] {
    if (Error e = db.CreateNode(&b).err) return e;
    return boom;
  });
  EXPECT_TRUE(err.SameAs(boom));
  EXPECT_EQ(b.ID.load(), -1);
  EXPECT_EQ(db.GetNode(&root, "b").value, nullptr);

  // An action that succeeds is committed: the identifier stays and the row is visible.
  ASSERT_FALSE(db.WithTransaction([&] { return db.CreateNode(&b).err; }));
  EXPECT_NE(b.ID.load(), -1);
  EXPECT_NE(db.GetNode(&root, "b").value, nullptr);
}

}  // namespace
}  // namespace strova::tree
