#include "security/rsa_key.h"

#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "security/pem.h"
#include "testsupport/test_key.h"

namespace strova::security {
namespace {

using testsupport::TestKey;

std::string Pkcs8Der(EVP_PKEY* pkey) {
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(pkey, OSSL_KEYMGMT_SELECT_KEYPAIR, "DER",
                                                        "PrivateKeyInfo", nullptr);
  unsigned char* data = nullptr;
  size_t len = 0;
  EXPECT_EQ(OSSL_ENCODER_to_data(ctx, &data, &len), 1);
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  OSSL_ENCODER_CTX_free(ctx);
  return out;
}

TEST(RsaKeyTest, GeneratedKeyShape) {
  const RsaPrivateKey& key = TestKey();
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(key.Bits(), 3072);
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key.Get(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);
  EXPECT_EQ(key.Public().Bits(), 3072);
}

TEST(RsaKeyTest, PrivateKeyTextRoundTrips) {
  std::string text = EncodeRsaPrivateKey(TestKey());
  ASSERT_TRUE(text.starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  ASSERT_TRUE(text.ends_with("-----END RSA PRIVATE KEY-----\n"));
  // Every Base64 line but the last is 64 characters long.
  size_t start = text.find('\n') + 1;
  size_t end = text.rfind("-----END");
  std::string body = text.substr(start, end - start);
  for (size_t pos = 0; pos < body.size();) {
    size_t nl = body.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    if (body.find('\n', nl + 1) != std::string::npos) {
      EXPECT_EQ(nl - pos, 64u);
    }
    pos = nl + 1;
  }
  auto [back, err] = DecodeRsaPrivateKey(text);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(back == TestKey());
  EXPECT_EQ(EncodeRsaPrivateKey(back), text);
}

TEST(RsaKeyTest, PublicKeyIsBarePkcs1) {
  std::string text = EncodeRsaPublicKey(TestKey().Public());
  auto [block, err] = DecodeFirstPemBlock(text, "RSA PUBLIC KEY");
  ASSERT_FALSE(err) << err.Text();
  const std::string& der = block.bytes;
  // SEQUENCE { INTEGER modulus, INTEGER 65537 }: the outer sequence starts with
  // the modulus directly, not with an AlgorithmIdentifier sequence.
  ASSERT_GT(der.size(), 390u);
  EXPECT_EQ(static_cast<uint8_t>(der[0]), 0x30);
  EXPECT_EQ(static_cast<uint8_t>(der[4]), 0x02);  // INTEGER after 0x30 0x82 len len
  EXPECT_TRUE(der.ends_with(std::string("\x02\x03\x01\x00\x01", 5)));
  EXPECT_EQ(der.size(), 4 + 4 + 385 + 5u);
}

TEST(RsaKeyTest, DecodeRsaPrivateKeyCases) {
  std::string pkcs1 = EncodeRsaPrivateKey(TestKey());
  std::string pkcs8 = EncodePem("PRIVATE KEY", Pkcs8Der(TestKey().Get()));
  EVP_PKEY* ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  ASSERT_NE(ec, nullptr);
  std::string ec_pkcs8 = EncodePem("PRIVATE KEY", Pkcs8Der(ec));
  EVP_PKEY_free(ec);
  std::string cert = EncodePem("CERTIFICATE", "not really a certificate");
  std::string pkcs1_der = RsaPrivateKeyDer(TestKey());

  struct Case {
    std::string name;
    std::string text;
    bool want_key;
    std::string want_err;  // exact text, or a prefix when ending in '*'
  } cases[] = {
      {"pkcs1", pkcs1, true, ""},
      {"pkcs1 after notes", "comment line\n" + pkcs1, true, ""},
      {"pkcs8 rsa", pkcs8, true, ""},
      {"pkcs8 elliptic curve", ec_pkcs8, false, "decoded private key is not RSA"},
      {"no block", "no key here", false, "failed to get first PEM block"},
      {"certificate first", cert + pkcs1, false, "unexpected PEM block type: CERTIFICATE"},
      {"damaged pkcs1 does not fall back", EncodePem("RSA PRIVATE KEY", "garbage") + pkcs8, false,
       "failed to parse PKCS #1 private key"},
      {"pkcs1 with trailing bytes", EncodePem("RSA PRIVATE KEY", pkcs1_der + "xx"), false,
       "trailing data after PKCS #1 private key"},
      {"damaged pkcs8", EncodePem("PRIVATE KEY", "garbage"), false,
       "failed to parse PKCS #8 private key"},
      {"public key block", EncodeRsaPublicKey(TestKey().Public()), false,
       "unexpected PEM block type: RSA PUBLIC KEY"},
  };
  for (const auto& c : cases) {
    auto [key, err] = DecodeRsaPrivateKey(c.text);
    if (c.want_key) {
      ASSERT_FALSE(err) << c.name << ": " << err.Text();
      EXPECT_TRUE(key == TestKey()) << c.name;
    } else {
      EXPECT_TRUE(key.empty()) << c.name;
      EXPECT_EQ(err.Text(), c.want_err) << c.name;
    }
  }
}

TEST(RsaKeyTest, EqualityTellsKeysApart) {
  auto [other, err] = GenerateRsaPrivateKey();
  ASSERT_FALSE(err);
  EXPECT_FALSE(other == TestKey());
  EXPECT_FALSE(other.Public() == TestKey().Public());
  EXPECT_TRUE(TestKey().Public() == TestKey().Public());
  EXPECT_TRUE(RsaPrivateKey() == RsaPrivateKey());
  EXPECT_FALSE(RsaPrivateKey() == TestKey());
}

}  // namespace
}  // namespace strova::security
