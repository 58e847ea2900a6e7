#!/usr/bin/env bash
# Style and static checks: clang-format must leave every C++ file unchanged, and
# clang-tidy (the repository's .clang-tidy) must report nothing on the library and
# the command line's sources.
#   scripts/lint.sh              both checks (configures ./build-lint for compile commands)
#   scripts/lint.sh --format     formatting only
#   scripts/lint.sh --fix        reformat the tree in place, then run clang-tidy
# Environment: LINT_BUILD_DIR (default build-lint).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/bootstrap.sh

mode=${1:-all}
mapfile -t cxx_files < <(git ls-files '*.cpp' '*.h')

if [ "$mode" = "--fix" ]; then
  clang-format -i "${cxx_files[@]}"
  mode=all
fi

echo "== clang-format"
if ! clang-format --dry-run --Werror "${cxx_files[@]}"; then
  echo "lint: formatting drift; run scripts/lint.sh --fix" >&2
  exit 1
fi
[ "$mode" = "--format" ] && exit 0

echo "== clang-tidy"
build_dir=${LINT_BUILD_DIR:-build-lint}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DZARN_BUILD_TESTS=OFF -DZARN_BUILD_BENCHMARKS=OFF >/dev/null
mapfile -t sources < <(git ls-files 'src/*.cpp' 'tools/*.cpp')
jobs=$(nproc 2>/dev/null || echo 2)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# .clang-tidy makes every finding an error, so run-clang-tidy's status says it all; its
# arguments are path patterns matched against the compile commands.
if ! run-clang-tidy -quiet -p "$build_dir" -j "$jobs" "${sources[@]}" >"$log" 2>&1; then
  grep -E -A3 "(warning|error): " "$log" >&2 || cat "$log" >&2
  echo "lint: clang-tidy reported the findings above" >&2
  exit 1
fi
echo "lint: clean"
