#include "velmora_client/array_elements.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/codec.hpp"

namespace {

using velmora::codec::DecodeError;
using velmora::codec::Json;
using velmora_client::http::ArrayElements;
using velmora_client::http::ElementSink;

// Reads each element as the codec reads a JSON value, and keeps its text.
struct Reading final : ElementSink {
  std::vector<std::string> texts;
  int begins = 0;
  void begin() override { ++begins; }
  void element(std::string_view text) override {
    (void)velmora::codec::decode<Json>(text);
    texts.emplace_back(text);
  }
};

struct Split {
  std::vector<std::string> elements;
  std::string kept;
  bool is_list = false;
  std::string fault;  // the DecodeError's words, if any
};

// `text` fed in pieces of `piece` bytes.
Split split(std::string_view text, std::size_t piece) {
  Reading sink;
  Split out;
  try {
    ArrayElements elements(sink);
    for (std::size_t at = 0; at < text.size(); at += piece) elements.feed(text.substr(at, piece), out.kept);
    elements.finish();
    out.is_list = elements.is_list();
  } catch (const DecodeError& e) {
    out.fault = e.what();
  }
  EXPECT_EQ(sink.begins, 1);
  out.elements = sink.texts;
  return out;
}

TEST(ArrayElements, HandsOnEachElementWholeInAnyChunking) {
  const std::string text =
      " \n[ 1 , \"a\\\"b\\\\\" ,{\"x\":[1,{\"y\":\"]}\"}]},\n[ ] , null,-1.5e3,\t{}\r\n] \n";
  const std::vector<std::string> expected = {
      "1", "\"a\\\"b\\\\\"", "{\"x\":[1,{\"y\":\"]}\"}]}", "[ ]", "null", "-1.5e3", "{}"};
  for (std::size_t piece = 1; piece <= text.size(); ++piece) {
    const Split got = split(text, piece);
    EXPECT_EQ(got.fault, "") << piece;
    EXPECT_TRUE(got.is_list) << piece;
    EXPECT_EQ(got.elements, expected) << piece;
    EXPECT_EQ(got.kept, "") << piece;
  }
  EXPECT_TRUE(split("[]", 1).elements.empty());
  EXPECT_TRUE(split("[]", 1).is_list);
}

// What is not a list is kept whole for the caller, who reports it as the
// reader of a list does; faults of a list are the reader's own words at the
// reader's own place in the whole text, whichever element they are in and
// however the text arrives.
TEST(ArrayElements, ATextThatIsNotAListIsKeptAndAListsFaultsAreTheReadersOwn) {
  for (const std::string text : {"", "  \n ", "{\"a\":[1]}", " \"x\"", "<!DOCTYPE html><html></html>"}) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{64}}) {
      const Split got = split(text, piece);
      EXPECT_FALSE(got.is_list) << text;
      EXPECT_EQ(got.kept, text);
      EXPECT_EQ(got.fault, "");
    }
  }
  const std::vector<std::string> faulty = {
      "[1,]",
      "[,1]",
      "[1 2]",
      "[1\"a\"]",
      "[1,2",
      "[1,",
      "[",
      " [ {\"a\":1}",
      "[{\"a\":1},{\"b\":",
      "[{\"a\":1},{\"b\":\"c",
      "[1]x",
      "[1] \n ]",
      "\n [\n {\"a\": tru},\n 2]",
      "[{\"a\":1}, {\"a\" 1}]",
      "[1,\n{\"a\":\n\"b\\u00\"}]",
      "[\"x\", [1, 2}, 3]",
      "[null, nul]",
      "[\"a\nb\"]",
  };
  for (const std::string& text : faulty) {
    std::string words;
    try {
      (void)velmora::codec::decode<std::vector<Json>>(text);
      ADD_FAILURE() << "the reader takes " << text;
    } catch (const DecodeError& e) {
      words = e.what();
    }
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, text.size()}) {
      const Split got = split(text, piece);
      EXPECT_EQ(got.fault, words) << text << " in pieces of " << piece;
      EXPECT_EQ(got.kept, "");
    }
  }
}

}  // namespace
