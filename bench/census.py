#!/usr/bin/python3
"""Counts the installer's system calls per thread from a trace of `strace -f -y -o FILE`.

The threads are told apart as the installer makes them: the first process traced is the walk's
thread; every other task of the trace that never calls execve is one of its worker threads; a
task that calls execve is another program (a child, with its own children) and is counted apart.
Each call is counted once, where it starts ("<unfinished ...>" included, "resumed" not), under
its name and what it works on (the descriptor's or path's file, as strace -y shows it).

scripts/bench --census runs the installer under strace in throwaway roots on two trees of
different size and takes the difference, so the calls of start-up and completion drop out and
what is left is the cost of one more file. On its own:

  bench/census.py TRACE FILES    calls per file of one trace, FILES the files it installed
"""

import re
import sys

# A call's start: "PID name(args...". The rest of the line, up to the result, holds the args.
START = re.compile(r"^(\d+)\s+(\w+)\((.*)$")
GROUPS = ("walk", "workers", "other programs")


def what(name, args, markers):
    """What a call works on: the first marker found in its arguments, else its kind."""
    if name in ("futex", "sched_yield"):
        return "thread hand-over"
    for marker, label in markers:
        if marker in args:
            return label
    return ""


def parse(path, markers=()):
    """{group: {(syscall, what): calls}} of one strace -f trace."""
    calls = {}  # pid -> {(name, what): n}
    execs = set()
    first = None
    with open(path, errors="replace") as f:
        for line in f:
            m = START.match(line)
            if not m:
                continue  # "<... resumed>", signals, exits
            pid, name, args = int(m.group(1)), m.group(2), m.group(3)
            if first is None:
                first = pid
            if name == "execve" and pid != first:
                execs.add(pid)
            key = (name, what(name, args, markers))
            per = calls.setdefault(pid, {})
            per[key] = per.get(key, 0) + 1
    out = {g: {} for g in GROUPS}
    for pid, per in calls.items():
        group = "walk" if pid == first else "other programs" if pid in execs else "workers"
        for key, n in per.items():
            out[group][key] = out[group].get(key, 0) + n
    return out


def per_file(small, large, files_small, files_large):
    """{group: {key: calls per file}}: the difference of two traces over the files between them."""
    span = files_large - files_small
    out = {}
    for g in GROUPS:
        keys = set(small[g]) | set(large[g])
        out[g] = {k: (large[g].get(k, 0) - small[g].get(k, 0)) / span for k in keys}
    return out


def table(columns, threshold=0.005):
    """Markdown rows: one per (syscall, what), one column per (title, {key: per file}); the
    calls below `threshold` per file in every column are left out but counted in the total."""
    keys = set()
    for _, counts in columns:
        keys |= {k for k, v in counts.items() if abs(v) >= threshold}
    order = sorted(keys, key=lambda k: (-max(abs(c.get(k, 0)) for _, c in columns), k))
    L = ["| system call | works on | " + " | ".join(t for t, _ in columns) + " |",
         "|---|---|" + "---|" * len(columns)]
    for k in order:
        L.append(f"| {k[0]} | {k[1]} | " +
                 " | ".join(f"{c.get(k, 0):.2f}" for _, c in columns) + " |")
    L.append("| **all** | | " + " | ".join(f"**{sum(c.values()):.2f}**" for _, c in columns) +
             " |")
    return L


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.rstrip())
    files = int(sys.argv[2])
    counts = parse(sys.argv[1])
    cols = [(g, {k: v / files for k, v in counts[g].items()}) for g in GROUPS if counts[g]]
    print("\n".join(table(cols)))


if __name__ == "__main__":
    main()
