# -*- coding: utf-8 -*-
# What the deploy module asks of deploy and what it tells the play besides the result: the command
# line for one task (install or update, rollback, removal, each previewed in check mode) and the
# warnings a run leaves (processes still running replaced code, configuration files kept or left
# deleted). Plain Python without Ansible, so that both are tested on their own.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import re

# deploy's options that take seconds, by the module's option that gives them, and the runs each
# bounds: an install, a rollback (which installs the previous package and checks it) and a removal
# (which runs the stop step).
SECONDS = (
    ("wait", "--wait", ("install", "rollback", "remove")),
    ("timeout", "--timeout", ("install", "rollback")),
    ("stop_timeout", "--stop-timeout", ("install", "rollback", "remove")),
    ("health_timeout", "--health-timeout", ("install", "rollback")),
    ("health_interval", "--health-interval", ("install", "rollback")),
)


def mode(params):
    """The run a task asks for: "install", "rollback" or "remove"."""
    if params.get("state") == "absent":
        return "remove"
    return "rollback" if params.get("rollback") else "install"


def conflict(params):
    """Why the task's options do not go together, or "" when they do."""
    run = mode(params)
    if run == "remove" and params.get("rollback"):
        return "state=absent removes the application: rollback does not go with it"
    if params.get("purge") and run != "remove":
        return "purge goes with state=absent"
    if run in ("rollback", "remove") and params.get("src"):
        what = "rollback installs the previous package again" if run == "rollback" else "state=absent removes the application"
        return "%s: give name, not src" % what
    if run in ("rollback", "remove") and not params.get("name"):
        return "%s needs name" % ("rollback" if run == "rollback" else "state=absent")
    if run == "install" and not params.get("src"):
        return "src is required to install (or rollback=true, or state=absent, with name)"
    return ""


def command(params, deploy, check_mode=False, diff=False):
    """deploy's command line for the task: one run, its result as a JSON object. The package or
    the application comes last, after "--", so that neither is taken for an option."""
    run = mode(params)
    argv = [deploy, "--json"]
    if check_mode:
        argv += ["--check"] + (["--diff"] if diff else [])
    if params.get("dir"):
        argv += ["--dir", params["dir"]]
    for option, flag, runs in SECONDS:
        if run in runs and params.get(option) is not None:
            argv += [flag, str(params[option])]
    if run == "remove":
        argv += ["--purge"] if params.get("purge") else []
        return argv + ["--remove", "--", params["name"]]
    if run == "rollback":
        return argv + ["--rollback", "--", params["name"]]
    for option, flag in (("allow_unsigned", "--allow-unsigned"), ("allow_downgrade", "--allow-downgrade"),
                         ("force", "--force"), ("strict", "--strict")):
        argv += [flag] if params.get(option) else []
    argv += ["--health", params["health"]] if params.get("health") else []
    return argv + ["--", params["src"]]


# deploy's messages that a play should see without -v: its warnings, configuration files it kept
# or left deleted, and processes that still run what it replaced.
NOTEWORTHY = re.compile(r"^deploy: (warning: |kept the local |pid \d+ .* still (runs|maps) |.* stays deleted)")


def warnings(found, err):
    """The lines a run leaves as Ansible warnings: deploy's own messages of that kind (standard
    error), and what its object lists of kept configuration files and stale processes that no
    message named."""
    said = [line[len("deploy: "):] for line in err.splitlines() if NOTEWORTHY.match(line)]
    out = list(said)
    found = found or {}
    for path in found.get("conffiles_kept") or []:
        if isinstance(path, str) and not any(path in line for line in said):
            out.append("kept the local %s" % path)
    for p in found.get("stale_processes") or []:
        if not isinstance(p, dict):
            continue
        if not any(("pid %s " % p.get("pid")) in line for line in said):
            out.append("pid %s (%s) still runs the replaced %s" % (p.get("pid"), p.get("name"), p.get("path")))
    return out
