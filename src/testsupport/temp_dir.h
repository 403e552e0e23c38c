// A private temporary folder for one test, removed with everything in it.
#pragma once

#include <string>
#include <string_view>

namespace strova::testsupport {

class TempDir {
 public:
  // Creates "<system temporary folder>/<prefix>-XXXXXX" with mode 0700;
  // throws std::system_error when that fails, which fails the test.
  explicit TempDir(std::string_view prefix = "strova-test");
  // The same below the existing folder `parent` ("" for the system's).
  TempDir(std::string_view prefix, const std::string& parent);
  // Removes the folder and its contents, read-only folders included.
  ~TempDir();

  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the folder.
  std::string operator/(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace strova::testsupport
