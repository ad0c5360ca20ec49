#!/usr/bin/env bash
# Installs what is missing, builds the release tree, then runs: tessaron ARGS...
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
TESSARON_BUILD_TARGET=tessaron ./scripts/build.sh build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
exec build/release/apps/tessaron/tessaron "$@"
