// Reading and writing a stream socket's descriptor with a deadline: the one
// implementation under every connection the agent owns (the tray socket, the
// network connections under the transport).
//
// The descriptor may be blocking or not: every call waits with poll() and
// then reads or writes without blocking, so a deadline always holds.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "core/context.h"
#include "core/io.h"
#include "core/result.h"

namespace strova::platform {

// Reported by a read or write whose deadline passed ("i/o timeout").
extern const Error kErrTimeout;

// A point in time after which reads and writes fail with kErrTimeout; none
// means no limit.
using Deadline = std::optional<Clock::time_point>;

// Whether the deadline has passed; never without one.
bool DeadlinePassed(const Deadline& deadline);

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT); kErrTimeout once
// the deadline has passed, a system error when poll fails. Readiness may
// also be an error or hang-up condition, which the next read or write
// reports.
Error WaitReady(int fd, short events, Deadline deadline);

// One read of up to p.size() bytes, waiting for data until the deadline: the
// count read (at least one), kErrEof when the peer has finished sending,
// kErrTimeout, or a system error ("read: ..."). An empty p reads nothing.
Result<size_t> ReadWithDeadline(int fd, std::span<char> p, Deadline deadline);

// Writes all of p to a socket (never raising SIGPIPE), waiting for room
// until the deadline: the count written, and with it the error (kErrTimeout
// or a system error, "write: ...") that stopped it early.
Result<size_t> WriteWithDeadline(int fd, std::string_view p, Deadline deadline);

}  // namespace strova::platform
