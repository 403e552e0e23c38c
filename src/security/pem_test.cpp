#include "security/pem.h"

#include <gtest/gtest.h>

namespace strova::security {
namespace {

TEST(PemTest, EncodeLayout) {
  std::string der(100, '\x5a');
  std::string text = EncodePem("RSA PUBLIC KEY", der);
  // 100 bytes are 136 Base64 characters: lines of 64, 64 and 8.
  std::string body(136, ' ');
  ASSERT_TRUE(text.starts_with("-----BEGIN RSA PUBLIC KEY-----\n"));
  ASSERT_TRUE(text.ends_with("\n-----END RSA PUBLIC KEY-----\n"));
  std::string middle = text.substr(31, text.size() - 31 - 29);
  EXPECT_EQ(middle.size(), 64 + 1 + 64 + 1 + 8 + 1u);
  EXPECT_EQ(middle[64], '\n');
  EXPECT_EQ(middle[129], '\n');
  auto block = FindFirstPemBlock(text);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->type, "RSA PUBLIC KEY");
  EXPECT_EQ(block->bytes, der);
}

TEST(PemTest, DecodeFirstBlock) {
  const std::string cert = EncodePem("CERTIFICATE", "cert-bytes");
  const std::string key = EncodePem("RSA PRIVATE KEY", "key-bytes");
  struct Case {
    std::string name;
    std::string text;
    std::string want_bytes;
    std::string want_err;
  } cases[] = {
      {"plain", key, "key-bytes", ""},
      {"text before and after", "notes\nmore notes\n" + key + "trailing", "key-bytes", ""},
      {"crlf line ends", "-----BEGIN RSA PRIVATE KEY-----\r\na2V5LWJ5dGVz\r\n"
                         "-----END RSA PRIVATE KEY-----\r\n",
       "key-bytes", ""},
      {"header lines", "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n\n"
                       "a2V5LWJ5dGVz\n-----END RSA PRIVATE KEY-----\n",
       "key-bytes", ""},
      {"malformed candidate skipped",
       "-----BEGIN RSA PRIVATE KEY-----\n!!!!\n-----END RSA PRIVATE KEY-----\n" + key, "key-bytes",
       ""},
      {"mismatched end skipped",
       "-----BEGIN RSA PRIVATE KEY-----\na2V5\n-----END OTHER-----\n" + key, "key-bytes", ""},
      {"no block", "just text\n", "", "failed to get first PEM block"},
      {"begin not at line start", "x-----BEGIN RSA PRIVATE KEY-----\na2V5\n"
                                  "-----END RSA PRIVATE KEY-----\n",
       "", "failed to get first PEM block"},
      {"empty", "", "", "failed to get first PEM block"},
      {"certificate first", cert + key, "", "unexpected PEM block type: CERTIFICATE"},
      {"type is case sensitive", EncodePem("rsa private key", "k"), "",
       "unexpected PEM block type: rsa private key"},
  };
  for (const auto& c : cases) {
    auto [block, err] = DecodeFirstPemBlock(c.text, "RSA PRIVATE KEY");
    if (c.want_err.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
      EXPECT_EQ(block.bytes, c.want_bytes) << c.name;
    } else {
      EXPECT_EQ(err.Text(), c.want_err) << c.name;
    }
  }
}

}  // namespace
}  // namespace strova::security
