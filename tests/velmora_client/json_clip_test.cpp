// The clipper of long texts in a JSON answer as it arrives: what it keeps
// of each string, the note of what it left out, and that neither depends
// on how the answer was cut into pieces.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/keyed_hash.hpp"
#include "common/text.hpp"
#include "common/text_cut.hpp"
#include "support/fake_tracker.hpp"
#include "velmora_client/api/paging.hpp"
#include "velmora_client/client.hpp"
#include "velmora_client/json_clip.hpp"
#include "velmora_client/models/user.hpp"

namespace {

using velmora_client::http::StringClipper;

struct Case {
  const char* name;
  std::string in;
  std::string out;  // clipping from the first byte, 8 bytes kept
};

// Strings keep 8 decoded bytes.
const std::vector<Case> kCases = {
    {"at the bound", R"({ "a" : "12345678" })", R"({"a":"12345678"})"},
    {"one past it", R"(["123456789"])", "[\"12345678\u2026 (1 more bytes)\"]"},
    {"far past it", R"(["12345678901234567890"])", "[\"12345678\u2026 (12 more bytes)\"]"},
    {"short with escapes", R"(["1\"2\\3\n"])", R"(["1\"2\\3\n"])"},
    {"an escape at the bound", R"(["1234567\n89"])", "[\"1234567\\n\u2026 (2 more bytes)\"]"},
    {"an escape that fits", R"(["1234\n6789"])", "[\"1234\\n678\u2026 (1 more bytes)\"]"},
    {"a quote escaped past the bound", R"(["12345678\"x"])", "[\"12345678\u2026 (2 more bytes)\"]"},
    {"a two-byte character across the bound", "[\"1234567\u00e99\"]", "[\"1234567\u2026 (3 more bytes)\"]"},
    {"a four-byte character that fits", "[\"1234\U0001F600abc\"]",
     "[\"1234\U0001F600\u2026 (3 more bytes)\"]"},
    {"a \\u escape counts its UTF-8 bytes", R"(["1234567\u00e9"])", "[\"1234567\u2026 (2 more bytes)\"]"},
    {"a surrogate pair kept whole", R"(["12\ud83d\ude00345678"])",
     "[\"12\\ud83d\\ude0034\u2026 (4 more bytes)\"]"},
    {"a surrogate pair past the room", R"(["12345\ud83d\ude00"])", "[\"12345\u2026 (4 more bytes)\"]"},
    {"nested structure and keys", R"({"k":[{"t":"abcdefghij"},"x",1,true,null,{"":[]}]})",
     "{\"k\":[{\"t\":\"abcdefgh\u2026 (2 more bytes)\"},\"x\",1,true,null,{\"\":[]}]}"},
    {"an empty string", R"([""])", R"([""])"},
};

std::string fed(const std::string& in, const std::vector<std::size_t>& cuts, std::size_t* cut = nullptr) {
  StringClipper clipper(8);
  std::string out;
  std::size_t from = 0;
  for (std::size_t at : cuts) {
    clipper.feed(std::string_view(in).substr(from, at - from), out, true);
    from = at;
  }
  clipper.feed(std::string_view(in).substr(from), out, true);
  if (cut != nullptr) *cut = clipper.cut();
  return out;
}

TEST(StringClipper, KeepsTheStartOfEachLongStringInAnyChunking) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::size_t cut = 0;
    EXPECT_EQ(fed(c.in, {}, &cut), c.out);
    EXPECT_EQ(cut, c.out.find("more bytes") == std::string::npos ? 0u : 1u);
    EXPECT_TRUE(nlohmann::json::accept(c.out));
    // Split in two at every byte, and one byte at a time.
    for (std::size_t at = 0; at <= c.in.size(); ++at) ASSERT_EQ(fed(c.in, {at}), c.out) << "split at " << at;
    std::vector<std::size_t> bytes;
    for (std::size_t at = 1; at < c.in.size(); ++at) bytes.push_back(at);
    EXPECT_EQ(fed(c.in, bytes), c.out);
  }
}

// Each string cut is recorded with what it lost and known again by its
// text as a reader decodes it (escapes and surrogate pairs decoded), in
// any chunking; a string that was not cut is not known, even one that
// looks like a cut one with another count.
TEST(StringClipper, RecordsEachStringItCutWithWhatItLost) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const std::size_t piece : {c.in.size(), std::size_t{1}}) {
      velmora::text::CutTexts record;
      StringClipper clipper(8, &record);
      std::string out;
      for (std::size_t at = 0; at < c.in.size(); at += piece)
        clipper.feed(std::string_view(c.in).substr(at, piece), out, true);
      ASSERT_EQ(out, c.out);
      EXPECT_EQ(record.size(), clipper.cut());
      std::size_t known = 0;
      std::function<void(const nlohmann::json&)> check = [&](const nlohmann::json& value) {
        if (value.is_structured()) {
          for (const auto& member : value.items()) {
            check(nlohmann::json(member.key()));
            check(member.value());
          }
          return;
        }
        if (!value.is_string()) return;
        const auto& text = value.get_ref<const std::string&>();
        const auto left = record.left_out(text);
        const auto note = text.rfind("\u2026 (");
        if (note == std::string::npos) {
          EXPECT_FALSE(left) << text;
          return;
        }
        ++known;
        EXPECT_EQ(left, std::stoul(text.substr(note + 5))) << text;
        EXPECT_FALSE(record.left_out(text.substr(0, note) + velmora::text::left_out(*left + 1)));
      };
      check(nlohmann::json::parse(out));
      EXPECT_EQ(known, record.size());
    }
  }
}

// Many strings cut through one clipper are each known afterwards, with
// their own counts, whatever order their digests came in: here falling,
// but for a last pair that rises, which a record that judged its order by
// its last entries alone would take as sorted. The digests are this
// process's (their key is drawn per process), so the order is made for it.
TEST(StringClipper, KnowsEveryStringOfAnAnswerItCut) {
  constexpr std::size_t kTexts = 200;
  auto text_of = [](std::size_t i) { return std::string(9 + i, static_cast<char>('a' + i % 26)); };
  auto clipped = [](const nlohmann::json& answer, velmora::text::CutTexts* record) {
    StringClipper clipper(8, record);
    std::string out;
    clipper.feed(answer.dump(), out, true);
    return nlohmann::json::parse(out);
  };
  nlohmann::json first = nlohmann::json::array();
  for (std::size_t i = 0; i < kTexts; ++i) first.push_back(text_of(i));
  const nlohmann::json cut_first = clipped(first, nullptr);
  std::vector<std::pair<std::uint64_t, std::size_t>> by_digest;
  for (std::size_t i = 0; i < kTexts; ++i)
    by_digest.emplace_back(velmora::hash::text_digest(cut_first[i].get_ref<const std::string&>()), i);
  std::sort(by_digest.rbegin(), by_digest.rend());
  std::swap(by_digest[kTexts - 2], by_digest[kTexts - 1]);

  nlohmann::json answer = nlohmann::json::array();
  for (const auto& [digest, i] : by_digest) answer.push_back(text_of(i));
  velmora::text::CutTexts record;
  const auto cut = clipped(answer, &record);
  ASSERT_EQ(record.size(), kTexts);
  std::size_t known = 0;
  for (std::size_t at = 0; at < kTexts; ++at) {
    const auto& text = cut[at].get_ref<const std::string&>();
    if (record.left_out(text) == 1 + by_digest[at].second) ++known;
  }
  EXPECT_EQ(known, kTexts);
}

// Before clipping starts everything is copied; a string under way when it
// starts is cut at once, and the note counts all that it lost.
TEST(StringClipper, CopiesUntilClippingStarts) {
  StringClipper clipper(4);
  std::string out;
  clipper.feed(R"({ "long": "abcdefgh)", out, false);
  EXPECT_EQ(out, R"({ "long": "abcdefgh)");
  clipper.feed(R"(ijk", "b": "xyzzy" })", out, true);
  EXPECT_EQ(out, "{ \"long\": \"abcdefgh\u2026 (3 more bytes)\",\"b\":\"xyzz\u2026 (1 more bytes)\"}");
  EXPECT_EQ(clipper.cut(), 2u);
}

// Through the client: within a scope, a list read page by page has its
// texts past the first answers' bytes cut, and ends at the row where what
// may be kept ends, within a page; outside one (the command line), it is
// read whole.
TEST(ClippedAnswers, CutTextsAndEndAPagedListWhereItsBoundEnds) {
  velmora::testing::FakeTracker tracker;
  const velmora_client::client::Client client(tracker.base_url(), tracker.token());
  auto text_of = [](std::size_t i) {
    std::string text = "row " + std::to_string(i) + " ";
    text.resize(100, 'x');
    return text;
  };
  tracker.with_state([&](auto& state) {
    for (std::size_t i = 0; i < 250; ++i)
      state.add_comment("DEMO-1", text_of(i), static_cast<std::int64_t>(i));
  });
  auto read = [&] {
    return velmora_client::api::fetch_all_pages<velmora_client::models::IssueComment>(
        client, "/api/issues/DEMO-1/comments?fields=id,created,updated,text,author(login,fullName)");
  };

  const auto whole = read();
  ASSERT_EQ(whole.size(), 250u);
  for (std::size_t i = 0; i < whole.size(); ++i) EXPECT_EQ(whole[i].text, text_of(i));

  const velmora_client::client::ClippedAnswers clipped(2'000, 16, 4'000, 1'000, 100, 0);
  const auto rows = read();
  // Each row cut takes about a hundred bytes: the 2,000 bytes between the
  // bounds hold a few dozen of them, within the first page.
  ASSERT_GT(rows.size(), 20u);
  ASSERT_LT(rows.size(), 100u) << "ends at the row where the bound ends";
  EXPECT_EQ(clipped.lists_cut(), 1u);
  ASSERT_EQ(clipped.lists().size(), 1u);
  EXPECT_EQ(clipped.lists()[0].name, "comments");
  EXPECT_EQ(clipped.lists()[0].kept, rows.size());
  EXPECT_FALSE(clipped.lists()[0].all_seen) << "the pages after the one cut were never asked for";
  std::size_t cut = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string& text = rows[i].text;
    if (text == text_of(i)) {
      EXPECT_EQ(cut, 0u) << "a row after the first one cut is whole: " << i;
      continue;
    }
    // The text under way when cutting started keeps what it had.
    const std::size_t kept = text.rfind("\u2026 (");
    ASSERT_NE(kept, std::string::npos) << text;
    if (cut++ > 0) {
      EXPECT_EQ(kept, 16u) << text;
    }
    EXPECT_EQ(text, text_of(i).substr(0, kept) + velmora::text::left_out(100 - kept)) << i;
  }
  EXPECT_GT(cut, 10u);
  EXPECT_EQ(clipped.cut(), cut) << "texts of the rows left out are not counted";
}

}  // namespace
