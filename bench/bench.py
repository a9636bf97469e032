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
SCALE_SCENARIOS = ("S1", "S2")
SCALE_TOOLS = ["installer", "rsync -a"]
PINNED = {}  # "installer (N cores)" -> the CPU list for taskset, filled by run_all


def is_installer(tool):
    return tool.startswith("installer")


def core_tool(n):
    return f"installer ({n} core{'s' if n > 1 else ''})"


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
        return f"cd {PKG} && {timed} {pin}./installer"
    return f"{timed} {PEERS[tool]}"


def base_of(tool):
    """Whose S1 result a tool's S2 and S3 start from: its own kind's."""
    return "installer" if is_installer(tool) else "rsync"


def timed_run(work, layers, tool, tree, scenario, mode, check_content):
    """(seconds, peak RSS KiB, seconds of them spent in the closing sync) of one checked run."""
    upper = os.path.join(work, "run")
    remove_layer(upper)
    lower = layers[scenario][base_of(tool)]
    if not mode.tmpfs:
        os.sync()  # earlier runs' writes and removals are not flushed inside this one
    out = sandbox(upper, lower, command(tool, mode.sync))
    fields = [l for l in out.splitlines() if l.startswith("result ")]
    if not fields:
        raise BenchError(f"{tool}: no timing reported:\n{out}")
    _, rc, start, end, rss, done = fields[-1].split()
    if rc != "0":
        err = open(os.path.join(upper, "tmp/bench-out.err"), errors="replace").read()
        raise BenchError(f"{tool} {scenario}: exit status {rc}\n{err}")
    if is_installer(tool):
        copies = {"S1": len(tree.paths()), "S2": 0, "S3": len(tree.changed())}[scenario]
        check_installer_output(upper, tree, copies)
    if check_content:
        check_tree(upper, lower, tree)
    remove_layer(upper)
    return float(end) - float(start), int(rss), float(end) - float(done)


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
        for f in ("tmp/bench-out", "tmp/bench-out.err", "tmp/bench-rss"):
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
    """{(scenario, tool): [(seconds, peak RSS KiB, sync seconds)]}, tools alternating per round."""
    samples = {}
    for scenario, tools in scenarios.items():
        for r in range(-1 if warmup else 0, runs):
            order = tools[r % len(tools):] + tools[:r % len(tools)] if r >= 0 else tools
            for tool in order:
                check = smoke or r == (-1 if warmup else 0)
                secs, peak, synced = timed_run(work, layers, tool, tree, scenario, mode, check)
                label = "warm-up" if r < 0 else f"run {r + 1}/{runs}"
                log(f"{mode.name}{what} {scenario} {label} {mode.label(tool)}: {secs:.3f} s")
                if r >= 0:
                    samples.setdefault((scenario, tool), []).append((secs, peak, synced))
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
        _, peak, _ = timed_run(work, {"S1": {"installer": pkg}}, "installer", big, "S1", memory,
                               False)
        peaks.append(peak)
    remove_layer(pkg)
    return big, peaks


def scale_tree(files):
    """A tree of small files only, 50 to a directory as in the default tree."""
    return Tree(files, max(1, files // 50), 0, 0, seed=3)


def run_scale(mode, work, sizes, installer, smoke):
    """{(scenario, tool, files): [(seconds, peak RSS KiB, sync seconds)]} for S1 and S2."""
    samples = {}
    scenarios = {s: SCALE_TOOLS for s in SCALE_SCENARIOS}
    for files in sizes:
        tree = scale_tree(files)
        sub = os.path.join(work, f"scale-{files}")
        os.makedirs(sub)
        layers = prepare(sub, tree, installer, mode, SCALE_SCENARIOS)
        got = time_scenarios(mode, sub, layers, tree, scenarios, mode.runs, False, smoke,
                             f" scale {files}")
        for (scen, tool), v in got.items():
            samples[(scen, tool, files)] = v
        sh("rm", "-rf", "--one-file-system", sub)
    return samples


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


def medians(samples):
    return {k: statistics.median(s[0] for s in v) for k, v in samples.items()}


# The goals: installer at most FACTOR x the peer's median in the same run.
GOALS = [("disk", "S1", "rsync -a", 1.5), ("disk", "S3", "rsync -a", 1.0),
         ("memory", "S1", "rsync -a", 0.8), ("memory", "S2", "rsync -a", 1.0),
         ("memory", "S3", "rsync -a", 1.0)]
RSS_LIMIT_KIB = 8192
RSS_FLAT_KIB = 256  # "flat": the doubled tree may add no more than this


def targets(med, modes, rss_single, double, rss_double):
    """(mode, what, installer, peer, peer value, ratio, goal, met) for every target."""
    rows = []
    for mode, scen, peer, factor in GOALS:
        a, b = med.get((mode, scen, "installer")), med.get((mode, scen, peer))
        if a is None or b is None:
            continue
        rows.append((mode, f"{scen} {SCENARIO_TEXT[scen]}", f"{a:.3f} s",
                     modes[mode].label(peer), f"{b:.3f} s", f"{a / b:.2f}", f"<= {factor:g}",
                     a <= factor * b))
    if rss_single:
        s = max(rss_single)
        rows.append(("memory", "peak RSS, S1", f"{s} KiB", "", "", "",
                     f"<= {RSS_LIMIT_KIB} KiB", s <= RSS_LIMIT_KIB))
        if rss_double:
            d = max(rss_double)
            rows.append(("memory", f"peak RSS, S1 on the doubled tree ({len(double.paths())} "
                         "files): flat", f"{d} KiB", "S1", f"{s} KiB", f"{d / s:.2f}",
                         f"<= S1 + {RSS_FLAT_KIB} KiB", d <= s + RSS_FLAT_KIB))
    return rows


UNMET_TEXT = """## Where a target is not met, and why

The walk's own thread does, in the walk's order, everything a kill or a reader could see: for a
package file already in place (S2, and 90 % of the files in S3) that is 7 system calls, and
the workers' comparison (sizes, then the sampled bytes) runs beside it:

| work | thread | system calls |
|---|---|---|
| compare the package file with its target | a worker | openat, fstat, pread (one up to 8 KiB, two above) on each side, close x 2 |
| uninstall record (the list is opened and closed for every record) | the walk | openat (O_APPEND), write, close |
| "[OK] update" and the status document on standard output | the walk | write (the two in one) |
| status file rewrite after every file | the walk | openat, pwrite, close (ftruncate only when the document got shorter) |

A copied file adds, in a worker, the unnamed copy (openat O_TMPFILE, copy_file_range refused
between an overlay's layers, sendfile x 2, fsync) and, on the walk's thread, linkat, close,
renameat and the "[OK]: safe copy" write. `rsync -a` makes one lstat per file on each side, in
two processes, and writes nothing per file. On a re-run the walk's seven calls per file bound the
installer whatever the number of cores: what would meet the goal is keeping the uninstall list
and the status file open for the whole run (four calls fewer per file); the installer's
behaviour opens and closes them for every record and every status write, so that is not done.

On disk every copy is flushed before its rename; the workers (four per core the process may use,
as the flushes wait for the disk, not for a core) flush side by side, and ext4 commits their
journal entries together. A batch flush (syncfs of the target file system before renaming a
batch of copies) was tried: about 25 % faster on a fresh install of 20,000 files (3.1 s against
4.1 s), but each syncfs also waits for every other dirty page of that file system, whoever wrote
it; per-file flushes were kept.

How the work scales with cores: the workers take what changes nothing on the system (the
comparisons, the copies, their flushes), the walk's thread keeps what must come in order (links,
renames, messages, uninstall records, status writes). The rows pinned to 1 and 2 CPUs (4 and 8
workers) show the gain from a second core; beyond that the walk's thread bounds the run: in
memory its calls per file (the scale table's microseconds per file), on disk the device's rate
of flushes.

Goal by goal:

- memory S2 and S3: the walk's seven calls per file in place, above; S3 adds the copies of the
  changed tenth.
- memory S1: the copies run in the workers, but each copied file still takes about ten calls on
  the walk's thread (linkat, close, renameat, the "[OK]: safe copy" and "[OK] update" writes, the
  uninstall record, the status write), as many as `rsync -a` spends per file in all; the same
  held files would meet it.
- disk S1 and S3: every copy is flushed before its rename (20,010 flushes in S1), where "rsync -a
  + sync" writes everything and flushes once, and so promises nothing for a power cut during the
  run. Against the peer that gives the installer's promise, `rsync -a --fsync`, the installer
  takes a third of the time. In a side measurement on the same tree and disk without any flush,
  the installer took 2.8 to 3.1 s against 3.4 s for "rsync -a + sync": the excess is the flushes.
  What would meet the goal is flushing in batches (the syncfs trial above: a quarter off, not
  enough alone) or not at all before the renames; the first flushes other programs' data with
  the installer's, the second gives up the promise that every renamed file is on disk.
"""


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
            for scen in SCALE_SCENARIOS:
                for tool in SCALE_TOOLS:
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
        for scen in SCALE_SCENARIOS:
            script.append(f"set title '{mode.name}: {scen} {SCENARIO_TEXT[scen]}'")
            plots = []
            for tool in SCALE_TOOLS:
                plots.append(f"'{data}' index {i} using 1:2 with linespoints pt 7 "
                             f"title '{mode.label(tool)}'")
                i += 1
            script.append("plot " + ", ".join(plots))
    script.append("unset multiplot")
    gnuplot(script)
    os.unlink(data)


def scale_table(L, mode, scale, sizes):
    scale_med = medians(scale)
    inst, peers = SCALE_TOOLS[0], SCALE_TOOLS[1:]
    name = mode.label
    head = (["scenario", "files"] + [f"{name(t)} s" for t in SCALE_TOOLS]
            + [f"installer / {name(p)}" for p in peers]
            + [f"{name(t)} us per file" for t in SCALE_TOOLS] + ["installer peak RSS KiB"])
    L.append(f"## Scale, {mode.name}: how the time grows with the tree\n")
    L.append("| " + " | ".join(head) + " |")
    L.append("|" + "---|" * len(head))
    for scen in SCALE_SCENARIOS:
        for n in sizes:
            m = {t: scale_med[(mode.name, scen, t, n)] for t in SCALE_TOOLS}
            rss = max(s[1] for s in scale[(mode.name, scen, inst, n)])
            cells = ([f"{scen} {SCENARIO_TEXT[scen]}", str(n)]
                     + [f"{m[t]:.3f}" for t in SCALE_TOOLS]
                     + [f"{m[inst] / m[p]:.2f}" for p in peers]
                     + [f"{1e6 * m[t] / n:.1f}" for t in SCALE_TOOLS] + [str(rss)])
            L.append("| " + " | ".join(cells) + " |")
    L.append("")


def write_results(out_dir, args, tree, samples, rss_single, double, rss_double, load,
                  started, finished, modes, scale, scale_modes, sizes):
    os.makedirs(out_dir, exist_ok=True)
    med = medians(samples)
    with open(os.path.join(out_dir, "runs.tsv"), "w") as f:
        f.write("mode\tscenario\tfiles\ttool\trun\tseconds\tsync seconds\tpeak RSS KiB\n")
        every = [((m, s, len(tree.paths()), t), v) for (m, s, t), v in samples.items()]
        every += [((m, s, n, t), v) for (m, s, t, n), v in scale.items()]
        by_name = {m.name: m for m in modes + scale_modes}
        for (mode, scen, files, tool), v in sorted(every):
            for i, (secs, rss, synced) in enumerate(v):
                f.write(f"{mode}\t{scen}\t{files}\t{by_name[mode].label(tool)}\t{i + 1}\t"
                        f"{secs:.6f}\t{synced:.6f}\t{rss}\n")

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
    rows = targets(med, {m.name: m for m in modes}, rss_single, double, rss_double)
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
    L.append("| mode | scenario | installer | peer | peer's | installer / peer | goal | met |")
    L.append("|---|---|---|---|---|---|---|---|")
    for mode, what, value, peer, pvalue, ratio, goal, ok in rows:
        L.append(f"| {mode} | {what} | {value} | {peer} | {pvalue} | {ratio} | {goal} | "
                 f"{'yes' if ok else '**no**'} |")
    L.append("")
    for mode in modes:
        L.append(f"## Median seconds, {mode.name}\n")
        extra = " of which sync s |" if mode.sync else ""
        L.append("| scenario | tool | median s | min s | max s | installer / tool |" + extra)
        L.append("|---|---|---|---|---|---|" + ("---|" if mode.sync else ""))
        for scen, tools in mode.scenarios.items():
            inst = med[(mode.name, scen, "installer")]
            for tool in tools:
                v = [s[0] for s in samples[(mode.name, scen, tool)]]
                m = med[(mode.name, scen, tool)]
                ratio = "" if tool == "installer" else f"{inst / m:.2f}"
                row = (f"| {scen} {SCENARIO_TEXT[scen]} | {mode.label(tool)} | {m:.3f} | "
                       f"{min(v):.3f} | {max(v):.3f} | {ratio} |")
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
    if not all(r[-1] for r in rows):
        L.append(UNMET_TEXT)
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
                    f" with {' and '.join(SCALE_TOOLS)} (default 5000,20000,80000), or none")
    ap.add_argument("--scale-mode", choices=["memory", "disk", "both"], default="memory")
    ap.add_argument("--scale-runs", type=int, default=3, help="timed runs per size and tool")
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

    # bash reads a script as it runs it: a private copy keeps an edit of scripts/sandbox (or of the
    # throwaway-root it sources from beside itself) made during a long benchmark from breaking
    # the runs under way.
    global SANDBOX
    copies = tempfile.mkdtemp(prefix="installer-bench-sandbox.")
    for name in ("sandbox", "throwaway-root"):
        shutil.copy2(os.path.join(REPO, "scripts", name), os.path.join(copies, name))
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
    else:
        tree = Tree(args.small, args.dirs, args.big, args.big_mib << 20)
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
    for mode in modes:
        mode.scenarios = {s: list(tools) for s, tools in SCENARIOS.items()}
        for s in CORE_SCENARIOS:
            mode.scenarios[s][1:1] = list(PINNED)
        if args.smoke and mode.name == "disk":
            # Seconds matter here: the peers' commands have run in memory; on "disk" the goals'.
            mode.scenarios = {s: ["installer", "rsync -a"] for s in ("S1", "S3")}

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
                rss_single = [peak for _, peak, _ in s[("S1", "installer")]]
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
    load[1] = uptime()
    finished = datetime.datetime.now()

    out = tempfile.mkdtemp(prefix="installer-bench-out.") if args.smoke else args.out
    try:
        rows = write_results(out, args, tree, samples, rss_single, double, rss_double, load,
                             started, finished, modes, scale, scale_modes, args.scale)
        for mode, what, value, peer, pvalue, ratio, goal, ok in rows:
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
