#!/usr/bin/env bash
# Tests of scripts/make-package: the package layout, its refusals of bad input, reproducible
# tarballs, and a package it made installed by the real installer in a throwaway root.
#
#   tests/make_package_test.sh INSTALLER
set -euo pipefail
source "$(dirname "$0")/lib.sh"
installer=$(realpath "${1:?usage: $0 INSTALLER}")
mk=$repo/scripts/make-package

# Listing of a tree: relative path, type, mode and link text, one line per entry.
listing() { (cd "$1" && find . -mindepth 1 -printf '%P %y %m %l\n' | LC_ALL=C sort); }

# A staged tree with what packages hold: nested files with various modes, directories with the
# set-group-ID and sticky bits, relative links, a link at the root level, an empty directory.
stage=$tmp/stage
mkdir -p "$stage"/{etc/app,usr/bin,usr/lib,var/lib/app,var/spool/app,srv/empty}
printf '#!/bin/sh\necho tool\n' >"$stage/usr/bin/tool"
chmod 0755 "$stage/usr/bin/tool"
printf 'secret = 1\n' >"$stage/etc/app/app.conf"
chmod 0600 "$stage/etc/app/app.conf"
printf 'lib\n' >"$stage/usr/lib/libapp.so.1"
ln -s libapp.so.1 "$stage/usr/lib/libapp.so"
ln -s /opt/app "$stage/app-home"
chmod 2775 "$stage/var/lib/app"
chmod 1777 "$stage/var/spool/app"
ctl=$tmp/ctl
mkdir -p "$ctl"
printf 'app-daemon\n' >"$ctl/kill"
printf '/etc/app/app.conf\n' >"$ctl/back"
printf '/usr/bin/app-old\n' >"$ctl/remove"
printf '#!/bin/sh\necho post-install ran\n' >"$ctl/install.sh"
printf '#!/bin/sh\necho makeinstall ran\n' >"$ctl/makeinstall"
chmod 0600 "$ctl/install.sh" "$ctl/makeinstall" # made executable in the package
all_controls=(--kill-list "$ctl/kill" --back-list "$ctl/back" --remove-list "$ctl/remove"
  --install-sh "$ctl/install.sh" --makeinstall "$ctl/makeinstall")

case_ "layout"
before=$(listing "$stage")
out=$tmp/pkgs/app
"$mk" "$stage" "$out/" "${all_controls[@]}" --installer "$installer" >"$tmp/mk.out" 2>&1 ||
  bad "make-package failed: $(cat "$tmp/mk.out")"
expect_eq "message" "package $out/ (application app)" "$(cat "$tmp/mk.out")"
expect_eq "staging left alone" "$before" "$(listing "$stage")"
expect_eq "package = staged tree + control files + installer" "$(
  printf '%s\n' "$before" "MANIFEST f 644 " "back_list f 644 " "install.sh f 755 " "installer f 755 " \
    "kill_list f 644 " "makeinstall f 755 " "remove_list f 644 " | LC_ALL=C sort
)" "$(listing "$out")"
expect_true "staged contents copied" diff -r --no-dereference "$stage/usr" "$out/usr"
expect_true "installer copied" cmp -s "$installer" "$out/installer"
expect_true "install.sh copied" cmp -s "$ctl/install.sh" "$out/install.sh"
expect_true "kill_list copied" cmp -s "$ctl/kill" "$out/kill_list"
expect_eq "package root mode" 755 "$(stat -c %a "$out")"

case_ "an existing empty OUT_DIR, no control files"
mkdir -p "$tmp/empty-out/tool"
if "$mk" "$stage" "$tmp/empty-out/tool" --installer "$installer" >/dev/null 2>"$tmp/err"; then
  ok
  expect_eq "only the installer and the checksum list added" "MANIFEST f 644 
installer f 755 " \
    "$(listing "$tmp/empty-out/tool" | grep -v -e '^etc' -e '^usr' -e '^var' -e '^srv' -e '^app-home')"
else
  bad "refused: $(cat "$tmp/err")"
fi

case_ "bad input"
# Stagings that must be refused.
mkdir -p "$tmp/bad-root-file/usr" "$tmp/bad-name/installer" "$tmp/bad-fifo/run" "$tmp/bad-ctl-name"
echo x >"$tmp/bad-root-file/README"
mkfifo "$tmp/bad-fifo/run/app.fifo"
echo x >"$tmp/bad-ctl-name/kill_list"
echo x >"$tmp/a-file"
mkdir -p "$tmp/full" && echo x >"$tmp/full/x"
# args | exit status | standard error (regular expression)
cases=(
  "|2|^usage: make-package"
  "$stage|2|^usage: make-package"
  "$stage $tmp/o/x --bogus|2|unknown option --bogus"
  "$stage $tmp/o/x --installer $installer --kill-list|2|--kill-list needs a file"
  "$tmp/missing $tmp/o/x|1|staging directory $tmp/missing: no such file or directory"
  "$tmp/a-file $tmp/o/x|1|staging directory $tmp/a-file: not a directory"
  "$stage $tmp/full|1|OUT_DIR $tmp/full: exists and is not empty"
  "$stage $tmp/a-file|1|OUT_DIR $tmp/a-file: exists and is not a directory"
  "$stage $tmp/o/.|1|its last element must name the application"
  "$stage $tmp/o/..|1|its last element must name the application"
  "$stage /|1|its last element must name the application"
  "$stage $tmp/o/a\$b|1|application name 'a\\\$b' may hold only"
  "$stage $tmp/o/.hidden|1|application name '.hidden' may hold only"
  "$stage $tmp/o/x --kill-list $tmp/nope|1|kill_list: $tmp/nope: no such file or directory"
  "$stage $tmp/o/x --install-sh $tmp|1|install.sh: $tmp: not a regular file"
  "$stage $tmp/o/x --installer $tmp/nope|1|installer $tmp/nope: no such file"
  "$stage $tmp/o/x --installer $ctl/kill|1|installer $ctl/kill: not executable"
  "$tmp/bad-root-file $tmp/o/x|1|README \\(a file at the package root is never installed"
  "$tmp/bad-name $tmp/o/x|1|installer \\(the package root's name for the installer"
  "$tmp/bad-ctl-name $tmp/o/x --kill-list $ctl/kill|1|kill_list \\(the package root's name"
  "$tmp/bad-fifo $tmp/o/x|1|run/app.fifo \\(a special file\\)"
  "$stage $stage/usr/x|1|lies inside the staging directory"
)
for c in "${cases[@]}"; do
  IFS='|' read -r args want_status want_err <<<"$c"
  read -r -a argv <<<"$args"
  [[ $args == *--installer* ]] || argv+=(--installer "$installer")
  status=0
  "$mk" "${argv[@]}" >"$tmp/out" 2>"$tmp/err" || status=$?
  case_ "bad input: $args"
  expect_eq "exit status" "$want_status" "$status"
  expect_match "message" "$want_err" "$(cat "$tmp/err")"
  expect_true "nothing created" test ! -e "$tmp/o" -a ! -e "$stage/usr/x"
done

case_ "reproducible tarball"
(cd "$tmp" && "$mk" stage r1/app "${all_controls[@]}" --installer "$installer" --tar >/dev/null)
# Same input, other times and another place: the same bytes.
find "$stage" -exec touch -h -d '2021-05-05 12:00' {} +
"$mk" "$stage" "$tmp/r2/app" "${all_controls[@]}" --installer "$installer" --tar >"$tmp/mk.out"
expect_eq "message" "package $tmp/r2/app (application app)
tarball $tmp/r2/app.tar.gz" "$(cat "$tmp/mk.out")"
expect_true "identical tarballs" cmp "$tmp/r1/app.tar.gz" "$tmp/r2/app.tar.gz"
tar --full-time -tvzf "$tmp/r2/app.tar.gz" >"$tmp/tv"
expect_eq "owners and times fixed" "" \
  "$(awk '$2 != "0/0" || $4 != "2000-01-01" || $5 != "00:00:00"' "$tmp/tv")"
expect_eq "names in order" "app/ app/MANIFEST app/app-home app/back_list" \
  "$(tar -tzf "$tmp/r2/app.tar.gz" | head -4 | tr '\n' ' ' | sed 's/ $//')"
mkdir -p "$tmp/unpacked"
tar -xzf "$tmp/r2/app.tar.gz" -C "$tmp/unpacked"
expect_eq "unpacks to the package" "$(listing "$tmp/r2/app")" "$(listing "$tmp/unpacked/app")"
SOURCE_DATE_EPOCH=1700000000 "$mk" "$stage" "$tmp/r3/app" --installer "$installer" --tar >/dev/null
expect_match "SOURCE_DATE_EPOCH sets the time" "2023-11-14" \
  "$(tar --full-time -tvzf "$tmp/r3/app.tar.gz" | head -1)"
echo changed >>"$stage/etc/app/app.conf"
"$mk" "$stage" "$tmp/r4/app" "${all_controls[@]}" --installer "$installer" --tar >/dev/null
expect_false "other content, other tarball" cmp -s "$tmp/r1/app.tar.gz" "$tmp/r4/app.tar.gz"

case_ "checksum list and signature"
"$repo/scripts/deps" signify-openbsd >/dev/null
(cd "$tmp" && "$mk" --keygen keys/release >"$tmp/kg.out") 2>&1 || bad "keygen failed"
expect_true "key pair" test -s "$tmp/keys/release.sec" -a -s "$tmp/keys/release.pub"
status=0
"$mk" --keygen "$tmp/keys/release" >/dev/null 2>"$tmp/err" || status=$?
expect_eq "an existing key is kept" 1 "$status"
"$mk" "$stage" "$tmp/signed/app" "${all_controls[@]}" --installer "$installer" \
  --sign "$tmp/keys/release.sec" >/dev/null
m=$tmp/signed/app/MANIFEST
expect_true "signature verifies" signify-openbsd -V -q -p "$tmp/keys/release.pub" -m "$m" \
  -x "$m.sig"
expect_eq "every entry listed once, the list itself left out" \
  "$(cd "$tmp/signed/app" && find . -mindepth 1 ! -name MANIFEST ! -name MANIFEST.sig | sed 's|^\./||' | LC_ALL=C sort)" \
  "$(sed 1,3d "$m" | cut -d' ' -f4- | LC_ALL=C sort)"
expect_eq "the header: application, version, architecture" "app app
version 0
arch $(dpkg --print-architecture)" "$(head -n 3 "$m")"
expect_eq "a file: mode and SHA-256" \
  "f 755 $(sha256sum <"$stage/usr/bin/tool" | cut -c1-64) usr/bin/tool" "$(grep ' usr/bin/tool$' "$m")"
expect_eq "a set-group-ID directory" "d 2775 - var/lib/app" "$(grep ' var/lib/app$' "$m")"
expect_eq "a link: SHA-256 of its text" \
  "l - $(printf libapp.so.1 | sha256sum | cut -c1-64) usr/lib/libapp.so" "$(grep ' usr/lib/libapp.so$' "$m")"
status=0
"$mk" "$stage" "$tmp/signed2/app" --installer "$installer" --sign "$tmp/nokey" >/dev/null 2>"$tmp/err" ||
  status=$?
expect_eq "a missing key refused" "1 --sign $tmp/nokey: no readable key file" "$status $(sed 's/^make-package: //' "$tmp/err")"
expect_true "and nothing created" test ! -e "$tmp/signed2"

case_ "--previous: what the new version dropped"
# v1 ships four files and a link; v2 drops one file and the link, changes one file in its
# middle only (the installer compares the size, then the first and last 512 bytes), grows one in
# its middle (its size tells), and changes one file fully.
v1=$tmp/v1 v2=$tmp/v2
mkdir -p "$v1/usr/bin" "$v1/usr/share/app" "$v2/usr/bin" "$v2/usr/share/app"
for v in "$v1" "$v2"; do echo tool >"$v/usr/bin/tool"; done
echo old >"$v1/usr/bin/old-helper"
ln -s tool "$v1/usr/bin/app-link"
head -c 4096 /dev/zero >"$v1/usr/share/app/data"
{ head -c 1000 /dev/zero; printf X; head -c 3095 /dev/zero; } >"$v2/usr/share/app/data"
head -c 4096 /dev/zero >"$v1/usr/share/app/grown"
head -c 4105 /dev/zero >"$v2/usr/share/app/grown"
echo one >"$v1/usr/share/app/notes"
echo two >"$v2/usr/share/app/notes"
printf '/usr/bin/gone-long-ago\n/usr/bin/tool\n' >"$tmp/v2-remove"
"$mk" "$v1" "$tmp/v1pkg/app" --installer "$installer" --tar >/dev/null
for old in "$tmp/v1pkg/app" "$tmp/v1pkg/app.tar.gz"; do
  rm -rf "$tmp/v2pkg"
  status=0
  "$mk" "$v2" "$tmp/v2pkg/app" --installer "$installer" --previous "$old" \
    --remove-list "$tmp/v2-remove" >"$tmp/out" 2>"$tmp/err" || status=$?
  case_ "--previous ${old##*/}"
  expect_eq "exit status" 0 "$status"
  expect_eq "remove_list: the given entries, then what was dropped" "/usr/bin/gone-long-ago
/usr/bin/tool
/usr/bin/app-link
/usr/bin/old-helper" "$(cat "$tmp/v2pkg/app/remove_list")"
  expect_match "says how many" "previous $old: 2 path\(s\) no longer shipped added to remove_list" \
    "$(cat "$tmp/out")"
  expect_eq "warnings" "make-package: warning: remove_list names /usr/bin/tool, which this package ships: it would be removed and installed again
make-package: warning: /usr/share/app/data changed, but neither in its size nor in its first and last 512 bytes: the installer would keep the old file (list /usr/share/app/data in remove_list to have it replaced)" \
    "$(cat "$tmp/err")"
done

case_ "--from-deb"
# A small Debian package: a program, a configuration file declared as conffile, a postinst.
deb=$tmp/deb
mkdir -p "$deb/DEBIAN" "$deb/usr/sbin" "$deb/etc/rotator" "$deb/etc/cron.daily"
printf 'Package: rotator\nVersion: 1.0\nArchitecture: all\nMaintainer: t <t@example.org>\nDescription: test\n' \
  >"$deb/DEBIAN/control"
printf '/etc/rotator/rotator.conf\n/etc/cron.daily/rotator\nremove-on-upgrade /etc/rotator/old.conf\n' \
  >"$deb/DEBIAN/conffiles"
printf '#!/bin/sh\nexit 0\n' >"$deb/DEBIAN/postinst"
chmod 755 "$deb/DEBIAN/postinst"
printf '#!/bin/sh\necho rotating\n' >"$deb/usr/sbin/rotator"
chmod 755 "$deb/usr/sbin/rotator"
echo 'rotate 4' >"$deb/etc/rotator/rotator.conf"
echo '#!/bin/sh' >"$deb/etc/cron.daily/rotator"
dpkg-deb --root-owner-group -b "$deb" "$tmp/rotator.deb" >/dev/null
echo /var/lib/rotator/state >"$tmp/more-back"
"$mk" --from-deb "$tmp/rotator.deb" "$tmp/debpkg/rotator" --back-list "$tmp/more-back" \
  --installer "$installer" >"$tmp/out" 2>"$tmp/err" || bad "refused: $(cat "$tmp/err")"
expect_eq "back_list: the given entries, then the conffiles" "/var/lib/rotator/state
/etc/rotator/rotator.conf
/etc/cron.daily/rotator" "$(cat "$tmp/debpkg/rotator/back_list")"
expect_true "files staged" cmp -s "$deb/usr/sbin/rotator" "$tmp/debpkg/rotator/usr/sbin/rotator"
expect_eq "program mode kept" 755 "$(stat -c %a "$tmp/debpkg/rotator/usr/sbin/rotator")"
expect_true "no control area in the package" test ! -e "$tmp/debpkg/rotator/DEBIAN"
expect_eq "the maintainer script is named" \
  "make-package: warning: $tmp/rotator.deb has a postinst script; the installer does not run it (give --install-sh)" \
  "$(cat "$tmp/err")"

case_ "a made package installs"
if need_sandbox; then
  status=0
  "$repo/scripts/sandbox" "$tmp/sb" -- "
    set -e
    mkdir -p /opt/pkg /usr/local/uninstall /usr/local/version
    tar -xzf '$tmp/r1/app.tar.gz' -C /opt/pkg
    cd /opt/pkg/app && ./installer
  " >"$tmp/run.out" 2>"$tmp/run.err" || status=$?
  expect_eq "installer exit status ($(cat "$tmp/run.err"))" 0 "$status"
  expect_eq "last line" "install complete!!!" "$(tail -n 1 "$tmp/run.out")"
  expect_match "install.sh ran" "exec /opt/pkg/app/install.sh
 Output:
post-install ran" "$(cat "$tmp/run.out")"
  expect_match "makeinstall ran" "makeinstall ran" "$(cat "$tmp/run.out")"
  expect_true "tool installed" cmp -s "$stage/usr/bin/tool" "$tmp/sb/usr/bin/tool"
  expect_eq "tool mode" 755 "$(stat -c %a "$tmp/sb/usr/bin/tool")"
  # New directories get the package's bits under the installer's umask (022 here).
  expect_eq "set-group-ID directory" 2755 "$(stat -c %a "$tmp/sb/var/lib/app")"
  expect_eq "sticky directory" 1755 "$(stat -c %a "$tmp/sb/var/spool/app")"
  expect_eq "root-level link" /opt/app "$(readlink "$tmp/sb/app-home")"
  expect_eq "uninstall list" "/usr/bin/app-old
/etc/app/app.conf
/usr/bin/tool
/usr/lib/libapp.so.1" "$(cat "$tmp/sb/usr/local/uninstall/app")"
fi

finish
