#!/usr/bin/python
# -*- coding: utf-8 -*-
# Runs deploy on a host: installs or updates one application from a signed package tarball,
# previews that run in check mode, or rolls the application back, and reports the result the way
# Ansible reads it (plugins/module_utils/deploy_result.py reads deploy's JSON object).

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
  - The module runs deploy once with C(--json) and reads the one JSON object deploy prints at
    the end of its standard output (its messages go to standard error). C(changed) is true when
    deploy installed a package or rolled the host back, false when it found the same signed package
    installed already (C(unchanged)).
  - The host fails, with deploy's reason and its C([Error]) and C([Failed]) lines as I(msg), when
    deploy refuses the package (exit status 3), stops or cannot do its work (1), installs with error
    lines (2) or rolls back (4, or 5 when the version rolled back to fails its health check too);
    also when deploy cannot be started or prints no result object. With I(rollback=true),
    C(rolled back) is the result asked for, and the task is changed and succeeds.
  - In check mode the module runs deploy's sealed preview (C(deploy --check), with C(--diff) in
    diff mode), which changes nothing on the host. C(changed) is true when the preview found paths
    that would change; they are returned as I(preview) and as Ansible's diff, so C(--check --diff)
    shows the files that would change. The versions and the result returned are those of the
    sealed run, what a real run would do. A preview whose run fails (refused, rolled back) fails
    the host as the real run would.
  - C(deploy) itself must be installed on the host (one static program); the role
    C(installer.fleet.deploy) installs it together with the trusted keys.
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
    description:
      - Returns the preview, with unified diffs of changed text files, as the diff.
      - Outside check mode, the version before and after a change.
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
  returned: when deploy reports it
  type: str
  sample: app
version:
  description:
    - The version installed after the run; in check mode, the one the sealed run installed.
    - After a rollback, the version rolled back to.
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
    - deploy's word for the run, one of C(installed), C(installed with errors), C(unchanged),
      C(rolled back), C(stopped), C(refused), C(failed) (deploy could not do its work).
    - In check mode, the word of the sealed run.
  returned: when deploy reports it
  type: str
  sample: installed
reason:
  description: deploy's final message without its C(deploy:) prefix; empty on success.
  returned: when deploy reports it
  type: str
  sample: "app rolled back to 1.0: the health check failed (exit status 1)"
errors:
  description: The run's C([Error]) and C([Failed]) lines.
  returned: when deploy reports it
  type: list
  elements: str
  sample: ["[Error] exec /opt/pkg/app/install.sh: exit status 1"]
rolled_back:
  description: deploy installed the previous package again (exit status 4, or 5 when that one fails its health check too).
  returned: always
  type: bool
  sample: false
preview:
  description:
    - In check mode, one line per path that would differ, C(+) added, C(~) content changed,
      C(m) mode or owner changed, C(-) removed; a link's text after C(->).
  returned: in check mode
  type: list
  elements: str
  sample: ["~ /usr/bin/app"]
log:
  description: The log of this run on the host.
  returned: when deploy reports it
  type: str
  sample: /var/lib/deploy/log/app-20260101T120000Z.log
rc:
  description: deploy's exit status.
  returned: when deploy ran
  type: int
  sample: 0
stderr:
  description: deploy's messages (its standard error).
  returned: when deploy ran
  type: str
"""

import tarfile

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.installer.fleet.plugins.module_utils.deploy_result import decide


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


def command(module, deploy):
    """deploy's command line for this task: one run, its result as a JSON object."""
    p = module.params
    argv = [deploy, "--json"]
    argv += ["--check"] if module.check_mode else []
    argv += ["--diff"] if module.check_mode and module._diff else []
    argv += ["--dir", p["dir"]] if p["dir"] else []
    if p["rollback"]:
        # The name and the path below come from the task: after "--" neither is taken for an
        # option.
        return argv + ["--rollback", "--", p["name"]]
    argv += ["--allow-unsigned"] if p["allow_unsigned"] else []
    argv += ["--force"] if p["force"] else []
    argv += ["--strict"] if p["strict"] else []
    argv += ["--wait", str(p["wait"])] if p["wait"] is not None else []
    argv += ["--health", p["health"]] if p["health"] else []
    argv += ["--health-timeout", str(p["health_timeout"])] if p["health_timeout"] is not None else []
    return argv + ["--", p["src"]]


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
    if p["rollback"] and p["src"]:
        module.fail_json(msg="rollback installs the previous package again: give name, not src")
    if p["name"] and not p["rollback"]:
        app = package_app(module, p["src"])
        if p["name"] != app:
            module.fail_json(msg="%s holds the application %s, not %s" % (p["src"], app, p["name"]))

    deploy = p["executable"] or module.get_bin_path("deploy", opt_dirs=["/usr/local/sbin"]) or "deploy"
    try:
        rc, out, err = module.run_command(command(module, deploy), handle_exceptions=False)
    except OSError as e:
        # Not installed (the role installs it, except in check mode), or not a program here.
        rc, out, err = None, "", "%s: %s" % (deploy, e.strerror or e)
        if module.check_mode:
            err += " (in check mode the role does not install deploy)"
    result = decide(rc, out, err, check_mode=module.check_mode, rollback=p["rollback"])
    if result.pop("failed"):
        module.fail_json(**result)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
