#pragma once
// The HTTP service's small cryptographic toolkit: bearer secrets (stored and
// looked up by their `velmora::hash::sha256_hex`), the PKCE S256 check and
// `Crypto`, the XChaCha20-Poly1305 cipher that keeps Hub tokens encrypted at
// rest.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_mcp::crypto {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 24;
inline constexpr std::size_t kTagBytes = 16;

using Key = std::array<std::uint8_t, kKeyBytes>;

// 32 random bytes from the OS as unpadded base64url: 43 characters. Used for
// authorization codes, access and refresh tokens and client ids.
std::string generate_token();

// `bytes` random bytes from the OS as unpadded base64url (a CSRF state).
std::string generate_random_base64url(std::size_t bytes);

// 32 random bytes from the OS as padded standard base64: a fresh master or
// session key in the form `decode_master_key` reads.
std::string generate_key();

// Whether two texts are equal, in a time that depends on their lengths only:
// for states, client ids and other values an attacker may probe byte by byte.
bool equal_constant_time(std::string_view a, std::string_view b);

// True when `challenge` is the unpadded base64url SHA-256 of `verifier`
// (exact, constant-time comparison).
bool verify_pkce_s256(std::string_view verifier, std::string_view challenge);

// The S256 challenge of a PKCE verifier: unpadded base64url of its SHA-256.
std::string pkce_s256_challenge(std::string_view verifier);

// What a key setting must hold, for its errors: "a key is 32 random bytes
// in Base64: make one with `openssl rand -base64 32`".
std::string key_form();

// Trims white space and decodes canonical standard base64 into 32 bytes.
// Throws "VELMORA_MCP_MASTER_KEY is not valid base64" (over "{the decoder's
// reason}; {key_form}") or "master key must decode to 32 bytes, got {n}"
// (over key_form).
Key decode_master_key(std::string_view text);

class Crypto {
 public:
  explicit Crypto(const Key& key);
  ~Crypto();
  Crypto(const Crypto&) = default;
  Crypto& operator=(const Crypto&) = default;

  // Reads the key from VELMORA_MCP_MASTER_KEY.
  static Crypto from_env();

  // 24 fresh random nonce bytes, then ciphertext and the 16-byte tag; no
  // associated data. The result is 40 bytes longer than the plaintext.
  std::vector<std::uint8_t> encrypt(std::string_view plaintext) const;

  // Throws "ciphertext too short: {n} bytes" or "AEAD decryption failed: ..."
  // (a tampered value, or one encrypted under another key).
  std::string decrypt(std::span<const std::uint8_t> stored) const;

 private:
  Key key_;
};

}  // namespace velmora_mcp::crypto
