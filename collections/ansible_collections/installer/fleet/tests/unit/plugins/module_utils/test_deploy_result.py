# -*- coding: utf-8 -*-
# The deploy module's decisions on recorded deploy runs: each row is what deploy --json printed
# (its object, its exit status, its standard error) and what Ansible must be told of it.
#
#   cd collections && python3 -m unittest \
#     ansible_collections.installer.fleet.tests.unit.plugins.module_utils.test_deploy_result

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import re
import unittest

from ansible_collections.installer.fleet.plugins.module_utils.deploy_result import decide

FIELDS = ("result", "exit_status", "app", "version", "previous_version", "rolled_back", "reason", "log", "errors")


def obj(result, status, **fields):
    """deploy's object as it prints it: the fields in their order, one line."""
    base = dict(result=result, exit_status=status, app="app", version="2", previous_version="1",
                rolled_back=False, reason="", log="/var/lib/deploy/log/app-20261217T120000Z.log", errors=[])
    base.update(fields)
    ordered = [(k, base.pop(k)) for k in FIELDS] + sorted(base.items())
    return json.dumps(dict(ordered)) + "\n"


LOCK = "another deploy holds /var/lib/deploy/lock (waited 600 s)"
HEALTH = "app rolled back to 1: the health check failed (exit status 1)"
ERROR = "[Error] exec /opt/pkg/app/install.sh: exit status 1"

# (what, rc, stdout, stderr, expected changed, failed, rolled_back, msg as a regular expression)
RUNS = [
    ("an update", 0, obj("installed", 0), "deploy: app 2 installed\n",
     True, False, False, r"app 2 \(previous 1\): installed"),
    ("a first install", 0, obj("installed", 0, version="1", previous_version=None), "",
     True, False, False, r"app 1 \(previous none\): installed"),
    ("the same package again", 0, obj("unchanged", 0), "deploy: app 2 unchanged\n",
     False, False, False, r"app 2 \(previous 1\): unchanged"),
    ("forced, the same version", 0, obj("installed", 0, version="2", previous_version="2"), "",
     True, False, False, r": installed$"),
    ("installed with error lines", 2,
     obj("installed with errors", 2, reason="app 2 installed with 1 error line", errors=[ERROR]), "",
     True, True, False, r"^deploy: app 2 installed with 1 error line\n\[Error\] exec /opt/pkg/app/install\.sh"),
    ("rolled back", 4, obj("rolled back", 4, version="1", previous_version="2", rolled_back=True, reason=HEALTH), "",
     True, True, True, "^deploy: " + re.escape(HEALTH) + "$"),
    ("rolled back to a version that fails too", 5,
     obj("rolled back", 5, version="1", rolled_back=True, reason="app rolled back to 1, which fails its health check too"), "",
     True, True, True, r"^deploy: app rolled back to 1, which fails"),
    ("rolled back, the error line in the reason already", 4,
     obj("rolled back", 4, version="1", rolled_back=True, reason="app rolled back to 1: " + ERROR, errors=[ERROR]), "",
     True, True, True, "^deploy: app rolled back to 1: " + re.escape(ERROR) + "$"),
    ("refused", 3, obj("refused", 3, version=None, reason="app.tar.gz: usr/bin/app does not match its checksum list"), "",
     False, True, False, r"^deploy: app\.tar\.gz: usr/bin/app does not match its checksum list$"),
    ("stopped before the swap", 1, obj("stopped", 1, reason="app 2: the installer stopped before it changed anything"), "",
     False, True, False, r"^deploy: app 2: the installer stopped"),
    ("could not do its work", 1, obj("failed", 1, app=None, version=None, previous_version=None, log=None, reason=LOCK), "",
     False, True, False, "^deploy: " + re.escape(LOCK) + "$"),
    ("failed without a reason", 1, obj("failed", 1, reason=""), "",
     False, True, False, r"^deploy: failed \(exit status 1\)$"),
    ("no reason, deploy's message on standard error", 3, obj("refused", 3, reason=""),
     "[Error] something\ndeploy: app.tar.gz: MANIFEST.sig: no trusted key verifies it\n",
     False, True, False, r"^deploy: app\.tar\.gz: MANIFEST\.sig: no trusted key verifies it$"),
    ("a success word with a failing exit status", 1, obj("installed", 1), "",
     True, True, False, r"^deploy: installed \(exit status 1\)$"),
    ("fields a later deploy adds", 0,
     obj("installed", 0, conffiles_kept=["/etc/app.conf"], stale_processes=[{"pid": 7, "name": "app", "path": "/usr/bin/app"}]),
     "", True, False, False, r": installed$"),
    ("lines before the object", 0, "deploy: app 2 installed\n" + obj("installed", 0), "",
     True, False, False, r": installed$"),
    # Malformed output and a deploy that could not start: the host fails with what there is.
    ("no output", 1, "", "deploy: must run as root\n",
     False, True, False, r"^deploy ended with exit status 1 and no JSON object .*:\ndeploy: must run as root$"),
    ("a cut object", 0, obj("installed", 0)[:40], "",
     False, True, False, r"^deploy ended with exit status 0 and no JSON object at the end of its output:\n\{\"result\""),
    ("not an object", 0, "[1, 2]\n", "", False, True, False, r"no JSON object"),
    ("an unknown result", 0, obj("done", 0), "", False, True, False, r"unknown result 'done'"),
    ("no exit status", 0, obj("installed", "0"), "", False, True, False, r"exit_status '0' is not a number"),
    ("an older deploy's text", 0, "deploy: app 2 installed\n", "",
     False, True, False, r"no JSON object .*:\ndeploy: app 2 installed$"),
    ("not started", None, "", "/usr/local/sbin/deploy: No such file or directory",
     False, True, False, r"^deploy could not be started: /usr/local/sbin/deploy: No such file"),
]

CHANGES = [{"change": "~", "path": "/usr/bin/app", "link": None},
           {"change": "+", "path": "/usr/lib/app/current", "link": "v2"},
           {"change": "m", "path": "/etc/app", "link": None},
           {"change": "-", "path": "/usr/share/app/old", "link": None}]
DIFFS = "--- a/etc/app.conf\n+++ b/etc/app.conf\n@@ -1 +1 @@\n-a\n+b\n"

# The same in check mode, deploy --check --json: changed when the sealed run changed paths.
CHECKS = [
    ("changes", 0, obj("installed", 0, changes=CHANGES), "", True, False, False, r": installed$"),
    ("changes and diffs", 0, obj("installed", 0, changes=CHANGES[:1], diffs=DIFFS), "",
     True, False, False, r": installed$"),
    ("nothing would change", 0, obj("unchanged", 0, changes=[]), "", False, False, False, r": unchanged$"),
    ("forced, nothing would differ", 0, obj("installed", 0, changes=[]), "", False, False, False, r": installed$"),
    ("the sealed run refused", 3, obj("refused", 3, changes=[], reason="app.tar.gz: no signature"), "",
     False, True, False, r"^deploy: app\.tar\.gz: no signature$"),
    # The preview ends 0 (3 when refused) whatever its sealed run did.
    ("the sealed run rolled back", 0,
     obj("rolled back", 0, changes=CHANGES[:1], rolled_back=True, reason=HEALTH), "",
     True, True, True, "^deploy: " + re.escape(HEALTH)),
    ("the preview could not be sealed", 1, obj("failed", 1, reason="--check: cannot make a mount namespace"), "",
     False, True, False, r"^deploy: --check: cannot make a mount namespace$"),
    ("a change without its mark", 0, obj("installed", 0, changes=[{"path": "/x"}]), "",
     False, True, False, r"a change .* is not a change of a path"),
    ("changes not a list", 0, obj("installed", 0, changes="~ /x"), "", False, True, False, r"changes is not a list"),
]


# deploy --rollback APP: "rolled back" is what it was asked to do.
ROLLBACKS = [
    ("a rollback", 0, obj("rolled back", 0, version="1", previous_version="2", rolled_back=True),
     "deploy: app installed\n", True, False, True, r"^app 1 \(previous 2\): rolled back$"),
    ("nothing to roll back to", 1, obj("failed", 1, version="2", previous_version=None, reason="app: no previous package"),
     "", False, True, False, r"^deploy: app: no previous package$"),
    ("the previous package's installer stopped", 1, obj("stopped", 1, reason="app: the installer stopped"),
     "", False, True, False, r"^deploy: app: the installer stopped$"),
]
ROLLBACK_CHECKS = [
    ("a rollback previewed", 0, obj("rolled back", 0, version="1", rolled_back=True, changes=CHANGES[:1]),
     "", True, False, True, r": rolled back$"),
]

# state=absent: deploy --remove APP.
REMOVALS = [
    ("a removal", 0, obj("removed", 0, reason="app removed"), "", True, False, False, r"app removed|removed$"),
    ("already absent", 1, obj("failed", 1, reason="app is not installed"), "", False, False, False,
     r"^deploy: app is not installed$"),
    ("a removal that left something", 1, obj("stopped", 1, reason="app: /usr/bin/app: cannot be removed"), "",
     False, True, False, r"cannot be removed"),
]


class Decisions(unittest.TestCase):

    def check_table(self, rows, check_mode, rollback=False, remove=False):
        for what, rc, out, err, changed, failed, rolled_back, msg in rows:
            with self.subTest(what):
                got = decide(rc, out, err, check_mode=check_mode, rollback=rollback, remove=remove)
                self.assertEqual((changed, failed, rolled_back),
                                 (got["changed"], got["failed"], got["rolled_back"]), got)
                self.assertRegex(got["msg"], msg)
                self.assertEqual(rc, got.get("rc"), got)

    def test_runs(self):
        self.check_table(RUNS, False)

    def test_check_mode(self):
        self.check_table(CHECKS, True)

    def test_rollback(self):
        self.check_table(ROLLBACKS, False, rollback=True)
        self.check_table(ROLLBACK_CHECKS, True, rollback=True)

    def test_remove(self):
        self.check_table(REMOVALS, False, remove=True)

    def test_returns_what_deploy_reported(self):
        got = decide(0, obj("installed", 0, conffiles_kept=["/etc/app.conf"]), "deploy: app 2 installed\n")
        for key, value in (("app", "app"), ("version", "2"), ("previous_version", "1"), ("result", "installed"),
                           ("log", "/var/lib/deploy/log/app-20261217T120000Z.log"), ("errors", []),
                           ("conffiles_kept", ["/etc/app.conf"]), ("stderr", "deploy: app 2 installed\n")):
            self.assertEqual(value, got.get(key), key)
        self.assertNotIn("exit_status", got)

    def test_diff_of_a_change(self):
        rows = [
            ("an update", obj("installed", 0), 0, ("version 1\n", "version 2\n")),
            ("a first install", obj("installed", 0, previous_version=None), 0, ("version none\n", "version 2\n")),
            ("a rollback by hand", obj("rolled back", 0, version="1", previous_version="2", rolled_back=True), 0,
             ("version 2\n", "version 1\n")),
            ("unchanged", obj("unchanged", 0), 0, None),
            ("forced, the same version", obj("installed", 0, previous_version="2"), 0, None),
            # The host runs what it ran before: no version changed.
            ("rolled back", obj("rolled back", 4, version="1", previous_version="2", rolled_back=True), 4, None),
        ]
        for what, out, rc, versions in rows:
            with self.subTest(what):
                diff = decide(rc, out, "", rollback=what == "a rollback by hand").get("diff")
                self.assertEqual(versions, diff and (diff["before"], diff["after"]))

    def test_preview_and_its_diff(self):
        got = decide(0, obj("installed", 0, changes=CHANGES, diffs=DIFFS), "", check_mode=True)
        lines = ["~ /usr/bin/app", "+ /usr/lib/app/current -> v2", "m /etc/app", "- /usr/share/app/old"]
        self.assertEqual(lines, got["preview"])
        self.assertEqual("\n".join(lines) + "\n" + DIFFS, got["diff"]["prepared"])
        self.assertNotIn("changes", got)
        self.assertNotIn("diff", decide(0, obj("unchanged", 0, changes=[]), "", check_mode=True))


if __name__ == "__main__":
    unittest.main()
