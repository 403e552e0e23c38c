/*
 * Parses the agent's flags into an AgentRunRequest, builds the usage listings, and masks secret
 * values in a printable command line. All of it is driven by the kFlags table. Find looks names up
 * there, and FlagListing sorts it by name for Usage and ProgramUsage. getAgentRunRequest maps each
 * text flag onto a request field, and ShownCommandLine hides the values of entries marked secret.
 * AsksForHelp scans for help flags separately from the parser, stopping at a mode word.
 */
#include "cmd/agent/flags.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "log/log.h"

namespace strova::cmd {
namespace {

enum class Kind { kText, kBool };

struct FlagDef {
  const char* name;
  Kind kind;
  const char* help;
  // Marks the flags whose values ShownCommandLine hides; here reg-token and encryption-key.
  bool secret;
};

// In definition order.
constexpr FlagDef kFlags[] = {
    {"reg-token", Kind::kText, "Registration token that will be applied during agent registration",
     true},
    {"reg-service", Kind::kText,
     "Registration service address that will be used during agent registration", false},
    {"encryption-key", Kind::kText, "Encryption key that will be used to encrypt data at rest", true},
    {"seed-path", Kind::kText,
     "Path to the seed file in .ini format that will be used to initialize agent configuration",
     false},
    {"clean-up", Kind::kBool, "Cleanup agent data directory before starting", false},
};

// Exact, case-sensitive match: "reg-tokens" finds nothing, so the parser rejects it and
// ShownCommandLine leaves it visible.
const FlagDef* Find(std::string_view name) {
  for (const FlagDef& f : kFlags) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

// Any other spelling, such as "yes" or "TRUE " with a blank, gives nullopt, which the parser
// reports as an invalid boolean.
std::optional<bool> ParseBool(std::string_view v) {
  for (const char* t : {"1", "t", "T", "true", "True", "TRUE"}) {
    if (v == t) return true;
  }
  for (const char* f : {"0", "f", "F", "false", "False", "FALSE"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

}  // namespace

const Error kErrHelpRequested = Error::New("flag: help requested");
const Error kErrBadFlags = Error::New("the flags do not parse");

namespace {

// One entry per flag, in name order.
std::string FlagListing() {
  std::vector<const FlagDef*> sorted;
  for (const FlagDef& f : kFlags) sorted.push_back(&f);
  // Sorts pointers so kFlags keeps its definition order; strcmp gives byte order, so "clean-up"
  // lists first.
  std::sort(sorted.begin(), sorted.end(),
            [](const FlagDef* a, const FlagDef* b) { return std::strcmp(a->name, b->name) < 0; });
  std::string out;
  for (const FlagDef* f : sorted) {
    out += "  -" + std::string(f->name);
    // Only text flags show " string", the sign that they take a value.
    if (f->kind == Kind::kText) out += " string";
    out += "\n    \t" + std::string(f->help) + "\n";
  }
  return out;
}

bool IsHelpFlag(std::string_view arg) {
  return arg == "-h" || arg == "--h" || arg == "-help" || arg == "--help";
}

}  // namespace

std::string Usage(std::string_view flag_set_name) {
  return "Usage of " + std::string(flag_set_name) + ":\n" + FlagListing();
}

bool AsksForHelp(const std::vector<std::string>& args) {
  // Starts at 1 to skip the program path. It stops at the first mode word, so for "prog terminal
  // -h" it returns false and the flag parser answers with that mode's listing.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "daemon" || a == "terminal" || a == "manual") return false;
    if (IsHelpFlag(a)) return true;
  }
  return false;
}

std::string ProgramUsage(std::string_view program) {
  const std::string p(program);
  return "Usage: " + p + " [daemon | terminal] [flags]\n"
         "  daemon\n"
         "    \tRun as the systemd service (the mode when none is given), logging to daily files\n"
         "    \tin the data folder, $LOCALAPPDATA/Strova Backup Agent\n"
         "  terminal\n"
         "    \tRun in the console until Ctrl+C, logging to standard output; the data folder is\n"
         "    \t$LOCALAPPDATA/Strova Backup Agent too, so LOCALAPPDATA must be set\n"
         "Flags, after the mode word:\n" +
         FlagListing() +
         "  -h, -help, --help\n"
         "    \tPrint this listing (after the mode word: that mode's flags) and end\n";
}

Result<agent::AgentRunRequest> getAgentRunRequest(const std::vector<std::string>& args,
                                                  std::string_view flag_set_name, std::ostream& out) {
  agent::AgentRunRequest req;
  // Each parse error prints its text (unless asked not to), then the usage, and returns
  // kErrBadFlags wrapped with that text.
  auto fail = [&](std::string text, bool print_error) -> Error {
    if (print_error) out << text << "\n";
    out << Usage(flag_set_name);
    out.flush();
    return WrapText(kErrBadFlags, std::move(text));
  };
  // Only text flags reach this; each assignment overwrites, so a repeated flag keeps its last
  // value.
  auto set = [&](const FlagDef& f, std::string value) {
    std::string_view name = f.name;
    if (name == "reg-token") req.RegistrationToken = std::move(value);
    if (name == "reg-service") req.RegistrationHost = std::move(value);
    if (name == "encryption-key") req.EncryptionKey = std::move(value);
    if (name == "seed-path") req.SeedFile = std::move(value);
  };

  size_t i = 0;
  while (i < args.size() && !(!args[i].empty() && args[i][0] == '-')) ++i;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" or a plain word ends parsing without error, and the arguments after it are
    // ignored.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--" ends the flags
    }
    std::string_view name = std::string_view(s).substr(dashes);
    // Rejects "---x" (the name starts with '-') and "-=x" (the name is empty).
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + s, true);
    }
    std::optional<std::string> value;
    // Only the first '=' splits, so "-encryption-key=k=v" gives the value "k=v".
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    // Advanced before the lookup so that a text flag's separate value is args[i].
    ++i;
    const FlagDef* f = Find(name);
    if (f == nullptr) {
      // "h" and "help" are not in kFlags; they print only the usage, with no error line.
      if (name == "help" || name == "h") {
        (void)fail("", false);
        return kErrHelpRequested;
      }
      return fail("flag provided but not defined: -" + std::string(name), true);
    }
    // A boolean never consumes the next argument: "-clean-up false" sets true, then "false" ends
    // the parsing.
    if (f->kind == Kind::kBool) {
      if (value) {
        std::optional<bool> b = ParseBool(*value);
        if (!b) {
          return fail("invalid boolean value " + log::Quote(*value) + " for -" + std::string(name) +
                          ": parse error",
                      true);
        }
        req.CleanUp = *b;
      } else {
        req.CleanUp = true;
      }
      continue;
    }
    if (!value) {
      if (i >= args.size()) return fail("flag needs an argument: -" + std::string(name), true);
      // Taken whatever it looks like, so "-reg-token -clean-up" sets the token to "-clean-up".
      value = args[i++];
    }
    set(*f, std::move(*value));
  }
  return req;
}

std::string ShownCommandLine(const std::vector<std::string>& argv) {
  // The secret flag that `arg` spells, and where its inline value starts
  // (npos: the value is the next argument); nullptr for any other argument.
  auto secret_flag = [](std::string_view arg, size_t* value_at) -> const FlagDef* {
    // Any number of dashes: a mistyped flag may still carry the secret.
    size_t dashes = arg.find_first_not_of('-');
    // 0 means there is no leading dash; npos means the argument is empty or all dashes.
    if (dashes == 0 || dashes == std::string_view::npos) return nullptr;
    std::string_view rest = arg.substr(dashes);
    size_t eq = rest.find('=');
    const FlagDef* f = Find(rest.substr(0, eq));
    if (f == nullptr || !f->secret) return nullptr;
    *value_at = eq == std::string_view::npos ? std::string_view::npos : dashes + eq + 1;
    return f;
  };
  std::string out;
  bool hide_next = false;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) out += ' ';
    const std::string& arg = argv[i];
    // Masks the argument after a bare secret flag whatever it is, even another flag.
    if (hide_next) {
      hide_next = false;
      out += kHiddenValue;
      continue;
    }
    size_t value_at = 0;
    // i > 0 leaves the program path as it is. A bare secret flag stays visible and masks the next
    // argument; if it is last, nothing is masked.
    if (i > 0 && secret_flag(arg, &value_at) != nullptr) {
      if (value_at == std::string_view::npos) {
        hide_next = true;
        out += arg;
      } else {
        out += std::string_view(arg).substr(0, value_at);
        out += kHiddenValue;
      }
      continue;
    }
    out += arg;
  }
  return out;
}

}  // namespace strova::cmd
