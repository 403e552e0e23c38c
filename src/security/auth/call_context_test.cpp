#include "security/auth/call_context.h"

#include <gtest/gtest.h>

namespace strova::auth {
namespace {

// gRPC may see the context's deadline pass a moment before the context's
// own timer does; the call must still read as the caller's deadline, while
// a service's own DEADLINE_EXCEEDED, long before ours, keeps its code.
TEST(CallScopeTest, DeadlineExceededReadsAsTheCallersOnlyAtItsDeadline) {
  const grpc::Status expired(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
  struct Case {
    const char* name;
    Duration left;
    bool callers;
  } cases[] = {
      {"about to pass", std::chrono::milliseconds(20), true},
      {"far off", std::chrono::seconds(30), false},
  };
  for (const auto& c : cases) {
    auto [ctx, cancel] = WithTimeout(Background(), c.left);
    CallScope scope{CallContext(ctx)};
    Error err = scope.Finish(expired);
    EXPECT_EQ(Is(err, kErrDeadlineExceeded), c.callers) << c.name << ": " << err.Text();
    if (!c.callers) {
      EXPECT_EQ(CodeOf(err), grpc::StatusCode::DEADLINE_EXCEEDED) << c.name;
    }
    EXPECT_EQ(err.Text().rfind("rpc error: code = DeadlineExceeded desc = ", 0), 0u)
        << c.name << ": " << err.Text();
  }
  // Without a deadline, only the service can have set it.
  CallScope scope{CallContext(Background())};
  EXPECT_FALSE(Is(scope.Finish(expired), kErrDeadlineExceeded));
}

}  // namespace
}  // namespace strova::auth
