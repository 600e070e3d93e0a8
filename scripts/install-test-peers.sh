#!/usr/bin/env bash
# Installs the real peers that some tests drive (npm packages, browsers).
# Nothing to install yet; tests that need a peer skip when it is absent.
set -euo pipefail
exit 0
