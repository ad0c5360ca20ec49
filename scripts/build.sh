#!/usr/bin/env bash
# Configures and builds one build tree: build.sh <dir> [cmake options...]
# TESSARON_BUILD_TARGET="a b" builds only those targets.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="$1"; shift
jobs="${TESSARON_JOBS:-$(nproc)}"
if [[ ! -f "$dir/build.ninja" ]]; then
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
else
  cmake "$dir" "$@" >/dev/null
fi
targets=()
for t in ${TESSARON_BUILD_TARGET:-}; do targets+=(--target "$t"); done
cmake --build "$dir" -j "$jobs" "${targets[@]}"
