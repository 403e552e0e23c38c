// A restore target whose writes fail from the n-th one on, as a disk that
// fills up: every write from then on fails with ENOSPC; resizes still work.
//
//   auto target = std::make_shared<FailingRestoreTarget>(3);
//   test_env.SetRestoreTarget(target);
#pragma once

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/fs/restore_target.h"

namespace strova::testsupport {

class FailingRestoreTarget : public platform::fs::RestoreTarget {
 public:
  // Writes number `fail_from` (counted from 1) and later fail.
  explicit FailingRestoreTarget(uint64_t fail_from) : fail_from_(fail_from) {}

  Error WriteAllAt(int fd, std::string_view data, uint64_t offset, const std::string& display_path) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (++writes_ >= fail_from_) return Error::FromErrno(ENOSPC, "write " + display_path + ": ");
    }
    return RestoreTarget::WriteAllAt(fd, data, offset, display_path);
  }

  uint64_t writes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }

 private:
  mutable std::mutex mu_;
  uint64_t fail_from_;
  uint64_t writes_ = 0;
};

}  // namespace strova::testsupport
