#!/usr/bin/env python3
"""Prints the longest chain of includes inside the bootloader client, any cycle, any include
that points up the layers, and any side door: an include of the client from the rest of the
program (the other folders beside it) that passes by its public face.

A unit is a source file together with its header (loader/device.h and loader/device.cpp are one
unit); a unit depends on every unit whose header one of its files includes as
#include "bootloader/...". Usage: scripts/include-depth.py [--max N] [source root]
(default: src/bootloader next to this script). With --max, exits 1 when the longest chain has
more than N units; always exits 1 on a cycle, an include that points up or a side door.

The public face is bootloader/bootloader_session.h and the headers of bootloader/api/; the
client's tests and benchmarks, which look inside it, are not in the source root's folders.
"""

import argparse
import pathlib
import re
import sys

# The client's folders, lowest first: a unit may include its own folder and the ones before it.
# connect/ and flash/ are not siblings: connect/ implements flash/'s Recovery. "" is the top
# folder, the interface the core uses, which session/ implements; api/ is the rest of the face
# the program sees (headers that pass on what it needs from the folders below).
LAYERS = ["chip", "wire", "link", "loader", "flash", "connect", "", "api", "session"]

# What the rest of the program may include of the client.
FACE = re.compile(r"^(bootloader_session|api/[^/]+)$")

INCLUDE = re.compile(r'^\s*#\s*include\s+"bootloader/([^"]+)\.h"', re.M)


def units(root):
    graph = {}
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        unit = path.relative_to(root).with_suffix("").as_posix()
        deps = graph.setdefault(unit, set())
        for name in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if name != unit:
                deps.add(name)
    return graph


def longest_chains(graph):
    """Longest chain from each unit (as a list of units); raises on a cycle."""
    best, state = {}, {}

    def visit(unit, stack):
        if state.get(unit) == "done":
            return best[unit]
        if state.get(unit) == "open":
            cycle = stack[stack.index(unit):] + [unit]
            raise ValueError(" -> ".join(cycle))
        state[unit] = "open"
        stack.append(unit)
        chain = [unit]
        for dep in sorted(graph.get(unit, ())):
            if dep not in graph:
                continue  # a header outside the client
            below = visit(dep, stack)
            if len(below) + 1 > len(chain):
                chain = [unit] + below
        stack.pop()
        state[unit] = "done"
        best[unit] = chain
        return chain

    for unit in sorted(graph):
        visit(unit, [])
    return best


def layer(unit):
    folder = unit.rsplit("/", 1)[0] if "/" in unit else ""
    return LAYERS.index(folder) if folder in LAYERS else None


def upward(graph):
    """Includes from a unit into a folder above its own."""
    found = []
    for unit, deps in sorted(graph.items()):
        for dep in sorted(deps):
            if dep in graph and None not in (layer(unit), layer(dep)) and layer(dep) > layer(unit):
                found.append(f"{unit} -> {dep}")
    return found


def side_doors(root):
    """Includes of the client from the folders beside it that pass by its public face."""
    found = []
    for path in sorted(root.parent.rglob("*")):
        if path.suffix not in (".h", ".cpp") or root in path.parents:
            continue
        for name in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if not FACE.match(name):
                found.append(f"{path.relative_to(root.parent).as_posix()} -> bootloader/{name}.h")
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("root", nargs="?",
                        default=pathlib.Path(__file__).resolve().parent.parent / "src" / "bootloader")
    parser.add_argument("--max", type=int, help="fail above this many units")
    args = parser.parse_args()
    root = pathlib.Path(args.root).resolve()
    graph = units(root)
    try:
        chains = longest_chains(graph)
    except ValueError as cycle:
        print(f"cycle: {cycle}")
        return 1
    longest = max(chains.values(), key=len)
    print(f"units: {len(graph)}")
    print(f"longest chain: {len(longest)} units")
    print("  " + " -> ".join(longest))
    print("cycles: none")
    up = upward(graph)
    print("includes pointing up: " + (", ".join(up) if up else "none"))
    doors = side_doors(root)
    print("side doors (use bootloader/bootloader_session.h or bootloader/api/): " +
          (", ".join(doors) if doors else "none"))
    if args.max is not None and len(longest) > args.max:
        print(f"more than {args.max} units")
        return 1
    return 1 if up or doors else 0


if __name__ == "__main__":
    sys.exit(main())
