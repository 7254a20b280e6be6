#!/usr/bin/env bash
# Lists every cycle of source folders that include each other, directly or through other folders,
# once each as "a -> b -> c -> a" from its first folder by name. A top folder of src/ counts with
# its subfolders, as the layers do; the subfolders of one top folder are checked among themselves
# too, and a file at src/ itself counts as its own module. Prints nothing and exits 0 when the
# includes only point one way; exits 1 when there is a cycle.
set -euo pipefail
cd "$(dirname "$0")/.."
grep -rHo '#include "[^"]*"' src --include=*.cpp --include=*.hpp | python3 -c '
import sys, collections
def folder(path):
    parts = path.split("/")
    return "/".join(parts[:-1]) if len(parts) > 1 else parts[0].rsplit(".", 1)[0]
def top(folder):
    return folder.split("/")[0]
folder_edges = set()
for line in sys.stdin:
    source, include = line.rstrip("\n").split(":", 1)
    folder_edges.add((folder(source[len("src/"):]), folder(include.split("\"")[1])))

def cycles_of(pairs):
    edges = collections.defaultdict(set)
    for a, b in pairs:
        if a != b:
            edges[a].add(b)
    found = []
    # Each cycle is walked once, from its first folder, through later folders only.
    def walk(start, path, on_path):
        for b in sorted(edges.get(path[-1], ())):
            if b == start:
                found.append(path + [start])
            elif b > start and b not in on_path:
                on_path.add(b)
                walk(start, path + [b], on_path)
                on_path.discard(b)
    for start in sorted(edges):
        walk(start, [start], {start})
    return found

cycles = cycles_of((top(a), top(b)) for a, b in folder_edges)
cycles += cycles_of((a, b) for a, b in folder_edges if top(a) == top(b))
for cycle in cycles:
    print(" -> ".join(cycle))
sys.exit(1 if cycles else 0)
'
