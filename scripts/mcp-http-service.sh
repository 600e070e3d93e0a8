# Sourced by the MCP-over-HTTP benchmark and soak: a work folder removed on
# exit with every program started here, the fake tracker, and `vel mcp serve`
# with one seeded user whose Hub token the tracker accepts.
#
# After `start_fake_tracker <fake tracker server>`: $base, $token, $origin.
# After `start_vel_service <vel> <seed tool> <user> <log level>`: $bearer,
# $port, $vel_pid, $vel_url.

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# A port on 127.0.0.1 kept bound, without listening, until the script
# ends: no other process is handed it, and the service (which binds with
# SO_REUSEADDR) takes it whenever it starts, again after a restart. A port
# looked up free and let go could be taken by another process first.
reserve_port() {
  python3 -c 'import signal, socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
signal.pause()' >"$work/port" &
  pids+=($!)
  for _ in $(seq 100); do [[ -s "$work/port" ]] && break; sleep 0.05; done
  port=$(cat "$work/port")
}
rss_mb() {
  awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"
}

# The fake tracker serves until its input closes: the shell holds it open.
start_fake_tracker() {
  mkfifo "$work/tracker.in"
  "$1" 2 <"$work/tracker.in" >"$work/tracker.out" &
  pids+=($!)
  exec {tracker_hold}>"$work/tracker.in"
  for _ in $(seq 100); do [[ -s "$work/tracker.out" ]] && break; sleep 0.05; done
  read -r base token <"$work/tracker.out"
  origin=$(python3 -c 'import sys, urllib.parse as u; p = u.urlsplit(sys.argv[1]); print(f"{p.scheme}://{p.netloc}")' "$base")
}

start_vel_service() {
  local vel=$1 seed=$2 user=$3 level=$4
  export VELMORA_MCP_MASTER_KEY=$(head -c 32 /dev/urandom | base64)
  export VELMORA_MCP_SESSION_KEY=$(head -c 32 /dev/urandom | base64)
  bearer=$("$seed" "sqlite://$work/state.db" "$user" "$token")
  reserve_port
  HOME="$work" XDG_CONFIG_HOME="$work/.config" NO_COLOR=1 SPDLOG_LEVEL=$level \
    VELMORA_MCP_HUB_ISSUER="$origin/hub" VELMORA_MCP_HUB_CLIENT_ID="$user" \
    VELMORA_MCP_PUBLIC_BASE_URL="http://127.0.0.1:$port" YOUTRACK_BASE_URL="$base" \
    "$vel" mcp serve --bind-addr "127.0.0.1:$port" --database-url "sqlite://$work/state.db" 2>"$work/vel.err" &
  vel_pid=$!
  pids+=($vel_pid)
  for _ in $(seq 200); do
    curl -sf "http://127.0.0.1:$port/healthz" >/dev/null 2>&1 && break
    kill -0 "$vel_pid" 2>/dev/null || { cat "$work/vel.err" >&2; exit 1; }
    sleep 0.05
  done
  vel_url="http://127.0.0.1:$port/mcp"
}
