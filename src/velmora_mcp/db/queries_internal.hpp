/*
 * Turns result rows of the state store into the records of records.hpp. Every reader looks its
 * column up by name and checks the stored SQLite type, so a row that does not fit its record
 * throws velmora::Error instead of yielding defaults. The typed readers (integer, bool, text, blob
 * and their optional forms) all go through column(), and each record reader calls them field by
 * field. insert_pair is only declared here so that more than one operations file can store a token
 * pair.
 */
#pragma once
// Internal to the state store: what more than one of its files of operations
// (queries.hpp declares them all) needs beside statement.hpp: reading a row
// into its record, and storing a token pair.

#include <sqlite3.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/error.hpp"
#include "velmora_mcp/db/queries.hpp"
#include "velmora_mcp/db/records.hpp"

namespace velmora_mcp::db::detail {

// Column readers: by name, and strict about the stored type, so a row that
// does not fit its record fails instead of turning into zeros.

inline const char* type_name(int type) {
  // Names a SQLite type code for error messages; any code other than the four storage classes,
  // SQLITE_NULL among them, prints as "NULL".
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

// Resolves the name to an index and checks the cell's type; NULL passes only when nullable is set.
// For example, a TEXT cell read as INTEGER with nullable false throws "expected INTEGER, found
// TEXT".
inline SQLite::Column column(const SQLite::Statement& st, const char* name, int expected, bool nullable) {
  int index = -1;
  try {
    index = st.getColumnIndex(name);
  } catch (const std::exception&) {
    // A failed name lookup is rethrown as velmora::Error naming the missing column.
    throw velmora::Error(fmt::format("no column found for name: {}", name));
  }
  SQLite::Column c = st.getColumn(index);
  int type = c.getType();
  // A REAL or TEXT value is refused even where SQLite could convert it.
  if (type != expected && !(nullable && type == SQLITE_NULL)) {
    throw velmora::Error(
        fmt::format("error occurred while decoding column \"{}\": mismatched types; expected {}, "
                    "found {}",
                    name, type_name(expected), type_name(type)));
  }
  return c;
}

inline std::int64_t read_i64(const SQLite::Statement& st, const char* name) {
  return column(st, name, SQLITE_INTEGER, false).getInt64();
}

inline std::optional<std::int64_t> read_opt_i64(const SQLite::Statement& st, const char* name) {
  auto c = column(st, name, SQLITE_INTEGER, true);
  // NULL got past column() only because nullable was set; it is mapped to nullopt before any
  // conversion.
  if (c.isNull()) return std::nullopt;
  return c.getInt64();
}

inline bool read_bool(const SQLite::Statement& st, const char* name) {
  // The value must be stored as INTEGER; any nonzero integer reads as true, so 2 is true as well,
  // and TEXT "1" throws.
  return read_i64(st, name) != 0;
}

inline std::string read_text(const SQLite::Statement& st, const char* name) {
  auto c = column(st, name, SQLITE_TEXT, false);
  // The length comes from getBytes, so text holding NUL bytes is kept whole rather than cut at the
  // first zero.
  return std::string(c.getText(), static_cast<std::size_t>(c.getBytes()));
}

inline std::optional<std::string> read_opt_text(const SQLite::Statement& st, const char* name) {
  auto c = column(st, name, SQLITE_TEXT, true);
  if (c.isNull()) return std::nullopt;
  return std::string(c.getText(), static_cast<std::size_t>(c.getBytes()));
}

inline Bytes blob_of(const SQLite::Column& c) {
  const auto* p = static_cast<const std::uint8_t*>(c.getBlob());
  // A zero-length blob can come back as a null pointer; that case gives an empty Bytes instead of
  // building a range from null.
  return p == nullptr ? Bytes{} : Bytes(p, p + c.getBytes());
}

inline Bytes read_blob(const SQLite::Statement& st, const char* name) {
  return blob_of(column(st, name, SQLITE_BLOB, false));
}

inline std::optional<Bytes> read_opt_blob(const SQLite::Statement& st, const char* name) {
  auto c = column(st, name, SQLITE_BLOB, true);
  if (c.isNull()) return std::nullopt;
  return blob_of(c);
}

// Columns are read by name, so the SELECT may list them in any order or add more (as with a joined
// user_status), but each one named here must be present; the first missing or mistyped column
// throws.
inline User read_user(const SQLite::Statement& st) {
  User u;
  u.id = read_i64(st, "id");
  u.hub_user_id = read_text(st, "hub_user_id");
  u.email = read_opt_text(st, "email");
  u.display_name = read_opt_text(st, "display_name");
  u.is_admin = read_bool(st, "is_admin");
  u.status = read_text(st, "status");
  u.created_at = read_i64(st, "created_at");
  return u;
}

inline HubToken read_hub_token(const SQLite::Statement& st) {
  HubToken t;
  t.user_id = read_i64(st, "user_id");
  t.access_token_enc = read_blob(st, "access_token_enc");
  // A NULL refresh token, expiry or scope stays nullopt; the access token blob itself must not be
  // NULL.
  t.refresh_token_enc = read_opt_blob(st, "refresh_token_enc");
  t.expires_at = read_opt_i64(st, "expires_at");
  t.scope = read_opt_text(st, "scope");
  t.updated_at = read_i64(st, "updated_at");
  return t;
}

inline OAuthClient read_oauth_client(const SQLite::Statement& st) {
  OAuthClient c;
  c.client_id = read_text(st, "client_id");
  c.client_secret_hash = read_opt_text(st, "client_secret_hash");
  c.redirect_uris = read_text(st, "redirect_uris");
  c.client_name = read_opt_text(st, "client_name");
  c.created_at = read_i64(st, "created_at");
  c.metadata = read_opt_text(st, "metadata");
  c.used = read_bool(st, "used");
  return c;
}

inline AuthorizationCode read_authorization_code(const SQLite::Statement& st) {
  AuthorizationCode c;
  c.code_hash = read_text(st, "code_hash");
  c.client_id = read_text(st, "client_id");
  c.user_id = read_i64(st, "user_id");
  c.redirect_uri = read_text(st, "redirect_uri");
  c.code_challenge = read_opt_text(st, "code_challenge");
  c.scope = read_opt_text(st, "scope");
  c.expires_at = read_i64(st, "expires_at");
  c.used = read_bool(st, "used");
  return c;
}

inline AccessToken read_access_token(const SQLite::Statement& st) {
  AccessToken t;
  t.token_hash = read_text(st, "token_hash");
  t.client_id = read_text(st, "client_id");
  t.user_id = read_i64(st, "user_id");
  t.scope = read_opt_text(st, "scope");
  t.expires_at = read_i64(st, "expires_at");
  t.revoked = read_bool(st, "revoked");
  return t;
}

inline RefreshToken read_refresh_token(const SQLite::Statement& st) {
  RefreshToken t;
  t.token_hash = read_text(st, "token_hash");
  t.client_id = read_text(st, "client_id");
  t.user_id = read_i64(st, "user_id");
  t.expires_at = read_i64(st, "expires_at");
  t.rotated_from = read_opt_text(st, "rotated_from");
  t.revoked = read_bool(st, "revoked");
  return t;
}

inline AllowlistEntry read_allowlist_entry(const SQLite::Statement& st) {
  AllowlistEntry e;
  e.hub_login_or_email = read_text(st, "hub_login_or_email");
  e.added_by = read_opt_text(st, "added_by");
  e.created_at = read_i64(st, "created_at");
  return e;
}

inline Setting read_setting(const SQLite::Statement& st) {
  // Aggregate order: key first, then value; both must be non-NULL TEXT.
  return Setting{read_text(st, "key"), read_text(st, "value")};
}

// Stores a pair inside the caller's transaction: the access token names its
// refresh token, so that revoking the refresh token's family reaches it.
void insert_pair(SQLite::Database& db, std::string_view client_id, std::int64_t user_id,
                 const TokenPair& pair, const std::optional<std::string>& rotated_from);

}  // namespace velmora_mcp::db::detail
