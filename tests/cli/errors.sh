#!/usr/bin/env bash
# The messages zarnc gives for mistakes: each must name the rule that was broken and
# how to mend it, with the right exit status.
#
#   errors.sh GROUP ZARNC
#
# Every case of the GROUP runs zarnc and compares the first line of standard error
# with the exact text expected. Graphs are given inline on standard input, so each
# case shows the fault it is about.
set -u
group=$1
zarnc=$2
failed=0

# expect STATUS "exact first stderr line" [--stdin TEXT] -- ARGS...
expect() {
  local want_status=$1 want=$2 input=""
  shift 2
  if [ "$1" = --stdin ]; then
    input=$2
    shift 2
  fi
  shift  # --
  local err status line
  err=$(printf '%s' "$input" | "$zarnc" "$@" 2>&1 >/dev/null)
  status=$?
  line=${err%%$'\n'*}
  if [ "$status" -ne "$want_status" ] || [ "$line" != "$want" ]; then
    echo "FAIL: zarnc $*"
    echo "  status $status, expected $want_status"
    echo "  got:      $line"
    echo "  expected: $want"
    failed=1
  fi
}

E="zarnc: error:"
U="zarnc: usage error:"
gemm="gemm --rows 128 --inner 128 --columns 128"

case "$group" in
  gemm)
    # Shapes the planner cannot take are rejected by the rule they break, before any row
    # block is chosen: no row block could mend them.
    expect 2 "$U --inner 100 must be a multiple of --inner-block 64" -- gemm --rows 128 --inner 100 --columns 128
    expect 2 "$U --columns 96 must be a multiple of --block 64" -- gemm --rows 128 --inner 128 --columns 96
    expect 2 "$U --block 100 is not supported for f32: f32 GEMMs use column blocks of 64" -- $gemm --block 100
    expect 2 "$U --block 128 is not supported for f32: f32 GEMMs use column blocks of 64" -- $gemm --block 128
    expect 2 "$U --block 100 is not supported: column blocks are 32, 64 or 128" -- $gemm --block 100 --dtype f16
    expect 2 "$U --inner-block 7 must be a multiple of 8 for f32" -- $gemm --inner-block 7
    expect 2 "$U --inner-block 48 must be a multiple of 32 for f8" -- $gemm --inner-block 48 --dtype f8
    expect 2 "$U --window 0xe8000:0xa0000 is empty: BASE 0xe8000 must be below LIMIT 0xa0000" \
      -- $gemm --window 0xe8000:0xa0000
    expect 2 "$U --window BASE 0xa0010 must be a multiple of 32" -- $gemm --window 0xa0010:0xe8000
    expect 2 "$U --tiles 1 is too few: operand blocks move between tiles, so a blocked GEMM needs at least 2" \
      -- $gemm --tiles 1
    expect 2 "$U --rows 11 is too few: every row shard needs at least 12 rows" -- gemm --rows 11 --inner 64 --columns 64
    # A right block travels in one transfer: 128 x 64 f32 elements are 32768 bytes, and 64
    # is the deepest multiple of 8 within 16592 bytes.
    expect 2 "$U --inner-block 128 with --block 64 makes 32768-byte right blocks, more than one exchange transfer (16592 bytes); use --inner-block at most 64" \
      -- $gemm --inner-block 128
    expect 2 "$U --inner-block 128 with --block 128 makes 32768-byte right blocks, more than one exchange transfer (16592 bytes); use --inner-block at most 64" \
      -- $gemm --dtype f16 --block 128 --inner-block 128
    # 8-bit weights halve the right block: 512 x 32 bytes fit, yet a 512-deep left block of
    # 16-bit elements allows at most 16 rows a shard, and 17 rows make two shards of 8.
    expect 1 "$E 17 rows cannot be cut into row shards of 12 to 16 rows (taller shards overflow one exchange transfer or a 32768-byte output block); change --rows or use a shallower --inner-block" \
      -- gemm --rows 17 --inner 512 --inner-block 512 --columns 32 --block 32 --dtype f16-f8w
    # What only the planner knows keeps the planner's text.
    expect 1 "$E invalid configuration: blocked GEMM requires at least 12 rows in every balanced row shard" \
      -- gemm --rows 23 --inner 64 --columns 64 --row-block 12
    expect 1 "$E SRAM allocation failed: one GEMM operand pair and its scratch do not fit on a tile" \
      -- $gemm --inner-block 64 --row-block 128
    ;;
  exchange)
    # The sender among its receivers and a repeated receiver are different mistakes.
    expect 1 "$E exchange endpoints must be distinct: the sender, tile 0 (--from), is also in --to" \
      -- exchange --from 0 --to 1,0 --words 4
    expect 1 "$E exchange endpoints must be distinct: the sender, tile 3 (--from), is also in --to" \
      -- exchange --from 3 --to 3 --words 8
    expect 1 "$E invalid multicast receiver set: tile 1 appears more than once in --to" \
      -- exchange --from 0 --to 1,2,1 --words 4
    expect 1 "$E logical tile 1472 is out of range (--to): the card has tiles 0 to 1471" \
      -- exchange --from 0 --to 1,1472 --words 4
    expect 1 "$E logical tile 1472 is out of range (--from): the card has tiles 0 to 1471" \
      -- exchange --from 1472 --to 1 --words 4
    # Tile 0 reaches tile 1 (physical 2) 28 cycles early, so the send starts at 28 + offset,
    # which must stay within 4095; a second receiver further away lowers the bound.
    expect 1 "$E exchange schedule is not encodable: multicast start cycle; the largest --offset that works for these tiles is 4067" \
      -- exchange --from 0 --to 1 --words 4 --offset 5000
    expect 0 "" -- exchange --from 0 --to 1 --words 4 --offset 4067
    expect 1 "$E exchange schedule is not encodable: multicast start cycle; the largest --offset that works for these tiles is 4064" \
      -- exchange --from 0 --to 1,2 --words 4 --offset 4065
    # A bad count is reported as such, not as a bad offset.
    expect 1 "$E exchange count 0 is outside 1..=4148" -- exchange --from 0 --to 1 --words 0 --offset 5000
    ;;
  names)
    # An unknown first word is a subcommand nobody has: say so and list the real ones.
    subcommands="the subcommands are encoder, compile, verify, exchange, gemm, mlp, attention, layernorm, ffn, run, bert"
    expect 2 "$U unknown subcommand 'frobnicate'; $subcommands" -- frobnicate
    # Text from the user is echoed with control characters and malformed UTF-8 escaped:
    # in a subcommand, an option value, a tensor name and the parser's quote of the input.
    expect 2 "$U unknown subcommand 'a\x1b[2Jb'; $subcommands" -- "$(printf 'a\033[2Jb')"
    expect 2 "$U --row-block must be 'auto' or a number from 1 to 65535, not 'a\tb'" \
      -- gemm --rows 12 --inner 64 --columns 64 --row-block "$(printf 'a\tb')"
    expect 2 "$U --tiles: Value \x01 not in range 1 to 1472" -- encoder --tiles "$(printf '\001')"
    expect 1 "$E standard input: operations[0].inputs[0]: unknown tensor \"\x1b[31mred\u{85}\"" \
      --stdin '{"tensors": [{"name": "x", "shape": [2], "kind": "input"}],
               "operations": [{"name": "y", "kind": "gelu", "inputs": ["\u001b[31mred\u0085"]}], "outputs": ["y"]}' \
      -- compile -
    expect 1 "$E standard input: malformed JSON: parse error at line 1, column 25: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"x\xff'" \
      --stdin "$(printf '{"tensors": [{"name": "x\377", "shape": [2], "kind": "input"}]}')" -- compile -
    expect 1 "$E no\x1bsuch.json: cannot read: No such file or directory" -- compile "$(printf 'no\033such.json')"
    ;;
  json)
    # A repeated key would silently keep only its last value: reject it with its path.
    x='{"name": "x", "shape": [2], "kind": "input"}'
    expect 1 "$E standard input: tensors[1]: duplicate key \"name\"" \
      --stdin "{\"tensors\": [$x, {\"name\": \"y\", \"shape\": [2], \"kind\": \"input\", \"name\": \"z\"}],
               \"operations\": [], \"outputs\": [\"x\"]}" -- compile -
    expect 1 "$E standard input: (root): duplicate key \"outputs\"" \
      --stdin "{\"tensors\": [$x], \"operations\": [], \"outputs\": [\"x\"], \"outputs\": []}" -- compile -
    # Array positions count nested arrays, objects and plain values alike; keys are escaped.
    expect 1 "$E standard input: operations[2]: duplicate key \"axis\x07\"" \
      --stdin "{\"tensors\": [$x], \"operations\": [[1, [2]], 3,
               {\"name\": \"s\", \"kind\": \"softmax\", \"axis\\u0007\": 0, \"axis\\u0007\": 1}],
               \"outputs\": [\"x\"]}" -- compile -
    expect 1 "$E standard input: [1].b[1]: duplicate key \"c\"" --stdin '[[1, {"c": 1}], {"b": [{}, {"c": 1, "c": 2}]}]' -- compile -
    # Equal keys in different objects are no duplicates.
    expect 0 "" --stdin "{\"tensors\": [$x, {\"name\": \"w\", \"shape\": [2], \"kind\": \"input\"}],
               \"operations\": [], \"outputs\": [\"x\"]}" -- compile - --tiles 4
    ;;
  *)
    echo "errors.sh: unknown group $group"
    exit 2
    ;;
esac
exit "$failed"
