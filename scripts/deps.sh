#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; installs nothing
# when all of them are present.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config git ccache
  libboost1.81-dev libssl-dev libsodium-dev libsqlite3-dev libyaml-cpp-dev
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  libeigen3-dev libicu-dev libcli11-dev libminiupnpc-dev
  clang-14 libclang-rt-14-dev lld
)
# Further packages can be asked for with TESSARON_EXTRA_PACKAGES="a b".
if [[ -n "${TESSARON_EXTRA_PACKAGES:-}" ]]; then
  read -r -a extra <<<"${TESSARON_EXTRA_PACKAGES}"
  PACKAGES+=("${extra[@]}")
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then
  SUDO="sudo"
fi
echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
