// How the runtime reports an operational failure: once to the log at ERROR
// (so the log hook forwards it) and once to the tray as an error state.
//
// A step that ended because the agent is stopping (or a runner was
// cancelled on purpose) fails with "context canceled": that is no failure,
// so it is logged at INFO and the tray's state is left alone.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "agent/status/status.h"
#include "log/log.h"

namespace strova::agent {

// The tray's text: the message, a blank, then each key and value written
// one after another without separators ("Failed to get agent ID errorboom").
std::string ErrorText(std::string_view msg, const log::Args& args);

void LogErrorArgs(status::StatusNotifier& notifier, status::State state, std::string_view msg,
                  const log::Args& args);

// Whether one of the values is an error that a cancellation caused.
bool IsCancellation(const log::Args& args);

// A failure that is logged only (no tray state): at ERROR, or at INFO when
// a cancellation caused it.
void LogFailureArgs(std::string_view msg, const log::Args& args);

template <class... A>
void LogFailure(std::string_view msg, A&&... args) {
  LogFailureArgs(msg, log::Args{log::Value(std::forward<A>(args))...});
}

template <class... A>
void LogError(status::StatusNotifier& notifier, status::State state, std::string_view msg,
              A&&... args) {
  LogErrorArgs(notifier, state, msg, log::Args{log::Value(std::forward<A>(args))...});
}

}  // namespace strova::agent
