#pragma once
// Internal to the state store: how its operations run SQL. Only the store's
// own files (one per family of the operations queries.hpp declares) include
// this header; no other code runs SQL.

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "velmora_mcp/db/connection.hpp"
#include "velmora_mcp/db/records.hpp"

namespace velmora_mcp::db::detail {

inline constexpr std::string_view kTarget = "velmora_mcp::db";

// Statement text. The constructor is consteval, so only a string literal
// written in the store's files can become SQL: no statement is ever built
// from input.
struct Sql {
  template <std::size_t N>
  consteval Sql(const char (&s)[N]) : text(s) {}  // NOLINT(google-explicit-constructor)
  const char* text;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
void bind_one(SQLite::Statement& st, int index, const T& value) {
  if constexpr (is_optional<T>::value) {
    if (value) {
      bind_one(st, index, *value);
    } else {
      st.bind(index);  // NULL
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    st.bind(index, static_cast<std::int64_t>(value ? 1 : 0));
  } else if constexpr (std::is_integral_v<T>) {
    st.bind(index, static_cast<std::int64_t>(value));
  } else if constexpr (std::is_same_v<T, Bytes>) {
    // A null pointer would bind NULL: an empty value needs a real address.
    static const std::uint8_t empty = 0;
    st.bind(index, value.empty() ? &empty : value.data(), static_cast<int>(value.size()));
  } else {
    static_assert(std::is_convertible_v<const T&, std::string_view>, "unsupported parameter");
    st.bind(index, std::string(std::string_view(value)));
  }
}

template <class... Args>
void bind_all(SQLite::Statement& st, const Args&... args) {
  int index = 0;
  (bind_one(st, ++index, args), ...);
}

// Runs one statement inside the caller's transaction; the rows it changed.
template <class... Args>
std::uint64_t run(SQLite::Database& db, Sql sql, const Args&... args) {
  SQLite::Statement st(db, sql.text);
  bind_all(st, args...);
  return static_cast<std::uint64_t>(st.exec());
}

// Runs a statement that writes and returns no rows, in the pool's write
// turn; the number of rows it changed.
template <class... Args>
std::uint64_t execute(const Pool& pool, Sql sql, const Args&... args) {
  auto lease = PoolAccess::acquire_for_write(pool);
  return run(lease.db(), sql, args...);
}

template <class Reader, class... Args>
auto fetch_all(const Pool& pool, Reader read, Sql sql, const Args&... args) {
  auto lease = PoolAccess::acquire(pool);
  SQLite::Statement st(lease.db(), sql.text);
  bind_all(st, args...);
  std::vector<decltype(read(st))> rows;
  while (st.executeStep()) rows.push_back(read(st));
  return rows;
}

template <class Reader, class... Args>
auto fetch_optional(const Pool& pool, Reader read, Sql sql, const Args&... args) {
  auto lease = PoolAccess::acquire(pool);
  SQLite::Statement st(lease.db(), sql.text);
  bind_all(st, args...);
  std::optional<decltype(read(st))> row;
  if (st.executeStep()) row = read(st);
  return row;
}

inline std::int64_t read_first_i64(const SQLite::Statement& st) {
  return st.getColumn(0).getInt64();
}

template <class F>
decltype(auto) step(const char* context, F&& f) {
  return velmora::with_context(context, std::forward<F>(f));
}

// Deletions of housekeeping go in batches of this many rows, each in its own
// transaction, so the write lock is never held for long.
inline constexpr std::int64_t kHousekeepingBatch = 500;
// A spent sign-in state is a hash and a time: ten thousand go in a batch
// that holds the store for milliseconds, so that the states a crowd of
// sign-ins left (hundreds of thousands) are gone within seconds of a start.
inline constexpr std::int64_t kSignInStateBatch = 10'000;
inline constexpr auto kBatchPause = std::chrono::milliseconds(5);
inline constexpr std::uint64_t kNoBudget = std::numeric_limits<std::uint64_t>::max();

// Runs a batched DELETE (its last parameter is the batch size, `batch` rows)
// until a batch deletes fewer rows than it was allowed, `budget` rows are
// deleted, or `stop` holds before a batch; the rows deleted. After each
// batch the store is left to other writers for as long as the batch held it:
// the service's own writers take their turns in order, but a writer of
// another process (an allowlist command) waits on SQLite's busy wait, which
// is no queue, and back-to-back batches would starve it.
template <class... Args>
std::uint64_t delete_in_batches_of(std::int64_t batch, const Pool& pool, const std::function<bool()>& stop,
                                   std::uint64_t budget, Sql sql, const Args&... args) {
  std::uint64_t total = 0;
  while (total < budget) {
    if (stop && stop()) return total;
    const auto started = std::chrono::steady_clock::now();
    const auto limit = std::min<std::uint64_t>(static_cast<std::uint64_t>(batch), budget - total);
    const std::uint64_t n = execute(pool, sql, args..., limit);
    total += n;
    if (n < limit) return total;
    std::this_thread::sleep_for(std::max<std::chrono::steady_clock::duration>(
        std::chrono::steady_clock::now() - started, kBatchPause));
  }
  return total;
}

template <class... Args>
std::uint64_t delete_in_batches(const Pool& pool, const std::function<bool()>& stop, std::uint64_t budget,
                                Sql sql, const Args&... args) {
  return delete_in_batches_of(kHousekeepingBatch, pool, stop, budget, sql, args...);
}

}  // namespace velmora_mcp::db::detail
