// A restore target whose writes fail from the n-th one on, as a disk that
// fills up: every write from then on fails with ENOSPC; resizes still work.
// It can also refuse ACLs, as a file system without them (EOPNOTSUPP) or a
// failing one, and call a test back after each write and before each
// deletion of the purge (where another process may then move things).
//
//   auto target = std::make_shared<FailingRestoreTarget>(3);
//   test_env.SetRestoreTarget(target);
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <vector>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/fs/restore_target.h"

namespace strova::testsupport {

class FailingRestoreTarget : public platform::fs::RestoreTarget {
 public:
  // Writes number `fail_from` (counted from 1) and later fail.
  explicit FailingRestoreTarget(uint64_t fail_from) : fail_from_(fail_from) {}

  // No write fails.
  FailingRestoreTarget() : fail_from_(UINT64_MAX) {}

  Error WriteAllAt(int fd, std::string_view data, uint64_t offset, const std::string& display_path) override {
    std::function<void(const std::string&)> after;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (++writes_ >= fail_from_) return Error::FromErrno(ENOSPC, "write " + display_path + ": ");
      after = after_write_;
    }
    Error err = RestoreTarget::WriteAllAt(fd, data, offset, display_path);
    if (!err && after) after(display_path);
    return err;
  }

  Error SetAcl(int fd, bool o_path, bool default_acl, const std::vector<platform::fs::PosixAclEntry>& entries,
               const std::string& display_path) override {
    std::function<void(const std::string&)> before;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (acl_errno_ != 0) return Error::FromErrno(acl_errno_, "setfacl " + display_path + ": ");
      before = before_acl_;
    }
    if (before) before(display_path);
    return RestoreTarget::SetAcl(fd, o_path, default_acl, entries, display_path);
  }

  Result<platform::fs::OpenedTarget> OpenTarget(int dirfd, const std::string& name,
                                                const platform::fs::TargetRules& rules,
                                                const std::string& display_path) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (open_errno_ != 0) return Error::FromErrno(open_errno_, "open " + display_path + ": ");
    }
    return RestoreTarget::OpenTarget(dirfd, name, rules, display_path);
  }

  Error RemoveListed(int dirfd, const std::string& name, const platform::fs::ChildStat& listed,
                     const std::string& display_path) override {
    std::function<void(const std::string&)> before;
    {
      std::lock_guard<std::mutex> lock(mu_);
      before = before_remove_;
    }
    if (before) before(display_path);
    return RestoreTarget::RemoveListed(dirfd, name, listed, display_path);
  }

  // Every open of a target from now on fails with `err` (0: none).
  void FailOpens(int err) {
    std::lock_guard<std::mutex> lock(mu_);
    open_errno_ = err;
  }
  // Every ACL write from now on fails with `err`.
  void FailAcls(int err) {
    std::lock_guard<std::mutex> lock(mu_);
    acl_errno_ = err;
  }
  // Calls `f` with the target's path after each write that succeeded.
  void AfterWrite(std::function<void(const std::string&)> f) {
    std::lock_guard<std::mutex> lock(mu_);
    after_write_ = std::move(f);
  }

  // Calls `f` with the entry's path before each ACL write.
  void BeforeAcl(std::function<void(const std::string&)> f) {
    std::lock_guard<std::mutex> lock(mu_);
    before_acl_ = std::move(f);
  }

  // Calls `f` with the entry's path before each deletion of the purge.
  void BeforeRemove(std::function<void(const std::string&)> f) {
    std::lock_guard<std::mutex> lock(mu_);
    before_remove_ = std::move(f);
  }

  uint64_t Writes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }

 private:
  mutable std::mutex mu_;
  uint64_t fail_from_;
  uint64_t writes_ = 0;
  int acl_errno_ = 0;
  int open_errno_ = 0;
  std::function<void(const std::string&)> after_write_;
  std::function<void(const std::string&)> before_acl_;
  std::function<void(const std::string&)> before_remove_;
};

}  // namespace strova::testsupport
