#!/usr/bin/env bash
# Command-line benchmark: `vel list --json` over 2,000 issues of the fake
# tracker against one curl process fetching the very same URLs (taken from
# the fake's request log of a vel run) over one kept-alive connection;
# `vel --version` against `curl --version`; and the peak memory of that
# `vel list`. Usage: bench-cli.sh <vel> <fake tracker server>
set -euo pipefail
vel=$(realpath "$1")
server=$(realpath "$2")
for tool in hyperfine curl python3; do
  command -v "$tool" >/dev/null || { echo "bench-cli: $tool is missing (make deps)" >&2; exit 1; }
done

work=$(mktemp -d)
coproc TRACKER { exec "$server" 2000; }
tracker_pid=$TRACKER_PID
tracker_in=${TRACKER[1]}
cleanup() {
  exec {tracker_in}>&- 2>/dev/null || true
  kill "$tracker_pid" 2>/dev/null || true
  wait "$tracker_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
read -r base token <&"${TRACKER[0]}"

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" NO_COLOR=1
mkdir -p "$XDG_CONFIG_HOME/velmora-cli"
printf 'url: %s\ntoken: %s\n' "$base" "$token" >"$XDG_CONFIG_HOME/velmora-cli/config-bench.yml"
printf 'default: bench\n' >"$XDG_CONFIG_HOME/velmora-cli/config.yml"

# One run of vel gives the URLs curl fetches.
curl -s -X POST "$base/_bench/clear" >/dev/null
rows=$("$vel" list --json | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
curl -s "$base/_bench/requests" >"$work/targets"
requests=$(wc -l <"$work/targets")
{
  printf 'header = "Authorization: Bearer %s"\nheader = "Accept: application/json"\nsilent\n' "$token"
  while read -r target; do printf 'url = "%s%s"\noutput = "/dev/null"\n' "${base%/}" "$target"; done <"$work/targets"
} >"$work/curl.cfg"
echo "vel list --json: $rows issues in $requests requests"

hyperfine -N --warmup 2 --runs 10 --export-json "$work/list.json" \
  -n "vel list --json" "$vel list --json" \
  -n "curl (same URLs, keep-alive)" "curl -K $work/curl.cfg"
hyperfine -N --warmup 5 --runs 50 --export-json "$work/version.json" \
  -n "vel --version" "$vel --version" \
  -n "curl --version" "curl --version"

python3 - "$work" "$vel" <<'PY'
import json, resource, subprocess, sys
work, vel = sys.argv[1], sys.argv[2]
# Medians: on a shared machine a few runs land on a busy moment.
def medians(name):
    results = json.load(open(f"{work}/{name}.json"))["results"]
    return results[0]["median"], results[1]["median"]
v, c = medians("list")
print(f"vel list --json / curl (medians): {v / c:.2f} (goal <= 1.3; {v * 1000:.1f} ms vs {c * 1000:.1f} ms)")
v, c = medians("version")
print(f"vel --version / curl --version (medians): {v / c:.2f} (goal <= 1.5; {v * 1000:.2f} ms vs {c * 1000:.2f} ms)")
subprocess.run([vel, "list", "--json"], stdout=subprocess.DEVNULL, check=True)
peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
print(f"vel list --json peak memory: {peak:.1f} MB (goal < 64 MB)")
PY
