/*
 * Defines the shared error that closed Handoff objects return from Send and Recv.
 */
#include "sinkkit/handoff.h"

namespace strova::sinkkit {

const Error kErrHandoffClosed = Error::New("hand-off closed");

}  // namespace strova::sinkkit
