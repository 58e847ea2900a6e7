#!/usr/bin/env bash
# Runs one zarnc invocation and checks its exit status, its output and any file it must
# (or must not) leave behind.
#
#   expect.sh STATUS [--stdout TEXT] [--stderr TEXT] [--no-file PATH] [--file PATH] -- COMMAND...
#
# TEXT is a fixed string that must appear in that stream. Exits non-zero with a
# readable report when any expectation fails.
set -u
want_status=$1
shift
stdout_texts=()
stderr_texts=()
absent=()
present=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  case "$1" in
    --stdout) stdout_texts+=("$2"); shift 2 ;;
    --stderr) stderr_texts+=("$2"); shift 2 ;;
    --no-file) absent+=("$2"); shift 2 ;;
    --file) present+=("$2"); shift 2 ;;
    *) echo "expect.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
shift
for f in "${absent[@]+"${absent[@]}"}" "${present[@]+"${present[@]}"}"; do rm -f "$f"; done

out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
"$@" >"$out" 2>"$err"
status=$?
failed=0
report() { echo "FAIL: $*"; failed=1; }
[ "$status" -eq "$want_status" ] || report "exit status $status, expected $want_status"
for t in "${stdout_texts[@]+"${stdout_texts[@]}"}"; do grep -qF -- "$t" "$out" || report "stdout lacks: $t"; done
for t in "${stderr_texts[@]+"${stderr_texts[@]}"}"; do grep -qF -- "$t" "$err" || report "stderr lacks: $t"; done
for f in "${absent[@]+"${absent[@]}"}"; do [ ! -e "$f" ] || report "left a file behind: $f"; done
for f in "${present[@]+"${present[@]}"}"; do [ -s "$f" ] || report "did not write: $f"; done
if grep -q "terminate called\|Segmentation\|AddressSanitizer\|runtime error" "$err"; then report "crashed"; fi
if [ "$failed" -ne 0 ]; then
  echo "command: $*"
  echo "--- stdout"; head -c 4000 "$out"
  echo "--- stderr"; head -c 4000 "$err"
  exit 1
fi
exit 0
