// What another, unprivileged user can do with a path, for tests that run as
// root: a child process that drops to the "nobody" user (uid and gid 65534,
// no supplementary groups) tries it, so the whole check of the kernel
// (owner, mode, ACL, every folder on the way) applies.
//
//   if (!testsupport::CanTestAsOtherUser()) GTEST_SKIP() << "needs root";
//   EXPECT_FALSE(testsupport::OtherUserCanRead(path));
#pragma once

#include <functional>
#include <string>

namespace strova::testsupport {

inline constexpr unsigned kOtherUid = 65534;

// Whether the process may switch to another user (it runs as root).
bool CanTestAsOtherUser();

// Whether the other user can open `path` for reading.
bool OtherUserCanRead(const std::string& path);

// Runs `act` in a child process as the other user; true when it returned
// true. The child of a threaded process may only make system calls there:
// `act` uses strings prepared before the call, and allocates nothing.
bool AsOtherUser(const std::function<bool()>& act);

}  // namespace strova::testsupport
