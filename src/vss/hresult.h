// Result codes and snapshot states of the snapshot platform as texts, and the
// error of one failed platform call.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "platform/vss/vss_api.h"

namespace strova::vss {

using HRESULT = platform::vss::HRESULT;

// The code's name and description; "UNKNOWN error with code: %d" for a code
// outside the table.
std::string HRESULTString(HRESULT hr);

// A snapshot state's name and description; "UNKNOWN VSS_SNAPSHOT_STATE
// Error Code: %d" outside 0..16.
std::string SnapshotStateString(int32_t state);

// One failed platform call: the interface and method, and its result.
struct VssError {
  std::string text;
  HRESULT hresult = 0;

  // "VSS error: <call>: <code text> (0x<code>)".
  std::string Error() const;
  strova::Error AsError() const { return strova::Error::New(Error()); }
};

}  // namespace strova::vss
