/*
 * Builds wall-clock times in the zone TZ names, and swaps TZ for a scope, calling tzset after each
 * change so later conversions see it.
 */
#include "testsupport/local_time.h"

#include <stdlib.h>
#include <time.h>

namespace strova::testsupport {

Time Local(int y, int mo, int d, int h, int mi, int s, int64_t ns) {
  return Time::FromCivil(y, mo, d, h, mi, s, ns, false);
}

SetTZ::SetTZ(const char* tz) {
  if (const char* before = getenv("TZ")) saved_ = before;
  setenv("TZ", tz, 1);
  tzset();
}

SetTZ::~SetTZ() {
  if (saved_) {
    setenv("TZ", saved_->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace strova::testsupport
