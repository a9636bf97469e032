#!/usr/bin/env bash
# deploy's run as a whole, each case in throwaway roots: every way out after a stop step ends with
# the start step of the package then installed; an older version is refused unless asked for;
# a rollback is previewed with --check --rollback; a first install that fails is removed again;
# program output that would steer a terminal or a parser reaches neither.
#
#   tests/deploy_pipeline_test.sh INSTALLER DEPLOY
set -euo pipefail
source "$(dirname "$0")/lib.sh"
installer=$(realpath "${1:?usage: $0 INSTALLER DEPLOY}")
deploy=$(realpath "${2:?usage: $0 INSTALLER DEPLOY}")
mk=$repo/scripts/make-package
"$repo/scripts/deps" signify-openbsd >/dev/null

# Runs SCRIPT in a throwaway root whose upper layer is $tmp/$1; output in $tmp/out, $tmp/err,
# status in $status.
in_root() {
  status=0
  "$repo/scripts/sandbox" "$tmp/$1" -- "$2" >"$tmp/out" 2>"$tmp/err" || status=$?
}
json_field() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$@"; }

"$mk" --keygen "$tmp/keys/release" >/dev/null
trust="mkdir -p /etc/deploy/keys && cp '$tmp/keys/release.pub' /etc/deploy/keys/"

# Versions 1.0 and 2.0 of app, each with steps that log to /var/tmp/steps; the start step fails
# while /etc/app-no-start exists, printing what a hostile program might.
for v in 1.0 2.0 3.0; do
  s=$tmp/stage$v
  mkdir -p "$s/usr/bin" "$tmp/steps$v"
  printf '#!/bin/sh\necho v%s\n' "$v" >"$s/usr/bin/app"
  chmod 755 "$s/usr/bin/app"
  printf '#!/bin/sh\nif [ -e /etc/app-no-start ]; then printf "app: cannot start \\033[2J\\033]0;owned\\007 \\377\\n"; exit 1; fi\necho "start %s" >>/var/tmp/steps\n' "$v" >"$tmp/steps$v/start"
  printf '#!/bin/sh\necho "stop %s" >>/var/tmp/steps\n' "$v" >"$tmp/steps$v/stop"
  chmod 755 "$tmp/steps$v/start" "$tmp/steps$v/stop"
  "$mk" "$s" "$tmp/p$v/app" --installer "$installer" --version "$v" --start "$tmp/steps$v/start" \
    --stop "$tmp/steps$v/stop" --sign "$tmp/keys/release.sec" --tar >/dev/null
done
p1=$tmp/p1.0/app.tar.gz p2=$tmp/p2.0/app.tar.gz p3=$tmp/p3.0/app.tar.gz

case_ "an installer that stops before changing anything: the start step runs again"
if need_sandbox; then
  # An uninstall list that cannot be written stops the new installer before it changes anything.
  in_root asitwas "$trust; '$deploy' '$p1' >/dev/null
    rm /usr/local/uninstall/app; mkdir /usr/local/uninstall/app
    '$deploy' '$p2' >/dev/null; echo \"status \$?\"; cat /var/tmp/steps; /usr/bin/app"
  expect_eq "stopped, v1 stopped and started again" "status 1
start 1.0
stop 1.0
start 1.0
v1.0" "$(cat "$tmp/out")"
  expect_match "as it was, once it is" "^deploy: app: the installer stopped \(exit status 1\) before changing anything; app is as it was:
" "$(grep -v '^deploy: \(signature\|checksums\|stopping\|installing\|starting\)' "$tmp/err")"

  # The package put back cannot start: the message says so, and the status is not 0.
  in_root nostart "$trust; '$deploy' '$p1' >/dev/null
    rm /usr/local/uninstall/app; mkdir /usr/local/uninstall/app; touch /etc/app-no-start
    '$deploy' --json '$p2' >/tmp/v2.json 2>/dev/null; echo \"status \$?\"; cat /var/tmp/steps"
  expect_eq "stopped, the start step tried" "status 1
start 1.0
stop 1.0" "$(cat "$tmp/out")"
  expect_match "the reason says the start failed" "^app: the installer stopped \(exit status 1\) before changing anything; app is back but its start step failed: the start step failed \(exit status 1\):
app: cannot start \\\\x1b\[2J\\\\x1b\]0;owned\\\\x07 \\\\xff" "$(json_field "$tmp/nostart/tmp/v2.json" reason)"
fi

case_ "a first install that cannot start is removed again; --remove stops and removes"
if need_sandbox; then
  # Nothing to roll back to: the failed package is stopped and removed, and a later install and
  # --remove start from a clean host. A removed application is never started again.
  in_root first "$trust; touch /etc/app-no-start
    '$deploy' --json '$p1' >/tmp/first.json 2>/tmp/first.err; echo \"first \$?\"
    ls /usr/bin/app /opt/pkg/app /usr/local/uninstall/app 2>&1 | sed 's/^ls: //'
    rm /etc/app-no-start; '$deploy' '$p1' >/dev/null 2>&1; echo \"again \$?\"; /usr/bin/app
    '$deploy' --json --remove app >/tmp/remove.json 2>/dev/null; echo \"remove \$?\"
    ls /usr/bin/app /var/lib/deploy/status/app 2>&1 | sed 's/^ls: //'
    '$deploy' --remove app 2>&1; echo \"not installed \$?\"; cat /var/tmp/steps"
  expect_eq "removed again (4), installed (0), removed (0), not installed (1)" "first 4
cannot access '/usr/bin/app': No such file or directory
cannot access '/opt/pkg/app': No such file or directory
cannot access '/usr/local/uninstall/app': No such file or directory
again 0
v1.0
remove 0
cannot access '/usr/bin/app': No such file or directory
cannot access '/var/lib/deploy/status/app': No such file or directory
deploy: app is not installed
not installed 1
stop 1.0
start 1.0
stop 1.0" "$(cat "$tmp/out")"
  expect_match "the first install's outcome" "^rolled back 4 True
app rolled back to nothing \(removed again\): the start step failed \(exit status 1\):
app: cannot start " "$(python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
print(d["result"], d["exit_status"], d["rolled_back"]); print(d["reason"])' "$tmp/first/tmp/first.json")"
  expect_eq "the removal's outcome" "removed 0 app removed" "$(python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
print(d["result"], d["exit_status"], d["reason"])' "$tmp/first/tmp/remove.json")"
fi

case_ "an older version is refused unless asked for; a rollback is no downgrade"
if need_sandbox; then
  in_root downgrade "$trust; '$deploy' '$p1' >/dev/null; '$deploy' '$p2' >/dev/null
    '$deploy' --json '$p1' >/tmp/older.json 2>/tmp/older.err; echo \"older \$?\"; /usr/bin/app
    '$deploy' --allow-downgrade '$p1' >/dev/null 2>&1; echo \"allowed \$?\"; /usr/bin/app
    '$deploy' --rollback app >/dev/null 2>&1; echo \"rollback \$?\"; /usr/bin/app"
  expect_eq "refused (3), allowed (0), rolled back to the newer (0)" "older 3
v2.0
allowed 0
v1.0
rollback 0
v2.0" "$(cat "$tmp/out")"
  expect_eq "the refusal" "deploy: app 1.0 is older than the installed 2.0; --allow-downgrade installs it" \
    "$(grep -v '^deploy: \(signature\|checksums\)' "$tmp/downgrade/tmp/older.err")"
  expect_eq "--json: refused" "refused 3 app 1.0 is older than the installed 2.0; --allow-downgrade installs it" \
    "$(python3 -c 'import json,sys; d = json.load(open(sys.argv[1])); print(d["result"], d["exit_status"], d["reason"])' "$tmp/downgrade/tmp/older.json")"
fi

case_ "deploy --check --rollback previews a rollback"
if need_sandbox; then
  in_root checkback "$trust; '$deploy' '$p1' >/dev/null; '$deploy' '$p2' >/dev/null
    '$deploy' --check --rollback --json app >/tmp/check.json 2>/tmp/check.err; echo \"check \$?\"
    /usr/bin/app; cat /var/tmp/steps
    '$deploy' --check --rollback app 2>/dev/null | grep -x '~ /usr/bin/app'"
  expect_eq "previewed, nothing changed here" "check 0
v2.0
start 1.0
stop 1.0
start 2.0
~ /usr/bin/app" "$(cat "$tmp/out")"
  expect_eq "the sealed rollback's outcome" "rolled back 0 True 1.0 2.0 ['~ /usr/bin/app']" "$(python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
print(d["result"], d["exit_status"], d["rolled_back"], d["version"], d["previous_version"],
      [c["change"] + " " + c["path"] for c in d["changes"] if c["path"].startswith("/usr/bin")])' "$tmp/checkback/tmp/check.json")"
fi

case_ "unchanged re-runs keep the log of the update"
if need_sandbox; then
  # More unchanged re-runs than logs kept: each is a line in a log of its own.
  in_root reruns "$trust; '$deploy' '$p1' >/dev/null; '$deploy' '$p2' >/dev/null
    for i in 1 2 3 4 5 6 7; do '$deploy' '$p2' >/dev/null; done
    '$deploy' --json '$p2' >/tmp/again.json 2>/dev/null
    cd /var/lib/deploy/log; LC_ALL=C ls; echo; cat \"\$(readlink app.log)\""
  expect_match "two logs of changes, one of unchanged runs" "^app-[0-9]{8}T[0-9]{6}Z(-[0-9]+)?\.log
app-[0-9]{8}T[0-9]{6}Z(-[0-9]+)?\.log
app-unchanged\.log
app\.log$" "$(sed '/^$/q' "$tmp/out")"
  expect_match "app.log leads to the update's log" "deploy: installing app from /opt/pkg/app .*
deploy: app installed$" "$(sed '1,/^$/d' "$tmp/out")"
  expect_match "a line for each unchanged run" "^([0-9-]{10}T[0-9:]{8}Z deploy: app 2\.0 unchanged
){8}$" "$(cat "$tmp/reruns/var/lib/deploy/log/app-unchanged.log")
"
  expect_eq "--json names that log" "unchanged /var/lib/deploy/log/app-unchanged.log" \
    "$(python3 -c 'import json,sys; d = json.load(open(sys.argv[1])); print(d["result"], d["log"])' "$tmp/reruns/tmp/again.json")"
fi

case_ "output that would steer a terminal or a parser"
if need_sandbox; then
  # Neither version can start: their output ends the reason, on the terminal and in JSON.
  in_root steer "$trust; '$deploy' '$p1' >/dev/null; touch /etc/app-no-start
    '$deploy' '$p2' >/tmp/text.out 2>/tmp/text.err; echo \"text \$?\"
    '$deploy' --json '$p2' >/tmp/run.json 2>/tmp/run.err; echo \"json \$?\""
  expect_eq "rolled back to a package that cannot start either, both times" "text 5
json 5" "$(cat "$tmp/out")"
  for f in text.out text.err run.json run.err; do
    expect_false "no control byte but line feeds in $f" grep -qP '[\x00-\x09\x0b-\x1f\x7f]' "$tmp/steer/tmp/$f"
    expect_true "valid UTF-8: $f" iconv -f UTF-8 -t UTF-8 -o /dev/null "$tmp/steer/tmp/$f"
  done
  expect_match "the output shown escaped" 'app: cannot start \\x1b\[2J\\x1b\]0;owned\\x07 \\xff' \
    "$(json_field "$tmp/steer/tmp/run.json" reason)"
fi

case_ "a full /var/lib/deploy: warnings, never a verdict"
if need_sandbox; then
  # The records and logs on a file system with no room left: the run's verdict comes from the
  # installer's exit status and its output through a pipe, not from the log.
  in_root full "$trust; mkdir -p /var/lib/deploy && mount -t tmpfs -o size=64k,mode=0700 full /var/lib/deploy
    mkdir -m 0700 /var/lib/deploy/log /var/lib/deploy/status
    dd if=/dev/zero of=/var/lib/deploy/filler bs=4k 2>/dev/null; sync
    '$deploy' '$p1' >/tmp/full.out 2>/tmp/full.err; echo \"status \$?\"; /usr/bin/app"
  expect_eq "installed" "status 0
v1.0" "$(cat "$tmp/out")"
  expect_match "the log's failure is a warning" "deploy: warning: /var/lib/deploy/log/app-[0-9TZ-]+\.log: no space left on device" \
    "$(cat "$tmp/full/tmp/full.err")"
  expect_eq "the outcome" "deploy: app installed" "$(tail -n 1 "$tmp/full/tmp/full.out")"
fi

case_ "a deploy killed at each rename, link and unlink: the next failing one rolls back to the last healthy"
if need_sandbox && command -v strace >/dev/null; then
  # Version 1.0 installed and healthy; the deploy of 2.0 killed (SIGKILL) at the Nth call of one
  # of these, for every N until it runs to its end; then 3.0 fails its health check. It must roll
  # back to 2.0 when the record says 2.0 was installed and healthy, else to 1.0.
  # Each run in a root of its own, its store made there (a directory of a lower layer cannot be
  # renamed in one step). Under strace a sanitized deploy cannot look for leaks (that takes ptrace).
  runs=0
  for call in rename renameat renameat2 link linkat unlink unlinkat symlink symlinkat; do
    for n in $(seq 1 500); do
      status=0
      "$repo/scripts/sandbox" "$tmp/kill" -- "$trust; '$deploy' '$p1' >/dev/null 2>&1
        ASAN_OPTIONS=\${ASAN_OPTIONS:-}:detect_leaks=0 strace -qq -o /dev/null -e trace=$call -e inject=$call:signal=KILL:when=$n '$deploy' '$p2' >/dev/null 2>&1
        echo \"killed \$?\"
        '$deploy' --status app --json | python3 -c 'import json,sys; d = json.load(sys.stdin); print(d[\"result\"], d[\"version\"])'
        '$deploy' --health 'exit 1' --health-timeout 1 '$p3' >/dev/null 2>/tmp/v3.err; echo \"v3 \$?\"
        /usr/bin/app" >"$tmp/out" 2>"$tmp/err" || status=$?
      rm -rf "$tmp/kill"
      mapfile -t got <"$tmp/out"
      want=v1.0
      [ "${got[1]:-}" = "installed 2.0" ] && want=v2.0
      expect_eq "$call #$n: killed, then 3.0 rolled back ($(tail -n 3 "$tmp/err"))" "v3 4 $want" "${got[2]:-} ${got[3]:-}"
      runs=$((runs + 1))
      [ "${got[0]:-}" = "killed 137" ] || break
    done
  done
  expect_true "some calls were killed ($runs runs)" test "$runs" -gt 9
fi

finish
