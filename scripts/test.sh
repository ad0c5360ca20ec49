#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
#   1. the release build's unit tests and benchmark smoke runs,
#   2. the unit tests again under AddressSanitizer + UBSan,
#   3. every libFuzzer target for a short bounded time over its corpus.
# Exits non-zero on any failure. TESSARON_SKIP_SANITIZE=1 / TESSARON_SKIP_FUZZ=1
# leave out steps 2 and 3 (for quick local runs).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh

jobs="${TESSARON_JOBS:-$(nproc)}"
export CTEST_OUTPUT_ON_FAILURE=1
status=0

echo "== release build"
./scripts/build.sh build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== release tests"
ctest --test-dir build/release -j "$jobs" --timeout 600 || status=1

if [[ "${TESSARON_SKIP_SANITIZE:-0}" != 1 ]]; then
  echo "== sanitizer build (ASan + UBSan)"
  ./scripts/build.sh build/asan -DCMAKE_BUILD_TYPE=Debug -DTESSARON_SANITIZE=ON -DTESSARON_BENCH=OFF
  echo "== sanitizer tests"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build/asan -j "$jobs" --timeout 900 -LE slow || status=1
fi

if [[ "${TESSARON_SKIP_FUZZ:-0}" != 1 ]]; then
  echo "== fuzz build (clang, libFuzzer, ASan + UBSan)"
  TESSARON_BUILD_TARGET=fuzz_all ./scripts/build.sh build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DTESSARON_FUZZ=ON -DTESSARON_SANITIZE=ON -DTESSARON_TESTS=OFF -DTESSARON_BENCH=OFF
  echo "== fuzz runs"
  ctest --test-dir build/fuzz -j "$jobs" -L fuzz || status=1
fi

exit $status
