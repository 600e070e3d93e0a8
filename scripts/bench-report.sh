#!/usr/bin/env bash
# Runs the benchmarks and prints each measured case next to its baseline:
# for every pair BM_Codec_X / BM_Plain_X, the ratio of their CPU times (the
# cases are single-threaded; CPU time stays steady on a busy machine); for
# every BM_McpStdioVsCurl_X, which runs `vel mcp stdio` and curl against the
# fake tracker in interleaved rounds, the ratio of their fastest wall-clock
# times (goal: at most 1.2) with each side's spread (slowest / fastest) and
# the median of the rounds' own ratios as a cross-check; for every
# BM_Lexers_X, the answer's lexers (the row cutter, then the string
# clipper) over an answer of 1 MiB whose texts are plain or dense with
# escapes, in MiB/s of CPU time, and against the plain texts.
set -euo pipefail
bin=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$bin" --benchmark_format=console --benchmark_out="$out" --benchmark_out_format=json
echo
python3 - "$out" <<'PY'
import json, sys
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("run_type", "iteration") == "iteration"}
def ns(b):
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
    return b["cpu_time"] * scale
for name, codec in runs.items():
    if not name.startswith("BM_Codec_"):
        continue
    case = name[len("BM_Codec_"):]
    plain = runs.get("BM_Plain_" + case)
    if plain:
        print(f"{case}: codec/plain = {ns(codec) / ns(plain):.2f}")
plain_text = runs.get("BM_Lexers_PlainText")
for name, lexers in runs.items():
    if not name.startswith("BM_Lexers_"):
        continue
    case = name[len("BM_Lexers_"):]
    line = f"{case}: lexers {lexers['bytes_per_second'] / 2**20:.0f} MiB/s"
    if plain_text and lexers is not plain_text:
        line += f" ({ns(lexers) / ns(plain_text):.1f} times the plain texts' time)"
    print(line)
for name, pair in runs.items():
    if not name.startswith("BM_McpStdioVsCurl_"):
        continue
    case = name[len("BM_McpStdioVsCurl_"):].split("/")[0]
    print(f"{case}: vel mcp stdio/curl = {pair['ratio_of_minimums']:.2f} (goal <= 1.2; fastest of "
          f"{pair['rounds']:.0f} interleaved runs each: {pair['vel_min_ms']:.0f} ms vs {pair['curl_min_ms']:.0f} ms; "
          f"spread, slowest/fastest: vel {pair['vel_spread']:.2f}, curl {pair['curl_spread']:.2f}; "
          f"median of the rounds' ratios {pair['median_round_ratio']:.2f})")
PY
