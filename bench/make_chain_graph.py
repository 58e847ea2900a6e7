#!/usr/bin/env python3
"""Writes a graph of one long chain of small operations in zarn's JSON graph format.

Each operation reads the previous one's output, and every tensor fits on one
tile, so on a large card almost every tile sits out almost every phase: the
shape that shows whether lowering's memory follows the work or tiles x phases.

    bench/make_chain_graph.py 10000 > chain.json
    /usr/bin/time -v zarnc compile chain.json --tiles 1472
"""
import json
import sys


def chain(length: int) -> dict:
    operations = []
    previous = "x"
    for i in range(length):
        name = f"op{i}"
        operations.append({"name": name, "kind": "gelu" if i % 2 == 0 else "add",
                           "inputs": [previous] if i % 2 == 0 else [previous, "x"]})
        previous = name
    return {"tensors": [{"name": "x", "shape": [4, 4], "kind": "input"}],
            "operations": operations, "outputs": [previous]}


def main() -> None:
    length = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
    json.dump(chain(length), sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
