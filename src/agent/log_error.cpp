/*
 * Builds the failure report from a message and its key/value values: a cancellation among the
 * values turns it into a plain INFO record, otherwise it goes to the hooked ERROR log and, for
 * LogErrorArgs, also into the notifier's error state as flat text.
 */
#include "agent/log_error.h"

namespace strova::agent {

std::string ErrorText(std::string_view msg, const log::Args& args) {
  std::string text(msg);
  // Added even when there are no values, so "Backup failed" becomes "Backup failed " on the tray.
  text += ' ';
  for (const log::Value& v : args) {
    bool always_quote;
    text += v.Render(&always_quote);
  }
  return text;
}

bool IsCancellation(const log::Args& args) {
  for (const log::Value& v : args) {
    if (v.kind() == log::Value::Kind::Error && Is(v.ErrorValue(), kErrCanceled)) return true;
  }
  return false;
}

void LogFailureArgs(std::string_view msg, const log::Args& args) {
  // The hook forwards warnings and errors only.
  if (IsCancellation(args)) {
    log::Record(log::LevelInfo, msg, args);
  } else {
    log::HookedRecord(log::LevelError, msg, args);
  }
}

void LogErrorArgs(status::StatusNotifier& notifier, status::State state, std::string_view msg,
                  const log::Args& args) {
  if (IsCancellation(args)) {
    log::Record(log::LevelInfo, msg, args);
    return;
  }
  log::HookedRecord(log::LevelError, msg, args);
  notifier.SetError(state, ErrorText(msg, args));
}

}  // namespace strova::agent
