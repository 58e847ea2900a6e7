#!/usr/bin/env bash
# A memory explanation adds up: the listed allocations and the line for the
# smaller ones sum to the occupied bytes, the free bytes of the regions sum to
# the free total, and occupied plus free is every byte of the allocatable regions.
#
#   memory_sums.sh STATUS ALLOCATABLE_BYTES -- COMMAND...
#
# The explanation is read from standard error when STATUS is not 0 (it follows
# the error line) and from standard output otherwise (--explain-memory).
set -u
want_status=$1
allocatable=$2
shift 3
text=$(mktemp)
trap 'rm -f "$text"' EXIT
if [ "$want_status" -eq 0 ]; then "$@" >"$text" 2>/dev/null; else "$@" 2>"$text" >/dev/null; fi
status=$?
[ "$status" -eq "$want_status" ] || { echo "FAIL: exit status $status, expected $want_status"; cat "$text"; exit 1; }
awk -v allocatable="$allocatable" '
  /^  free / {
    free = $2
    n = split($0, parts, /\), |: /)
    for (i = 2; i <= n; i++) if (match(parts[i], /[0-9]+ B \(largest/)) {
      split(substr(parts[i], RSTART), f, " "); region_free += f[1]
    }
  }
  /^  live / { in_list = 1; next }
  in_list && /occupied in all$/ { occupied = $1; in_list = 0; done = 1; next }
  in_list && /^ +[0-9]+ B  / { listed += $1; rows++ }
  END {
    if (!done) { print "FAIL: no live list"; exit 1 }
    if (rows == 0) { print "FAIL: nothing listed"; exit 1 }
    if (listed != occupied) { printf "FAIL: listed %d B, occupied %d B\n", listed, occupied; exit 1 }
    if (region_free != free) { printf "FAIL: regions free %d B, free %d B\n", region_free, free; exit 1 }
    if (occupied + free != allocatable) { printf "FAIL: occupied %d + free %d != %d\n", occupied, free, allocatable; exit 1 }
  }' "$text" || { cat "$text"; exit 1; }
