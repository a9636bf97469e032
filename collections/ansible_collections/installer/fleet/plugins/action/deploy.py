# -*- coding: utf-8 -*-
# The controller's half of the deploy module: sends the package tarball from the controller to the
# host only when the host does not hold those bytes already, runs the module there, and removes
# the task's temporary directory. The host keeps the last tarball sent (the module's cache_dir,
# under the tarball's file name); its SHA-256, read by ansible.builtin.stat, is compared with the
# controller's before anything is sent (check mode too: the preview needs the package on the host,
# and only a real run replaces the kept copy).

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import hashlib
import os

from ansible.errors import AnsibleAction, AnsibleActionFail, AnsibleError
from ansible.module_utils.common.text.converters import to_text
from ansible.module_utils.parsing.convert_bool import boolean
from ansible.plugins.action import ActionBase

# The module's default for cache_dir.
CACHE_DIR = "/var/cache/installer-fleet"


def sha256_of(path):
    """The SHA-256 of a file on the controller, read in blocks."""
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


class ActionModule(ActionBase):

    TRANSFERS_FILES = True

    def host_sha256(self, path, task_vars):
        """The SHA-256 of the regular file `path` on the host, or None when there is none."""
        found = self._execute_module(module_name="ansible.legacy.stat", task_vars=task_vars,
                                     module_args=dict(path=path, follow=False, get_checksum=True,
                                                      checksum_algorithm="sha256", get_mime=False,
                                                      get_attributes=False))
        stat = found.get("stat") or {}
        if found.get("failed") or not stat.get("exists") or not stat.get("isreg"):
            return None
        return stat.get("checksum")

    def run(self, tmp=None, task_vars=None):
        if task_vars is None:
            task_vars = dict()
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp  # the connection's own temporary directory is used

        args = self._task.args.copy()
        source = args.get("src")
        remote_src = boolean(args.get("remote_src", False), strict=False)
        cache_dir = args.get("cache_dir", CACHE_DIR)
        try:
            if source is not None and not remote_src:
                try:
                    local = self._loader.get_real_file(self._find_needle("files", os.path.expanduser(source)))
                except AnsibleError as e:
                    raise AnsibleActionFail(to_text(e))
                # The package's own name, so that deploy's messages name the file the user gave.
                name = os.path.basename(local)
                kept = self._connection._shell.join_path(cache_dir, name) if cache_dir else None
                if kept and self.host_sha256(kept, task_vars) == sha256_of(local):
                    args["src"] = kept
                    result["sent"] = False
                else:
                    remote = self._connection._shell.join_path(self._connection._shell.tmpdir, name)
                    self._transfer_file(local, remote)
                    self._fixup_perms2((self._connection._shell.tmpdir, remote))
                    args["src"] = remote
                    result["sent"] = True
            result.update(self._execute_module(module_name="installer.fleet.deploy", module_args=args, task_vars=task_vars))
        except AnsibleAction as e:
            result.update(e.result)
        finally:
            self._remove_tmp_path(self._connection._shell.tmpdir)
        return result
