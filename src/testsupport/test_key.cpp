/*
 * Makes one RSA key on first use; the local static's initializer runs once, even when calls come
 * concurrently.
 */
#include "testsupport/test_key.h"

#include <gtest/gtest.h>

namespace strova::testsupport {

const security::RsaPrivateKey& TestKey() {
  static const security::RsaPrivateKey key = [] {
    auto [k, err] = security::GenerateRsaPrivateKey();
    EXPECT_FALSE(err) << err.Text();
    return k;
  }();
  return key;
}

}  // namespace strova::testsupport
