// A small file system mounted on a folder for the life of the object, for
// tests of what the agent does when its files can no longer be written: a
// tmpfs of a given size (to fill up), or an ext4 image on a loop device (to
// send read-only as an ext4 error does). Mounting needs root, and ext4 also
// a loop device and mkfs.ext4; where that is missing, Unavailable() says
// why and the test skips.
//
//   testsupport::ScratchVolume vol = testsupport::ScratchVolume::Tmpfs(dir, 1 << 20);
//   if (!vol.Unavailable().empty()) GTEST_SKIP() << vol.Unavailable();
//   ... ASSERT_TRUE(vol.Fill());
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace strova::testsupport {

class ScratchVolume {
 public:
  // A tmpfs of `bytes` (rounded up to pages) on `dir`, created when missing.
  static ScratchVolume Tmpfs(const std::string& dir, size_t bytes);
  // An ext4 file system of `bytes` in an image beside `dir`, on a loop
  // device, mounted on `dir`.
  static ScratchVolume Ext4(const std::string& dir, size_t bytes);

  ScratchVolume(ScratchVolume&& o) noexcept;
  ScratchVolume& operator=(ScratchVolume&&) = delete;
  ScratchVolume(const ScratchVolume&) = delete;
  // Unmounts (detaching it from whatever still holds files in it) and
  // releases the loop device.
  ~ScratchVolume();

  // Empty when mounted; otherwise why not.
  const std::string& Unavailable() const { return unavailable_; }
  const std::string& Dir() const { return dir_; }

  // Takes every byte left: writes a file until the file system is full,
  // then appends to each of `open_files` until no byte more fits, since a
  // file's last page may still have room on a full tmpfs.
  bool Fill(const std::vector<std::string>& open_files = {});
  // Turns the file system read-only at once, also under files open for
  // writing, as ext4 does when it meets an error (ext4 only).
  bool Abort();

 private:
  ScratchVolume() = default;

  std::string dir_;
  std::string image_;
  std::string device_;
  bool mounted_ = false;
  std::string unavailable_;
};

}  // namespace strova::testsupport
