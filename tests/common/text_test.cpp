#include "common/text.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "common/codec.hpp"
#include "common/json_text.hpp"
#include "common/text_cut.hpp"
#include "support/joined.hpp"

namespace {

using namespace velmora::text;
using velmora::testing::joined;

TEST(LossyUtf8, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      // A truncated three-byte sequence is one maximal subpart.
      {"\xE2\x82"
       "x",
       "\xEF\xBF\xBD"
       "x"},
      // Surrogates are invalid; each byte after the lead is its own subpart.
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
}

// One rule of well-formed UTF-8 for every reader and writer of text: the
// text helpers, the JSON reader (which refuses a string at its first bad
// byte) and the JSON writer (which writes a text in UTF-8 as it is, and
// another with U+FFFD for what is not). Each sequence sits at the edges of
// its rule, after ASCII of several lengths, so that the eight bytes passed
// at a time end before it, on it and inside it.
TEST(Utf8, EveryReaderAndWriterTakesTheSameSequences) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"\xC2\x80", true},
      {"\xC1\xBF", false},  // the smallest of two bytes; overlong
      {"\xDF\xBF", true},
      {"\xE0\xA0\x80", true},  // the largest of two; the smallest of three
      {"\xE0\x9F\xBF", false},
      {"\xED\x9F\xBF", true},  // overlong; before the surrogates
      {"\xED\xA0\x80", false},
      {"\xED\xBF\xBF", false},  // surrogates
      {"\xEF\xBF\xBF", true},
      {"\xF0\x90\x80\x80", true},  // the largest of three; the smallest of four
      {"\xF0\x8F\xBF\xBF", false},
      {"\xF4\x8F\xBF\xBF", true},  // overlong; U+10FFFF
      {"\xF4\x90\x80\x80", false},
      {"\xF5\x80\x80\x80", false},  // past U+10FFFF
      {"\x80", false},
      {"\xFF", false},  // no lead
      {"\xE2\x82", false},
      {"\xF0\x9F\x98", false},  // cut short by the end
      {"\xE2\x28\xA1", false},
      {"\xF0\x9F\x28\x80", false},  // cut short by another character
  };
  for (const auto& c : cases) {
    for (const std::size_t before : {0, 5, 8, 13}) {
      const std::string text = joined({std::string(before, 'a'), c.bytes, "z"});
      SCOPED_TRACE(::testing::PrintToString(text));
      EXPECT_EQ(is_valid_utf8(text), c.valid);
      EXPECT_EQ(first_invalid_utf8(text), c.valid ? std::nullopt : std::optional<std::size_t>(before));
      std::string read_failure;
      try {
        EXPECT_EQ(velmora::codec::decode<std::string>("\"" + text + "\""), text);
      } catch (const velmora::codec::DecodeError& e) {
        read_failure = std::string(e.message());
      }
      EXPECT_EQ(read_failure,
                c.valid ? "" : "invalid unicode code point at line 1 column " + std::to_string(before + 2));
      const nlohmann::ordered_json value(text);
      std::string written;
      velmora::codec::append_json_text(written, value, -1);
      EXPECT_EQ(written, value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
      if (c.valid) {
        EXPECT_EQ(written, "\"" + text + "\"");
      }
    }
  }
}

TEST(ClipUtf8, KeepsShortTextAndCutsLongTextAtACharacterBoundary) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcdef", 4, "abcd\u2026 (2 more bytes)"},
      // "\u00e9" is two bytes and would be split at 4: it goes whole.
      {"abc\u00e9f", 4, "abc\u2026 (3 more bytes)"},
      {"ab\U0001F600", 5, "ab\u2026 (4 more bytes)"},
      {"ab\U0001F600c", 6, "ab\U0001F600\u2026 (1 more bytes)"},
      // Continuation bytes without a lead: at most three are backed over.
      {"a\x80\x80\x80\x80\x80", 5, "a\x80\u2026 (4 more bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(clip_utf8(c.in, c.max), c.out) << c.in;
}

TEST(ClientTextShown, ShowsTheStartOfAClientsTextWithHowMuchWasLeftOut) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"P-1", "P-1"},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), joined({std::string(64, 'a'), "\u2026 (1 more bytes)"})},
      // The cut falls inside a two-byte character, which goes whole.
      {joined({std::string(63, 'a'), "\u00e9z"}), joined({std::string(63, 'a'), "\u2026 (3 more bytes)"})},
      // Controls in the part shown are escaped; the count is of the client's
      // own bytes.
      {joined({"a\nb", std::string(100, '\x1b')}),
       [] {
         std::string escaped = "a\\nb";
         for (int i = 0; i < 61; ++i) escaped += "\\u{1b}";
         escaped += "\u2026 (39 more bytes)";
         return escaped;
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(client_text_shown(c.in), c.out) << c.in;
  // Thirteen million spaces are shown in a few dozen bytes.
  EXPECT_EQ(client_text_shown(std::string(13'000'000, ' ')),
            joined({std::string(64, ' '), "\u2026 (12999936 more bytes)"}));
}

// A cut's room is measured before its words are written: the two agree
// on every count, above all where one more digit starts.
TEST(LeftOut, TheWordsTakeTheBytesTheirSizeSays) {
  std::vector<std::size_t> counts = {0, std::numeric_limits<std::size_t>::max()};
  for (std::size_t ten = 10;; ten *= 10) {
    counts.insert(counts.end(), {ten - 1, ten, ten + 1});
    if (ten > std::numeric_limits<std::size_t>::max() / 10) break;
  }
  for (const std::size_t count : counts) {
    const std::string words = velmora::text::left_out(count);
    EXPECT_EQ(words, "\u2026 (" + std::to_string(count) + " more bytes)");
    EXPECT_EQ(velmora::text::left_out_size(count), words.size()) << count;
  }
}

TEST(EscapeControls, WritesEveryControlCharacterAsAnEscape) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain é \\ text", "plain é \\ text"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {std::string("\0\x1b[31m\x7f", 7), "\\u{00}\\u{1b}[31m\\u{7f}"},
      {"\u0085\u009b\u00a0", "\\u{85}\\u{9b}\u00a0"},  // C1 controls; no-break space is text
      // The line and paragraph separators; the characters beside them are text.
      {"a\u2027\u2028b\u2029\u2030", "a\u2027\\u{2028}b\\u{2029}\u2030"},
      {"a\xFF"
       "b\xC2",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},  // invalid bytes as in lossy_utf8
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in), c.out) << c.in;
}

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim("  \t x y \n"), "x y");
  EXPECT_EQ(trim("\xC2\xA0"
                 "x"
                 "\xE3\x80\x80"),
            "x");
  EXPECT_EQ(trim("\xE2\x80\x8B"
                 "x"),
            "\xE2\x80\x8B"
            "x");  // zero-width space is not white space
  EXPECT_EQ(trim("   "), "");
}

TEST(PercentEncode, KeepsUnreservedSetOnly) {
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode("a b/c%"), "a%20b%2Fc%25");
  EXPECT_EQ(percent_encode("\xC3\xA9"), "%C3%A9");
}

TEST(ShQuote, MakesOneWordOfAnyText) {
  EXPECT_EQ(sh_quote(""), "''");
  EXPECT_EQ(sh_quote("a b $HOME `x` \\"), "'a b $HOME `x` \\'");
  EXPECT_EQ(sh_quote("it's"), "'it'\\''s'");
}

TEST(PercentDecode, DecodesEscapesAndKeepsBrokenOnes) {
  const struct {
    const char* in;
    bool plus;
    std::string out;
  } cases[] = {
      {"a%20b%2fc", false, "a b/c"},
      {"a+b", false, "a+b"},
      {"a+b%2B", true, "a b+"},
      {"%zz%4", true, "%zz%4"},  // not an escape: kept
      {"%", true, "%"},
      {"%00x", false, std::string("\0x", 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in, c.plus), c.out) << c.in;
}

TEST(ParseInteger, DecimalOnly) {
  EXPECT_EQ(parse_u64("42"), 42u);
  for (const char* bad : {"", " 1", "1 ", "+1", "-1", "0x10", "1e3", "18446744073709551616"}) {
    EXPECT_FALSE(parse_u64(bad).has_value()) << bad;
  }
  EXPECT_EQ(parse_i64("-5"), -5);
  EXPECT_EQ(parse_i64("010"), 10);  // leading zeros are still decimal
  EXPECT_FALSE(parse_i64("-").has_value());
  EXPECT_FALSE(parse_i64("9223372036854775808").has_value());
}

}  // namespace
