#!/usr/bin/env bash
# Installs the real peers that some tests drive (npm packages, browsers).
# Quick when everything is present; tests that need a missing peer skip on a
# developer machine and fail under CI=true.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Debian's packages: headless Chromium for the admin pages (Debian's build,
# driven by playwright-core, which downloads no browser of its own), and the
# deployment guide's peers: nginx in front of the service (the tests run
# their own in the foreground; where systemd runs, the package also starts
# its default site on port 80) and logrotate for the service's log.
missing=()
for package in chromium fonts-liberation nginx logrotate; do
  dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null | grep -q '^ii' || missing+=("$package")
done
if ((${#missing[@]} > 0)); then
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  echo "install-test-peers: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  # Another package manager may hold the lock (a machine that installs
  # updates at boot holds it for minutes): wait for it instead of failing.
  apt_wait=(-o DPkg::Lock::Timeout=900)
  $SUDO apt-get "${apt_wait[@]}" update -qq
  $SUDO apt-get "${apt_wait[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The official MCP TypeScript SDK client, the MCP inspector's command-line
# mode with ajv, the MCP conformance suite, mcp-remote and the browser driver
# (each pinned in its package-lock.json).
if command -v npm >/dev/null 2>&1; then
  for peer in "$root/tests/peers/mcp_sdk" "$root/tests/peers/mcp_inspector" "$root/tests/peers/mcp_conformance" \
    "$root/tests/peers/mcp_remote" "$root/tests/peers/admin_browser"; do
    if [[ ! -f "$peer/node_modules/.package-lock.json" || "$peer/package-lock.json" -nt "$peer/node_modules/.package-lock.json" ]]; then
      (cd "$peer" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    fi
  done
else
  echo "install-test-peers: npm not found; the MCP SDK, inspector, conformance, schema and browser tests will be skipped" >&2
fi
