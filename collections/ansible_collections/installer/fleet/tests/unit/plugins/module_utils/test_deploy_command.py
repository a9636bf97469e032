# -*- coding: utf-8 -*-
# The deploy module's command lines and warnings: each row is a task's options and the command it
# runs (or why it is refused), or a run's output and the warnings the play sees.
#
#   cd collections && python3 -m unittest \
#     ansible_collections.installer.fleet.tests.unit.plugins.module_utils.test_deploy_command

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import unittest

from ansible_collections.installer.fleet.plugins.module_utils.deploy_command import command, conflict, warnings

# The module's defaults, as AnsibleModule fills them in.
DEFAULTS = dict(src=None, remote_src=False, name=None, state="present", purge=False, rollback=False, health=None,
                health_timeout=None, health_interval=None, timeout=None, stop_timeout=None, wait=None, force=False,
                strict=False, allow_unsigned=False, allow_downgrade=False, cache_dir="/var/cache/installer-fleet",
                dir=None, executable=None)
EVERY = dict(health="app-health", health_timeout=30, health_interval=2, timeout=120, stop_timeout=5, wait=9,
             force=True, strict=True, allow_unsigned=True, allow_downgrade=True, dir="/srv/pkg")

# (what, options, check mode, diff, the command after "deploy --json")
COMMANDS = [
    ("an install", dict(src="/tmp/app.tar.gz"), False, False, "-- /tmp/app.tar.gz"),
    ("an install, every option", dict(EVERY, src="/tmp/-app.tar.gz"), False, False,
     "--dir /srv/pkg --wait 9 --timeout 120 --stop-timeout 5 --health-timeout 30 --health-interval 2 "
     "--allow-unsigned --allow-downgrade --force --strict --health app-health -- /tmp/-app.tar.gz"),
    ("an install previewed with diffs", dict(src="/tmp/app.tar.gz"), True, True, "--check --diff -- /tmp/app.tar.gz"),
    # A rollback installs a package the host checked already: no --health, no install-only flags.
    ("a rollback, every option", dict(EVERY, name="app", rollback=True), False, False,
     "--dir /srv/pkg --wait 9 --timeout 120 --stop-timeout 5 --health-timeout 30 --health-interval 2 --rollback -- app"),
    # The preview of a rollback is deploy --check --rollback APP, --check before the mode.
    ("a rollback previewed", dict(name="app", rollback=True, health_timeout=60), True, False,
     "--check --health-timeout 60 --rollback -- app"),
    ("a rollback previewed with diffs", dict(name="-app", rollback=True), True, True, "--check --diff --rollback -- -app"),
    ("a removal", dict(name="app", state="absent"), False, False, "--remove -- app"),
    ("a removal with purge, every option", dict(EVERY, name="app", state="absent", purge=True), False, False,
     "--dir /srv/pkg --wait 9 --stop-timeout 5 --purge --remove -- app"),
    ("a removal previewed", dict(name="app", state="absent"), True, False, "--check --remove -- app"),
]

# (what, options, the refusal)
CONFLICTS = [
    ("nothing to install", dict(), "src is required to install"),
    ("rollback without a name", dict(rollback=True), "rollback needs name"),
    ("rollback with a package", dict(rollback=True, name="app", src="/tmp/app.tar.gz"),
     "rollback installs the previous package again: give name, not src"),
    ("absent without a name", dict(state="absent"), "state=absent needs name"),
    ("absent with a package", dict(state="absent", name="app", src="/tmp/app.tar.gz"),
     "state=absent removes the application: give name, not src"),
    ("absent and rollback", dict(state="absent", name="app", rollback=True), "rollback does not go with it"),
    ("purge without absent", dict(src="/tmp/app.tar.gz", purge=True), "purge goes with state=absent"),
]


class CommandTest(unittest.TestCase):

    def test_commands(self):
        for what, options, check_mode, diff, want in COMMANDS:
            with self.subTest(what):
                params = dict(DEFAULTS, **options)
                self.assertEqual(conflict(params), "")
                self.assertEqual(command(params, "/usr/local/sbin/deploy", check_mode, diff),
                                 ["/usr/local/sbin/deploy", "--json"] + want.split(" "))

    def test_conflicts(self):
        for what, options, want in CONFLICTS:
            with self.subTest(what):
                self.assertIn(want, conflict(dict(DEFAULTS, **options)))


KEPT = "deploy: kept the local /etc/app/app.conf; the package's version is /etc/app/app.conf.dist\n"
STALE = "deploy: pid 42 (appd) still runs the replaced /usr/sbin/appd\n"


def found(**fields):
    return json.loads(json.dumps(dict(dict(result="installed", exit_status=0, conffiles_kept=[], stale_processes=[]),
                                      **fields)))


# (what, deploy's object, its standard error, the warnings)
WARNINGS = [
    ("a quiet run", found(), "deploy: signature good\ndeploy: app installed\n", []),
    ("deploy's own lines, once each", found(conffiles_kept=["/etc/app/app.conf"],
                                            stale_processes=[dict(pid=42, name="appd", path="/usr/sbin/appd")]),
     "deploy: installing app\n" + KEPT + STALE + "deploy: warning: /var/lib/deploy/log/app.log: No space left\n",
     [KEPT[8:-1], STALE[8:-1], "warning: /var/lib/deploy/log/app.log: No space left"]),
    ("a deleted configuration file, and one kept on removal",
     found(result="removed"), "deploy: /etc/app/extra.conf stays deleted, as this host left it\n"
     "deploy: kept the local /etc/app/app.conf (edited); --purge removes it\ndeploy: app removed\n",
     ["/etc/app/extra.conf stays deleted, as this host left it",
      "kept the local /etc/app/app.conf (edited); --purge removes it"]),
    ("only in the object", found(conffiles_kept=["/etc/app/app.conf"],
                                 stale_processes=[dict(pid=7, name="appd", path="/usr/sbin/appd")]), "",
     ["kept the local /etc/app/app.conf", "pid 7 (appd) still runs the replaced /usr/sbin/appd"]),
    ("no object", None, STALE, [STALE[8:-1]]),
]


class WarningsTest(unittest.TestCase):

    def test_warnings(self):
        for what, obj, err, want in WARNINGS:
            with self.subTest(what):
                self.assertEqual(warnings(obj, err), want)


if __name__ == "__main__":
    unittest.main()
