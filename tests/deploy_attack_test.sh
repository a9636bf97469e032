#!/usr/bin/env bash
# Faults and attacks on deploy, each in a throwaway root of its own: a deploy stopped in the
# middle of its installer run (SIGTERM, and SIGKILL as a power cut) is run again, not taken as
# "unchanged"; a rollback removes what only the failed version shipped; neither a stale lock nor
# a process id another user holds stops a deploy; a hung post-install script is ended by
# --timeout and rolled back; a health check's children end with it; every option combines with
# --check.
#
#   tests/deploy_attack_test.sh INSTALLER DEPLOY
set -euo pipefail
source "$(dirname "$0")/lib.sh"
programs "$@"
needs signify-openbsd busybox

# run NAME SCRIPT: SCRIPT in a fresh throwaway root; output in $tmp/out and $tmp/err.
run() { in_root "$1" "$2"; }

"$mk" --keygen "$tmp/keys/release" >/dev/null
trust="mkdir -p /etc/deploy/keys && cp '$tmp/keys/release.pub' /etc/deploy/keys/"
# wait_for [SECONDS] TEST inside a root (tests/lib.sh): until TEST holds, 30 s at most by default.
wait_for=$wait_for_sh

# Version 1.0: a program and its configuration. 2.0 changes the program and adds a cron job.
v1=$tmp/stage1 v2=$tmp/stage2
mkdir -p "$v1/usr/bin" "$v1/etc/app" "$v2/usr/bin" "$v2/etc/app" "$v2/etc/cron.d"
printf '#!/bin/sh\necho v1\n' >"$v1/usr/bin/app"
printf '#!/bin/sh\necho v2\n' >"$v2/usr/bin/app"
chmod 755 "$v1/usr/bin/app" "$v2/usr/bin/app"
echo 'level = 1' >"$v1/etc/app/app.conf"
echo 'level = 2' >"$v2/etc/app/app.conf"
echo '* * * * * root /usr/bin/app' >"$v2/etc/cron.d/app-job"
echo /etc/app/app.conf >"$tmp/back_list"
# Post-install scripts: one that waits for /tmp/go (for at most 60 s), saying it began; one that
# hangs, its process id in /tmp/hung.pid.
printf '#!/bin/sh\ntouch /tmp/in-script\n%s\nwait_for 60 [ -e /tmp/go ] || true\n' "$wait_for_sh" >"$tmp/gate.sh"
printf '#!/bin/sh\necho $$ >/tmp/hung.pid\nexec sleep 600\n' >"$tmp/hang.sh"
pack() { # NAME STAGE VERSION [MAKE-PACKAGE OPTIONS...]
  local name=$1 stage=$2 version=$3
  shift 3
  "$mk" "$stage" "$tmp/$name/app" --installer "$installer" --back-list "$tmp/back_list" \
    --sign "$tmp/keys/release.sec" --version "$version" --tar "$@" >/dev/null
}
pack p1 "$v1" 1.0
pack p2 "$v2" 2.0
pack gated "$v2" 2.0 --install-sh "$tmp/gate.sh"
pack hung "$v2" 2.0 --install-sh "$tmp/hang.sh"
p1=$tmp/p1/app.tar.gz p2=$tmp/p2/app.tar.gz gated=$tmp/gated/app.tar.gz hung=$tmp/hung/app.tar.gz

case_ "a deploy stopped during its installer run is run again"
if need_sandbox; then
  for sig in TERM KILL; do
    # The deploy is stopped while the post-install script runs; the script is then let go (a
    # run outliving a killed deploy ends), and the same package deployed again.
    run "stopped-$sig" "$trust; $wait_for
      '$deploy' '$p1' >/dev/null
      '$deploy' '$gated' >/dev/null 2>&1 & d=\$!
      wait_for '[ -e /tmp/in-script ]' || echo 'the script never ran'
      kill -$sig \$d; wait \$d; echo \"stopped \$?\"
      rm /tmp/in-script; touch /tmp/go
      '$deploy' --wait 60 '$gated'; echo \"again \$?\"
      [ -e /tmp/in-script ] && echo 'the installer ran again'
      /usr/bin/app
    "
    want=$([ $sig = TERM ] && echo 130 || echo 137)
    expect_eq "SIGTERM ($(cat "$tmp/err"))" "stopped $want" "$(head -n 1 "$tmp/out")"
    expect_eq "SIG$sig: installed again, not unchanged" "deploy: app installed
again 0
the installer ran again
v2" "$(tail -n 4 "$tmp/out")"
  done
fi

case_ "a rollback leaves nothing of the failed version"
if need_sandbox; then
  run rollback "$trust
    '$deploy' '$p1' >/dev/null; cp /usr/local/uninstall/app /tmp/list.before
    echo 'level = mine' >/etc/app/app.conf
    '$deploy' --health 'exit 3' --health-timeout 1 '$p2' >/dev/null 2>/tmp/err; echo \"status \$?\"; tail -n 1 /tmp/err
    ls /etc/cron.d/app-job 2>&1 | sed 's/^ls: //'
    cmp /tmp/list.before /usr/local/uninstall/app && echo 'the uninstall list is 1.0s'
    /usr/bin/app; cat /etc/app/app.conf
  "
  expect_eq "the cron job only 2.0 shipped is gone ($(cat "$tmp/err"))" "status 4
deploy: app rolled back to 1.0: the health check failed (exit status 3)
cannot access '/etc/cron.d/app-job': No such file or directory
the uninstall list is 1.0s
v1
level = mine" "$(cat "$tmp/out")"
fi

case_ "neither a stale lock nor another user's process stops a deploy"
if need_sandbox; then
  # BusyBox alone (it has no flock), a lock file left behind, and the old fallback lock naming a
  # process that user 1000 runs.
  run lock "$trust
    mkdir /opt/bb /opt/sig && for a in \$(busybox --list); do ln -s /usr/bin/busybox /opt/bb/\$a; done
    ln -s /usr/bin/signify-openbsd /opt/sig/
    mkdir -m 700 -p /var/lib/deploy && touch /var/lib/deploy/lock
    setpriv --reuid 1000 --regid 1000 --clear-groups sleep 600 & u=\$!
    ln -s \$u /var/lib/deploy/lock.pid
    PATH=/opt/bb:/opt/sig '$deploy' --wait 1 '$p1' >/dev/null; echo \"status \$?\"
    kill \$u
  "
  expect_eq "installed ($(cat "$tmp/err"))" "status 0" "$(cat "$tmp/out")"
fi

case_ "a hung post-install script is ended by --timeout and rolled back"
if need_sandbox; then
  run timeout "$trust; $wait_for
    '$deploy' '$p1' >/dev/null
    '$deploy' --timeout 2 '$hung' >/dev/null 2>/tmp/err; echo \"status \$?\"; tail -n 1 /tmp/err
    /usr/bin/app
    wait_for '! kill -0 \$(cat /tmp/hung.pid) 2>/dev/null' && echo 'the script is gone'
    '$deploy' --status app --json
  "
  expect_eq "rolled back ($(cat "$tmp/err"))" "status 4
deploy: app rolled back to 1.0: the installer did not end within 2 s
v1
the script is gone" "$(head -n 4 "$tmp/out")"
  expect_match "recorded" '"result": "rolled back"' "$(tail -n 1 "$tmp/out")"
fi

case_ "a health check's children end with it"
if need_sandbox; then
  run health "$trust; $wait_for
    '$deploy' '$p1' >/dev/null
    '$deploy' --health-timeout 1 --health 'sleep 600 & echo \$! >/tmp/child.pid; wait' '$p2' \
      >/dev/null 2>/tmp/err; echo \"status \$?\"; tail -n 1 /tmp/err
    wait_for '! kill -0 \$(cat /tmp/child.pid) 2>/dev/null' && echo 'the child is gone'
  "
  expect_eq "rolled back, the child gone ($(cat "$tmp/err"))" "status 4
deploy: app rolled back to 1.0: the health check did not end within 1 s
the child is gone" "$(cat "$tmp/out")"
fi

case_ "every option combines with --check"
status=0
"$deploy" --check --wait 5 --timeout 10 --json "$p1" >"$tmp/out" 2>"$tmp/err" || status=$?
expect_false "no usage error ($(cat "$tmp/err"))" grep -qE 'unknown option|^usage:' "$tmp/err"

finish
