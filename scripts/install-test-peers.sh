#!/usr/bin/env bash
# Installs the real peers that some tests drive (npm packages, browsers).
# Quick when everything is present; tests that need a missing peer skip.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# The official MCP TypeScript SDK client (pinned in its package-lock.json).
sdk="$root/tests/peers/mcp_sdk"
if command -v npm >/dev/null 2>&1; then
  if [[ ! -f "$sdk/node_modules/.package-lock.json" || "$sdk/package-lock.json" -nt "$sdk/node_modules/.package-lock.json" ]]; then
    (cd "$sdk" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  fi
else
  echo "install-test-peers: npm not found; the MCP SDK client test will be skipped" >&2
fi
