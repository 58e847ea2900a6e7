#!/usr/bin/env bash
# Builds zarn and runs every test (library tests and command-line tests).
#   scripts/test.sh            configure, build and test in ./build
# Environment: BUILD_DIR (default build), CXX (compiler), ZARN_CMAKE_ARGS (extra cmake arguments).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/bootstrap.sh

build_dir=${BUILD_DIR:-build}
jobs=$(nproc 2>/dev/null || echo 2)
# shellcheck disable=SC2086
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARN_WERROR=ON ${ZARN_CMAKE_ARGS:-}
cmake --build "$build_dir" -j "$jobs"
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs"
