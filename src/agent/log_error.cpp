#include "agent/log_error.h"

namespace strova::agent {

std::string ErrorText(std::string_view msg, const log::Args& args) {
  std::string text(msg);
  text += ' ';
  for (const log::Value& v : args) {
    bool always_quote;
    text += v.Render(&always_quote);
  }
  return text;
}

void LogErrorArgs(status::StatusNotifier& notifier, status::State state, std::string_view msg,
                  const log::Args& args) {
  log::HookedRecord(log::LevelError, msg, args);
  notifier.SetError(state, ErrorText(msg, args));
}

}  // namespace strova::agent
