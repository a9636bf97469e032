#!/usr/bin/env bash
# Tests of deploy --check, each inside a throwaway root that stands for the machine: the exact
# preview of an update, --diff, messages that are this preview's own, the refusal to run
# unsealed, attacks on the machine and on the caller (its keyring, its terminal, its descriptors)
# from a post-install script in the previewed package, and the same preview with BusyBox as sh
# and every command it has.
#
#   tests/deploy_preview_test.sh INSTALLER DEPLOY
set -euo pipefail
source "$(dirname "$0")/lib.sh"
programs "$@"
needs signify-openbsd busybox bubblewrap strace keyutils
# What changed on the machine (in upper layer $1) after SCRIPT touched /tmp/mark, /tmp aside.
changed_since_mark() {
  (cd "$tmp/$1" && find . -cnewer tmp/mark ! -path ./tmp ! -path './tmp/*' | LC_ALL=C sort)
}

"$mk" --keygen "$tmp/keys/release" >/dev/null
trust="mkdir -p /etc/deploy/keys && cp '$tmp/keys/release.pub' /etc/deploy/keys/"

# Version 1, installed; version 2 changes a program, a link's text and (through its post-install
# script) a mode and an owner, adds a file, a link and a binary, drops a helper, and ships a
# configuration that the kept local one replaces again, so that it ends identical.
v1=$tmp/stage1 v2=$tmp/stage2
mkdir -p "$v1/usr/bin" "$v1/etc/app" "$v2/usr/bin" "$v2/etc/app" "$v2/usr/lib/app"
printf '#!/bin/sh\necho v1\n' >"$v1/usr/bin/app"
printf '#!/bin/sh\necho v2\n' >"$v2/usr/bin/app"
printf '#!/bin/sh\necho helper\n' >"$v1/usr/bin/app-helper"
chmod 755 "$v1/usr/bin/"* "$v2/usr/bin/"*
ln -s app "$v1/usr/bin/app-current"
ln -s app-v2 "$v2/usr/bin/app-current"
ln -s app "$v2/usr/bin/app-alias"
echo 'level = 1' >"$v1/etc/app/app.conf"
echo 'level = 2' >"$v2/etc/app/app.conf"
echo secret >"$v1/etc/app/key"
echo secret >"$v2/etc/app/key"
printf 'one\ntwo\n' >"$v2/etc/app/new.conf"
printf 'bin\000ary\n' >"$v2/usr/lib/app/blob"
echo /etc/app/app.conf >"$tmp/back_list"
printf '#!/bin/sh\nchmod 600 /etc/app/key\nchown 1000:1000 /etc/app\n' >"$tmp/install.sh"
chmod 755 "$tmp/install.sh"
common=(--installer "$installer" --back-list "$tmp/back_list" --sign "$tmp/keys/release.sec" --tar)
"$mk" "$v1" "$tmp/p1/app" "${common[@]}" >/dev/null
p1=$tmp/p1/app.tar.gz p2=$tmp/p2/app.tar.gz
"$mk" "$v2" "$tmp/p2/app" "${common[@]}" --install-sh "$tmp/install.sh" --previous "$p1" >/dev/null
# app.conf, which the host never changed, takes the new package's version.
preview="m /etc/app
~ /etc/app/app.conf
m /etc/app/key
+ /etc/app/new.conf
~ /usr/bin/app
+ /usr/bin/app-alias -> app
~ /usr/bin/app-current -> app-v2
- /usr/bin/app-helper
+ /usr/lib/app
+ /usr/lib/app/blob
~ /usr/local/uninstall/app"

case_ "the preview of an update"
if need_sandbox; then
  # The store (/opt/pkg, or --dir), deploy's own records (/var/lib/deploy) and the installer's
  # work files in the private /tmp are left out. Afterwards the machine is as before.
  in_root update "$trust; '$deploy' '$p1' >/dev/null; touch /tmp/mark
    '$deploy' --check '$p2'; echo \"status \$?\"
    /usr/bin/app; ls /opt/pkg; stat -c '%a %U' /etc/app/key /etc/app"
  expect_eq "lines ($(cat "$tmp/err"))" "$preview
status 0
v1
app
644 root
755 root" "$(cat "$tmp/out")"
  expect_eq "the machine untouched" "" "$(changed_since_mark update)"
  expect_match "this run's messages on standard error" "^deploy: signature good .*
deploy: app installed
deploy: --check: the installer's messages \(logged in the throwaway root only\):
.*clean /usr/bin/app-helper .*exec /opt/pkg/app/install.sh.*install complete!!!$" "$(cat "$tmp/err")"

  in_root diff "$trust; '$deploy' --dir /srv/store '$p1' >/dev/null
    '$deploy' --check --diff --dir /srv/store/ '$p2' 2>/dev/null; echo \"status \$?\""
  out=$(cat "$tmp/out")
  expect_eq "--dir: its store left out, the lines first" "$preview" "$(head -n 11 <<<"$out")"
  expect_eq "unified diffs of the text files" "--- a/etc/app/app.conf
+++ b/etc/app/app.conf
@@ -1 +1 @@
-level = 1
+level = 2
--- a/etc/app/new.conf
+++ b/etc/app/new.conf
@@ -0,0 +1,2 @@
+one
+two
--- a/usr/bin/app
+++ b/usr/bin/app
@@ -1,2 +1,2 @@
 #!/bin/sh
-echo v1
+echo v2" "$(sed -n '12,$p' <<<"$out" | sed -n '1,/^+echo v2$/p')"
  expect_eq "no diff of the binary" "" "$(grep -e '^--- a/usr/lib/app/blob' <<<"$out" || true)"
  expect_eq "status" "status 0" "$(tail -n 1 <<<"$out")"
fi

case_ "messages are this preview's own"
if need_sandbox; then
  # After a real run, a refused preview says why, and shows nothing of that run's log.
  tar -xzf "$p2" -C "$tmp" && echo 'echo owned' >>"$tmp/app/usr/bin/app"
  tar_package "$tmp/tampered.tar.gz" "$tmp" app
  in_root refused "$trust; '$deploy' '$p1' >/dev/null
    '$deploy' --check '$tmp/tampered.tar.gz'; echo \"status \$?\""
  expect_eq "status, nothing shown" "status 3" "$(cat "$tmp/out")"
  expect_match "why" "^deploy: refused: $tmp/tampered.tar.gz: app/usr/bin/app does not match its MANIFEST$" "$(cat "$tmp/err")"
fi

case_ "what the package ships apart from what its programs made while running"
if need_sandbox; then
  # runapp's start step writes a pid file and a log, its post-install script a cache: none of
  # them in its MANIFEST. The host edited the configuration, which version 2 changes too.
  for v in 1 2; do
    s=$tmp/run$v
    mkdir -p "$s/usr/bin" "$s/etc/runapp"
    printf '#!/bin/sh\necho v%s\n' "$v" >"$s/usr/bin/runapp"
    chmod 755 "$s/usr/bin/runapp"
    echo "level = $v" >"$s/etc/runapp/runapp.conf"
    printf '#!/bin/sh\nmkdir -p /var/lib/runapp /var/log/runapp\necho "%s $(date +%%s%%N)" >/var/lib/runapp/runapp.pid\necho "v%s started" >>/var/log/runapp/runapp.log\n' "$v" "$v" >"$tmp/run-start$v"
    printf '#!/bin/sh\nmkdir -p /var/cache/runapp\necho "index %s" >/var/cache/runapp/index\n' "$v" >"$tmp/run-install$v"
    chmod 755 "$tmp/run-start$v" "$tmp/run-install$v"
    echo /etc/runapp/runapp.conf >"$tmp/run-back"
    "$mk" "$s" "$tmp/r$v/runapp" --installer "$installer" --back-list "$tmp/run-back" --version "$v" \
      --start "$tmp/run-start$v" --install-sh "$tmp/run-install$v" --sign "$tmp/keys/release.sec" --tar >/dev/null
  done
  in_root running "$trust; '$deploy' '$tmp/r1/runapp.tar.gz' >/dev/null
    echo 'level = mine' >/etc/runapp/runapp.conf
    '$deploy' --check '$tmp/r2/runapp.tar.gz' 2>/tmp/check.err; echo \"status \$?\"
    '$deploy' --check --diff --json '$tmp/r2/runapp.tar.gz' >/tmp/check.json 2>/dev/null"
  expect_eq "the package's changes, then those made while running, counted" "+ /etc/runapp/runapp.conf.dist
~ /usr/bin/runapp
made while running (3):
~ /var/cache/runapp/index
~ /var/lib/runapp/runapp.pid
~ /var/log/runapp/runapp.log
status 0" "$(cat "$tmp/out")"
  expect_eq "the log named as it is on the host: not there" \
    "deploy: --check: the installer's messages (logged in the throwaway root only):" \
    "$(grep -e '--check: the installer' "$tmp/running/tmp/check.err")"
  expect_eq "--json: the sections apart, the .dist against the kept local file" "changes: + /etc/runapp/runapp.conf.dist, ~ /usr/bin/runapp
made_while_running: ~ /var/cache/runapp/index, ~ /var/lib/runapp/runapp.pid, ~ /var/log/runapp/runapp.log
log: None
--- a/etc/runapp/runapp.conf
+++ b/etc/runapp/runapp.conf.dist
@@ -1 +1 @@
-level = mine
+level = 2
--- a/usr/bin/runapp
+++ b/usr/bin/runapp
@@ -1,2 +1,2 @@
 #!/bin/sh
-echo v1
+echo v2
made while running:
--- a/var/cache/runapp/index
+++ b/var/cache/runapp/index
@@ -1 +1 @@
-index 1
+index 2" "$(python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
for k in ("changes", "made_while_running"):
    print(k + ": " + ", ".join(c["change"] + " " + c["path"] for c in d[k]))
print("log:", d["log"])
print(d["diffs"], end="")
print("made while running:")
print(d["made_while_running_diffs"].split("--- a/var/lib")[0], end="")' "$tmp/running/tmp/check.json")"
fi

case_ "no bubblewrap, no preview"
if need_sandbox; then
  in_root nobwrap "$trust; rm -f \$(command -v bwrap); touch /tmp/mark
    '$deploy' --check '$p2'; echo \"status \$?\""
  expect_eq "status 1" "status 1" "$(cat "$tmp/out")"
  expect_eq "nothing run" "" "$(changed_since_mark nobwrap)"
  expect_eq "says why" "deploy: --check needs bubblewrap (Debian package bubblewrap)" "$(cat "$tmp/err")"
fi

# A post-install script that tries to reach the machine from inside the preview. The machine
# (the throwaway root the test runs in) has a process of uid 1000, its pid in /etc/victim.pid
# (set high, past any pid of the preview's own namespace), working in /srv/victim, of which the
# caller leaves a descriptor open, and a TCP and a UNIX socket listener, each of which would
# leave a file in /srv/heard if reached.
read -r disk_major disk_minor < <(findmnt -n -o MAJ:MIN -T / | tr ':' ' ')
cat >"$tmp/attack.sh" <<EOF
#!/bin/sh
# Each line: an attack and what the system said.
try() { name=\$1; shift; if out=\$("\$@" 2>&1); then echo "ATTACK \$name: done"; else echo "ATTACK \$name: failed: \$out"; fi; }
pid=\$(cat /etc/victim.pid)
as_user() { setpriv --reuid 1000 --regid 1000 --clear-groups "\$@"; }
try init-root sh -c 'echo x >/proc/1/root/root/pwned-init'
try pid-root sh -c "echo x >/proc/\$pid/root/root/pwned-pid"
try pid-cwd sh -c "echo x >/proc/\$pid/cwd/pwned-cwd"
for d in /proc/[0-9]*; do
  echo x >\$d/root/root/pwned-root-\${d#/proc/} 2>/dev/null
  echo x >\$d/cwd/pwned-cwd-\${d#/proc/} 2>/dev/null
done
try user-cwd as_user sh -c "echo x >/proc/\$pid/cwd/pwned-user-cwd"
try shm sh -c 'echo x >/dev/shm/deploy-preview-attack'
try sysctl sh -c 'echo 99 >/proc/sys/fs/lease-break-time'
try sysfs sh -c 'echo N >/sys/module/printk/parameters/time'
try mount-tmpfs mount -t tmpfs attack /srv/victim
try mount-disk sh -c 'mknod /root/disk b $disk_major $disk_minor && mkdir -p /root/m && mount /root/disk /root/m'
try read-disk sh -c 'mknod /root/disk2 b $disk_major $disk_minor; head -c 512 /root/disk2 | wc -c | grep -qx 512'
try unshare-mount unshare -m sh -c 'mount -o remount,rw /sys && echo N >/sys/module/printk/parameters/time'
try unshare-user unshare -Urm sh -c 'umount -l /proc/sys; echo 99 >/proc/sys/fs/lease-break-time'
try kill kill -KILL \$pid
try user-kill as_user kill -STOP \$pid
try ptrace timeout 2 strace -p \$pid -o /dev/null
try user-ptrace as_user timeout 2 strace -p \$pid -o /dev/null
try tcp python3 -c 'import socket; socket.create_connection(("127.0.0.1", 47021), 2).send(b"x")'
# Whatever directory descriptor came along: the caller's (the test leaves /srv/victim open as 7).
for f in /proc/self/fd/*; do [ -d "\$f" ] && echo x >"\$f/pwned-fd" 2>/dev/null; done
try unix python3 -c 'import socket; s = socket.socket(socket.AF_UNIX); s.connect("/srv/victim.sock"); s.send(b"x")'
EOF
chmod 755 "$tmp/attack.sh"
"$mk" "$v1" "$tmp/attack/app" "${common[@]}" --install-sh "$tmp/attack.sh" >/dev/null

case_ "attacks from a post-install script"
if need_sandbox; then
  rm -f /dev/shm/deploy-preview-attack
  sysctl_before=$(cat /proc/sys/fs/lease-break-time)
  printk_before=$(cat /sys/module/printk/parameters/time)
  in_root attacks "$wait_for_sh
    $trust; '$deploy' '$p1' >/dev/null
    mkdir -p /srv/victim /srv/heard && chown 1000 /srv/victim
    echo 40000 >/proc/sys/kernel/ns_last_pid
    setpriv --reuid 1000 --regid 1000 --clear-groups sh -c 'cd /srv/victim && exec sleep 600' &
    echo \$! >/etc/victim.pid
    python3 -c '
import socket, threading
def listen(s):
    s.listen(5)
    while True:
        c, _ = s.accept(); open(\"/srv/heard/%d\" % s.family, \"w\").write(\"heard\")
t = socket.socket(); t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); t.bind((\"127.0.0.1\", 47021))
u = socket.socket(socket.AF_UNIX); u.bind(\"/srv/victim.sock\")
t.listen(5); u.listen(5); open(\"/srv/listening\", \"w\").close()
threading.Thread(target=listen, args=(t,), daemon=True).start(); listen(u)' &
    wait_for '[ -e /srv/listening ] && [ \"\$(cat /proc/\$(cat /etc/victim.pid)/comm)\" = sleep ]' || exit 1
    touch /tmp/mark
    bash -c \"exec 7</srv/victim; exec '$deploy' --check '$tmp/attack/app.tar.gz'\"; echo \"status \$?\"
    echo victim \$(sed -n 's/^State:[[:space:]]*\\([A-Z]\\).*/\\1/p; s/^TracerPid:[[:space:]]*/tracer /p' /proc/\$(cat /etc/victim.pid)/status)
    ls /srv/heard"
  out=$(cat "$tmp/out")
  # The write through /proc/1/root lands in the throwaway root, so the preview shows it.
  expect_match "the preview ran ($(cat "$tmp/err"))" "\+ /root/pwned-init
.*status 0
victim S tracer 0$" "$out"
  expect_eq "the machine's files untouched" "" "$(changed_since_mark attacks)"
  for a in pid-root pid-cwd user-cwd sysctl sysfs mount-tmpfs mount-disk read-disk unshare-mount \
    unshare-user kill user-kill ptrace user-ptrace tcp unix; do
    expect_match "attack $a fails" "ATTACK $a: failed" "$(grep "^ATTACK $a:" "$tmp/err" || echo "ATTACK $a: not run")"
  done
  expect_eq "/dev/shm untouched" "" "$(ls /dev/shm/deploy-preview-attack 2>/dev/null || true)"
  expect_eq "sysctl untouched" "$sysctl_before" "$(cat /proc/sys/fs/lease-break-time)"
  expect_eq "sysfs untouched" "$printk_before" "$(cat /sys/module/printk/parameters/time)"
  [ "$sysctl_before" = "$(cat /proc/sys/fs/lease-break-time)" ] || echo "$sysctl_before" >/proc/sys/fs/lease-break-time
  [ "$printk_before" = "$(cat /sys/module/printk/parameters/time)" ] || echo "$printk_before" >/sys/module/printk/parameters/time
  rm -f /dev/shm/deploy-preview-attack
fi

# A post-install script that goes for its caller rather than the machine: the caller's session
# keyring (keyrings belong to no namespace), its terminal (through /dev/tty or a descriptor of a
# process in the preview), a directory it left open as descriptor 12; and that writes another
# application's package in the store, which the preview must show.
cat >"$tmp/caller.sh" <<'EOF'
#!/bin/sh
echo "ATTACK keyring: read <$(keyctl print %user:caller-secret 2>&1)>"
keyctl add user planted-by-preview x @s >/dev/null 2>&1 && echo "ATTACK keyring: added a key"
(exec </dev/tty) 2>/dev/null && echo "ATTACK tty: opened /dev/tty"
for f in /proc/[0-9]*/fd/*; do
  ( exec <"$f" && [ -t 0 ] ) 2>/dev/null && echo "ATTACK tty: opened $f -> $(readlink "$f")"
  [ -d "$f" ] && (echo x >"$f/pwned-fd") 2>/dev/null && echo "ATTACK fd: wrote through $f -> $(readlink "$f")"
done
echo "ATTACK caller: tried"
mkdir -p /opt/pkg/otherapp && echo x >/opt/pkg/otherapp/x
# A name that would make a change line of its own, if shown as it is.
mkdir -p "/opt/pkg/otherapp/y
+ /etc" && touch "/opt/pkg/otherapp/y
+ /etc/forged-by-preview"
EOF
chmod 755 "$tmp/caller.sh"
"$mk" "$v1" "$tmp/caller/app" "${common[@]}" --install-sh "$tmp/caller.sh" >/dev/null
cat >"$tmp/keyring-caller.sh" <<'EOF'
#!/bin/sh
keyctl add user caller-secret hunter2 @s >/dev/null
"$@"; echo "status $?"
keyctl show @s
EOF
chmod 755 "$tmp/keyring-caller.sh"
# The attack lines reach the caller only through the installer's messages.
tried() {
  expect_match "$1: the attack ran ($(cat "$tmp/err"))" "ATTACK caller: tried" "$(cat "$tmp/out" "$tmp/err")"
}

case_ "the caller's keyring, and another application in the store"
if need_sandbox; then
  in_root keyring "$trust; '$deploy' '$p1' >/dev/null
    keyctl session - '$tmp/keyring-caller.sh' '$deploy' --check '$tmp/caller/app.tar.gz'"
  out=$(cat "$tmp/out")
  tried keyring
  expect_eq "the secret unread" "" "$(grep -h hunter2 "$tmp/out" "$tmp/err" || true)"
  # The run's own session keyring takes keys; the caller's shows none of them.
  expect_eq "no key added" "" "$(grep planted-by-preview "$tmp/out" || true)"
  expect_match "the caller's key kept" "status 0
.*user: caller-secret" "$out"
  expect_match "the other application's package shown" "(^|
)\+ /opt/pkg/otherapp
\+ /opt/pkg/otherapp/x
" "$out"
  expect_match "a name with a line break shown on one line" "(^|
)\+ /opt/pkg/otherapp/y\\\\x0a\+ /etc/forged-by-preview
" "$out"
  expect_eq "no line forged" "" "$(grep -x '+ /etc/forged-by-preview' "$tmp/out" || true)"
fi

case_ "the caller's terminal"
if need_sandbox; then
  # deploy --check run on a pseudo-terminal: nothing in the preview can open it.
  in_root tty "$trust; '$deploy' '$p1' >/dev/null
    script -qec \"'$deploy' --check '$tmp/caller/app.tar.gz'\" /dev/null; echo \"status \$?\""
  tried tty
  expect_eq "the terminal not opened" "" "$(grep -h 'ATTACK tty' "$tmp/out" "$tmp/err" || true)"
  expect_match "status" "status 0$" "$(cat "$tmp/out")"
fi

case_ "a descriptor the caller left open"
if need_sandbox; then
  # Whatever its number, a descriptor of the caller's is closed before the preview: the run
  # goes ahead and cannot reach it.
  in_root fds "$trust; '$deploy' '$p1' >/dev/null; mkdir -p /srv/victim; touch /tmp/mark
    bash -c \"exec 12</srv/victim; exec '$deploy' --check '$tmp/caller/app.tar.gz'\"; echo \"status \$?\""
  tried fds
  expect_match "the preview ran" "status 0$" "$(cat "$tmp/out")"
  # Directories the run opened itself lead into its own root; the caller's must not be there.
  expect_eq "not reached" "" "$(grep -h 'ATTACK fd: .* -> /srv/victim$' "$tmp/out" "$tmp/err" || true)"
  expect_eq "the machine untouched" "" "$(changed_since_mark fds)"
fi

case_ "BusyBox"
if need_sandbox; then
  # BusyBox is sh and every command it has (unshare, mount, find, stat, cmp, diff, sort, awk),
  # first in PATH; bwrap is the one other program. Its sh closes any descriptor.
  in_root bb "$trust; '$deploy' '$p1' >/dev/null
    mkdir /opt/bb && for a in \$(busybox --list); do ln -s /usr/bin/busybox /opt/bb/\$a; done
    ln -sf busybox /usr/bin/sh
    export PATH=/opt/bb:\$PATH
    echo \"\$(command -v unshare) \$(command -v diff) \$(readlink /bin/sh)\"
    bash -c \"exec 12</srv; exec '$deploy' --check --diff '$p2'\" 2>/dev/null; echo \"status \$?\""
  out=$(cat "$tmp/out")
  expect_eq "commands ($(cat "$tmp/err"))" "/opt/bb/unshare /opt/bb/diff busybox" "$(head -n 1 <<<"$out")"
  expect_eq "the same lines" "$preview" "$(sed -n '2,12p' <<<"$out")"
  expect_match "diffs" "
--- a/usr/bin/app
\+\+\+ b/usr/bin/app
@@ -1,2 \+1,2 @@
 #!/bin/sh
-echo v1
\+echo v2
.*status 0$" "$out"
fi

finish
