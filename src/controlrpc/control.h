// Hand-written companions of the generated control-service classes: the
// service's application status code for paused assets and readable enum
// names for log lines.
#pragma once

#include <string>

#include "controlrpc/control.pb.h"
#include "core/error.h"

namespace controlrpc {

// The control service fails a call with this status code while the asset's
// operations are paused. Callers compare the code of a failed call with it
// (strova::CodeOf), never the error object below.
inline constexpr int CodePaused = 1001;

// The status error the service sends for a paused asset.
extern const strova::Error ErrCodePaused;

}  // namespace controlrpc
