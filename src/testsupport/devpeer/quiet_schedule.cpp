/*
 * Builds a once-a-week custom schedule due on one day, three days after now's UTC weekday.
 */
#include "testsupport/devpeer/quiet_schedule.h"

#include "core/text.h"

namespace strova::testsupport {

std::string QuietSchedule(const Time& now) {
  static constexpr const char* kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
  // With weekday 0 as Sunday, as kDays orders them, Thursday (4) gives (4 + 3) % 7 = 0, "sun".
  return StrFormat(
      R"({"type":"custom","interval":"8h","startTime":"09:00","endTime":"17:00","days":{"%s":true}})",
      kDays[(now.UTC().ToCivil().weekday + 3) % 7]);
}

}  // namespace strova::testsupport
