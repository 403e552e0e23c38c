// How the runtime reports an operational failure: once to the log at ERROR
// (so the log hook forwards it) and once to the tray as an error state.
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

template <class... A>
void LogError(status::StatusNotifier& notifier, status::State state, std::string_view msg,
              A&&... args) {
  LogErrorArgs(notifier, state, msg, log::Args{log::Value(std::forward<A>(args))...});
}

}  // namespace strova::agent
