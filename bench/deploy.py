#!/usr/bin/python3
"""Measures deploy in throwaway roots: wall time and the programs it starts.

Scenarios, on a signed package of 40 files made with make-package (v1, and v2 with 5 files and
the program changed):
  first      v1 into a root where the application never was;
  update     v2 over v1, with a health check (/usr/bin/app-health, shipped by the package);
  unchanged  v2 again: deploy finds the same signed list installed;
  rollback   deploy --rollback app: v1 again.
Each round runs the four in a fresh throwaway root (scripts/sandbox), timed inside the root
around deploy alone. One more round runs them under strace -f (execve and process creation), to
count the programs each one starts by name and by whom: deploy itself, the installer and its
children, the health check and its children.

With --fleet it also runs tests/fleet_test.sh (four hosts over SSH) with Ansible's junit
callback and reads its unchanged re-run (the fleet test's third play): the tasks each healthy host
ran and the time each spent in them.

Goals: an unchanged re-deploy starts no program and takes under 0.3 s; an update starts nothing
but the installer, its children and the health check; the Ansible re-run of an unchanged package
spends at most 4 tasks per host (the role's check of its variables is one).

With --bounds it measures instead deploy's memory on large inputs, each case in a fresh root
under bench/peak.py (deploy's peak RSS: the largest VmHWM of its processes, polled):
  package    a signed package of SIZE bytes (one file of random bytes), first install;
  conffile   an update while the application's account made its configuration file a sparse
             file of 1 GiB;
  preview    deploy --check --diff of an update whose start step leaves a 1 GiB sparse file;
  health     an update whose health check prints 100 MB (lines, then one 50 MB line);
and the time deploy takes to verify and unpack the package (until the installer starts) against
`tar -xzf` of the same tarball into the same root (the better of one run before and one after).
Goals: peak RSS under 32 MiB in each case; verify and unpack at most 1.3 times tar's time.

Called by scripts/bench --deploy, which builds the installer and deploy first:
  bench/deploy.py --installer I --deploy D [--runs N] [--fleet] [--baseline OLD_DEPLOY] [--out FILE]
  bench/deploy.py --installer I --deploy D --smoke     one round of each, every result checked
  bench/deploy.py --installer I --deploy D --bounds [--size MIB] [--out FILE]
  bench/deploy.py --installer I --deploy D --bounds --smoke   the same on 8 MiB, checked
"""

import argparse
import collections
import datetime
import glob
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SANDBOX = os.path.join(REPO, "scripts", "sandbox")
MAKE_PACKAGE = os.path.join(REPO, "scripts", "make-package")
SCENARIOS = ("first", "update", "unchanged", "rollback")
HEALTH = "/usr/bin/app-health"
FILES = 40
UNCHANGED_LIMIT = 0.3  # seconds
TASKS_LIMIT = 4
PEAK = os.path.join(REPO, "bench", "peak.py")
BOUNDS = ("package", "conffile", "preview", "health")
RSS_LIMIT = 32 << 20  # bytes
UNPACK_RATIO = 1.3


def make_packages(work, installer):
    """Keys and the signed tarballs v1 and v2 of a 40-file package; returns their paths."""
    keys = os.path.join(work, "keys", "release")
    subprocess.run([MAKE_PACKAGE, "--keygen", keys], check=True, stdout=subprocess.DEVNULL)
    trusted = os.path.join(work, "trusted")
    os.makedirs(trusted)
    shutil.copy(keys + ".pub", trusted)
    tarballs = {}
    for v in (1, 2):
        stage = os.path.join(work, "s%d" % v)
        files = {"usr/bin/app": "#!/bin/sh\necho v%d\n" % v, "usr/bin/app-health": "#!/bin/sh\nexit 0\n"}
        for i in range(FILES - len(files)):
            body = "file %d\n%s\n" % (i, "x" * 1500)
            files["usr/share/app/d%d/f%02d" % (i % 4, i)] = body + ("v2\n" if v == 2 and i < 5 else "")
        for rel, body in files.items():
            path = os.path.join(stage, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(body)
            os.chmod(path, 0o755 if rel.startswith("usr/bin/") else 0o644)
        args = [MAKE_PACKAGE, stage, os.path.join(work, "v%d" % v, "app"), "--installer", installer,
                "--sign", keys + ".sec", "--tar", "--version", str(v)]
        if v == 2:
            args += ["--previous", tarballs[1]]
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
        tarballs[v] = os.path.join(work, "v%d" % v, "app.tar.gz")
    return trusted, tarballs


def round_script(deploy, trusted, tarballs, out, traced):
    """The shell script one round runs in its throwaway root: each scenario's exit status and
    nanoseconds (or its trace) into `out`, which the host reads from the root's upper layer."""
    commands = {
        "first": [tarballs[1]],
        "update": ["--health", HEALTH, tarballs[2]],
        "unchanged": ["--health", HEALTH, tarballs[2]],
        "rollback": ["--rollback", "app"],
    }
    lines = [
        "set -u",
        "mkdir -p %s && cd /" % out,
        "mkdir -p /etc/deploy/keys && chmod 700 /etc/deploy /etc/deploy/keys",
        "cp %s/*.pub /etc/deploy/keys/ && chmod 600 /etc/deploy/keys/*" % trusted,
    ]
    for name in SCENARIOS:
        argv = " ".join([deploy] + commands[name])
        log = "%s/%s.out" % (out, name)
        if traced:
            lines.append("strace -f -qq -e trace=execve,clone,clone3,fork,vfork -o %s/%s.trace %s >%s 2>&1; "
                         "echo \"%s $?\" >>%s/status" % (out, name, argv, log, name, out))
        else:
            lines.append("s=$(date +%%s%%N); %s >%s 2>&1; rc=$?; e=$(date +%%s%%N); "
                         "echo \"%s $rc $((e - s))\" >>%s/status" % (argv, log, name, out))
    return "\n".join(lines) + "\n"


def run_round(work, n, deploy, trusted, tarballs, traced):
    """One round in a fresh root: {scenario: (exit status, seconds or None)}, and where its
    files are."""
    upper = os.path.join(work, "root%d" % n)
    out = os.path.join(work, "out%d" % n)
    script = round_script(deploy, trusted, tarballs, out, traced)
    done = subprocess.run([SANDBOX, upper, "--", script], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True)
    if done.returncode != 0:
        sys.exit("bench/deploy.py: the throwaway root failed: %s" % done.stdout[-2000:])
    written = upper + out  # what the root wrote lies in its upper layer
    got = {}
    with open(os.path.join(written, "status")) as f:
        for line in f:
            parts = line.split()
            got[parts[0]] = (int(parts[1]), int(parts[2]) / 1e9 if len(parts) > 2 else None)
    return got, written


# strace -f lines: "PID name(args) = RESULT", or split in "<unfinished ...>" and "<... name resumed>".
CALL = re.compile(r"^(\d+)\s+(?:<\.\.\. (\w+) resumed>|(\w+)\()(.*)$")
RESULT = re.compile(r"\)\s+=\s+(-?\d+)")


def parse_trace(path):
    """[(pid, program path, argv text)] of the successful execve calls in order, and the
    parent of each process the trace saw made."""
    execs, parent, pending = [], {}, {}
    with open(path, errors="replace") as f:
        for line in f:
            m = CALL.match(line)
            if not m:
                continue
            pid, name, rest = int(m.group(1)), m.group(2) or m.group(3), m.group(4)
            if m.group(3) and "<unfinished ...>" in rest:
                pending[(pid, name)] = rest
                continue
            if m.group(2):
                rest = pending.pop((pid, name), "") + rest
            r = RESULT.search(rest)
            if not r:
                continue
            result = int(r.group(1))
            if name == "execve" and result == 0:
                prog = re.match(r'"([^"]*)"', rest)
                execs.append((pid, prog.group(1) if prog else "?", rest))
            elif name in ("clone", "clone3", "fork", "vfork") and result > 0:
                parent[result] = pid
    return execs, parent


def starts(path):
    """The programs deploy started, by whom: {"deploy": Counter, "installer": ..., "health check":
    ...}; the first execve (deploy itself) is not counted."""
    execs, parent = parse_trace(path)
    groups = {"deploy": collections.Counter(), "installer": collections.Counter(),
              "health check": collections.Counter()}
    if not execs:
        return groups
    root = execs[0][0]
    first_exec = {}
    for pid, prog, rest in execs:
        first_exec.setdefault(pid, (prog, rest))

    def top(pid):
        """The process just below deploy's that `pid` descends from (itself included)."""
        while parent.get(pid) not in (None, root):
            pid = parent[pid]
        return pid

    for i, (pid, prog, rest) in enumerate(execs):
        if i == 0:
            continue
        t = top(pid) if pid != root else root
        tprog, trest = first_exec.get(t, ("", ""))
        if t == root:
            group = "deploy"
        elif os.path.basename(tprog) == "installer":
            group = "installer"
        elif HEALTH in trest:
            group = "health check"
        else:
            group = "deploy"
        groups[group][os.path.basename(prog)] += 1
    return groups


def fleet_tasks(installer, deploy, work):
    """Runs tests/fleet_test.sh with the junit callback; returns of its unchanged re-run (its third
    play) {host: [task]} of the hosts that stay healthy, the number of hosts, the play's seconds;
    and the test's exit status and the end of its output. (The callback's own times are not
    used: a task's time runs from its start in the play's first batch.)"""
    junit = os.path.join(work, "junit")
    env = dict(os.environ, FLEET_JUNIT_DIR=junit)
    done = subprocess.run(["bash", os.path.join(REPO, "tests", "fleet_test.sh"), installer, deploy],
                          env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    per_host, failing = collections.defaultdict(list), set()
    for path in glob.glob(os.path.join(junit, "again", "*.xml")):
        for case in ET.parse(path).getroot().iter("testcase"):
            m = re.match(r"^\[([^\]]+)\] [^:]*: (.*)$", case.get("name", ""))
            if m:
                per_host[m.group(1)].append((m.group(2), float(case.get("time") or 0)))
                if case.find("failure") is not None or case.find("error") is not None:
                    failing.add(m.group(1))
    seconds = None
    if os.path.exists(os.path.join(junit, "again.seconds")):
        with open(os.path.join(junit, "again.seconds")) as f:
            seconds = float(f.read())
    # The host whose health check fails is rolled back again: not an unchanged re-run.
    healthy = {h: [task for task, _ in t] for h, t in per_host.items() if h not in failing}
    return healthy, len(per_host), seconds, done.returncode, done.stdout[-3000:]


def measure(work, deploy, trusted, tarballs, runs):
    """`runs` timed rounds and a traced one of `deploy`: {scenario: [seconds]}, {scenario: starts}.
    Every run must succeed, the re-deploy find the package unchanged and the update run the
    installer."""
    os.makedirs(work)
    times = {name: [] for name in SCENARIOS}
    for n in range(runs):
        got, _ = run_round(work, n, deploy, trusted, tarballs, traced=False)
        for name in SCENARIOS:
            status, seconds = got[name]
            if status != 0:
                sys.exit("bench/deploy.py: %s: deploy's exit status %d" % (name, status))
            times[name].append(seconds)
    got, written = run_round(work, runs, deploy, trusted, tarballs, traced=True)
    counts = {}
    for name in SCENARIOS:
        if got[name][0] != 0:
            sys.exit("bench/deploy.py: %s under strace: deploy's exit status %d" % (name, got[name][0]))
        counts[name] = starts(os.path.join(written, name + ".trace"))
    with open(os.path.join(written, "unchanged.out")) as f:
        if "unchanged" not in f.read():
            sys.exit("bench/deploy.py: the re-deploy of the same package did not find it unchanged")
    if not sum(counts["update"]["installer"].values()):
        sys.exit("bench/deploy.py: the update's trace shows no installer")
    return times, counts


def shown(path):
    """A path as the results name it: relative to the repository when inside it."""
    rel = os.path.relpath(path, REPO)
    return path if rel.startswith("..") else rel


def describe(counter):
    return ", ".join("%s %d" % (k, v) for k, v in sorted(counter.items())) or "none"


def report(times, counts, fleet, runs, deploy, baseline):
    """The Markdown results, each goal met or not with its figure."""
    L = ["# deploy: time and program starts", "",
         "Measured %s UTC with `scripts/bench --deploy` (%d timed rounds, each in a fresh throwaway "
         "root, and one round under strace), deploy `%s`, load average %s." % (
             datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M"), runs, shown(deploy),
             " ".join(open("/proc/loadavg").read().split()[:3])),
         "A 40-file package made with make-package --sign --tar: v1, and v2 with 5 files and the "
         "program changed; the update and the unchanged re-deploy run the health check "
         "`%s` (shipped by the package)." % HEALTH, "",
         "| scenario | wall s, median | min | max | started by deploy | by the installer (and its children) "
         "| by the health check |", "|---|---|---|---|---|---|---|"]
    for name in SCENARIOS:
        t = times[name]
        c = counts[name]
        L.append("| %s | %.3f | %.3f | %.3f | %s | %s | %s |" % (
            name, statistics.median(t), min(t), max(t), describe(c["deploy"]), describe(c["installer"]),
            describe(c["health check"])))
    if baseline:
        old, otimes, ocounts = baseline
        L += ["", "The same rounds with `%s`, for comparison:" % shown(old), "",
              "| scenario | wall s, median | programs started by deploy | by the installer | by the health check |",
              "|---|---|---|---|---|"]
        for name in SCENARIOS:
            c = ocounts[name]
            L.append("| %s | %.3f | %d | %d | %d |" % (name, statistics.median(otimes[name]), sum(c["deploy"].values()),
                                                     sum(c["installer"].values()), sum(c["health check"].values())))
    L += ["", "## Goals", ""]
    un = counts["unchanged"]
    started = sum(sum(g.values()) for g in un.values())
    med = statistics.median(times["unchanged"])
    L.append("- An unchanged re-deploy starts no program: %s (%d started: %s)." % (
        "met" if started == 0 else "not met", started,
        "; ".join("%s: %s" % (k, describe(v)) for k, v in un.items() if v) or "none"))
    L.append("- An unchanged re-deploy takes under %.1f s: %s (median %.3f s)." % (
        UNCHANGED_LIMIT, "met" if med < UNCHANGED_LIMIT else "not met", med))
    own = counts["update"]["deploy"]
    L.append("- An update starts nothing but the installer, its children and the health check: %s "
             "(deploy itself started: %s)." % ("met" if not own else "not met", describe(own)))
    if fleet is None:
        L.append("- The Ansible re-run of an unchanged package spends at most %d tasks per host: not measured "
                 "in this run (`scripts/bench --deploy --fleet`)." % TASKS_LIMIT)
    else:
        per_host, hosts, seconds, status, _ = fleet
        worst = max((len(v) for v in per_host.values()), default=0)
        L.append("- The Ansible re-run of an unchanged package spends at most %d tasks per host: %s "
                 "(tests/fleet_test.sh, exit status %d, its third play; the healthy hosts below)." % (
                     TASKS_LIMIT, "met" if per_host and worst <= TASKS_LIMIT else "not met", status))
        L += ["", "| host | tasks of the re-run |", "|---|---|"]
        for host in sorted(per_host):
            L.append("| %s | %s |" % (host, "; ".join(per_host[host])))
        if seconds is not None:
            batches = (hosts + 1) // 2
            L += ["", "The re-run of %d hosts, two at a time (%d batches, the hosts of a batch side by side), "
                  "took %.1f s: %.1f s per host's batch." % (hosts, batches, seconds, seconds / batches)]
    return "\n".join(L) + "\n"


# ---- --bounds: memory on large inputs, and verifying and unpacking against tar.

def stage(root, files, modes=None):
    """A staging tree below `root`: {relative path: text, or a function writing the file}."""
    for rel, body in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if callable(body):
            body(path)
        else:
            with open(path, "w") as f:
                f.write(body)
        os.chmod(path, (modes or {}).get(rel, 0o755 if rel.startswith("usr/bin/") else 0o644))


def random_file(size):
    def write(path):
        with open(path, "wb") as f:
            left = size
            while left:
                n = min(left, 1 << 20)
                f.write(os.urandom(n))
                left -= n
    return write


def make_bound_packages(work, installer, size, sparse, printed):
    """Keys, the large package and the two small versions (v2: a new configuration, a start step
    that leaves a sparse file of `sparse` bytes, a health check printing `printed` bytes)."""
    keys = os.path.join(work, "keys", "release")
    subprocess.run([MAKE_PACKAGE, "--keygen", keys], check=True, stdout=subprocess.DEVNULL)
    trusted = os.path.join(work, "trusted")
    os.makedirs(trusted)
    shutil.copy(keys + ".pub", trusted)
    back = os.path.join(work, "back_list")
    with open(back, "w") as f:
        f.write("/etc/app/app.conf\n")
    start = os.path.join(work, "start")
    with open(start, "w") as f:
        f.write("#!/bin/sh\nmkdir -p /var/lib/app && truncate -s %d /var/lib/app/sparse\n" % sparse)
    os.chmod(start, 0o755)
    half = printed // 2
    health = ("#!/bin/sh\nyes 'the health check says a lot' | head -c %d\n"
              "head -c %d /dev/zero | tr '\\0' x\necho\nexit 0\n" % (half, printed - half))
    tarballs = {}
    specs = {
        "big": ({"usr/bin/app": "#!/bin/sh\necho big\n", "usr/share/app/data": random_file(size)}, []),
        "v1": ({"usr/bin/app": "#!/bin/sh\necho v1\n", "etc/app/app.conf": "level = 1\n"},
               ["--back-list", back]),
        "v2": ({"usr/bin/app": "#!/bin/sh\necho v2\n", "etc/app/app.conf": "level = 2\n",
                "usr/bin/app-health": health}, ["--back-list", back, "--start", start]),
    }
    for name, (files, extra) in specs.items():
        root = os.path.join(work, "stage-" + name)
        stage(root, files)
        args = [MAKE_PACKAGE, root, os.path.join(work, name, "app"), "--installer", installer,
                "--sign", keys + ".sec", "--tar", "--version", "2" if name == "v2" else "1"] + extra
        if name == "v2":
            args += ["--previous", tarballs["v1"]]
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
        tarballs[name] = os.path.join(work, name, "app.tar.gz")
        shutil.rmtree(root)
    return trusted, tarballs


def bound_script(case, deploy, trusted, tarballs, out, sparse):
    """The shell script of one case in its root: setup, then deploy under bench/peak.py."""
    measured = "/usr/bin/python3 %s %s/%s -- " % (PEAK, out, case)
    lines = ["set -eu", "mkdir -p %s && cd /" % out,
             "mkdir -p /etc/deploy/keys && chmod 700 /etc/deploy /etc/deploy/keys",
             "cp %s/*.pub /etc/deploy/keys/ && chmod 600 /etc/deploy/keys/*" % trusted]
    if case == "package":
        tar = ("x=$(mktemp -d) && s=$(date +%%s%%N) && tar -xzf %s -C $x && e=$(date +%%s%%N) && "
               "echo $((e - s)) >>%s/tar && rm -rf $x" % (tarballs["big"], out))
        lines += [tar, measured + "%s %s" % (deploy, tarballs["big"]), tar]
        return "\n".join(lines) + "\n"
    lines.append("%s %s >%s/v1.out 2>&1" % (deploy, tarballs["v1"], out))
    if case == "conffile":
        lines += ["truncate -s %d /etc/app/app.conf && chown 65534:65534 /etc/app/app.conf" % sparse,
                  measured + "%s %s" % (deploy, tarballs["v2"])]
    elif case == "preview":
        lines.append(measured + "%s --check --diff %s" % (deploy, tarballs["v2"]))
    else:
        lines.append(measured + "%s --health /usr/bin/app-health %s" % (deploy, tarballs["v2"]))
    return "\n".join(lines) + "\n"


def measure_bounds(work, deploy, installer, size, sparse, printed):
    """{case: peak.py's figures}, and tar's seconds for the large package."""
    trusted, tarballs = make_bound_packages(work, installer, size, sparse, printed)
    got, tar = {}, []
    for case in BOUNDS:
        upper, out = os.path.join(work, "root-" + case), os.path.join(work, "out-" + case)
        done = subprocess.run([SANDBOX, upper, "--", bound_script(case, deploy, trusted, tarballs, out, sparse)],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
        written = upper + out
        if done.returncode != 0 or not os.path.exists(os.path.join(written, case + ".json")):
            sys.exit("bench/deploy.py --bounds: %s: the throwaway root failed: %s" % (case, done.stdout[-2000:]))
        with open(os.path.join(written, case + ".json")) as f:
            got[case] = json.load(f)
        with open(os.path.join(written, case + ".out"), errors="replace") as f:
            got[case]["output"] = f.read()[-1500:]
        if case == "package":
            with open(os.path.join(written, "tar")) as f:
                tar = [int(line) / 1e9 for line in f]
        shutil.rmtree(upper, ignore_errors=True)
    return got, tar


def publish(text, path):
    """The results into `path` and onto standard output."""
    with open(path, "w") as f:
        f.write(text)
    sys.stdout.write(text)


def mib(kib):
    return "%.1f" % (kib / 1024.0)


def report_bounds(got, tar, deploy, size, sparse, printed):
    L = ["# deploy: memory on large inputs, and verifying and unpacking against tar", "",
         "Measured %s UTC with `scripts/bench --deploy --bounds`, deploy `%s`, load average %s; each case "
         "in a fresh throwaway root under bench/peak.py." % (
             datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M"), shown(deploy),
             " ".join(open("/proc/loadavg").read().split()[:3])),
         "A package of %d MiB (one file of random bytes); sparse files of %d MiB; a health check printing %d MB."
         % (size >> 20, sparse >> 20, printed // 1000000), "",
         "| case | exit status | deploy's peak RSS, MiB | with what it waited for, MiB | wall s |",
         "|---|---|---|---|---|"]
    for case in BOUNDS:
        g = got[case]
        L.append("| %s | %d | %s | %s | %.2f |" % (case, g["status"], mib(g["deploy_hwm_kib"]),
                                                  mib(g["maxrss_kib"]), g["seconds"]))
    unpack = got["package"]["installer_at"]
    best = min(tar) if tar else None
    L += ["", "Verify and unpack (deploy until the installer starts): %s s; `tar -xzf` of the same tarball: %s s "
          "(runs: %s)." % ("%.2f" % unpack if unpack else "not seen",
                           "%.2f" % best if best else "-", ", ".join("%.2f" % t for t in tar)), "", "## Goals", ""]
    for case in BOUNDS:
        peak = got[case]["deploy_hwm_kib"] * 1024
        L.append("- Peak RSS under %d MiB, %s: %s (%s MiB)." % (
            RSS_LIMIT >> 20, case, "met" if 0 < peak < RSS_LIMIT else "not met", mib(peak / 1024)))
    if unpack and best:
        L.append("- Verify and unpack at most %.1f times `tar -xzf`: %s (%.2f times)." % (
            UNPACK_RATIO, "met" if unpack <= UNPACK_RATIO * best else "not met", unpack / best))
    else:
        L.append("- Verify and unpack at most %.1f times `tar -xzf`: not measured." % UNPACK_RATIO)
    L += ["", "Each case's last output lines:", ""]
    for case in BOUNDS:
        L += ["    %s: %s" % (case, line) for line in got[case]["output"].strip().splitlines()[-3:]]
    return "\n".join(L) + "\n"


def run_bounds(args, installer, deploy):
    mib_size = 8 if args.smoke else args.size
    size, sparse, printed = mib_size << 20, (64 if args.smoke else 1024) << 20, (8 if args.smoke else 100) * 1000000
    work = tempfile.mkdtemp(prefix="deploy-bounds.", dir="/var/tmp")
    try:
        got, tar = measure_bounds(work, deploy, installer, size, sparse, printed)
        text = report_bounds(got, tar, deploy, size, sparse, printed)
        if args.smoke:
            wrong = [c for c in BOUNDS if got[c]["status"] != 0 or got[c]["deploy_hwm_kib"] <= 0]
            if wrong or not got["package"]["installer_at"] or not tar:
                sys.stdout.write(text)
                sys.exit("bench/deploy.py --bounds --smoke: failed cases: %s" % (", ".join(wrong) or "unpack timing"))
            print("bench/deploy.py --bounds --smoke: every case ran; peak RSS %s MiB" % ", ".join(
                "%s %s" % (c, mib(got[c]["deploy_hwm_kib"])) for c in BOUNDS))
        else:
            publish(text, args.out or os.path.join(REPO, "bench", "results", "deploy-bounds.md"))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--installer", required=True)
    ap.add_argument("--deploy", required=True)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--fleet", action="store_true", help="also the fleet test's unchanged re-run")
    ap.add_argument("--baseline", metavar="DEPLOY", help="the same rounds with another deploy, for comparison")
    ap.add_argument("--out")
    ap.add_argument("--bounds", action="store_true", help="memory on large inputs and unpacking against tar")
    ap.add_argument("--size", type=int, default=1024, metavar="MIB", help="--bounds: the package's size")
    ap.add_argument("--smoke", action="store_true", help="one round and the traced one, every result checked, "
                    "nothing written")
    args = ap.parse_args()
    installer, deploy = os.path.realpath(args.installer), os.path.realpath(args.deploy)
    if args.bounds:
        run_bounds(args, installer, deploy)
        return
    runs = 1 if args.smoke else args.runs
    work = tempfile.mkdtemp(prefix="deploy-bench.")
    try:
        trusted, tarballs = make_packages(work, installer)
        times, counts = measure(os.path.join(work, "new"), deploy, trusted, tarballs, runs)
        baseline = None
        if args.baseline:
            old = os.path.realpath(args.baseline)
            baseline = (old,) + measure(os.path.join(work, "old"), old, trusted, tarballs, runs)
        fleet = fleet_tasks(installer, deploy, work) if args.fleet else None
        if fleet and fleet[1] != 0:
            sys.stderr.write("bench/deploy.py: tests/fleet_test.sh failed:\n%s\n" % fleet[2])
        text = report(times, counts, fleet, runs, deploy, baseline)
        if args.smoke:
            print("bench/deploy.py --smoke: every scenario ran; the unchanged re-deploy started %d program(s)"
                  % sum(sum(g.values()) for g in counts["unchanged"].values()))
        else:
            publish(text, args.out or os.path.join(REPO, "bench", "results", "deploy.md"))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
