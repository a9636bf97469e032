#!/usr/bin/python3
"""Times the installer against rsync and cp on identical trees, each run in a throwaway root.

Scenarios (one package tree, mirrored from /opt/pkg/bench/srv to /srv):
  S1  fresh install into a root where none of the files exist;
  S2  re-run over the installed result of S1, nothing changed;
  S3  update: 10 % of the small files and 2 of the large ones changed.
Every timed run gets a fresh upper layer over prepared lower layers (scripts/sandbox); only the
tool's own run is timed (bench/timed, inside the root), on disk up to the end of a sync of the
file system, so no run leaves its writes to the next. Tools alternate from round to round after
one warm-up run of each. The installer is also timed pinned to 1 and 2 CPUs (it sizes its work
to the CPUs it may run on), and S1/S2 on trees of growing size (the scale).
Results: a Markdown table, a TSV of every run and PNG plots.

Called by scripts/bench, which installs the Debian packages and builds the installer first.
"""

import argparse
import datetime
import filecmp
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SANDBOX = os.path.join(REPO, "scripts", "sandbox")  # main() runs a private copy of it
APP = "bench"
PKG = "/opt/pkg/" + APP  # package root inside the throwaway root
TOOLS_DIR = "/opt/bench-tools"  # bench/timed lives here inside the root
TREE = "srv"  # the package's only top-level directory: PKG/srv mirrors to /srv

PEERS = {
    "rsync -a": f"rsync -a {PKG}/{TREE} /",
    "rsync -a --fsync": f"rsync -a --fsync {PKG}/{TREE} /",
    "rsync -a --checksum": f"rsync -a --checksum {PKG}/{TREE} /",
    "cp -a": f"cp -a {PKG}/{TREE} /",
}
SCENARIOS = {
    "S1": ["installer", "rsync -a", "rsync -a --fsync", "cp -a"],
    "S2": ["installer", "rsync -a", "rsync -a --fsync", "rsync -a --checksum"],
    "S3": ["installer", "rsync -a", "rsync -a --fsync"],
}
SCENARIO_TEXT = {
    "S1": "fresh install",
    "S2": "re-run, nothing changed",
    "S3": "update, 10 % small + 2 large changed",
}
CORE_SCENARIOS = ("S1", "S3")  # where the installer is also timed on fewer CPUs
SCALE_TOOLS = {"S1": ["installer", "rsync -a"], "S2": ["installer", "rsync -a", "rsync -a --checksum"]}
SCALE_SCENARIOS = tuple(SCALE_TOOLS)
PINNED = {}  # "installer (N cores)" -> the CPU list for taskset, filled by run_all
VARIANTS = {}  # "installer NAME" -> another build of the installer (--variant NAME=PATH)


def is_installer(tool):
    return tool.startswith("installer")


def core_tool(n):
    return f"installer ({n} core{'s' if n > 1 else ''})"


def variant_file(tool):
    return "installer-" + tool.split(" ", 1)[1]


class Mode:
    """Where the layers live and how a run is timed: "memory" on a tmpfs; "disk" on the disk,
    each run timed up to the end of a sync (--smoke keeps the disk mode's layers on a tmpfs)."""

    def __init__(self, name, runs, warmup, tmpfs, scenarios=None):
        self.name, self.runs, self.warmup, self.tmpfs = name, runs, warmup, tmpfs
        self.sync = name == "disk"
        self.scenarios = scenarios  # {scenario: [tool]}

    def label(self, tool):
        return f"{tool} + sync" if self.sync else tool


class BenchError(Exception):
    pass


def log(msg):
    print(f"[bench {time.strftime('%H:%M:%S')}] {msg}", flush=True)


def sh(*args, **kw):
    return subprocess.run(args, check=True, **kw)


def sandbox(upper, lower, script):
    """Runs script in a throwaway root; returns its standard output."""
    cmd = [SANDBOX, upper] + ([lower] if lower else []) + ["--", script]
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if p.returncode != 0:
        raise BenchError(f"sandbox failed ({p.returncode}): {script}\n{p.stdout}{p.stderr}")
    return p.stdout


def remove_layer(path):
    for p in (path, path + ".work", path + ".root", path + ".lower"):
        if os.path.lexists(p):
            sh("rm", "-rf", "--one-file-system", p)


def copy_layer(src, dst):
    """A new layer holding what src holds; files are shared as hard links, never written."""
    sh("cp", "-a", "--link", src, dst)
    os.makedirs(dst + ".work", exist_ok=True)


# ---------------------------------------------------------------------------------------------
# Trees


class Tree:
    def __init__(self, small, dirs, big, big_size, seed=1):
        self.small, self.dirs, self.big, self.big_size, self.seed = small, dirs, big, big_size, seed

    def describe(self):
        text = f"{self.small} files of 1 to 16 KiB in {self.dirs} directories"
        if self.big:
            text += (f", plus {self.big} files of {self.big_size >> 20 or self.big_size >> 10}"
                     f" {'MiB' if self.big_size >= 1 << 20 else 'KiB'}")
        return text

    def paths(self):
        """(relative path below the tree, size) of every file, in a fixed order."""
        rng = random.Random(self.seed)
        per_dir = -(-self.small // self.dirs)
        out = []
        for i in range(self.small):
            d = i // per_dir
            out.append((f"{TREE}/{APP}/g{d // 20:02d}/d{d % 20:02d}/f{i % per_dir:03d}",
                        rng.randint(1024, 16384)))
        for i in range(self.big):
            out.append((f"{TREE}/{APP}/big/b{i:02d}", self.big_size))
        return out

    def changed(self):
        """The files S3 changes: every tenth small file and the first two large ones."""
        files = self.paths()
        return [p for p, _ in files[:self.small:10]] + [p for p, _ in files[self.small:][:2]]


# Package files carry fixed times, the files changed for S3 a later one: a tool that compares
# sizes and times sees exactly the changed files, however fast the trees are made.
V1_TIME = 1704067200  # 2024-01-01
V2_TIME = 1706745600  # 2024-02-01


def write_file(path, size, mtime):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 8 << 20)
            f.write(os.urandom(n))
            left -= n
    os.utime(path, (mtime, mtime))


def make_package_layer(layer, tree, installer):
    """The package unpacked at PKG, the timing helper, and the installer's list directories."""
    root = layer + PKG
    for rel, size in tree.paths():
        write_file(os.path.join(root, rel), size, V1_TIME)
    shutil.copy2(installer, os.path.join(root, "installer"))
    for tool, path in VARIANTS.items():  # beside it: the package root is the executable's directory
        shutil.copy2(path, os.path.join(root, variant_file(tool)))
    os.makedirs(layer + TOOLS_DIR, exist_ok=True)
    shutil.copy2(os.path.join(REPO, "bench", "timed"), layer + TOOLS_DIR + "/timed")
    for d in ("/usr/local/uninstall", "/usr/local/version"):
        os.makedirs(layer + d, exist_ok=True)
    os.makedirs(layer + ".work", exist_ok=True)


# ---------------------------------------------------------------------------------------------
# Runs


def resolve(upper, lower, rel):
    for layer in (upper, lower):
        p = os.path.join(layer, rel)
        if os.path.lexists(p):
            return p
    return os.path.join("/", rel)


def check_tree(upper, lower, tree):
    """Every package file is in place under /srv with the package's content."""
    pkg_root = os.path.join(lower, PKG.lstrip("/"))
    for rel, _ in tree.paths():
        want = os.path.join(pkg_root, rel)
        got = resolve(upper, lower, rel)
        if not os.path.isfile(got) or not filecmp.cmp(want, got, shallow=False):
            raise BenchError(f"/{rel} does not match the package after the run")


def check_installer_output(upper, tree, copies):
    with open(os.path.join(upper, "tmp/bench-out"), encoding="utf-8", errors="replace") as f:
        lines = f.read().splitlines()
    n = len(tree.paths())
    got = {
        "update": sum(1 for l in lines if l.startswith("[OK] update ")),
        "copy": sum(1 for l in lines if l.startswith("[OK]: safe copy ")),
        "status": sum(1 for l in lines if l.startswith('{"now":')),
        "errors": sum(1 for l in lines if "[Error]" in l or "[Failed]" in l),
    }
    want = {"update": n, "copy": copies, "status": n + 2, "errors": 0}
    if got != want or not lines or lines[-1] != "install complete!!!":
        raise BenchError(f"installer output: got {got}, want {want}, last line {lines[-1:]}")


def command(tool, sync):
    """The shell command that runs tool inside the root under bench/timed."""
    timed = f"{TOOLS_DIR}/timed {'--sync ' if sync else ''}/tmp/bench-out"
    if is_installer(tool):
        pin = f"taskset -c {PINNED[tool]} " if tool in PINNED else ""
        exe = variant_file(tool) if tool in VARIANTS else "installer"
        return f"cd {PKG} && {timed} {pin}./{exe}"
    return f"{timed} {PEERS[tool]}"


def base_of(tool):
    """Whose S1 result a tool's S2 and S3 start from: its own kind's."""
    return "installer" if is_installer(tool) else "rsync"


def timed_run(work, layers, tool, tree, scenario, mode, check_content):
    """(seconds, peak RSS KiB, seconds of them spent in the closing sync, CPU seconds) of one
    checked run."""
    upper = os.path.join(work, "run")
    remove_layer(upper)
    lower = layers[scenario][base_of(tool)]
    if not mode.tmpfs:
        os.sync()  # earlier runs' writes and removals are not flushed inside this one
    out = sandbox(upper, lower, command(tool, mode.sync))
    fields = [l for l in out.splitlines() if l.startswith("result ")]
    if not fields:
        raise BenchError(f"{tool}: no timing reported:\n{out}")
    _, rc, start, end, rss, done, user, system = fields[-1].split()
    if rc != "0":
        err = open(os.path.join(upper, "tmp/bench-out.err"), errors="replace").read()
        raise BenchError(f"{tool} {scenario}: exit status {rc}\n{err}")
    if is_installer(tool):
        copies = {"S1": len(tree.paths()), "S2": 0, "S3": len(tree.changed())}[scenario]
        check_installer_output(upper, tree, copies)
    if check_content:
        check_tree(upper, lower, tree)
    remove_layer(upper)
    return (float(end) - float(start), int(rss), float(end) - float(done),
            float(user) + float(system))


def prepare(work, tree, installer, mode, scenarios=tuple(SCENARIOS)):
    """{scenario: {"installer" or "rsync": lower layer}}: the package layer (S1), the installed
    layers (S2 bases) and the updated-package layers (S3 bases)."""
    pkg = os.path.join(work, "pkg")
    log(f"generating the package tree: {tree.describe()}")
    make_package_layer(pkg, tree, installer)
    layers = {"S1": {"installer": pkg, "rsync": pkg}, "S2": {}, "S3": {}}

    # What the S3 update changes: new content, same size, staged once for every tool.
    staged = os.path.join(work, "changes")
    changed = set(tree.changed()) if "S3" in scenarios else set()
    for rel, size in tree.paths():
        if rel in changed:
            write_file(os.path.join(staged, rel), size, V2_TIME)

    for base, tool in (("installer", "installer"), ("rsync", "rsync -a")):
        if not {"S2", "S3"} & set(scenarios):
            break
        inst = os.path.join(work, "installed-" + base)
        copy_layer(pkg, inst)
        log(f"installing with {tool} for the S2/S3 base")
        sandbox(inst, None, command(tool, False))
        for f in ("tmp/bench-out", "tmp/bench-out.err", "tmp/bench-usage"):
            os.unlink(os.path.join(inst, f))
        layers["S2"][base] = inst
        if "S3" not in scenarios:
            continue
        upd = os.path.join(work, "updated-" + base)
        copy_layer(inst, upd)
        for rel in changed:
            target = os.path.join(upd, PKG.lstrip("/"), rel)
            os.unlink(target)
            os.link(os.path.join(staged, rel), target)
        layers["S3"][base] = upd
    if not mode.tmpfs:
        os.sync()
    return layers


def time_scenarios(mode, work, layers, tree, scenarios, runs, warmup, smoke, what=""):
    """{(scenario, tool): [(seconds, peak RSS KiB, sync seconds, CPU seconds)]}, tools alternating
    per round."""
    samples = {}
    for scenario, tools in scenarios.items():
        for r in range(-1 if warmup else 0, runs):
            order = tools[r % len(tools):] + tools[:r % len(tools)] if r >= 0 else tools
            for tool in order:
                check = smoke or r == (-1 if warmup else 0)
                sample = timed_run(work, layers, tool, tree, scenario, mode, check)
                label = "warm-up" if r < 0 else f"run {r + 1}/{runs}"
                log(f"{mode.name}{what} {scenario} {label} {mode.label(tool)}: {sample[0]:.3f} s"
                    f" ({sample[3]:.3f} s CPU)")
                if r >= 0:
                    samples.setdefault((scenario, tool), []).append(sample)
    return samples


def double_rss(work, tree, installer, runs):
    """Peak resident memory of the installer for S1 on a tree twice the size."""
    big = Tree(tree.small * 2, tree.dirs * 2, tree.big * 2, tree.big_size, seed=2)
    pkg = os.path.join(work, "pkg-double")
    log(f"generating the doubled tree: {big.describe()}")
    make_package_layer(pkg, big, installer)
    memory = Mode("memory", runs, False, True)
    peaks = []
    for _ in range(runs):
        _, peak, _, _ = timed_run(work, {"S1": {"installer": pkg}}, "installer", big, "S1", memory,
                               False)
        peaks.append(peak)
    remove_layer(pkg)
    return big, peaks


def scale_tree(files):
    """A tree of small files only, 50 to a directory as in the default tree."""
    return Tree(files, max(1, files // 50), 0, 0, seed=3)


def scale_tools():
    """{scenario: tools} of the scale: the installer's other builds beside it."""
    return {s: t[:1] + list(VARIANTS) + t[1:] for s, t in SCALE_TOOLS.items()}


def scale_trees(work, sizes, installer, mode):
    """(files, tree, directory, layers) for each size in turn: the layers of S1 and S2 on a tree
    of that many small files, removed once the caller is done with them."""
    for files in sizes:
        tree = scale_tree(files)
        sub = os.path.join(work, f"scale-{files}")
        os.makedirs(sub)
        yield files, tree, sub, prepare(sub, tree, installer, mode, SCALE_SCENARIOS)
        sh("rm", "-rf", "--one-file-system", sub)


def run_scale(mode, work, sizes, installer, smoke):
    """{(scenario, tool, files): [(seconds, peak RSS KiB, sync seconds, CPU seconds)]} for S1 and
    S2."""
    samples = {}
    for files, tree, sub, layers in scale_trees(work, sizes, installer, mode):
        got = time_scenarios(mode, sub, layers, tree, scale_tools(), mode.runs, False, smoke,
                             f" scale {files}")
        for (scen, tool), v in got.items():
            samples[(scen, tool, files)] = v
    return samples


# ---------------------------------------------------------------------------------------------
# System calls per file and thread


# What a traced call works on, from the files strace -y names (first match wins: a call by path
# also shows the working directory, which the walk moves through the targets).
CENSUS_MARKERS = [("json-" + APP, "status file"), ("uninstall/" + APP, "uninstall list"),
                  ("/tmp/bench-out", "standard output"), ("</opt/pkg/" + APP + "/", "package"),
                  ("</" + TREE + "/", "target")]


def run_census(work, installer, sizes):
    """{scenario: {group: {(syscall, what): calls per file}}} for S1 (every file copied) and S2
    (every file unchanged), the installer traced with strace -f on two trees of small files and
    the difference taken, so that start-up and completion drop out."""
    import census
    traces = {}
    for files, tree, sub, layers in scale_trees(work, sizes, installer,
                                                Mode("memory", 1, False, True)):
        for scen in SCALE_SCENARIOS:
            upper = os.path.join(sub, "run")
            remove_layer(upper)
            sandbox(upper, layers[scen]["installer"], f"cd {PKG} && strace -f -y -qq -o "
                    "/tmp/census ./installer >/tmp/bench-out 2>/tmp/bench-out.err")
            check_installer_output(upper, tree, len(tree.paths()) if scen == "S1" else 0)
            traces[(scen, files)] = census.parse(os.path.join(upper, "tmp/census"),
                                                 CENSUS_MARKERS)
            log(f"census {scen} {files} files traced")
            remove_layer(upper)
    lo, hi = sizes
    return {scen: census.per_file(traces[(scen, lo)], traces[(scen, hi)], lo, hi)
            for scen in SCALE_SCENARIOS}


def census_section(L, counts, sizes):
    import census
    L.append("## System calls per file, by thread\n")
    L.append(f"`strace -f -y` of the installer in memory on trees of {sizes[0]:,} and "
             f"{sizes[1]:,} small files (50 to a directory); the difference of the two runs' "
             "counts over the files between them, so start-up and completion drop out. \"walk\": "
             "the walk's thread, which does in order what the system shows; \"workers\": the "
             "threads that compare and copy ahead of it. A fresh install copies every file, a "
             "re-run finds every file unchanged. Tracing slows every call, the hand-overs between "
             "threads (futex) vary with timing.\n")
    cols = []
    for scen, kind in (("S1", "copied"), ("S2", "unchanged")):
        for group in census.GROUPS:
            if group == "other programs" and not any(abs(v) >= 0.005
                                                     for v in counts[scen][group].values()):
                continue
            cols.append((f"{group}, per {kind} file", counts[scen][group]))
    L.extend(census.table(cols))
    L.append("")


# ---------------------------------------------------------------------------------------------
# Profile of the installer alone


def short_name(fn):
    """A C++ symbol without template arguments, parameter lists and ABI tags."""
    fn = fn.replace("[abi:cxx11]", "")
    out, depth = [], 0
    for ch in fn:
        if ch in "<(":
            depth += 1
        elif ch in ">)":
            depth -= 1
        elif depth == 0:
            out.append(ch)
    return "".join(out).replace("json_abi_v3_11_2::", "")


def syscall_category(name, args):
    """What a traced call (strace -y) works on: the files the installer's per-file work touches."""
    if name in ("copy_file_range", "sendfile", "fsync", "rename"):
        return "copy into the target"
    for marker, what in (("/tmp/databack/json-", "status file"),
                         ("/usr/local/uninstall/", "uninstall list"),
                         ("/tmp/bench-out", "standard output"),
                         (PKG + "/", "package file"),
                         ("/srv/", "target file")):
        if marker in args:
            return what
    return "other"


def parse_trace(path):
    """{(category, syscall): [calls, failed, seconds]} from strace -y -T output."""
    import re
    line_re = re.compile(r"^(\w+)\((.*)\) += (-?\d+|\?)(?:<[^>]*>)?[^<]*(?:<([\d.]+)>)?$")
    table = {}
    for line in open(path, errors="replace"):
        m = line_re.match(line.rstrip("\n"))
        if not m:
            continue
        name, args, ret, secs = m.groups()
        e = table.setdefault((syscall_category(name, args), name), [0, 0, 0.0])
        e[0] += 1
        e[1] += ret.startswith("-")
        e[2] += float(secs or 0)
    return table


def profile_installer(work, layers, tree, runs, disk):
    """CPU time, syscalls by file (strace) and instructions (callgrind) of the installer."""
    import re
    files = len(tree.paths())
    report = {}
    upper = os.path.join(work, "run")

    def fresh():
        remove_layer(upper)
        if disk:
            os.sync()

    for scen in SCENARIOS:
        lower = layers[scen]["installer"]
        cpu = []
        for _ in range(runs):
            fresh()
            out = sandbox(upper, lower, f"cd {PKG} && /usr/bin/time -f 'cpu %e %U %S' "
                          "-o /tmp/bench-cpu ./installer >/tmp/bench-out; cat /tmp/bench-cpu")
            for line in out.splitlines():
                if line.startswith("cpu "):
                    cpu.append([float(x) for x in line.split()[1:]])
        fresh()
        sandbox(upper, lower, f"cd {PKG} && strace -y -T -o /tmp/strace ./installer "
                ">/tmp/bench-out")
        calls = parse_trace(os.path.join(upper, "tmp/strace"))
        total, funcs = 0, []
        if not disk:
            fresh()
            sandbox(upper, lower, f"cd {PKG} && valgrind --tool=callgrind "
                    "--callgrind-out-file=/tmp/callgrind ./installer >/dev/null 2>&1")
            ann = subprocess.run(["callgrind_annotate", os.path.join(upper, "tmp/callgrind")],
                                 capture_output=True, text=True).stdout
            for line in ann.splitlines():
                m = re.match(r"\s*([\d,]+) \(\s*([\d.]+)%\)\s+(.*)", line)
                if not m:
                    continue
                ir = int(m.group(1).replace(",", ""))
                name = m.group(3)
                if "PROGRAM TOTALS" in name:
                    total = ir
                    continue
                name = re.sub(r"^\?\?\?:", "", name)
                name = re.sub(r" \[[^]]*\]$", "", name)
                funcs.append((short_name(name), ir))
        remove_layer(upper)
        report[scen] = {"cpu": cpu, "calls": calls, "ir": total, "funcs": funcs[:12],
                        "files": files}
    return report


def write_profile(out_dir, reports, tree, load, command):
    L = ["# Where the installer's time goes\n"]
    L.append(f"- tree: {tree.describe()} ({len(tree.paths())} files)")
    L.append(f"- load (uptime): {load}")
    L.append(f"- machine: {os.cpu_count()} cores, kernel {os.uname().release}")
    L.append(f"- made by: `{command}` (GNU time; strace -y -T, whose own overhead "
             "inflates short calls; valgrind --tool=callgrind), each run in a fresh throwaway "
             "root, \"memory\" on a tmpfs and \"disk\" on the ext4 disk as in the benchmark\n")
    for mode, report in reports.items():
        for scen, r in report.items():
            n = r["files"]
            L.append(f"## {mode}: {scen} {SCENARIO_TEXT[scen]}\n")
            wall, user, sys_ = (statistics.median(c[i] for c in r["cpu"]) for i in range(3))
            line = (f"Median of {len(r['cpu'])} runs: {wall:.3f} s wall, {user:.3f} s user, "
                    f"{sys_:.3f} s system; {1e6 * wall / n:.1f} us wall and "
                    f"{1e6 * (user + sys_) / n:.1f} us CPU per file")
            if r["ir"]:
                line += f"; {r['ir'] / n:,.0f} user-space instructions per file"
            L.append(line + ".\n")
            traced = sum(v[2] for v in r["calls"].values()) or 1
            L.append("| works on | syscall | calls per file | failed | us per call (traced) | "
                     "share of traced syscall time |")
            L.append("|---|---|---|---|---|---|")
            count = 0
            for (what, name), (c, failed, secs) in sorted(r["calls"].items(),
                                                            key=lambda kv: -kv[1][2]):
                count += c
                if c >= n / 100:
                    L.append(f"| {what} | {name} | {c / n:.2f} | {failed} | "
                             f"{1e6 * secs / c:.1f} | {100 * secs / traced:.1f} % |")
            L.append(f"| all | | {count / n:.2f} | | | |\n")
            if r["funcs"]:
                L.append("| function (self, user space) | instructions | per file |")
                L.append("|---|---|---|")
                for name, ir in r["funcs"]:
                    L.append(f"| {name} | {ir:,} | {ir / n:,.0f} |")
                L.append("")
    with open(os.path.join(out_dir, "profile.md"), "w") as f:
        f.write("\n".join(L))


# ---------------------------------------------------------------------------------------------
# Reports


def medians(samples, field=0):
    """{key: the median of each sample's `field`}: 0 seconds, 3 CPU seconds."""
    return {k: statistics.median(s[field] for s in v) for k, v in samples.items()}


# The goals: the installer at most FACTOR x the peer's median in the same run. "scale" takes the
# largest tree of the scale (80,000 files by default) in memory.
GOALS = [("memory", "S1", "rsync -a", 0.8),
         ("memory", "S2", "rsync -a --checksum", 0.7),
         ("memory", "S2", "rsync -a", 1.5),
         ("scale", "S2", "rsync -a --checksum", 0.7),
         ("scale", "S2", "rsync -a", 1.5),
         ("disk", "S1", "rsync -a", 1.5)]
RSS_LIMIT_KIB = 8192
RSS_FLAT_KIB = 256  # "flat": the doubled tree may add no more than this


def targets(samples, modes, rss_single, double, rss_double, scale, sizes):
    """(where, work, installer, peer, peer value, ratio, goal, met, ratio of CPU seconds) for
    every goal."""
    rows = []
    memory_scale = {k: v for k, v in scale.items() if k[0] == "memory"}
    for where, scen, peer, factor in GOALS:
        if where == "scale":
            if not sizes:
                continue
            n = max(sizes)
            keys = [("memory", scen, "installer", n), ("memory", scen, peer, n)]
            (a, b), (ca, cb) = ([medians(memory_scale, f).get(k) for k in keys] for f in (0, 3))
            where, label = f"memory, {n:,} files", modes.get("memory")
        else:
            keys = [(where, scen, "installer"), (where, scen, peer)]
            (a, b), (ca, cb) = ([medians(samples, f).get(k) for k in keys] for f in (0, 3))
            label = modes.get(where)
        if a is None or b is None:
            continue
        if where == "disk":
            where = "disk (+ sync)"
        rows.append((where, SCENARIO_TEXT[scen], f"{a:.3f} s", label.label(peer), f"{b:.3f} s",
                     f"{a / b:.2f}", f"<= {factor:g} x {label.label(peer)}", a <= factor * b,
                     f"{ca / cb:.2f}" if cb else ""))
    if rss_single:
        s = max(rss_single)
        rows.append(("memory", "peak RSS, fresh install", f"{s} KiB", "", "", "",
                     f"<= {RSS_LIMIT_KIB} KiB", s <= RSS_LIMIT_KIB, ""))
        if rss_double:
            d = max(rss_double)
            rows.append(("memory", f"peak RSS, fresh install of the doubled tree "
                         f"({len(double.paths())} files): flat", f"{d} KiB", "the tree",
                         f"{s} KiB", f"{d / s:.2f}", f"<= the tree's + {RSS_FLAT_KIB} KiB",
                         d <= s + RSS_FLAT_KIB, ""))
    return rows


# Why a goal is not met and what would meet it: kept beside the code that is measured, appended
# to results.md whenever a goal is missed.
UNMET = os.path.join(REPO, "bench", "unmet.md")


def gnuplot(lines):
    subprocess.run(["gnuplot"], input="\n".join(lines), text=True, check=True)


def write_plot(out_dir, med, modes):
    """results.png: median seconds per tool, one panel per mode and scenario."""
    data = os.path.join(out_dir, "plot.dat")
    with open(data, "w") as f:
        for mode in modes:
            for scen, tools in mode.scenarios.items():
                f.write(f"# {mode.name} {scen}\n")
                for tool in tools:
                    f.write(f'"{mode.label(tool)}" {med[(mode.name, scen, tool)]:.6f}\n')
                f.write("\n\n")
    script = [
        f"set terminal pngcairo size 1500,{440 * len(modes)} font 'sans,10'",
        f"set output '{os.path.join(out_dir, 'results.png')}'",
        f"set multiplot layout {len(modes)},{max(len(m.scenarios) for m in modes)} "
        "title 'median wall time per run (s), lower is better'",
        "set style fill solid 0.8 border -1", "set boxwidth 0.6", "set yrange [0:*]",
        "set xtics rotate by -25 nomirror", "set grid ytics", "unset key",
    ]
    i = 0
    for mode in modes:
        for scen in mode.scenarios:
            script.append(f"set title '{mode.name}: {scen} {SCENARIO_TEXT[scen]}'")
            script.append(f"plot '{data}' index {i} using 0:2:xtic(1) with boxes lc rgb "
                          f"'#3a7bbf', '' index {i} using 0:2:(sprintf('%.3f',$2)) with labels "
                          "offset 0,0.7")
            i += 1
    script.append("unset multiplot")
    gnuplot(script)
    os.unlink(data)


def write_scale_plot(out_dir, scale_med, modes, sizes):
    """results-scale.png: median seconds against the number of files, one line per tool."""
    data = os.path.join(out_dir, "scale.dat")
    with open(data, "w") as f:
        for mode in modes:
            for scen, tools in scale_tools().items():
                for tool in tools:
                    f.write(f"# {mode.name} {scen} {tool}\n")
                    for n in sizes:
                        f.write(f"{n} {scale_med[(mode.name, scen, tool, n)]:.6f}\n")
                    f.write("\n\n")
    script = [
        f"set terminal pngcairo size 1200,{420 * len(modes)} font 'sans,10'",
        f"set output '{os.path.join(out_dir, 'results-scale.png')}'",
        f"set multiplot layout {len(modes)},{len(SCALE_SCENARIOS)} title 'median wall time per "
        "run (s) against the number of small files, log-log: a slope of 1 is linear growth'",
        "set logscale xy", "set grid", "set key top left", "set xlabel 'files'",
        "set ylabel 's'", "set xtics (" + ", ".join(f"'{n}' {n}" for n in sizes) + ")",
        f"set xrange [{min(sizes) / 1.5}:{max(sizes) * 1.5}]",
    ]
    i = 0
    for mode in modes:
        for scen, tools in scale_tools().items():
            script.append(f"set title '{mode.name}: {scen} {SCENARIO_TEXT[scen]}'")
            plots = []
            for tool in tools:
                plots.append(f"'{data}' index {i} using 1:2 with linespoints pt 7 "
                             f"title '{mode.label(tool)}'")
                i += 1
            script.append("plot " + ", ".join(plots))
    script.append("unset multiplot")
    gnuplot(script)
    os.unlink(data)


def scale_table(L, mode, scale, sizes):
    """One row per scenario and size: each tool's median, the installer's ratio to each peer and
    the time per file, which stays flat when the cost per file does not grow with the tree."""
    scale_med, scale_cpu = medians(scale), medians(scale, 3)
    name = mode.label
    tools = list(dict.fromkeys(t for ts in scale_tools().values() for t in ts))
    inst, peers = tools[0], tools[1:]
    head = (["scenario", "files"] + [f"{name(t)} s" for t in tools]
            + [f"installer / {name(p)}" for p in peers]
            + [f"{name(t)} us per file" for t in tools]
            + [f"{name(t)} CPU us per file" for t in tools] + ["installer peak RSS KiB"])
    L.append(f"## Scale, {mode.name}: how the time grows with the tree\n")
    L.append("| " + " | ".join(head) + " |")
    L.append("|" + "---|" * len(head))
    for scen in SCALE_SCENARIOS:
        for n in sizes:
            m = {t: scale_med.get((mode.name, scen, t, n)) for t in tools}
            rss = max(s[1] for s in scale[(mode.name, scen, inst, n)])
            cells = ([f"{scen} {SCENARIO_TEXT[scen]}", str(n)]
                     + [f"{m[t]:.3f}" if m[t] else "" for t in tools]
                     + [f"{m[inst] / m[p]:.2f}" if m[p] else "" for p in peers]
                     + [f"{1e6 * m[t] / n:.1f}" if m[t] else "" for t in tools]
                     + [f"{1e6 * scale_cpu[k] / n:.1f}" if (k := (mode.name, scen, t, n)) in
                        scale_cpu else "" for t in tools] + [str(rss)])
            L.append("| " + " | ".join(cells) + " |")
    L.append("")


def write_results(out_dir, args, tree, samples, rss_single, double, rss_double, load,
                  started, finished, modes, scale, scale_modes, sizes, census_counts):
    os.makedirs(out_dir, exist_ok=True)
    med, cpu_med = medians(samples), medians(samples, 3)
    with open(os.path.join(out_dir, "runs.tsv"), "w") as f:
        f.write("mode\tscenario\tfiles\ttool\trun\tseconds\tsync seconds\tpeak RSS KiB\t"
                "CPU seconds\n")
        every = [((m, s, len(tree.paths()), t), v) for (m, s, t), v in samples.items()]
        every += [((m, s, n, t), v) for (m, s, t, n), v in scale.items()]
        by_name = {m.name: m for m in modes + scale_modes}
        for (mode, scen, files, tool), v in sorted(every):
            for i, (secs, rss, synced, cpu) in enumerate(v):
                f.write(f"{mode}\t{scen}\t{files}\t{by_name[mode].label(tool)}\t{i + 1}\t"
                        f"{secs:.6f}\t{synced:.6f}\t{rss}\t{cpu:.3f}\n")

    def version(cmd):
        try:
            return subprocess.run(cmd, capture_output=True, text=True).stdout.splitlines()[0]
        except (OSError, IndexError):
            return "?"

    cpu = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    rows = targets(samples, {m.name: m for m in modes + scale_modes}, rss_single, double,
                   rss_double, scale, sizes)
    runs = "; ".join(f"{m.name} {m.runs}" + (" after 1 warm-up run" if m.warmup else "")
                     for m in modes)
    L = []
    L.append("# Benchmark results\n")
    L.append(f"- date: {started:%Y-%m-%d %H:%M} to {finished:%H:%M} (local time)")
    L.append(f"- machine: {os.cpu_count()} cores ({cpu}), "
             f"{os.sysconf('SC_PAGE_SIZE') * os.sysconf('SC_PHYS_PAGES') >> 30} GiB, "
             f"kernel {os.uname().release}")
    L.append(f"- load (uptime) before: {load[0]}")
    L.append(f"- load (uptime) after: {load[1]}")
    L.append(f"- tree: {tree.describe()}; S3 changes {len(tree.changed())} files "
             f"({tree.small // 10} small, {min(2, tree.big)} large)")
    L.append(f"- runs per tool and scenario: {runs}; tools alternating; the figures are medians")
    if PINNED:
        L.append("- the installer also pinned with taskset: " + "; ".join(
            f"{t}: CPUs {c}" for t, c in PINNED.items()) + f" ({', '.join(CORE_SCENARIOS)})")
    if scale:
        L.append(f"- scale: {', '.join(SCALE_SCENARIOS)} on trees of "
                 f"{', '.join(str(n) for n in sizes)} files of 1 to 16 KiB, 50 to a directory, "
                 f"{' and '.join(m.name for m in scale_modes)}; runs per size and tool: "
                 f"{scale_modes[0].runs}")
    L.append(f"- tools: {version(['rsync', '--version'])}; {version(['cp', '--version'])}")
    L.append(f"- command: `{' '.join(['scripts/bench'] + args.argv)}`\n")
    L.append("Each run happens in a throwaway root (scripts/sandbox: overlay over \"/\", private "
             "mount and PID namespace, entered through bubblewrap) whose prepared lower layers "
             "hold the package "
             f"at {PKG} and, for S2 and S3, the tool's own S1 result; the installer runs from the "
             "package root with its output to a file; rsync and cp copy "
             f"{PKG}/{TREE} to /. \"memory\": the layers and the run's upper layer are on a "
             "tmpfs. \"disk\": on the ext4 disk; the cache is flushed before each run, and each "
             "run is timed up to the end of `sync -f /` inside the root (\"+ sync\": syncfs of the "
             "file system under the layers), so no tool leaves its writes to the next. Only "
             "the tool's own run is timed.\n")
    if args.smoke:
        L.append("Smoke run: the \"disk\" layers are on a tmpfs too.\n")
    L.append("## Targets\n")
    L.append("| where | work | installer | peer | peer's | installer / peer | goal | met | "
             "installer / peer, CPU seconds |")
    L.append("|---|---|---|---|---|---|---|---|---|")
    for mode, what, value, peer, pvalue, ratio, goal, ok, cpu_ratio in rows:
        L.append(f"| {mode} | {what} | {value} | {peer} | {pvalue} | {ratio} | {goal} | "
                 f"{'yes' if ok else '**no**'} | {cpu_ratio} |")
    L.append("")
    L.append("The goals are on the wall-clock medians of runs alternating in the same rounds. The "
             "last column, the ratio of the medians of CPU seconds (user and system, all threads "
             "and processes of the tool), depends less on what else the machine runs.\n")
    for mode in modes:
        L.append(f"## Median seconds, {mode.name}\n")
        extra = " of which sync s |" if mode.sync else ""
        L.append("| scenario | tool | median s | min s | max s | installer / tool | median CPU s "
                 "| installer / tool, CPU |" + extra)
        L.append("|---|---|---|---|---|---|---|---|" + ("---|" if mode.sync else ""))
        for scen, tools in mode.scenarios.items():
            inst = med[(mode.name, scen, "installer")]
            inst_cpu = cpu_med[(mode.name, scen, "installer")]
            for tool in tools:
                v = [s[0] for s in samples[(mode.name, scen, tool)]]
                m, cpu = med[(mode.name, scen, tool)], cpu_med[(mode.name, scen, tool)]
                ratio = "" if tool == "installer" else f"{inst / m:.2f}"
                cpu_ratio = "" if tool == "installer" or not cpu else f"{inst_cpu / cpu:.2f}"
                row = (f"| {scen} {SCENARIO_TEXT[scen]} | {mode.label(tool)} | {m:.3f} | "
                       f"{min(v):.3f} | {max(v):.3f} | {ratio} | {cpu:.3f} | {cpu_ratio} |")
                if mode.sync:
                    synced = statistics.median(s[2] for s in samples[(mode.name, scen, tool)])
                    row += f" {synced:.3f} |"
                L.append(row)
        L.append("")
    if rss_single:
        L.append("## Peak resident memory of the installer (GNU time %M)\n")
        L.append("| tree | files | peak RSS KiB (max of runs) |")
        L.append("|---|---|---|")
        L.append(f"| S1 | {len(tree.paths())} | {max(rss_single)} |")
        if rss_double:
            L.append(f"| S1 doubled | {len(double.paths())} | {max(rss_double)} |")
        L.append("")
    L.append("![median wall time per tool](results.png)\n")
    for mode in scale_modes:
        scale_table(L, mode, scale, sizes)
    if scale:
        L.append("![median wall time against the number of files](results-scale.png)\n")
    if census_counts:
        census_section(L, census_counts, args.census)
    if not all(r[-1] for r in rows) and os.path.exists(UNMET):
        with open(UNMET) as f:
            L.append(f.read())
    if os.path.exists(os.path.join(out_dir, "profile.md")):
        L.append("Where the installer's time goes, per file and per syscall, in memory and on "
                 "disk: [profile.md](profile.md).\n")
    with open(os.path.join(out_dir, "results.md"), "w") as f:
        f.write("\n".join(L))
    write_plot(out_dir, med, modes)
    if scale:
        write_scale_plot(out_dir, medians({(m, s, t, n): v for (m, s, t, n), v in scale.items()}),
                         scale_modes, sizes)
    return rows


# ---------------------------------------------------------------------------------------------


def uptime():
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def make_work(mode):
    if mode.tmpfs:
        path = tempfile.mkdtemp(prefix="installer-bench-tmpfs.", dir="/tmp")
        sh("mount", "-t", "tmpfs", "-o", "size=16g,mode=0755", "installer-bench", path)
        return path, True
    base = "/var/tmp"
    return tempfile.mkdtemp(prefix="installer-bench.", dir=base), False


def drop_work(path, mounted):
    if mounted:
        subprocess.run(["umount", "-l", path])
    else:
        sh("rm", "-rf", "--one-file-system", path)
    os.rmdir(path) if os.path.isdir(path) else None


def counts(text):
    """A comma-separated list of positive numbers, or "none"."""
    if text == "none":
        return []
    try:
        out = [int(x) for x in text.split(",")]
    except ValueError:
        out = []
    if not out or min(out) < 1:
        raise argparse.ArgumentTypeError(f"want a list like 1,2 or none, got {text!r}")
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--installer", required=True, help="the built installer executable")
    ap.add_argument("--smoke", action="store_true",
                    help="a tiny tree, one run of each, every result checked, both modes on "
                    "a tmpfs, a tiny scale and the core-limited runs; nothing kept")
    ap.add_argument("--runs", type=int, default=5,
                    help="timed runs per tool and scenario in memory (after a warm-up run)")
    ap.add_argument("--disk-runs", type=int, default=3,
                    help="timed runs per tool and scenario on disk (no warm-up: each syncs)")
    ap.add_argument("--mode", choices=["memory", "disk", "both"], default="both")
    ap.add_argument("--small", type=int, default=20000, help="small files in the tree")
    ap.add_argument("--dirs", type=int, default=400, help="directories for the small files")
    ap.add_argument("--big", type=int, default=10, help="large files in the tree")
    ap.add_argument("--big-mib", type=int, default=32, help="size of each large file, MiB")
    ap.add_argument("--no-warmup", action="store_true")
    ap.add_argument("--cores", default="1,2", type=counts,
                    help="also time the installer pinned (taskset) to this many CPUs in "
                    f"{' and '.join(CORE_SCENARIOS)}, e.g. 1,2 (the default), or none")
    ap.add_argument("--scale", default="5000,20000,80000", type=counts,
                    help=f"tree sizes (small files) for the scale: {' and '.join(SCALE_SCENARIOS)}"
                    " with the installer and rsync (default 5000,20000,80000), or none")
    ap.add_argument("--census", default="2500,5000", type=counts,
                    help="two tree sizes (small files) between which the system calls per file "
                    "and thread are counted under strace (default 2500,5000), or none")
    ap.add_argument("--scale-mode", choices=["memory", "disk", "both"], default="memory")
    ap.add_argument("--scale-runs", type=int, default=3, help="timed runs per size and tool")
    ap.add_argument("--variant", action="append", default=[], metavar="NAME=PATH",
                    help="another build of the installer, timed as \"installer NAME\" in the "
                    "same rounds (to measure a change against the code before it)")
    ap.add_argument("--tools", type=lambda t: t.split(","),
                    help="only these tools of the main table, comma-separated (e.g. "
                    "\"installer,rsync -a\"); variants and pinned runs follow the installer")
    ap.add_argument("--profile", action="store_true",
                    help="profile the installer alone (in memory) and write profile.md")
    ap.add_argument("--out", default=os.path.join(REPO, "bench", "results"))
    args = ap.parse_args()
    shown = sys.argv[1:]
    if "--installer" in shown:
        i = shown.index("--installer")
        del shown[i:i + 2]
    args.argv = [a for a in shown if not a.startswith("--installer=")]
    if os.geteuid() != 0:
        sys.exit("bench: needs root (throwaway roots are mount namespaces with overlays)")

    # bash reads a script as it runs it: a private copy keeps an edit of scripts/sandbox (or a
    # rebuild of the throwaway-root beside the installer, which it runs) made during a long
    # benchmark from breaking the runs under way.
    global SANDBOX
    copies = tempfile.mkdtemp(prefix="installer-bench-sandbox.")
    shutil.copy2(os.path.join(REPO, "scripts", "sandbox"), os.path.join(copies, "sandbox"))
    troot = os.path.join(os.path.dirname(os.path.abspath(args.installer)), "throwaway-root")
    shutil.copy2(troot, os.path.join(copies, "throwaway-root"))
    os.environ["THROWAWAY_ROOT"] = os.path.join(copies, "throwaway-root")
    SANDBOX = os.path.join(copies, "sandbox")
    try:
        run_all(args)
    finally:
        shutil.rmtree(copies)


def pick_modes(which, runs, disk_runs, warmup, smoke):
    names = ["memory", "disk"] if which == "both" else [which]
    return [Mode(n, runs if n == "memory" else disk_runs, warmup and n == "memory",
                 n == "memory" or smoke) for n in names]


def run_all(args):
    if args.smoke:
        tree = Tree(small=200, dirs=8, big=3, big_size=256 << 10)
        args.runs, args.disk_runs, args.no_warmup, args.scale_runs = 1, 1, True, 1
        args.mode, args.scale_mode, args.cores, args.scale = "both", "memory", [1, 2], [50, 100]
        args.census = [50, 100]
    else:
        tree = Tree(args.small, args.dirs, args.big, args.big_mib << 20)
    if args.census and (len(args.census) != 2 or args.census[0] >= args.census[1]):
        sys.exit("bench: --census wants two sizes, the smaller first, e.g. 2500,5000")
    modes = pick_modes(args.mode, args.runs, args.disk_runs, not args.no_warmup, args.smoke)
    scale_modes = pick_modes(args.scale_mode, args.scale_runs, args.scale_runs, False,
                             args.smoke) if args.scale else []

    if args.profile:
        reports = {}
        for mode in modes:
            work, mounted = make_work(mode)
            try:
                layers = prepare(work, tree, args.installer, mode)
                reports[mode.name] = profile_installer(work, layers, tree, args.runs,
                                                       not mode.tmpfs)
            finally:
                drop_work(work, mounted)
        os.makedirs(args.out, exist_ok=True)
        write_profile(args.out, reports, tree, uptime(), " ".join(["scripts/bench"] + args.argv))
        log(f"profile in {args.out}/profile.md")
        return

    # The installer sizes its work to the CPUs it may run on; pinned runs show what fewer get.
    cpus = sorted(os.sched_getaffinity(0))
    for n in args.cores:
        if n > len(cpus):
            log(f"only {len(cpus)} CPUs available: no run on {n}")
            continue
        PINNED[core_tool(n)] = ",".join(str(c) for c in cpus[:n])
    for spec in args.variant:
        name, _, path = spec.partition("=")
        if not name or not path or " " in name or not os.path.isfile(path):
            sys.exit(f"bench: --variant wants NAME=PATH of a built installer, got {spec!r}")
        VARIANTS["installer " + name] = path
    for mode in modes:
        mode.scenarios = {s: list(tools) for s, tools in SCENARIOS.items()}
        for s in CORE_SCENARIOS:
            mode.scenarios[s][1:1] = list(PINNED)
        for s in mode.scenarios:
            mode.scenarios[s][1:1] = list(VARIANTS)
        if mode.name == "disk":
            # On disk the goal is the fresh install's: the flush per copy against one sync.
            mode.scenarios = {"S1": list(SCENARIOS["S1"])}
            if args.smoke:  # seconds matter here: the peers' commands have run in memory
                mode.scenarios = {"S1": ["installer", "rsync -a"]}
            mode.scenarios["S1"][1:1] = list(VARIANTS)
        if args.tools:
            mode.scenarios = {s: [t for t in tools if t in args.tools or (
                is_installer(t) and "installer" in args.tools)]
                for s, tools in mode.scenarios.items()}

    started = datetime.datetime.now()
    load = [uptime(), ""]
    samples, rss_single, rss_double, double, scale = {}, [], [], None, {}
    for mode in modes:
        work, mounted = make_work(mode)
        try:
            layers = prepare(work, tree, args.installer, mode, tuple(mode.scenarios))
            s = time_scenarios(mode, work, layers, tree, mode.scenarios, mode.runs,
                               mode.warmup, args.smoke)
            for (scen, tool), v in s.items():
                samples[(mode.name, scen, tool)] = v
            if mode.name == "memory":
                rss_single = [sample[1] for sample in s[("S1", "installer")]]
                remove_layer(os.path.join(work, "pkg"))
                double, rss_double = double_rss(work, tree, args.installer,
                                                1 if args.smoke else 2)
        finally:
            drop_work(work, mounted)
    for mode in scale_modes:
        work, mounted = make_work(mode)
        try:
            for (scen, tool, n), v in run_scale(mode, work, args.scale, args.installer,
                                                args.smoke).items():
                scale[(mode.name, scen, tool, n)] = v
        finally:
            drop_work(work, mounted)
    census_counts = {}
    if args.census:
        work, mounted = make_work(Mode("memory", 1, False, True))
        try:
            census_counts = run_census(work, args.installer, args.census)
        finally:
            drop_work(work, mounted)
    load[1] = uptime()
    finished = datetime.datetime.now()

    out = tempfile.mkdtemp(prefix="installer-bench-out.") if args.smoke else args.out
    try:
        rows = write_results(out, args, tree, samples, rss_single, double, rss_double, load,
                             started, finished, modes, scale, scale_modes, args.scale,
                             census_counts)
        for mode, what, value, peer, pvalue, ratio, goal, ok, _ in rows:
            against = f" against {peer} {pvalue}: {ratio}" if peer else ""
            log(f"target {mode} {what}: {value}{against}, goal {goal}: "
                f"{'met' if ok else 'NOT MET'}")
        if args.smoke:
            for f in ("results.md", "results.png", "results-scale.png", "runs.tsv"):
                if not os.path.getsize(os.path.join(out, f)):
                    raise BenchError(f"smoke run: {f} is empty")
            log("smoke run passed")
        else:
            log(f"results in {out}")
    finally:
        if args.smoke:
            shutil.rmtree(out)


if __name__ == "__main__":
    try:
        main()
    except (BenchError, subprocess.CalledProcessError) as e:
        print(f"bench: {e}", file=sys.stderr)
        sys.exit(1)
