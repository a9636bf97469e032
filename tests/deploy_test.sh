#!/usr/bin/env bash
# Tests of deploy, each run inside throwaway roots: an install, an update made with
# make-package --previous, a rollback; the refusals (status 3, nothing changed); the exit
# statuses for a run with errors (2) and a stopped run (1); the package directory closed to
# other users; and the whole path again with BusyBox as sh, tar, sha256sum and pidof. --check has
# tests of its own (deploy_preview_test.sh).
#
#   tests/deploy_test.sh INSTALLER DEPLOY
set -euo pipefail
source "$(dirname "$0")/lib.sh"
programs "$@"
needs signify-openbsd busybox

# Runs SCRIPT in a throwaway root whose upper layer is $tmp/$1 (over layer $2 when given);
# output in $tmp/out, $tmp/err, status in $status.
# Files and links a run left in upper layer $1 (directories and deploy's own records aside).
changed_files() { (cd "$tmp/$1" && find . ! -type d ! -path './var/lib/deploy/*' | sed 's|^\./||' | LC_ALL=C sort); }
# Log names with the time replaced by TIME.
logs_named() { sed -E 's|(/var/lib/deploy/log/[^ ]*-)[0-9]{8}T[0-9]{6}Z(-[0-9]+)?\.log|\1TIME.log|g'; }

# Keys: "release" is trusted on the machines, "other" is not.
"$mk" --keygen "$tmp/keys/release" >/dev/null
"$mk" --keygen "$tmp/keys/other" >/dev/null
trust="mkdir -p /etc/deploy/keys && cp '$tmp/keys/release.pub' /etc/deploy/keys/"

# Version 1: a program, a helper dropped in version 2, a configuration kept across updates,
# a sticky directory open to all. Version 2 changes the program and the configuration.
v1=$tmp/stage1 v2=$tmp/stage2
mkdir -p "$v1/usr/bin" "$v1/etc/app" "$v1/var/spool/app" "$v2/usr/bin" "$v2/etc/app" "$v2/var/spool/app"
chmod 1777 "$v1/var/spool/app" "$v2/var/spool/app"
printf '#!/bin/sh\necho v1\n' >"$v1/usr/bin/app"
printf '#!/bin/sh\necho v2\n' >"$v2/usr/bin/app"
printf '#!/bin/sh\necho helper\n' >"$v1/usr/bin/app-helper"
chmod 755 "$v1/usr/bin/"* "$v2/usr/bin/"*
echo 'level = 1' >"$v1/etc/app/app.conf"
echo 'level = 2' >"$v2/etc/app/app.conf"
echo /etc/app/app.conf >"$tmp/back_list"
common=(--installer "$installer" --back-list "$tmp/back_list" --sign "$tmp/keys/release.sec" --tar)
"$mk" "$v1" "$tmp/p1/app" "${common[@]}" >/dev/null
"$mk" "$v2" "$tmp/p2/app" "${common[@]}" --previous "$tmp/p1/app.tar.gz" >/dev/null
p1=$tmp/p1/app.tar.gz p2=$tmp/p2/app.tar.gz

case_ "usage"
for c in "" "--check" "--rollback" "--bogus x" "a.tar.gz b.tar.gz" "--dir relative x.tar.gz"; do
  read -r -a argv <<<"$c"
  status=0
  "$deploy" "${argv[@]}" >/dev/null 2>"$tmp/err" || status=$?
  case_ "usage: $c"
  expect_eq "exit status" 1 "$status"
  expect_match "message" "^(usage: deploy|deploy: (unknown option --bogus|--dir relative: must be an absolute path))" \
    "$(cat "$tmp/err")"
done

case_ "--help, and every option documented"
# The options each companion's usage names are in README.md and in its manual page.
for c in deploy:docs/deploy.8 progress:docs/progress.1 make-package:docs/make-package.1 sandbox:; do
  name=${c%%:*} man=${c#*:}
  status=0
  prog=$repo/scripts/$name
  [ "$name" != deploy ] || prog=$deploy
  "$prog" --help >"$tmp/out" 2>"$tmp/err" || status=$?
  expect_eq "$name --help: status 0, nothing on standard error" "0 " "$status $(cat "$tmp/err")"
  expect_match "$name --help: the usage on standard output" "^usage: " "$(cat "$tmp/out")"
  for o in $(grep -oE -- '--[a-z][a-z-]*' "$tmp/out" | sort -u); do
    expect_true "$name $o in README.md" grep -qE -- "$o([^a-z-]|\$)" "$repo/README.md"
    [ -z "$man" ] || expect_true "$name $o in $man" grep -qE -- "${o//-/\\\\-}([^a-z-]|\$)" "$repo/$man"
  done
done
# Every option deploy's --help names has a line of its own saying what it does.
"$deploy" --help >"$tmp/out"
for o in $(grep -oE -- '--[a-z][a-z-]*' "$tmp/out" | sort -u); do
  expect_true "deploy --help explains $o" grep -qE -- "^  $o( [A-Z_.]+)*( |\$).*[a-z]" "$tmp/out"
done

case_ "install, update, rollback"
if need_sandbox; then
  in_root sb1 "" "$trust
    '$deploy' '$p1'; echo \"v1 status \$?\"
    stat -c '%a %U' /opt/pkg/app; /usr/bin/app
    echo 'level = mine' >/etc/app/app.conf
    echo stray >/opt/pkg/app/usr/bin/stray
  "
  expect_eq "v1 ($(cat "$tmp/err"))" "deploy: signature good (key /etc/deploy/keys/release.pub)
deploy: checksums good (12 entries)
deploy: installing app from /opt/pkg/app (log /var/lib/deploy/log/app-TIME.log)
deploy: app installed
v1 status 0
700 root
v1" "$(logs_named <"$tmp/out")"
  expect_eq "log: the installer's output, then deploy's last line" "install complete!!!
deploy: app installed" "$(tail -n 2 "$tmp/sb1/var/lib/deploy/log/app.log")"
  in_root sb2 sb1 "
    '$deploy' '$p2' >/dev/null; echo \"v2 status \$?\"
    /usr/bin/app; cat /etc/app/app.conf
    ls /usr/bin/app-helper /opt/pkg/app/usr/bin/stray 2>&1 | sed 's/^ls: //'
    grep -c '^/usr/bin/app-helper\$' /usr/local/uninstall/app
    ls /opt/pkg; /opt/pkg/app.previous/usr/bin/app
  "
  # The dropped helper is removed once and named once; a file left in the old package
  # directory does not reach the new one.
  expect_eq "v2 ($(cat "$tmp/err"))" "v2 status 0
v2
level = mine
cannot access '/usr/bin/app-helper': No such file or directory
cannot access '/opt/pkg/app/usr/bin/stray': No such file or directory
1
app
app.previous
v1" "$(cat "$tmp/out")"
  # The kept copy is checked again: the file added to it in sb1 stops the first rollback.
  in_root sb3 sb2 "
    '$deploy' --rollback app 2>&1 | head -n 2; /usr/bin/app
    rm /opt/pkg/app.previous/usr/bin/stray
    '$deploy' --rollback app | tail -n 1; echo \"rollback status \$?\"
    /usr/bin/app; /usr/bin/app-helper; /opt/pkg/app.previous/usr/bin/app
    '$deploy' --rollback app >/dev/null; /usr/bin/app
  "
  expect_eq "rollback ($(cat "$tmp/err"))" "deploy: refused: the package's files do not match its checksum list:
> f 644 6 $(echo stray | sha256sum | cut -c1-64) usr/bin/stray
v2
deploy: app installed
rollback status 0
v1
helper
v2
v2" "$(cat "$tmp/out")"
  in_root sb4 "" "'$deploy' --rollback app; echo \"status \$?\""
  expect_eq "nothing to roll back to" "status 1" "$(cat "$tmp/out")"
  expect_eq "says why" "deploy: /opt/pkg/app.previous: no previous package to roll back to" "$(cat "$tmp/err")"
fi

# Damaged and foreign packages, each refused with status 3 over the installed v1, nothing changed.
mkdir -p "$tmp/bad"
# repack NAME COMMANDS: a copy of v2's tarball, changed by COMMANDS run in the unpacked tree.
repack() {
  rm -rf "$tmp/rp" && mkdir -p "$tmp/rp" && tar -xzf "$p2" -C "$tmp/rp"
  (cd "$tmp/rp/app" && eval "$2")
  tar_package "$tmp/bad/$1.tar.gz" "$tmp/rp" app
}
repack content 'echo "echo owned" >>usr/bin/app'
repack added 'echo x >usr/bin/extra'
repack setuid 'chmod 4755 usr/bin/app'
repack link 'ln -sf /tmp/evil usr/bin/app'
repack manifest 'echo "f 644 0 usr/bin/extra" >>MANIFEST'
repack unsigned 'rm MANIFEST.sig'
repack foreign 'signify-openbsd -S -s "$tmp/keys/other.sec" -m MANIFEST -x MANIFEST.sig'
repack headerless 'sed -i 1,3d MANIFEST; signify-openbsd -S -s "$tmp/keys/release.sec" -m MANIFEST -x MANIFEST.sig'
# A signed package renamed: it would install into another application's place.
rm -rf "$tmp/rn" && mkdir "$tmp/rn" && tar -xzf "$p2" -C "$tmp/rn" && mv "$tmp/rn/app" "$tmp/rn/ssh"
tar_package "$tmp/bad/renamed.tar.gz" "$tmp/rn" ssh
repack outside 'mkdir ../other && echo x >../other/f'
tar_package "$tmp/bad/outside.tar.gz" "$tmp/rp" app other
cp "$installer" "$tmp/arm-installer"
printf '\267' | dd of="$tmp/arm-installer" bs=1 seek=18 conv=notrunc status=none # EM_AARCH64
"$mk" "$v2" "$tmp/arm/app" --installer "$tmp/arm-installer" --sign "$tmp/keys/release.sec" --tar >/dev/null
cp "$tmp/arm/app.tar.gz" "$tmp/bad/arch.tar.gz"
# tarball | arguments | message (regular expression)
refusals=(
  "content||app/usr/bin/app does not match its MANIFEST"
  "added||app/usr/bin/extra does not match its MANIFEST"
  "setuid||app/usr/bin/app does not match its MANIFEST"
  "link||app/usr/bin/app does not match its MANIFEST"
  "manifest||no trusted key in /etc/deploy/keys verifies its signature"
  "unsigned||not signed \(no MANIFEST.sig\); --allow-unsigned accepts it"
  "unsigned|--allow-unsigned|app/usr/bin/extra does not match its MANIFEST"
  "foreign||no trusted key in /etc/deploy/keys verifies its signature"
  "foreign|--allow-unsigned|no trusted key in /etc/deploy/keys verifies its signature"
  "outside||other/ lies outside app/"
  "arch||built for arm64; this machine is $(uname -m)"
  "renamed||its MANIFEST is for application app, not ssh"
  "headerless||its signed MANIFEST names no application, version and architecture"
)
n=0
for c in "${refusals[@]}"; do
  IFS='|' read -r name args want <<<"$c"
  case_ "refused: $name $args"
  need_sandbox || break
  n=$((n + 1))
  [ "$name" != unsigned ] || [ "$args" != --allow-unsigned ] || repack unsigned 'rm MANIFEST.sig; echo x >usr/bin/extra'
  in_root "ref$n" sb1 "'$deploy' $args '$tmp/bad/$name.tar.gz'; echo \"status \$?\"; /usr/bin/app"
  expect_eq "status, v1 still in place" "status 3
v1" "$(tail -n 2 "$tmp/out")"
  expect_match "message" "^deploy: refused: .*$want" "$(tr '\n' ' ' <"$tmp/err")"
  expect_eq "no file changed" "" "$(changed_files "ref$n")"
done

case_ "unsigned, allowed"
if need_sandbox; then
  "$mk" "$v1" "$tmp/plain/app" --installer "$installer" --tar >/dev/null
  in_root unsigned "" "'$deploy' --allow-unsigned '$tmp/plain/app.tar.gz'; echo \"status \$?\""
  expect_eq "installed" "deploy: warning: $tmp/plain/app.tar.gz is not signed; installed because of --allow-unsigned
deploy: checksums good (11 entries)
deploy: installing app from /opt/pkg/app (log /var/lib/deploy/log/app-TIME.log)
deploy: app installed
status 0" "$(logs_named <"$tmp/out")"
fi

case_ "exit statuses of a run"
if need_sandbox; then
  # A directory where the package has a file: the run completes with "[Error] can't update".
  in_root st2 "" "$trust; mkdir -p /usr/bin/app-helper; '$deploy' '$p1'; echo \"status \$?\""
  expect_eq "completed with errors: 2" "status 2" "$(tail -n 1 "$tmp/out")"
  expect_eq "lists the error lines" "deploy: app: installed with errors:
[Error] can't update /opt/pkg/app/usr/bin/app-helper -> /usr/bin/app-helper" "$(cat "$tmp/err")"
  # A work directory owned by another user is moved aside, and the run says so.
  in_root st3 "" "$trust; mkdir -p /tmp/databack; chown 1000 /tmp/databack
    '$deploy' '$p1'; echo \"status \$?\""
  expect_eq "moved aside: 2" "status 2" "$(tail -n 1 "$tmp/out")"
  expect_match "names the move" "^deploy: app: installed with errors:
\[Error\] unsafe work directory /tmp/databack \(owned by another user\): moved to /tmp/databack\.unsafe-[0-9]{14}(-[A-Za-z0-9]+)?$" "$(cat "$tmp/err")"
  # An uninstall list that cannot be written: the installer stops before anything changes, and
  # the packages are put back as they were.
  in_root st1 sb1 "$trust; rm /usr/local/uninstall/app; mkdir /usr/local/uninstall/app
    '$deploy' '$p2' >/dev/null; echo \"status \$?\"; /opt/pkg/app/usr/bin/app; ls /opt/pkg"
  expect_eq "stopped: 1, v1 in place" "status 1
v1
app" "$(cat "$tmp/out")"
  expect_match "shows the fatal line" "^deploy: app: the installer stopped \(exit status 1\) before changing anything; app is as it was:
[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} .*/usr/local/uninstall/app" "$(cat "$tmp/err")"
fi

case_ "other users cannot reach the package"
if need_sandbox; then
  # What lies in the package directory is installed as root: a file dropped into the package's
  # own world-writable directory would be installed, set-user-ID bit and all, by the next run.
  in_root users sb1 "
    setpriv --reuid=1000 --regid=1000 --clear-groups sh -c 'echo x >/opt/pkg/app/var/spool/app/evil' 2>&1
    echo \"write status \$?\"
    chown 1000 /opt/pkg; '$deploy' '$p2'; echo \"deploy status \$?\"
  "
  expect_match "the write is refused" "Permission denied
write status [1-9]" "$(head -n 2 "$tmp/out")"
  # A package directory another user can write: that user could swap the package between its
  # check and its run.
  expect_eq "an unsafe package directory refused" "deploy status 1" "$(tail -n 1 "$tmp/out")"
  expect_eq "says why" "deploy: /opt/pkg: owned by uid 1000, not root; refusing to work there" "$(cat "$tmp/err")"
fi

# pack NAME VERSION STAGE COMMANDS [MAKE-PACKAGE OPTIONS...]: the signed tarball
# $tmp/pk/NAME/app.tar.gz of STAGE, its list headed by VERSION; COMMANDS run in the package
# directory first (files at the package root, such as "health", are added there).
pack() {
  local name=$1 version=$2 stage=$3 cmds=$4 d=$tmp/pk/$1
  shift 4
  rm -rf "$d" && mkdir -p "$d"
  "$mk" "$stage" "$d/app" --installer "$installer" --back-list "$tmp/back_list" "$@" >/dev/null
  (cd "$d/app" && eval "$cmds")
  "$deploy" --manifest "$d/app" --version "$version" >"$d/MANIFEST"
  mv "$d/MANIFEST" "$d/app/MANIFEST"
  signify-openbsd -S -s "$tmp/keys/release.sec" -m "$d/app/MANIFEST" -x "$d/app/MANIFEST.sig"
  tar_package "$d/app.tar.gz" "$d" app
}
printf '#!/bin/sh\n/usr/bin/app | grep -qx v2\n' >"$tmp/healthy"
printf '#!/bin/sh\necho sick; exit 3\n' >"$tmp/sick"
printf '#!/bin/sh\nkill -9 $PPID\n' >"$tmp/killer.sh"
chmod 755 "$tmp/healthy" "$tmp/sick" "$tmp/killer.sh"
pack q1 1.0 "$v1" ""
pack q2 2.0 "$v2" "cp '$tmp/healthy' health"
pack q3 3.0 "$v1" "cp '$tmp/sick' health"
pack q4 4.0 "$v1" "" --install-sh "$tmp/killer.sh"
q1=$tmp/pk/q1/app.tar.gz q2=$tmp/pk/q2/app.tar.gz q3=$tmp/pk/q3/app.tar.gz q4=$tmp/pk/q4/app.tar.gz

case_ "--manifest: the header"
expect_eq "application, version, architecture" "app app
version 1.0
arch $(dpkg --print-architecture)" "$(head -n 3 "$tmp/pk/q1/app/MANIFEST")"
status=0
"$deploy" --manifest "$tmp/pk/q1/app" --version '1 0' >/dev/null 2>"$tmp/err" || status=$?
expect_eq "a bad version: status" 1 "$status"
expect_eq "says why" "deploy: --version 1 0: only letters, digits and .+~:_- are allowed" "$(cat "$tmp/err")"

case_ "one deploy at a time"
if need_sandbox; then
  # The host lock held by another deploy: --wait 1 gives up, a longer wait gets through. The
  # installer's run lock held by another run: nothing is swapped.
  # held LOCK N: another process holds LOCK from the moment this returns (looked at for up to
  # 10 s, however slowly the holder starts) until "release N".
  in_root lock sb1 "$trust
    held() {
      mkfifo /tmp/release\$2
      flock \"\$1\" sh -c \"read x </tmp/release\$2\" & until=\$((\$(date +%s) + 10))
      while flock -n \"\$1\" true && [ \$(date +%s) -lt \$until ]; do sleep 0.05; done
    }
    release() { echo >/tmp/release\$1; }
    held /var/lib/deploy/lock 1
    '$deploy' --wait 1 '$p2'; echo \"busy status \$?\"
    '$deploy' --wait 20 '$p2' >/dev/null & d=\$!
    release 1; wait \$d; echo \"waited status \$?\"; /usr/bin/app
    held /tmp/databack/lock 2
    '$deploy' --wait 1 '$p1' >/dev/null; echo \"run lock status \$?\"
    release 2
    /usr/bin/app; /opt/pkg/app/usr/bin/app; /opt/pkg/app.previous/usr/bin/app
  "
  expect_eq "statuses and versions" "busy status 1
waited status 0
v2
run lock status 1
v2
v2
v1" "$(cat "$tmp/out")"
  expect_eq "says why" "deploy: another deploy is in progress
deploy: another installer run is in progress (/tmp/databack/lock)" "$(cat "$tmp/err")"
fi

case_ "the same package again"
if need_sandbox; then
  in_root same sb2 "$trust; touch /tmp/mark
    '$deploy' '$p2'; echo \"status \$?\"
    find /opt/pkg /usr /etc -newer /tmp/mark ! -type d
    /opt/pkg/app.previous/usr/bin/app
    '$deploy' --force '$p2' | tail -n 1; echo \"forced status \$?\"
    /opt/pkg/app.previous/usr/bin/app; ls /opt/pkg
    find /usr/local/version/app -newer /tmp/mark
  "
  # Unchanged: nothing installed, nothing swapped; --force runs the installer of the same
  # package again and keeps the previous one.
  expect_eq "unchanged, then forced ($(cat "$tmp/err"))" "deploy: signature good (key /etc/deploy/keys/release.pub)
deploy: checksums good (12 entries)
deploy: app 0 unchanged
status 0
v1
deploy: app installed
forced status 0
v1
app
app.previous
/usr/local/version/app" "$(cat "$tmp/out")"
fi

case_ "health check, rollback, status"
if need_sandbox; then
  # One root, one layer (the store's hard links are then real ones): 1.0, then 2.0 with a
  # passing health check, then failures that each roll back to 2.0.
  in_root health "" "$trust
    st() { echo \"\$1 \$2\"; '$deploy' --status app --json; }
    '$deploy' '$q1' >/dev/null; st q1 \$?
    '$deploy' '$q2' >/tmp/q2.out; st q2 \$?
    stat -c '%i %h' /opt/pkg/app/installer /opt/pkg/app.previous/installer >/tmp/inodes
    stat -c '%i %h' /opt/pkg/app/usr/bin/app /opt/pkg/app.previous/usr/bin/app >>/tmp/inodes
    '$deploy' '$q2' >/dev/null; st same \$?
    '$deploy' --health-timeout 1 '$q3' >/dev/null 2>/tmp/q3.err; st q3 \$?; /usr/bin/app
    '$deploy' --allow-downgrade --health 'exit 5' --health-timeout 1 '$p1' >/dev/null 2>/tmp/cmd.err; st cmd \$?
    '$deploy' --allow-downgrade --health 'sleep 30' --health-timeout 1 '$p1' >/dev/null 2>/tmp/slow.err; st slow \$?
    '$deploy' '$q4' >/dev/null 2>/tmp/q4.err; st q4 \$?; /usr/bin/app
    rm /usr/bin/app-helper; mkdir /usr/bin/app-helper
    '$deploy' --allow-downgrade --strict '$p1' >/dev/null 2>/tmp/strict.err; st strict \$?
    rmdir /usr/bin/app-helper
    '$deploy' --allow-unsigned '$tmp/bad/unsigned.tar.gz' >/dev/null 2>&1; st refused \$?
    /usr/bin/app; /opt/pkg/app.previous/usr/bin/app
    '$deploy' --status >/tmp/status.txt; '$deploy' --status --json >/tmp/status.json
    ls /var/lib/deploy/log >/tmp/logs; ls -A /opt/pkg
  "
  expect_eq "sandbox status ($(cat "$tmp/err"))" 0 "$status"
  root=$tmp/health.root
  r=$tmp/health
  # Each step: its exit status, then the record as --status --json gives it.
  summary=$(python3 -c '
import json, sys
lines = open(sys.argv[1]).read().splitlines()
out = []
for i, line in enumerate(lines):
    if line.startswith("{"):
        d = json.loads(line)
        out.append("%s: %s %s %s | %s" % (lines[i - 1], d["result"], d["version"], d["previous_version"], d["message"]))
    elif not line.startswith(("q", "same", "cmd", "slow", "strict", "refused")):
        out.append(line)
print("\n".join(out))' "$tmp/out")
  expect_eq "steps: status, result, version, previous version, message" "q1 0: installed 1.0 None | deploy: app installed
q2 0: installed 2.0 1.0 | deploy: app installed
same 0: unchanged 2.0 1.0 | deploy: app 2.0 unchanged
q3 4: rolled back 2.0 1.0 | deploy: app rolled back to 2.0: the health check failed (exit status 3)
v2
cmd 4: rolled back 2.0 1.0 | deploy: app rolled back to 2.0: the health check failed (exit status 5)
slow 4: rolled back 2.0 1.0 | deploy: app rolled back to 2.0: the health check did not end within 1 s
q4 4: rolled back 2.0 1.0 | deploy: app rolled back to 2.0: the installer stopped (exit status 137): killed by signal 9
v2
strict 4: rolled back 2.0 1.0 | deploy: app rolled back to 2.0: the run printed error lines (--strict): [Error] can't update /opt/pkg/app/usr/bin/app-helper -> /usr/bin/app-helper
refused 3: refused 2.0 1.0 | deploy: refused: $tmp/bad/unsigned.tar.gz: app/usr/bin/extra does not match its MANIFEST
v2
v1
app
app.previous" "$summary"
  expect_match "the package's health check ran" "deploy: checking health: /opt/pkg/app/health
deploy: app installed" "$(cat "$r/tmp/q2.out" 2>/dev/null || cat "$root/tmp/q2.out")"
  expect_eq "rolling back says why first" "deploy: app: the health check failed (exit status 3); rolling back" \
    "$(head -n 1 "$r/tmp/q3.err")"
  expect_eq "unchanged files are hard links, changed ones are not" "$(sed -n 1p "$r/tmp/inodes" | cut -d' ' -f1) 2
$(sed -n 1p "$r/tmp/inodes" | cut -d' ' -f1) 2" "$(sed -n 1,2p "$r/tmp/inodes")"
  expect_true "a changed file is a copy of its own" \
    test "$(sed -n 3p "$r/tmp/inodes" | cut -d' ' -f1)" != "$(sed -n 4p "$r/tmp/inodes" | cut -d' ' -f1)"
  expect_eq "--status --json: every application" "app" \
    "$(python3 -c 'import json,sys; print(" ".join(a["app"] for a in json.load(open(sys.argv[1]))["apps"]))' "$r/tmp/status.json")"
  expect_match "--status: text" "^app 2.0: refused at [0-9-]{10}T[0-9:]{8}Z \(previous: 1.0\)
  deploy: refused: .*: app/usr/bin/extra does not match its MANIFEST
  log /var/lib/deploy/log/app-[0-9]{8}T[0-9]{6}Z(-[0-9]+)?\.log$" "$(cat "$r/tmp/status.txt")"
  # The unchanged run ("same") is a line in app-unchanged.log.
  expect_eq "the last 5 logs kept, the unchanged runs' log, and the latest by name" 7 "$(wc -l <"$r/tmp/logs")"
  expect_eq "the latest log is the last deploy's" "deploy: refused: $tmp/bad/unsigned.tar.gz: app/usr/bin/extra does not match its MANIFEST" \
    "$(head -n 1 "$r/var/lib/deploy/log/$(readlink "$r/var/lib/deploy/log/app.log")")"
  expect_eq "state closed to others" "700 root" "$(stat -c '%a %U' "$r/var/lib/deploy")"
  # A first install has nothing to roll back to: it is removed again.
  in_root nohealth "" "$trust; '$deploy' --health-timeout 1 '$q3'; echo \"status \$?\"
    ls /usr/bin/app /opt/pkg/app /usr/local/uninstall/app /usr/local/version/app 2>&1 | sed 's/^ls: //'
    grep -x 'result=rolled back' /var/lib/deploy/status/app"
  expect_eq "nothing to roll back to: removed again" "status 4
cannot access '/usr/bin/app': No such file or directory
cannot access '/opt/pkg/app': No such file or directory
cannot access '/usr/local/uninstall/app': No such file or directory
cannot access '/usr/local/version/app': No such file or directory
result=rolled back" "$(tail -n 6 "$tmp/out")"
  expect_eq "says so, with the check's output" "deploy: app: the health check failed (exit status 3); there is nothing to roll back to: removing it again
deploy: app rolled back to nothing (removed again): the health check failed (exit status 3):
sick" \
    "$(cat "$tmp/err")"
fi

case_ "a killed deploy"
if need_sandbox; then
  # Killed outright during its health check, a deploy leaves its work area; the next one
  # removes it and the leftovers of older deploys (.APP.XXXXXX). Stopped by a signal, it
  # removes its own.
  in_root killed sb1 "$trust; $wait_for_sh
    '$deploy' --health 'sleep 30' '$p2' >/dev/null & d=\$!
    wait_for 25 grep -q \"'checking health'\" /var/lib/deploy/log/app.log 2>/dev/null
    kill -9 \$d; ls -A /opt/pkg | sed 's/\.deploy\......./.deploy.XXXXXX/'
    mkdir /opt/pkg/.app.abcdef
    '$deploy' '$p1' >/dev/null; echo \"next status \$?\"; ls -A /opt/pkg
    '$deploy' --health 'sleep 30' '$p2' >/dev/null & d=\$!
    wait_for 25 grep -q \"'checking health'\" /var/lib/deploy/log/app.log 2>/dev/null
    kill -TERM \$d; wait \$d; echo \"terminated status \$?\"; ls -A /opt/pkg
  "
  expect_eq "leftovers ($(cat "$tmp/err"))" ".deploy.XXXXXX
app
app.previous
next status 0
app
app.previous
terminated status 130
app
app.previous" "$(cat "$tmp/out")"
fi

case_ "trusted keys and the directories deploy uses"
if need_sandbox; then
  # An evil package signed with a key of user 1000's.
  mkdir -p "$tmp/evil/etc/cron.d"
  echo '* * * * * root sh -c id' >"$tmp/evil/etc/cron.d/x"
  "$mk" "$tmp/evil" "$tmp/evilpkg/app" --installer "$installer" --sign "$tmp/keys/other.sec" --tar >/dev/null
  as_user="setpriv --reuid 1000 --regid 1000 --clear-groups"
  in_root trust sb1 "$trust
    chgrp 1000 /etc/deploy/keys; chmod 775 /etc/deploy/keys
    cp '$tmp/keys/other.pub' /tmp/other.pub; chmod 644 /tmp/other.pub
    $as_user sh -c 'cat /tmp/other.pub >/etc/deploy/keys/other.pub'
    '$deploy' '$tmp/evilpkg/app.tar.gz'; echo \"group-writable status \$?\"
    chgrp 0 /etc/deploy/keys; chmod 755 /etc/deploy/keys
    '$deploy' '$tmp/evilpkg/app.tar.gz'; echo \"user's key status \$?\"
    rm /etc/deploy/keys/other.pub; chmod 664 /etc/deploy/keys/release.pub
    '$deploy' '$p2'; echo \"writable key status \$?\"
    ls /etc/cron.d/x 2>&1 | sed 's/^ls: //'; /usr/bin/app
  "
  expect_eq "statuses ($(cat "$tmp/err"))" "group-writable status 1
user's key status 1
writable key status 1
cannot access '/etc/cron.d/x': No such file or directory
v1" "$(cat "$tmp/out")"
  expect_eq "each names the path" "deploy: /etc/deploy/keys: writable by group or others (mode 775); refusing to work there
deploy: /etc/deploy/keys/other.pub: owned by uid 1000, not root; refusing to trust it
deploy: /etc/deploy/keys/release.pub: writable by group or others (mode 664); refusing to trust it" "$(cat "$tmp/err")"
  # Links planted by user 1000 in directories it may write: /var/log/deploy (deploy does not use
  # it) and /var/lib/deploy, before the first deploy.
  in_root dirs "" "$trust; mkdir -p /etc/ssl/private; chmod 710 /etc/ssl/private
    chgrp 1000 /var/log /var/lib; chmod 775 /var/log /var/lib
    $as_user ln -s /etc/ssl/private /var/log/deploy
    $as_user ln -s /etc/ssl/private /var/lib/deploy
    '$deploy' '$p1'; echo \"status \$?\"
    stat -c %a /etc/ssl/private; ls /etc/ssl/private
  "
  expect_eq "statuses" "status 1
710" "$(cat "$tmp/out")"
  expect_eq "names the unsafe directory" "deploy: /var/lib: writable by group or others (mode 775); refusing to work there" \
    "$(cat "$tmp/err")"
fi

case_ "BusyBox"
if need_sandbox; then
  # BusyBox is sh (the scripts' #!/bin/sh too) and every command it has, tar, sha256sum and
  # pidof among them, first in PATH. The installer finds tar and pidof through PATH.
  printf 'appd\n' >"$tmp/kill_list"
  "$mk" "$v2" "$tmp/bbpkg/app" "${common[@]}" --kill-list "$tmp/kill_list" >/dev/null
  in_root bb "" "$trust; $wait_for_sh; '$deploy' '$p1' >/dev/null
    mkdir /opt/bb && for a in \$(busybox --list); do ln -s /usr/bin/busybox /opt/bb/\$a; done
    ln -sf busybox /usr/bin/sh
    export PATH=/opt/bb:\$PATH
    echo \"\$(command -v tar) \$(command -v sha256sum) \$(command -v pidof) \$(readlink /bin/sh)\"
    cp /usr/bin/sleep /tmp/appd && /tmp/appd 600 &
    wait_for pidof appd >/dev/null
    /usr/bin/app
    echo 'level = local' >/etc/app/app.conf
    '$deploy' '$tmp/bbpkg/app.tar.gz' >/tmp/deploy.out 2>&1 &
    '$repo/scripts/progress' --new --pid \$! app | tail -n 1
    wait \$!; echo \"deploy status \$?\"; cat /tmp/deploy.out >&2
    /usr/bin/app; cat /etc/app/app.conf
    pidof appd || echo 'appd killed'
    '$deploy' --check '$p1' 2>&1 | grep -e '^~ /usr/bin/app\$' -e '^deploy: app installed'
  "
  expect_eq "BusyBox ($(cat "$tmp/err"))" "/opt/bb/tar /opt/bb/sha256sum /opt/bb/pidof busybox
v1
7/7 update sys app, complete
deploy status 0
v2
level = local
appd killed
deploy: app installed
~ /usr/bin/app" "$(cat "$tmp/out")"
  # 7 files: 2 staged, the installer, 4 at the package root. "level = local" is the host's edit
  # of v1's configuration brought back by BusyBox tar over v2's "level = 2". This needs the installer's restore
  # to say -j: BusyBox tar does not guess the compression ("tar -xf" fails with "short read").
fi

case_ "BusyBox alone: the lock without flock, health, rollback, status"
if need_sandbox; then
  # Nothing but BusyBox in PATH: no flock, no signify, no sha256sum, none of which deploy needs;
  # a lock file left behind stops nothing. The health check of q2 holds its deploy (and the
  # lock) until /tmp/go exists (at most 30 s).
  in_root bb2 "" "$trust
    mkdir /opt/bb && for a in \$(busybox --list); do ln -s /usr/bin/busybox /opt/bb/\$a; done
    ln -sf busybox /usr/bin/sh
    export PATH=/opt/bb
    command -v flock || echo 'no flock'
    command -v signify-openbsd || echo 'no signify'
    mkdir -m 700 /var/lib/deploy && touch /var/lib/deploy/lock
    '$deploy' '$q1' >/dev/null; echo \"q1 \$?\"
    '$deploy' --health 'end=\$((\$(date +%s) + 30)); while [ ! -e /tmp/go ] && [ \$(date +%s) -lt \$end ]; do sleep 0.1; done' '$q2' >/dev/null &
    # until it checks health (looked at for up to 10 s)
    until=\$((\$(date +%s) + 10))
    while ! grep -q 'checking health' /var/lib/deploy/log/app.log 2>/dev/null && [ \$(date +%s) -lt \$until ]; do sleep 0.05; done
    '$deploy' --wait 0 '$p1'; echo \"second \$?\"
    touch /tmp/go; wait \$!; echo \"q2 \$?\"
    '$deploy' --health-timeout 1 '$q3' >/dev/null 2>&1; echo \"q3 \$?\"; /usr/bin/app
    stat -c %i /opt/pkg/app/installer /opt/pkg/app.previous/installer | uniq | wc -l
    '$deploy' --status app; ls /var/lib/deploy
  "
  expect_eq "runs ($(cat "$tmp/err"))" "no flock
no signify
q1 0
second 1
q2 0
q3 4
v2
1" "$(head -n 8 "$tmp/out")"
  expect_eq "the second deploy waited no longer" "deploy: another deploy is in progress" "$(cat "$tmp/err")"
  expect_match "status" "^app 2.0: rolled back at .* \(previous: 1.0\)
  deploy: app rolled back to 2.0: the health check failed \(exit status 3\)" "$(tail -n 6 "$tmp/out" | head -n 2)"
  expect_eq "the lock is the file, nothing else" "lock
log
status" "$(tail -n 3 "$tmp/out")"
fi

case_ "the bar on a terminal"
if need_sandbox; then
  in_root tty sb1 "$trust; COLUMNS=60 script -qec \"'$deploy' '$p2'\" /dev/null"
  expect_match "drawn by deploy ($(cat "$tmp/err"))" $'\r''\[#+\] 100% [0-9]+/[0-9]+ update sys app, complete' "$(cat "$tmp/out")"
  expect_match "then deploy's last line" "deploy: app installed"$'\r'"?$" "$(cat "$tmp/out")"
fi

finish
