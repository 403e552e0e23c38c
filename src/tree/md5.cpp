#include "tree/md5.h"

// The digest's own functions, without the generic digest interface: a node
// hash digests a few dozen bytes, and the generic interface's set-up and
// dispatch cost more than the digest itself. They are deprecated only in
// favour of that interface; the algorithm and its results are the same.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include <algorithm>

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

Md5Digest Md5Of16Bytes(const uint8_t* bytes) {
  MD5_CTX ctx;
  MD5_Init(&ctx);
  // The message, the 0x80 end marker, zeros, and the message length in bits
  // (128) as a little-endian 64-bit number at the block's end.
  unsigned char block[MD5_CBLOCK] = {};
  std::copy(bytes, bytes + 16, block);
  block[16] = 0x80;
  block[MD5_CBLOCK - 8] = 128;
  MD5_Transform(&ctx, block);
  Md5Digest out{};
  const MD5_LONG words[4] = {ctx.A, ctx.B, ctx.C, ctx.D};
  for (int w = 0; w < 4; ++w) {
    for (int b = 0; b < 4; ++b) out[static_cast<size_t>(w * 4 + b)] = static_cast<uint8_t>(words[w] >> (8 * b));
  }
  return out;
}

}  // namespace strova::tree
