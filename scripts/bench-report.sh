#!/usr/bin/env bash
# Runs the benchmarks and prints each measured case next to its baseline:
# for every pair BM_Codec_X / BM_Plain_X, the ratio of their CPU times (the
# cases are single-threaded; CPU time stays steady on a busy machine); for
# every pair BM_McpStdio_X / BM_Curl_X, the ratio of their wall-clock times
# (processes talking to the fake tracker; goal: at most 1.2).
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
def wall(b):
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
    return b["real_time"] * scale
for name, mcp in runs.items():
    if not name.startswith("BM_McpStdio_"):
        continue
    case = name[len("BM_McpStdio_"):].split("/")[0]
    curl = next((b for n, b in runs.items() if n.startswith("BM_Curl_" + case)), None)
    if curl:
        v, c = wall(mcp) / 1e6, wall(curl) / 1e6
        print(f"{case}: vel mcp stdio/curl = {v / c:.2f} (goal <= 1.2; {v:.0f} ms vs {c:.0f} ms)")
PY
