#include "testsupport/local_time.h"

namespace strova::testsupport {

Time Local(int y, int mo, int d, int h, int mi, int s, int64_t ns) {
  return Time::FromCivil(y, mo, d, h, mi, s, ns, false);
}

}  // namespace strova::testsupport
