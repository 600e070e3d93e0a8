// The connection pool under concurrent use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "common/memory_account.hpp"
#include "support/counting_account.hpp"
#include "support/error_chain.hpp"
#include "support/temp_dir.hpp"
#include "velmora_mcp/db/connection.hpp"
#include "velmora_mcp/db/migrate.hpp"
#include "velmora_mcp/db/open.hpp"
#include "velmora_mcp/db/queries.hpp"
#include "velmora_mcp/db/url.hpp"

namespace {

namespace db = velmora_mcp::db;
using ::testing::ElementsAre;
using velmora::testing::chain_of;
using velmora::testing::TempDir;

constexpr std::int64_t kNow = 1'700'000'000;

// Sixteen threads write and read through one pool at once.
void hammer(const db::Pool& pool, std::atomic<int>& failures) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      try {
        for (int i = 0; i < 10; ++i) {
          std::string entry = "user-" + std::to_string(t) + "-" + std::to_string(i);
          db::add_allowlist_entry(pool, entry, "cli");
          if (!db::is_allowlisted(pool, entry)) ++failures;
          db::set_setting(pool, "last", entry);
        }
      } catch (const std::exception&) {
        ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
}

TEST(Pool, ServesManyThreadsWithAtMostTenConnections) {
  TempDir tmp;
  auto pool = db::open("sqlite://" + (tmp / "state.db").string());
  EXPECT_EQ(pool.max_connections(), 10u);
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::size_t peak = 0;
  std::thread watcher([&] {
    while (!done) peak = std::max(peak, pool.open_connections());
  });
  hammer(pool, failures);
  done = true;
  watcher.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(db::list_allowlist(pool).size(), 16u * 10u);
  EXPECT_LE(peak, 10u);
  EXPECT_GE(peak, 2u);
}

TEST(Pool, AMemoryDatabaseIsSharedByEveryThread) {
  auto pool = db::open("sqlite::memory:");
  std::atomic<int> failures{0};
  hammer(pool, failures);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(db::list_allowlist(pool).size(), 16u * 10u);
  EXPECT_EQ(pool.open_connections(), 1u);
}

TEST(Pool, OnlyOneOfConcurrentUsesOfACodeOrRefreshTokenWins) {
  TempDir tmp;
  auto pool = db::open("sqlite://" + (tmp / "state.db").string());
  auto user = db::upsert_user(pool, "hub", {}, {}, false).id;
  db::insert_oauth_client(pool, "c", {}, "[]", {}, {});
  for (int round = 0; round < 5; ++round) {
    std::string code = "code-" + std::to_string(round);
    std::string token = "refresh-" + std::to_string(round);
    db::insert_authorization_code(pool, code, "c", user, "r", {}, {}, kNow, 64);
    db::insert_refresh_token(pool, token, "c", user, kNow, {});
    std::atomic<int> redeemed{0}, reused{0}, rotated{0}, retried{0}, failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        try {
          const std::string pair_id = code + "-" + std::to_string(t);
          const db::TokenPair pair{"access-" + pair_id, std::nullopt, kNow + 60, "refresh-" + pair_id,
                                   kNow + 3600};
          switch (db::redeem_authorization_code(pool, code, kNow, pair).outcome) {
            case db::CodeRedemption::Outcome::redeemed:
              ++redeemed;
              break;
            case db::CodeRedemption::Outcome::reused:
              ++reused;
              break;
            default:
              ++failures;
          }
          auto r = db::rotate_refresh_token(pool, token, "c", kNow);
          if (r.outcome == db::RefreshRotation::Outcome::rotated) ++rotated;
          if (r.outcome == db::RefreshRotation::Outcome::retried) ++retried;
        } catch (const std::exception&) {
          ++failures;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(redeemed, 1);
    EXPECT_EQ(reused, 7) << "the others find the code used";
    EXPECT_EQ(rotated, 1);
    EXPECT_EQ(retried, 7) << "racing uses of one token are retries, not reuse";
  }
}

TEST(Pool, AWaiterGivesUpAfterTheAcquireTimeout) {
  db::ConnectOptions options = db::parse_database_url("sqlite::memory:");
  auto pool = db::Pool::connect(
      options, db::PoolOptions{.max_connections = 1, .acquire_timeout = std::chrono::milliseconds(50)});
  auto held = velmora_mcp::db::detail::PoolAccess::acquire(pool);
  auto chain = chain_of([&] { db::list_settings(pool); });
  EXPECT_THAT(chain, ElementsAre("listing settings", "pool timed out while waiting for an open connection"));
}

// One writer at a time holds the turn to write; readers go on meanwhile, and
// a writer that gave up waiting leaves the line for the next one.
TEST(Pool, AWriterWaitsForItsTurnWhileReadersGoOn) {
  TempDir tmp;
  auto pool = db::Pool::connect(db::parse_database_url("sqlite://" + (tmp / "state.db").string()),
                                db::PoolOptions{.acquire_timeout = std::chrono::milliseconds(50)});
  db::MIGRATOR.run(pool);
  {
    auto writing = velmora_mcp::db::detail::PoolAccess::acquire_for_write(pool);
    EXPECT_THAT(chain_of([&] { db::set_setting(pool, "k", "v"); }),
                ElementsAre("setting setting", "pool timed out while waiting for its turn to write"));
    EXPECT_TRUE(db::list_settings(pool).empty());
  }
  db::set_setting(pool, "k", "v");
  EXPECT_EQ(db::list_settings(pool).size(), 1u);
}

// Writers waiting while another writes take their turns in the order they
// asked for them.
TEST(Pool, WritersTakeTheirTurnsInTheOrderTheyAsked) {
  using velmora_mcp::db::detail::PoolAccess;
  TempDir tmp;
  auto pool = db::open("sqlite://" + (tmp / "state.db").string());
  constexpr int kWriters = 8;
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread> writers;
  {
    auto writing = PoolAccess::acquire_for_write(pool);
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        auto turn = PoolAccess::acquire_for_write(pool);
        std::lock_guard lock(mutex);
        order.push_back(i);
      });
      // The next one asks once this one waits.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (PoolAccess::writers_waiting(pool) < static_cast<std::size_t>(i + 1) &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_EQ(PoolAccess::writers_waiting(pool), static_cast<std::size_t>(i + 1)) << "writer " << i;
    }
  }
  for (auto& writer : writers) writer.join();
  EXPECT_THAT(order, ElementsAre(0, 1, 2, 3, 4, 5, 6, 7));
}

TEST(Pool, AConnectionGivenBackInsideATransactionIsRolledBack) {
  auto pool = db::open("sqlite::memory:");
  {
    auto lease = velmora_mcp::db::detail::PoolAccess::acquire(pool);
    lease.db().exec("BEGIN");
    lease.db().exec("INSERT INTO settings (key, value) VALUES ('half', 'done')");
  }
  EXPECT_TRUE(db::list_settings(pool).empty());
  db::set_setting(pool, "k", "v");  // the connection is usable again
  EXPECT_EQ(db::list_settings(pool).size(), 1u);
}

// A store change fails half-way while its work is refused every memory it
// may be refused: the connections go back to the pool where nothing may be
// refused (a lease's end cannot fail), the half-made change is undone, and
// the store serves the next change.
TEST(Pool, AChangeThatFailsHalfWayUnderADrillIsHeldNotAtAll) {
  using velmora_mcp::db::detail::PoolAccess;
  TempDir dir;
  const std::string url = "sqlite://" + (dir / "state.db").string();
  (void)db::open(url);
  // Room for many connections at once: giving them all back makes the pool
  // take room to keep them.
  auto pool = db::Pool::connect(db::parse_database_url(url), db::PoolOptions{64});
  velmora::testing::CountingAccount account;
  std::uint64_t refusals = 0;
  {
    const velmora::memory::Drill every({0, 1.0, 1});
    const velmora::memory::WorkingFor working(&account);
    {
      auto changing = PoolAccess::acquire(pool);
      changing.db().exec("BEGIN IMMEDIATE");
      changing.db().exec("INSERT INTO settings (key, value) VALUES ('half', 'done')");
      // More connections, opened while the first is out: the pool keeps
      // them all once they are given back, and makes room for them then.
      std::vector<velmora_mcp::db::detail::Lease> reading;
      for (int i = 0; i < 48; ++i) {
        reading.push_back(PoolAccess::acquire(pool));
        EXPECT_EQ(reading.back().db().execAndGet("SELECT COUNT(*) FROM settings").getInt64(), 0);
      }
      // The change fails here, and its connection goes back inside its
      // transaction.
    }
    refusals = every.refusals();
  }
  EXPECT_EQ(refusals, 0u);
  EXPECT_TRUE(db::list_settings(pool).empty());
  db::set_setting(pool, "k", "v");
  EXPECT_EQ(db::list_settings(pool).size(), 1u);
}

}  // namespace
