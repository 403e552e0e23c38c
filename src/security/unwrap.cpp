/*
 * Decrypts RSA-OAEP ciphertext with SHA-256 for both the OAEP and MGF1 hashes, and unwraps keys by
 * decoding padded URL-safe Base64 and decrypting under the fixed key-wrap label; every OpenSSL
 * failure becomes kErrDecryption.
 */
#include "security/unwrap.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <vector>

#include "core/base64.h"

namespace strova::security {

const Error kErrDecryption = Error::New("crypto/rsa: decryption error");

Result<std::string> DecryptData(const RsaPrivateKey& key, std::string_view ciphertext,
                                std::string_view label) {
  if (key.empty()) return Error::New("key is required");
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.Get(), nullptr);
  if (ctx == nullptr) {
    ERR_clear_error();
    return kErrDecryption;
  }
  std::string out;
  // The chain stops at the first setting that fails; both hashes are pinned to SHA-256, so a
  // ciphertext made with another digest fails to decrypt.
  bool ok = EVP_PKEY_decrypt_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
            EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx, "SHA256", nullptr) == 1 &&
            EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx, "SHA256", nullptr) == 1;
  if (ok && !label.empty()) {
    // The context takes ownership of the label buffer.
    void* copy = OPENSSL_memdup(label.data(), label.size());
    ok = copy != nullptr &&
         EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, copy, static_cast<int>(label.size())) > 0;
    // On failure the context did not take the copy, so it is freed here.
    if (!ok) OPENSSL_free(copy);
  }
  const auto* in = reinterpret_cast<const unsigned char*>(ciphertext.data());
  size_t out_len = 0;
  // A first call with no output buffer reports the needed size; the second call lowers out_len to
  // the real plaintext length.
  if (ok) ok = EVP_PKEY_decrypt(ctx, nullptr, &out_len, in, ciphertext.size()) == 1;
  if (ok) {
    std::vector<unsigned char> buf(out_len);
    ok = EVP_PKEY_decrypt(ctx, buf.data(), &out_len, in, ciphertext.size()) == 1;
    if (ok) out.assign(reinterpret_cast<const char*>(buf.data()), out_len);
    OPENSSL_cleanse(buf.data(), buf.size());
  }
  EVP_PKEY_CTX_free(ctx);
  // Clearing the queue keeps OpenSSL errors from reaching later callers, which see only
  // kErrDecryption.
  ERR_clear_error();
  if (!ok) return kErrDecryption;
  return out;
}

Result<std::string> UnwrapEncryptionKey(const RsaPrivateKey& key, std::string_view wrapped) {
  if (key.empty()) return Error::New("key is required");
  auto [ciphertext, err] = Base64Decode(wrapped, Base64Alphabet::kUrl, true);
  if (err) return err;
  auto [plain, derr] = DecryptData(key, ciphertext, kKeyWrapLabel);
  if (derr) return derr;
  return plain;
}

}  // namespace strova::security
