#!/usr/bin/env bash
# Installs what `make fuzz` needs on top of scripts/install-deps.sh: Debian's
# clang 15 with its libFuzzer runtime, and llvm-15 for llvm-symbolizer-15,
# without which sanitizer reports show bare addresses. With `sanitize`, only
# the symbolizer (what `make sanitize` needs). Does nothing when all are
# there.
# Usage: scripts/install-fuzz-deps.sh [sanitize]
set -euo pipefail

packages=(clang-15 libfuzzer-15-dev llvm-15)
if [ "${1:-}" = sanitize ]; then packages=(llvm-15); fi
missing=()
for p in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null || true)" != "ii " ]; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
SUDO=
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
# Another package manager may hold the lock (a machine that installs updates
# at boot holds it for minutes): wait for it instead of failing at once.
apt_wait=(-o DPkg::Lock::Timeout=900)
$SUDO apt-get "${apt_wait[@]}" update -qq
$SUDO apt-get "${apt_wait[@]}" install -y -qq --no-install-recommends "${missing[@]}"
