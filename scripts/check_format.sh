#!/usr/bin/env bash
# Checks the C++ files a change touches against .clang-format.
#   check_format.sh [BASE]   (default: TESSARON_FORMAT_BASE, else the fork point
#                             from origin/main, else the first parent of HEAD)
# Prints each file that clang-format would change and exits 1 if there is one.
set -euo pipefail
cd "$(dirname "$0")/.."
fmt=$(command -v clang-format-14 || command -v clang-format || true)
if [[ -z "$fmt" ]]; then
  echo "clang-format not found: format check skipped" >&2
  exit 0
fi
base="${1:-${TESSARON_FORMAT_BASE:-}}"
if [[ -z "$base" ]]; then
  base=$(git merge-base HEAD origin/main 2>/dev/null || true)
  if [[ -z "$base" || "$base" == "$(git rev-parse HEAD)" ]]; then
    base=$(git rev-parse -q --verify HEAD^ || true)
  fi
fi
[[ -n "$base" ]] || { echo "no base commit: format check skipped" >&2; exit 0; }
bad=0
while IFS= read -r f; do
  [[ -f "$f" ]] || continue
  if ! "$fmt" --dry-run -Werror "$f" >/dev/null 2>&1; then
    echo "  needs clang-format: $f"
    bad=1
  fi
done < <(git diff --name-only --diff-filter=AM "$base" HEAD -- '*.h' '*.cpp')
if ((bad)); then
  echo "Format check failed (run: $fmt -i <file>)" >&2
  exit 1
fi
echo "Format check passed (files changed since $(git rev-parse --short "$base"))"
