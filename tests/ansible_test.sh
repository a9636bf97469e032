#!/usr/bin/env bash
# Runs the Ansible example (docs/examples/ansible/deploy.yml, the role installer.fleet.deploy)
# with Debian's ansible-core against a throwaway root, connection local: a check, an install, an
# update, the same package again changing nothing and sending nothing, a misspelled role variable
# failing the play, a tampered tarball refused with nothing
# changed, a failing post-install script failing the host, a rollback, and a check on a host
# without bubblewrap failing with deploy's reason.
# The deploy program (DEPLOY, the build's) and the keys come from the role, as on any host.
# tests/fleet_test.sh drives several hosts over SSH.
#
#   tests/ansible_test.sh INSTALLER DEPLOY
set -euo pipefail
source "$(dirname "$0")/lib.sh"
programs "$@"
needs ansible-core signify-openbsd

case_ "the playbook against a throwaway root"
need_sandbox || { finish; exit; }
[ -x "$deploy" ] || { bad "$deploy: no deploy program built"; finish; exit; }

"$mk" --keygen "$tmp/keys/release" >/dev/null
# The role copies a directory of public keys: the secret key stays here.
mkdir -p "$tmp/trusted" && cp "$tmp/keys/release.pub" "$tmp/trusted/"
mkdir -p "$tmp/s1/usr/bin" "$tmp/s2/usr/bin"
printf '#!/bin/sh\necho v1\n' >"$tmp/s1/usr/bin/app"
printf '#!/bin/sh\necho v2\n' >"$tmp/s2/usr/bin/app"
chmod 755 "$tmp"/s?/usr/bin/app
printf '#!/bin/sh\necho migrating; exit 1\n' >"$tmp/failing.sh"
sign=(--installer "$installer" --sign "$tmp/keys/release.sec" --tar)
"$mk" "$tmp/s1" "$tmp/v1/app" "${sign[@]}" >/dev/null
"$mk" "$tmp/s2" "$tmp/v2/app" "${sign[@]}" --previous "$tmp/v1/app.tar.gz" >/dev/null
"$mk" "$tmp/s1" "$tmp/v3/app" "${sign[@]}" --install-sh "$tmp/failing.sh" >/dev/null
# Made from v1: a tampered copy of the package installed at the time could pass for it unchanged.
mkdir -p "$tmp/t" && tar -xzf "$tmp/v1/app.tar.gz" -C "$tmp/t"
echo 'echo owned' >>"$tmp/t/app/usr/bin/app"
tar_package "$tmp/tampered.tar.gz" "$tmp/t" app

# play NAME ARGS...: one ansible-playbook run; its output goes to /tmp/NAME.out in the root.
status=0
"$repo/scripts/sandbox" "$tmp/sb" -- "
  export HOME=/root ANSIBLE_NOCOLOR=1 ANSIBLE_LOCALHOST_WARNING=0 ANSIBLE_INVENTORY_UNPARSED_WARNING=0
  play() {
    n=\$1; shift
    ansible-playbook -v -i localhost, -c local '$repo/docs/examples/ansible/deploy.yml' \
      -e deploy_trusted_keys_dir='$tmp/trusted' -e deploy_binary='$deploy' \
      \"\$@\" >/tmp/\$n.out 2>&1
    echo \"\$n: \$? \$(/usr/bin/app 2>/dev/null || echo none)\"
  }
  # unwritten DIR...: \"nothing changed\" when no file below the DIRs is newer than /tmp/mark,
  # else those files.
  unwritten() {
    w=\$(find \"\$@\" ! -type d -newer /tmp/mark)
    if [ -z \"\$w\" ]; then echo '  nothing changed'; else echo \"\$w\" | sed 's/^/  written: /'; fi
  }
  play v1 -e deploy_package='$tmp/v1/app.tar.gz'
  ls -A /opt/pkg | sed 's/^/  /'
  touch /tmp/mark
  play check --check --diff -e deploy_package='$tmp/v2/app.tar.gz'
  unwritten /opt/pkg /usr /etc /var/lib/deploy
  play v2 -e deploy_package='$tmp/v2/app.tar.gz'
  touch /tmp/mark
  play again -e deploy_package='$tmp/v2/app.tar.gz'
  unwritten /opt/pkg /usr /etc /var/cache/installer-fleet
  cmp /var/cache/installer-fleet/app.tar.gz '$tmp/v2/app.tar.gz' && echo '  the host keeps the tarball sent'
  play misspelled -e deploy_pakage='$tmp/v1/app.tar.gz'
  touch /tmp/mark
  play tampered -e deploy_package='$tmp/tampered.tar.gz'
  unwritten /opt/pkg /usr /etc /var/log
  play failing -e deploy_package='$tmp/v3/app.tar.gz'
  play rollback -e deploy_rollback=true -e deploy_app=app
  rm -f \$(command -v bwrap)
  play nobwrap --check -e deploy_package='$tmp/v2/app.tar.gz'
  mkdir -p '$tmp/logs' && cp /tmp/*.out '$tmp/logs/'
" >"$tmp/out" 2>"$tmp/err" || status=$?
expect_eq "sandbox status ($(cat "$tmp/err"))" 0 "$status"
# A host fails with ansible-playbook's status 2.
expect_eq "runs: playbook status, then /usr/bin/app" "v1: 0 v1
  app
check: 0 v1
  nothing changed
v2: 0 v2
again: 0 v2
  nothing changed
  the host keeps the tarball sent
misspelled: 2 v2
tampered: 2 v2
  nothing changed
failing: 2 v1
rollback: 0 v2
nobwrap: 2 v2" "$(cat "$tmp/out")"
logs=$tmp/sb$tmp/logs # written inside the root
expect_match "v1: changed, ok" "ok=[0-9]+ +changed=[1-9][0-9]* .*failed=0" "$(tail -n 2 "$logs/v1.out")"
expect_match "check: the preview is the diff" "TASK \[installer.fleet.deploy : Deploy the package\] \*+[^*]*~ /usr/bin/app" \
  "$(cat "$logs/check.out")"
expect_match "check: the preview is returned" "\"preview\": \[[^]]*\"~ /usr/bin/app\"" "$(cat "$logs/check.out")"
expect_match "v2: the versions returned" "app [^ ]+ \(previous [^ ?]+\): installed" "$(cat "$logs/v2.out")"
expect_match "again: unchanged" "ok=[0-9]+ +changed=0 .*failed=0" "$(tail -n 2 "$logs/again.out")"
expect_match "v2: the tarball sent" '"sent": true' "$(cat "$logs/v2.out")"
expect_match "again: nothing sent, the host holds those bytes" '"sent": false' "$(cat "$logs/again.out")"
expect_match "misspelled: the play fails on the variable, naming it" \
  "FAILED! => .*Validation of arguments failed:.*deploy_pakage\." "$(tr '\n' ' ' <"$logs/misspelled.out")"
expect_match "again: deploy's word" "app [^ ]+ \(previous [^ ?]+\): unchanged" "$(cat "$logs/again.out")"
expect_match "tampered: the host fails with deploy's message and status" \
  "FAILED! => .*\"msg\": \"deploy: [^\"]*app/usr/bin/app does not match its MANIFEST.*\"rc\": 3" \
  "$(tr '\n' ' ' <"$logs/tampered.out")"
expect_match "tampered: failed in the recap" "failed=1" "$(tail -n 2 "$logs/tampered.out")"
expect_match "failing: the host fails with the error line" \
  "FAILED! => .*\[Error\] exec /opt/pkg/app/install.sh.*\"rc\": 2" "$(tr '\n' ' ' <"$logs/failing.out")"
expect_match "nobwrap: the host fails with deploy's message" \
  "FAILED! => .*\"msg\": \"deploy: --check needs bubblewrap \(Debian package bubblewrap\)\".*\"rc\": 1" \
  "$(tr '\n' ' ' <"$logs/nobwrap.out")"

# The playbooks' output, when a check failed.
if [ $failed != 0 ]; then for f in "$logs"/*.out; do echo "--- ${f##*/}" >&2 && cat "$f" >&2; done; fi
finish
