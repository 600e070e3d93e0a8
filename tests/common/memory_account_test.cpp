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
using velmora::memory::Drill;
using velmora::memory::kSlackBytes;
using velmora::memory::LimitExceeded;
using velmora::memory::MayRefuse;
using velmora::memory::NoRefusal;
using velmora::memory::Place;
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
    // Once work counted where it may not be refused has taken the account
    // past its limit, every later take it may refuse is refused.
    if (may_refuse && (held_ >= limit_ || bytes > limit_ - held_)) return refusal_;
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
        const MayRefuse refusable;
        std::string big(8 << 20, 'b');
        FAIL() << "8 MiB past a 4 MiB limit was granted";
      } catch (const LimitExceeded& e) {
        thrown = true;
        too_large = e.why() == Taken::too_large;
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

// A block grown in place is counted by its usable size as it grows and
// back once released; a growth refused leaves the block as it was, its
// bytes intact and still counted, and the work goes on with it.
TEST(MemoryAccount, AGrownBlockIsCountedAndARefusedGrowthKeepsTheBlock) {
  TestAccount account(8 << 20);
  const WorkingFor working(&account);
  const std::size_t start = account.held();
  char* block = static_cast<char*>(velmora::memory::reallocate(nullptr, 1 << 20));
  block[0] = 'a';
  block[(1 << 20) - 1] = 'z';
  block = static_cast<char*>(velmora::memory::reallocate(block, 4 << 20));
  block[(4 << 20) - 1] = 'y';
  // Told in batches: what the thread holds back is within its slack.
  EXPECT_GE(account.held() + kSlackBytes, start + (4 << 20));
  EXPECT_LE(account.held(), start + (4 << 20) + 2 * kSlackBytes);
  {
    const MayRefuse refusable;
    EXPECT_THROW(velmora::memory::reallocate(block, 16 << 20), LimitExceeded);
  }
  EXPECT_EQ(block[0], 'a');
  EXPECT_EQ(block[(1 << 20) - 1], 'z');
  EXPECT_EQ(block[(4 << 20) - 1], 'y');
  EXPECT_LE(account.held(), start + (4 << 20) + 2 * kSlackBytes);
  {
    // Outside a place that may refuse it, a growth is counted, never refused.
    block = static_cast<char*>(velmora::memory::reallocate(block, 12 << 20));
    EXPECT_GE(account.held() + kSlackBytes, start + (12 << 20));
  }
  EXPECT_EQ(block[(4 << 20) - 1], 'y');
  velmora::memory::release(block);
  EXPECT_LE(account.held(), start + 2 * kSlackBytes);
}

// Only a place that opted in may be refused. A JSON tree's destructor
// allocates (it flattens the tree first): destroyed anywhere else, or
// while an exception unwinds, or in a `NoRefusal` scope inside such a
// place, or for another account's work nested in it, what it takes is
// counted, never refused, even with the account full.
TEST(MemoryAccount, OnlyAPlaceThatOptedInIsRefused) {
  using Tree = nlohmann::ordered_json;
  struct Row {
    const char* name;
    void (*end)(Tree& tree, TestAccount& other);
  };
  const Row rows[] = {
      {"outside the place", [](Tree& tree, TestAccount&) { const Tree gone = std::move(tree); }},
      {"unwinding in the place",
       [](Tree&, TestAccount&) {
         const MayRefuse refusable;
         throw std::runtime_error("the work failed");
       }},
      // The tree's destructor runs as the exception leaves the place, with
      // the account past its limit: what it takes then is counted.
      {"a tree destroyed unwinding in the place",
       [](Tree& tree, TestAccount&) {
         const MayRefuse refusable;
         const Tree gone = std::move(tree);
         throw std::runtime_error("the work failed");
       }},
      {"no refusal in the place",
       [](Tree& tree, TestAccount&) {
         const MayRefuse refusable;
         const NoRefusal unfailing;
         const Tree gone = std::move(tree);
       }},
      {"other work nested in the place",
       [](Tree& tree, TestAccount& other) {
         {
           const MayRefuse refusable;
           const WorkingFor nested(&other);
           std::vector<char> block(4 * kSlackBytes);
           escape(block.data());
         }
         const Tree gone = std::move(tree);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TestAccount account(16 << 20);
    TestAccount other(kSlackBytes);
    try {
      const WorkingFor working(&account);
      std::vector<std::string> filling;
      Tree tree = Tree::array();
      for (int i = 0; i < 100'000; ++i) tree.push_back(Tree::object());
      // The account is full to within a slack's worth.
      try {
        const MayRefuse refusable;
        for (;;) filling.emplace_back(kSlackBytes, 'f');
      } catch (const LimitExceeded&) {
      }
      // Past the limit, outside the place: counted.
      filling.emplace_back(2 * kSlackBytes, 'g');
      row.end(tree, other);
    } catch (const std::runtime_error&) {
    }
    EXPECT_LT(account.held(), 2 * kSlackBytes);
  }
}

// One allocation in a place that may be refused; true when it was.
bool refused_once() {
  try {
    const MayRefuse refusable;
    std::unique_ptr<char[]> block(new char[64]);
    escape(block.get());
    return false;
  } catch (const LimitExceeded& e) {
    EXPECT_NE(e.why(), Taken::too_large);
    return true;
  }
}

// A drill refuses each account's Nth request for room in a place that may
// be refused (every allocation there asks at once), and nothing elsewhere.
TEST(MemoryAccount, ADrillRefusesTheNthRefusableAllocationOfEachAccount) {
  struct Row {
    velmora::memory::DrillPlan plan;
    // Which of ten refusable allocations are refused.
    std::vector<int> refused;
  };
  const Row rows[] = {
      {{1, 0, 0}, {1}},  {{3, 0, 0}, {3}}, {{11, 0, 0}, {}}, {{0, 1.0, 7}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {{0, 0.0, 7}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.plan.nth << " " << row.plan.probability);
    TestAccount account;
    TestAccount other;
    std::vector<int> refused;
    refused.reserve(10);
    std::uint64_t refusals = 0;
    {
      const Drill drill(row.plan);
      const WorkingFor working(&account);
      // Elsewhere nothing is refused, nor asked.
      std::vector<std::string> elsewhere(5, std::string(100, 'x'));
      for (int i = 1; i <= 10; ++i) {
        if (refused_once()) refused.push_back(i);
      }
      // Another account counts its own requests.
      const WorkingFor nested(&other);
      EXPECT_EQ(refused_once(), row.plan.nth == 1 || row.plan.probability == 1.0);
      refusals = drill.refusals();
    }
    EXPECT_EQ(refused, row.refused);
    EXPECT_EQ(refusals, refused.size() + (row.plan.nth == 1 || row.plan.probability == 1.0 ? 1 : 0));
  }
  // About a fraction `probability` of the requests, the same for one seed.
  auto drilled = [](std::uint64_t seed) {
    TestAccount account;
    std::vector<int> refused;
    refused.reserve(400);
    const Drill drill({0, 0.25, seed});
    const WorkingFor working(&account);
    for (int i = 0; i < 400; ++i) {
      if (refused_once()) refused.push_back(i);
    }
    return refused;
  };
  const auto first = drilled(1);
  EXPECT_GT(first.size(), 60u);
  EXPECT_LT(first.size(), 140u);
  EXPECT_EQ(drilled(1), first);
  EXPECT_NE(drilled(2), first);
}

// Other work nested in a place ends, and the place may refuse again, under
// its own name: a drill aimed at it still finds it.
TEST(MemoryAccount, APlaceRefusesAgainOnceWorkNestedInItEnds) {
  TestAccount account(4 * kSlackBytes);
  TestAccount other;
  std::vector<std::string> filling;
  const WorkingFor working(&account);
  {
    const MayRefuse refusable(Place::form);
    {
      const WorkingFor nested(&other);
      filling.emplace_back(kSlackBytes, 'n');
    }
    EXPECT_THROW(filling.emplace_back(8 * kSlackBytes, 'x'), LimitExceeded);
    {
      const WorkingFor nested(&other);
    }
    const Drill drill({1, 0, 0, Place::form});
    EXPECT_TRUE(refused_once());
  }
  // Outside any place nothing is refused, however far past the limit.
  filling.emplace_back(8 * kSlackBytes, 'y');
  EXPECT_GE(account.held(), 8 * kSlackBytes);
  filling.clear();
}

// A drill aimed at a place refuses there only, whatever unnamed place is
// nested in it; other places go as if no drill ran, and are not counted.
TEST(MemoryAccount, ADrillAimedAtAPlaceRefusesThereOnly) {
  TestAccount account;
  const WorkingFor working(&account);
  const Drill drill({1, 0, 0, Place::form});
  {
    const MayRefuse refusable(Place::form_body);
    EXPECT_FALSE(refused_once());
  }
  EXPECT_FALSE(refused_once());
  EXPECT_EQ(drill.refusals(), 0u);
  {
    const MayRefuse refusable(Place::form);
    {
      const MayRefuse inner(Place::form_body);
      EXPECT_FALSE(refused_once());
    }
    EXPECT_TRUE(refused_once());
    EXPECT_FALSE(refused_once());
  }
  EXPECT_EQ(drill.refusals(), 1u);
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
