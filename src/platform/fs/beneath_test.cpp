#include "platform/fs/beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace strova::platform::fs {
namespace {

class BeneathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = tmp_.path();
    root_ = base_ + "/vol";
    std::filesystem::create_directories(root_ + "/dir");
    testsupport::WriteFile(root_ + "/dir/file", "inside");
    testsupport::WriteFile(base_ + "/secret", "outside");
    std::filesystem::create_symlink(base_, root_ + "/up");
    std::filesystem::create_symlink(base_ + "/secret", root_ + "/dir/leak");
  }

  testsupport::TempDir tmp_{"strova-bn"};
  std::string base_, root_;
};

TEST_F(BeneathTest, OpensPathsBelowTheRoot) {
  for (const char* rel : {"", ".", "dir", "dir/file"}) {
    SCOPED_TRACE(rel);
    auto [fd, err] = OpenBeneath(root_, rel, O_RDONLY);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_TRUE(fd.valid());
  }
}

TEST_F(BeneathTest, RefusesWaysOutOfTheRoot) {
  for (const char* rel : {"../secret", "up/secret", "dir/leak", "dir/../../secret"}) {
    SCOPED_TRACE(rel);
    auto [fd, err] = OpenBeneath(root_, rel, O_RDONLY);
    EXPECT_TRUE(err);
    EXPECT_FALSE(fd.valid());
  }
}

TEST_F(BeneathTest, GivesTheLinkItselfWithPathAndNoFollow) {
  auto [fd, err] = OpenBeneath(root_, "dir/leak", O_PATH | O_NOFOLLOW);
  ASSERT_FALSE(err) << err.Text();
  struct stat st {};
  ASSERT_EQ(::fstatat(fd.get(), "", &st, AT_EMPTY_PATH), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

}  // namespace
}  // namespace strova::platform::fs
