#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
#   0. checks: clang-format on the files the last change touched;
#   1. the release build's unit tests and benchmark smoke runs (the module
#      include check is one of them; the learned-network package's tests run
#      twice, over the package as built and as a build without the networks
#      makes it);
#   2. the tests of modules that read outside input or run threads, again
#      under AddressSanitizer + UBSan;
#   3. every libFuzzer target for TESSARON_FUZZ_SECONDS (default 10) over its
#      corpus, under ASan + UBSan;
#   4. only with TESSARON_TSAN=1: the core (trie hashed on several threads),
#      chain and mempool tests under ThreadSanitizer, in their own clang tree
#      (build/tsan).
# Passes 2 and 3 share one clang build tree (build/sanitize), so the libraries
# are built with the sanitizers once.
# Prints each pass's time; exits non-zero on any failure.
# TESSARON_SKIP_SANITIZE=1 / TESSARON_SKIP_FUZZ=1 leave out passes 2 and 3;
# pass 4 is off unless asked for, as it builds every library once more.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh

jobs="${TESSARON_JOBS:-$(nproc)}"
fuzz_seconds="${TESSARON_FUZZ_SECONDS:-10}"
export CTEST_OUTPUT_ON_FAILURE=1
# Line tables only: reports still name files and lines, and every tree builds
# about a quarter faster. TESSARON_DEBUG_INFO=full for a debugger's trees.
debug_info=(-DTESSARON_DEBUG_INFO="${TESSARON_DEBUG_INFO:-lines}")
# CI builds a fresh clone in a new folder, where no cached object can hit: each
# miss would only add ccache's own work (a third more per file, measured).
# TESSARON_CCACHE=ON/OFF says otherwise.
ccache_default=ON
[[ "${CI:-}" != true ]] || ccache_default=OFF
common=("${debug_info[@]}" -DTESSARON_CCACHE="${TESSARON_CCACHE:-$ccache_default}")
# lld links the many test and fuzz programs in a fraction of ld's time.
if command -v ld.lld >/dev/null; then common+=(-DTESSARON_LINKER=lld); fi
status=0
summary=()

# run_pass <name> <command...>: runs one pass (set -e does not reach into a
# function called with ||, so each step below returns on its own failure), records its time and result.
run_pass() {
  local name=$1
  shift
  local start=$SECONDS rc=0
  echo "== $name"
  "$@" || rc=$?
  local took=$((SECONDS - start))
  if ((rc != 0)); then
    status=1
    summary+=("$(printf '%-22s %5d s  FAILED' "$name" "$took")")
  else
    summary+=("$(printf '%-22s %5d s  ok' "$name" "$took")")
  fi
  echo "== $name: ${took} s"
}

release() {
  # Plain (one object per file): this tree keeps every file compiling alone.
  ./scripts/build.sh build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo "${common[@]}" || return
  ctest --test-dir build/release -j "$jobs" --timeout 600
}

# sanitizer_tree <targets...>: builds targets of the shared sanitizer and fuzz tree,
# as a unity build (the instrumented compiles are the dearest of the run).
sanitizer_tree() {
  TESSARON_BUILD_TARGET="$*" ./scripts/build.sh build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo "${common[@]}" \
    -DTESSARON_UNITY=ON \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DTESSARON_SANITIZE=ON -DTESSARON_FUZZ=ON -DTESSARON_TESTS=ON -DTESSARON_BENCH=OFF \
    -DTESSARON_FUZZ_SECONDS="$fuzz_seconds"
}

sanitize() {
  local targets=sanitize_tests
  # Both target sets in one build keep every core busy.
  [[ "${TESSARON_SKIP_FUZZ:-0}" == 1 ]] || targets+=" fuzz_all"
  sanitizer_tree $targets || return
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build/sanitize -j "$jobs" --timeout 900 -L sanitize -LE slow
}

fuzz() {
  sanitizer_tree fuzz_all || return
  ctest --test-dir build/sanitize -j "$jobs" -L fuzz
}

# The test programs whose writers and readers share a chain across threads,
# and the state trie's hashing on several threads.
tsan_tests=(tests/core/test_core tests/chain/test_chain tests/mempool/test_mempool)

thread_sanitizer() {
  local targets=()
  for t in "${tsan_tests[@]}"; do targets+=("$(basename "$t")"); done
  TESSARON_BUILD_TARGET="${targets[*]}" ./scripts/build.sh build/tsan \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "${common[@]}" -DTESSARON_UNITY=ON \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DTESSARON_TSAN=ON -DTESSARON_TESTS=ON -DTESSARON_BENCH=OFF || return
  local rc=0
  # die_after_fork=0: the crash tests fork a writer child from a process
  # whose database threads run; the child only writes until it is killed.
  for t in "${tsan_tests[@]}"; do
    TSAN_OPTIONS="halt_on_error=1 die_after_fork=0 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp" \
      "build/tsan/$t" --gtest_brief=1 || rc=1
  done
  return $rc
}

total_start=$SECONDS
run_pass "format check" ./scripts/check_format.sh
run_pass "release" release
if [[ "${TESSARON_SKIP_SANITIZE:-0}" != 1 ]]; then
  run_pass "sanitizer (ASan+UBSan)" sanitize
fi
if [[ "${TESSARON_SKIP_FUZZ:-0}" != 1 ]]; then
  run_pass "fuzz (${fuzz_seconds} s each)" fuzz
fi
if [[ "${TESSARON_TSAN:-0}" == 1 ]]; then
  run_pass "ThreadSanitizer" thread_sanitizer
fi

echo
echo "== summary"
printf '  %s\n' "${summary[@]}"
echo "  total                  $((SECONDS - total_start)) s"
exit $status
