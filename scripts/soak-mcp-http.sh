#!/usr/bin/env bash
# Soak of `vel mcp serve`: SOAK_SESSIONS (64) concurrent MCP sessions of
# SOAK_USERS (8) users, a team sharing the service (one user alone would only
# exercise that user's cap on running calls), call `get_issue` for
# SOAK_SECONDS (60) while the fake tracker answers every
# SOAK_FAULT_EVERY-th (5th) request with a fault (resets, cut bodies, 5xx,
# HTML, late and too slow answers). Reports the calls answered, answered with
# an error and not answered, the service's resident memory every 10 s, and
# whether it still serves afterwards. A report, not a timed test: it fails
# (exit 1) only when the service died, hung, or left a call unanswered.
#
# Usage: soak-mcp-http.sh <vel> <fake tracker server> <seed tool> <load driver>
set -euo pipefail
vel=$(realpath "$1")
tracker_server=$(realpath "$2")
seed=$(realpath "$3")
load=$(realpath "$4")
sessions=${SOAK_SESSIONS:-64}
users=${SOAK_USERS:-8}
seconds=${SOAK_SECONDS:-60}
every=${SOAK_FAULT_EVERY:-5}
for tool in curl python3; do
  command -v "$tool" >/dev/null || { echo "soak-mcp-http: $tool is missing" >&2; exit 1; }
done

source "$(dirname "${BASH_SOURCE[0]}")/mcp-http-service.sh"
start_fake_tracker "$tracker_server"
start_vel_service "$vel" "$seed" soak-user error
url=$vel_url
bearers=$bearer
for i in $(seq 2 "$users"); do
  bearers+=" $("$seed" "sqlite://$work/state.db" "soak-user-$i" "$token")"
done
arguments='{"issue_id":"ABC-1"}'

# Warm-up without faults, so that the pools are at their working size.
"$load" "$url" "$bearers" "$sessions" 5 get_issue "$arguments" >"$work/warm.json" ||
  { echo "soak-mcp-http: the warm-up failed:" >&2; cat "$work/warm.json" "$work/vel.err" >&2; exit 1; }
rss_start=$(rss_mb "$vel_pid")

curl -sf -X POST "$base/_bench/faults?every=$every" >/dev/null
"$load" "$url" "$bearers" "$sessions" "${seconds}s" get_issue "$arguments" >"$work/soak.json" &
load_pid=$!
samples=("$rss_start")
while kill -0 "$load_pid" 2>/dev/null; do
  for _ in $(seq 20); do kill -0 "$load_pid" 2>/dev/null && sleep 0.5; done
  kill -0 "$vel_pid" 2>/dev/null || break
  samples+=("$(rss_mb "$vel_pid")")
done
wait "$load_pid" || true
faults=$(curl -sf "$base/_bench/faults" || echo "unknown")
curl -sf -X POST "$base/_bench/faults?every=0" >/dev/null

alive=yes
kill -0 "$vel_pid" 2>/dev/null || alive=no
healthy=no
if [[ $alive == yes ]] && curl -sf --max-time 5 "http://127.0.0.1:$port/healthz" >/dev/null; then healthy=yes; fi
# After the storm the service answers plainly again.
after=$("$load" "$url" "$bearers" 4 5 get_issue "$arguments" || true)

python3 - "$work/soak.json" "$sessions" "$users" "$seconds" "$every" "$faults" "$alive" "$healthy" "$after" "${samples[@]}" <<'PY'
import json, sys
path, sessions, users, seconds, every, faults, alive, healthy, after = sys.argv[1:10]
samples = [float(x) for x in sys.argv[10:]]
soak = json.load(open(path)) if open(path).read().strip() else None
print(f"Soak of vel mcp serve: {sessions} sessions of {users} users calling get_issue for {seconds} s, a fault on every {every}th tracker request ({faults.strip()})")
ok = alive == "yes" and healthy == "yes"
if soak is None:
    print("  the load driver reported nothing")
    ok = False
else:
    answered = soak["calls"] - soak["unanswered"]
    print(f"  {soak['calls']} calls in {soak['seconds']:.1f} s ({soak['calls_per_second']:.0f}/s), p50 {soak['p50_ms']:.1f} ms, p99 {soak['p99_ms']:.1f} ms")
    print(f"  answered {answered} ({soak['error_answers']} with an error naming the tracker fault), unanswered {soak['unanswered']}")
    if soak["unanswered"]:
        ok = False
        print(f"  first problem: {soak['first_error'][:300]}")
print(f"  RSS (MB, every 10 s): {' '.join(f'{s:.1f}' for s in samples)}; growth {samples[-1] - samples[0]:+.1f} MB, peak {max(samples):.1f} MB")
print(f"  afterwards: process alive {alive}, /healthz {healthy}, plain calls: {json.loads(after)['errors'] if after.strip() else 'no report'} errors")
sys.exit(0 if ok else 1)
PY
