// Database URLs, opening, the migration and the file permissions.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "support/error_chain.hpp"
#include "support/temp_dir.hpp"
#include "velmora_mcp/db/migrate.hpp"
#include "velmora_mcp/db/open.hpp"
#include "velmora_mcp/db/queries.hpp"
#include "velmora_mcp/db/url.hpp"

namespace {

namespace db = velmora_mcp::db;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using velmora::testing::chain_of;
using velmora::testing::TempDir;

// Prefixes the path unchanged, so an absolute path gives three slashes and any "?" or "#" in it
// would be read as URL syntax.
std::string url_for(const std::filesystem::path& p) {
  return "sqlite://" + p.string();
}

// Runs sql and returns each row as its columns joined by "|", with NULL written as "NULL", so
// whole result sets can be compared as strings with ElementsAre.
std::vector<std::string> column_strings(SQLite::Database& d, const std::string& sql) {
  SQLite::Statement st(d, sql);
  std::vector<std::string> out;
  while (st.executeStep()) {
    std::string row;
    for (int i = 0; i < st.getColumnCount(); ++i) {
      if (i) row += "|";
      row += st.getColumn(i).isNull() ? "NULL" : st.getColumn(i).getString();
    }
    out.push_back(row);
  }
  return out;
}

// Keeps only the permission bits, dropping the file-type bits, so the result compares directly
// with 0600 or 0700. A failed stat is reported, and the zeroed struct then gives 0.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// A directory is named only for a file database whose path has a directory part. Every in-memory
// spelling, mode=memory on a file path, a bare file name and an unknown parameter all give none;
// the bad parameter is left for open to report. A plain path without the sqlite scheme is read as
// a path.
TEST(ParentDirForUrl, NamesTheDirectoryOnlyOfFileDatabases) {
  struct Case {
    std::string url;
    std::optional<std::string> dir;
  };
  for (const auto& c : std::vector<Case>{
           {"sqlite::memory:", std::nullopt},
           {"sqlite://:memory:", std::nullopt},
           {"sqlite:file::memory:", std::nullopt},
           {"sqlite://file::memory:?cache=shared", std::nullopt},
           {"sqlite::memory:?cache=shared", std::nullopt},
           {"sqlite:///var/x/y/state.db?mode=memory", std::nullopt},
           {"sqlite://velmora-mcp.db", std::nullopt},
           {"sqlite:///a/b.db?bogus=1", std::nullopt},  // open reports the parse error
           {"sqlite:///srv/a/b/c/state.db", "/srv/a/b/c"},
           {"sqlite:data/state.db?mode=rwc", "data"},
           {"/plain/path.db", "/plain"},
       }) {
    auto dir = db::parent_dir_for_url(c.url);
    EXPECT_EQ(dir ? std::optional<std::string>(dir->string()) : std::nullopt, c.dir) << c.url;
  }
}

// Percent-escapes are decoded only after the query is split off, so "%3F" and "%23" become "?" and
// "#" in the file name instead of ending it.
TEST(ParseDatabaseUrl, DecodesThePathAndReadsTheParameters) {
  auto o = db::parse_database_url("sqlite:///tmp/a%3Fb%23c.db?mode=ro&cache=shared&immutable=true");
  EXPECT_EQ(o.filename, "/tmp/a?b#c.db");
  EXPECT_EQ(o.mode, db::ConnectOptions::Mode::read_only);
  EXPECT_EQ(o.cache, db::ConnectOptions::Cache::shared);
  EXPECT_TRUE(o.immutable);
  EXPECT_FALSE(o.in_memory);

  // A database is in memory either by the :memory: name or by mode=memory, whatever the name. A
  // path with no leading slash stays relative.
  EXPECT_TRUE(db::parse_database_url("sqlite::memory:").in_memory);
  EXPECT_TRUE(db::parse_database_url("sqlite://name?mode=memory").in_memory);
  EXPECT_EQ(db::parse_database_url("sqlite:relative.db").filename, "relative.db");
}

// Each refusal is a single message naming the parameter or value, and no connection is tried.
TEST(ParseDatabaseUrl, RefusesUnknownParametersValuesAndEmptyPaths) {
  struct Case {
    std::string url;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {"sqlite://x.db?journal=wal", "unknown query parameter `journal` while parsing connection URL"},
           {"sqlite://x.db?mode=rwx", "unknown value rwx for `mode`"},
           {"sqlite://x.db?cache=none", "unknown value none for `cache`"},
           {"sqlite://x.db?immutable=1", "unknown value 1 for `immutable`"},
           {"sqlite://x%FF.db", "database path is not valid UTF-8 after percent-decoding"},
           {"sqlite://", "the URL names no database file"},
       }) {
    EXPECT_THAT(chain_of([&] { db::parse_database_url(c.url); }), ElementsAre(c.message)) << c.url;
  }
}

// Rounds down, not toward zero: half a second before the epoch gives -1, where truncating would
// give 0.
TEST(NowUnix, RoundsTowardsNegativeInfinity) {
  using namespace std::chrono;
  system_clock::time_point epoch{};
  EXPECT_EQ(db::unix_seconds(epoch + milliseconds(500)), 0);
  EXPECT_EQ(db::unix_seconds(epoch - milliseconds(500)), -1);
  EXPECT_EQ(db::unix_seconds(epoch + seconds(1'700'000'000)), 1'700'000'000);
  // now_unix must agree with the system clock to within two seconds.
  auto now = db::now_unix();
  EXPECT_NEAR(static_cast<double>(now),
              static_cast<double>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count()), 2);
}

// Each missing directory on the way to the file is created with mode 0700, and the new file gets
// 0600.
TEST(Open, CreatesMissingDirectoriesPrivateAndTheFile0600) {
  TempDir tmp;
  auto file = tmp / "one/two/three/state.db";
  auto pool = db::open(url_for(file));
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(mode_of(file), 0600u);
  for (auto dir : {tmp / "one", tmp / "one/two", tmp / "one/two/three"}) {
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  }
}

// An existing parent keeps its 0755; only directories open creates itself get 0700, and the file
// still gets 0600.
TEST(Open, KeepsTheModeOfAnExistingDirectory) {
  TempDir tmp;
  std::filesystem::permissions(tmp.path(), std::filesystem::perms(0755));
  db::open(url_for(tmp / "state.db"));
  EXPECT_EQ(mode_of(tmp.path()), 0755u);
  EXPECT_EQ(mode_of(tmp / "state.db"), 0600u);
}

// The URL is parsed before any directory is made, so a refused parameter leaves no "sub" behind.
// The chain wraps the parse error in a message that quotes the whole URL.
TEST(Open, ABadParameterCreatesNoDirectoryAndNamesTheUrl) {
  TempDir tmp;
  std::string url = url_for(tmp / "sub/state.db") + "?journal=wal";
  EXPECT_THAT(chain_of([&] { db::open(url); }),
              ElementsAre("invalid SQLite URL: " + url,
                          "unknown query parameter `journal` while parsing connection URL"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "sub"));
}

// A regular file in the place of a parent directory stops creation, and the first message names
// that blocking path.
TEST(Open, AFileWhereADirectoryShouldBeFails) {
  TempDir tmp;
  velmora::testing::write_file(tmp / "blocker", "x");
  auto chain = chain_of([&] { db::open(url_for(tmp / "blocker/state.db")); });
  ASSERT_FALSE(chain.empty());
  EXPECT_EQ(chain[0], "creating parent directory for SQLite database: " + (tmp / "blocker").string());
}

// The operator learns which file, why, and whose it is.
TEST(Open, AStoreThatCannotBeOpenedNamesItsPathTheReasonAndTheOwner) {
  // A directory at the database path cannot be opened. The second message gives the path, the
  // operating system's reason, the owner's name and the process's user and uid; here both are the
  // test's own user, looked up through getpwuid.
  TempDir tmp;
  const auto path = tmp / "state.db";
  std::filesystem::create_directory(path);
  auto chain = chain_of([&] { db::open(url_for(path)); });
  ASSERT_EQ(chain.size(), 2u) << ::testing::PrintToString(chain);
  EXPECT_EQ(chain[0], "opening SQLite pool");
  const struct passwd* me = ::getpwuid(::geteuid());
  ASSERT_NE(me, nullptr);
  EXPECT_THAT(chain[1], StartsWith(path.string() + ": "));
  EXPECT_THAT(chain[1], HasSubstr(": Is a directory; the file is owned by " + std::string(me->pw_name)));
  EXPECT_THAT(chain[1],
              HasSubstr(fmt::format("and this process runs as {} (uid {})", me->pw_name, ::geteuid())));
}

// The decoded name keeps "?" and "#", and the file on disk has them literally.
TEST(Open, AFileNameWithQuestionMarkAndHashIsKeptWhole) {
  TempDir tmp;
  db::open(url_for(tmp.path()) + "/odd%3Fname%23.db");
  EXPECT_TRUE(std::filesystem::exists(tmp / "odd?name#.db"));
}

// Tables are listed in creation order (rowid), leaving out SQLite's sequence table and the
// migration log.
TEST(Migration, CreatesEveryTableColumnAndIndex) {
  TempDir tmp;
  auto file = tmp / "state.db";
  db::open(url_for(file));
  SQLite::Database d(file.string());

  EXPECT_THAT(column_strings(d,
                             "SELECT name FROM sqlite_master WHERE type = 'table' "
                             "AND name NOT IN ('sqlite_sequence', 'schema_migrations') ORDER BY rowid"),
              ElementsAre("users", "hub_tokens", "oauth_clients", "authorization_codes", "access_tokens",
                          "refresh_tokens", "settings", "allowlist", "user_clients", "spent_sign_in_states"));

  // name|type|notnull|default|pk
  auto columns = [&](const std::string& table) {
    return column_strings(
        d, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + table + "')");
  };
  EXPECT_THAT(columns("users"),
              ElementsAre("id|INTEGER|0|NULL|1", "hub_user_id|TEXT|1|NULL|0", "email|TEXT|0|NULL|0",
                          "display_name|TEXT|0|NULL|0", "is_admin|INTEGER|1|0|0", "status|TEXT|1|'active'|0",
                          "created_at|INTEGER|1|NULL|0"));
  EXPECT_THAT(columns("hub_tokens"),
              ElementsAre("user_id|INTEGER|1|NULL|1", "access_token_enc|BLOB|1|NULL|0",
                          "refresh_token_enc|BLOB|0|NULL|0", "expires_at|INTEGER|0|NULL|0",
                          "scope|TEXT|0|NULL|0", "updated_at|INTEGER|1|NULL|0"));
  EXPECT_THAT(columns("oauth_clients"),
              ElementsAre("client_id|TEXT|1|NULL|1", "client_secret_hash|TEXT|0|NULL|0",
                          "redirect_uris|TEXT|1|NULL|0", "client_name|TEXT|0|NULL|0",
                          "created_at|INTEGER|1|NULL|0", "metadata|TEXT|0|NULL|0", "used|INTEGER|1|0|0"));
  EXPECT_THAT(
      columns("authorization_codes"),
      ElementsAre("code_hash|TEXT|1|NULL|1", "client_id|TEXT|1|NULL|0", "user_id|INTEGER|1|NULL|0",
                  "redirect_uri|TEXT|1|NULL|0", "code_challenge|TEXT|0|NULL|0", "scope|TEXT|0|NULL|0",
                  "expires_at|INTEGER|1|NULL|0", "used|INTEGER|1|0|0", "refresh_token_hash|TEXT|0|NULL|0"));
  EXPECT_THAT(columns("access_tokens"),
              ElementsAre("token_hash|TEXT|1|NULL|1", "client_id|TEXT|1|NULL|0", "user_id|INTEGER|1|NULL|0",
                          "scope|TEXT|0|NULL|0", "expires_at|INTEGER|1|NULL|0", "revoked|INTEGER|1|0|0",
                          "refresh_token_hash|TEXT|0|NULL|0"));
  EXPECT_THAT(
      columns("refresh_tokens"),
      ElementsAre("token_hash|TEXT|1|NULL|1", "client_id|TEXT|1|NULL|0", "user_id|INTEGER|1|NULL|0",
                  "expires_at|INTEGER|1|NULL|0", "rotated_from|TEXT|0|NULL|0", "revoked|INTEGER|1|0|0",
                  "rotated_at|INTEGER|0|NULL|0", "successor_enc|BLOB|0|NULL|0"));
  EXPECT_THAT(columns("settings"), ElementsAre("key|TEXT|1|NULL|1", "value|TEXT|1|NULL|0"));
  EXPECT_THAT(columns("allowlist"), ElementsAre("hub_login_or_email|TEXT|1|NULL|1", "added_by|TEXT|0|NULL|0",
                                                "created_at|INTEGER|1|NULL|0"));
  // A pk of 2 on client_id makes it the second column of the composite key (user_id, client_id).
  EXPECT_THAT(columns("user_clients"), ElementsAre("user_id|INTEGER|1|NULL|1", "client_id|TEXT|1|NULL|2",
                                                   "last_grant|INTEGER|1|NULL|0"));
  EXPECT_THAT(columns("spent_sign_in_states"),
              ElementsAre("state_hash|TEXT|1|NULL|1", "expires_at|INTEGER|1|NULL|0"));
  EXPECT_THAT(column_strings(d,
                             "SELECT name, type, \"notnull\", dflt_value, pk FROM "
                             "pragma_table_info('schema_migrations')"),
              ElementsAre("version|BIGINT|0|NULL|1", "description|TEXT|1|NULL|0",
                          "installed_on|TIMESTAMP|1|CURRENT_TIMESTAMP|0", "success|BOOLEAN|1|NULL|0",
                          "checksum|BLOB|1|NULL|0", "execution_time|BIGINT|1|NULL|0"));

  // table|from|to|on_delete
  std::vector<std::string> fks;
  // Every link from a token, code or user-client row goes to users.id or oauth_clients.client_id
  // with ON DELETE CASCADE, so deleting a user or a client removes its rows.
  for (auto t : {"hub_tokens", "authorization_codes", "access_tokens", "refresh_tokens", "user_clients"}) {
    for (auto& row : column_strings(d, std::string("SELECT \"table\", \"from\", \"to\", on_delete FROM "
                                                   "pragma_foreign_key_list('") +
                                           t + "') ORDER BY \"from\"")) {
      fks.push_back(std::string(t) + ":" + row);
    }
  }
  EXPECT_THAT(fks, ElementsAre("hub_tokens:users|user_id|id|CASCADE",
                               "authorization_codes:oauth_clients|client_id|client_id|CASCADE",
                               "authorization_codes:users|user_id|id|CASCADE",
                               "access_tokens:oauth_clients|client_id|client_id|CASCADE",
                               "access_tokens:users|user_id|id|CASCADE",
                               "refresh_tokens:oauth_clients|client_id|client_id|CASCADE",
                               "refresh_tokens:users|user_id|id|CASCADE",
                               "user_clients:oauth_clients|client_id|client_id|CASCADE",
                               "user_clients:users|user_id|id|CASCADE"));
  EXPECT_THAT(
      column_strings(d,
                     "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' "
                     "AND name NOT LIKE 'sqlite_autoindex%' ORDER BY rowid"),
      ElementsAre("idx_authorization_codes_expires_at|authorization_codes",
                  "idx_access_tokens_expires_at|access_tokens", "idx_access_tokens_user_id|access_tokens",
                  "idx_refresh_tokens_expires_at|refresh_tokens", "idx_refresh_tokens_user_id|refresh_tokens",
                  "idx_access_tokens_refresh_token_hash|access_tokens",
                  "idx_authorization_codes_client_id|authorization_codes",
                  "idx_access_tokens_client_id|access_tokens", "idx_refresh_tokens_client_id|refresh_tokens",
                  "idx_oauth_clients_unused_created_at|oauth_clients",
                  "idx_user_clients_user_id_last_grant|user_clients",
                  "idx_user_clients_client_id|user_clients",
                  "idx_spent_sign_in_states_expires_at|spent_sign_in_states",
                  "idx_refresh_tokens_rotated_from|refresh_tokens",
                  "idx_refresh_tokens_successor_kept|refresh_tokens"));
  // Only the unused clients, by age: the bound on them is kept from its
  // oldest end without a sort.
  EXPECT_THAT(column_strings(d,
                             "SELECT sql FROM sqlite_master WHERE name = "
                             "'idx_oauth_clients_unused_created_at'"),
              ElementsAre("CREATE INDEX idx_oauth_clients_unused_created_at ON oauth_clients(used, "
                          "created_at) WHERE used = 0"));
  // The user_id index has just that column.
  EXPECT_THAT(column_strings(d, "SELECT name FROM pragma_index_info('idx_access_tokens_user_id')"),
              ElementsAre("user_id"));
  // None of the idx_ indexes is UNIQUE, so uniqueness rests only on the tables' keys.
  EXPECT_THAT(column_strings(d,
                             "SELECT count(*) FROM sqlite_master WHERE type = 'index' "
                             "AND name LIKE 'idx_%' AND sql LIKE '%UNIQUE%'"),
              ElementsAre("0"));
  // AUTOINCREMENT: ids are never reused.
  EXPECT_THAT(column_strings(d, "SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_sequence'"),
              ElementsAre("1"));
}

// Each index of the store is on the table and columns, in the order, its
// lookups need, and a partial one holds only the rows they look for: an
// index on the wrong column still answers every query, only by scanning.
// The indexes of keys (the "sqlite_autoindex" ones) count too.
TEST(Migration, EachIndexIsOnItsTableColumnsAndRows) {
  // Walks every table, schema_migrations included, and lists each of its indexes, autoindexes too.
  TempDir tmp;
  auto file = tmp / "state.db";
  db::open(url_for(file));
  SQLite::Database d(file.string());

  // table|index|columns|unique|rows it holds (a partial index's condition)
  std::vector<std::string> indexes;
  for (const auto& table :
       column_strings(d,
                      "SELECT name FROM sqlite_master WHERE type = 'table' AND name <> 'sqlite_sequence' "
                      "ORDER BY name")) {
    SQLite::Statement list(d, "SELECT name, \"unique\" FROM pragma_index_list(?) ORDER BY name");
    list.bind(1, table);
    while (list.executeStep()) {
      const std::string name = list.getColumn(0).getString();
      std::string columns;
      // seqno gives the columns in their index order, which decides which lookups the index can
      // serve.
      SQLite::Statement info(d, "SELECT name FROM pragma_index_info(?) ORDER BY seqno");
      info.bind(1, name);
      while (info.executeStep()) {
        if (!columns.empty()) columns += ",";
        columns += info.getColumn(0).getString();
      }
      SQLite::Statement sql(d, "SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?");
      sql.bind(1, name);
      // Autoindexes have NULL sql, so they count as holding all rows. For a partial index, the
      // text after " WHERE " (7 characters) is its condition.
      std::string rows = "all";
      if (sql.executeStep() && !sql.getColumn(0).isNull()) {
        const std::string text = sql.getColumn(0).getString();
        if (const auto where = text.find(" WHERE "); where != std::string::npos)
          rows = text.substr(where + 7);
      }
      indexes.push_back(
          fmt::format("{}|{}|{}|{}|{}", table, name, columns, list.getColumn(1).getInt(), rows));
    }
  }
  EXPECT_THAT(
      indexes,
      ElementsAre("access_tokens|idx_access_tokens_client_id|client_id|0|all",
                  "access_tokens|idx_access_tokens_expires_at|expires_at|0|all",
                  "access_tokens|idx_access_tokens_refresh_token_hash|refresh_token_hash|0|all",
                  "access_tokens|idx_access_tokens_user_id|user_id|0|all",
                  "access_tokens|sqlite_autoindex_access_tokens_1|token_hash|1|all",
                  "allowlist|sqlite_autoindex_allowlist_1|hub_login_or_email|1|all",
                  "authorization_codes|idx_authorization_codes_client_id|client_id|0|all",
                  "authorization_codes|idx_authorization_codes_expires_at|expires_at|0|all",
                  "authorization_codes|sqlite_autoindex_authorization_codes_1|code_hash|1|all",
                  "oauth_clients|idx_oauth_clients_unused_created_at|used,created_at|0|used = 0",
                  "oauth_clients|sqlite_autoindex_oauth_clients_1|client_id|1|all",
                  "refresh_tokens|idx_refresh_tokens_client_id|client_id|0|all",
                  "refresh_tokens|idx_refresh_tokens_expires_at|expires_at|0|all",
                  "refresh_tokens|idx_refresh_tokens_rotated_from|rotated_from|0|rotated_from IS NOT NULL",
                  "refresh_tokens|idx_refresh_tokens_successor_kept|rotated_at|0|successor_enc IS NOT NULL",
                  "refresh_tokens|idx_refresh_tokens_user_id|user_id|0|all",
                  "refresh_tokens|sqlite_autoindex_refresh_tokens_1|token_hash|1|all",
                  "schema_migrations|sqlite_autoindex_schema_migrations_1|version|1|all",
                  "settings|sqlite_autoindex_settings_1|key|1|all",
                  "spent_sign_in_states|idx_spent_sign_in_states_expires_at|expires_at|0|all",
                  "spent_sign_in_states|sqlite_autoindex_spent_sign_in_states_1|state_hash|1|all",
                  "user_clients|idx_user_clients_client_id|client_id|0|all",
                  "user_clients|idx_user_clients_user_id_last_grant|user_id,last_grant|0|all",
                  "user_clients|sqlite_autoindex_user_clients_1|user_id,client_id|1|all",
                  "users|sqlite_autoindex_users_1|hub_user_id|1|all"));
}

// Exactly eight migrations are recorded, in order, each marked successful with a non-negative run
// time. Each checksum is the 48-byte SHA-384 of that migration's SQL text, so editing an applied
// migration's SQL changes its checksum.
TEST(Migration, RecordsVersionDescriptionAndSha384Checksum) {
  TempDir tmp;
  auto file = tmp / "state.db";
  db::open(url_for(file));
  SQLite::Database d(file.string());
  SQLite::Statement st(
      d,
      "SELECT version, description, success, checksum, execution_time FROM schema_migrations "
      "ORDER BY version");
  ASSERT_EQ(db::MIGRATOR.migrations.size(), 8u);
  const std::pair<std::int64_t, std::string> expected_rows[] = {{1, "initial"},
                                                                {2, "access token family link"},
                                                                {3, "refresh rotation time and code link"},
                                                                {4, "client indexes"},
                                                                {5, "client used mark"},
                                                                {6, "user clients"},
                                                                {7, "spent sign-in states"},
                                                                {8, "kept refresh successor"}};
  for (std::size_t i = 0; i < 8; ++i) {
    ASSERT_TRUE(st.executeStep());
    EXPECT_EQ(st.getColumn(0).getInt64(), expected_rows[i].first);
    EXPECT_EQ(st.getColumn(1).getString(), expected_rows[i].second);
    EXPECT_EQ(st.getColumn(2).getInt64(), 1);
    auto sql = db::MIGRATOR.migrations[i].sql;
    unsigned char expected[48];
    unsigned int n = 0;
    EVP_Digest(sql.data(), sql.size(), expected, &n, EVP_sha384(), nullptr);
    ASSERT_EQ(st.getColumn(3).getBytes(), 48);
    EXPECT_EQ(std::memcmp(st.getColumn(3).getBlob(), expected, 48), 0);
    EXPECT_GE(st.getColumn(4).getInt64(), 0);
  }
  EXPECT_FALSE(st.executeStep());
}

// Reopening applies nothing and rewrites nothing: the schema, the migration records (installed_on
// and execution_time included) and the data rows all stay equal.
TEST(Migration, OpeningTwiceChangesNothing) {
  TempDir tmp;
  auto file = tmp / "state.db";
  db::add_allowlist_entry(db::open(url_for(file)), "alice", "cli");
  auto snapshot = [&] {
    SQLite::Database d(file.string());
    auto rows = column_strings(d, "SELECT type, name, sql FROM sqlite_master ORDER BY name");
    for (auto& r : column_strings(d, "SELECT * FROM schema_migrations")) rows.push_back(r);
    for (auto& r : column_strings(d, "SELECT * FROM allowlist")) rows.push_back(r);
    return rows;
  };
  auto before = snapshot();
  db::open(url_for(file));
  EXPECT_EQ(snapshot(), before);
}

// Migrator with first(1) builds a store at version 1. Rows are added with plain SQLite, since the
// query helpers may expect later columns, and then open must apply migrations 2 to 8 on top.
TEST(Migration, ADatabaseOfTheFirstVersionGainsTheTokenLinkAndKeepsItsRows) {
  TempDir tmp;
  auto file = tmp / "state.db";
  {
    // A database written before the second migration existed.
    auto pool = db::Pool::connect(db::parse_database_url(url_for(file)));
    db::Migrator{db::MIGRATOR.migrations.first(1)}.run(pool);
    SQLite::Database d(file.string(), SQLite::OPEN_READWRITE);
    d.exec("INSERT INTO users (hub_user_id, created_at) VALUES ('hub-1', 1)");
    d.exec("INSERT INTO oauth_clients (client_id, redirect_uris, created_at) VALUES ('c', '[]', 1)");
    d.exec(
        "INSERT INTO access_tokens (token_hash, client_id, user_id, expires_at) VALUES ('old-a', 'c', 1, "
        "100)");
    d.exec(
        "INSERT INTO refresh_tokens (token_hash, client_id, user_id, expires_at) VALUES ('old-r', 'c', 1, "
        "100)");
  }
  auto pool = db::open(url_for(file));
  SQLite::Database d(file.string());
  EXPECT_THAT(column_strings(d, "SELECT version FROM schema_migrations ORDER BY version"),
              ElementsAre("1", "2", "3", "4", "5", "6", "7", "8"));
  // The column added later reads NULL for the old row.
  EXPECT_THAT(column_strings(d, "SELECT token_hash, refresh_token_hash FROM access_tokens"),
              ElementsAre("old-a|NULL"));
  // A token issued before the link existed is not tied to any family.
  EXPECT_EQ(db::rotate_refresh_token(pool, "old-r", "c", 50).outcome, db::RefreshRotation::Outcome::rotated);
  // The same old token rotated again, at a later time, is reported reused.
  EXPECT_EQ(db::rotate_refresh_token(pool, "old-r", "c", 81).outcome, db::RefreshRotation::Outcome::reused);
  // The old access token still passes at time 50, before its expiry at 100.
  EXPECT_TRUE(db::get_valid_access_token(pool, "old-a", 50));
}

// A store from before successors were kept: its live refresh token rotates
// and, from then on, a retry gets the kept successor; a token it had rotated
// already keeps nothing, so its retry is refused as before and a later reuse
// still revokes its family.
TEST(Migration, RefreshTokensOfAStoreFromBeforeKeptSuccessorsKeepWorking) {
  // A store at version 7 has a live token, a token already rotated at time 40 and revoked, and
  // that token's successor.
  TempDir tmp;
  auto file = tmp / "state.db";
  using Outcome = db::RefreshRotation::Outcome;
  {
    auto pool = db::Pool::connect(db::parse_database_url(url_for(file)));
    db::Migrator{db::MIGRATOR.migrations.first(7)}.run(pool);
    SQLite::Database d(file.string(), SQLite::OPEN_READWRITE);
    d.exec("INSERT INTO users (hub_user_id, created_at) VALUES ('hub-1', 1)");
    d.exec("INSERT INTO oauth_clients (client_id, redirect_uris, created_at, used) VALUES ('c', '[]', 1, 1)");
    d.exec(
        "INSERT INTO refresh_tokens (token_hash, client_id, user_id, expires_at) VALUES ('live', 'c', 1, "
        "1000)");
    d.exec(
        "INSERT INTO refresh_tokens (token_hash, client_id, user_id, expires_at, revoked, rotated_at) "
        "VALUES ('rotated', 'c', 1, 1000, 1, 40)");
    d.exec(
        "INSERT INTO refresh_tokens (token_hash, client_id, user_id, expires_at, rotated_from) VALUES "
        "('after-rotated', 'c', 1, 1000, 'rotated')");
  }
  auto pool = db::open(url_for(file));
  const db::TokenPair next{"a1", std::nullopt, 500, "r1", 1000};
  // Rotating with successor bytes {5} stores them; a retry soon after, even with a different pair,
  // is reissued and returns the stored {5}.
  EXPECT_EQ(db::rotate_refresh_token(pool, "live", "c", 50, next, db::Bytes{5}).outcome, Outcome::rotated);
  const auto again = db::rotate_refresh_token(pool, "live", "c", 52, {"a2", std::nullopt, 500, "x", 1000});
  EXPECT_EQ(again.outcome, Outcome::reissued);
  EXPECT_EQ(again.successor_enc, db::Bytes{5});

  // The token rotated before migration 8 has no stored successor. A quick retry is refused as
  // retried and leaves its successor valid; a later reuse revokes the family, successor included.
  EXPECT_EQ(db::rotate_refresh_token(pool, "rotated", "c", 50, next, db::Bytes{6}).outcome, Outcome::retried);
  EXPECT_TRUE(db::get_valid_refresh_token(pool, "after-rotated", 50));
  EXPECT_EQ(db::rotate_refresh_token(pool, "rotated", "c", 71, next, db::Bytes{6}).outcome, Outcome::reused);
  EXPECT_FALSE(db::get_valid_refresh_token(pool, "after-rotated", 71));
}

// A store written by any version before the mark: each client that holds a
// code or a token when the mark arrives is used; the others are not, and its
// rows stay as they were.
TEST(Migration, AStoreOfEveryEarlierVersionMarksTheClientsHoldingACodeOrTokenUsed) {
  // Stores at each of versions 1 to 4 are migrated by open. A client holding any code, even a
  // spent one, or any access or refresh token becomes used; the one holding none stays unused.
  // created_at and the code rows are unchanged.
  for (std::size_t version = 1; version < 5; ++version) {
    SCOPED_TRACE(version);
    TempDir tmp;
    auto file = tmp / "state.db";
    {
      auto pool = db::Pool::connect(db::parse_database_url(url_for(file)));
      db::Migrator{db::MIGRATOR.migrations.first(version)}.run(pool);
      SQLite::Database d(file.string(), SQLite::OPEN_READWRITE);
      d.exec("INSERT INTO users (hub_user_id, created_at) VALUES ('hub-1', 1)");
      for (const char* id : {"with-code", "with-access", "with-refresh", "without", "spent-code"}) {
        d.exec(
            fmt::format("INSERT INTO oauth_clients (client_id, redirect_uris, created_at) "
                        "VALUES ('{}', '[]', 7)",
                        id));
      }
      d.exec(
          "INSERT INTO authorization_codes (code_hash, client_id, user_id, redirect_uri, expires_at) "
          "VALUES ('c1', 'with-code', 1, 'r', 100)");
      d.exec(
          "INSERT INTO authorization_codes (code_hash, client_id, user_id, redirect_uri, expires_at, used) "
          "VALUES ('c2', 'spent-code', 1, 'r', 100, 1)");
      d.exec(
          "INSERT INTO access_tokens (token_hash, client_id, user_id, expires_at) "
          "VALUES ('a1', 'with-access', 1, 100)");
      d.exec(
          "INSERT INTO refresh_tokens (token_hash, client_id, user_id, expires_at) "
          "VALUES ('r1', 'with-refresh', 1, 100)");
    }
    auto pool = db::open(url_for(file));
    SQLite::Database d(file.string());
    EXPECT_THAT(
        column_strings(d, "SELECT client_id, used, created_at FROM oauth_clients ORDER BY client_id"),
        ElementsAre("spent-code|1|7", "with-access|1|7", "with-code|1|7", "with-refresh|1|7", "without|0|7"));
    EXPECT_THAT(column_strings(d, "SELECT count(*) FROM authorization_codes"), ElementsAre("2"));
    EXPECT_TRUE(db::get_oauth_client(pool, "with-code")->used);
    EXPECT_FALSE(db::get_oauth_client(pool, "without")->used);
  }
}

// Three tamperings are refused the next time the store opens: a changed checksum, a recorded
// version the code does not know, and a migration marked unsuccessful. Each gives the migration
// wrapper followed by the specific cause.
TEST(Migration, RefusesAModifiedUnknownOrPartialMigration) {
  struct Case {
    const char* tamper;
    const char* cause;
  };
  for (const auto& c : std::vector<Case>{
           {"UPDATE schema_migrations SET checksum = X'00'", "has been modified"},
           {"INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
            "VALUES (99, 'future', 1, X'00', 0)",
            "missing in the resolved migrations"},
           {"UPDATE schema_migrations SET success = 0", "partially applied"},
       }) {
    TempDir tmp;
    auto file = tmp / "state.db";
    db::open(url_for(file));
    SQLite::Database(file.string(), SQLite::OPEN_READWRITE).exec(c.tamper);
    auto chain = chain_of([&] { db::open(url_for(file)); });
    ASSERT_EQ(chain.size(), 2u) << c.tamper;
    EXPECT_EQ(chain[0], "running SQLite migrations");
    EXPECT_THAT(chain[1], HasSubstr(c.cause));
  }
}

// An access token naming an unknown client is refused by the foreign key. Even after the client
// exists, a refresh token for user 42, which does not exist, is still refused.
TEST(Open, TurnsForeignKeysOn) {
  auto pool = db::open("sqlite::memory:");
  auto chain = chain_of([&] { db::insert_access_token(pool, "h", "no-client", 1, std::nullopt, 10); });
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "inserting access token");
  EXPECT_THAT(chain[1], HasSubstr("FOREIGN KEY constraint failed"));
  db::insert_oauth_client(pool, "client", std::nullopt, "[]", std::nullopt, std::nullopt);
  EXPECT_FALSE(
      chain_of([&] { db::insert_refresh_token(pool, "h", "client", 42, 10, std::nullopt); }).empty());
}

// Each SQLite connection to :memory: opens its own empty database, so the pool keeps a single
// connection, and two pools share nothing.
TEST(Open, AMemoryDatabaseKeepsOneConnectionAndIsPrivateToItsPool) {
  auto a = db::open("sqlite::memory:");
  auto b = db::open("sqlite::memory:");
  db::set_setting(a, "k", "v");
  EXPECT_EQ(db::list_settings(a).size(), 1u);
  EXPECT_TRUE(db::list_settings(b).empty());
  EXPECT_EQ(a.max_connections(), 1u);
  EXPECT_EQ(a.open_connections(), 1u);
}

}  // namespace
