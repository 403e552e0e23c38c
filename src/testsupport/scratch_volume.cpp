/*
 * Builds throwaway file systems for tests. Tmpfs mounts a sized tmpfs; Ext4 formats an image file,
 * attaches it to a loop device and mounts that. Each step records what it did in the object, so a
 * failure partway returns an object whose unavailable_ says why. The destructor still undoes the
 * finished steps in reverse: unmount, then loop detach, then image removal.
 */
#include "testsupport/scratch_volume.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "testsupport/run_program.h"

namespace strova::testsupport {
namespace {

namespace fs = std::filesystem;

// Writes `chunk` to fd until a write fails; true when it failed for want
// of room.
bool WriteUntilFull(int fd, std::string_view chunk) {
  for (;;) {
    ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes also ends the loop, as not full; EDQUOT counts as no room, like
    // ENOSPC.
    return n < 0 && (errno == ENOSPC || errno == EDQUOT);
  }
}

}  // namespace

ScratchVolume ScratchVolume::Tmpfs(const std::string& dir, size_t bytes) {
  ScratchVolume v;
  v.dir_ = dir;
  if (::geteuid() != 0) {
    v.unavailable_ = "mounting needs root";
    return v;
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  // For 1 << 20 bytes the options read "size=1048576,mode=0755".
  const std::string opts = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("strova-scratch", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
    v.unavailable_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
    return v;
  }
  v.mounted_ = true;
  return v;
}

ScratchVolume ScratchVolume::Ext4(const std::string& dir, size_t bytes) {
  ScratchVolume v;
  v.dir_ = dir;
  if (::geteuid() != 0) {
    v.unavailable_ = "loop devices and mounts need root";
    return v;
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  // A dir of "/tmp/t/vol" gives the image "/tmp/t/vol.img", beside the mount point rather than
  // inside it.
  v.image_ = dir + ".img";
  {
    int fd = ::open(v.image_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
      if (fd >= 0) ::close(fd);
      v.unavailable_ = "cannot create the image " + v.image_;
      return v;
    }
    ::close(fd);
  }
  // -F makes mkfs.ext4 format the regular file without asking; its output goes into the failure
  // message.
  ProgramRun mkfs = RunProgram({"mkfs.ext4", "-q", "-F", v.image_});
  if (!mkfs.started || mkfs.Status != 0) {
    v.unavailable_ = "mkfs.ext4 failed or is not installed: " + mkfs.output;
    return v;
  }
  // Another test may take the free device between the look-up and the
  // attach.
  for (int attempt = 0; attempt < 5 && v.device_.empty(); ++attempt) {
    ProgramRun run = RunProgram({"losetup", "--find", "--show", v.image_});
    if (run.started && run.Status == 0) {
      // losetup --show prints the attached device's name followed by a newline, which is trimmed
      // here.
      std::string dev = run.output;
      while (!dev.empty() && (dev.back() == '\n' || dev.back() == ' ')) dev.pop_back();
      v.device_ = dev;
    }
  }
  if (v.device_.empty()) {
    v.unavailable_ = "no loop device could be attached";
    return v;
  }
  if (::mount(v.device_.c_str(), dir.c_str(), "ext4", 0, nullptr) != 0) {
    v.unavailable_ = std::string("cannot mount ext4 here: ") + std::strerror(errno);
    return v;
  }
  v.mounted_ = true;
  ::chmod(dir.c_str(), 0755);
  return v;
}

ScratchVolume::ScratchVolume(ScratchVolume&& o) noexcept
    : dir_(std::move(o.dir_)),
      image_(std::move(o.image_)),
      device_(std::move(o.device_)),
      mounted_(o.mounted_),
      unavailable_(std::move(o.unavailable_)) {
  // The source keeps its dir_ but no mount, device or image, so its destructor undoes nothing.
  o.mounted_ = false;
  o.device_.clear();
  o.image_.clear();
}

ScratchVolume::~ScratchVolume() {
  // MNT_DETACH unmounts even while files in it are still open.
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  if (!device_.empty()) (void)RunProgram({"losetup", "-d", device_});
  if (!image_.empty()) ::unlink(image_.c_str());
}

bool ScratchVolume::Fill(const std::vector<std::string>& open_files) {
  if (!mounted_) return false;
  const std::string filler = dir_ + "/filler";
  int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(64 * 1024, 'f');
  // 64 KiB blocks take most of the room quickly. Single bytes then take any remainder, and they
  // run only when the blocks stopped for want of room.
  bool full = WriteUntilFull(fd, block) && WriteUntilFull(fd, "f");
  ::close(fd);
  for (const std::string& path : open_files) {
    int f = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (f < 0) return false;
    // The write comes first so that every file is topped up even after full is already false.
    full = WriteUntilFull(f, "\n") && full;
    ::close(f);
  }
  return full;
}

bool ScratchVolume::Abort() {
  // Needs a loop device, which only Ext4 sets, so a tmpfs volume gets false.
  if (!mounted_ || device_.empty()) return false;
  return ::mount(device_.c_str(), dir_.c_str(), "ext4", MS_REMOUNT, "abort") == 0;
}

}  // namespace strova::testsupport
