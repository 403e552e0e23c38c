/*
 * Defines the error value for an unpaired asset, with CodeNotPaired as its code.
 */
#include "registerrpc/register.h"

namespace registerrpc {

const strova::Error ErrNotPaired =
    strova::Error::WithCode(CodeNotPaired, "asset has not been paired");

}  // namespace registerrpc
