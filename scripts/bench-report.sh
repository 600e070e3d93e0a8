#!/usr/bin/env bash
# Runs the benchmarks and prints each measured case next to its baseline:
# for every pair BM_Codec_X / BM_Plain_X, the ratio of their CPU times (the
# cases are single-threaded; CPU time stays steady on a busy machine).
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
PY
