/*
 * Reads the agent's PKCS #1 PEM into an EVP key and sets up an OAEP encryption context. It then
 * sizes the output with one encrypt call and fills it with a second. The result is returned
 * Base64-encoded, and each OpenSSL step that fails returns its own error text.
 */
#include "testsupport/devpeer/key_wrap.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>

#include "core/base64.h"
#include "security/unwrap.h"

namespace strova::testsupport {

Result<std::string> WrapKeyForAgent(std::string_view public_key_pem, std::string_view key) {
  // The memory BIO reads straight from the view's bytes, so `public_key_pem` must stay alive until
  // the key has been read.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())), BIO_free);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // PKCS #1 public keys have no non-deprecated reader of their own.
  RSA* rsa = PEM_read_bio_RSAPublicKey(bio.get(), nullptr, nullptr, nullptr);
  // A block of another PEM type or a malformed one yields null here.
  if (rsa == nullptr) return Error::New("cannot read the agent's public key");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_PKEY_new(), EVP_PKEY_free);
  // Assign hands `rsa` to `pkey`, so freeing `pkey` frees it too and no separate RSA_free is
  // needed.
  EVP_PKEY_assign_RSA(pkey.get(), rsa);
#pragma GCC diagnostic pop
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new(pkey.get(), nullptr), EVP_PKEY_CTX_free);
  // Each setter needs an initialised context, so the order matters, and the first failure stops
  // before anything is encrypted.
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) <= 0) {
    return Error::New("cannot set up the key wrap");
  }
  // The label goes into OpenSSL-allocated memory because set0 takes ownership of it on success and
  // frees it with the context.
  auto* label = static_cast<unsigned char*>(OPENSSL_malloc(security::kKeyWrapLabel.size()));
  std::memcpy(label, security::kKeyWrapLabel.data(), security::kKeyWrapLabel.size());
  if (EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), label,
                                       static_cast<int>(security::kKeyWrapLabel.size())) <= 0) {
    // On failure ownership stays here, so the label is freed by hand.
    OPENSSL_free(label);
    return Error::New("cannot set the key wrap label");
  }
  size_t out_len = 0;
  auto in = reinterpret_cast<const unsigned char*>(key.data());
  // With a null output buffer this call only writes the needed size into out_len. With
  // OAEP-SHA-256 a 2048-bit key takes at most 256 - 66 = 190 bytes of `key`; a longer key fails
  // here.
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &out_len, in, key.size()) <= 0) {
    return Error::New("cannot wrap the key");
  }
  std::string out(out_len, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &out_len, in,
                       key.size()) <= 0) {
    return Error::New("cannot wrap the key");
  }
  // The second call may report fewer bytes than the sizing call, so the string is trimmed.
  out.resize(out_len);
  return Base64Encode(out, Base64Alphabet::kUrl, true);
}

}  // namespace strova::testsupport
