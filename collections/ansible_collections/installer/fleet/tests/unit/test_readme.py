# -*- coding: utf-8 -*-
# Every role variable the collection's README and the playbook example use exists: the README's
# YAML examples (the vars of each role entry) and the -e NAME=VALUE of its commands, checked
# against the role's argument spec, the values against the types it names.
#
#   cd collections && python3 -m unittest ansible_collections.installer.fleet.tests.unit.test_readme

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import os
import re
import unittest

import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
COLLECTION = os.path.dirname(os.path.dirname(HERE))
REPOSITORY = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(COLLECTION))))
TYPES = dict(str=str, int=int, bool=bool, list=list)


def spec():
    with open(os.path.join(COLLECTION, "roles", "deploy", "meta", "argument_specs.yml")) as f:
        return yaml.safe_load(f)["argument_specs"]["main"]["options"]


def role_vars(plays):
    """(name, value) of every variable given to a role in the plays."""
    for play in plays or []:
        for role in play.get("roles", []) if isinstance(play, dict) else []:
            if isinstance(role, dict):
                items = dict(role.get("vars", {}))
                items.update({k: v for k, v in role.items() if k.startswith("deploy_")})
                for item in items.items():
                    yield item


def used(text, yaml_blocks=True):
    """(where, name, value) of the role variables a text uses; value None for a command's -e."""
    if yaml_blocks:
        for block in re.findall(r"```yaml\n(.*?)```", text, re.S):
            for name, value in role_vars(yaml.safe_load(block)):
                yield "a YAML example", name, value
    for name in re.findall(r"-e (deploy_\w+)=", text):
        yield "a command", name, None


class ReadmeTest(unittest.TestCase):

    longMessage = False

    def check(self, where, text, yaml_blocks=True):
        options = spec()
        found = list(used(text, yaml_blocks))
        self.assertTrue(found, "%s uses no role variable: the examples were not read" % where)
        for what, name, value in found:
            with self.subTest("%s: %s" % (where, name)):
                self.assertIn(name, options, "%s: %s uses %s, which the role does not have" % (where, what, name))
                if value is not None:
                    self.assertIsInstance(value, TYPES[options[name]["type"]], "%s: %s = %r" % (where, name, value))

    def test_readme(self):
        with open(os.path.join(COLLECTION, "README.md")) as f:
            self.check("README.md", f.read())

    def test_playbook_example(self):
        path = os.path.join(REPOSITORY, "docs", "examples", "ansible", "deploy.yml")
        with open(path) as f:
            text = f.read()
        self.check("deploy.yml", text, yaml_blocks=False)
        for name, value in role_vars(yaml.safe_load(text)):
            self.assertIn(name, spec(), "deploy.yml: %s" % name)


if __name__ == "__main__":
    unittest.main()
