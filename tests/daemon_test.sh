#!/usr/bin/env bash
# A daemon's update taken through make-package, the real deploy and the real installer in
# throwaway roots, as a Debian administrator expects it: the installed package's stop before the
# installer, the new package's start once the configuration is back, a health check retried until
# it passes, configuration files the host never edited taking the vendor's new version while an
# edited one is kept (with PATH.dist when the vendor changed it too), a failing version rolled
# back to a healthy one, and "fails its health check too" (status 5) when the package put back
# does not work either. The same on a device with BusyBox alone and a static daemon.
#
#   tests/daemon_test.sh INSTALLER DEPLOY
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/daemon_lib.sh"
programs "$@"
needs signify-openbsd busybox
"$mk" --keygen "$tmp/keys/release" >/dev/null

# minid_packages DIR PORT [GCC_FLAG...]: DIR/V/minid.tar.gz for 1.0, 2.0 and 3.0, made by
# make-package alone from the .debs: signed, the steps start, stop and health at the package root,
# both conffiles marked.
minid_packages() {
  local dir=$1 port=$2 v d
  shift 2
  daemon_debs "$dir/debs" "$port" "$@"
  for v in 1.0 2.0 3.0; do
    d=$dir/$v
    "$mk" --from-deb "$dir/debs/minid_$v.deb" "$d/minid" --start "$dir/debs/start" \
      --stop "$dir/debs/stop" --health "$dir/debs/health" --installer "$installer" --deploy "$deploy" \
      --sign "$tmp/keys/release.sec" --tar >/dev/null 2>&1 || bad "minid $v not made"
    expect_eq "minid $v: the steps and conffiles in its MANIFEST" "version $v
health start stop
c - - etc/minid/greeting
c - - etc/minid/port" "$(sed -n 2p "$d/minid/MANIFEST")
$(grep -E '^f 755 [0-9]+ [0-9a-f]+ (start|stop|health)$' "$d/minid/MANIFEST" | cut -d' ' -f5 | tr '\n' ' ' | sed 's/ $//')
$(grep '^c ' "$d/minid/MANIFEST")"
  done
}

# The update, run inside a root: DIR holds the packages; the host moves the daemon to port
# HOST_PORT and, when EDIT_GREETING is 1, edits the greeting too. Each deploy prints
# "NAME STATUS"; its standard error is kept in /tmp/NAME.err, its JSON in /tmp/NAME.json.
update_script() {
  local dir=$1 host_port=$2 edit_greeting=$3
  cat <<EOF
mkdir -p /etc/deploy/keys /run && cp '$tmp/keys/release.pub' /etc/deploy/keys/
d() { n=\$1; shift; '$deploy' --json "\$@" >/tmp/\$n.json 2>/tmp/\$n.err; echo "\$n \$?"; }
ask() { echo "\$1: \$(/usr/sbin/minid --ask)"; }
# A health check that passes on its second try.
d v1 --health 'test -e /tmp/tried || { touch /tmp/tried; echo not yet; exit 1; }' '$dir/1.0/minid.tar.gz'
ask v1
cp "\$(readlink -f /var/lib/deploy/log/minid.log)" /tmp/v1.log
old=\$(cat /run/minid.pid)
echo $host_port >/etc/minid/port
[ $edit_greeting = 0 ] || echo local >/etc/minid/greeting
# The preview needs bwrap, which a device without it does not have: it is found here.
(PATH=\$PATH:/usr/bin; d check --check '$dir/2.0/minid.tar.gz')
d v2 --health-timeout 10 '$dir/2.0/minid.tar.gz'
ask v2
cp /etc/minid/port /tmp/port.v2
cp /etc/minid/greeting /tmp/greeting.v2; cp /etc/minid/greeting.dist /tmp/greeting.dist.v2 2>/dev/null || :
kill -0 \$old 2>/dev/null && echo "v1 still runs" || echo "v1 stopped"
d v3 --health-timeout 10 '$dir/3.0/minid.tar.gz'
ask v3
# The host breaks the configuration: 2.0 put back does not answer where it is looked for.
echo 0 >/etc/minid/port
d v3again --health-timeout 2 '$dir/3.0/minid.tar.gz'
d rollback --rollback --health-timeout 2 minid
cp "\$(readlink -f /var/lib/deploy/log/minid.log)" /tmp/last.log
EOF
}

# check_update ROOT HOST_PORT EDIT_GREETING: what the run in ROOT (its upper layer) left.
check_update() {
  local r=$1 host_port=$2 edit_greeting=$3
  local greeting="hello-2"
  [ "$edit_greeting" = 0 ] || greeting=local
  expect_eq "the runs ($(cat "$tmp/err"))" "v1 0
v1: minid 1.0 hello
check 0
v2 0
v2: minid 2.0 $greeting
v1 stopped
v3 4
v3: minid 2.0 $greeting
v3again 5
rollback 5" "$(cat "$tmp/out")"
  expect_eq "the edited port kept" "$host_port" "$(cat "$r/tmp/port.v2")"
  if [ "$edit_greeting" = 0 ]; then
    expect_eq "the untouched greeting is the vendor's new one, nothing beside it" "hello-2 no .dist" \
      "$(cat "$r/tmp/greeting.v2") $(test -e "$r/tmp/greeting.dist.v2" && echo .dist || echo no .dist)"
    expect_eq "nothing kept" "[]" "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["conffiles_kept"])' "$r/tmp/v2.json")"
  else
    expect_eq "the greeting edited on both sides kept, the vendor's beside it" "local hello-2" \
      "$(cat "$r/tmp/greeting.v2") $(cat "$r/tmp/greeting.dist.v2")"
    expect_eq "the edit still kept after --rollback, the newer version's .dist gone" "local no .dist" \
      "$(cat "$r/etc/minid/greeting") $(test -e "$r/etc/minid/greeting.dist" && echo .dist || echo no .dist)"
    expect_match "said so" "deploy: kept the local /etc/minid/greeting; the package's version is /etc/minid/greeting.dist" \
      "$(cat "$r/tmp/v2.err")"
    expect_eq "in the JSON" "['/etc/minid/greeting']" \
      "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["conffiles_kept"])' "$r/tmp/v2.json")"
  fi
  expect_true "the preview tells the same" grep -qF "$(grep -e 'took the' -e 'kept the' "$r/tmp/v2.err")" "$r/tmp/check.err"
  expect_eq "the preview's changes and JSON" "$(cat "$r/tmp/v2.json" | python3 -c 'import json,sys; print(json.load(sys.stdin)["conffiles_kept"])')
$([ "$edit_greeting" = 0 ] && echo '~ /etc/minid/greeting' || echo '+ /etc/minid/greeting.dist')" "$(python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
print(d["conffiles_kept"])
for c in d["changes"]:
    if c["path"].startswith("/etc/minid/greeting"):
        print(c["change"], c["path"])' "$r/tmp/check.json")"
  expect_match "the retried check passed on its second try" "deploy: checking health: .*
not yet
deploy: minid installed" "$(cat "$r/tmp/v1.log")"
  expect_eq "stop ran before the installer, the configuration decided after it, then start" \
    "deploy: stopping minid: /opt/pkg/minid/stop
deploy: installing minid from /opt/pkg/minid
$([ "$edit_greeting" = 0 ] && echo "deploy: took the package's new /etc/minid/greeting (the local one was unchanged)" ||
      echo "deploy: kept the local /etc/minid/greeting; the package's version is /etc/minid/greeting.dist")
deploy: starting minid: /opt/pkg/minid/start
deploy: checking health: /opt/pkg/minid/health
deploy: minid installed" "$(grep -v -e 'signature good' -e 'checksums good' "$r/tmp/v2.err" | sed 's/ (log .*//')"
  expect_eq "the failed start's output in the reason" "minid rolled back to 2.0: the start step failed (exit status 1):
minid: broken build" "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["reason"])' "$r/tmp/v3.json")"
  expect_eq "rolled back to a package that fails its check too" "rolled back True minid rolled back to 2.0, which fails its health check too: the health check failed (exit status 1):
health: minid does not answer" "$(python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
print(d["result"], d["rolled_back"], d["reason"])' "$r/tmp/v3again.json")"
  expect_eq "--rollback to a package that fails its check" "rolled back minid rolled back to 1.0, which fails its health check too: the health check failed (exit status 1):
health: minid does not answer" "$(python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
print(d["result"], d["reason"])' "$r/tmp/rollback.json")"
  expect_match "the log has the check's output and the message" "health: minid does not answer
deploy: minid rolled back to 1.0, which fails its health check too" "$(cat "$r/tmp/last.log")"
}

port=$((20000 + $$ % 20000))

case_ "a daemon updated on a host"
minid_packages "$tmp/glibc" "$port"
if need_sandbox; then
  status=0
  "$repo/scripts/sandbox" "$tmp/host" -- "$(update_script "$tmp/glibc" $((port + 1)) 0)" \
    >"$tmp/out" 2>"$tmp/err" || status=$?
  check_update "$tmp/host" $((port + 1)) 0
fi

case_ "a daemon updated on a BusyBox device, its greeting edited on both sides"
minid_packages "$tmp/static" $((port + 2)) -static
if need_sandbox; then
  status=0
  "$repo/scripts/sandbox" "$tmp/device" -- "
    mkdir /opt/bb && for a in \$(busybox --list); do ln -s /usr/bin/busybox /opt/bb/\$a; done
    ln -sf busybox /usr/bin/sh
    export PATH=/opt/bb
    $(update_script "$tmp/static" $((port + 3)) 1)" >"$tmp/out" 2>"$tmp/err" || status=$?
  check_update "$tmp/device" $((port + 3)) 1
fi

case_ "a failed script: its standard error in the log, its last lines in the message"
mkdir -p "$tmp/scr-stage/usr/share/scr"
echo data >"$tmp/scr-stage/usr/share/scr/data"
# 25 lines on standard error, one on standard output, then the status of a missing command.
printf '#!/bin/sh
for i in $(seq 1 25); do echo "err $i" >&2; done
echo out
exit 127
' >"$tmp/failing.sh"
"$mk" "$tmp/scr-stage" "$tmp/scr/scr" --installer "$installer" --install-sh "$tmp/failing.sh" --tar >/dev/null
if need_sandbox; then
  status=0
  "$repo/scripts/sandbox" "$tmp/scr-root" -- "
    '$deploy' --allow-unsigned '$tmp/scr/scr.tar.gz' >/dev/null 2>/tmp/err; echo \"status \$?\"
    cp \"\$(readlink -f /var/lib/deploy/log/scr.log)\" /tmp/log" >"$tmp/out" 2>"$tmp/err" || status=$?
  expect_eq "installed with errors ($(cat "$tmp/err"))" "status 2" "$(cat "$tmp/out")"
  expect_eq "the message ends with the script's last 20 lines" "deploy: scr: installed with errors:
[Error] exec /opt/pkg/scr/install.sh: exit status 127
$(seq 7 25 | sed 's/^/err /')
out" "$(sed -n '/installed with errors/,$p' "$tmp/scr-root/tmp/err")"
  expect_eq "every line of its standard error in the log" "$(seq 1 25 | sed 's/^/err /')" \
    "$(grep '^err ' "$tmp/scr-root/tmp/log")"
fi

case_ "stale code: a process left running a replaced program"
# appd is sleep; each version's copy differs by its last byte. Version 1's start step leaves
# its appd running, which nothing stops: the application's own process, after version 2 it is
# told; with --strict version 3 is rolled back for it.
printf '#!/bin/sh\n/usr/bin/appd 600 >/dev/null 2>&1 &\necho $! >/tmp/pid\n' >"$tmp/appd-start"
chmod 755 "$tmp/appd-start"
for v in 1 2 3; do
  mkdir -p "$tmp/st$v/usr/bin"
  cp /usr/bin/sleep "$tmp/st$v/usr/bin/appd"
  printf '%s' "$v" >>"$tmp/st$v/usr/bin/appd"
  start=()
  [ "$v" != 1 ] || start=(--start "$tmp/appd-start")
  "$mk" "$tmp/st$v" "$tmp/stp$v/appd" --installer "$installer" "${start[@]}" --tar >/dev/null
done
if need_sandbox; then
  status=0
  "$repo/scripts/sandbox" "$tmp/stale-root" -- "
    '$deploy' --allow-unsigned '$tmp/stp1/appd.tar.gz' >/dev/null 2>&1
    '$deploy' --allow-unsigned --json '$tmp/stp2/appd.tar.gz' >/tmp/v2.json 2>/tmp/v2.err; echo \"v2 \$?\"
    '$deploy' --allow-unsigned --strict --json '$tmp/stp3/appd.tar.gz' >/tmp/v3.json 2>/tmp/v3.err; echo \"v3 \$?\"
    '$deploy' --status appd --json >/tmp/status.json
    kill \$(cat /tmp/pid)" >"$tmp/out" 2>"$tmp/err" || status=$?
  r=$tmp/stale-root
  pid=$(cat "$r/tmp/pid")
  expect_eq "told, then rolled back with --strict ($(cat "$tmp/err"))" "v2 0
v3 4" "$(cat "$tmp/out")"
  expect_match "the line" "deploy: pid $pid \\(appd\\) still runs the replaced /usr/bin/appd" "$(cat "$r/tmp/v2.err")"
  expect_eq "in the JSON" "[{'pid': $pid, 'name': 'appd', 'path': '/usr/bin/appd'}]" \
    "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["stale_processes"])' "$r/tmp/v2.json")"
  expect_eq "in the status record" "[{'pid': $pid, 'name': 'appd', 'path': '/usr/bin/appd'}]" \
    "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["stale_processes"])' "$r/tmp/status.json")"
  expect_eq "the reason of the rollback" "appd rolled back to 0: processes run replaced code (--strict): pid $pid (appd) still runs the replaced /usr/bin/appd" \
    "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["reason"])' "$r/tmp/v3.json")"
fi

case_ "a stop step that does not end: its whole group killed at --stop-timeout"
printf '#!/bin/sh\nsleep 600 &\necho $! >/tmp/stop.child\nwait\n' >"$tmp/hanging-stop"
"$mk" "$tmp/st1" "$tmp/hs1/appd" --installer "$installer" --stop "$tmp/hanging-stop" --tar >/dev/null
"$mk" "$tmp/st2" "$tmp/hs2/appd" --installer "$installer" --stop "$tmp/hanging-stop" --tar >/dev/null
if need_sandbox; then
  status=0
  "$repo/scripts/sandbox" "$tmp/stop-root" -- "
    '$deploy' --allow-unsigned '$tmp/hs1/appd.tar.gz' >/dev/null 2>&1
    '$deploy' --allow-unsigned --stop-timeout 1 '$tmp/hs2/appd.tar.gz' >/dev/null 2>/tmp/err; echo \"v2 \$?\"
    kill -0 \$(cat /tmp/stop.child) 2>/dev/null && echo 'the stop step left its child' || echo 'nothing left'
    cat /tmp/err" >"$tmp/out" 2>"$tmp/err" || status=$?
  expect_eq "installed after the stop was ended ($(cat "$tmp/err"))" "v2 0
nothing left" "$(head -n 2 "$tmp/out")"
  expect_match "told" "deploy: appd: the stop step did not end within 1 s; going on" "$(cat "$tmp/out")"
fi

case_ "a rollback puts the host's configuration back as it was, without .dist files"
# Version 2 changes both files; the host edited b.conf. Its failing check rolls it back.
for v in 1 2; do
  mkdir -p "$tmp/cf$v/etc/cf"
  echo "a $v" >"$tmp/cf$v/etc/cf/a.conf"
  echo "b $v" >"$tmp/cf$v/etc/cf/b.conf"
done
printf '/etc/cf/a.conf\n/etc/cf/b.conf\n' >"$tmp/cf-back"
for v in 1 2; do
  "$mk" "$tmp/cf$v" "$tmp/cfp$v/cf" --installer "$installer" --back-list "$tmp/cf-back" --tar >/dev/null
done
if need_sandbox; then
  status=0
  "$repo/scripts/sandbox" "$tmp/cf-root" -- "
    '$deploy' --allow-unsigned '$tmp/cfp1/cf.tar.gz' >/dev/null 2>&1
    echo 'b local' >/etc/cf/b.conf
    '$deploy' --allow-unsigned --health 'echo bad; exit 1' --health-timeout 1 '$tmp/cfp2/cf.tar.gz' >/dev/null 2>&1
    echo \"v2 \$?\"; cat /etc/cf/a.conf /etc/cf/b.conf; ls /etc/cf" >"$tmp/out" 2>"$tmp/err" || status=$?
  expect_eq "rolled back, the files as the host had them ($(cat "$tmp/err"))" "v2 4
a 1
b local
a.conf
b.conf" "$(cat "$tmp/out")"
fi

finish
