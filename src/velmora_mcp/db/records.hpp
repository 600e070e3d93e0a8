#pragma once
// Row records of the state store, one per table, fields in column order.
// Times are unix seconds; booleans are stored as INTEGER 0/1.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora_mcp::db {

using Bytes = std::vector<std::uint8_t>;

struct User {
  std::int64_t id = 0;
  std::string hub_user_id;
  std::optional<std::string> email;
  std::optional<std::string> display_name;
  bool is_admin = false;
  std::string status;  // "active" or "disabled"
  std::int64_t created_at = 0;

  bool operator==(const User&) const = default;
};

// Both tokens are ciphertexts of `crypto::Crypto::encrypt`.
struct HubToken {
  std::int64_t user_id = 0;
  Bytes access_token_enc;
  std::optional<Bytes> refresh_token_enc;
  std::optional<std::int64_t> expires_at;
  std::optional<std::string> scope;
  std::int64_t updated_at = 0;

  bool operator==(const HubToken&) const = default;
};

struct OAuthClient {
  std::string client_id;
  std::optional<std::string> client_secret_hash;
  std::string redirect_uris;  // JSON array of strings
  std::optional<std::string> client_name;
  std::int64_t created_at = 0;
  std::optional<std::string> metadata;
  // Received an authorization code once: used for good, even after its
  // codes and tokens are purged.
  bool used = false;

  bool operator==(const OAuthClient&) const = default;
};

// Codes and tokens are known only by the lowercase hex SHA-256 of their text.
struct AuthorizationCode {
  std::string code_hash;
  std::string client_id;
  std::int64_t user_id = 0;
  std::string redirect_uri;
  std::optional<std::string> code_challenge;
  std::optional<std::string> scope;
  std::int64_t expires_at = 0;
  bool used = false;

  bool operator==(const AuthorizationCode&) const = default;
};

// The column refresh_token_hash (the refresh token issued with this one, for
// the family revocation) is the store's own bookkeeping and not read back.
struct AccessToken {
  std::string token_hash;
  std::string client_id;
  std::int64_t user_id = 0;
  std::optional<std::string> scope;
  std::int64_t expires_at = 0;
  bool revoked = false;

  bool operator==(const AccessToken&) const = default;
};

struct RefreshToken {
  std::string token_hash;
  std::string client_id;
  std::int64_t user_id = 0;
  std::int64_t expires_at = 0;
  // Hash of the refresh token this one replaced.
  std::optional<std::string> rotated_from;
  bool revoked = false;

  bool operator==(const RefreshToken&) const = default;
};

struct AllowlistEntry {
  std::string hub_login_or_email;
  std::optional<std::string> added_by;
  std::int64_t created_at = 0;

  bool operator==(const AllowlistEntry&) const = default;
};

struct Setting {
  std::string key;
  std::string value;

  bool operator==(const Setting&) const = default;
};

}  // namespace velmora_mcp::db
