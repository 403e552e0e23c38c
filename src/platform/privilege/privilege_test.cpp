#include "platform/privilege/privilege.h"

#include <sys/capability.h>

#include <gtest/gtest.h>

namespace strova::platform::privilege {
namespace {

bool Has(cap_flag_t set, cap_value_t c) {
  cap_t caps = cap_get_proc();
  cap_flag_value_t v = CAP_CLEAR;
  cap_get_flag(caps, c, set, &v);
  cap_free(caps);
  return v == CAP_SET;
}

// Whatever the test runs with, each permitted restore capability ends up
// effective, and the call succeeds even when none is permitted.
TEST(PrivilegeTest, RaisesPermittedRestoreCapabilities) {
  ASSERT_FALSE(EnableRestorePrivilege());
  for (cap_value_t c : {CAP_CHOWN, CAP_DAC_OVERRIDE, CAP_FOWNER, CAP_FSETID}) {
    EXPECT_EQ(Has(CAP_EFFECTIVE, c), Has(CAP_PERMITTED, c)) << c;
  }
}

}  // namespace
}  // namespace strova::platform::privilege
