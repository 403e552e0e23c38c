/*
 * Checks that IsNotFound sees missing-entry failures through any depth of wrapping and from real
 * file calls, and that ErrnoFor's text names the call and path while keeping the errno for
 * SysErrnoOf.
 */
#include "platform/fs/errors.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "platform/fs/whole_file.h"
#include "testsupport/temp_dir.h"

namespace strova::platform::fs {
namespace {

TEST(IsNotFoundTest, TellsMissingFromOtherFailuresThroughWrapping) {
  struct Case {
    const char* name;
    Error err;
    bool missing;
  };
  // Errnos other than ENOENT, a code other than kErrorNotFound, a text-only error and the empty
  // success error all count as not missing.
  const Case cases[] = {
      {"ENOENT", ErrnoFor(ENOENT, "open", "/x"), true},
      {"wrapped ENOENT", Wrap(Wrap(ErrnoFor(ENOENT, "open", "/x"), "b: "), "a: "), true},
      {"element not found", Wrap(Error::WithCode(kErrorNotFound, "Element not found."), "read: "), true},
      {"EACCES", ErrnoFor(EACCES, "open", "/x"), false},
      {"ENOTDIR", ErrnoFor(ENOTDIR, "open", "/x"), false},
      {"another code", Error::WithCode(5, "not found by another service"), false},
      {"no errno", Error::New("no such thing"), false},
      {"success", Error(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsNotFound(c.err), c.missing) << c.name;
}

TEST(IsNotFoundTest, KeptByTheCallsThatPromiseIt) {
  testsupport::TempDir tmp;
  const std::string missing = tmp / "missing";
  EXPECT_TRUE(IsNotFound(ReadWholeFile(missing, 1024).err));
  EXPECT_TRUE(IsNotFound(RemoveFile(missing)));
}

TEST(ErrnoForTest, NamesCallAndPathAndKeepsTheErrno) {
  Error err = ErrnoFor(EACCES, "chmod", "/srv/a b");
  // rfind from position 0 returns 0 only when the text begins with the prefix.
  EXPECT_EQ(err.Text().rfind("chmod /srv/a b: ", 0), 0u) << err.Text();
  EXPECT_EQ(SysErrnoOf(err), EACCES);
}

}  // namespace
}  // namespace strova::platform::fs
