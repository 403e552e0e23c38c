#include "sinkkit/handoff.h"

namespace strova::sinkkit {

const Error ErrHandoffClosed = Error::New("hand-off closed");

}  // namespace strova::sinkkit
