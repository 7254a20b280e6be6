#!/usr/bin/env bash
# Lists the pairs of source folders that include each other (a file at src/ itself counts as its
# own module); prints nothing when the includes only point one way.
set -euo pipefail
cd "$(dirname "$0")/.."
grep -rHo '#include "[^"]*"' src --include=*.cpp --include=*.hpp | python3 -c '
import sys, collections
def module(path):
    parts = path.split("/")
    return "/".join(parts[:-1]) if len(parts) > 1 else parts[0].rsplit(".", 1)[0]
edges = collections.defaultdict(set)
for line in sys.stdin:
    source, include = line.rstrip("\n").split(":", 1)
    a = module(source[len("src/"):])
    b = module(include.split("\"")[1])
    if a != b:
        edges[a].add(b)
for a in sorted(edges):
    for b in sorted(edges[a]):
        if a < b and a in edges.get(b, ()):
            print(a, "<->", b)
'
