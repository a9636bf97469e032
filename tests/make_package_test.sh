#!/usr/bin/env bash
# Tests of scripts/make-package: the package layout and its stripped installer, its refusals of
# bad input and of missing tools, reproducible tarballs, the checksum list's header, order and
# configuration files, --previous, packages made from several .debs built here (their warnings,
# --base, a .deb's link that another one's files would be written through, and conffiles that
# keep their local edits through the real installer in a throwaway root), a daemon's .debs
# installed and started, and a package it made installed.
#
#   tests/make_package_test.sh INSTALLER [DEPLOY]
# DEPLOY writes MANIFEST (deploy --manifest) and deploys the daemon; without it, make-package finds
# its own, and build/deploy deploys.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/daemon_lib.sh"
installer=$(realpath "${1:?usage: $0 INSTALLER [DEPLOY]}")
mk=$repo/scripts/make-package
if [ -n "${2:-}" ]; then
  deploy=$(realpath "$2")
  # make-package, given the deploy that writes MANIFEST.
  mk=$tmp/make-package
  printf '#!/usr/bin/env bash\nexec %q --deploy %q "$@"\n' "$repo/scripts/make-package" "$deploy" >"$mk"
  chmod 755 "$mk"
elif [ -f "$repo/build/deploy" ]; then
  deploy=$repo/build/deploy
else
  echo "$0: no deploy: give DEPLOY, or build it (cmake --build build --target deploy)" >&2
  exit 2
fi

w="make-package: warning:"
# apt knows no packages but those installed here: the Debian packages make-package names come from
# the .debs and dpkg alone.
mkdir -p "$tmp/apt/lists/partial" "$tmp/apt/cache"
printf 'Dir::State::Lists "%s";\nDir::Cache "%s";\nDir::Etc::SourceList "/dev/null";\nDir::Etc::SourceParts "%s";\n' \
  "$tmp/apt/lists" "$tmp/apt/cache" "$tmp/apt/none" >"$tmp/apt.conf"
export APT_CONFIG=$tmp/apt.conf
# Listing of a tree: relative path, type, mode and link text, one line per entry.
listing() { (cd "$1" && find . -mindepth 1 -printf '%P %y %m %l\n' | LC_ALL=C sort); }

"$repo/scripts/deps" binutils signify-openbsd >/dev/null
installer_sum=$(sha256sum <"$installer")
strip -o "$tmp/installer.stripped" "$installer"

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
expect_true "installer copied, stripped" cmp -s "$tmp/installer.stripped" "$out/installer"
expect_eq "no symbol table left" "" "$(readelf -S -W "$out/installer" | grep -w -e .symtab -e .strtab)"
expect_eq "the caller's installer left alone" "$installer_sum" "$(sha256sum <"$installer")"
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
mkdir -p "$tmp/bad-root-file/usr" "$tmp/bad-name/installer" "$tmp/bad-fifo/run" "$tmp/bad-ctl-name" \
  "$tmp/bad-step/start"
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
  "$tmp/bad-step $tmp/o/x|1|start \\(the package root's name for the installer, a control file or a step\\)"
  "$stage $tmp/o/x --stop $tmp/nope|1|stop: $tmp/nope: no such file or directory"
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

case_ "--help: every option, with what it does"
"$mk" --help >"$tmp/help" 2>"$tmp/err" || bad "--help failed: $(cat "$tmp/err")"
# The options make-package reads, from its own parser.
options=$(sed -n '/^parse_options()/,/^}/p' "$repo/scripts/make-package" | grep -o -e '--[a-z-]\+' | sort -u)
expect_true "options found" test "$(echo "$options" | wc -l)" -gt 15
for o in $options; do
  expect_match "$o explained" "^  (-h, )?$o( [A-Z]+)? +[a-z]" "$(grep -E -e "^  (-h, )?$o( |$)" "$tmp/help")"
done
# The documentation's make-package examples use options that exist, and the daemons' ship health.
for f in "$repo/docs/make-package.1" "$repo/docs/deploy.8" "$repo/collections/ansible_collections/installer/fleet/README.md"; do
  # One line per make-package command, its continuation lines joined.
  sed 's/\\-/-/g' "$f" | awk '/make-package --/ { p = 1; cmd = "" }
    p { line = $0; more = sub(/ *\\e?$/, " ", line); cmd = cmd line; if (!more) { print cmd; p = 0 } }' >"$tmp/examples"
  expect_match "${f##*/}: examples found" "make-package --" "$(cat "$tmp/examples")"
  for o in $(grep -o -e ' --[a-z-]*' "$tmp/examples" | sort -u); do
    expect_true "${f##*/}: $o is an option" grep -q -e "^  \(-h, \)\?$o " "$tmp/help"
  done
  expect_eq "${f##*/}: its daemon example ships health" "" "$(grep -e '--start' "$tmp/examples" | grep -v -e '--health')"
done

case_ "--base: files the devices' Debian packages and other applications own"
# The devices' dpkg owns the library, another application the tool and the root link; the
# application's own MANIFEST, the other's previous package and the directories they share count
# for nothing.
dev=$tmp/owners-dev
mkdir -p "$dev/var/lib/dpkg/info" "$dev/opt/pkg/other" "$dev/opt/pkg/other.previous" "$dev/opt/pkg/app"
printf '/.\n/usr\n/usr/lib\n/usr/lib/libapp.so.1\n' >"$dev/var/lib/dpkg/info/libapp1:amd64.list"
printf '/usr/bin\n/usr/bin/other\n' >"$dev/var/lib/dpkg/info/other-tools.list"
manifest() { printf '%s\nversion 1\narch all\n' "$1"; shift; printf '%s\n' "$@"; }
manifest other "d 755 - usr" "f 755 0 installer" "l - 0 app-home" "f 755 0 usr/bin/tool" >"$dev/opt/pkg/other/MANIFEST"
manifest other "f 644 0 etc/app/app.conf" >"$dev/opt/pkg/other.previous/MANIFEST"
manifest app "f 755 0 usr/bin/tool" >"$dev/opt/pkg/app/MANIFEST"
status=0
"$mk" "$stage" "$tmp/owned/app" --base "$dev" --installer "$installer" >/dev/null 2>"$tmp/err" || status=$?
expect_eq "exit status" 0 "$status"
expect_eq "one line per path, grouped by owner, and how to leave them out" "$w 3 file(s) and link(s) the package ships belong to the devices' Debian packages or other applications; deploy refuses to install over them (--force-overwrite does):
  the Debian package libapp1:
    /usr/lib/libapp.so.1
  the application other:
    /app-home
    /usr/bin/tool
  leave them out: remove them from the staging tree, or leave out the --from-deb of a package the devices have" "$(cat "$tmp/err")"
rm -rf "$dev/var/lib/dpkg" "$dev/opt/pkg/other"
"$mk" "$stage" "$tmp/owned3/app" --base "$dev" --installer "$installer" >/dev/null 2>"$tmp/err"
expect_eq "nothing owned, nothing said" "" "$(cat "$tmp/err")"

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

# The paths of MANIFEST's entry lines on standard input.
manifest_paths() { sed -E 's/^f [0-7]+ [0-9]+ [0-9a-f]{64} //; t; s/^[a-z] [^ ]+ [^ ]+ //'; }

case_ "checksum list and signature"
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
expect_eq "header: application, version, architecture of the installer" \
  "app app
version 0
arch $(dpkg --print-architecture)" "$(head -n 3 "$m")"
expect_eq "every entry listed once, the list itself left out" \
  "$(cd "$tmp/signed/app" && find . -mindepth 1 ! -name MANIFEST ! -name MANIFEST.sig | sed 's|^\./||' | LC_ALL=C sort)" \
  "$(tail -n +4 "$m" | grep -v '^c ' | manifest_paths | LC_ALL=C sort)"
# Sorted by path, so that two versions' lists line up in a diff.
expect_eq "sorted by path" "$(tail -n +4 "$m" | manifest_paths | LC_ALL=C sort)" \
  "$(tail -n +4 "$m" | manifest_paths)"
expect_eq "the file back_list names marked as configuration, after its own line" \
  "f 600 $(stat -c %s "$stage/etc/app/app.conf") $(sha256sum <"$stage/etc/app/app.conf" | cut -c1-64) etc/app/app.conf
c - - etc/app/app.conf" "$(grep ' etc/app/app.conf$' "$m")"
expect_eq "nothing else marked" "c - - etc/app/app.conf" "$(grep '^c ' "$m")"
expect_eq "a file: mode, size and SHA-256" \
  "f 755 $(stat -c %s "$stage/usr/bin/tool") $(sha256sum <"$stage/usr/bin/tool" | cut -c1-64) usr/bin/tool" "$(grep ' usr/bin/tool$' "$m")"
expect_eq "a set-group-ID directory" "d 2775 - var/lib/app" "$(grep ' var/lib/app$' "$m")"
expect_eq "a link: SHA-256 of its text" \
  "l - $(printf libapp.so.1 | sha256sum | cut -c1-64) usr/lib/libapp.so" "$(grep ' usr/lib/libapp.so$' "$m")"
status=0
"$mk" "$stage" "$tmp/signed2/app" --installer "$installer" --sign "$tmp/nokey" >/dev/null 2>"$tmp/err" ||
  status=$?
expect_eq "a missing key refused" "1 --sign $tmp/nokey: no readable key file" "$status $(sed 's/^make-package: //' "$tmp/err")"
expect_true "and nothing created" test ! -e "$tmp/signed2"

case_ "--previous: what the new version dropped"
# v1 ships four files and a link; v2 drops one file and the link (which its remove_list names
# already, with a CR before the line's end), changes one file in its middle only, grows one and
# changes one fully: changed files need no word, the installer compares every byte.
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
printf '/usr/bin/gone-long-ago\n/usr/bin/tool\n/usr/bin/app-link\r\n' >"$tmp/v2-remove"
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
/usr/bin/app-link$(printf '\r')
/usr/bin/old-helper" "$(cat "$tmp/v2pkg/app/remove_list")"
  expect_match "says how many" "previous $old: 1 path\(s\) no longer shipped added to remove_list" \
    "$(cat "$tmp/out")"
  expect_eq "warnings" "make-package: warning: remove_list names /usr/bin/tool, which this package ships: it would be removed and installed again" \
    "$(cat "$tmp/err")"
done

case_ "--from-deb, several packages"
# Two Debian packages, as a daemon and a library the devices lack would come: the daemon with a
# postinst, conffiles whose names hold a blank and pattern characters, and dependencies met and
# unmet in the ways Debian meets them (a package, an alternative, a Provides, a version); the
# library with Provides of its own, and a file the daemon ships too. The daemon's program needs
# the library's shared library, a private one found through its RUNPATH, one shipped where the
# loader does not look, and one none of them ships.
"$repo/scripts/deps" gcc >/dev/null
multiarch=$(gcc -print-multiarch)
cc_lib() { printf 'int puts(const char *);\nint %s(void) { return puts(""); }\n' "$2" | gcc -x c -shared -fPIC -Wl,-soname,"$3" -o "$1" -; }
d1=$tmp/deb1 d2=$tmp/deb2 libs=$tmp/libs
mkdir -p "$d1/DEBIAN" "$d1/usr/sbin" "$d1/usr/lib/rotator" "$d1/usr/share/rotator" "$d1/etc/rotator" \
  "$d1/usr/share/doc/common" "$d2/DEBIAN" "$d2/usr/lib/$multiarch" "$d2/usr/share/doc/common" "$libs"
cc_lib "$libs/libestr.so.0" estr libestr.so.0
cc_lib "$d2/usr/lib/$multiarch/libjson.so.1.2.0" json libjson.so.1
ln -s libjson.so.1.2.0 "$d2/usr/lib/$multiarch/libjson.so.1"
cc_lib "$d1/usr/lib/rotator/libpriv.so.1" priv libpriv.so.1
cc_lib "$d1/usr/share/rotator/libstray.so.2" stray libstray.so.2
printf 'int estr(void), json(void), priv(void), stray(void);\nint main(void) { return estr() + json() + priv() + stray(); }\n' |
  gcc -x c - -x none -o "$d1/usr/sbin/rotator" -Wl,-rpath,'$ORIGIN/../lib/rotator' \
    "$libs/libestr.so.0" "$d2/usr/lib/$multiarch/libjson.so.1.2.0" "$d1/usr/lib/rotator/libpriv.so.1" \
    "$d1/usr/share/rotator/libstray.so.2"
expect_eq "the program's needs" "libestr.so.0 libjson.so.1 libpriv.so.1 libstray.so.2 libc.so.6" \
  "$(readelf -d -W "$d1/usr/sbin/rotator" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ' | sed 's/ $//')"
# Configuration: the conffiles, and files whose names the conffiles' names would match as
# patterns, or as words split on blanks.
conffiles=("rotator.conf" "my app.conf" "a*b.conf" "what?.conf" "[x].conf" 'back\slash.conf')
lookalikes=("myXapp.conf" $'my\xe9app.conf' "aZZb.conf" "whatX.conf" "x.conf" "backslash.conf" "app.conf")
for f in "${conffiles[@]}" "${lookalikes[@]}"; do echo "$f, packaged" >"$d1/etc/rotator/$f"; done
{
  printf '/etc/rotator/%s\n' "${conffiles[@]}"
  echo "remove-on-upgrade /etc/rotator/old.conf"
} >"$d1/DEBIAN/conffiles"
cat >"$d1/DEBIAN/control" <<'EOF'
Package: rotator
Version: 1:2.0~rc1-3
Architecture: all
Maintainer: t <t@example.org>
Pre-Depends: init-system-helpers (>= 1.54~)
Depends: libjson1 (>= 1.0), libc6 (>= 2.34), libestr0 | liblogging-stdlog0,
 debconf (>= 0.5) | debconf-2.0, libfoo-virt, libold (>= 3), libnew (>= 1), adduser:any
Description: test
EOF
printf '#!/bin/sh\nexit 0\n' >"$d1/DEBIAN/postinst"
chmod 755 "$d1/DEBIAN/postinst"
echo one >"$d1/usr/share/doc/common/README"
echo two >"$d2/usr/share/doc/common/README"
cat >"$d2/DEBIAN/control" <<'EOF'
Package: libjson1
Version: 1.2-1
Architecture: all
Maintainer: t <t@example.org>
Provides: debconf-2.0, libfoo-virt (= 2), libold (= 2), libnew
Depends: rotator (= 1:2.0~rc1-3), libc6
Description: test
EOF
dpkg-deb --root-owner-group -b "$d1" "$tmp/rotator.deb" >/dev/null
dpkg-deb --root-owner-group -b "$d2" "$tmp/libjson1.deb" >/dev/null
echo /var/lib/rotator/state >"$tmp/more-back"
status=0
"$mk" --from-deb "$tmp/rotator.deb" --from-deb "$tmp/libjson1.deb" "$tmp/debpkg/rotator" \
  --back-list "$tmp/more-back" --installer "$installer" --tar >"$tmp/out" 2>"$tmp/err" || status=$?
expect_eq "exit status ($(cat "$tmp/err"))" 0 "$status"
w="make-package: warning:"
# Each kind of warning once, its cases below it; the postinst that does nothing gets no advice. The
# C library installed here needs the dynamic loader, which the package lacks too.
ldso=$(readelf -d -W "$(gcc -print-file-name=libc.so.6)" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
expect_eq "warnings" "$w /usr/share/doc/common/README is in $tmp/rotator.deb and in $tmp/libjson1.deb: the one from $tmp/libjson1.deb is kept
$w Depends that none of the given .debs provides: the devices must have them (4):
  $tmp/rotator.deb pre-depends on init-system-helpers (>= 1.54~)
  $tmp/rotator.deb depends on libold (>= 3)
  $tmp/rotator.deb depends on libnew (>= 1)
  $tmp/rotator.deb depends on adduser:any
$w shared libraries the package lacks: the devices must have them (4):
  libc.so.6, needed by /usr/lib/rotator/libpriv.so.1, /usr/lib/$multiarch/libjson.so.1.2.0, /usr/sbin/rotator and 1 more ($tmp/rotator.deb depends on libc6 (>= 2.34))
  libestr.so.0, needed by /usr/sbin/rotator ($tmp/rotator.deb depends on libestr0 | liblogging-stdlog0)
  libstray.so.2, needed by /usr/sbin/rotator
  $ldso, needed by libc.so.6 ($tmp/rotator.deb depends on libc6 (>= 2.34))
  their Debian packages, to fetch at once: apt-get download libc6 libestr0" \
  "$(cat "$tmp/err")"
p=$tmp/debpkg/rotator
expect_eq "both packages' files" "one two" \
  "$(test -x "$p/usr/sbin/rotator" && test -L "$p/usr/lib/$multiarch/libjson.so.1" && echo one) $(cat "$p/usr/share/doc/common/README")"
expect_true "no control area in the package" test ! -e "$p/DEBIAN"
expect_eq "version: the first package's" "version 1:2.0~rc1-3" "$(sed -n 2p "$p/MANIFEST")"
# The installer splits a line on blanks and expands each word as a pattern: each conffile's line
# names that file alone.
space=$(printf '[![:graph:][:cntrl:]\200-\377]')
expect_eq "back_list: the given entries, then the conffiles" "/var/lib/rotator/state
/etc/rotator/rotator.conf
/etc/rotator/my${space}app.conf
/etc/rotator/a\\*b.conf
/etc/rotator/what\\?.conf
/etc/rotator/\\[x].conf
/etc/rotator/back\\\\slash.conf" "$(cat "$p/back_list")"

case_ "--from-deb: the configuration files marked in MANIFEST"
# The conffiles, each right after its own file's line; the given back_list's path is not shipped.
expect_eq "c lines" "c - - etc/rotator/[x].conf
c - - etc/rotator/a*b.conf
c - - etc/rotator/back\\slash.conf
c - - etc/rotator/my app.conf
c - - etc/rotator/rotator.conf
c - - etc/rotator/what?.conf" "$(grep '^c ' "$p/MANIFEST")"
expect_eq "each after its f line" "" "$(awk '{ q = $0; sub(/^f [0-7]+ [0-9]+ [0-9a-f]+ |^[^ ]+ [^ ]+ [^ ]+ /, "", q) }
  $1 == "c" && (kind != "f" || q != path) { print } { kind = $1; path = q }' "$p/MANIFEST")"

case_ "--from-deb: the conffiles keep their local edits, and only they"
if need_sandbox; then
  status=0
  "$repo/scripts/sandbox" "$tmp/sbdeb" -- "
    set -e
    mkdir -p /opt/pkg /usr/local/uninstall /usr/local/version /etc/rotator
    cd /etc/rotator
    for f in $(printf '%q ' "${conffiles[@]}" "${lookalikes[@]}"); do echo \"\$f, local\" >\"\$f\"; done
    tar -xzf '$p.tar.gz' -C /opt/pkg
    cd /opt/pkg/rotator && ./installer
  " >"$tmp/run.out" 2>"$tmp/run.err" || status=$?
  expect_eq "installer exit status ($(cat "$tmp/run.err"))" 0 "$status"
  expect_eq "last line" "install complete!!!" "$(tail -n 1 "$tmp/run.out")"
  for f in "${conffiles[@]}"; do
    expect_eq "conffile $f" "$f, local" "$(cat "$tmp/sbdeb/etc/rotator/$f")"
  done
  for f in "${lookalikes[@]}"; do
    expect_eq "other file $f" "$f, packaged" "$(cat "$tmp/sbdeb/etc/rotator/$f")"
  done
fi

case_ "--from-deb and --version: refusals and overrides"
"$mk" --from-deb "$tmp/rotator.deb" "$tmp/v71/rotator" --version 7.1 --installer "$installer" \
  >/dev/null 2>&1
expect_eq "--version wins over the package's" "version 7.1" "$(sed -n 2p "$tmp/v71/rotator/MANIFEST")"
mkdir -p "$tmp/tabdeb/DEBIAN" "$tmp/tabdeb/etc"
sed 's/^Pre-Depends.*//; /^Depends/,/^ /d' "$d1/DEBIAN/control" | grep . >"$tmp/tabdeb/DEBIAN/control"
echo x >"$tmp/tabdeb/etc/a	b.conf"
printf '/etc/a\tb.conf\n' >"$tmp/tabdeb/DEBIAN/conffiles"
dpkg-deb --root-owner-group -b "$tmp/tabdeb" "$tmp/tab.deb" >/dev/null
sed 's/^Version: .*/Version: 1.0 beta/' "$tmp/tabdeb/DEBIAN/control" >"$tmp/tabdeb/DEBIAN/c2"
# args | exit status | standard error (regular expression)
cases=(
  "--from-deb $tmp/tab.deb $tmp/o/x|1|$tmp/tab.deb: conffile /etc/a	b.conf holds a tab, which no back_list line can name alone"
  "--from-deb $tmp/nope.deb $tmp/o/x|1|--from-deb $tmp/nope.deb: no such file"
  "--from-deb $tmp/rotator.deb $tmp/o/x --version 1.0/2|1|--version '1.0/2': a version holds only letters"
  "$stage $tmp/o/x --version|2|--version needs a version"
  "--from-deb $tmp/rotator.deb|2|^usage: make-package"
)
for c in "${cases[@]}"; do
  IFS='|' read -r args want_status want_err <<<"$c"
  IFS=' ' read -r -a argv <<<"$args"
  status=0
  "$mk" --installer "$installer" "${argv[@]}" >"$tmp/out" 2>"$tmp/err" || status=$?
  case_ "--from-deb refused: $args"
  expect_eq "exit status" "$want_status" "$status"
  expect_match "message" "$want_err" "$(cat "$tmp/err")"
  expect_true "nothing created" test ! -e "$tmp/o"
done

case_ "--from-deb: each .deb merged without following a link"
# mkdeb NAME ENTRY...: $tmp/NAME.deb holding "d PATH", "f PATH" and "l PATH TARGET" entries.
mkdeb() {
  local d=$tmp/debsrc/$1 kind path target
  shift
  mkdir -p "$d/DEBIAN"
  printf 'Package: %s\nVersion: 1\nArchitecture: all\nMaintainer: t <t@example.org>\nDescription: t\n' \
    "${d##*/}" >"$d/DEBIAN/control"
  for e in "$@"; do
    read -r kind path target <<<"$e"
    mkdir -p "$d/$(dirname "$path")"
    case $kind in
      d) mkdir -p "$d/$path" ;;
      f) echo "$path of ${d##*/}" >"$d/$path" ;;
      l) ln -s "$target" "$d/$path" ;;
    esac
  done
  dpkg-deb --root-owner-group -b "$d" "$tmp/${d##*/}.deb" >/dev/null
}
mkdir -p "$tmp/outside"
# A link to a directory outside the staging tree (absolute, or relative climbing out), then
# files below that name: refused, naming both .debs, and nothing written there. A file or link
# replacing another one's file or link is kept, with a warning; a file where the other .deb has
# a directory is refused (the directory's files would go), and so is a directory where it has a
# file.
# first .deb | second .deb | exit status | standard error (regular expression)
cases=(
  "l etc/cron.d $tmp/outside|d etc/cron.d,f etc/cron.d/job|1|/etc/cron.d of $tmp/m2.deb goes through /etc/cron.d, a link in $tmp/m1.deb"
  "l usr/lib/x ../../../../../../../../..$tmp/outside|f usr/lib/x/job|1|/usr/lib/x of $tmp/m2.deb goes through /usr/lib/x, a link in $tmp/m1.deb"
  "l etc/d $tmp/outside|f etc/d|0|warning: /etc/d is in $tmp/m1.deb and in $tmp/m2.deb: the one from $tmp/m2.deb is kept"
  "f etc/d/a|l etc/d $tmp/outside|1|/etc/d of $tmp/m2.deb would replace the directory /etc/d of $tmp/m1.deb"
  "f etc/d|f etc/d/a|1|/etc/d of $tmp/m2.deb is a directory where $tmp/m1.deb has a file"
)
for c in "${cases[@]}"; do
  IFS='|' read -r first second want_status want_err <<<"$c"
  case_ "merge: $first, then $second"
  rm -rf "$tmp/debsrc" "$tmp/o"
  IFS=, read -r -a e1 <<<"$first"
  IFS=, read -r -a e2 <<<"$second"
  mkdeb m1 "${e1[@]}"
  mkdeb m2 "${e2[@]}"
  status=0
  "$mk" --from-deb "$tmp/m1.deb" --from-deb "$tmp/m2.deb" "$tmp/o/m" --installer "$installer" \
    >/dev/null 2>"$tmp/err" || status=$?
  expect_eq "exit status" "$want_status" "$status"
  expect_match "message" "$want_err" "$(cat "$tmp/err")"
  expect_eq "nothing written outside" "" "$(ls -A "$tmp/outside")"
  [ "$want_status" -ne 0 ] || expect_eq "the later one kept" "etc/d of m2" "$(cat "$tmp/o/m/etc/d")"
done
rm -rf "$tmp/o"

case_ "--from-deb: a link to /etc/cron.d, run as root"
# What a hostile .deb does on the packaging machine: the second .deb's job would land in the
# machine's /etc/cron.d.
if need_sandbox; then
  rm -rf "$tmp/debsrc"
  mkdeb cron1 "l etc/cron.d /etc/cron.d"
  mkdeb cron2 "d etc/cron.d" "f etc/cron.d/job"
  status=0
  "$repo/scripts/sandbox" "$tmp/sbcron" -- "
    '$mk' --from-deb '$tmp/cron1.deb' --from-deb '$tmp/cron2.deb' /tmp/cronpkg/app --installer '$installer'
  " >"$tmp/run.out" 2>"$tmp/run.err" || status=$?
  expect_eq "exit status" 1 "$status"
  expect_match "refused, naming both" "/etc/cron.d of $tmp/cron2.deb goes through /etc/cron.d, a link in $tmp/cron1.deb" \
    "$(cat "$tmp/run.err")"
  expect_eq "nothing in the machine's /etc/cron.d" "" "$(ls -A "$tmp/sbcron/etc/cron.d" 2>/dev/null)"
  expect_true "no package" test ! -e "$tmp/sbcron/tmp/cronpkg"
fi

case_ "--from-deb: what the devices must have, and --base"
daemon_port=$((20000 + $$ % 20000))
daemon_debs "$tmp/minid" "$daemon_port"
# A device image's root holding the C library, and dpkg status files with libc6 new and too old.
libdir=lib/$(gcc -print-multiarch)
mkdir -p "$tmp/device/$libdir" "$tmp/device-old/var/lib/dpkg"
touch "$tmp/device/$libdir/libc.so.6"
status_of() { printf 'Package: dpkg\nStatus: install ok installed\nVersion: 1.21\n\nPackage: libc6\nStatus: %s\nVersion: %s\n' "$1" "$2"; }
status_of "install ok installed" 2.36 >"$tmp/status-new"
status_of "install ok installed" 2.31 >"$tmp/device-old/var/lib/dpkg/status"
status_of "deinstall ok config-files" 2.36 >"$tmp/status-removed"
d=$tmp/minid/minid_1.0.deb
# The postinst makes a directory (install.sh's work), the prerm stops the daemon (the stop
# step's): each is advised only while the package lacks what does that work.
scripts="$w maintainer scripts that do work of their own, which the installer does not run (2):
  $d postinst (mkdir -p /var/lib/minid): give --install-sh
  $d prerm ([ ! -f /run/minid.pid ] || kill \"\$(cat /run/minid.pid)\"): give --stop"
libc="$w shared libraries the package lacks: the devices must have them (2):
  libc.so.6, needed by /usr/sbin/minid ($d depends on libc6 (>= 2.34))
  $ldso, needed by libc.so.6 ($d depends on libc6 (>= 2.34))
  their Debian packages, to fetch at once: apt-get download libc6"
steps="--install-sh $ctl/install.sh --stop $ctl/install.sh"
# options | warnings
cases=(
  "|$scripts
$libc"
  "--install-sh $ctl/install.sh|$w maintainer scripts that do work of their own, which the installer does not run (1):
  $d prerm ([ ! -f /run/minid.pid ] || kill \"\$(cat /run/minid.pid)\"): give --stop
$libc"
  "$steps|$libc"
  "$steps --base $tmp/device|"
  "$steps --base $tmp/status-new|"
  "$steps --base $tmp/device-old|$libc"
  "$steps --base $tmp/status-removed|$libc"
)
for c in "${cases[@]}"; do
  IFS='|' read -r -d '' args want <<<"$c" || true
  want=${want%$'\n'}
  read -r -a argv <<<"$args"
  case_ "warnings: ${args:-no options}"
  rm -rf "$tmp/o"
  status=0
  "$mk" --from-deb "$d" "$tmp/o/minid" "${argv[@]}" --installer "$installer" >/dev/null 2>"$tmp/err" ||
    status=$?
  expect_eq "exit status" 0 "$status"
  expect_eq "warnings" "$want" "$(cat "$tmp/err")"
done
status=0
rm -rf "$tmp/o"
"$mk" --from-deb "$d" "$tmp/o/x" --base "$tmp/nowhere" $steps --installer "$installer" \
  >/dev/null 2>"$tmp/err" || status=$?
expect_eq "a missing --base refused" "1 make-package: --base $tmp/nowhere: no such file or directory" \
  "$status $(cat "$tmp/err")"
expect_true "and nothing created" test ! -e "$tmp/o"

case_ "--from-deb: the libraries the package lacks, their whole closure in one run"
# A tool needs libbar.so.1 and libfoo.so.1; libbar.so.1 needs libfoo.so.1, which needs
# libbaz.so.1; each library's package depends on the next one's. The library packages are
# installed on the packaging machine (a throwaway root) or given as .debs: each library the
# package lacks is named once, after the one that needs it, with the chain of Depends to the
# package that has it. Where this machine lacks a library (libbar1 installed without what it
# depends on), the chain stops there, and a package is named only where dpkg knows it or the
# Depends lead to it.
c=$tmp/closure
mkdir -p "$c/src"
# libdeb NAME SONAME NEEDED... : $c/NAME.deb shipping SONAME linked against NEEDED, depending on
# their packages.
libdeb() {
  local name=$1 soname=$2 d=$c/src/$1 n deps=""
  shift 2
  mkdir -p "$d/DEBIAN" "$d/usr/lib/$multiarch"
  for n in "$@"; do deps+="${deps:+, }lib${n}1"; done
  printf 'int %s(void) { return 0; }\n' "${name%1}" |
    gcc -x c - -shared -fPIC -Wl,-soname,"$soname" -Wl,--no-as-needed,-rpath-link,"$c/lib" -L"$c/lib" "${@/#/-l}" -o "$d/usr/lib/$multiarch/$soname"
  mkdir -p "$c/lib"
  ln -sf "$d/usr/lib/$multiarch/$soname" "$c/lib/${soname%.1}"
  ln -sf "$d/usr/lib/$multiarch/$soname" "$c/lib/$soname"
  printf 'Package: %s\nVersion: 1\nArchitecture: %s\nMaintainer: t <t@example.org>\nDescription: t\n%s' \
    "$name" "$(dpkg --print-architecture)" "${deps:+Depends: $deps
}" >"$d/DEBIAN/control"
  dpkg-deb --root-owner-group -b "$d" "$c/$name.deb" >/dev/null
}
libdeb libbaz1 libbaz.so.1
libdeb libfoo1 libfoo.so.1 baz
libdeb libbar1 libbar.so.1 foo
mkdir -p "$c/src/tool/DEBIAN" "$c/src/tool/usr/bin"
echo 'int main(void) { return 0; }' | gcc -x c - -Wl,--no-as-needed,-rpath-link,"$c/lib" -L"$c/lib" -lbar -lfoo -o "$c/src/tool/usr/bin/tool"
printf 'Package: tool\nVersion: 1\nArchitecture: all\nMaintainer: t <t@example.org>\nDepends: libbar1 (>= 1), libc6\nDescription: t\n' \
  >"$c/src/tool/DEBIAN/control"
dpkg-deb --root-owner-group -b "$c/src/tool" "$c/tool.deb" >/dev/null
# The devices have the C library.
printf 'Package: libc6\nStatus: install ok installed\nVersion: 2.36\n' >"$c/status"
bar="$c/tool.deb depends on libbar1 (>= 1)"
fetch="  their Debian packages, to fetch at once: apt-get download"
# .debs given | installed here | warnings
cases=(
  "tool|libbar1 libfoo1 libbaz1|$w shared libraries the package lacks: the devices must have them (3):
  libbar.so.1, needed by /usr/bin/tool ($bar)
  libfoo.so.1, needed by /usr/bin/tool (Depends: tool -> libbar1 -> libfoo1)
  libbaz.so.1, needed by libfoo.so.1 (Depends: tool -> libbar1 -> libfoo1 -> libbaz1)
$fetch libbar1 libfoo1 libbaz1"
  "tool libbar1|libfoo1 libbaz1|$w shared libraries the package lacks: the devices must have them (2):
  libfoo.so.1, needed by /usr/bin/tool, /usr/lib/$multiarch/libbar.so.1 ($c/libbar1.deb depends on libfoo1)
  libbaz.so.1, needed by libfoo.so.1 (Depends: tool -> libbar1 -> libfoo1 -> libbaz1)
$fetch libfoo1 libbaz1"
  "tool|libbar1|$w shared libraries the package lacks: the devices must have them (2):
  libbar.so.1, needed by /usr/bin/tool ($bar)
  libfoo.so.1, needed by /usr/bin/tool (Depends: tool -> libbar1 -> libfoo1)
$fetch libbar1 libfoo1"
  "tool||$w shared libraries the package lacks: the devices must have them (2):
  libbar.so.1, needed by /usr/bin/tool ($bar)
  libfoo.so.1, needed by /usr/bin/tool
$fetch libbar1"
)
for row in "${cases[@]}"; do
  IFS='|' read -r -d '' given here want <<<"$row" || true
  want=${want%$'\n'}
  case_ "closure: given $given, installed here: ${here:-nothing}"
  need_sandbox || break
  args="" installs=""
  for p in $given; do args+=" --from-deb $c/$p.deb"; done
  for p in $here; do installs+=" $c/$p.deb"; done
  rm -rf "$c/root"
  status=0
  "$repo/scripts/sandbox" "$c/root" -- "
    set -e
    ${installs:+dpkg --force-depends -i $installs >/dev/null 2>&1}
    APT_CONFIG='$APT_CONFIG' '$mk' $args /tmp/out/tool --base '$c/status' --installer '$installer' >/dev/null
  " >"$tmp/run.out" 2>"$tmp/err" || status=$?
  expect_eq "exit status" 0 "$status"
  expect_eq "warnings" "$want" "$(cat "$tmp/err")"
done

case_ "a daemon's .debs: packages with their steps, deployed and started"
# v1 deployed (deploy runs the package's start step); the host moves the port and restarts it;
# v2 deployed over it (deploy stops v1 with the installed package's stop step and starts v2)
# answers on the host's port with its new binary and the vendor's new greeting, which the host
# never changed. v3 is only made here: its failing start and the rollback are deploy's tests
# (daemon_test.sh).
for v in 1.0 2.0 3.0; do
  "$mk" --from-deb "$tmp/minid/minid_$v.deb" "$tmp/minid-pkg/$v/minid" --start "$tmp/minid/start" \
    --stop "$tmp/minid/stop" --health "$tmp/minid/health" --installer "$installer" --sign "$tmp/keys/release.sec" --tar \
    >/dev/null 2>&1 || bad "minid $v not made"
done
m=$tmp/minid-pkg/2.0/minid/MANIFEST
expect_eq "steps at the package root" "f 755 $(stat -c %s "$tmp/minid/health") $(sha256sum <"$tmp/minid/health" | cut -c1-64) health
f 755 $(stat -c %s "$tmp/minid/start") $(sha256sum <"$tmp/minid/start" | cut -c1-64) start
f 755 $(stat -c %s "$tmp/minid/stop") $(sha256sum <"$tmp/minid/stop" | cut -c1-64) stop" "$(grep -e ' health$' -e ' start$' -e ' stop$' "$m")"
expect_eq "conffiles marked" "c - - etc/minid/greeting
c - - etc/minid/port" "$(grep '^c ' "$m")"
host_port=$((daemon_port + 1))
if need_sandbox; then
  status=0
  "$repo/scripts/sandbox" "$tmp/sbminid" -- "
    set -e
    mkdir -p /usr/local/uninstall /usr/local/version /run /etc/deploy/keys
    cp '$tmp/keys/release.pub' /etc/deploy/keys/
    install_minid() {
      '$deploy' '$tmp/minid-pkg/'\$1/minid.tar.gz >/dev/null
      cd /opt/pkg/minid
    }
    install_minid 1.0
    ./health && echo \"v1 healthy: \$(/usr/sbin/minid --ask)\"
    echo $host_port >/etc/minid/port
    ./stop && ./start && echo \"v1 edited: \$(/usr/sbin/minid --ask)\"
    install_minid 2.0
    ./health && echo \"v2 healthy: \$(/usr/sbin/minid --ask)\"
    ./stop
  " >"$tmp/run.out" 2>"$tmp/run.err" || status=$?
  expect_eq "exit status ($(cat "$tmp/run.err"))" 0 "$status"
  expect_eq "what the daemon said" "v1 healthy: minid 1.0 hello
v1 edited: minid 1.0 hello
v2 healthy: minid 2.0 hello-2" "$(cat "$tmp/run.out")"
  expect_eq "the host's port kept" "$host_port" "$(cat "$tmp/sbminid/etc/minid/port")"
fi

case_ "an installer for another architecture"
# Stripped by that architecture's binutils (this machine's strip cannot read it), named arm64 in
# the checksum list.
"$repo/scripts/deps" binutils-aarch64-linux-gnu >/dev/null
printf '.globl _start\n_start:\n  mov x8, #93\n  mov x0, #0\n  svc #0\n' >"$tmp/exit.s"
aarch64-linux-gnu-as -o "$tmp/exit.o" "$tmp/exit.s"
aarch64-linux-gnu-ld -static -o "$tmp/arm64-installer" "$tmp/exit.o"
status=0
"$mk" "$stage" "$tmp/arm64/app" --installer "$tmp/arm64-installer" >/dev/null 2>"$tmp/err" || status=$?
expect_eq "exit status, no warning" "0 " "$status $(cat "$tmp/err")"
expect_eq "stripped" "" "$(readelf -S -W "$tmp/arm64/app/installer" | grep -w -e .symtab -e .strtab)"
expect_eq "architecture" "arch arm64" "$(sed -n 3p "$tmp/arm64/app/MANIFEST")"

case_ "a missing tool is named, not installed"
# A PATH that lacks one program: make-package names the Debian package that has it, and creates
# nothing.
without() {
  local bin=$tmp/without-$1
  mkdir -p "$bin"
  ln -sf /usr/sbin/* /usr/bin/* "$bin/"
  rm -f "$bin/$1"
  echo "$bin"
}
# program | args | standard error (regular expression)
cases=(
  "signify-openbsd|$stage $tmp/o/x --sign $tmp/keys/release.sec|--sign needs signify-openbsd: install the Debian package signify-openbsd"
  "signify-openbsd|--keygen $tmp/o/key|--keygen needs signify-openbsd: install the Debian package signify-openbsd"
  "readelf|--from-deb $tmp/rotator.deb $tmp/o/x|--from-deb \(its check of shared libraries\) needs readelf: install the Debian package binutils"
  "strip|$stage $tmp/o/x|stripping the installer needs strip: install the Debian package binutils"
)
for c in "${cases[@]}"; do
  IFS='|' read -r program args want_err <<<"$c"
  IFS=' ' read -r -a argv <<<"$args"
  case_ "without $program: $args"
  status=0
  PATH=$(without "$program") "$mk" --installer "$installer" "${argv[@]}" >"$tmp/out" 2>"$tmp/err" ||
    status=$?
  expect_eq "exit status" 1 "$status"
  expect_match "message" "$want_err" "$(cat "$tmp/err")"
  expect_true "nothing created" test ! -e "$tmp/o"
done
case_ "no installer, no build"
# Outside an installed layout and without a configured build directory, nothing is built.
mkdir -p "$tmp/bare/scripts"
cp "$repo/scripts/make-package" "$tmp/bare/scripts/"
status=0
"$tmp/bare/scripts/make-package" "$stage" "$tmp/o/x" >"$tmp/out" 2>"$tmp/err" || status=$?
expect_eq "exit status" 1 "$status"
expect_eq "message" "make-package: no installer: build it (cmake -S $tmp/bare -B $tmp/bare/build && cmake --build $tmp/bare/build --target installer) or give --installer" "$(cat "$tmp/err")"
expect_true "nothing created" test ! -e "$tmp/o" -a ! -e "$tmp/bare/build"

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
