/*
 * Builds and reads compact JWS tokens. SignCompactPS256 joins the unpadded URL-safe Base64 of the
 * header and the payload with a dot, signs exactly those bytes with RSA-PSS through OpenSSL, and
 * appends the encoded signature. ParseUnverifiedClaims goes the other way. It splits a token at
 * exactly two dots, decodes all three segments, accepts only the PS256 algorithm, and then fills
 * RegisteredClaims through ReadString and ReadDate. Both helpers leave a field untouched when its
 * member is absent or null.
 */
#include "security/auth/jwt.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/base64.h"

namespace strova::auth {
namespace {


// Padding is always left off, because compact JWS segments carry no '='.
std::string B64(std::string_view data) { return Base64Encode(data, Base64Alphabet::kUrl, false); }

// Every trailing '=' is removed, however many there are, so a padded and an unpadded segment
// decode to the same bytes; an '=' anywhere else is left for the decoder to reject.
Result<std::string> UnB64(std::string_view segment) {
  // Tolerate padding that some issuers leave on.
  while (!segment.empty() && segment.back() == '=') segment.remove_suffix(1);
  return Base64Decode(segment, Base64Alphabet::kUrl, false);
}

// Header and structure failures carry this prefix, and payload failures carry the ClaimsError
// prefix; callers and tests tell the two apart by prefix alone.
Error ParseError(std::string_view why) { return Error::New("failed to parse token: " + std::string(why)); }
Error ClaimsError(std::string_view why) {
  return Error::New("failed to read token claims: " + std::string(why));
}

// A NumericDate: a JSON number of seconds (fractions are cut), or absent/null.
Error ReadDate(const nlohmann::json& claims, const char* name, std::optional<int64_t>* out) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return Error();
  // Integers are taken as they are; booleans are not number_integer in nlohmann, so they fall
  // through to the "is not a number" error.
  if (it->is_number_integer()) {
    *out = it->get<int64_t>();
    return Error();
  }
  if (it->is_number_float()) {
    double v = it->get<double>();
    // The 9.2e18 bound keeps the cast below the int64 maximum (about 9.22e18), and the cast
    // truncates towards zero: 1700000000.9 gives 1700000000, and -0.5 gives 0.
    if (!std::isfinite(v) || std::fabs(v) > 9.2e18) return ClaimsError(std::string(name) + " is out of range");
    *out = static_cast<int64_t>(v);
    return Error();
  }
  return ClaimsError(std::string(name) + " is not a number");
}

// Uses the same absent-or-null rule as ReadDate; any other non-string value, a number included, is
// an error.
Error ReadString(const nlohmann::json& claims, const char* name, std::string* out) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return Error();
  if (!it->is_string()) return ClaimsError(std::string(name) + " is not a string");
  *out = it->get<std::string>();
  return Error();
}

}  // namespace

Result<std::string> SignCompactPS256(const security::RsaPrivateKey& key,
                                     std::string_view header_json, std::string_view payload_json) {
  // An empty key is refused before any OpenSSL state is allocated, so this path needs no cleanup.
  if (key.empty()) return Error::New("no signing key");
  std::string input = B64(header_json);
  input.push_back('.');
  input.append(B64(payload_json));

  // EVP_DigestSignInit_ex points pctx at a context owned by md, so freeing md releases both; pctx
  // must never be freed on its own.
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  size_t sig_len = 0;
  std::string sig;
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  // The && chain stops at the first failing step. The salt is 32 bytes, the SHA-256 digest length,
  // and MGF1 also uses SHA-256. The first EVP_DigestSign passes a null buffer only to learn the
  // maximum signature length.
  bool ok = md != nullptr &&
            EVP_DigestSignInit_ex(md, &pctx, "SHA256", nullptr, nullptr, key.Get(), nullptr) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) == 1 &&
            EVP_PKEY_CTX_set_rsa_mgf1_md_name(pctx, "SHA256", nullptr) == 1 &&
            EVP_DigestSign(md, nullptr, &sig_len, data, input.size()) == 1;
  if (ok) {
    sig.resize(sig_len);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &sig_len, data,
                        input.size()) == 1;
    // The second resize trims sig to the length actually written, which can be less than the
    // maximum reported earlier.
    sig.resize(sig_len);
  }
  // md is freed on both the success path and the failure path before either return.
  EVP_MD_CTX_free(md);
  if (!ok) return Error::New(security::TakeOpensslError("failed to sign token"));
  // Clears OpenSSL's per-thread error queue on success, so no entries from these calls linger into
  // a later error report.
  ERR_clear_error();
  input.push_back('.');
  input.append(B64(sig));
  return input;
}

// A token must hold exactly two dots. With "a.b", first is 1 and second is npos, so it fails. With
// "h.p.s.x", a third dot is found, so it fails. An empty token fails because first is npos.
Result<RegisteredClaims> ParseUnverifiedClaims(std::string_view token) {
  size_t first = token.find('.');
  size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return ParseError("compact JWS format must have three parts");
  }
  // The signature segment is decoded only to check that it is valid Base64; its bytes are not used
  // afterwards.
  auto [header_text, herr] = UnB64(token.substr(0, first));
  if (herr) return ParseError(herr.Text());
  auto [payload, perr] = UnB64(token.substr(first + 1, second - first - 1));
  if (perr) return ParseError(perr.Text());
  auto [signature, serr] = UnB64(token.substr(second + 1));
  if (serr) return ParseError(serr.Text());

  // With exceptions disabled, bad JSON yields a discarded value instead of throwing.
  nlohmann::json header = nlohmann::json::parse(header_text, nullptr, false);
  if (header.is_discarded() || !header.is_object()) return ParseError("header is not a JSON object");
  auto alg = header.find("alg");
  if (alg == header.end() || !alg->is_string()) return ParseError("header names no algorithm");
  // The match is exact and case-sensitive; "ps256" or "RS256" fail here with the name quoted in
  // the message.
  if (alg->get<std::string>() != "PS256") {
    return ParseError("unexpected signature algorithm \"" + alg->get<std::string>() +
                      "\"; expected [\"PS256\"]");
  }

  nlohmann::json claims = nlohmann::json::parse(payload, nullptr, false);
  if (claims.is_discarded() || !claims.is_object()) return ClaimsError("payload is not a JSON object");
  RegisteredClaims out;
  // All six reads run while the braced list is built, in order from left to right, and only then
  // does the loop check them; the first error in list order is returned, so an iss error wins over
  // an exp error.
  for (Error err : {ReadString(claims, "iss", &out.iss), ReadString(claims, "sub", &out.sub),
                    ReadString(claims, "jti", &out.jti), ReadDate(claims, "exp", &out.exp),
                    ReadDate(claims, "nbf", &out.nbf), ReadDate(claims, "iat", &out.iat)}) {
    if (err) return err;
  }
  // A string aud becomes a one-element list, and an array must hold only strings; an absent or
  // null aud leaves the list empty.
  if (auto aud = claims.find("aud"); aud != claims.end() && !aud->is_null()) {
    if (aud->is_string()) {
      out.aud.push_back(aud->get<std::string>());
    } else if (aud->is_array()) {
      for (const auto& a : *aud) {
        if (!a.is_string()) return ClaimsError("aud is not a list of strings");
        out.aud.push_back(a.get<std::string>());
      }
    } else {
      return ClaimsError("aud is neither a string nor a list");
    }
  }
  return out;
}

}  // namespace strova::auth
