#!/usr/bin/env bash
# Configures and builds one build tree: build.sh <dir> [cmake options...]
# TESSARON_BUILD_TARGET="a b" builds only those targets.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="$1"; shift
jobs="${TESSARON_JOBS:-$(nproc)}"
# ccache reuses objects built against a precompiled header only with these
# sloppiness settings; a fresh CI machine has no ccache.conf saying so.
if [[ -z "${CCACHE_SLOPPINESS:-}" ]] && command -v ccache >/dev/null; then
  sloppy="$(ccache -k sloppiness 2>/dev/null || true)"
  for s in pch_defines time_macros; do
    [[ ",${sloppy// /}," == *",$s,"* ]] || sloppy="${sloppy:+$sloppy,}$s"
  done
  export CCACHE_SLOPPINESS="${sloppy// /}"
fi
if [[ ! -f "$dir/build.ninja" ]]; then
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
else
  cmake "$dir" "$@" >/dev/null
fi
targets=()
for t in ${TESSARON_BUILD_TARGET:-}; do targets+=(--target "$t"); done
cmake --build "$dir" -j "$jobs" "${targets[@]}"
