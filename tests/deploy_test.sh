#!/usr/bin/env bash
# Tests of scripts/deploy, each run inside throwaway roots: an install, an update made with
# make-package --previous, a rollback; the refusals (status 3, nothing changed); the exit
# statuses for a run with errors (2) and a stopped run (1); the package directory closed to
# other users; --check; and the whole path again with BusyBox as sh, tar, sha256sum and pidof.
#
#   tests/deploy_test.sh INSTALLER
set -euo pipefail
source "$(dirname "$0")/lib.sh"
installer=$(realpath "${1:?usage: $0 INSTALLER}")
mk=$repo/scripts/make-package
deploy=$repo/scripts/deploy
"$repo/scripts/deps" signify-openbsd busybox >/dev/null

# Runs SCRIPT in a throwaway root whose upper layer is $tmp/$1 (over layer $2 when given);
# output in $tmp/out, $tmp/err, status in $status.
in_root() {
  local upper=$1 lower=$2 script=$3
  status=0
  if [ -n "$lower" ]; then
    "$repo/scripts/sandbox" "$tmp/$upper" "$tmp/$lower" -- "$script" >"$tmp/out" 2>"$tmp/err" || status=$?
  else
    "$repo/scripts/sandbox" "$tmp/$upper" -- "$script" >"$tmp/out" 2>"$tmp/err" || status=$?
  fi
}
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
> f 644 $(echo stray | sha256sum | cut -c1-64) usr/bin/stray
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
  tar -czf "$tmp/bad/$1.tar.gz" -C "$tmp/rp" app
}
repack content 'echo "echo owned" >>usr/bin/app'
repack added 'echo x >usr/bin/extra'
repack setuid 'chmod 4755 usr/bin/app'
repack link 'ln -sf /tmp/evil usr/bin/app'
repack manifest 'echo "f 644 0 usr/bin/extra" >>MANIFEST'
repack unsigned 'rm MANIFEST.sig'
repack foreign 'signify-openbsd -S -s "$tmp/keys/other.sec" -m MANIFEST -x MANIFEST.sig'
(cd "$tmp/rp" && mkdir other && echo x >other/f && tar -czf "$tmp/bad/outside.tar.gz" app other)
cp "$installer" "$tmp/arm-installer"
printf '\267' | dd of="$tmp/arm-installer" bs=1 seek=18 conv=notrunc status=none # EM_AARCH64
"$mk" "$v2" "$tmp/arm/app" --installer "$tmp/arm-installer" --sign "$tmp/keys/release.sec" --tar >/dev/null
cp "$tmp/arm/app.tar.gz" "$tmp/bad/arch.tar.gz"
# tarball | arguments | message (regular expression)
refusals=(
  "content||do not match its checksum list:.*< f 755 [0-9a-f]+ usr/bin/app.*> f 755 [0-9a-f]+ usr/bin/app"
  "added||> f 644 [0-9a-f]+ usr/bin/extra"
  "setuid||> f 4755 [0-9a-f]+ usr/bin/app"
  "link||> l - [0-9a-f]+ usr/bin/app"
  "manifest||no trusted key in /etc/deploy/keys verifies its signature"
  "unsigned||not signed \(no MANIFEST.sig\); --allow-unsigned accepts it"
  "unsigned|--allow-unsigned|do not match its checksum list"
  "foreign||no trusted key in /etc/deploy/keys verifies its signature"
  "foreign|--allow-unsigned|no trusted key in /etc/deploy/keys verifies its signature"
  "outside||other/ lies outside app/"
  "arch||built for arm64; this machine is $(uname -m)"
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
  # A work directory owned by another user: the installer stops before anything changes.
  in_root st1 "" "$trust; mkdir -p /tmp/databack; chown 1000 /tmp/databack
    '$deploy' '$p1'; echo \"status \$?\""
  expect_eq "stopped: 1" "status 1" "$(tail -n 1 "$tmp/out")"
  expect_match "shows the fatal line" "^deploy: app: the installer stopped \(exit status 1\) before changing anything; app is as it was:
[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} .*/tmp/databack" "$(cat "$tmp/err")"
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

case_ "--check"
if need_sandbox; then
  # In a root of one layer: with the check's own overlay, the kernel stacks no more than two.
  in_root check "" "$trust; '$deploy' '$p1' >/dev/null; touch /tmp/mark
    '$deploy' --check '$p2'; echo \"status \$?\"; /usr/bin/app; ls /opt/pkg
    find /etc /opt /usr/bin /usr/local /var/log -newer /tmp/mark >&2"
  out=$(cat "$tmp/out")
  expect_eq "status, system untouched ($(cat "$tmp/err"))" "status 0
v1
app" "$(tail -n 3 <<<"$out")"
  expect_match "what would change" "== what the run would change
(.*
)?changed /etc/app/app.conf
(.*
)?added /opt/pkg/app.previous
(.*
)?removed /usr/bin/app-helper
(.*
)?changed /usr/local/uninstall/app
(.*
)?== the run's messages
.*clean /usr/bin/app-helper .*install complete!!!.*
== deploy
.*deploy: app installed" "$out"
  expect_eq "nothing changed" "" "$(cat "$tmp/err")"
  in_root check3 "" "$trust; '$deploy' --check '$tmp/bad/content.tar.gz'; echo \"status \$?\""
  expect_eq "a refusal inside: 3" "status 3" "$(tail -n 1 "$tmp/out")"
  expect_match "says why" "do not match its checksum list" "$(cat "$tmp/out")"
fi

case_ "BusyBox"
if need_sandbox; then
  # BusyBox is sh (the scripts' #!/bin/sh too) and every command it has, tar, sha256sum and
  # pidof among them, first in PATH. The installer finds tar and pidof through PATH.
  printf 'appd\n' >"$tmp/kill_list"
  "$mk" "$v2" "$tmp/bbpkg/app" "${common[@]}" --kill-list "$tmp/kill_list" >/dev/null
  in_root bb "" "$trust; '$deploy' '$p1' >/dev/null
    mkdir /opt/bb && for a in \$(busybox --list); do ln -s /usr/bin/busybox /opt/bb/\$a; done
    ln -sf busybox /usr/bin/sh
    export PATH=/opt/bb:\$PATH
    echo \"\$(command -v tar) \$(command -v sha256sum) \$(command -v pidof) \$(readlink /bin/sh)\"
    cp /usr/bin/sleep /tmp/appd && /tmp/appd 600 &
    sleep 0.2
    /usr/bin/app
    '$deploy' '$tmp/bbpkg/app.tar.gz' >/tmp/deploy.out 2>&1 &
    '$repo/scripts/progress' --new --pid \$! app | tail -n 1
    wait \$!; echo \"deploy status \$?\"; cat /tmp/deploy.out >&2
    /usr/bin/app; cat /etc/app/app.conf
    pidof appd || echo 'appd killed'
    '$deploy' --check '$p1' | grep -e '^changed /usr/bin/app\$' -e '^deploy: app installed' | uniq
  "
  expect_eq "BusyBox ($(cat "$tmp/err"))" "/opt/bb/tar /opt/bb/sha256sum /opt/bb/pidof busybox
v1
7/7 update sys app, complete
deploy status 0
v2
level = 1
appd killed
changed /usr/bin/app
deploy: app installed" "$(cat "$tmp/out")"
  # 7 files: 2 staged, the installer, 4 at the package root. "level = 1" is the configuration
  # of v1 brought back by BusyBox tar over v2's "level = 2". This needs the installer's restore
  # to say -j: BusyBox tar does not guess the compression ("tar -xf" fails with "short read").
fi

finish
