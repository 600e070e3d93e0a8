// The signed browser-session cookie: key, MAC, token format, session record
// and its expiry, and the two HTTP helpers that read and set the cookie.
#include "velmora_mcp/web/session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/beast/http/fields.hpp>

#include "support/error_chain.hpp"
#include "support/scoped_env.hpp"
#include "velmora_mcp/web/session_cookie.hpp"

namespace {

using namespace velmora_mcp::web::session;
using ::testing::ElementsAre;
using velmora::testing::chain_of;
using velmora::testing::ScopedEnv;
namespace http = boost::beast::http;
namespace oauth_as = velmora_mcp::web::oauth_as;

// 32 bytes 0x00..0x1f in standard base64.
constexpr const char* kKeyText = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
// Fixed clock value passed as "now" to seal and open, so every expiry in these tests is exact
// arithmetic and the real clock is never read.
constexpr std::int64_t kNow = 1'700'000'000;

// Lowercase hex of a MAC, high nibble first: for byte 0x5b, b >> 4 is 5 and b & 15 is 11, giving
// "5b".
std::string hex(const Mac& mac) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : mac) out += {kHex[b >> 4], kHex[b & 15]};
  return out;
}

// Each call builds a new signer from the same key text, so a token sealed by one call verifies
// under another.
SessionSigner signer() {
  return SessionSigner(decode_session_key(kKeyText));
}

// Returns the outermost message of the error chain f raises, or "<no error>" so a call that
// unexpectedly succeeds fails the comparison with a readable value.
std::string first_error(const std::function<void()>& f) {
  auto chain = chain_of(f);
  return chain.empty() ? std::string("<no error>") : chain.at(0);
}

// Surrounding spaces, tabs and a trailing newline are trimmed before decoding. Every bad key gives
// a two-message chain: the specific problem, then a hint ending in kForm. Missing padding and the
// base64url character '-' both count as invalid base64, so the standard padded alphabet is
// required; 31 and 33 bytes fail the length check, which reports the actual count.
TEST(SessionKey, DecodesPaddedStandardBase64OfExactly32Bytes) {
  SessionKey key = decode_session_key(std::string(" \t") + kKeyText + "\n");
  for (std::size_t i = 0; i < key.size(); ++i) EXPECT_EQ(key[i], i);

  const std::string kForm = "a key is 32 random bytes in Base64: make one with `openssl rand -base64 32`";
  struct Case {
    std::string text;
    std::vector<std::string> chain_head;
  };
  const std::vector<Case> cases = {
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", {"VELMORA_MCP_SESSION_KEY is not valid base64"}},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh-=", {"VELMORA_MCP_SESSION_KEY is not valid base64"}},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", {"session key must decode to 32 bytes, got 31"}},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g", {"session key must decode to 32 bytes, got 33"}},
  };
  for (const auto& c : cases) {
    auto chain = chain_of([&] { decode_session_key(c.text); });
    ASSERT_EQ(chain.size(), 2u) << c.text;
    EXPECT_EQ(chain.at(0), c.chain_head.at(0)) << c.text;
    EXPECT_TRUE(chain.at(1).ends_with(kForm)) << chain.at(1);
  }
}

// ScopedEnv restores the variable afterwards. Unset, from_env reports the required-variable
// message over the lookup error; set, a token signed with the file's key verifies under from_env,
// showing it decoded the same key.
TEST(SessionKey, FromEnvNeedsTheVariable) {
  ScopedEnv env;
  env.unset("VELMORA_MCP_SESSION_KEY");
  EXPECT_THAT(chain_of([] { SessionSigner::from_env(); }),
              ElementsAre("VELMORA_MCP_SESSION_KEY environment variable is required",
                          "environment variable not found"));
  env.set("VELMORA_MCP_SESSION_KEY", kKeyText);
  auto from_env = SessionSigner::from_env();
  EXPECT_EQ(from_env.verify(signer().sign("x")), "x");
}

TEST(HmacSha256, MatchesRfc4231WithTheKeyZeroPadded) {
  // RFC 4231 test case 2: key "Jefe"; HMAC pads short keys with zeros, so the
  // 32-byte key "Jefe" + 28 zero bytes gives the same MAC.
  SessionKey key{};
  // copy_n takes only the four letters, not the terminator, and the rest of the key stays zero
  // from the value-initialized array.
  std::copy_n("Jefe", 4, key.begin());
  EXPECT_EQ(hex(hmac_sha256(key, "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// The token is the base64url payload, a dot, then the base64url MAC, both unpadded: a 32-byte MAC
// is 256 bits, 256 / 6 = 42.67, so 43 characters, and no '=', '+' or '/' appears anywhere.
TEST(SessionToken, IsPayloadDotMacInUnpaddedBase64url) {
  std::string token = signer().sign("{\"a\":1}");
  auto dot = token.find('.');
  ASSERT_NE(dot, std::string::npos);
  EXPECT_EQ(token.substr(0, dot), "eyJhIjoxfQ");
  EXPECT_EQ(token.size() - dot - 1, 43u);
  EXPECT_EQ(token.find_first_of("=+/"), std::string::npos);
  EXPECT_EQ(signer().verify(token), "{\"a\":1}");
}

// tampered flips the third payload character so the MAC no longer matches; other_key fills every
// byte with 7. The cases show the token is split at the first dot (good + ".x" fails as a bad
// signature), decoding errors in either half are reported ahead of a MAC mismatch, and an empty
// half decodes and then fails as a mismatch.
TEST(SessionToken, RefusesEveryForgedOrMalformedToken) {
  const std::string good = signer().sign("{\"hub_state\":\"s\"}");
  const auto dot = good.find('.');
  std::string tampered = good;
  tampered[2] = tampered[2] == 'A' ? 'B' : 'A';
  SessionKey other_key{};
  other_key.fill(7);

  struct Case {
    std::string token;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "malformed session token: missing signature"},
      {"eyJhIjoxfQ", "malformed session token: missing signature"},
      {".", "session token signature mismatch"},
      {tampered, "session token signature mismatch"},
      {SessionSigner(other_key).sign("{\"hub_state\":\"s\"}"), "session token signature mismatch"},
      {good.substr(0, dot) + "=" + good.substr(dot), "session token payload is not valid base64url"},
      {good + "=", "session token signature is not valid base64url"},
      {good + ".x", "session token signature is not valid base64url"},
      {good.substr(0, dot) + ".", "session token signature mismatch"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_error([&] { signer().verify(c.token); }), c.error) << c.token;
  }
}

// Only set fields are written: empty optionals are left out rather than written as null, and the
// keys come in the order hub_state, pkce_verifier, expires_at, csrf_secret. expires_at is kNow + 8
// * 3600 = 1'700'028'800 here, which must agree with kSessionLifetime used below. The 43
// characters are the sealed 32-byte secret in base64url, then closing quote and brace add 2. Each
// seal draws a new secret, and all other fields, including a return_to with quotes, survive the
// round trip.
TEST(BrowserSession, SealsCompactJsonWithOnlyTheSetKeysAndAnExpiry) {
  BrowserSession fresh{"st", "ver", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  std::string token = fresh.seal(signer(), kNow);
  const std::string payload = signer().verify(token);
  const std::string head = R"({"hub_state":"st","pkce_verifier":"ver","expires_at":)" +
                           std::to_string(kNow + 8 * 3600) + R"(,"csrf_secret":")";
  ASSERT_EQ(payload.substr(0, head.size()), head);
  EXPECT_EQ(payload.size(), head.size() + 43 + 2) << payload;  // 32 random bytes, then "}

  BrowserSession full{"st", "ver", "/admin?x=\"1\"", 42, std::nullopt, std::nullopt};
  BrowserSession opened = BrowserSession::open(signer(), full.seal(signer(), kNow), kNow);
  full.expires_at = kNow + kSessionLifetime.count();
  ASSERT_TRUE(opened.csrf_secret.has_value());
  EXPECT_NE(opened.csrf_secret, BrowserSession::open(signer(), token, kNow).csrf_secret);
  full.csrf_secret = opened.csrf_secret;
  EXPECT_EQ(opened, full);
}

// Resealing at kNow + 60 keeps the first expiry rather than pushing it to kNow + 60 + lifetime,
// and keeps the same csrf secret. Opening at exactly end still works while end + 1 is expired, so
// the expiry instant itself counts as valid.
TEST(BrowserSession, ResealingKeepsTheExpiryAndTheFormSecretOfTheFirstSeal) {
  BrowserSession started{"st", "ver", "/admin", std::nullopt, std::nullopt, std::nullopt};
  auto session = BrowserSession::open(signer(), started.seal(signer(), kNow), kNow + 60);
  session.user_id = 7;
  session.return_to.reset();
  std::string later = session.seal(signer(), kNow + 60);
  const std::int64_t end = kNow + kSessionLifetime.count();
  EXPECT_EQ(BrowserSession::open(signer(), later, end).user_id, 7);
  EXPECT_EQ(BrowserSession::open(signer(), later, end).csrf_secret, session.csrf_secret);
  EXPECT_EQ(first_error([&] { BrowserSession::open(signer(), later, end + 1); }), "browser session expired");
}

// Opening ignores unknown keys, accepts explicit nulls for optional fields and takes keys in any
// order. Non-JSON text, a missing hub_state or expires_at, a null expiry, a string user_id and a
// duplicated key all fail with the same outer message.
TEST(BrowserSession, OpensOnlyWellFormedPayloads) {
  const std::string exp = ",\"expires_at\":" + std::to_string(kNow);
  auto open = [&](const std::string& json) {
    return BrowserSession::open(signer(), signer().sign(json), kNow);
  };

  auto with_nulls =
      open(R"({"pkce_verifier":"v","user_id":null,"return_to":null,"other":[1],"hub_state":"s")" + exp + "}");
  EXPECT_EQ(with_nulls.hub_state, "s");
  EXPECT_EQ(with_nulls.user_id, std::nullopt);
  EXPECT_EQ(with_nulls.return_to, std::nullopt);

  const std::vector<std::string> bad = {
      "not json",
      R"({"pkce_verifier":"v")" + exp + "}",
      R"({"hub_state":"s","pkce_verifier":"v"})",
      R"({"hub_state":"s","pkce_verifier":"v","expires_at":null})",
      R"({"hub_state":"s","pkce_verifier":"v","user_id":"7")" + exp + "}",
      R"({"hub_state":"s","hub_state":"t","pkce_verifier":"v")" + exp + "}",
  };
  for (const auto& json : bad) {
    EXPECT_EQ(first_error([&] { open(json); }), "deserializing browser session") << json;
  }
}

// Only the first Cookie header is read. Pairs split on ';', whitespace around name and value is
// trimmed, the value splits at its first '=' only, names match case-sensitively, quotes are kept,
// the first matching pair wins, and a control or non-ASCII byte in the value makes the lookup
// return nothing.
TEST(CookieValue, ReadsTheNamedCookieOfTheFirstCookieHeader) {
  struct Case {
    std::vector<std::string> cookie_headers;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{"other=1;  vel_mcp_session = tok.en  ; flag"}, "tok.en"},
      {{"vel_mcp_session=a=b=c"}, "a=b=c"},
      {{"vel_mcp_session=\"q%20\""}, "\"q%20\""},
      {{"VEL_MCP_SESSION=x"}, std::nullopt},
      {{"other=1", "vel_mcp_session=x"}, std::nullopt},
      {{"vel_mcp_session=first; vel_mcp_session=second"}, "first"},
      {{"vel_mcp_session=x\x01"}, std::nullopt},
      {{"vel_mcp_session=caf\xc3\xa9"}, std::nullopt},
      {{"\tvel_mcp_session=x"}, "x"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    http::fields headers;
    for (const auto& h : c.cookie_headers) headers.insert(http::field::cookie, h);
    EXPECT_EQ(oauth_as::cookie_value(headers, kCookieName), c.expected)
        << (c.cookie_headers.empty() ? "" : c.cookie_headers.at(0));
  }
}

// A redirect carries a Location and, when a token is given, a cookie on path / marked HttpOnly,
// Secure and SameSite=Lax, with an empty body. A token containing CR or LF is dropped while the
// redirect still goes out; a target containing CR or LF turns the whole answer into a plain 500
// with neither header.
TEST(RedirectWithCookie, Answers302WithTheSessionCookie) {
  auto with = oauth_as::redirect_with_cookie("https://hub.example/auth?x=1", std::string("abc.def"));
  EXPECT_EQ(with.result_int(), 302);
  EXPECT_EQ(with[http::field::location], "https://hub.example/auth?x=1");
  EXPECT_EQ(with[http::field::set_cookie], "vel_mcp_session=abc.def; Path=/; HttpOnly; Secure; SameSite=Lax");
  EXPECT_EQ(with.body(), "");

  auto without = oauth_as::redirect_with_cookie("/admin", std::nullopt);
  EXPECT_EQ(without.result_int(), 302);
  EXPECT_EQ(without.count(http::field::set_cookie), 0u);

  auto bad_token = oauth_as::redirect_with_cookie("/admin", std::string("a\r\nX-Evil: 1"));
  EXPECT_EQ(bad_token.result_int(), 302);
  EXPECT_EQ(bad_token.count(http::field::set_cookie), 0u);

  auto bad_target = oauth_as::redirect_with_cookie("/admin\r\nX-Evil: 1", std::string("t"));
  EXPECT_EQ(bad_target.result_int(), 500);
  EXPECT_EQ(bad_target.count(http::field::location), 0u);
  EXPECT_EQ(bad_target.count(http::field::set_cookie), 0u);
  EXPECT_EQ(bad_target.body(), "Internal Server Error");
}

}  // namespace
