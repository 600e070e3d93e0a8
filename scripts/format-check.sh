#!/usr/bin/env bash
# Fails when `make format` would change a C++ file, naming each such file.
# Run by `make test` before the build, so a change formatted by hand or by
# another formatter is caught before it is merged.
set -euo pipefail
cd "$(dirname "$0")/.."

formatter=clang-format-19
mapfile -d '' files < <(find src tests bench fuzz \( -name '*.cpp' -o -name '*.hpp' \) -print0 | sort -z)
# One dry run over every file: each place it would change is a line
# "file:line:column: error: ...".
report=$("$formatter" --dry-run --Werror "${files[@]}" 2>&1) && status=0 || status=$?
if [ "$status" -eq 0 ]; then
  exit 0
fi
mapfile -t changed < <(printf '%s\n' "$report" | sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: .*/\1/p' | sort -u)
if [ ${#changed[@]} -eq 0 ]; then
  # The formatter failed without naming a place: show what it said.
  printf '%s\n' "$report" >&2
  exit "$status"
fi
echo "$formatter would change ${#changed[@]} file(s); run \`make format\`:" >&2
printf '  %s\n' "${changed[@]}" >&2
exit 1
