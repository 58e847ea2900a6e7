#!/usr/bin/env bash
# How zarnc writes what already exists at an output path.
#
#   outputs.sh CASE ZARNC GRAPH WORKDIR
#
# Each CASE compiles GRAPH with --json aimed at one kind of path and checks both
# the bytes written (against a plain write to a new file) and what became of the path.
set -u
case_name=$1
zarnc=$2
graph=$3
work=$4/outputs_$case_name
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1

fail() {
  echo "FAIL ($case_name): $*"
  exit 1
}
compile() { "$zarnc" compile "$graph" --tiles 16 "$@"; }

compile --json reference.json >/dev/null || fail "the reference run failed"
[ -s reference.json ] || fail "no reference output"

case "$case_name" in
  device)
    # A device node is written in place. As root a faulty rename would replace the
    # machine's /dev/null, so root uses a node of its own (the same device).
    if [ "$(id -u)" -eq 0 ] && mknod null c 1 3 2>/dev/null; then dev=$work/null; else dev=/dev/null; fi
    compile --json "$dev" >/dev/null || fail "writing $dev failed"
    [ -c "$dev" ] || fail "$dev is no longer a character device"
    ;;
  fifo)
    mkfifo pipe || fail "mkfifo"
    # Bounded: if zarnc replaced the FIFO instead, nothing would ever open it for writing.
    timeout 20 cat pipe >received &
    reader=$!
    compile --json pipe >/dev/null || fail "writing the FIFO failed"
    wait "$reader"
    [ -p pipe ] || fail "the FIFO was replaced"
    cmp -s received reference.json || fail "the reader did not receive the schedule"
    ;;
  symlink)
    echo old >target.json
    ln -s target.json link.json
    compile --json link.json >/dev/null || fail "writing through the link failed"
    [ -L link.json ] || fail "the link was replaced"
    [ "$(readlink link.json)" = target.json ] || fail "the link changed"
    cmp -s target.json reference.json || fail "the link's target does not hold the schedule"
    ;;
  mode)
    echo old >kept.json
    chmod 0640 kept.json
    compile --json kept.json >/dev/null || fail "replacing the file failed"
    [ "$(stat -c %a kept.json)" = 640 ] || fail "mode is $(stat -c %a kept.json), expected 640"
    cmp -s kept.json reference.json || fail "the file does not hold the schedule"
    ;;
  stdout)
    # Standard output carries the schedule alone; the report moves to standard error.
    compile --json - >piped.json 2>report.txt || fail "writing standard output failed"
    cmp -s piped.json reference.json || fail "standard output is not exactly the schedule"
    grep -qF "verifier" report.txt || fail "the report is not on standard error"
    compile --json /dev/stdout 2>/dev/null | cmp -s - reference.json || fail "/dev/stdout into a pipe differs"
    ;;
  all_or_nothing)
    # The second output cannot be created: the first, already complete, must not appear
    # and an older file at its path stays as it was.
    mkdir out
    echo old >out/p.json
    compile --programs out/p.json --json /nonexistent/s.json >/dev/null 2>err.txt
    status=$?
    [ "$status" -eq 1 ] || fail "status $status, expected 1"
    grep -qF "cannot write /nonexistent/s.json: no such file or directory" err.txt || fail "stderr: $(cat err.txt)"
    [ "$(cat out/p.json)" = old ] || fail "out/p.json was replaced"
    [ "$(ls -A out)" = p.json ] || fail "left behind: $(ls -A out)"
    ;;
  *) fail "unknown case" ;;
esac
[ -z "$(find . -maxdepth 2 -name '*zarnc-*')" ] || fail "temporary files left behind"
exit 0
