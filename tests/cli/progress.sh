#!/usr/bin/env bash
# zarnc bert's progress bar: drawn on standard error only when that is a terminal
# and --quiet is not given, naming each layer and stage, and erased at the end so
# the terminal is left clean; a pipe or a log gets nothing.
#
#   progress.sh ZARNC ARGS...
#
# The terminal is script(1)'s pseudo-terminal, with standard output sent to
# /dev/null so only standard error reaches it.
set -u
zarnc=$1
shift
failed=0
report() { echo "FAIL: $*"; failed=1; }

err=$("$zarnc" "$@" 2>&1 >/dev/null) || report "status $? without a terminal"
[ -z "$err" ] || report "standard error is not a terminal, yet it got: $(printf '%q' "$err")"

quoted=$(printf '%q ' "$zarnc" "$@")
tty=$(script -qec "$quoted >/dev/null" /dev/null) || report "status $? on a terminal"
for text in "layer 1/2  " "layer 2/2  " "validate, lower and verify"; do
  case "$tty" in *"$text"*) ;; *) report "the bar lacks: $text" ;; esac
done
case "$tty" in *$'\r\e[K') ;; *) report "the bar is not erased at the end: $(printf '%q' "${tty: -40}")" ;; esac
case "$tty" in *$'\n'*) report "the bar wrote a line feed: $(printf '%q' "$tty" | head -c 400)" ;; esac

quiet=$(script -qec "$quoted --quiet >/dev/null" /dev/null) || report "status $? with --quiet"
[ -z "$quiet" ] || report "--quiet still drew: $(printf '%q' "$quiet" | head -c 400)"

exit "$failed"
