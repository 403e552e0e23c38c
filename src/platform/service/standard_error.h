// The process's standard error as it was given (the journal under
// systemd). Daemon mode points descriptor 2 at the day's log file, so that
// the C library's and the runtime's fatal reports land there; a failure
// that ends the process is also written here, where an operator looks
// first (`systemctl status`, `journalctl`), whether or not a log file
// could be opened.
#pragma once

#include <string_view>

namespace strova::platform::service {

// Keeps a descriptor of the standard error the process started with. Call
// it first in main, before descriptor 2 is pointed elsewhere.
void KeepStandardError();

// Writes `text` (a line break added when missing) to the kept standard
// error, or to descriptor 2 when none was kept. Failures are ignored:
// there is nowhere left to report them.
void WriteStandardError(std::string_view text) noexcept;

}  // namespace strova::platform::service
