#include "tree/md5.h"

// The digest's own functions, without the generic digest interface: a node
// hash digests a few dozen bytes, and the generic interface's set-up and
// dispatch cost more than the digest itself. They are deprecated only in
// favour of that interface; the algorithm and its results are the same.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

namespace strova::tree {
namespace {

MD5_CTX& ThreadContext() {
  thread_local MD5_CTX ctx;
  return ctx;
}

}  // namespace

Md5::Md5() { ok_ = MD5_Init(&ThreadContext()) == 1; }

void Md5::Update(const void* data, size_t size) {
  if (ok_ && size > 0) ok_ = MD5_Update(&ThreadContext(), data, size) == 1;
}

void Md5::UpdateUint64(uint64_t v) {
  uint8_t b[8];
  for (int i = 7; i >= 0; --i) {
    b[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  Update(b, sizeof b);
}

Md5Digest Md5::Final() {
  Md5Digest out{};
  unsigned char digest[MD5_DIGEST_LENGTH];
  if (ok_ && MD5_Final(digest, &ThreadContext()) == 1) std::copy(digest, digest + sizeof digest, out.begin());
  ok_ = false;
  return out;
}

}  // namespace strova::tree
