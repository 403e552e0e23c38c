#include "sinkkit/seed_file.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "testsupport/files.h"
#include "testsupport/other_user.h"
#include "testsupport/temp_dir.h"

namespace strova::sinkkit {
namespace {

namespace fs = std::filesystem;
using Entries = std::vector<GroupKeyValue>;
using testsupport::WriteFile;

class SeedFileTest : public ::testing::Test {
 protected:
  Result<Entries> Parse(const std::string& contents) {
    std::string path = (fs::path(dir_) / "seed.ini").string();
    WriteFile(path, contents);
    return ParseInitializationFile(path);
  }

  testsupport::TempDir tmp_{"seed-test"};
  const std::string dir_ = tmp_.path();
};

TEST_F(SeedFileTest, Lines) {
  struct Case {
    const char* name;
    std::string contents;
    Entries want;
  } cases[] = {
      {"groups and trimming",
       "registration_address = host:1234\n[main]\n  log_level=debug  \nloop_sync_time =\n",
       {{"", "registration_address", "host:1234"}, {"main", "log_level", "debug"}, {"main", "loop_sync_time", ""}}},
      {"line feeds and carriage returns give the same",
       "registration_address = host:1234\r\n[main]\r\n  log_level=debug  \r\nloop_sync_time =\r\n",
       {{"", "registration_address", "host:1234"}, {"main", "log_level", "debug"}, {"main", "loop_sync_time", ""}}},
      {"malformed headers keep the group",
       "[main]\n[ main ]\na=1\n[main.sub]\nb=2\n[Other]\nc=3\n",
       {{"main", "a", "1"}, {"main", "b", "2"}, {"Other", "c", "3"}}},
      {"value keeps equals signs, quotes and inner blanks",
       "key = a = b\nq = \"x y\" ; not a comment\nbr=[z]\nk==\n",
       {{"", "key", "a = b"}, {"", "q", "\"x y\" ; not a comment"}, {"", "br", "[z]"}, {"", "k", "="}}},
      {"skipped lines",
       "; comment\n# comment\n\n   \nkey-x = 1\nkey.y = 2\n= 3\n[a]=b\nk\xc3\xa9y = 4\nno equals\n",
       {}},
      {"byte-order mark hides the first line",
       "\xef\xbb\xbfk = 1\nl = 2", {{"", "l", "2"}}},
      {"vertical tab is no blank",
       "a = \vx\nb=x\v\n\vc=1\n[\vs]\nd\t=\t1\f\r\n", {{"", "a", "\vx"}, {"", "b", "x\v"}, {"", "d", "1"}}},
      {"duplicates stay", "k=1\nk=2", {{"", "k", "1"}, {"", "k", "2"}}},
      {"empty file", "", {}},
  };
  for (const auto& c : cases) {
    auto [got, err] = Parse(c.contents);
    EXPECT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(SeedFileTest, LineLengthLimit) {
  const std::string before = "a = 1\n";
  const std::string after = "b = 2\n";
  struct Case {
    const char* name;
    std::string rest;  // the long line and what follows it
    bool ok;
  } cases[] = {
      {"65535 bytes", "k=" + std::string(65533, 'v') + "\n" + after, true},
      {"65535 bytes at the end", "k=" + std::string(65533, 'v'), true},
      {"65536 bytes", "k=" + std::string(65534, 'v') + "\n" + after, false},
      {"65536 bytes at the end", "k=" + std::string(65534, 'v'), false},
      {"65535 bytes and a carriage return", "k=" + std::string(65533, 'v') + "\r\n" + after, false},
      {"far longer", std::string(300000, 'x') + "\n" + after, false},
  };
  for (const auto& c : cases) {
    auto [got, err] = Parse(before + c.rest);
    if (c.ok) {
      ASSERT_FALSE(err) << c.name;
      ASSERT_GE(got.size(), 2u) << c.name;
      EXPECT_EQ(got[1].Value.size(), 65533u) << c.name;
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_TRUE(Is(err, kErrLineTooLong)) << c.name;
      EXPECT_EQ(err.Text().rfind("error reading file - ", 0), 0u) << err.Text();
      EXPECT_TRUE(got.empty()) << c.name << ": entries read before it are dropped";
    }
  }
}

TEST_F(SeedFileTest, OpenAndReadErrors) {
  auto [got, err] = ParseInitializationFile((fs::path(dir_) / "missing.ini").string());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("failed to open file - ", 0), 0u) << err.Text();
  EXPECT_EQ(SysErrnoOf(err), ENOENT);

  // Only a regular file of the agent is read: a folder, a FIFO (which would
  // block), a link and another user's file are refused at the open.
  const std::string base = (fs::path(dir_) / "seed").string();
  ASSERT_EQ(::mkfifo((base + ".fifo").c_str(), 0600), 0);
  WriteFile(base + ".ini", "[g]\nk=v\n");
  fs::create_symlink(base + ".ini", base + ".link");
  WriteFile(base + ".theirs", "[g]\nk=v\n");
  ASSERT_EQ(::chown((base + ".theirs").c_str(), 65534, 65534), 0);
  for (const std::string& path : {dir_, base + ".fifo", base + ".link", base + ".theirs"}) {
    auto [got2, err2] = ParseInitializationFile(path);
    ASSERT_TRUE(err2) << path;
    EXPECT_EQ(err2.Text().rfind("failed to open file - ", 0), 0u) << err2.Text();
    EXPECT_TRUE(got2.empty());
  }
  EXPECT_EQ(ParseInitializationFile(base + ".ini").value.size(), 1u);

  // A file far larger than any seed file is not read to its end.
  {
    const std::string line = "[g]\n" + std::string(1000, 'k') + "=v\n";
    std::string big;
    for (int i = 0; i < 5000; ++i) big += line;
    WriteFile(base + ".big", big);
  }
  auto [got3, err3] = ParseInitializationFile(base + ".big");
  ASSERT_TRUE(err3);
  EXPECT_EQ(err3.Text().rfind("error reading file - ", 0), 0u) << err3.Text();
  EXPECT_TRUE(got3.empty());
}

// A seed file that anyone but root could change, itself or through a folder
// above it, is refused with the fix; one that others may only read is read
// (whether others may read it is told: the caller refuses a token there).
TEST_F(SeedFileTest, WideModesAreRefused) {
  struct Case {
    const char* name;
    mode_t folder;  // the folder that holds the file, below the test's own
    mode_t file;
    uid_t folder_owner;
    std::string error;  // "" when the file is read
    bool others_may_read;
  } cases[] = {
      {"root's only", 0700, 0600, 0, "", false},
      {"readable by others", 0755, 0644, 0, "", true},
      {"file writable by others", 0755, 0666, 0, "is writable by other users; make it root's only: chmod 600 ", false},
      {"file writable by the group", 0755, 0620, 0, "is writable by other users; make it root's only: chmod 600 ", false},
      {"folder writable by others", 0777, 0600, 0, "is writable by other users; make it root's only: chmod go-w ", false},
      {"folder of another user", 0755, 0600, 65534, "belongs to another user; make it root's: chown root ", false},
      {"sticky folder of root's", 01777, 0600, 0, "", false},
  };
  for (const Case& c : cases) {
    const fs::path folder = fs::path(dir_) / "conf";
    fs::remove_all(folder);
    fs::create_directory(folder);
    const std::string path = (folder / "seed.ini").string();
    WriteFile(path, "[g]\nk=v\n");
    ASSERT_EQ(::chmod(path.c_str(), c.file), 0);
    ASSERT_EQ(::chown(folder.c_str(), c.folder_owner, 0), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folder), 0);
    bool others = !c.others_may_read;
    auto [got, err] = ParseInitializationFile(path, &others);
    if (c.error.empty()) {
      ASSERT_FALSE(err) << c.name << ": " << err.Text();
      EXPECT_EQ(got.size(), 1u) << c.name;
      EXPECT_EQ(others, c.others_may_read) << c.name;
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.Text().rfind("failed to open file - ", 0), 0u) << err.Text();
      EXPECT_NE(err.Text().find(c.error), std::string::npos) << c.name << ": " << err.Text();
      EXPECT_TRUE(got.empty()) << c.name;
    }
  }
  // A folder on the way reached through a link is checked where it leads.
  const fs::path open_folder = fs::path(dir_) / "open";
  fs::create_directory(open_folder);
  WriteFile(open_folder / "seed.ini", "[g]\nk=v\n");
  ASSERT_EQ(::chmod((open_folder / "seed.ini").c_str(), 0600), 0);
  ASSERT_EQ(::chmod(open_folder.c_str(), 0777), 0);
  fs::create_directory_symlink("open", fs::path(dir_) / "via");
  auto [got, err] = ParseInitializationFile((fs::path(dir_) / "via" / "seed.ini").string());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("is writable by other users"), std::string::npos) << err.Text();
  ASSERT_EQ(::chmod(open_folder.c_str(), 0755), 0);
  EXPECT_FALSE(ParseInitializationFile((fs::path(dir_) / "via" / "seed.ini").string()).err);
}

// What is refused at the seed file's own name says what it is and how to
// put it right.
TEST_F(SeedFileTest, RefusedFilesNameTheFix) {
  if (!testsupport::CanTestAsOtherUser()) GTEST_SKIP() << "needs root to give a file to another user";
  const std::string base = (fs::path(dir_) / "seed").string();
  WriteFile(base + ".real", "[g]\nk=v\n");
  fs::create_symlink("seed.real", base + ".link");
  ASSERT_EQ(::mkfifo((base + ".fifo").c_str(), 0600), 0);
  WriteFile(base + ".theirs", "[g]\nk=v\n");
  ASSERT_EQ(::chown((base + ".theirs").c_str(), testsupport::kOtherUid, testsupport::kOtherUid), 0);
  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {base + ".link", base + ".link is a symbolic link, which is not followed; name the file itself: " + base +
                           ".real"},
      {base + ".fifo", base + ".fifo is a FIFO, not a regular file; put a regular file of root's there: rm " + base +
                           ".fifo && install -m 0600 /dev/null " + base + ".fifo"},
      {base + ".theirs", base + ".theirs belongs to another user (uid 65534); make it root's: chown root " + base +
                             ".theirs"},
  };
  for (const auto& c : cases) {
    auto [got, err] = ParseInitializationFile(c.path);
    ASSERT_TRUE(err) << c.path;
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << err.Text();
    EXPECT_TRUE(got.empty());
  }
}

// A sticky folder such as /tmp holds links that any user made: a link on the
// way to the seed file is followed only when it is root's (the kernel's
// protected_symlinks rule), so a user cannot point the agent at settings of
// their choosing, even in a folder of root's.
TEST_F(SeedFileTest, OnlyRootsLinksOnTheWayAreFollowed) {
  if (!testsupport::CanTestAsOtherUser()) GTEST_SKIP() << "needs root to make another user's link";
  const fs::path sticky = fs::path(dir_) / "tmp";
  fs::create_directory(sticky);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  // Settings of root's that the user picked (a registration address of
  // their own, say).
  const fs::path chosen = fs::path(dir_) / "chosen";
  fs::create_directory(chosen);
  WriteFile(chosen / "seed.ini", "registration_address = attacker:443\n");
  ASSERT_EQ(::chmod((chosen / "seed.ini").c_str(), 0600), 0);
  const fs::path link = sticky / "strova";
  fs::create_directory_symlink(chosen, link);
  const std::string path = (link / "seed.ini").string();

  ASSERT_EQ(::lchown(link.c_str(), testsupport::kOtherUid, testsupport::kOtherUid), 0);
  auto [got, err] = ParseInitializationFile(path);
  ASSERT_TRUE(err) << "read through a user's link";
  EXPECT_TRUE(got.empty());
  EXPECT_NE(err.Text().find("symbolic link " + link.string() + " on the way to the seed file " + path +
                            " belongs to another user (uid 65534) and is not followed"),
            std::string::npos)
      << err.Text();
  EXPECT_NE(err.Text().find("chown -h root " + link.string()), std::string::npos) << err.Text();

  // The same link of root's is followed.
  ASSERT_EQ(::lchown(link.c_str(), 0, 0), 0);
  auto [root_got, root_err] = ParseInitializationFile(path);
  ASSERT_FALSE(root_err) << root_err.Text();
  EXPECT_EQ(root_got.size(), 1u);
}

}  // namespace
}  // namespace strova::sinkkit
