// The agent's command line after the mode word.
//
// The flags follow the conventions of Go's flag package, which the service's
// own tooling and documentation use: one or two dashes; a text flag takes its
// value after "=" or as the next argument; a boolean flag is true alone and
// takes a value only after "="; parsing stops at the first argument that is
// not a flag, or after "--"; a flag given twice keeps its last value. "-h"
// and "-help" ask for the usage listing.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "core/result.h"

namespace strova::cmd {

// Where a secret value (the encryption key, the registration token) sits in
// the argument list: argument `arg`, bytes [offset, offset + length).
struct SecretSpan {
  size_t arg = 0;
  size_t offset = 0;
  size_t length = 0;
};

// Parses `args` from the first argument that begins with "-" (those before
// it, such as the program path and the mode word, are skipped). On a parse
// error, and for -h/-help ("flag: help requested"), the error and a usage
// listing headed "Usage of <flagSetName>:" go to `out` and the error is
// returned. `secrets`, when given, receives the place of every secret value
// the parser read, also when it then fails.
Result<agent::AgentRunRequest> getAgentRunRequest(const std::vector<std::string>& args,
                                                  std::string_view flagSetName, std::ostream& out,
                                                  std::vector<SecretSpan>* secrets = nullptr);

// The usage listing.
std::string Usage(std::string_view flagSetName);

// Overwrites the secret values in the process's own argument memory, so that
// /proc/<pid>/cmdline and ps no longer show them. `first` is the index in
// argv of args[0].
void ScrubArguments(char** argv, int argc, size_t first, const std::vector<SecretSpan>& secrets);

}  // namespace strova::cmd
