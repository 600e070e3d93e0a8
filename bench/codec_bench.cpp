// The record codec against a plain parse of the same bytes into the JSON
// library's tree: a page of 100 issues and a list of 10,000. Also the parse
// of one object with 180,000 keys (a message of about 2 MB), whose keys are
// checked for repeats as they arrive; the writing of a change's body with
// a long text, counted and then written. And the lexers every answer passes
// as it arrives (the row cutter, then the string clipper) over answers
// whose texts are plain or dense with escapes.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/codec.hpp"
#include "common/json_text.hpp"
#include "velmora_client/json_clip.hpp"
#include "velmora_client/json_rows.hpp"
#include "velmora_client/models/issue.hpp"

namespace {

// An issue as the search selection brings it, with the tracker's `$type`
// keys and the usual custom-field shapes.
std::string issue_json(int n) {
  return fmt::format(
      R"({{"id":"2-{0}","idReadable":"PROJ-{0}","summary":"Fix the widget number {0} when \"spinning\"",)"
      R"("description":"Steps:\n1. Open the page\n2. Click the button\nExpected: nothing breaks. Ünïcödé text too.",)"
      R"("resolved":{1},"customFields":[)"
      R"({{"name":"State","value":{{"name":"In Progress","$type":"StateBundleElement"}},"$type":"StateIssueCustomField"}},)"
      R"({{"name":"Priority","value":{{"name":"Normal","$type":"EnumBundleElement"}},"$type":"SingleEnumIssueCustomField"}},)"
      R"({{"name":"Assignee","value":{{"login":"jdoe","fullName":"Jane Doe","$type":"User"}},"$type":"SingleUserIssueCustomField"}},)"
      R"({{"name":"Estimation","value":{{"minutes":240,"presentation":"4h","$type":"PeriodValue"}},"$type":"PeriodIssueCustomField"}},)"
      R"({{"name":"Due date","value":1718000000000,"$type":"DateIssueCustomField"}},)"
      R"({{"name":"Subsystem","value":[{{"name":"UI","$type":"OwnedBundleElement"}},{{"name":"API","$type":"OwnedBundleElement"}}],"$type":"MultiOwnedIssueCustomField"}},)"
      R"({{"name":"Fix versions","value":null,"$type":"MultiVersionIssueCustomField"}}],)"
      R"("$type":"Issue"}})",
      n, n % 3 == 0 ? "1717000000000" : "null");
}

std::string issue_list(int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    if (i) out += ',';
    out += issue_json(i + 1);
  }
  return out + "]";
}

const std::string& page100() {
  static const std::string body = issue_list(100);
  return body;
}
const std::string& list10000() {
  static const std::string body = issue_list(10000);
  return body;
}

const std::string& wide_object() {
  static const std::string body = [] {
    std::string out = "{";
    for (int i = 0; i < 180'000; ++i) {
      if (i) out += ',';
      out += fmt::format(R"("k{}":0)", i);
    }
    return out + "}";
  }();
  return body;
}

void run_codec(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    auto issues = velmora::codec::decode<std::vector<velmora_client::models::Issue>>(body);
    benchmark::DoNotOptimize(issues);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void run_plain(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    auto tree = nlohmann::json::parse(body);
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_Codec_Page100(benchmark::State& state) {
  run_codec(state, page100());
}
void BM_Plain_Page100(benchmark::State& state) {
  run_plain(state, page100());
}
void BM_Codec_List10000(benchmark::State& state) {
  run_codec(state, list10000());
}
void BM_Plain_List10000(benchmark::State& state) {
  run_plain(state, list10000());
}
void BM_Codec_WideObject180000(benchmark::State& state) {
  const std::string& body = wide_object();
  for (auto _ : state) {
    auto tree = velmora::codec::parse_value(body);
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// A list of 64 comments whose texts are `pattern` over and over, about
// 16 KiB of JSON each.
std::string comments_of(std::string_view pattern) {
  std::string text;
  while (text.size() + pattern.size() <= 16 * 1024) text += pattern;
  std::string out = "[";
  for (int i = 0; i < 64; ++i) {
    if (i) out += ',';
    out += fmt::format(R"({{"id":"4-{}","text":"{}","$type":"IssueComment"}})", i, text);
  }
  return out + "]";
}

// The answer through the lexers, in the pieces of at most 16 KiB that curl
// hands over, as the client takes an answer with bounds (http.cpp): the
// row cutter, then the string clipper over the rows kept. The bounds are
// far away, as for any answer of ordinary size.
void run_lexers(benchmark::State& state, const std::string& body) {
  using velmora_client::http::AnswerClip;
  using velmora_client::http::RowCutter;
  using velmora_client::http::StringClipper;
  struct Clipping final : RowCutter::Sink {
    StringClipper& clipper;
    std::string& out;
    const AnswerClip& clip;
    std::size_t had;
    Clipping(StringClipper& c, std::string& o, const AnswerClip& a)
        : clipper(c), out(o), clip(a), had(o.size()) {}
    void take(std::string_view bytes, std::size_t) override { clipper.feed(bytes, out, false); }
    std::size_t kept() const override { return clip.kept + (out.size() - had); }
  };
  constexpr std::size_t kPiece = 16 * 1024;
  constexpr std::size_t kFar = std::size_t{1} << 40U;
  std::string out;
  for (auto _ : state) {
    AnswerClip clip;
    clip.uncut_bytes = clip.kept_bytes = clip.list_bytes = clip.rows_after = clip.answer_row_bytes = kFar;
    StringClipper clipper(clip.kept_bytes, &clip.texts);
    RowCutter rows("comments");
    out.clear();
    for (std::size_t at = 0; at < body.size(); at += kPiece) {
      Clipping clipping(clipper, out, clip);
      rows.feed(std::string_view(body).substr(at, kPiece), clip, clipping);
      clip.kept += out.size() - clipping.had;
    }
    if (out.size() != body.size()) state.SkipWithError("the lexers changed an answer of ordinary size");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_Lexers_PlainText(benchmark::State& state) {
  static const std::string body = comments_of("Plain words of a comment, nothing to escape in them. ");
  run_lexers(state, body);
}
// A line feed every 8 and every 40 bytes of the answer's text.
void BM_Lexers_LfEvery8(benchmark::State& state) {
  static const std::string body = comments_of(R"(a line\n)");
  run_lexers(state, body);
}
void BM_Lexers_LfEvery40(benchmark::State& state) {
  static const std::string body = comments_of(R"(One line of a log, forty bytes with LF\n)");
  run_lexers(state, body);
}
// Cyrillic as an encoder that writes ASCII only gives it.
void BM_Lexers_UnicodeEscaped(benchmark::State& state) {
  static const std::string body =
      comments_of(R"(\u041f\u0440\u0438\u0432\u0435\u0442, \u043c\u0438\u0440! )");
  run_lexers(state, body);
}

// A change's body with a long text (a comment of 2,097,152 characters, each
// of four bytes in UTF-8), written at its exact size as a request is, and
// as the JSON library's `dump` writes it.
const nlohmann::ordered_json& long_text_body() {
  static const nlohmann::ordered_json body = [] {
    std::string text;
    for (int i = 0; i < 2'097'152; ++i) text += "\U0001F600";
    return nlohmann::ordered_json{{"text", std::move(text)}};
  }();
  return body;
}
void BM_Codec_WriteLongText(benchmark::State& state) {
  for (auto _ : state) {
    std::string out;
    out.reserve(velmora::codec::json_text_size(long_text_body(), -1));
    velmora::codec::append_json_text(out, long_text_body(), -1);
    benchmark::DoNotOptimize(out);
  }
}
void BM_Plain_WriteLongText(benchmark::State& state) {
  for (auto _ : state) {
    std::string out = long_text_body().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    benchmark::DoNotOptimize(out);
  }
}

}  // namespace

BENCHMARK(BM_Plain_Page100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Codec_Page100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Plain_List10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Codec_List10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Codec_WideObject180000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Plain_WriteLongText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Codec_WriteLongText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lexers_PlainText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Lexers_LfEvery8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Lexers_LfEvery40)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Lexers_UnicodeEscaped)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
