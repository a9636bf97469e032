#!/usr/bin/env bash
# Lints the Ansible collection installer.fleet and the playbook example with the tools Debian
# has: ansible-lint; ansible-test sanity, those of its tests that need nothing from outside
# Debian (the others install pinned Python packages into a virtual environment first); the
# module's documentation against its argument spec (ansible-test's validate-modules, run with
# Debian's python3-voluptuous), pycodestyle and pylint with ansible-test's settings; the built
# collection; and ansible-doc.
#
#   tests/ansible_lint_test.sh
set -euo pipefail
source "$(dirname "$0")/lib.sh"
"$repo/scripts/deps" ansible-core ansible-lint python3-voluptuous python3-pycodestyle pylint >/dev/null
collections=$repo/collections
collection=$collections/ansible_collections/installer/fleet
export ANSIBLE_COLLECTIONS_PATH=$collections ANSIBLE_NOCOLOR=1 HOME=$tmp ANSIBLE_HOME=$tmp/ansible

# run WHAT DIR COMMAND...: the command's output shown only when it fails.
run() {
  local what=$1 dir=$2 status=0
  shift 2
  (cd "$dir" && "$@") >"$tmp/out" 2>&1 || status=$?
  expect_eq "$what ($(grep -v -e '^WARNING' "$tmp/out" | tail -n 20))" 0 "$status"
}

case_ "ansible-lint"
run "the collection" "$collection" ansible-lint --nocolor --offline
run "the playbook example" "$repo/docs/examples/ansible" ansible-lint --nocolor --offline deploy.yml

case_ "ansible-test sanity"
tests=()
for t in action-plugin-docs changelog compile empty-init future-import-boilerplate ignores \
  line-endings metaclass-boilerplate no-assert no-basestring no-dict-iteritems no-dict-iterkeys \
  no-dict-itervalues no-get-exception no-illegal-filenames no-main-display no-smart-quotes \
  no-unicode-literals replace-urlopen shebang symlinks use-argspec-type-path use-compat-six; do
  tests+=(--test "$t")
done
# It writes its results into the tree (tests/output): a copy keeps the repository clean.
mkdir -p "$tmp/c/ansible_collections/installer"
cp -R "$collection" "$tmp/c/ansible_collections/installer/fleet"
run "sanity" "$tmp/c/ansible_collections/installer/fleet" ansible-test sanity --local --python 3.11 "${tests[@]}"
vm=$(/usr/bin/python3 -c 'import ansible_test, os; print(os.path.dirname(ansible_test.__file__))')/_util/controller/sanity/validate-modules/validate.py
status=0
(cd "$collection" && /usr/bin/python3 "$vm" --arg-spec --collection ansible_collections/installer/fleet \
  --collection-version 1.0.0 plugins/modules/deploy.py) >"$tmp/vm" 2>&1 || status=$?
# The one finding the collection's ignore file names (no license chosen yet) aside.
expect_eq "validate-modules" "" "$(grep -v -e 'missing-gplv3-license' "$tmp/vm" || true)"
run "pycodestyle" "$collection" /usr/bin/python3 -m pycodestyle --max-line-length 160 \
  --ignore E402,W503,W504,E741 plugins
run "pylint" "$collection" /usr/bin/python3 -m pylint --rcfile "${vm%/*/*}/pylint/config/collection.cfg" \
  --jobs 1 plugins/modules/deploy.py plugins/action/deploy.py plugins/module_utils/deploy_result.py \
  plugins/module_utils/deploy_command.py

case_ "the built collection"
# It carries the module's helper beside the module, and a deploy program put into the role.
mkdir -p "$tmp/c2/ansible_collections/installer"
cp -R "$collection" "$tmp/c2/ansible_collections/installer/fleet"
mkdir -p "$tmp/c2/ansible_collections/installer/fleet/roles/deploy/files"
printf '#!/bin/sh\n' >"$tmp/c2/ansible_collections/installer/fleet/roles/deploy/files/deploy"
run "ansible-galaxy collection build" "$tmp" ansible-galaxy collection build --output-path "$tmp/built" \
  "$tmp/c2/ansible_collections/installer/fleet"
listing=$(tar -tzf "$tmp"/built/installer-fleet-*.tar.gz)
for f in plugins/module_utils/deploy_result.py plugins/module_utils/deploy_command.py \
  roles/deploy/meta/argument_specs.yml roles/deploy/files/deploy; do
  expect_true "$f in the built collection" grep -qx "$f" <<<"$listing"
done

case_ "ansible-doc"
run "the module" "$repo" ansible-doc installer.fleet.deploy
run "the role's variables" "$repo" ansible-doc -t role installer.fleet.deploy

finish
