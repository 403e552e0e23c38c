// The RSA key of the tests of keys, key unwrapping and tokens.
#pragma once

#include "security/rsa_key.h"

namespace strova::testsupport {

// One key for the whole test program: generating a key is slow. A failed
// generation fails the running test.
const security::RsaPrivateKey& TestKey();

}  // namespace strova::testsupport
