/*
 * Defines the status error for a paused asset, carrying code CodePaused.
 */
#include "controlrpc/control.h"

namespace controlrpc {

const strova::Error ErrCodePaused =
    strova::Error::WithCode(CodePaused, "asset operations are paused");

}  // namespace controlrpc
