/*
 * Tests the crypto helpers: PKCE S256 checking, random tokens and master keys, authenticated
 * encryption of stored values, and reading the master key from text or from
 * VELMORA_MCP_MASTER_KEY. decode_master_key turns Base64 text into a Key, and Crypto takes that
 * Key when it is built. encrypt and decrypt then round-trip byte strings under that key. Every
 * failure is checked through chain_of's list of messages, outermost first.
 */
#include "velmora_mcp/crypto.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/error_chain.hpp"

namespace {

using namespace velmora_mcp::crypto;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using velmora::testing::chain_of;

// 32 bytes 0x00..0x1f in standard base64.
constexpr const char* kKeyText = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// The challenge must match exactly: an added padding "=", a single letter in the wrong case, or
// one extra verifier character each makes the check fail.
TEST(VerifyPkceS256, AcceptsTheRfc7636ExampleAndNothingElse) {
  const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  const std::string challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
  EXPECT_TRUE(verify_pkce_s256(verifier, challenge));
  EXPECT_FALSE(verify_pkce_s256(verifier, challenge + "="));
  EXPECT_FALSE(verify_pkce_s256(verifier, "e9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
  EXPECT_FALSE(verify_pkce_s256(verifier + "x", challenge));
  EXPECT_FALSE(verify_pkce_s256(verifier, verifier));  // the "plain" method is not S256
}

// Both tokens use only the base64url alphabet, with no padding, at a fixed length of 43. Two calls
// in a row must not repeat.
TEST(GenerateToken, Gives43UrlSafeCharactersThatDiffer) {
  auto a = generate_token();
  auto b = generate_token();
  EXPECT_NE(a, b);
  for (const auto& t : {a, b}) {
    EXPECT_EQ(t.size(), 43u);
    EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << t;
  }
}

// Forty-four characters is padded Base64 for 32 bytes, the length decode_master_key requires, so a
// generated key can be used as the master key directly.
TEST(GenerateKey, GivesDistinctKeysTheKeyReaderAccepts) {
  const std::string a = generate_key();
  EXPECT_EQ(a.size(), 44u);
  EXPECT_NE(a, generate_key());
  EXPECT_NO_THROW(decode_master_key(a));
}

// The empty string, a short string and 1000 bytes each grow by exactly 40 bytes, so the overhead
// does not depend on input length.
TEST(Crypto, RoundTripsAndAddsFortyBytes) {
  Crypto c(decode_master_key(kKeyText));
  for (std::string plain : {std::string(), std::string("hub-access-token"), std::string(1000, 'x')}) {
    auto stored = c.encrypt(plain);
    EXPECT_EQ(stored.size(), plain.size() + 40);
    EXPECT_EQ(c.decrypt(stored), plain);
  }
  EXPECT_NE(c.encrypt("same"), c.encrypt("same"));  // a fresh nonce every time
}

// Flipping the low bit of any single byte, including the leading bytes, must make decrypt throw a
// one-entry AEAD failure and never return altered text.
TEST(Crypto, RefusesEveryTamperedByte) {
  Crypto c(decode_master_key(kKeyText));
  auto stored = c.encrypt("secret");
  for (std::size_t i = 0; i < stored.size(); ++i) {
    auto bad = stored;
    bad[i] ^= 0x01;
    auto chain = chain_of([&] { c.decrypt(bad); });
    ASSERT_EQ(chain.size(), 1u) << "byte " << i;
    EXPECT_THAT(chain[0], StartsWith("AEAD decryption failed: ")) << "byte " << i;
  }
}

// Decrypting another key's output fails authentication. Twenty-three bytes are refused on length
// before any decryption is tried, while 24 zero bytes pass the length check and then fail
// authentication.
TEST(Crypto, RefusesAnotherKeysCiphertextAndShortInput) {
  Key other{};
  other.fill(7);
  auto stored = Crypto(other).encrypt("secret");
  Crypto c(decode_master_key(kKeyText));
  EXPECT_THAT(chain_of([&] { c.decrypt(stored); }), ElementsAre(StartsWith("AEAD decryption failed: ")));
  std::vector<std::uint8_t> short_input(23, 0);
  EXPECT_THAT(chain_of([&] { c.decrypt(short_input); }), ElementsAre("ciphertext too short: 23 bytes"));
  std::vector<std::uint8_t> nonce_only(24, 0);
  EXPECT_THAT(chain_of([&] { c.decrypt(nonce_only); }), ElementsAre(StartsWith("AEAD decryption failed: ")));
}

// Surrounding spaces and a trailing LF or CRLF are trimmed before decoding; bytes 31 and 0 match
// the key's known values.
TEST(DecodeMasterKey, AcceptsCanonicalBase64Of32BytesOnly) {
  EXPECT_EQ(decode_master_key(std::string(kKeyText) + "\n")[31], 31);
  EXPECT_EQ(decode_master_key(std::string("  ") + kKeyText + "\r\n")[0], 0);

  const std::string kForm = "a key is 32 random bytes in Base64: make one with `openssl rand -base64 32`";
  const std::string kNotBase64 = "VELMORA_MCP_MASTER_KEY is not valid base64";
  struct Case {
    std::string text;
    std::string message;
  };
  // Text without its "=" padding, or with set bits in the unused tail, is refused as not Base64:
  // only the canonical encoding of 32 bytes passes.
  std::string unpadded = kKeyText;
  unpadded.pop_back();
  std::string nonzero_bits = kKeyText;
  nonzero_bits[42] = '9';  // leaves the two trailing bits set
  for (const auto& c : std::vector<Case>{
           {unpadded, kNotBase64},
           {nonzero_bits, kNotBase64},
           {"not base64 at all!", kNotBase64},
           {"AAECAwQFBgcICQoLDA0ODw==", "master key must decode to 32 bytes, got 16"},
           // A hex key, as `openssl rand -hex 32` makes it, is Base64 too.
           {std::string(64, 'a'), "master key must decode to 32 bytes, got 48"},
           {"", "master key must decode to 32 bytes, got 0"},
       }) {
    // Each refusal is a chain of two entries: the specific reason first, then a hint ending in how
    // to make a valid key.
    auto chain = chain_of([&] { decode_master_key(c.text); });
    ASSERT_EQ(chain.size(), 2u) << c.text;
    EXPECT_EQ(chain[0], c.message) << c.text;
    EXPECT_TRUE(chain[1].ends_with(kForm)) << chain[1];
  }
}

// A missing variable gives a two-entry chain naming it. A value with a trailing newline is
// accepted, and the key built from the environment decrypts under the same text decoded directly,
// which shows it is the same key.
TEST(CryptoFromEnv, ReadsTheMasterKeyVariable) {
  ::unsetenv("VELMORA_MCP_MASTER_KEY");
  auto chain = chain_of([] { Crypto::from_env(); });
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "VELMORA_MCP_MASTER_KEY environment variable is required");

  std::string with_newline(kKeyText);  // the trailing newline is trimmed
  with_newline += '\n';
  ::setenv("VELMORA_MCP_MASTER_KEY", with_newline.c_str(), 1);
  auto c = Crypto::from_env();
  EXPECT_EQ(Crypto(decode_master_key(kKeyText)).decrypt(c.encrypt("t")), "t");
  ::unsetenv("VELMORA_MCP_MASTER_KEY");
}

}  // namespace
