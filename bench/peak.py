#!/usr/bin/python3
"""Runs a program and reports, as JSON, how much memory deploy's processes held at most.

  bench/peak.py OUT -- PROGRAM ARGS...

Polls every process below PROGRAM (itself included) every 10 ms: the largest VmHWM of a process
named "deploy" (the forked preview and the sealed run count too), and when a process named
"installer" first appeared (the end of verifying and unpacking). At the end also wait4's
ru_maxrss: the largest of PROGRAM and everything it waited for. Writes OUT.json; PROGRAM's output
goes to OUT.out. A figure polled misses at most the last 10 ms before a process ends.
"""

import json
import os
import sys
import time


def tree(top):
    """{pid: (name, VmHWM in KiB)} of `top` and every process below it."""
    parent, info = {}, {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/status" % d) as f:
                text = f.read()
        except OSError:
            continue
        fields = dict(line.split(":", 1) for line in text.splitlines() if ":" in line)
        pid = int(d)
        parent[pid] = int(fields.get("PPid", "0"))
        hwm = fields.get("VmHWM", "0 kB").split()[0]
        info[pid] = (fields.get("Name", "").strip(), int(hwm))
    out = {}
    for pid in info:
        p = pid
        while p and p != top:
            p = parent.get(p, 0)
        if p == top:
            out[pid] = info[pid]
    return out


def main():
    out, argv = sys.argv[1], sys.argv[3:]
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        fd = os.open(out + ".out", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        os.dup2(fd, 1)
        os.dup2(fd, 2)
        os.execv(argv[0], argv)
    peak, installer_at = 0, None
    while True:
        done, status, usage = os.wait4(pid, os.WNOHANG)
        if done == pid:
            break
        for name, hwm in tree(pid).values():
            if name == "deploy":
                peak = max(peak, hwm)
            elif name == "installer" and installer_at is None:
                installer_at = time.monotonic() - start
        time.sleep(0.01)
    with open(out + ".json", "w") as f:
        json.dump({"status": os.waitstatus_to_exitcode(status), "seconds": time.monotonic() - start,
                   "deploy_hwm_kib": peak, "maxrss_kib": usage.ru_maxrss, "installer_at": installer_at}, f)


if __name__ == "__main__":
    main()
