#!/usr/bin/python
# -*- coding: utf-8 -*-
# Runs deploy on a host: installs or updates one application from a signed package tarball,
# previews that run in check mode, or rolls the application back, and reports the result the way
# Ansible reads it.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: deploy
short_description: Install, update or roll back an application package with deploy
version_added: "1.0.0"
description:
  - Runs C(deploy) on the host with a package tarball made by C(make-package --tar) (usually
    signed with C(--sign)). deploy checks the signature and the checksums, swaps the package
    into its store (C(/opt/pkg/APP) by default, the one before kept as C(APP.previous)) and runs
    the package's installer; with a health check it installs the previous package again when the
    check fails.
  - The package is copied from the controller unless I(remote_src=true). The copy goes to
    Ansible's temporary directory on the host and is removed afterwards; deploy keeps its own
    copy in its store.
  - C(changed) is false when deploy finds the same signed package installed already.
  - In check mode the module runs deploy's sealed preview (C(deploy --check), with C(--diff) in
    diff mode), which changes nothing on the host; its lines are returned as I(preview) and as
    Ansible's diff, so C(--check --diff) shows the files that would change. The preview needs
    bubblewrap (Debian package C(bubblewrap)) on the host; without it the host fails with
    deploy's message saying so.
  - The host fails with deploy's own message and exit status when deploy refuses the package
    (status 3), stops (status 1), installs with error lines (status 2) or rolls back (status 4).
  - C(deploy) itself must be installed on the host, with the files it sources and runs beside it
    (C(deploy-manifest), C(deploy-status), C(deploy-preview), C(throwaway-root)); the role
    C(installer.fleet.deploy) installs them together with the trusted keys.
author:
  - installer developers !UNKNOWN
options:
  src:
    description:
      - The package tarball, C(APP.tar.gz) as written by C(make-package --tar).
      - A path on the controller (looked up like the C(src) of M(ansible.builtin.copy)), or on
        the host with I(remote_src=true).
      - Required unless I(rollback=true).
    type: path
  remote_src:
    description:
      - I(src) is a path on the host, not on the controller.
    type: bool
    default: false
  name:
    description:
      - The application, the package's top directory.
      - Required with I(rollback=true); otherwise read from the package and, when given, must
        match it.
    type: str
  rollback:
    description:
      - Install the application's previous package (C(APP.previous)) again instead of I(src).
    type: bool
    default: false
  health:
    description:
      - A command on the host that tells, by its exit status, whether the application works after
        the installation (deploy C(--health)). When it fails, deploy installs the previous package again and the host fails
        with I(rolled_back=true).
      - A package may also carry its own executable C(health) at its root, which deploy runs
        without this option.
    type: str
  health_timeout:
    description:
      - Seconds the health check may take (deploy's default is 60).
    type: int
  wait:
    description:
      - Seconds to wait for another deploy in progress on the host (deploy's default is 600).
    type: int
  force:
    description:
      - Run the installer even when the same package is installed already.
    type: bool
    default: false
  strict:
    description:
      - Count the installer's C([Error]) and C([Failed]) lines as a failure, which rolls back.
    type: bool
    default: false
  allow_unsigned:
    description:
      - Accept a package without a signature.
    type: bool
    default: false
  dir:
    description:
      - The package store on the host (deploy's default is C(/opt/pkg)).
    type: path
  executable:
    description:
      - The deploy program on the host. By default C(deploy) on the C(PATH) or in
        C(/usr/local/sbin).
    type: path
attributes:
  check_mode:
    support: full
    description: Runs deploy's sealed preview; nothing on the host changes.
  diff_mode:
    support: full
    description: Returns the preview, with unified diffs of changed text files, as the diff.
notes:
  - deploy runs as root; use C(become) when the connection user is not root.
"""

EXAMPLES = r"""
- name: Install or update the application, rolled back when it is not healthy
  installer.fleet.deploy:
    src: dist/app.tar.gz
    health: /usr/bin/app-health
    health_timeout: 30
  register: deployed

- name: Show what each host runs now
  ansible.builtin.debug:
    msg: "{{ deployed.app }} {{ deployed.version }} (before: {{ deployed.previous_version }})"

- name: A package already on the host
  installer.fleet.deploy:
    src: /var/cache/app/app.tar.gz
    remote_src: true

- name: Go back to the package before
  installer.fleet.deploy:
    name: app
    rollback: true
"""

RETURN = r"""
app:
  description: The application.
  returned: always
  type: str
  sample: app
version:
  description: The version installed after the run (from C(deploy --status APP --json)); in check mode, the one installed now.
  returned: when deploy reports it
  type: str
  sample: "2.0"
previous_version:
  description: The version of the package kept as C(APP.previous); null when there is none.
  returned: when deploy reports it
  type: str
  sample: "1.0"
result:
  description:
    - deploy's word for the run, one of C(installed), C(installed with errors), C(stopped),
      C(refused), C(rolled back), C(unchanged).
    - In check mode, which runs nothing, the word of the last deploy on the host.
  returned: when deploy reports it
  type: str
  sample: installed
rolled_back:
  description: deploy installed the previous package again (exit status 4, or 5 when that one fails its health check too).
  returned: always
  type: bool
  sample: false
preview:
  description:
    - In check mode, one line per path that would differ, C(+) added, C(~) content changed,
      C(m) mode or owner changed, C(-) removed.
  returned: in check mode
  type: list
  elements: str
  sample: ["~ /usr/bin/app"]
log:
  description: The log of this run on the host.
  returned: when deploy reports it
  type: str
  sample: /var/lib/deploy/log/app.1.log
rc:
  description: deploy's exit status.
  returned: when deploy ran
  type: int
  sample: 0
stdout:
  description: What deploy printed on its standard output.
  returned: when deploy ran
  type: str
stderr:
  description: What deploy printed on its standard error.
  returned: when deploy ran
  type: str
"""

import json
import os
import re
import tarfile

from ansible.module_utils.basic import AnsibleModule

# What each exit status of deploy means.
STATUSES = {
    1: "deploy stopped before the swap or could not do its work",
    2: "installed, but the installer printed error lines",
    3: "the package was refused; nothing changed",
    4: "rolled back to the previous package",
    5: "rolled back to the previous package, which fails its health check too",
}


def package_app(module, path):
    """The application of a package tarball: its one top-level directory."""
    try:
        with tarfile.open(path, "r:gz") as tar:
            first = tar.next()
    except (OSError, tarfile.TarError) as e:
        module.fail_json(msg="%s: cannot be read as a package tarball: %s" % (path, e))
    name = first.name if first is not None else ""
    while name.startswith("./"):
        name = name[2:]
    return name.split("/", 1)[0]


def status(module, deploy, app):
    """deploy --status APP --json as a dict, or {} when deploy has nothing to say (never deployed,
    or an older deploy without --status)."""
    # The name comes from a package whose signature is not checked yet: after "--" it is never
    # taken for an option, nor is any path given to deploy below.
    rc, out, dummy = module.run_command([deploy, "--status", "--json", "--", app])
    if rc != 0:
        return {}
    try:
        found = json.loads(out)
    except ValueError:
        return {}
    return found if isinstance(found, dict) else {}


def reported(found):
    """What the module returns of deploy's status."""
    return {k: v for k, v in found.items() if k in ("version", "previous_version", "result", "log")}


def message(out, err):
    """deploy's own message: its standard error, else its last line of output."""
    if err.strip():
        return err.strip()
    lines = out.strip().splitlines()
    return lines[-1] if lines else ""


def preview(module, deploy, args, package, result):
    """Check mode: the sealed preview, returned as the preview lines and Ansible's diff."""
    argv = [deploy, "--check"] + (["--diff"] if module._diff else []) + args + ["--", package]
    rc, out, err = module.run_command(argv)
    result.update(rc=rc, stdout=out, stderr=err)
    if rc != 0:
        module.fail_json(msg=message(out, err), **result)
    lines = []
    for line in out.splitlines():
        if line.startswith("--- "):
            break
        if line:
            lines.append(line)
    result.update(changed=bool(lines), preview=lines)
    if out:
        result["diff"] = {"prepared": out}
    module.exit_json(**result)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            src=dict(type="path"),
            remote_src=dict(type="bool", default=False),
            name=dict(type="str"),
            rollback=dict(type="bool", default=False),
            health=dict(type="str"),
            health_timeout=dict(type="int"),
            wait=dict(type="int"),
            force=dict(type="bool", default=False),
            strict=dict(type="bool", default=False),
            allow_unsigned=dict(type="bool", default=False),
            dir=dict(type="path"),
            executable=dict(type="path"),
        ),
        required_if=[("rollback", True, ["name"]), ("rollback", False, ["src"])],
        supports_check_mode=True,
    )
    p = module.params
    deploy = p["executable"] or module.get_bin_path("deploy", required=True, opt_dirs=["/usr/local/sbin"])
    if not os.access(deploy, os.X_OK):
        # The role installs deploy, except in check mode, which changes nothing on the host.
        module.fail_json(msg="%s: deploy is not installed on this host (in check mode the role does not install it)" % deploy)

    common = ["--dir", p["dir"]] if p["dir"] else []
    if p["rollback"]:
        if p["src"]:
            module.fail_json(msg="rollback installs the previous package again: give name, not src")
        app = p["name"]
    else:
        app = package_app(module, p["src"])
        if p["name"] and p["name"] != app:
            module.fail_json(msg="%s holds the application %s, not %s" % (p["src"], app, p["name"]))
    result = dict(changed=False, app=app, rolled_back=False)

    before = status(module, deploy, app)
    if module.check_mode:
        result.update(reported(before))
        if p["rollback"]:
            kept = before.get("previous_version")
            result["changed"] = kept is not None
            module.exit_json(msg="would install %s %s again" % (app, kept), **result)
        preview(module, deploy, common + (["--allow-unsigned"] if p["allow_unsigned"] else []), p["src"], result)

    argv = [deploy]
    if p["rollback"]:
        argv += ["--rollback"] + common + ["--", app]
    else:
        argv += common
        argv += ["--allow-unsigned"] if p["allow_unsigned"] else []
        argv += ["--force"] if p["force"] else []
        argv += ["--strict"] if p["strict"] else []
        argv += ["--wait", str(p["wait"])] if p["wait"] is not None else []
        argv += ["--health", p["health"]] if p["health"] else []
        argv += ["--health-timeout", str(p["health_timeout"])] if p["health_timeout"] is not None else []
        argv += ["--", p["src"]]
    rc, out, err = module.run_command(argv)

    after = status(module, deploy, app)
    result.update(reported(after))
    result.update(rc=rc, stdout=out, stderr=err)

    if rc == 0:
        same = re.search(r"^deploy: %s (\S+) unchanged$" % re.escape(app), out, re.M)
        result["changed"] = same is None
        if result["changed"] and before.get("version") != result.get("version"):
            result["diff"] = {
                "before_header": app,
                "after_header": app,
                "before": "version %s\n" % (before.get("version") or "none"),
                "after": "version %s\n" % result.get("version"),
            }
        module.exit_json(msg=message(out, ""), **result)

    # deploy ran the installer for statuses 2 and 4: the host changed even though it failed.
    result["changed"] = rc in (2, 4, 5)
    if rc in (4, 5):
        # deploy's final message, with the failing check's last lines of output after it.
        result["rolled_back"] = True
        why = re.search(r"^deploy: %s rolled back to .*" % re.escape(app), out + "\n" + err, re.M | re.S)
        module.fail_json(msg=why.group(0).strip() if why else message(out, err), **result)
    module.fail_json(
        msg=message(out, err) or "deploy: exit status %d (%s)" % (rc, STATUSES.get(rc, "unexpected")),
        **result
    )


if __name__ == "__main__":
    main()
