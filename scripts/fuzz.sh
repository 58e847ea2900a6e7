#!/usr/bin/env bash
# Runs zarn's libFuzzer targets (fuzz/) over their seed corpora (fuzz/corpus/<target>/).
#   scripts/fuzz.sh --ci                    every target for 20 s with a fixed seed; fails on any finding
#   scripts/fuzz.sh --seconds N [TARGET...] the given targets (default all) for N s each
#   scripts/fuzz.sh --merge ...             afterwards, add the new inputs that reach new code to the seeds
# Targets: graph_json, onnx, exchange, memory. Builds them first in BUILD_DIR (default build-fuzz) with
# clang and address,undefined when they are missing or out of date. New inputs go to a scratch
# corpus, never into the repository; a finding is saved under $BUILD_DIR/fuzz-findings/ and the
# script prints the command that replays it.
set -euo pipefail
cd "$(dirname "$0")/.."

all_targets=(graph_json onnx exchange memory)
seconds=60
seed=0
merge=0
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --ci) seconds=20; seed=1; shift ;;
    --seconds)
      [ $# -ge 2 ] || { echo "fuzz.sh: --seconds needs a number" >&2; exit 2; }
      seconds=$2; shift 2 ;;
    --merge) merge=1; shift ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")
case "$seconds" in ''|*[!0-9]*) echo "fuzz.sh: --seconds needs a whole number" >&2; exit 2 ;; esac
for t in "${targets[@]}"; do
  case " ${all_targets[*]} " in *" $t "*) ;; *) echo "fuzz.sh: unknown target $t (${all_targets[*]})" >&2; exit 2 ;; esac
done

build_dir=${BUILD_DIR:-build-fuzz}
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  CC=${CC:-clang-14} CXX=${CXX:-clang++-14} cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DZARN_BUILD_FUZZERS=ON -DZARN_SANITIZE=address,undefined -DZARN_BUILD_BENCHMARKS=OFF -DZARN_WERROR=ON
fi
cmake --build "$build_dir" -j "$(nproc 2>/dev/null || echo 2)" --target "${targets[@]/#/fuzz_}"

supp="$PWD/.ci/lsan.supp"
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:strict_string_checks=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

findings="$build_dir/fuzz-findings"
mkdir -p "$findings"
failed=()
for t in "${targets[@]}"; do
  scratch=$(mktemp -d)
  echo "== fuzz $t: ${seconds} s"
  status=0
  dict=()
  [ -f "fuzz/$t.dict" ] && dict=(-dict="fuzz/$t.dict")
  # The scratch directory comes first: libFuzzer adds new inputs to the first corpus only.
  # Entropic scheduling is off: with the library's many comparison features its bookkeeping
  # took most of the time and ran a fifth as many inputs.
  "$build_dir/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -seed="$seed" -entropic=0 \
    -print_final_stats=1 "${dict[@]}" -artifact_prefix="$findings/$t-" "$scratch" "fuzz/corpus/$t" \
    >"$findings/$t.log" 2>&1 || status=$?
  if [ "$merge" -eq 1 ] && [ "$status" -eq 0 ]; then
    "$build_dir/fuzz/fuzz_$t" -merge=1 "fuzz/corpus/$t" "$scratch" >>"$findings/$t.log" 2>&1
  fi
  rm -rf "$scratch"
  grep -E '^stat::number_of_executed_units|^Done [0-9]+ runs' "$findings/$t.log" || true
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$findings/$t.log"
    echo "fuzz $t: FAILED (status $status); log $findings/$t.log"
    for f in "$findings/$t-"*; do
      [ -f "$f" ] && echo "  replay: $build_dir/fuzz/fuzz_$t $f"
    done
    failed+=("$t")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]}"
  exit 1
fi
echo "fuzz: ${#targets[@]} targets ran ${seconds} s each without a finding"
