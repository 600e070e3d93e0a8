/*
 * Signs and verifies the browser-session token and converts the session record to and from it.
 * `decode_session_key` turns the configured text into a 32-byte key, and `SessionSigner` holds a
 * copy of that key for HMAC-SHA256. `BrowserSession::seal` fills in any missing expiry and CSRF
 * secret, encodes the record as JSON and signs it. `open` first verifies the signature, then
 * decodes the JSON and checks the expiry. Libsodium is initialised lazily before any HMAC, and
 * temporary key buffers are wiped once used.
 */
#include "velmora_mcp/web/session.hpp"

#include <sodium.h>

#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/codec_record.hpp"
#include "common/env.hpp"
#include "common/error.hpp"
#include "common/text.hpp"
#include "velmora_mcp/crypto.hpp"
#include "velmora_mcp/db/open.hpp"

VELMORA_CODEC_RECORD(velmora_mcp::web::session::BrowserSession)

template <>
struct velmora::codec::Schema<velmora_mcp::web::session::BrowserSession> {
  using R = velmora_mcp::web::session::BrowserSession;
  static constexpr std::string_view name = "BrowserSession";
  // These names are the JSON keys of the payload; renaming one, or making a field required, stops
  // cookies already issued from opening, or silently drops the renamed field.
  static constexpr auto fields = std::tuple{
      field("hub_state", &R::hub_state, kRequired),
      field("pkce_verifier", &R::pkce_verifier, kRequired),
      field("return_to", &R::return_to, kOmitEmpty),
      field("user_id", &R::user_id, kOmitEmpty),
      field("expires_at", &R::expires_at, kRequired.with_omit_empty()),
      field("csrf_secret", &R::csrf_secret, kOmitEmpty),
      field("sign_in_expires_at", &R::sign_in_expires_at, kOmitEmpty),
      field("signed_in_until", &R::signed_in_until, kOmitEmpty),
  };
};
VELMORA_CODEC_DEFINE(velmora_mcp::web::session::BrowserSession)

namespace velmora_mcp::web::session {
namespace {

// Ties the key and MAC sizes to libsodium's constants, so changing either fails to compile instead
// of overrunning a buffer.
static_assert(kSessionKeyBytes == crypto_auth_hmacsha256_KEYBYTES);
static_assert(std::tuple_size_v<Mac> == crypto_auth_hmacsha256_BYTES);

void ensure_sodium() {
  // A function-local static, so `sodium_init` runs once even with concurrent callers; a failure is
  // remembered and every later call throws.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw velmora::InvariantError("libsodium could not be initialised");
}

std::string encode_base64url(const void* data, std::size_t size) {
  return velmora::base64::encode_url(std::string_view(static_cast<const char*>(data), size));
}

// Strict unpadded base64url: no "=", no white space, zero trailing bits.
std::optional<std::string> decode_base64url(std::string_view text) {
  // Turns decoder exceptions into `nullopt`, so `verify` can throw its own message for each half
  // of the token.
  try {
    return velmora::base64::decode_url(text);
  } catch (const velmora::base64::DecodeError&) {
    return std::nullopt;
  }
}

}  // namespace

SessionKey decode_session_key(std::string_view text) {
  std::string decoded;
  try {
    // The key uses standard base64 after trimming, unlike the base64url used inside tokens.
    decoded = velmora::base64::decode(velmora::text::trim(text));
  } catch (const std::exception& e) {
    velmora::throw_caused("VELMORA_MCP_SESSION_KEY is not valid base64",
                          fmt::format("{}; {}", velmora::message_of(e), crypto::key_form()));
  }
  if (decoded.size() != kSessionKeyBytes) {
    // The wrong-length bytes are wiped before throwing, so no key material is left behind in freed
    // string memory.
    sodium_memzero(decoded.data(), decoded.size());
    velmora::throw_caused(
        fmt::format("session key must decode to {} bytes, got {}", kSessionKeyBytes, decoded.size()),
        crypto::key_form());
  }
  SessionKey key{};
  // Copies the key into the fixed-size array, then wipes the temporary string.
  std::copy_n(reinterpret_cast<const std::uint8_t*>(decoded.data()), kSessionKeyBytes, key.begin());
  sodium_memzero(decoded.data(), decoded.size());
  return key;
}

Mac hmac_sha256(const SessionKey& key, std::string_view message) {
  // Initialises libsodium on every call, so this free function also works without going through a
  // `SessionSigner`.
  ensure_sodium();
  Mac mac{};
  crypto_auth_hmacsha256(mac.data(), reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         key.data());
  return mac;
}

SessionSigner::SessionSigner(const SessionKey& key) : key_(key) {
  ensure_sodium();
}

SessionSigner::~SessionSigner() {
  // The defaulted copy operations give each copy its own key, and each copy wipes only its own key
  // when it is destroyed.
  sodium_memzero(key_.data(), key_.size());
}

SessionSigner SessionSigner::from_env() {
  SessionKey key = decode_session_key(velmora::env::required("VELMORA_MCP_SESSION_KEY"));
  SessionSigner signer(key);
  // The signer now holds its own copy of the key, so the local one is wiped.
  sodium_memzero(key.data(), key.size());
  return signer;
}

std::string SessionSigner::sign(std::string_view payload) const {
  Mac mac = hmac_sha256(key_, payload);
  // Example form "eyJ...".MAC, where the payload is only signed, not encrypted: anyone holding the
  // cookie can read its JSON.
  return encode_base64url(payload.data(), payload.size()) + "." + encode_base64url(mac.data(), mac.size());
}

std::string SessionSigner::verify(std::string_view token) const {
  // '.' is not in the base64url alphabet, so splitting at the first dot is unambiguous; any
  // further dot lands in the signature half, which then fails to decode.
  auto dot = token.find('.');
  if (dot == std::string_view::npos) throw velmora::Error("malformed session token: missing signature");
  auto payload = decode_base64url(token.substr(0, dot));
  if (!payload) {
    velmora::throw_caused("session token payload is not valid base64url",
                          "invalid or non-canonical unpadded base64url");
  }
  auto signature = decode_base64url(token.substr(dot + 1));
  if (!signature) {
    velmora::throw_caused("session token signature is not valid base64url",
                          "invalid or non-canonical unpadded base64url");
  }
  // The MAC is recomputed over the decoded payload bytes; strict decoding means each payload has
  // exactly one accepted text form.
  Mac expected = hmac_sha256(key_, *payload);
  // The length is checked first because `sodium_memcmp` compares a fixed count of bytes in
  // constant time.
  if (signature->size() != expected.size() ||
      sodium_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
    throw velmora::Error("session token signature mismatch");
  }
  return std::move(*payload);
}

std::string SessionSigner::mac(std::string_view message) const {
  Mac mac = hmac_sha256(key_, message);
  return encode_base64url(mac.data(), mac.size());
}

BrowserSession BrowserSession::open(const SessionSigner& signer, std::string_view token) {
  return open(signer, token, db::now_unix());
}

// The signature is checked before any JSON parsing, so unsigned input never reaches the decoder.
BrowserSession BrowserSession::open(const SessionSigner& signer, std::string_view token, std::int64_t now) {
  std::string payload = signer.verify(token);
  auto session = velmora::with_context("deserializing browser session",
                                       [&] { return velmora::codec::decode<BrowserSession>(payload); });
  // A decoded session without `expires_at` is refused with a deserialization error rather than
  // treated as never expiring.
  if (!session.expires_at)
    velmora::throw_caused("deserializing browser session", "invalid type: null, expected i64");
  // Strictly less than, so a session is still accepted during the very second that equals
  // `expires_at`.
  if (*session.expires_at < now) throw velmora::Error("browser session expired");
  return session;
}

std::string BrowserSession::seal(const SessionSigner& signer) const {
  return seal(signer, db::now_unix());
}

std::string BrowserSession::seal(const SessionSigner& signer, std::int64_t now) const {
  std::string json = velmora::with_context("serializing browser session", [&] {
    // Fills in a copy, so `*this` is left unchanged. An existing expiry or secret is kept, so
    // resealing an opened session never extends it. Example: with now 1000 and no expiry,
    // `expires_at` becomes 1000 + 28800 = 29800.
    BrowserSession stamped = *this;
    if (!stamped.expires_at) stamped.expires_at = now + kSessionLifetime.count();
    if (!stamped.csrf_secret) stamped.csrf_secret = crypto::generate_random_base64url(32);
    // Compact output with non-ASCII left unescaped; invalid UTF-8 is replaced instead of making
    // the dump throw.
    return velmora::codec::encode(stamped).dump(-1, ' ', false,
                                                nlohmann::ordered_json::error_handler_t::replace);
  });
  return signer.sign(json);
}

}  // namespace velmora_mcp::web::session
