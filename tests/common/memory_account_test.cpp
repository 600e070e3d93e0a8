#include "common/memory_account.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using velmora::memory::Account;
using velmora::memory::kSlackBytes;
using velmora::memory::LimitExceeded;
using velmora::memory::NoRefusal;
using velmora::memory::Taken;
using velmora::memory::WorkingFor;

// The compiler may drop an allocation whose block no one reads: the tests
// let their blocks escape.
void* volatile g_escaped = nullptr;
void escape(void* block) {
  g_escaped = block;
}

// An account with a limit that records what it is told.
class TestAccount final : public Account {
 public:
  explicit TestAccount(std::size_t limit = SIZE_MAX, Taken refusal = Taken::no_room)
      : limit_(limit), refusal_(refusal) {}

  Taken take(std::size_t bytes, bool may_refuse) override {
    std::lock_guard lock(mutex_);
    ++takes_;
    if (may_refuse && bytes > limit_ - held_) return refusal_;
    held_ += bytes;
    // Counting is paused here: this allocation belongs to no one.
    notes_.emplace_back("take");
    return Taken::granted;
  }
  void give_back(std::size_t bytes) noexcept override {
    std::lock_guard lock(mutex_);
    held_ -= std::min(bytes, held_);
  }
  void committed() noexcept override { committed_ = true; }

  std::size_t held() const {
    std::lock_guard lock(mutex_);
    return held_;
  }
  int takes() const {
    std::lock_guard lock(mutex_);
    return takes_;
  }
  bool was_committed() const { return committed_; }

 private:
  mutable std::mutex mutex_;
  const std::size_t limit_;
  const Taken refusal_;
  std::size_t held_ = 0;
  int takes_ = 0;
  bool committed_ = false;
  std::vector<std::string> notes_;
};

TEST(MemoryAccount, CountsWhatItsWorkTakesAndGivesBack) {
  TestAccount account;
  std::unique_ptr<char[]> kept;
  {
    const WorkingFor working(&account);
    kept.reset(new char[1 << 20]);
    escape(kept.get());
    std::vector<std::string> passing(1000, std::string(500, 'x'));
  }
  // What is still held is counted, at least at its size; what the work
  // freed is not.
  EXPECT_GE(account.held(), std::size_t{1} << 20);
  EXPECT_LT(account.held(), (std::size_t{1} << 20) + 2 * kSlackBytes);
  {
    const WorkingFor working(&account);
    kept.reset();
  }
  EXPECT_LT(account.held(), 2 * kSlackBytes);
}

TEST(MemoryAccount, SmallAllocationsAreToldInBatches) {
  TestAccount account;
  std::vector<std::unique_ptr<std::string>> kept;
  {
    const WorkingFor working(&account);
    kept.reserve(20000);
    for (int i = 0; i < 20000; ++i) kept.push_back(std::make_unique<std::string>(40, 'x'));
  }
  const std::size_t held = account.held();
  EXPECT_GE(held, 20000u * 64);
  // One take per slack's worth, plus the settling at the end.
  EXPECT_LE(account.takes(), static_cast<int>(held / kSlackBytes) + 2);
  const WorkingFor working(&account);
  kept.clear();
}

TEST(MemoryAccount, AnAllocationPastTheLimitThrowsAndTheWorkGoesOn) {
  for (const Taken refusal : {Taken::no_room, Taken::too_large}) {
    SCOPED_TRACE(static_cast<int>(refusal));
    TestAccount account(4 << 20, refusal);
    bool thrown = false;
    bool too_large = false;
    std::string kept;
    {
      const WorkingFor working(&account);
      kept.assign(1 << 20, 'a');
      try {
        std::string big(8 << 20, 'b');
        FAIL() << "8 MiB past a 4 MiB limit was granted";
      } catch (const LimitExceeded& e) {
        thrown = true;
        too_large = e.too_large();
      }
      // The refused block was never counted: what fits still fits.
      kept.append(1 << 20, 'c');
    }
    EXPECT_TRUE(thrown);
    EXPECT_EQ(too_large, refusal == Taken::too_large);
    EXPECT_GE(account.held(), std::size_t{2} << 20);
    EXPECT_LT(account.held(), std::size_t{4} << 20);
    const WorkingFor working(&account);
    std::string().swap(kept);
  }
}

// A JSON tree's destructor allocates (it flattens the tree first). Where
// a throw would end the process (while an exception unwinds, or in a
// `NoRefusal` scope) what it takes is counted, never refused, even with
// the account full.
TEST(MemoryAccount, WhatMayNotFailIsCountedNotRefused) {
  struct Row {
    const char* name;
    void (*end)(nlohmann::ordered_json& tree);
  };
  const Row rows[] = {
      {"unwinding", [](nlohmann::ordered_json&) { throw std::runtime_error("the work failed"); }},
      {"no refusal", [](nlohmann::ordered_json& tree) {
         const NoRefusal unfailing;
         const nlohmann::ordered_json gone = std::move(tree);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TestAccount account(16 << 20);
    try {
      const WorkingFor working(&account);
      std::vector<std::string> filling;
      nlohmann::ordered_json tree = nlohmann::ordered_json::array();
      for (int i = 0; i < 100'000; ++i) tree.push_back(nlohmann::ordered_json::object());
      // The account is full to within a slack's worth.
      try {
        for (;;) filling.emplace_back(kSlackBytes, 'f');
      } catch (const LimitExceeded&) {
      }
      row.end(tree);
    } catch (const std::runtime_error&) {
    }
    EXPECT_LT(account.held(), 2 * kSlackBytes);
  }
}

TEST(MemoryAccount, OnlyTheThreadThatWorksForAnAccountCountsAgainstIt) {
  TestAccount account;
  std::vector<char> elsewhere;
  {
    const WorkingFor working(&account);
    std::thread other([&] { elsewhere.resize(4 << 20); });
    other.join();
  }
  EXPECT_LT(account.held(), 2 * kSlackBytes);
}

TEST(MemoryAccount, NestedWorkCountsApartAndTheOuterAccountResumes) {
  TestAccount outer;
  TestAccount inner;
  std::vector<char> outer_block;
  std::vector<char> inner_block;
  {
    const WorkingFor working(&outer);
    {
      const WorkingFor nested(&inner);
      inner_block.resize(2 << 20);
      escape(inner_block.data());
    }
    {
      const WorkingFor paused(nullptr);
      std::vector<char> uncounted(2 << 20);
    }
    outer_block.resize(1 << 20);
    escape(outer_block.data());
  }
  EXPECT_GE(inner.held(), std::size_t{2} << 20);
  EXPECT_LT(inner.held(), (std::size_t{2} << 20) + 2 * kSlackBytes);
  EXPECT_GE(outer.held(), std::size_t{1} << 20);
  EXPECT_LT(outer.held(), (std::size_t{1} << 20) + 2 * kSlackBytes);
}

TEST(MemoryAccount, ACommitReachesTheCurrentAccountOnly) {
  TestAccount account;
  velmora::memory::note_committed();
  EXPECT_FALSE(account.was_committed());
  {
    const WorkingFor working(&account);
    velmora::memory::note_committed();
  }
  EXPECT_TRUE(account.was_committed());
}

}  // namespace
