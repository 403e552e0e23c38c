// The process's command line as /proc/<pid>/cmdline, and so ps, shows it.
#pragma once

#include <string_view>

namespace strova::platform::service {

// Rewrites the process's argument memory (argv as main or an initialiser
// received it) so that its shown command line is `text`, cut to fit the
// space the arguments took. The last byte of that space is then no NUL,
// which tells the kernel that the arguments were rewritten: it shows the
// memory up to the first NUL instead of the whole space, so neither the old
// arguments nor their lengths show. A text exactly as long as the
// arguments were (nothing hidden in it) fills the space with its NUL last
// and shows whole. Where the arguments do not lie one after
// another, as the kernel places them, each is cleared instead. Afterwards
// the strings of argv must not be read.
void SetShownCommandLine(int argc, char** argv, std::string_view text) noexcept;

}  // namespace strova::platform::service
