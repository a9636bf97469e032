#!/usr/bin/python
# -*- coding: utf-8 -*-
# Runs deploy on a host: installs or updates one application from a signed package tarball, rolls
# it back or removes it, previews each in check mode, and reports the result the way Ansible reads
# it (plugins/module_utils/deploy_result.py reads deploy's JSON object, deploy_command.py builds
# deploy's command line and picks the warnings).

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: deploy
short_description: Install, update, roll back or remove an application package with deploy
version_added: "1.0.0"
description:
  - Runs C(deploy) on the host with a package tarball made by C(make-package --tar) (usually
    signed with C(--sign)). deploy checks the signature and the checksums, swaps the package
    into its store (C(/opt/pkg/APP) by default, the one before kept as C(APP.previous)) and runs
    the package's installer; with a health check it installs the previous package again when the
    check fails.
  - The package is copied from the controller unless I(remote_src=true). The host keeps the last
    tarball sent in I(cache_dir); before sending, the controller compares the tarball's SHA-256
    with that copy's and sends nothing when the host holds those bytes already. A tarball that
    differs goes to Ansible's temporary directory on the host, and after the run (not in check
    mode) replaces the copy in I(cache_dir).
  - With I(state=absent), deploy removes the application (C(deploy --remove)), running the stop step first,
    then what the package shipped and the host did not change; edited configuration files are
    kept unless I(purge=true).
  - The module runs deploy once with C(--json) and reads the one JSON object deploy prints at
    the end of its standard output (its messages go to standard error). C(changed) is true when
    deploy installed a package or rolled the host back, false when it found the same signed package
    installed already (C(unchanged)).
  - The host fails, with deploy's reason and its C([Error]) and C([Failed]) lines as I(msg), when
    deploy refuses the package (exit status 3), stops or cannot do its work (1), installs with error
    lines (2) or rolls back (4, or 5 when the version rolled back to fails its health check too);
    also when deploy cannot be started or prints no result object. With I(rollback=true),
    C(rolled back) is the result asked for, and the task is changed and succeeds.
  - Processes that still run code deploy replaced, configuration files it kept (the package's
    version beside them as C(PATH.dist)) or left deleted as the host left them, and deploy's other
    warnings are returned as Ansible warnings, shown without C(-v).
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
      - Required unless I(rollback=true) or I(state=absent).
    type: path
  remote_src:
    description:
      - I(src) is a path on the host, not on the controller.
    type: bool
    default: false
  name:
    description:
      - The application, the package's top directory.
      - Required with I(rollback=true) and I(state=absent); otherwise read from the package and,
        when given, must match it.
    type: str
  state:
    description:
      - C(present) installs or updates the application from I(src) (or rolls it back with
        I(rollback=true)); C(absent) removes it (C(deploy --remove)).
    type: str
    choices: [present, absent]
    default: present
  purge:
    description:
      - With I(state=absent), remove the configuration files the host edited too (C(--purge)).
    type: bool
    default: false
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
  health_interval:
    description:
      - Seconds between two tries of the health check (deploy C(--health-interval)).
    type: int
  timeout:
    description:
      - Seconds the installer and the start step may take (deploy C(--timeout)).
    type: int
  stop_timeout:
    description:
      - Seconds the stop step may take before its process group is killed (deploy's default is 30).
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
  allow_downgrade:
    description:
      - Install a version older than the installed one (C(--allow-downgrade)); without it deploy
        refuses. A rollback is not a downgrade.
    type: bool
    default: false
  cache_dir:
    description:
      - The directory on the host that keeps the last package tarball sent from the controller
        (under its file name), so that a re-run of the same bytes sends nothing. Not used with
        I(remote_src=true).
    type: path
    default: /var/cache/installer-fleet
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

- name: Remove the application, its edited configuration files too
  installer.fleet.deploy:
    name: app
    state: absent
    purge: true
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
sent:
  description:
    - The controller sent the tarball; false when the host held those bytes already (its kept copy
      in I(cache_dir) has the same SHA-256).
  returned: when src is a file on the controller
  type: bool
  sample: false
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

import os
import shutil
import tarfile
import tempfile

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.installer.fleet.plugins.module_utils.deploy_command import command, conflict, warnings
from ansible_collections.installer.fleet.plugins.module_utils.deploy_result import decide, parse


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


def keep_copy(module, src, cache_dir):
    """Replaces the host's kept tarball (cache_dir/NAME) by src, the one just sent: a later run
    of the same bytes sends nothing. The directory is root's and closed to others."""
    try:
        os.makedirs(cache_dir, mode=0o700, exist_ok=True)
        fd, part = tempfile.mkstemp(dir=cache_dir, prefix=".sent.")
        with os.fdopen(fd, "wb") as out, open(src, "rb") as source:
            shutil.copyfileobj(source, out)
            out.flush()
            os.fsync(out.fileno())
        os.rename(part, os.path.join(cache_dir, os.path.basename(src)))
    except OSError as e:
        module.warn("the package is not kept in %s (%s): the next run sends it again" % (cache_dir, e))


def main():
    module = AnsibleModule(
        argument_spec=dict(
            src=dict(type="path"),
            remote_src=dict(type="bool", default=False),
            name=dict(type="str"),
            rollback=dict(type="bool", default=False),
            health=dict(type="str"),
            state=dict(type="str", choices=["present", "absent"], default="present"),
            purge=dict(type="bool", default=False),
            health_timeout=dict(type="int"),
            health_interval=dict(type="int"),
            timeout=dict(type="int"),
            stop_timeout=dict(type="int"),
            wait=dict(type="int"),
            force=dict(type="bool", default=False),
            strict=dict(type="bool", default=False),
            allow_unsigned=dict(type="bool", default=False),
            allow_downgrade=dict(type="bool", default=False),
            cache_dir=dict(type="path", default="/var/cache/installer-fleet"),
            dir=dict(type="path"),
            executable=dict(type="path"),
        ),
        supports_check_mode=True,
    )
    p = module.params
    why = conflict(p)
    if why:
        module.fail_json(msg=why)
    if p["name"] and p["src"]:
        app = package_app(module, p["src"])
        if p["name"] != app:
            module.fail_json(msg="%s holds the application %s, not %s" % (p["src"], app, p["name"]))

    deploy = p["executable"] or module.get_bin_path("deploy", opt_dirs=["/usr/local/sbin"]) or "deploy"
    try:
        rc, out, err = module.run_command(command(p, deploy, module.check_mode, module._diff), handle_exceptions=False)
    except OSError as e:
        # Not installed (the role installs it, except in check mode), or not a program here.
        rc, out, err = None, "", "%s: %s" % (deploy, e.strerror or e)
        if module.check_mode:
            err += " (in check mode the role does not install deploy)"
    result = decide(rc, out, err, check_mode=module.check_mode, rollback=p["rollback"],
                    remove=p.get("state") == "absent")
    for line in warnings(parse(out) if rc is not None else None, err or ""):
        module.warn(line)
    # Without remote_src, src is the controller's tarball on the host: the copy just sent, which
    # becomes the kept one, or the kept one itself (the controller found the same bytes there).
    kept = os.path.join(p["cache_dir"] or "", os.path.basename(p["src"] or ""))
    if rc is not None and p["src"] and p["cache_dir"] and not p["remote_src"] and not module.check_mode \
            and os.path.abspath(p["src"]) != os.path.abspath(kept):
        keep_copy(module, p["src"], p["cache_dir"])
    if result.pop("failed"):
        module.fail_json(**result)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
