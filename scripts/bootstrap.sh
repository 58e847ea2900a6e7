#!/usr/bin/env bash
# Installs the Debian packages zarn builds with, only those that are missing.
# Idempotent: a machine that has everything runs no apt command at all.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev
  libfmt-dev libexpected-dev libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev nlohmann-json3-dev libomp-dev
  clang-format clang-tidy
  libonnx-dev libprotobuf-dev libonnx-testdata python3-onnx
  chromium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "bootstrap: installing ${missing[*]}" >&2
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
