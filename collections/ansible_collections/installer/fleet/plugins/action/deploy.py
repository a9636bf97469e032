# -*- coding: utf-8 -*-
# The controller's half of the deploy module: copies the package tarball from the controller into
# the task's temporary directory on the host (check mode too: the preview needs it), runs the
# module there, and removes the copy. deploy keeps its own copy in its package store.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import os

from ansible.errors import AnsibleAction, AnsibleActionFail, AnsibleError
from ansible.module_utils.common.text.converters import to_text
from ansible.module_utils.parsing.convert_bool import boolean
from ansible.plugins.action import ActionBase


class ActionModule(ActionBase):

    TRANSFERS_FILES = True

    def run(self, tmp=None, task_vars=None):
        if task_vars is None:
            task_vars = dict()
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp  # the connection's own temporary directory is used

        args = self._task.args.copy()
        source = args.get("src")
        remote_src = boolean(args.get("remote_src", False), strict=False)
        try:
            if source is not None and not remote_src:
                try:
                    local = self._loader.get_real_file(self._find_needle("files", os.path.expanduser(source)))
                except AnsibleError as e:
                    raise AnsibleActionFail(to_text(e))
                # The package's own name, so that deploy's messages name the file the user gave.
                remote = self._connection._shell.join_path(self._connection._shell.tmpdir, os.path.basename(local))
                self._transfer_file(local, remote)
                self._fixup_perms2((self._connection._shell.tmpdir, remote))
                args["src"] = remote
                args["remote_src"] = True
            result.update(self._execute_module(module_name="installer.fleet.deploy", module_args=args, task_vars=task_vars))
        except AnsibleAction as e:
            result.update(e.result)
        finally:
            self._remove_tmp_path(self._connection._shell.tmpdir)
        return result
