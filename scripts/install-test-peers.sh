#!/usr/bin/env bash
# Installs the real peers that some tests drive (npm packages, browsers).
# Quick when everything is present; tests that need a missing peer skip.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# The official MCP TypeScript SDK client, the MCP inspector's command-line
# mode with ajv, and the MCP conformance suite (each pinned in its
# package-lock.json).
if command -v npm >/dev/null 2>&1; then
  for peer in "$root/tests/peers/mcp_sdk" "$root/tests/peers/mcp_inspector" "$root/tests/peers/mcp_conformance"; do
    if [[ ! -f "$peer/node_modules/.package-lock.json" || "$peer/package-lock.json" -nt "$peer/node_modules/.package-lock.json" ]]; then
      (cd "$peer" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    fi
  done
else
  echo "install-test-peers: npm not found; the MCP SDK, inspector, conformance and schema tests will be skipped" >&2
fi
