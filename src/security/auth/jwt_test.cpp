/*
 * Runs a table test of ParseUnverifiedClaims over hand-built tokens. Seg and Token encode any text
 * as unpadded URL-safe segments, so the cases can pair any header with any payload and a dummy
 * signature. Success cases check the parsed exp and aud. Failure cases match the error only by its
 * prefix.
 */
#include "security/auth/jwt.h"

#include <gtest/gtest.h>

#include "core/base64.h"

namespace strova::auth {
namespace {

std::string Seg(std::string_view s) {
  return Base64Encode(s, Base64Alphabet::kUrl, false);
}

// The signature defaults to "sig" because the parser only decodes it and never checks it.
std::string Token(std::string_view header, std::string_view payload, std::string_view sig = "sig") {
  return Seg(header) + "." + Seg(payload) + "." + Seg(sig);
}

// This is the same header text that the Signer writes into its own tokens.
constexpr std::string_view kPS256 = R"({"alg":"PS256","typ":"JWT"})";

TEST(JwtTest, ParseUnverifiedClaims) {
  struct Case {
    std::string name;
    std::string token;
    std::string want_err;  // prefix; empty when the claims are read
    std::optional<int64_t> want_exp;
    std::vector<std::string> want_aud;
  } cases[] = {
      {"integer exp", Token(kPS256, R"({"exp":1700000000,"sub":"a"})"), "", 1700000000, {}},
      {"fractional exp is cut", Token(kPS256, R"({"exp":1700000000.9})"), "", 1700000000, {}},
      {"no exp", Token(kPS256, R"({"sub":"a"})"), "", std::nullopt, {}},
      {"audience text", Token(kPS256, R"({"aud":"host:443"})"), "", std::nullopt, {"host:443"}},
      {"audience list", Token(kPS256, R"({"aud":["a","b"]})"), "", std::nullopt, {"a", "b"}},
      {"padded segments", Seg(kPS256) + "==." + Seg(R"({"exp":5})") + "." + Seg("s"), "", 5, {}},
      {"other algorithm", Token(R"({"alg":"HS256"})", R"({"exp":1})"),
       "failed to parse token: unexpected signature algorithm \"HS256\"", std::nullopt, {}},
      {"no algorithm", Token(R"({"typ":"JWT"})", R"({"exp":1})"), "failed to parse token",
       std::nullopt, {}},
      {"two parts", Seg(kPS256) + "." + Seg("{}"), "failed to parse token: compact JWS",
       std::nullopt, {}},
      {"four parts", Token(kPS256, "{}") + ".x", "failed to parse token: compact JWS",
       std::nullopt, {}},
      {"empty", "", "failed to parse token", std::nullopt, {}},
      {"bad base64", "@@." + Seg("{}") + ".x", "failed to parse token: illegal base64",
       std::nullopt, {}},
      {"header not json", Token("nope", "{}"), "failed to parse token", std::nullopt, {}},
      {"payload not an object", Token(kPS256, "[1]"), "failed to read token claims",
       std::nullopt, {}},
      {"exp of wrong type", Token(kPS256, R"({"exp":"soon"})"), "failed to read token claims",
       std::nullopt, {}},
      {"aud of wrong type", Token(kPS256, R"({"aud":7})"), "failed to read token claims",
       std::nullopt, {}},
  };
  // Each case runs independently; the case name goes into every failure message to show which row
  // broke.
  for (const auto& c : cases) {
    auto [claims, err] = ParseUnverifiedClaims(c.token);
    // An empty want_err selects the success path, and ASSERT stops the whole test at the first
    // unexpected parse error.
    if (c.want_err.empty()) {
      ASSERT_FALSE(err) << c.name << ": " << err.Text();
      EXPECT_EQ(claims.exp, c.want_exp) << c.name;
      EXPECT_EQ(claims.aud, c.want_aud) << c.name;
    } else {
      // Only the stable prefix of the message is pinned; for example, the bad-base64 case relies
      // on the decoder's "illegal base64" wording.
      EXPECT_TRUE(err.Text().starts_with(c.want_err)) << c.name << ": " << err.Text();
    }
  }
}

}  // namespace
}  // namespace strova::auth
