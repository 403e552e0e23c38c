/*
 * Checks decoding of good and bad input in both alphabets and both padding modes, including the
 * exact error offsets. Also checks that every byte value round-trips through encoding and
 * decoding.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

namespace strova {
namespace {

TEST(Base64Test, Decode) {
  using A = Base64Alphabet;
  struct Case {
    std::string in;
    A alphabet;
    bool pad;
    std::string want;      // when ok
    std::string want_err;  // empty when ok
  } cases[] = {
      {"", A::kUrl, true, "", ""},
      {"aGVsbG8=", A::kUrl, true, "hello", ""},
      {"aGVs\r\nbG8=", A::kUrl, true, "hello", ""},
      {"aGVsbA==", A::kUrl, true, "hell", ""},
      {"aGVsbA=\n=", A::kUrl, true, "hell", ""},
      {"-_-_", A::kUrl, true, "\xfb\xff\xbf", ""},
      {"+/+/", A::kUrl, true, "", "illegal base64 data at input byte 0"},
      {"ab+/", A::kUrl, true, "", "illegal base64 data at input byte 2"},
      {"+/+/", A::kStandard, true, "\xfb\xff\xbf", ""},
      {"-_-_", A::kStandard, true, "", "illegal base64 data at input byte 0"},
      {"aGVsbA", A::kUrl, true, "", "illegal base64 data at input byte 4"},
      {"aGVsbG8", A::kUrl, true, "", "illegal base64 data at input byte 4"},
      {"aGVsbA=", A::kUrl, true, "", "illegal base64 data at input byte 7"},
      {"aGVsb===", A::kUrl, true, "", "illegal base64 data at input byte 5"},
      {"aGVsbG8=x", A::kUrl, true, "", "illegal base64 data at input byte 8"},
      {"a===", A::kUrl, true, "", "illegal base64 data at input byte 1"},
      {"aGVsbG8 ", A::kUrl, true, "", "illegal base64 data at input byte 7"},
      {"aGVsbA", A::kUrl, false, "hell", ""},
      {"aGVsbG8", A::kUrl, false, "hello", ""},
      {"aGVsbG8=", A::kUrl, false, "", "illegal base64 data at input byte 7"},
      {"aGVsb", A::kUrl, false, "", "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    auto [got, err] = Base64Decode(c.in, c.alphabet, c.pad);
    if (c.want_err.empty()) {
      EXPECT_FALSE(err) << c.in << ": " << err.Text();
      EXPECT_EQ(got, c.want) << c.in;
    } else {
      EXPECT_EQ(err.Text(), c.want_err) << c.in;
    }
  }
}

TEST(Base64Test, EncodeRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (size_t n = 0; n < 8; ++n) {
    // Prefixing 0 to 7 bytes moves all 256 byte values through every position of a quantum and
    // covers each length modulo 3.
    std::string data = all.substr(200, n) + all;
    for (auto a : {Base64Alphabet::kStandard, Base64Alphabet::kUrl}) {
      for (bool pad : {true, false}) {
        std::string text = Base64Encode(data, a, pad);
        if (!pad) {
          // Unpadded output must hold no '=' at all, whatever the remainder.
          EXPECT_EQ(text.find('='), std::string::npos);
        }
        auto [back, err] = Base64Decode(text, a, pad);
        ASSERT_FALSE(err) << err.Text();
        EXPECT_EQ(back, data);
      }
    }
  }
  EXPECT_EQ(Base64Encode("hell", Base64Alphabet::kUrl, true), "aGVsbA==");
  // Two bytes without padding give three symbols and no '='.
  EXPECT_EQ(Base64Encode("\xfb\xff", Base64Alphabet::kUrl, false), "-_8");
}

}  // namespace
}  // namespace strova
