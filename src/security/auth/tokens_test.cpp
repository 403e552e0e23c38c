/*
 * Tests identity-token signing, storage-token expiry, and ClientAuthenticator caching. KeyedSigner
 * gives a Signer with the test key and a 600-second lifetime. ServiceToken forges service replies
 * whose signature is never checked, so only exp and alg matter. IndependentVerifierAcceptsToken
 * writes the token, its signing input, and the public key to a temporary directory, then has the
 * openssl command and Python's jwt module verify them. The ClientAuthenticatorTest fixture wires a
 * mock Auth stub, records every identity token sent, and replays a scripted list of asset tokens,
 * so a test can count fetches and inspect signed claims.
 */
#include "security/auth/tokens.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "security/auth/jwt.h"
#include "security/authrpc/auth_mock.grpc.pb.h"
#include "core/base64.h"
#include "testsupport/files.h"
#include "testsupport/peer/test_peer.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_key.h"

namespace strova::auth {
namespace {

using ::testing::_;
using ::testing::Invoke;
using ::testing::Return;

using testsupport::TestKey;

// Encodes exactly as the code under test does: URL-safe and without padding.
std::string Seg(std::string_view s) {
  return Base64Encode(s, Base64Alphabet::kUrl, false);
}
// Any decode error is dropped and only the value is kept; it is used only on segments these tests
// built or received.
std::string UnSeg(std::string_view s) {
  return Base64Decode(s, Base64Alphabet::kUrl, false).value;
}

// A token as a service would issue it; the signature is never checked.
std::string ServiceToken(std::optional<int64_t> exp, std::string_view alg = "PS256") {
  nlohmann::json claims = {{"sub", "asset"}};
  // Leaving exp out when it is nullopt produces the expiry-less tokens that both the expiry check
  // and Authorize must treat as spent.
  if (exp) claims["exp"] = *exp;
  // The header holds only alg, so an alg other than PS256 makes the parser fail at the algorithm
  // check, before any claim is read.
  return Seg(std::string(R"({"alg":")") + std::string(alg) + R"("})") + "." + Seg(claims.dump()) +
         "." + Seg("signature");
}

// The 600-second lifetime is the exp minus iat gap that the shape tests expect; EXPECT_FALSE
// asserts that SetPrivateKey accepted the test key.
std::shared_ptr<Signer> KeyedSigner(std::string issuer = "") {
  AuthConfig config;
  config.TokenLifetime = std::chrono::seconds(600);
  config.Issuer = std::move(issuer);
  auto signer = NewSigner(config);
  EXPECT_FALSE(signer->SetPrivateKey(TestKey()));
  return signer;
}

TEST(IdentityTokenTest, ClaimsJsonLayout) {
  EXPECT_EQ(IdentityClaimsJson("asset-1", "asset-1", "control.example:443", 1700000000, 600,
                               "asset-1", "tenant<1>"),
            R"({"asset_id":"asset-1","aud":"control.example:443","exp":1700000600,)"
            R"("iat":1700000000,"iss":"asset-1","nbf":1700000000,"sub":"asset-1",)"
            R"("tenant_id":"tenant\u003c1\u003e"})");
  // Before registration the issuer is empty and left out; the tenant is always written.
  EXPECT_EQ(IdentityClaimsJson("", "a", "reg", 10, 600, "a", ""),
            R"({"asset_id":"a","aud":"reg","exp":610,"iat":10,"nbf":10,"sub":"a","tenant_id":""})");
}

TEST(IdentityTokenTest, SignedTokenShape) {
  auto signer = KeyedSigner("asset-1");
  // iat must fall between clock readings taken before and after signing, because the signer reads
  // the clock itself.
  const int64_t before = Time::Now().Unix();
  auto [token, err] = signer->CreateAssetIdentityToken("asset-1", "", "registration.example");
  ASSERT_FALSE(err) << err.Text();
  const int64_t after = Time::Now().Unix();
  size_t dot1 = token.find('.');
  size_t dot2 = token.find('.', dot1 + 1);
  EXPECT_EQ(UnSeg(token.substr(0, dot1)), R"({"alg":"PS256","typ":"JWT"})");
  auto claims = nlohmann::json::parse(UnSeg(token.substr(dot1 + 1, dot2 - dot1 - 1)));
  EXPECT_EQ(claims["aud"], "registration.example");
  EXPECT_EQ(claims["iss"], "asset-1");
  EXPECT_EQ(claims["sub"], "asset-1");
  EXPECT_EQ(claims["asset_id"], "asset-1");
  EXPECT_EQ(claims["tenant_id"], "");
  int64_t iat = claims["iat"];
  EXPECT_GE(iat, before);
  EXPECT_LE(iat, after);
  EXPECT_EQ(claims["nbf"], iat);
  EXPECT_EQ(claims["exp"], iat + 600);
  // An RSA signature is as long as the modulus, so 384 bytes ties this test to a 3072-bit test
  // key.
  EXPECT_EQ(UnSeg(token.substr(dot2 + 1)).size(), 384u);
}

// Checks the signature with tools that share no code with ours: the openssl
// command with the salt length fixed at 32, and Python's jwt module.
TEST(IdentityTokenTest, IndependentVerifierAcceptsToken) {
  auto [token, err] = KeyedSigner("asset-9")->CreateAssetIdentityToken("asset-9", "tenant-2",
                                                                       "control.example:8443");
  ASSERT_FALSE(err) << err.Text();
  testsupport::TempDir tmp("strova-jwt");
  const std::string& dir = tmp.path();
  // The last dot splits the signing input from the signature, so the input file holds exactly the
  // bytes that were signed.
  const size_t dot2 = token.rfind('.');
  // Both verifiers read the same PEM public key, made from the test key's public half.
  testsupport::WriteFile(dir + "/pub.pem", security::EncodeRsaPublicKey(TestKey().Public()));
  testsupport::WriteFile(dir + "/input", token.substr(0, dot2));
  testsupport::WriteFile(dir + "/sig", UnSeg(token.substr(dot2 + 1)));
  testsupport::WriteFile(dir + "/token", token);
  // Besides the signature, the Python check verifies aud and iss against the signed values and
  // asserts the two custom claims.
  testsupport::WriteFile(dir + "/check.py",
      "import sys, jwt\n"
      "from cryptography.hazmat.primitives.serialization import load_pem_public_key\n"
      "key = load_pem_public_key(open(sys.argv[1], 'rb').read())\n"
      "c = jwt.decode(open(sys.argv[2]).read(), key, algorithms=['PS256'],\n"
      "               audience='control.example:8443', issuer='asset-9')\n"
      "assert c['asset_id'] == 'asset-9' and c['tenant_id'] == 'tenant-2', c\n"
      "print('jwt ok')\n");

  // stderr is merged into the output so that failures show the tool's own message. rc is -1 when
  // popen fails; otherwise it is pclose's status, which is 0 only on a clean exit.
  auto run = [](const std::string& cmd) {
    std::string out;
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    char buf[512];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    int rc = p ? ::pclose(p) : -1;
    return std::make_pair(rc, out);
  };
  // These flags name the same padding, salt length and MGF1 digest that SignCompactPS256 sets, so
  // a mismatch in any of them fails verification.
  auto [rc1, out1] = run("openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt "
                         "rsa_pss_saltlen:32 -sigopt rsa_mgf1_md:sha256 -verify " + dir +
                         "/pub.pem -signature " + dir + "/sig " + dir + "/input");
  EXPECT_EQ(rc1, 0) << out1;
  // Both the exit code and the printed text are checked, so a tool that exits 0 without verifying
  // still fails.
  EXPECT_NE(out1.find("Verified OK"), std::string::npos) << out1;
  auto [rc2, out2] = run("/usr/bin/python3 " + dir + "/check.py " + dir + "/pub.pem " + dir +
                         "/token");
  EXPECT_EQ(rc2, 0) << out2;
  EXPECT_NE(out2.find("jwt ok"), std::string::npos) << out2;
}

TEST(IdentityTokenTest, SignerWithoutKey) {
  auto signer = NewSigner(AuthConfig{});
  EXPECT_EQ(signer->CreateAssetIdentityToken("a", "t", "aud").err.Text(),
            "unable to create a token, signing key is not loaded");
  // An empty key is refused with an error, and the signer stays keyless, as the repeated message
  // shows.
  EXPECT_TRUE(signer->SetPrivateKey(security::RsaPrivateKey()));
  EXPECT_EQ(signer->CreateAssetIdentityToken("a", "t", "aud").err.Text(),
            "unable to create a token, signing key is not loaded");
}

TEST(StorageTokenTest, IsTokenExpiredAt) {
  // now is half a second into 1700000000. With exp 300 seconds on, now plus 300 seconds is
  // 1700000300.5, past the limit, so it is expired; with 301 seconds, 1700000300.5 is still below
  // 1700000301.
  const Time now = Time::Unix(1700000000, 500000000);
  struct Case {
    std::string name;
    std::string token;
    bool want_expired;
    bool want_err;
  } cases[] = {
      {"301 s left", ServiceToken(1700000000 + 301), false, false},
      {"299 s left", ServiceToken(1700000000 + 299), true, false},
      {"300 s and a half second left", ServiceToken(1700000000 + 300), true, false},
      {"long past", ServiceToken(1), true, false},
      {"no exp", ServiceToken(std::nullopt), true, false},
      {"empty", "", true, true},
      {"malformed", "a.b", true, true},
      {"other algorithm", ServiceToken(1700009999, "RS256"), true, true},
  };
  // Error cases also expect expired to be true, since an unreadable token must still lead to
  // renewal.
  for (const auto& c : cases) {
    auto [expired, err] = IsTokenExpiredAt(c.token, now);
    EXPECT_EQ(expired, c.want_expired) << c.name;
    EXPECT_EQ(static_cast<bool>(err), c.want_err) << c.name << ": " << err.Text();
  }
}

TEST(StorageTokenTest, MetadataIsReplaced) {
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(60));
  CallContext with_id = AddIdentityTokenToContext(ctx, "asset-token");
  CallContext storage = AddStorageTokenToContext(with_id, "storage-token-value");
  EXPECT_EQ(storage.metadata(), (Metadata{{"storage-token", "storage-token-value"}}));
  EXPECT_EQ(with_id.metadata(), (Metadata{{"id", "asset-token"}}));
  // Only the metadata differs; the two contexts share one cancellation and deadline, so cancel()
  // affects both.
  EXPECT_EQ(storage.ctx(), ctx);  // same cancellation and deadline
  cancel();
}

// Each test gets a fresh mock stub, an empty AssetIdentity, and an authenticator with a keyed
// signer and the audience "control.example:443".
class ClientAuthenticatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stub_ = std::make_shared<authrpc::MockAuthStub>();
    identity_ = std::make_shared<AssetIdentity>();
    auth_ = NewClientAuthenticator(stub_, KeyedSigner(), identity_);
    auth_->SetAudience("control.example:443");
  }
  // Replies with the given asset tokens in turn and keeps the identity
  // tokens it was sent.
  void ReplyWith(std::vector<std::string> tokens) {
    replies_ = std::move(tokens);
    // Call n is answered with tokens[n-1], and the last token repeats once the list runs out: with
    // three tokens, the fourth call gets the third. Each identity token received is stored in
    // sent_.
    EXPECT_CALL(*stub_, Authorize(_, _, _))
        .WillRepeatedly(Invoke([this](grpc::ClientContext*, const authrpc::AuthorizeRequest& req,
                                      authrpc::AuthorizeReply* reply) {
          sent_.push_back(req.identity());
          reply->set_asset_token(replies_.at(std::min(sent_.size(), replies_.size()) - 1));
          return grpc::Status::OK;
        }));
  }

  std::shared_ptr<authrpc::MockAuthStub> stub_;
  std::shared_ptr<AssetIdentity> identity_;
  std::unique_ptr<ClientAuthenticator> auth_;
  std::vector<std::string> replies_;
  std::vector<std::string> sent_;
};

TEST_F(ClientAuthenticatorTest, NoAssetIdMakesNoCall) {
  // Times(0) shows that the asset-id check comes before any signing or RPC.
  EXPECT_CALL(*stub_, Authorize(_, _, _)).Times(0);
  auto [ctx, err] = auth_->Authorize(Background());
  EXPECT_EQ(err.Text(), "cannot create token without an AssetId");
}

TEST_F(ClientAuthenticatorTest, ReusesTokenUntilExpiry) {
  identity_->SetAssetId("asset-1");
  const int64_t now = Time::Now().Unix();
  // The reply is valid for an hour, so three Authorize calls must lead to one fetch, and each
  // context must carry that token under "id".
  ReplyWith({ServiceToken(now + 3600)});
  for (int i = 0; i < 3; ++i) {
    auto [ctx, err] = auth_->Authorize(Background());
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(ctx.metadata(), (Metadata{{"id", replies_[0]}}));
  }
  EXPECT_EQ(sent_.size(), 1u);
  auto claims = ParseUnverifiedClaims(sent_[0]).value;
  // The authenticator's audience, written as a plain string, reads back as a one-element list, and
  // sub holds the asset id.
  EXPECT_EQ(claims.aud, std::vector<std::string>{"control.example:443"});
  EXPECT_EQ(claims.sub, "asset-1");
}

TEST_F(ClientAuthenticatorTest, ExpiredOrExpiryLessTokensAreFetchedAgain) {
  identity_->SetAssetId("asset-1");
  const int64_t now = Time::Now().Unix();
  // Call 1 fetches an already expired token, call 2 refetches and gets one without exp, call 3
  // refetches and gets a valid token, and call 4 reuses it, giving three sends.
  ReplyWith({ServiceToken(now - 1), ServiceToken(std::nullopt), ServiceToken(now + 3600)});
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(auth_->Authorize(Background()).err);
  EXPECT_EQ(sent_.size(), 3u);
}

TEST_F(ClientAuthenticatorTest, UnreadableCachedTokenKeepsFailing) {
  identity_->SetAssetId("asset-1");
  // The HS256 reply is cached unread on the first call. Each later call fails parsing that cached
  // token and never fetches again, so sent_ stays at one.
  ReplyWith({ServiceToken(Time::Now().Unix() + 3600, "HS256")});
  ASSERT_FALSE(auth_->Authorize(Background()).err);  // the first one is not read
  for (int i = 0; i < 2; ++i) {
    auto [ctx, err] = auth_->Authorize(Background());
    EXPECT_TRUE(err.Text().starts_with("failed to parse token: unexpected signature algorithm"))
        << err.Text();
  }
  EXPECT_EQ(sent_.size(), 1u);
}

TEST_F(ClientAuthenticatorTest, ServiceErrorKeepsItsCode) {
  identity_->SetAssetId("asset-1");
  EXPECT_CALL(*stub_, Authorize(_, _, _))
      .WillOnce(Return(testsupport::StatusWithCode(1001, "asset has not been paired")));
  auto [ctx, err] = auth_->Authorize(Background());
  // The service's code 1001 survives both Finish and a later Wrap, and the text shows a
  // non-standard code as Code(1001).
  EXPECT_EQ(CodeOf(Wrap(err, "failed to authorize - ")), 1001);
  EXPECT_EQ(err.Text(), "rpc error: code = Code(1001) desc = asset has not been paired");
}

TEST_F(ClientAuthenticatorTest, IdentityChangesReachLaterTokens) {
  // The test builds its own signer so that its issuer can be changed. The reply is already
  // expired, so the second Authorize must sign again with the updated identity.
  auto signer = KeyedSigner();
  auth_ = NewClientAuthenticator(stub_, signer, identity_);
  auth_->SetAudience("reg.example");
  ReplyWith({ServiceToken(Time::Now().Unix() - 1)});
  identity_->SetAssetId("asset-1");
  ASSERT_FALSE(auth_->Authorize(Background()).err);
  identity_->SetAssetId("asset-2");
  identity_->SetTenantId("tenant-7");
  signer->SetIssuer("asset-2");
  ASSERT_FALSE(auth_->Authorize(Background()).err);
  ASSERT_EQ(sent_.size(), 2u);
  // Each payload is the segment between the first dot and the last dot of the identity token sent.
  auto first = nlohmann::json::parse(UnSeg(sent_[0].substr(sent_[0].find('.') + 1,
                                                           sent_[0].rfind('.') - sent_[0].find('.') - 1)));
  auto second = nlohmann::json::parse(UnSeg(sent_[1].substr(sent_[1].find('.') + 1,
                                                            sent_[1].rfind('.') - sent_[1].find('.') - 1)));
  // The first token was signed while the issuer and tenant were empty, so iss is left out and
  // tenant_id is written as an empty string.
  EXPECT_FALSE(first.contains("iss"));
  EXPECT_EQ(first["tenant_id"], "");
  EXPECT_EQ(second["iss"], "asset-2");
  EXPECT_EQ(second["asset_id"], "asset-2");
  EXPECT_EQ(second["tenant_id"], "tenant-7");
}

}  // namespace
}  // namespace strova::auth
