// A policy schedule for runs that must not be interrupted by a backup of the
// agent's own choosing: end-to-end tests and benchmarks.
#pragma once

#include <string>

#include "core/timeval.h"

namespace strova::testsupport {

// A schedule due once a week, on the third day after `now`'s day in UTC
// (the agent's zone under the tests' environment). With no backup before, a
// backup is due at once; after it none comes due for two days, so every
// later backup is one that was asked for. A schedule due every few minutes
// would now and then slip a backup of its own between a run's steps.
std::string QuietSchedule(const Time& now);

}  // namespace strova::testsupport
