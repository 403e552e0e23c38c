#include "tree/md5.h"

#include <openssl/evp.h>

#include <memory>

namespace strova::tree {
namespace {

const EVP_MD* Md5Algorithm() {
  // Fetched once: an implicit fetch per digest costs more than the digest.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

EVP_MD_CTX* ThreadContext() {
  thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  return ctx.get();
}

}  // namespace

Md5::Md5() {
  EVP_MD_CTX* c = ThreadContext();
  const EVP_MD* md = Md5Algorithm();
  ok_ = c != nullptr && md != nullptr && EVP_DigestInit_ex2(c, md, nullptr) == 1;
}

void Md5::Update(const void* data, size_t size) {
  if (ok_ && size > 0) ok_ = EVP_DigestUpdate(ThreadContext(), data, size) == 1;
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
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (ok_ && EVP_DigestFinal_ex(ThreadContext(), digest, &len) == 1 && len == out.size()) {
    std::copy(digest, digest + len, out.begin());
  }
  ok_ = false;
  return out;
}

}  // namespace strova::tree
