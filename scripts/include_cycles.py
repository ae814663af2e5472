#!/usr/bin/env python3
"""Prints the include cycles between the files of src/ and fails when there is one.

A .cpp and the header of the same name in the same folder count as one unit, so a source
including its own header is no cycle; a header including a header that includes it back is.
Usage: include_cycles.py [SRC_DIR]   (default: src/ next to this script's folder)
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def unit_of(path):
    stem, _ = os.path.splitext(path)
    return stem


def graph(src):
    files = {}
    for folder, _, names in os.walk(src):
        for n in names:
            if n.endswith((".h", ".cpp", ".hpp")):
                rel = os.path.relpath(os.path.join(folder, n), src).replace(os.sep, "/")
                files[rel] = os.path.join(folder, n)
    edges = {}
    for rel, full in files.items():
        with open(full, encoding="utf-8", errors="replace") as f:
            text = f.read()
        here = os.path.dirname(rel)
        u = unit_of(rel)
        edges.setdefault(u, set())
        for inc in INCLUDE.findall(text):
            for cand in (inc, os.path.normpath(os.path.join(here, inc)).replace(os.sep, "/")):
                if cand in files:
                    v = unit_of(cand)
                    if v != u:
                        edges[u].add(v)
                    break
    return edges


def cycles(edges):
    """Strongly connected components of more than one unit (Tarjan, iterative)."""
    index, low, on, stack, out = {}, {}, set(), [], []
    counter = [0]
    for root in sorted(edges):
        if root in index:
            continue
        work = [(root, iter(sorted(edges[root])))]
        index[root] = low[root] = counter[0]; counter[0] += 1
        stack.append(root); on.add(root)
        while work:
            v, it = work[-1]
            w = next(it, None)
            if w is not None:
                if w not in index:
                    index[w] = low[w] = counter[0]; counter[0] += 1
                    stack.append(w); on.add(w)
                    work.append((w, iter(sorted(edges.get(w, ())))))
                elif w in on:
                    low[v] = min(low[v], index[w])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[v])
            if low[v] == index[v]:
                comp = []
                while True:
                    w = stack.pop(); on.discard(w); comp.append(w)
                    if w == v:
                        break
                if len(comp) > 1:
                    out.append(sorted(comp))
    return out


def path_in(comp, edges):
    """One closed path through the component's first unit, for the message."""
    members = set(comp)
    start = comp[0]
    prev = {start: None}
    queue = [start]
    while queue:
        v = queue.pop(0)
        for w in sorted(edges[v]):
            if w == start:
                path = [v]
                while prev[path[-1]] is not None:
                    path.append(prev[path[-1]])
                return list(reversed(path)) + [start]
            if w in members and w not in prev:
                prev[w] = v
                queue.append(w)
    return comp


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    edges = graph(src)
    found = cycles(edges)
    for comp in found:
        print("include cycle: " + " -> ".join(path_in(comp, edges)) + "  (units: " + ", ".join(comp) + ")")
    if found:
        print(f"include_cycles: {len(found)} cycle(s) in {src}")
        return 1
    print(f"include_cycles: none among {len(edges)} units")
    return 0


if __name__ == "__main__":
    sys.exit(main())
