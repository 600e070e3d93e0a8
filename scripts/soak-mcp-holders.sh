#!/usr/bin/env bash
# Soak of `vel mcp serve` with every kind of holder of request memory at
# once for SOAK_HOLDERS_SECONDS (300), with random arrivals and departures:
# 12 signed-in users (tool calls read and unread, slow 30 MiB /mcp bodies),
# two refresh chains and SOAK_ANONYMOUS (1,100) anonymous connections
# (stalled heads, slow bodies of each share, registrations, token forms).
# Reports the service's peak resident memory against the bound the
# deployment guide states for request memory, the signed-in requests
# answered and refused, and whether, after SIGTERM and a restart on the
# same store, the refresh chains and every user's grant still work. Fails
# (exit 1) when the service died, refused a signed-in request, went past
# the bound or lost a grant.
#
# Usage: soak-mcp-holders.sh <vel> <fake tracker server> <seed tool> <holders driver>
set -euo pipefail
vel=$(realpath "$1")
tracker_server=$(realpath "$2")
seed=$(realpath "$3")
holders=$(realpath "$4")
seconds=${SOAK_HOLDERS_SECONDS:-300}
anonymous=${SOAK_ANONYMOUS:-1100}
users=12
for tool in curl python3; do
  command -v "$tool" >/dev/null || { echo "soak-mcp-holders: $tool is missing" >&2; exit 1; }
done
# The crowd and the service each hold a descriptor per connection.
ulimit -n "$(ulimit -Hn)"

source "$(dirname "${BASH_SOURCE[0]}")/mcp-http-service.sh"
start_fake_tracker "$tracker_server"
start_vel_service "$vel" "$seed" holder-user-1 error
bearers=$bearer
refresh_tokens=""
for i in $(seq 2 "$users"); do
  if ((i <= 3)); then
    mapfile -t seeded < <("$seed" "sqlite://$work/state.db" "holder-user-$i" "$token" refresh)
    bearers+=" ${seeded[0]}"
    refresh_tokens+=" ${seeded[1]}"
  else
    bearers+=" $("$seed" "sqlite://$work/state.db" "holder-user-$i" "$token")"
  fi
done

"$holders" "$port" "$vel_pid" "$seconds" "$anonymous" "$bearers" "$refresh_tokens" >"$work/holders.json" ||
  { echo "soak-mcp-holders: the crowd failed:" >&2; cat "$work/holders.json" "$work/vel.err" >&2; exit 1; }

# SIGTERM, then the same service again on the same store.
alive=yes
kill -0 "$vel_pid" 2>/dev/null || alive=no
stopped=no
if [[ $alive == yes ]]; then
  kill -TERM "$vel_pid"
  if wait "$vel_pid"; then stopped=yes; fi
fi
HOME="$work" XDG_CONFIG_HOME="$work/.config" NO_COLOR=1 SPDLOG_LEVEL=error \
  VELMORA_MCP_HUB_ISSUER="$origin/hub" VELMORA_MCP_HUB_CLIENT_ID=holder-user-1 \
  VELMORA_MCP_PUBLIC_BASE_URL="http://127.0.0.1:$port" YOUTRACK_BASE_URL="$base" \
  "$vel" mcp serve --bind-addr "127.0.0.1:$port" --database-url "sqlite://$work/state.db" 2>"$work/vel-again.err" &
pids+=($!)
for _ in $(seq 200); do
  curl -sf "http://127.0.0.1:$port/healthz" >/dev/null 2>&1 && break
  sleep 0.05
done
# Each chain's last refresh token, and every user's bearer.
grants_ok=0
grants_lost=0
for refresh in $(python3 -c 'import json, sys; print(" ".join(json.load(open(sys.argv[1]))["refresh_tokens"]))' "$work/holders.json"); do
  if curl -sf -X POST "http://127.0.0.1:$port/token" -d grant_type=refresh_token -d client_id=seeded-client \
    --data-urlencode "refresh_token=$refresh" | grep -q '"access_token"'; then
    grants_ok=$((grants_ok + 1))
  else
    grants_lost=$((grants_lost + 1))
    echo "soak-mcp-holders: a refresh chain's last token no longer works" >&2
  fi
done
for b in $bearers; do
  if curl -s -o /dev/null -w '%{http_code}' -X POST "http://127.0.0.1:$port/mcp" -H "Authorization: Bearer $b" \
    -H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream' \
    -d '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"soak","version":"1"}}}' |
    grep -q 200; then
    grants_ok=$((grants_ok + 1))
  else
    grants_lost=$((grants_lost + 1))
    echo "soak-mcp-holders: a user's bearer no longer works" >&2
  fi
done

python3 - "$work/holders.json" "$seconds" "$anonymous" "$users" "$alive" "$stopped" "$grants_ok" "$grants_lost" <<'PY'
import json, sys
path, seconds, anonymous, users, alive, stopped, grants_ok, grants_lost = sys.argv[1:9]
r = json.load(open(path))
mib = 1024 * 1024
grown = max(0, r["rss_peak"] - r["rss_before"])
print(f"Soak of vel mcp serve with every kind of holder at once: {users} signed-in users, 2 refresh chains and {anonymous} anonymous connections for {seconds} s")
print(f"  peak RSS {r['rss_peak'] / mib:.0f} MiB, from {r['rss_before'] / mib:.0f} MiB: grown by {grown / mib:.0f} MiB of the stated bound {r['bound'] / mib:.0f} MiB (at {r['max_connections']} connections)")
print(f"  signed-in requests answered {r['signed_in_answered']}, refused {r['signed_in_refused']}; anonymous connections opened {r['anonymous_opened']}")
if r["signed_in_refused"]:
    print(f"  first refusal: {r['first_refusal'][:300]}")
print(f"  afterwards: alive {alive}, ended by SIGTERM with status 0 {stopped}; after the restart {grants_ok} grants work, {grants_lost} lost")
ok = (alive == "yes" and r["service_alive"] and stopped == "yes" and r["signed_in_refused"] == 0
      and grown <= r["bound"] and grants_lost == "0")
sys.exit(0 if ok else 1)
PY
