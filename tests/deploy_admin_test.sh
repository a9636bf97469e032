#!/usr/bin/env bash
# deploy beside dpkg, as a Debian administrator uses it, with small real .debs made into packages
# by make-package, in throwaway roots: install; the host edits one configuration file and deletes
# another; the update keeps the edit (the vendor's version as .dist) and the deletion; --verify
# clean, then naming the edit; --rollback leaves no .dist of the newer version; --remove keeps the
# edited file and takes everything else (a file a Debian package owns stays); --remove --purge
# takes the edit too. A package that ships a file a Debian package owns is refused, and installs
# with --force-overwrite. --files and --owner answer from the store.
# deploy names the paths of one package in its MANIFEST's order, sorted by path.
#
#   tests/deploy_admin_test.sh INSTALLER DEPLOY [remove|day|all]
#
# "remove" runs the cases of --remove alone; "day" the administrator's whole day and the
# conflict case, which need --verify, --files, --owner, deleted configuration kept and the
# conflict check as well; "all" (the default) both.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
installer=$(realpath "${1:?usage: $0 INSTALLER DEPLOY [remove|day|all]}")
deploy=$(realpath "${2:?usage: $0 INSTALLER DEPLOY [remove|day|all]}")
parts=${3:-all}
part() { [ "$parts" = all ] || [ "$parts" = "$1" ]; }
mk=$repo/scripts/make-package
"$repo/scripts/deps" signify-openbsd >/dev/null
"$mk" --keygen "$tmp/keys/release" >/dev/null

# Runs SCRIPT in a throwaway root whose upper layer is $tmp/$1; output in $tmp/out, $tmp/err.
in_root() {
  status=0
  "$repo/scripts/sandbox" "$tmp/$1" -- "$2" >"$tmp/out" 2>"$tmp/err" || status=$?
}

# tool_deb VERSION: $tmp/debs/tool_VERSION.deb, a real Debian package: a program, a link to it,
# a document in a directory of its own, and three conffiles; 2.0 changes the program, "edited"
# and "deleted", and leaves "untouched" as it was.
tool_deb() {
  local v=$1 d=$tmp/debs/tool_$1 n=${1%%.*}
  mkdir -p "$d/DEBIAN" "$d/usr/bin" "$d/etc/tool" "$d/usr/share/tool/doc"
  printf '#!/bin/sh\necho tool %s\n' "$v" >"$d/usr/bin/tool"
  chmod 755 "$d/usr/bin/tool"
  ln -s tool "$d/usr/bin/tool-alias"
  echo "keep = $n" >"$d/etc/tool/edited.conf"
  echo "gone = $n" >"$d/etc/tool/deleted.conf"
  echo "same = 1" >"$d/etc/tool/untouched.conf"
  echo "tool $v" >"$d/usr/share/tool/doc/README"
  printf '/etc/tool/edited.conf\n/etc/tool/deleted.conf\n/etc/tool/untouched.conf\n' \
    >"$d/DEBIAN/conffiles"
  printf 'Package: tool\nVersion: %s\nArchitecture: all\nMaintainer: Tests <tests@localhost>\nDescription: a small tool\n' \
    "$v" >"$d/DEBIAN/control"
  dpkg-deb --root-owner-group --build "$d" "$tmp/debs/tool_$v.deb" >/dev/null
}

# package NAME VERSION DEB: $tmp/pkg/NAME-VERSION/NAME.tar.gz, signed.
package() {
  "$mk" --from-deb "$3" "$tmp/pkg/$1-$2/$1" --version "$2" --installer "$installer" \
    --sign "$tmp/keys/release.sec" --tar >/dev/null 2>"$tmp/mk.err" || bad "$1 $2 not made: $(cat "$tmp/mk.err")"
}

tool_deb 1.0
tool_deb 2.0
package tool 1.0 "$tmp/debs/tool_1.0.deb"
package tool 2.0 "$tmp/debs/tool_2.0.deb"

# A file a Debian package of this host owns, and a package "clash" that ships it.
owned=$(grep -m 1 -x '/usr/share/common-licenses/[A-Za-z0-9.-]*' /var/lib/dpkg/info/base-files.list || true)
if [ -n "$owned" ] && [ -f "$owned" ]; then
  c=$tmp/debs/clash
  mkdir -p "$c/DEBIAN" "$(dirname "$c$owned")" "$c/usr/share/clash"
  echo "not the license" >"$c$owned"
  echo "clash" >"$c/usr/share/clash/own"
  printf 'Package: clash\nVersion: 1.0\nArchitecture: all\nMaintainer: Tests <tests@localhost>\nDescription: ships a file of base-files\n' \
    >"$c/DEBIAN/control"
  dpkg-deb --root-owner-group --build "$c" "$tmp/debs/clash_1.0.deb" >/dev/null
  package clash 1.0 "$tmp/debs/clash_1.0.deb"
fi

p1=$tmp/pkg/tool-1.0/tool.tar.gz p2=$tmp/pkg/tool-2.0/tool.tar.gz
setup="mkdir -p /etc/deploy/keys && cp '$tmp/keys/release.pub' /etc/deploy/keys/
d() { n=\$1; shift; '$deploy' \"\$@\" >/tmp/\$n.out 2>/tmp/\$n.err; echo \"\$n \$?\"; }"

# What --remove of tool leaves after the host edited edited.conf: that file, nothing else it
# shipped, nor its records.
gone="ls -A /etc/tool; ls /usr/bin/tool /usr/bin/tool-alias /usr/share/tool /usr/local/uninstall/tool \\
      /usr/local/version/tool /opt/pkg/tool /opt/pkg/tool.previous /var/lib/deploy/status/tool 2>&1 | sed 's/^ls: //'"
gone_expected="edited.conf
cannot access '/usr/bin/tool': No such file or directory
cannot access '/usr/bin/tool-alias': No such file or directory
cannot access '/usr/share/tool': No such file or directory
cannot access '/usr/local/uninstall/tool': No such file or directory
cannot access '/usr/local/version/tool': No such file or directory
cannot access '/opt/pkg/tool': No such file or directory
cannot access '/opt/pkg/tool.previous': No such file or directory
cannot access '/var/lib/deploy/status/tool': No such file or directory"

case_ "install, edits, update, verify, rollback, remove"
if part day && need_sandbox; then
  in_root admin "$setup
    d v1 '$p1'
    d verify-clean --verify tool; cat /tmp/verify-clean.out
    echo 'keep = mine' >/etc/tool/edited.conf
    rm /etc/tool/deleted.conf
    d verify-edited --verify tool; cat /tmp/verify-edited.out
    d v2 '$p2'; cat /tmp/v2.out /tmp/v2.err | grep -E 'kept the local|stays deleted'
    cat /etc/tool/edited.conf /etc/tool/edited.conf.dist /etc/tool/deleted.conf.dist /etc/tool/untouched.conf
    ls /etc/tool/deleted.conf 2>&1 | sed 's/^ls: //'
    d rollback --rollback tool
    ls /etc/tool; /usr/bin/tool
    d files --files tool; cat /tmp/files.out
    d owner --owner /usr/bin/tool-alias; cat /tmp/owner.out
    d owner-none --owner /etc/passwd; cat /tmp/owner-none.err
    d remove --remove tool; cat /tmp/remove.err /tmp/remove.out
    $gone
    d again --remove tool; cat /tmp/again.err
    d v1-again '$p1'
    d purge --remove --purge tool
    ls /etc/tool 2>&1 | sed 's/^ls: //'
  "
  expect_eq "the administrator's day ($(cat "$tmp/err"))" "v1 0
verify-clean 0
verify-edited 2
missing /etc/tool/deleted.conf (configuration file)
changed /etc/tool/edited.conf: content (configuration file)
v2 0
deploy: /etc/tool/deleted.conf stays deleted, as this host left it
deploy: kept the local /etc/tool/edited.conf; the package's version is /etc/tool/edited.conf.dist
keep = mine
keep = 2
gone = 2
same = 1
cannot access '/etc/tool/deleted.conf': No such file or directory
rollback 0
edited.conf
untouched.conf
tool 1.0
files 0
/etc
/etc/tool
/etc/tool/deleted.conf
/etc/tool/edited.conf
/etc/tool/untouched.conf
/usr
/usr/bin
/usr/bin/tool
/usr/bin/tool-alias
/usr/share
/usr/share/tool
/usr/share/tool/doc
/usr/share/tool/doc/README
owner 0
tool
owner-none 1
deploy: /etc/passwd: no application shipped it
remove 0
deploy: kept the local /etc/tool/edited.conf (edited); --purge removes it
deploy: tool removed
$gone_expected
again 1
deploy: tool is not installed
v1-again 0
purge 0
cannot access '/etc/tool': No such file or directory" "$(cat "$tmp/out")"
fi

case_ "a file a Debian package owns"
if ! part day; then
  :
elif [ -z "$owned" ]; then
  echo "SKIP [$case_name] base-files lists no license file here" >&2
elif need_sandbox; then
  pc=$tmp/pkg/clash-1.0/clash.tar.gz
  in_root clash "$setup
    sum() { sha256sum '$owned' | cut -c1-64; }
    before=\$(sum)
    d refused '$pc'; cat /tmp/refused.err; ls /opt/pkg 2>&1 | sed 's/^ls: //'
    [ \"\$(sum)\" = \"\$before\" ] && echo 'untouched'
    d forced --force-overwrite '$pc'; cat '$owned'
    d remove --remove clash; grep 'belongs to' /tmp/remove.err
    cat '$owned'; ls /usr/share/clash 2>&1 | sed 's/^ls: //'
  "
  expect_eq "refused, then forced, then kept on removal ($(cat "$tmp/err"))" "refused 3
deploy: $owned belongs to the Debian package base-files; --force-overwrite installs over it
untouched
forced 0
not the license
remove 0
deploy: kept $owned: it belongs to the Debian package base-files
not the license
cannot access '/usr/share/clash': No such file or directory" "$(grep -v '^deploy: \(signature\|checksums\)' "$tmp/out")"
fi

case_ "--remove: what the package shipped goes; edits, and what others own, stay"
if part remove && need_sandbox; then
  in_root remove "$setup
    d v1 '$p1'
    echo 'keep = mine' >/etc/tool/edited.conf
    echo 'vendor' >/etc/tool/untouched.conf.dist
    d check --check --remove tool; grep -x -e '- /usr/bin/tool' -e '- /etc/tool/untouched.conf.dist' /tmp/check.out
    ls /usr/bin/tool /etc/tool/untouched.conf.dist
    d remove --remove --json tool; grep -v '^deploy: \(stopping\|--check\)' /tmp/remove.err
    python3 -c 'import json; d = json.load(open(\"/tmp/remove.out\")); print(d[\"result\"], d[\"exit_status\"])'
    $gone
    ls -d /usr/bin /usr/share /etc
    d again --remove tool; cat /tmp/again.err
    d bad --remove ../tool; head -n 1 /tmp/bad.err
    d purge-alone --purge --verify tool; head -n 1 /tmp/purge-alone.err
    d v1-again '$p1'
    d v2 '$p2'
    d purge --remove --purge tool
    ls /etc/tool /opt/pkg/tool.previous 2>&1 | sed 's/^ls: //'
  "
  expect_eq "previewed, removed, purged ($(cat "$tmp/err"))" "v1 0
check 0
- /etc/tool/untouched.conf.dist
- /usr/bin/tool
/etc/tool/untouched.conf.dist
/usr/bin/tool
remove 0
deploy: kept the local /etc/tool/edited.conf (edited); --purge removes it
deploy: tool removed
removed 0
$gone_expected
/etc
/usr/bin
/usr/share
again 1
deploy: tool is not installed
bad 1
deploy: not an application name: ../tool
purge-alone 1
deploy: --purge goes with --remove
v1-again 0
v2 0
purge 0
cannot access '/etc/tool': No such file or directory
cannot access '/opt/pkg/tool.previous': No such file or directory" "$(grep -v '^deploy: \(signature\|checksums\)' "$tmp/out")"

  # A file a Debian package owns stays, even where the package shipped it over the original.
  if [ -n "$owned" ]; then
    pc=$tmp/pkg/clash-1.0/clash.tar.gz
    in_root clash-remove "$setup
      d forced --force-overwrite '$pc'
      d remove --remove clash; grep 'belongs to' /tmp/remove.err
      cat '$owned'; ls /usr/share/clash 2>&1 | sed 's/^ls: //'
    "
    expect_eq "kept on removal ($(cat "$tmp/err"))" "forced 0
remove 0
deploy: kept $owned: it belongs to the Debian package base-files
not the license
cannot access '/usr/share/clash': No such file or directory" "$(cat "$tmp/out")"
  fi
fi

finish
