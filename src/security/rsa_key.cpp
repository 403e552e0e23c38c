#include "security/rsa_key.h"

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "security/pem.h"

namespace strova::security {
namespace {

std::shared_ptr<EVP_PKEY> Own(EVP_PKEY* p) { return std::shared_ptr<EVP_PKEY>(p, EVP_PKEY_free); }

// The DER of `pkey` in the given selection and structure ("type-specific" is
// PKCS #1 for RSA); empty on failure.
std::string ToDer(EVP_PKEY* pkey, int selection, const char* structure) {
  if (pkey == nullptr) return {};
  OSSL_ENCODER_CTX* ctx =
      OSSL_ENCODER_CTX_new_for_pkey(pkey, selection, "DER", structure, nullptr);
  if (ctx == nullptr) return {};
  unsigned char* data = nullptr;
  size_t len = 0;
  std::string out;
  if (OSSL_ENCODER_CTX_get_num_encoders(ctx) > 0 && OSSL_ENCODER_to_data(ctx, &data, &len) == 1) {
    out.assign(reinterpret_cast<const char*>(data), len);
  }
  OPENSSL_free(data);
  OSSL_ENCODER_CTX_free(ctx);
  ERR_clear_error();
  return out;
}

// Parses DER of the given structure and key type (null: any type). The whole
// input must be one structure.
Result<std::shared_ptr<EVP_PKEY>> FromDer(std::string_view der, const char* structure,
                                          const char* keytype, int selection,
                                          std::string_view what) {
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* ctx =
      OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, keytype, selection, nullptr, nullptr);
  if (ctx == nullptr) return Error::New(TakeOpensslError("no decoder for " + std::string(what)));
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t len = der.size();
  int ok = OSSL_DECODER_from_data(ctx, &p, &len);
  OSSL_DECODER_CTX_free(ctx);
  if (ok != 1 || pkey == nullptr) {
    EVP_PKEY_free(pkey);
    ERR_clear_error();
    return Error::New("failed to parse " + std::string(what));
  }
  ERR_clear_error();
  auto owned = Own(pkey);
  if (len != 0) return Error::New("trailing data after " + std::string(what));
  return owned;
}

}  // namespace

std::string TakeOpensslError(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(fallback) + ": " + buf;
}

int RsaPublicKey::Bits() const { return pkey_ ? EVP_PKEY_get_bits(pkey_.get()) : 0; }
int RsaPrivateKey::Bits() const { return pkey_ ? EVP_PKEY_get_bits(pkey_.get()) : 0; }

bool operator==(const RsaPublicKey& a, const RsaPublicKey& b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty();
  return EVP_PKEY_eq(a.Get(), b.Get()) == 1;
}

bool operator==(const RsaPrivateKey& a, const RsaPrivateKey& b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty();
  // EVP_PKEY_eq compares the public components; the private DER settles the rest.
  return EVP_PKEY_eq(a.Get(), b.Get()) == 1 && RsaPrivateKeyDer(a) == RsaPrivateKeyDer(b);
}

RsaPublicKey RsaPrivateKey::Public() const {
  std::string der = ToDer(pkey_.get(), OSSL_KEYMGMT_SELECT_PUBLIC_KEY, "type-specific");
  if (der.empty()) return RsaPublicKey();
  auto [pub, err] =
      FromDer(der, "type-specific", "RSA", OSSL_KEYMGMT_SELECT_PUBLIC_KEY, "RSA public key");
  if (err) return RsaPublicKey();
  return RsaPublicKey(std::move(pub));
}

Result<RsaPrivateKey> GenerateRsaPrivateKey() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  if (ctx == nullptr) return Error::New(TakeOpensslError("failed to set up RSA key generation"));
  EVP_PKEY* pkey = nullptr;
  unsigned int bits = kRsaKeyBits;
  unsigned int primes = 2;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_BITS, &bits),
      OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_PRIMES, &primes),
      OSSL_PARAM_construct_end(),
  };
  // The default public exponent is 65537.
  bool ok = EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_params(ctx, params) == 1 &&
            EVP_PKEY_generate(ctx, &pkey) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) {
    EVP_PKEY_free(pkey);
    return Error::New(TakeOpensslError("failed to generate RSA key"));
  }
  return RsaPrivateKey(Own(pkey));
}

std::string RsaPrivateKeyDer(const RsaPrivateKey& key) {
  return ToDer(key.Get(), OSSL_KEYMGMT_SELECT_KEYPAIR, "type-specific");
}

std::string RsaPublicKeyDer(const RsaPublicKey& key) {
  return ToDer(key.Get(), OSSL_KEYMGMT_SELECT_PUBLIC_KEY, "type-specific");
}

std::string EncodeRsaPrivateKey(const RsaPrivateKey& key) {
  return EncodePem("RSA PRIVATE KEY", RsaPrivateKeyDer(key));
}

std::string EncodeRsaPublicKey(const RsaPublicKey& key) {
  return EncodePem("RSA PUBLIC KEY", RsaPublicKeyDer(key));
}

Result<RsaPrivateKey> DecodeRsaPrivateKey(std::string_view text) {
  if (auto [block, err] = DecodeFirstPemBlock(text, "RSA PRIVATE KEY"); !err) {
    auto [pkey, perr] = FromDer(block.bytes, "type-specific", "RSA", OSSL_KEYMGMT_SELECT_KEYPAIR,
                                "PKCS #1 private key");
    if (perr) return perr;
    return RsaPrivateKey(std::move(pkey));
  }
  auto [block, err] = DecodeFirstPemBlock(text, "PRIVATE KEY");
  if (err) return err;
  auto [pkey, perr] = FromDer(block.bytes, "PrivateKeyInfo", nullptr, OSSL_KEYMGMT_SELECT_KEYPAIR,
                              "PKCS #8 private key");
  if (perr) return perr;
  // RSA-PSS keys have their own type and are not accepted either.
  if (EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_RSA) {
    return Error::New("decoded private key is not RSA");
  }
  return RsaPrivateKey(std::move(pkey));
}

}  // namespace strova::security
