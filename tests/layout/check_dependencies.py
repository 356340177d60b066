#!/usr/bin/env python3
"""Which part of the tree may include which, checked on every `#include "..."`.

Includes are rooted at the repository's top ("engine/Repository2.h"). Two
rules:

1. Each unit includes only the units it lists in UNITS, and of another unit
   only its public headers: the files at the unit's top. The platform layer
   and the test support are included by any path. UNITS is written in the
   one-way order (a unit lists only units above it), and the script refuses
   a table that breaks it. A tests/ folder of a unit includes its unit's
   internals, the test support and what TEST_EXTRA adds; a benchmark of one
   library (bench/<Name>/) includes that library's internals and its tests'
   helpers, the public headers of every unit and the test-support headers in
   BENCH_TEST_SUPPORT.
2. Inside one unit, the folders below its top (its top-level files being the
   folder ".") include one another without a cycle; tests/ folders are left
   out.

Every violation is printed with file:line; the exit code is 1 when there is
one. Run: check_dependencies.py [source folder]
"""

import os
import re
import sys
from collections import defaultdict

# Exceptions while something is being untangled (none today): each entry
# lets one thing pass until its fix lands, then goes. "A -> B": unit A may include unit B's public headers.
# "unit: a <-> b": the include cycle between folders a and b of the unit.
PENDING = [
]

_BASE = ["platform", "logging", "portability", "utilities"]
_WITH_DATA = _BASE + ["dataaccess"]

# name, folder, units it may include, in the one-way order: platform (which
# includes none of the others) <- logging <- portability <- utilities <-
# dataaccess <- transfers <- Common <- engine <- the programs and the Lua
# module. A unit lists only units above it.
UNITS = [
    ("platform", "platform", []),
    ("logging", "logging", ["platform"]),
    ("portability", "portability", ["platform", "logging"]),
    ("utilities", "utilities", ["platform", "logging", "portability"]),
    ("dataaccess", "dataaccess", _BASE),
    ("test-support", "tests/support", ["platform", "logging", "utilities", "dataaccess"]),
    ("transfers", "transfers", _WITH_DATA),
    ("Common", "Common", _WITH_DATA + ["transfers"]),
    ("engine", "engine", _WITH_DATA + ["Common", "transfers"]),
    ("refserver", "tools/refserver", _WITH_DATA + ["transfers", "test-support"]),
    ("regset", "tools/regset", ["platform"]),
    ("luawin", "luawin", ["platform", "logging", "portability", "utilities"]),
    ("inspection", "inspection", _WITH_DATA + ["engine"]),
    ("systray", "systray", ["platform", "logging", "portability", "utilities"]),
    ("collector", "collector", ["platform", "logging", "portability", "utilities"]),
    ("host", "host", _WITH_DATA + ["engine", "systray"]),
    ("bench-support", "bench/support", _WITH_DATA + ["transfers", "test-support"]),
]

# Included by any path, not only their top-level files.
OPEN_UNITS = {"platform", "test-support"}

# What a unit's tests add to its own list (the test support is always there).
TEST_EXTRA = {
    "engine": ["refserver"],
    "host": ["refserver"],
}

# Common/ is compiled into the engine, and its tests run in the engine's
# test program on the engine's fixtures (the router's test host, the
# message queues): they include the engine's internals as its own tests do.
TESTS_INSIDE = {
    "Common": "engine",
}

# Internal headers that tests elsewhere include, and why.
TEST_INTERNALS = {
    # The test support runs SQL on the agent's database to make calls fail.
    "dataaccess/db/CppSQLite3DB.h": ["test-support"],
    # The service host's tests hold the tray's lock as a running tray does.
    "systray/utils/TrayLock.h": ["host"],
}

# bench/<Name>/ and the units whose internals it measures.
BENCH_UNITS = {
    "platform": ["platform"],
    "Scribbler": ["logging"],
    "Bedrock": ["portability"],
    "Kitbag": ["utilities"],
    "Vaultrow": ["dataaccess"],
    "Haulmaster": ["transfers"],
    "Rulewright": ["engine", "Common"],
    "sysbind": ["luawin"],
    "Lookglass": ["inspection"],
    "Traylamp": ["systray"],
    "Trailsift": ["collector"],
    "wardkeep": ["host"],
}

# The test-support headers a benchmark may include.
BENCH_TEST_SUPPORT = [
    "tests/support/HttpTestFixture.h",
    "tests/support/HttpTestServer.h",
    "tests/support/ManagementServer.h",
    "tests/support/TempRoot.h",
]

# Units left out of the folder-cycle rule: collections of helpers, no layers.
NO_CYCLE_CHECK = {"test-support", "bench-support"}

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".inl")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def unit_table():
    """name -> (folder, allowed set); exits when the table breaks the order."""
    table = {}
    bad = []
    for name, folder, deps in UNITS:
        for dep in deps:
            if dep not in table:
                bad.append(f"dependency table: {name} lists {dep}, which is not above it")
        table[name] = (folder, set(deps))
    for name, extra in TEST_EXTRA.items():
        for dep in extra:
            if dep not in table:
                bad.append(f"dependency table: tests of {name} list the unknown unit {dep}")
    if bad:
        print("\n".join(bad))
        sys.exit(2)
    return table


def parse_pending():
    allowed, cycles = {}, {}
    for entry in PENDING:
        m = re.fullmatch(r"\s*(\S+)\s*->\s*(\S+)\s*", entry)
        if m:
            allowed[(m.group(1), m.group(2))] = entry
            continue
        m = re.fullmatch(r"\s*(\S+):\s*(\S+)\s*<->\s*(\S+)\s*", entry)
        if m:
            cycles[(m.group(1), frozenset((m.group(2), m.group(3))))] = entry
            continue
        print(f"dependency table: pending entry not understood: {entry}")
        sys.exit(2)
    return allowed, cycles


class Tree:
    def __init__(self, root, table):
        self.root = root
        self.table = table
        # Longest folder first: tests/support before a unit named tests.
        self.folders = sorted(((f, n) for n, (f, _) in table.items()),
                              key=lambda item: -len(item[0]))

    def unit_of(self, path):
        """(unit, path below its folder) or (None, None)."""
        for folder, name in self.folders:
            if path.startswith(folder + "/"):
                return name, path[len(folder) + 1:]
        return None, None

    def sources(self):
        for dirpath, dirnames, filenames in os.walk(self.root):
            rel_dir = os.path.relpath(dirpath, self.root)
            dirnames[:] = sorted(d for d in dirnames if not d.startswith(".")
                                 and not (rel_dir == "." and d.startswith("build")))
            for name in sorted(filenames):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.normpath(os.path.join(rel_dir, name))

    def includes(self, path):
        """(line number, text, included path from the top) of each resolved include."""
        here = os.path.dirname(path)
        with open(os.path.join(self.root, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                text = m.group(1)
                if os.path.isfile(os.path.join(self.root, text)):
                    yield number, text, os.path.normpath(text)
                elif os.path.isfile(os.path.join(self.root, here, text)):
                    yield number, text, os.path.normpath(os.path.join(here, text))
                # Anything else is a system or generated header.


def in_tests(below):
    return "tests" in below.split("/")[:-1]


def is_public(unit, below):
    if unit in OPEN_UNITS:
        return not in_tests(below)
    return "/" not in below


def check_include(tree, path, unit, below, target, allowed_pending):
    """The reason this include is refused, or None."""
    to_unit, to_below = tree.unit_of(target)
    if to_unit is None:
        return f"includes {target}, which belongs to no unit"
    test_file = in_tests(below)
    if to_unit == unit or (test_file and TESTS_INSIDE.get(unit) == to_unit):
        if in_tests(to_below) and not test_file:
            return f"includes a test header of its own unit: {target}"
        return None
    allowed = set(tree.table[unit][1])
    if test_file:
        allowed |= {"test-support"} | set(TEST_EXTRA.get(unit, []))
    if to_unit not in allowed:
        if (unit, to_unit) not in allowed_pending:
            return f"{unit} may not include {to_unit}: {target}"
        allowed_pending[(unit, to_unit)] = None  # still needed
    if not is_public(to_unit, to_below):
        if (test_file or unit == "test-support") and unit in TEST_INTERNALS.get(target, []):
            return None
        return f"includes an internal header of {to_unit}: {target}"
    return None


def check_bench_include(tree, path, target):
    parts = path.split("/")
    own = BENCH_UNITS.get(parts[1], []) if len(parts) > 2 else []
    to_unit, to_below = tree.unit_of(target)
    if to_unit is None:
        if target.startswith("bench/support/") or target.startswith(os.path.dirname(path) + "/"):
            return None
        return f"includes {target}, which belongs to no unit"
    if to_unit in own:
        return None
    if to_unit == "test-support":
        if target in BENCH_TEST_SUPPORT:
            return None
        return f"includes a test-support header not named for benchmarks: {target}"
    if not is_public(to_unit, to_below):
        return f"includes an internal header of {to_unit}: {target}"
    return None


def find_cycles(edges):
    """Strongly connected folder groups of more than one folder (Tarjan)."""
    index, low, stack, on_stack, groups = {}, {}, [], set(), []
    counter = [0]

    def visit(node):
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(edges.get(node, {})):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            group = []
            while True:
                top = stack.pop()
                on_stack.discard(top)
                group.append(top)
                if top == node:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    for node in sorted(edges):
        if node not in index:
            visit(node)
    return groups


def one_cycle(edges, group):
    """A shortest cycle through the group's first folder."""
    start = group[0]
    members = set(group)
    previous = {start: None}
    queue = [start]
    while queue:
        node = queue.pop(0)
        for nxt in sorted(edges.get(node, {})):
            if nxt not in members:
                continue
            if nxt == start:
                path = [node]
                while previous[path[-1]] is not None:
                    path.append(previous[path[-1]])
                return list(reversed(path)) + [start]
            if nxt not in previous:
                previous[nxt] = node
                queue.append(nxt)
    return group + [start]


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), "..", ".."))
    table = unit_table()
    allowed_pending, cycle_pending = parse_pending()
    tree = Tree(root, table)
    problems = []
    # unit -> folder -> folder -> first (file, line, text)
    folder_edges = defaultdict(lambda: defaultdict(dict))

    for path in tree.sources():
        unit, below = tree.unit_of(path)
        bench = path.startswith("bench/") and unit is None
        if unit is None and not bench:
            problems.append(f"{path}: in no folder of the dependency table")
            continue
        for number, text, target in tree.includes(path):
            if bench:
                reason = check_bench_include(tree, path, target)
            else:
                reason = check_include(tree, path, unit, below, target, allowed_pending)
            if reason:
                problems.append(f'{path}:{number}: {reason} (#include "{text}")')
            if bench or unit in NO_CYCLE_CHECK or in_tests(below):
                continue
            to_unit, to_below = tree.unit_of(target)
            if to_unit != unit or in_tests(to_below):
                continue
            source = below.split("/")[0] if "/" in below else "."
            dest = to_below.split("/")[0] if "/" in to_below else "."
            if source != dest and dest not in folder_edges[unit][source]:
                folder_edges[unit][source][dest] = (path, number, text)

    used_cycles = set()
    for unit in sorted(folder_edges):
        edges = {a: {b: where for b, where in targets.items()
                     if (unit, frozenset((a, b))) not in cycle_pending}
                 for a, targets in folder_edges[unit].items()}
        for a, targets in folder_edges[unit].items():
            used_cycles.update((unit, frozenset((a, b))) for b in targets)
        for group in find_cycles(edges):
            cycle = one_cycle(edges, group)
            folder = table[unit][0]
            lines = [f"{folder}/: include cycle between folders {' -> '.join(cycle)}"
                     + (f" (all of: {', '.join(group)})" if len(group) > len(cycle) - 1 else "")]
            for a, b in zip(cycle, cycle[1:]):
                path, number, text = edges[a][b]
                lines.append(f'  {a} -> {b}: {path}:{number}: #include "{text}"')
            problems.append("\n".join(lines))

    for key, entry in allowed_pending.items():
        if entry is not None:
            print(f"note: pending entry no longer needed: {entry}")
    for key, entry in cycle_pending.items():
        if key not in used_cycles:
            print(f"note: pending entry no longer needed: {entry}")

    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} dependency rule(s) broken")
        return 1
    print("dependencies: all includes follow the rules")
    return 0


if __name__ == "__main__":
    sys.exit(main())
