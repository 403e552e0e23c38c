/*
 * Tests key unwrapping against ciphertexts made here the way the control service makes them,
 * covering a good wrap, Base64 form errors and each mismatch that must end in kErrDecryption.
 */
#include "security/unwrap.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "testsupport/test_key.h"

namespace strova::security {
namespace {

using testsupport::TestKey;

// What the control service does: RSA-OAEP with the given digest and label
// under the agent's public key.
std::string Wrap(const RsaPublicKey& pub, std::string_view plain, const char* md,
                 std::string_view label) {
  // Wrap sets the same digest for the OAEP hash and MGF1, so passing SHA1 changes both and gives a
  // ciphertext the SHA-256 decrypter refuses.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pub.Get(), nullptr);
  EXPECT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx, md, nullptr), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx, md, nullptr), 1);
  // An empty label is not set at all, which yields the no-label case.
  if (!label.empty()) {
    EXPECT_GT(EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, OPENSSL_memdup(label.data(), label.size()),
                                               static_cast<int>(label.size())),
              0);
  }
  size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
  EXPECT_EQ(EVP_PKEY_encrypt(ctx, nullptr, &len, in, plain.size()), 1);
  std::vector<unsigned char> out(len);
  EXPECT_EQ(EVP_PKEY_encrypt(ctx, out.data(), &len, in, plain.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  return std::string(reinterpret_cast<char*>(out.data()), len);
}

std::string UrlB64(std::string_view data) { return Base64Encode(data, Base64Alphabet::kUrl, true); }

// The label must keep its exact length and hold only printable, non-space ASCII bytes, since a
// label that differs makes decryption fail.
TEST(UnwrapTest, LabelIsFourteenAsciiCharacters) {
  EXPECT_EQ(kKeyWrapLabel.size(), 14u);
  EXPECT_TRUE(std::all_of(kKeyWrapLabel.begin(), kKeyWrapLabel.end(),
                          [](char c) { return c > 0x20 && c < 0x7f; }));
}

TEST(UnwrapTest, UnwrapEncryptionKeyCases) {
  const std::string plain = "k3y-\xc3\xa9-material";
  const RsaPublicKey pub = TestKey().Public();
  std::string good = UrlB64(Wrap(pub, plain, "SHA256", kKeyWrapLabel));
  // An RSA ciphertext is as long as the key's modulus, so 384 bytes pins the test key's size and
  // the Base64 lengths below.
  ASSERT_EQ(Base64Decode(good, Base64Alphabet::kUrl, true).value.size(), 384u);
  // The same ciphertext in the standard alphabet; make sure it differs.
  std::string standard = Base64Encode(Base64Decode(good, Base64Alphabet::kUrl, true).value,
                                      Base64Alphabet::kStandard, true);
  // Splits the 512-character text at characters 100 and 300 with CRLF and LF, which decoding must
  // skip; the unpadded form below has 510 characters, two short of a whole four-character quantum.
  std::string broken_lines = good.substr(0, 100) + "\r\n" + good.substr(100, 200) + "\n" +
                             good.substr(300);
  // 384 bytes fill whole quanta; a text that ends mid-quantum needs padding.
  std::string unpadded = good.substr(0, good.size() - 2);

  // A second, freshly generated key that cannot open ciphertexts made for the test key.
  auto [other_key, kerr] = GenerateRsaPrivateKey();
  ASSERT_FALSE(kerr);

  struct Case {
    std::string name;
    RsaPrivateKey key;
    std::string wrapped;
    std::string want_err;  // empty: plain expected; "decrypt": kErrDecryption
  } cases[] = {
      {"good", TestKey(), good, ""},
      {"line breaks inside", TestKey(), broken_lines, ""},
      {"no key, not even base64", RsaPrivateKey(), "%%%", "key is required"},
      {"no key", RsaPrivateKey(), good, "key is required"},
      {"standard alphabet", TestKey(), standard, "illegal base64 data at input byte "},
      {"missing padding", TestKey(), unpadded, "illegal base64 data at input byte "},
      {"other label", TestKey(), UrlB64(Wrap(pub, plain, "SHA256", "another-label!")), "decrypt"},
      {"no label", TestKey(), UrlB64(Wrap(pub, plain, "SHA256", "")), "decrypt"},
      {"sha1", TestKey(), UrlB64(Wrap(pub, plain, "SHA1", kKeyWrapLabel)), "decrypt"},
      {"other key", other_key, good, "decrypt"},
      // The last byte dropped: a leading one may be zero, and a shorter
      // ciphertext of the same number still decrypts.
      {"truncated", TestKey(),
       UrlB64(Base64Decode(good, Base64Alphabet::kUrl, true).value.substr(0, 383)), "decrypt"},
  };
  // The standard alphabet differs from the URL-safe one only in '+' and '/', so without either
  // character the standard-alphabet case would decode fine and prove nothing.
  if (standard.find_first_of("+/") == std::string::npos) {
    GTEST_SKIP() << "ciphertext happened to need no '+' or '/'";
  }
  // Every case goes through UnwrapEncryptionKey, so the missing-key cases also show the key check
  // comes before Base64 decoding.
  for (const auto& c : cases) {
    auto [got, err] = UnwrapEncryptionKey(c.key, c.wrapped);
    if (c.want_err.empty()) {
      ASSERT_FALSE(err) << c.name << ": " << err.Text();
      EXPECT_EQ(got, plain) << c.name;
    } else if (c.want_err == "decrypt") {
      // Wrong label, digest, key or length must all give the one decryption error rather than
      // separate ones.
      EXPECT_TRUE(Is(err, kErrDecryption)) << c.name << ": " << err.Text();
      // A failed call carries an empty value.
      EXPECT_EQ(got, "") << c.name;
    } else {
      // A prefix match, because the decoder's message goes on with the index of the offending
      // byte.
      EXPECT_TRUE(err.Text().starts_with(c.want_err)) << c.name << ": " << err.Text();
      EXPECT_EQ(got, "") << c.name;
    }
  }
}

TEST(UnwrapTest, DecryptDataWithExplicitLabel) {
  const RsaPublicKey pub = TestKey().Public();
  auto [plain, err] = DecryptData(TestKey(), Wrap(pub, "abc", "SHA256", "x"), "x");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(plain, "abc");
  EXPECT_EQ(DecryptData(RsaPrivateKey(), "whatever", "x").err.Text(), "key is required");
}

}  // namespace
}  // namespace strova::security
