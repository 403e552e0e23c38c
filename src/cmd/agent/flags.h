// The agent's command line after the mode word.
//
// The flags follow the conventions of Go's flag package, which the service's
// own tooling and documentation use: one or two dashes; a text flag takes its
// value after "=" or as the next argument; a boolean flag is true alone and
// takes a value only after "="; parsing stops at the first argument that is
// not a flag, or after "--"; a flag given twice keeps its last value. "-h"
// and "-help" ask for the usage listing, before the mode word too.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/runtime/agent.h"
#include "core/result.h"

namespace strova::cmd {

// What -h and -help give: the usage was asked for, which is no failure.
extern const Error kErrHelpRequested;  // "flag: help requested"
// What every parse failure wraps (its text is the failure's own), so the
// program can point at -h.
extern const Error kErrBadFlags;

// Parses `args` from the first argument that begins with "-" (those before
// it, such as the program path and the mode word, are skipped). On a parse
// error the error and a usage listing headed "Usage of <flag_set_name>:" go to
// `out` and the error is returned; for -h/-help the usage alone, and
// kErrHelpRequested.
Result<agent::AgentRunRequest> getAgentRunRequest(const std::vector<std::string>& args,
                                                  std::string_view flag_set_name, std::ostream& out);

// The usage listing.
std::string Usage(std::string_view flag_set_name);

// Whether the command line asks for the program's usage: -h, -help or
// --help (or --h) among the arguments after the program path and before
// the mode word, or anywhere when no argument is a mode word.
bool AsksForHelp(const std::vector<std::string>& args);

// The program's usage: its modes and their flags.
std::string ProgramUsage(std::string_view program);

// What stands in the shown command line for a secret value, whatever its
// length.
inline constexpr std::string_view kHiddenValue = "***";

// The process's command line as other local users may see it: the
// arguments (program path first) joined by blanks, with every value that the
// parser could read as the encryption key or the registration token replaced
// by kHiddenValue. Wider than the parser, so that nothing it reads shows: the
// value after "=" of any argument spelled as one of those flags (with any
// number of dashes), and the argument after any that is spelled as one of
// them alone.
std::string ShownCommandLine(const std::vector<std::string>& argv);

}  // namespace strova::cmd
