/*
 * Computes MD5 with OpenSSL's one-shot EVP_Digest and hex-encodes it, plus a checked form
 * reporting failure as an error.
 */
#include "sinkkit/compute_hash.h"

#include <openssl/evp.h>

#include "core/text.h"

namespace strova::sinkkit {

std::string Md5Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr) != 1) return {};
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

namespace detail {
Result<std::string> CheckedMd5Hex(std::string_view data) {
  std::string h = Md5Hex(data);
  // An empty text can only mean the digest failed, since a successful MD5 gives 16 bytes and so 32
  // hex digits.
  if (h.empty()) return Error::New("failed to compute MD5");
  return h;
}
}  // namespace detail

}  // namespace strova::sinkkit
