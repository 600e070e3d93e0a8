#pragma once
// The browser session of the HTTP service: a record kept in the browser in
// one signed cookie, `vel_mcp_session`; the service keeps no session table.
//
// Token (the cookie value): base64url(payload) "." base64url(HMAC-SHA256 of
// the payload under the session key), unpadded on writing and on reading.
// The payload is the session's compact JSON. Every session carries an
// absolute expiry, stamped when a new session is first sealed and kept when
// an opened session is sealed again, so a leaked cookie stops working; the
// same holds for the secret its forms' anti-forgery tokens are made from.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora_mcp::web::session {

inline constexpr std::string_view kCookieName = "vel_mcp_session";
inline constexpr std::size_t kSessionKeyBytes = 32;
// How long a browser session lasts from the start of its sign-in.
inline constexpr std::chrono::seconds kSessionLifetime = std::chrono::hours(8);

using SessionKey = std::array<std::uint8_t, kSessionKeyBytes>;
using Mac = std::array<std::uint8_t, 32>;

// Trims white space and decodes canonical, padded standard base64 into 32
// bytes. Throws "VELMORA_MCP_SESSION_KEY is not valid base64" (over "{the
// decoder's error}; {key_form}") or "session key must decode to 32 bytes,
// got {n}" (over crypto::key_form).
SessionKey decode_session_key(std::string_view text);

Mac hmac_sha256(const SessionKey& key, std::string_view message);

class SessionSigner {
 public:
  explicit SessionSigner(const SessionKey& key);
  ~SessionSigner();
  SessionSigner(const SessionSigner&) = default;
  SessionSigner& operator=(const SessionSigner&) = default;

  // Reads the key from VELMORA_MCP_SESSION_KEY.
  static SessionSigner from_env();

  std::string sign(std::string_view payload) const;

  // The payload of a token signed under this key. Throws "malformed session
  // token: missing signature", "session token payload is not valid
  // base64url", "session token signature is not valid base64url" or
  // "session token signature mismatch" (compared in constant time).
  std::string verify(std::string_view token) const;

  // The unpadded base64url HMAC-SHA256 of `message` under the session key:
  // the anti-forgery tokens of the service's forms.
  std::string mac(std::string_view message) const;

 private:
  SessionKey key_;
};

struct BrowserSession {
  std::string hub_state;                                // CSRF state of the Hub sign-in in progress
  std::string pkce_verifier;                            // PKCE verifier of that sign-in
  std::optional<std::string> return_to = std::nullopt;  // local path to go to after sign-in
  std::optional<std::int64_t> user_id = std::nullopt;   // `users` row id; set means signed in
  // Unix seconds after which the session is refused; unset on a session not
  // sealed yet (sealing stamps now + kSessionLifetime).
  std::optional<std::int64_t> expires_at = std::nullopt;
  // The session's own secret behind the anti-forgery tokens of its forms:
  // 32 random bytes (base64url), made when a new session is first sealed
  // and kept when an opened session is sealed again.
  std::optional<std::string> csrf_secret = std::nullopt;
  // Unix seconds after which the Hub sign-in in progress (`hub_state`) is
  // refused at its callback; a sign-in is stamped when it starts. Without
  // it (a cookie of an older version) the sign-in counts as expired.
  std::optional<std::int64_t> sign_in_expires_at = std::nullopt;
  // A browser that was signed in when a new sign-in started stays signed
  // in as `user_id` during that sign-in, but only until its old session
  // would have expired: the new sign-in's lifetime must not extend the old
  // one. Dropped once the sign-in completes.
  std::optional<std::int64_t> signed_in_until = std::nullopt;

  bool operator==(const BrowserSession&) const = default;

  // Verifies and reads a token. Throws the verification errors,
  // "deserializing browser session" (bad JSON, a missing "hub_state",
  // "pkce_verifier" or "expires_at", a wrong type, a repeated key) or
  // "browser session expired".
  static BrowserSession open(const SessionSigner& signer, std::string_view token);
  static BrowserSession open(const SessionSigner& signer, std::string_view token, std::int64_t now);

  // The token of this session.
  std::string seal(const SessionSigner& signer) const;
  std::string seal(const SessionSigner& signer, std::int64_t now) const;
};

}  // namespace velmora_mcp::web::session
