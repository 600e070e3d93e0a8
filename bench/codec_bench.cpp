// The record codec against a plain parse of the same bytes into the JSON
// library's tree: a page of 100 issues and a list of 10,000. Also the parse
// of one object with 180,000 keys (a message of about 2 MB), whose keys are
// checked for repeats as they arrive.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/codec.hpp"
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

}  // namespace

BENCHMARK(BM_Plain_Page100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Codec_Page100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Plain_List10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Codec_List10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Codec_WideObject180000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
