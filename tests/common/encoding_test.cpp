#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base64.hpp"
#include "common/env.hpp"
#include "common/json_describe.hpp"
#include "common/keyed_hash.hpp"
#include "common/sha256.hpp"
#include "support/process_runner.hpp"

namespace {

namespace base64 = velmora::base64;

TEST(Sha256Hex, GivesTheFipsTestVectorsInLowerCaseHex) {
  using velmora::hash::sha256_hex;
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("test"), "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// The reference vectors: key 00..0f, message 00..(n-1).
TEST(SipHash24, GivesTheReferenceVectors) {
  using velmora::hash::siphash24;
  velmora::hash::SipKey key{};
  std::string message;
  for (int i = 0; i < 16; ++i) {
    key[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    message += static_cast<char>(i);
  }
  EXPECT_EQ(siphash24(key, ""), 0x726fdb47dd0e0e31u);
  EXPECT_EQ(siphash24(key, message.substr(0, 1)), 0x74f839c593dc67fdu);
  EXPECT_EQ(siphash24(key, message.substr(0, 8)), 0x93f5f5799a932462u);
  EXPECT_EQ(siphash24(key, message.substr(0, 15)), 0xa129ca6149be45e5u);
  // The process's own key is secret, and steady within the process.
  EXPECT_EQ(velmora::hash::keyed_hash("k1"), velmora::hash::keyed_hash("k1"));
  EXPECT_NE(velmora::hash::keyed_hash("k1"), siphash24(velmora::hash::SipKey{}, "k1"));
}

// The digest of bytes given in pieces is the one-shot digest of them
// joined, whatever the pieces (split anywhere, empty pieces).
TEST(TextDigest, GivesTheDigestOfThePiecesJoined) {
  using velmora::hash::TextDigest;
  std::string bytes;
  for (int i = 0; i < 40; ++i) bytes += static_cast<char>((i * 53 + 7) & 0xFF);
  for (std::size_t size = 0; size <= bytes.size(); ++size) {
    const std::string_view whole = std::string_view(bytes).substr(0, size);
    const std::uint64_t expected = velmora::hash::text_digest(whole);
    for (std::size_t a = 0; a <= size; ++a) {
      for (std::size_t b = a; b <= size; b += 3) {
        TextDigest digest;
        digest.add(whole.substr(0, a));
        digest.add(whole.substr(a, b - a));
        digest.add(whole.substr(b));
        ASSERT_EQ(digest.finish(), expected) << size << " bytes split at " << a << " and " << b;
      }
    }
  }
  EXPECT_NE(velmora::hash::text_digest("k1"), velmora::hash::text_digest("k2"));
}

// The digest is keyed: the same hash without the key, which anyone can
// compute, gives another value, whole or in pieces.
TEST(TextDigest, IsKeyed) {
  ASSERT_GE(sodium_init(), 0);
  const auto unkeyed = [](std::string_view text) {
    unsigned char out[crypto_generichash_BYTES_MIN];
    crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                       nullptr, 0);
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | out[i];
    return value;
  };
  for (const std::string_view text :
       {std::string_view(""), std::string_view("k1"), std::string_view("a text cut\u2026 (12 more bytes)")}) {
    SCOPED_TRACE(text);
    EXPECT_NE(velmora::hash::text_digest(text), unkeyed(text));
    velmora::hash::TextDigest digest;
    digest.add(text);
    EXPECT_NE(digest.finish(), unkeyed(text));
  }
}

// Each process draws its own key: a key fixed in the program would let
// whoever reads the program choose object keys that all fall on one slot of
// the JSON reader's index. The test runs itself again, as another process
// that only prints its hash of a text, and compares that with its own.
TEST(KeyedHash, EachProcessDrawsItsOwnKey) {
  constexpr const char* kPrintOnly = "VELMORA_TEST_PRINT_KEYED_HASH";
  constexpr std::string_view kLabel = "keyed hash of k1: ";
  const std::uint64_t here = velmora::hash::keyed_hash("k1");
  if (velmora::env::text(kPrintOnly)) {
    std::cout << kLabel << here << std::endl;
    return;
  }
  velmora::testing::ProcessOptions again;
  again.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
                "--gtest_filter=KeyedHash.EachProcessDrawsItsOwnKey"};
  again.env[kPrintOnly] = "1";
  const auto r = velmora::testing::run_process(again);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto at = r.out.find(kLabel);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_NE(std::stoull(r.out.substr(at + kLabel.size())), here);
}

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  for (const auto& [plain, encoded] :
       std::vector<std::pair<std::string, std::string>>{{"", ""},
                                                        {"f", "Zg=="},
                                                        {"fo", "Zm8="},
                                                        {"foo", "Zm9v"},
                                                        {"foob", "Zm9vYg=="},
                                                        {"fooba", "Zm9vYmE="},
                                                        {"foobar", "Zm9vYmFy"},
                                                        {std::string("\xff\xfe\x00", 3), "//4A"}}) {
    EXPECT_EQ(base64::encode(plain), encoded);
    EXPECT_EQ(base64::decode(encoded), plain);
    EXPECT_EQ(base64::encoded_size(plain.size()), encoded.size());
    std::string text = "{";
    base64::encode_append(text, plain);
    EXPECT_EQ(text, "{" + encoded);
    text = encoded;
    base64::decode_in_place(text);
    EXPECT_EQ(text, plain);
  }
}

TEST(Base64, DecodesInPlaceOverManyGroupsAsACopyDoes) {
  std::string bytes;
  for (int i = 0; i < 3000; ++i) bytes += static_cast<char>((i * 7 + i / 256) & 0xFF);
  for (const std::size_t size : {bytes.size(), bytes.size() - 1, bytes.size() - 2}) {
    const std::string plain = bytes.substr(0, size);
    std::string text = base64::encode(plain);
    base64::decode_in_place(text);
    EXPECT_EQ(text, plain) << size;
  }
  // A bad symbol far in is named as a copy's decode names it.
  std::string text = base64::encode(bytes);
  text[2001] = '*';
  try {
    base64::decode_in_place(text);
    ADD_FAILURE() << "a bad symbol was decoded";
  } catch (const base64::DecodeError& e) {
    EXPECT_STREQ(e.what(), "Invalid symbol 42, offset 2001.");
  }
}

// Each way a text fails strict Base64, named by the decoder's four texts,
// alike whether it is decoded into a copy, in place or only judged.
TEST(Base64, NamesWhyATextIsNotStrictBase64) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"QUJD\nREVG", "Invalid symbol 10, offset 4."},
      {"QUJD REVG", "Invalid symbol 32, offset 4."},
      // A wrapped text is named at its first line break, whatever its length.
      {"QUJ\nDREV\n", "Invalid symbol 10, offset 3."},
      {"QUFB\nQUFB\nQUFB\nQUFB\nQUFB\n", "Invalid symbol 10, offset 4."},
      {"QU!BQUFB\n", "Invalid symbol 33, offset 2."},
      {"QUJ=\n", "Invalid last symbol 74, offset 2."},
      // A line break after a whole padded text is itself the fault.
      {"QUJDRA==\n", "Invalid symbol 10, offset 8."},
      // So it is whatever the break's bytes and whatever follows it: a
      // padded line is not taken for padding in the middle of the text.
      {"QQ==\r\n", "Invalid symbol 13, offset 4."},
      {"QUE=\r\n", "Invalid symbol 13, offset 4."},
      {"QQ==\n\n", "Invalid symbol 10, offset 4."},
      {"QQ==\rQQ==", "Invalid symbol 13, offset 4."},
      {"QUJDRA==\nQUJDRA==\n", "Invalid symbol 10, offset 8."},
      {base64::encode(std::string(56, 'v')) + "\r\n", "Invalid symbol 13, offset 76."},
      // A fault before the break is named first, whatever the break.
      {"QUJ=\r\n", "Invalid last symbol 74, offset 2."},
      {"QU!B\n\n", "Invalid symbol 33, offset 2."},
      {"QQ=\r\n", "Invalid symbol 61, offset 2."},
      {"\n", "Invalid symbol 10, offset 0."},
      {"QQ==QQ==", "Invalid symbol 61, offset 2."},
      {"Q===", "Invalid symbol 61, offset 1."},
      {"QQ=A", "Invalid symbol 61, offset 2."},
      {"Q-_A", "Invalid symbol 45, offset 1."},
      {"QUJDR", "Invalid input length: 5"},
      {"Q", "Invalid input length: 1"},
      {"QR==", "Invalid last symbol 82, offset 1."},
      {"QUJDREF=", "Invalid last symbol 70, offset 6."},
      {"QUJDRA", "Invalid padding"},
      {"QUJDREU", "Invalid padding"},
      {"QQ=", "Invalid padding"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    std::string in_place = text;
    for (const auto& attempt : std::vector<std::function<void()>>{[&] { (void)base64::decode(text); },
                                                                  [&] { base64::decode_in_place(in_place); },
                                                                  [&] { base64::check(text); }}) {
      try {
        attempt();
        ADD_FAILURE() << "taken";
      } catch (const base64::DecodeError& e) {
        EXPECT_EQ(std::string(e.what()), message);
      }
    }
  }
  for (const char* text : {"", "Zg==", "Zm8=", "Zm9v", "+/8A"}) EXPECT_NO_THROW(base64::check(text)) << text;
}

// Every text of up to six bytes over two symbols, "=", both line break
// bytes and a stray byte that has a line break, against what a text broken
// into lines must give: a whole first line names its break; otherwise the
// verdict is that of the first line ended by a line feed, whatever follows
// the break and whichever byte it is.
TEST(Base64, NamesAWrappedTextByItsFirstLineWhateverFollows) {
  const std::string_view symbols = "QR=\r\n!";
  const auto verdict = [](std::string_view text) -> std::optional<std::string> {
    try {
      base64::check(text);
      return std::nullopt;
    } catch (const base64::DecodeError& e) {
      return e.what();
    }
  };
  std::string text;
  std::size_t checked = 0;
  const std::function<void()> each = [&] {
    if (const std::size_t at = text.find_first_of("\r\n"); at != std::string::npos) {
      ++checked;
      const std::string line = text.substr(0, at);
      const auto got = verdict(text);
      const std::string break_named =
          fmt::format("Invalid symbol {}, offset {}.", static_cast<int>(text[at]), at);
      if (!verdict(line)) {
        EXPECT_EQ(got, break_named) << testing::PrintToString(text);
      } else {
        std::string expected = *verdict(line + "\n");
        if (expected == fmt::format("Invalid symbol 10, offset {}.", at)) expected = break_named;
        EXPECT_EQ(got, expected) << testing::PrintToString(text);
      }
    }
    if (text.size() == 6) return;
    for (const char c : symbols) {
      text += c;
      each();
      text.pop_back();
    }
  };
  each();
  // The texts of up to six of the six bytes, less those of the four others.
  EXPECT_EQ(checked, 55987U - 5461U);
}

TEST(Base64Url, EncodesWithoutPaddingInTheUrlAlphabet) {
  for (const auto& [plain, encoded] :
       std::vector<std::pair<std::string, std::string>>{{"", ""},
                                                        {"f", "Zg"},
                                                        {"fo", "Zm8"},
                                                        {"foobar", "Zm9vYmFy"},
                                                        {"\xff\xfe", "__4"},
                                                        {"\xfb\xff\xbf", "-_-_"}}) {
    EXPECT_EQ(base64::encode_url(plain), encoded);
    EXPECT_EQ(base64::decode_url(encoded), plain);
  }
}

TEST(Base64Url, RefusesWhatEncodeUrlWouldNeverGive) {
  // Padding, the standard alphabet's symbols, a lone last symbol and unused
  // low bits that are not zero.
  for (const char* text : {"Zg==", "Zm8=", "+/8A", "Zm9vY", "Zh", " Zg"}) {
    EXPECT_THROW(base64::decode_url(text), base64::DecodeError) << text;
  }
}

TEST(JsonDescribe, ArgumentFloatsAreNamedInTheirShortestForm) {
  const std::pair<double, const char*> cases[] = {
      {1.5, "1.5"},
      {5.0, "5.0"},
      {1000.0, "1000.0"},
      {0.00001, "0.00001"},
      {1e16, "1e+16"},
      {2.5e-7, "2.5e-7"},
      {0.0, "0.0"},
      {-3.25, "-3.25"},
      {123456789.125, "123456789.125"},
      {1.25e20, "1.25e+20"},
      {9999999999999998.0, "9999999999999998.0"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(velmora::codec::debug_float(value), text) << value;
}

}  // namespace
