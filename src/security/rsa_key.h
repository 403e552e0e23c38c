// The agent's RSA key pair: generation, PEM text in the PKCS #1 forms, and
// reading the private key back.
//
// Private key text: one "RSA PRIVATE KEY" PEM block holding the PKCS #1
// RSAPrivateKey DER. Public key text: one "RSA PUBLIC KEY" block holding the
// bare PKCS #1 RSAPublicKey (modulus and exponent, no SubjectPublicKeyInfo).
// Reading also accepts a PKCS #8 "PRIVATE KEY" block that holds an RSA key.
//
// Keys are immutable and cheap to copy (shared OpenSSL handles); every
// function here is safe to call from any thread.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace strova::security {

inline constexpr int kRsaKeyBits = 3072;

class RsaPublicKey {
 public:
  RsaPublicKey() = default;
  explicit RsaPublicKey(std::shared_ptr<EVP_PKEY> pkey) : pkey_(std::move(pkey)) {}

  bool empty() const { return pkey_ == nullptr; }
  EVP_PKEY* Get() const { return pkey_.get(); }
  int Bits() const;

  friend bool operator==(const RsaPublicKey& a, const RsaPublicKey& b);

 private:
  std::shared_ptr<EVP_PKEY> pkey_;
};

class RsaPrivateKey {
 public:
  RsaPrivateKey() = default;
  explicit RsaPrivateKey(std::shared_ptr<EVP_PKEY> pkey) : pkey_(std::move(pkey)) {}

  bool empty() const { return pkey_ == nullptr; }
  EVP_PKEY* Get() const { return pkey_.get(); }
  int Bits() const;
  // The public half, as a key that holds no private material.
  RsaPublicKey Public() const;

  friend bool operator==(const RsaPrivateKey& a, const RsaPrivateKey& b);

 private:
  std::shared_ptr<EVP_PKEY> pkey_;
};

// A new 3072-bit key with public exponent 65537 from the system's secure
// random source.
Result<RsaPrivateKey> GenerateRsaPrivateKey();

std::string EncodeRsaPrivateKey(const RsaPrivateKey& key);
std::string EncodeRsaPublicKey(const RsaPublicKey& key);

// Reads the key from the first PEM block of the text: "RSA PRIVATE KEY"
// (PKCS #1) or "PRIVATE KEY" (PKCS #8, RSA only). A damaged PKCS #1 block
// fails with the parser's error; a PKCS #8 key of another algorithm fails
// with "decoded private key is not RSA"; otherwise the error tells why no
// "PRIVATE KEY" block was found.
Result<RsaPrivateKey> DecodeRsaPrivateKey(std::string_view text);

// The DER forms behind the PEM texts.
std::string RsaPrivateKeyDer(const RsaPrivateKey& key);
std::string RsaPublicKeyDer(const RsaPublicKey& key);

// The text of the oldest error on this thread's OpenSSL error queue, which it
// empties; `fallback` when the queue is empty.
std::string TakeOpensslError(std::string_view fallback);

}  // namespace strova::security
