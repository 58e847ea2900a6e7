#!/usr/bin/env bash
# The main job: a Release build, then `zarnc encoder` on the default encoder layer,
# then `zarnc bert` on two BERT-base layers built from the fused planners.
# Extra arguments are passed to `zarnc encoder` (for example --reference).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/bootstrap.sh

build_dir=${BUILD_DIR:-build-release}
jobs=$(nproc 2>/dev/null || echo 2)
# The build's progress goes to stderr (a first build takes minutes); stdout stays zarnc's own.
echo "run.sh: configuring $build_dir" >&2
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARN_BUILD_TESTS=OFF -DZARN_BUILD_BENCHMARKS=OFF >&2
echo "run.sh: building zarnc with $jobs jobs" >&2
cmake --build "$build_dir" -j "$jobs" --target zarnc >&2
"$build_dir/tools/zarnc/zarnc" encoder "$@"
echo
exec "$build_dir/tools/zarnc/zarnc" bert --model bert-base --layers 2
