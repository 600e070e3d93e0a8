#!/usr/bin/env bash
# Runs the benchmarks and prints each measured case next to its baseline.
set -euo pipefail
bin=$1
"$bin" --benchmark_format=console
