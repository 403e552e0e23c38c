// Hand-written companion of the generated registration-service classes: the
// service's application status code for an asset that is not paired yet.
#pragma once

#include "core/error.h"
#include "registerrpc/register.pb.h"

namespace registerrpc {

// GetControlDeployment fails with this status code until the asset has been
// paired. Callers compare the code of a failed call with it
// (strova::CodeOf), whatever the status message says.
inline constexpr int CodeNotPaired = 1001;

// The status error the service sends for an unpaired asset.
extern const strova::Error ErrNotPaired;

}  // namespace registerrpc
