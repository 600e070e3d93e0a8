#!/usr/bin/env bash
# MCP HTTP benchmark: 64 concurrent sessions each calling `get_issue` a fixed
# number of times against `vel mcp serve` (a seeded store, one user) and, in
# the same run, against a minimal server on the official MCP TypeScript SDK's
# streamable HTTP transport that sends the tracker the same requests; both in
# front of the same fake tracker. Prints calls/s, p50/p99 latency, their
# ratio (goal: vel at least 3 times the SDK server) and vel's resident
# memory before and after the measured run.
#
# Usage: bench-mcp-http.sh <vel> <fake tracker server> <seed tool> <load driver>
# BENCH_MCP_SESSIONS (64) and BENCH_MCP_CALLS (calls per session, 100) change
# the load.
set -euo pipefail
vel=$(realpath "$1")
tracker_server=$(realpath "$2")
seed=$(realpath "$3")
load=$(realpath "$4")
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
sdk_peer="$root/tests/peers/mcp_sdk"
sessions=${BENCH_MCP_SESSIONS:-64}
calls=${BENCH_MCP_CALLS:-100}
for tool in curl python3 node; do
  command -v "$tool" >/dev/null || { echo "bench-mcp-http: $tool is missing" >&2; exit 1; }
done
if [[ ! -d "$sdk_peer/node_modules/@modelcontextprotocol/sdk" ]]; then
  bash "$root/scripts/install-test-peers.sh"
fi

source "$(dirname "${BASH_SOURCE[0]}")/mcp-http-service.sh"
start_fake_tracker "$tracker_server"
start_vel_service "$vel" "$seed" bench-user warn
rss_idle=$(rss_mb "$vel_pid")

# The requests of one get_issue call, for the SDK server to send.
arguments='{"issue_id":"ABC-1"}'
curl -s -X POST "$base/_bench/clear" >/dev/null
"$load" "$vel_url" "$bearer" 1 1 get_issue "$arguments" >"$work/first.json" ||
  { cat "$work/first.json" "$work/vel.err" >&2; exit 1; }
curl -s "$base/_bench/requests" >"$work/targets"
per_call=$(wc -l <"$work/targets")

coproc SDK { cd "$sdk_peer" && exec node bench_server.mjs "$origin" "$token" "$work/targets" ABC-1; }
pids+=($SDK_PID)
read -r _ sdk_port <&"${SDK[0]}" || { echo "bench-mcp-http: the SDK server did not start" >&2; exit 1; }
sdk_url="http://127.0.0.1:$sdk_port/mcp"

# A short warm-up on each side (the SDK server's JIT, vel's pools), then the
# measured runs; the tracker forgets its request log before each.
# Failed calls are counted and shown in the report, not fatal.
run() {
  curl -s -X POST "$base/_bench/clear" >/dev/null
  "$load" "$1" "$bearer" "$sessions" "$2" get_issue "$arguments" >"$3" || true
}
run "$vel_url" 5 "$work/warm-vel.json"
run "$sdk_url" 5 "$work/warm-sdk.json"
rss_before=$(rss_mb "$vel_pid")
run "$vel_url" "$calls" "$work/vel.json"
rss_after=$(rss_mb "$vel_pid")
run "$sdk_url" "$calls" "$work/sdk.json"

python3 - "$work" "$sessions" "$calls" "$per_call" "$rss_idle" "$rss_before" "$rss_after" <<'PY'
import json, sys
work, sessions, calls, per_call, idle, before, after = sys.argv[1:]
vel = json.load(open(f"{work}/vel.json"))
sdk = json.load(open(f"{work}/sdk.json"))
print(f"MCP over HTTP: {sessions} sessions x {calls} get_issue calls ({per_call} tracker requests per call)")
for name, r in (("vel mcp serve", vel), ("SDK server", sdk)):
    print(f"  {name:14} {r['calls_per_second']:8.0f} calls/s   p50 {r['p50_ms']:6.2f} ms   p99 {r['p99_ms']:6.2f} ms"
          f"   ({r['calls']} calls in {r['seconds']:.2f} s, {r['errors']} errors)")
print(f"vel mcp serve / SDK server (calls/s): {vel['calls_per_second'] / sdk['calls_per_second']:.2f} (goal >= 3)")
print(f"vel mcp serve RSS: {idle} MB idle, {before} MB before the measured run, {after} MB after (goal: flat)")
for name, r in (("vel mcp serve", vel), ("SDK server", sdk)):
    if r["errors"]:
        print(f"  {name}: first error: {r['first_error']}")
PY
