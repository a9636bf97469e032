# -*- coding: utf-8 -*-
# What the deploy module makes of one deploy run: the JSON object deploy --json prints at the end
# of its standard output, read into what Ansible wants to know (changed, failed, rolled_back, msg,
# the diff). Plain Python without Ansible, so that its decisions are tested on their own.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json

# Every way a deploy run ends: its result word and exit status, row for row as deploy's own
# table (kEndings in deploy/outcome.h; a unit test of deploy holds the two together). "rolled
# back" is what a rollback asked for (deploy --rollback) does, and what a deploy that failed did.
ENDINGS = (
    ("installed", 0),
    ("installed with errors", 2),
    ("unchanged", 0),
    ("rolled back", 0),
    ("rolled back", 2),
    ("rolled back", 4),
    ("rolled back", 5),
    ("removed", 0),
    ("stopped", 1),
    ("stopped", 130),
    ("refused", 3),
    ("failed", 1),
    ("verified", 0),
    ("differs", 2),
)
RESULTS = frozenset(row[0] for row in ENDINGS)
# What each word means for the host.
CHANGING = frozenset(("installed", "installed with errors", "rolled back", "removed"))
SUCCEEDING = frozenset(("installed", "unchanged", "removed"))

# What the module returns of deploy's object as it is (the rest is read below); fields a later
# deploy adds are returned too.
NOT_RETURNED = frozenset(("exit_status", "changes", "diffs"))


def parse(out):
    """deploy's object from its standard output, or None when there is none. The object ends the
    output; anything printed before it (an older deploy's lines) is left aside."""
    text = out.strip()
    candidates = [text]
    start = text.rfind("\n{")
    if start >= 0:
        candidates.append(text[start + 1:])
    for candidate in candidates:
        try:
            found = json.loads(candidate)
        except ValueError:
            continue
        if isinstance(found, dict):
            return found
    return None


def malformed(found):
    """Why `found` is not an object deploy --json prints, or "" when it is one."""
    if found is None:
        return "no JSON object at the end of its output"
    if found.get("result") not in RESULTS:
        return "unknown result %r" % (found.get("result"),)
    if isinstance(found.get("exit_status"), bool) or not isinstance(found.get("exit_status"), int):
        return "exit_status %r is not a number" % (found.get("exit_status"),)
    for key in ("changes", "errors"):
        if not isinstance(found.get(key, []), list):
            return "%s is not a list" % key
    for change in found.get("changes", []):
        if not isinstance(change, dict) or change.get("change") not in ("+", "~", "m", "-") \
                or not isinstance(change.get("path"), str):
            return "a change %r is not a change of a path" % (change,)
    return ""


def tail(text, lines=5):
    """The last lines of `text`, joined by line breaks."""
    return "\n".join(text.strip().splitlines()[-lines:])


def preview_lines(changes):
    """One line per change, as deploy --check prints them: "~ /usr/bin/app", "+ /x -> target"."""
    lines = []
    for c in changes:
        line = "%s %s" % (c["change"], c["path"])
        if c.get("link") is not None:
            line += " -> %s" % c["link"]
        lines.append(line)
    return lines


def summary(found):
    """The line a successful run returns as msg: "app 2.0 (previous 1.0): installed"."""
    fields = (found.get("app") or "?", found.get("version") or "(none)", found.get("previous_version") or "none",
              found["result"])
    return "%s %s (previous %s): %s" % fields


def failure(found, err):
    """deploy's reason for a failed run, with its error lines after it. Without a reason in the
    object (a preview's sealed run says it in its messages), deploy's last message line."""
    reason = found.get("reason") or ""
    said = [line for line in err.splitlines() if line.startswith("deploy: ")]
    if reason:
        msg = "deploy: " + reason
    elif said:
        msg = said[-1]
    else:
        msg = "deploy: %s (exit status %d)" % (found["result"], found["exit_status"])
    extra = [e for e in found.get("errors") or [] if isinstance(e, str) and e not in reason]
    return "\n".join([msg] + extra)


def decide(rc, out, err, check_mode=False, rollback=False, remove=False):
    """What Ansible is told of a deploy run: a dict with changed, failed, msg, rolled_back and
    what deploy reported. `rc` is deploy's exit status, None when it could not be started (`err`
    then says why); `out` and `err` are its standard output and error; `rollback` is true for
    deploy --rollback."""
    if rc is None:
        return dict(changed=False, failed=True, rolled_back=False, msg="deploy could not be started: %s" % err)
    found = parse(out)
    why = malformed(found)
    if why:
        # Nothing tells what happened on the host: the run fails with what deploy said.
        said = tail(err) or tail(out)
        msg = "deploy ended with exit status %d and %s" % (rc, why)
        return dict(changed=False, failed=True, rolled_back=False, rc=rc, stderr=err,
                    msg=msg + (":\n" + said if said else ""))

    result = {k: v for k, v in found.items() if k not in NOT_RETURNED}
    if remove and rc == 1 and str(found.get("reason") or "").endswith(" is not installed"):
        # state=absent on a host without the application: already as asked.
        result.update(rc=rc, stderr=err, rolled_back=False, failed=False, changed=False,
                      msg="deploy: " + found["reason"])
        return result
    rolled_back = found.get("rolled_back") is True
    # A preview's status is 0 whatever its sealed run did: the word tells the run's outcome.
    failed = rc != 0 or found["result"] not in (SUCCEEDING | {"rolled back"} if rollback else SUCCEEDING)
    result.update(rc=rc, stderr=err, rolled_back=rolled_back, failed=failed)
    if check_mode:
        # The sealed run changed nothing here: the host would change where it changed.
        changes = found.get("changes", [])
        lines = preview_lines(changes)
        result.update(changed=bool(changes), preview=lines)
        prepared = "\n".join(lines + ([found["diffs"]] if found.get("diffs") else []))
        if prepared:
            result["diff"] = dict(prepared=prepared)
    else:
        result["changed"] = rolled_back or found["result"] in CHANGING
        # A host rolled back runs what it ran before: its versions tell nothing of this run.
        if result["changed"] and not failed and found.get("version") != found.get("previous_version"):
            app = found.get("app") or ""
            result["diff"] = dict(before_header=app, after_header=app,
                                  before="version %s\n" % (found.get("previous_version") or "none"),
                                  after="version %s\n" % (found.get("version") or "none"))
    result["msg"] = failure(found, err) if failed else summary(found)
    return result
