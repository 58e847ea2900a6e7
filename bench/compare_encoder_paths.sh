#!/usr/bin/env bash
# Side by side: BERT encoder stacks compiled through the whole-graph compiler
# (`zarnc encoder`) and through the fused planners (`zarnc bert`), on the
# 1472-tile card. For each run: whether it compiled (or its error), the
# estimated exchange cycles and payload words of all exchange phases, the
# fullest tile's live bytes at its fullest phase (--explain-memory, the same
# measure for both paths), the wall time of the whole command and its peak
# resident set size.
#
#   bench/compare_encoder_paths.sh [ZARNC] [THREADS]
#
# ZARNC defaults to build/tools/zarnc/zarnc, THREADS to 2. Prints a Markdown table.
set -u
zarnc=${1:-build/tools/zarnc/zarnc}
threads=${2:-2}

echo "| path | model | layers | weights | result | est. exchange cycles | payload words | peak live SRAM (tile) | wall | peak RSS |"
echo "|---|---|---|---|---|---|---|---|---|---|"

# row PATH MODEL LAYERS WEIGHTS -- zarnc arguments...
row() {
  local path=$1 model=$2 layers=$3 weights=$4
  shift 5
  local log
  log=$(mktemp)
  /usr/bin/time -f 'time %e %M' -o "$log.time" "$zarnc" "$@" --threads "$threads" --explain-memory >"$log" 2>"$log.err"
  local status=$?
  local result cycles words peak wall rss
  if [ "$status" -eq 0 ]; then
    result=ok
  else
    result=$(grep -m1 'zarnc: error:' "$log.err" | sed 's/^zarnc: error: //; s/|/\\|/g')
    [ -n "$result" ] || result="status $status"
  fi
  cycles=$(sed -n 's/^exchange .* launches, \([0-9]*\) estimated cycles, \([0-9]*\) payload words$/\1/p' "$log")
  words=$(sed -n 's/^exchange .* launches, \([0-9]*\) estimated cycles, \([0-9]*\) payload words$/\2/p' "$log")
  peak=$(sed -n 's/^memory peak  tile \([0-9]*\) at phase [0-9]*: \([0-9]*\) B live$/\2 B (\1)/p' "$log")
  # A failed command's time file starts with "Command exited with non-zero status".
  read -r _ wall rss < <(grep '^time ' "$log.time")
  echo "| $path | $model | $layers | $weights | $result | ${cycles:--} | ${words:--} | ${peak:--} | ${wall} s | $((rss / 1024)) MiB |"
  rm -f "$log" "$log.err" "$log.time"
}

# The whole-graph compiler keeps FP16 weights; its bert-large preset has
# sequence 128, so the sequence is given to match the fused planners' preset.
row whole-graph bert-base 12 f16 -- encoder --model bert-base
row fused bert-base 12 f16 -- bert --model bert-base --quiet
for layers in 15 16 24; do
  row whole-graph bert-large "$layers" f16 -- encoder --model bert-large --sequence 384 --layers "$layers"
done
row fused bert-large 15 f16 -- bert --model bert-large --layers 15 --quiet
row fused bert-large 24 f16 -- bert --model bert-large --quiet
row fused bert-large 24 f8 -- bert --model bert-large --dtype f16-f8w --quiet
