#!/usr/bin/env bash
# deploy on inputs as large as a local account or a package's own steps like to make them, each
# case in a throwaway root and deploy held to 256 MiB of address space: a configuration file that
# the application's account made a 1 GiB sparse file, and a preview whose package leaves a 1 GiB
# sparse file. Reading either whole would end deploy there.
#
#   tests/deploy_bounds_test.sh INSTALLER DEPLOY
set -euo pipefail
source "$(dirname "$0")/lib.sh"
installer=$(realpath "${1:?usage: $0 INSTALLER DEPLOY}")
deploy=$(realpath "${2:?usage: $0 INSTALLER DEPLOY}")
mk=$repo/scripts/make-package
"$repo/scripts/deps" signify-openbsd bubblewrap >/dev/null

in_root() {
  status=0
  "$repo/scripts/sandbox" "$tmp/$1" -- "$2" >"$tmp/out" 2>"$tmp/err" || status=$?
}
# deploy with at most 256 MiB of address space. A build with AddressSanitizer reserves terabytes
# for its shadow memory, so there the cases run without the bound (the release pass holds it).
bounded="ulimit -v 262144; exec '$deploy'"
if grep -qa __asan_init "$deploy"; then bounded="exec '$deploy'"; fi
gib=1073741824

"$mk" --keygen "$tmp/keys/release" >/dev/null
trust="mkdir -p /etc/deploy/keys && cp '$tmp/keys/release.pub' /etc/deploy/keys/"

# Version 2 changes the configuration (named in back_list) and has a start step that leaves a
# new 1 GiB sparse file and grows an existing one to 1 GiB.
v1=$tmp/stage1 v2=$tmp/stage2
mkdir -p "$v1/usr/bin" "$v1/etc/app" "$v2/usr/bin" "$v2/etc/app"
printf '#!/bin/sh\necho v1\n' >"$v1/usr/bin/app"
printf '#!/bin/sh\necho v2\n' >"$v2/usr/bin/app"
chmod 755 "$v1/usr/bin/app" "$v2/usr/bin/app"
echo 'level = 1' >"$v1/etc/app/app.conf"
echo 'level = 2' >"$v2/etc/app/app.conf"
echo /etc/app/app.conf >"$tmp/back_list"
printf '#!/bin/sh\nmkdir -p /var/lib/app\ntruncate -s 1G /var/lib/app/sparse /var/lib/app/grown\n' >"$tmp/start"
chmod 755 "$tmp/start"
common=(--installer "$installer" --back-list "$tmp/back_list" --sign "$tmp/keys/release.sec" --tar)
"$mk" "$v1" "$tmp/p1/app" "${common[@]}" >/dev/null
"$mk" "$v2" "$tmp/p2/app" "${common[@]}" --start "$tmp/start" --previous "$tmp/p1/app.tar.gz" >/dev/null
p1=$tmp/p1/app.tar.gz p2=$tmp/p2/app.tar.gz

case_ "a 1 GiB sparse configuration file made by the application's account"
if need_sandbox; then
  in_root conf "$trust; '$deploy' '$p1' >/dev/null
    truncate -s 1G /etc/app/app.conf && chown 65534:65534 /etc/app/app.conf
    ($bounded '$p2'); echo \"status \$?\"
    stat -c '%s %u' /etc/app/app.conf; cat /etc/app/app.conf.dist; /usr/bin/app"
  expect_eq "kept, the new version beside it ($(tail -c 600 "$tmp/err"))" "status 0
$gib 65534
level = 2
v2" "$(grep -v '^deploy: ' "$tmp/out")"
  expect_match "told" "deploy: kept the local /etc/app/app.conf; the package's version is /etc/app/app.conf.dist" \
    "$(cat "$tmp/out")"
fi

case_ "a preview whose package leaves a 1 GiB sparse file"
if need_sandbox; then
  zeros=$(head -c $gib /dev/zero | sha256sum | cut -c1-64)
  old=$(echo old | sha256sum | cut -c1-64)
  grown=$({ echo old; head -c $((gib - 4)) /dev/zero; } | sha256sum | cut -c1-64)
  in_root preview "$trust; '$deploy' '$p1' >/dev/null
    mkdir -p /var/lib/app && echo old >/var/lib/app/grown
    ($bounded --check --diff '$p2'); echo \"status \$?\""
  out=$(cat "$tmp/out")
  expect_match "listed ($(tail -c 600 "$tmp/err"))" $'\n~ /var/lib/app/grown\n\\+ /var/lib/app/sparse\n' "$out"
  expect_match "the grown file by size and checksum" \
    $'\n/var/lib/app/grown: 4 bytes, sha256 '"$old -> $gib bytes, sha256 $grown"$'\n' "$out"
  expect_match "the new one too" $'\n/var/lib/app/sparse: none -> '"$gib bytes, sha256 $zeros"$'\n' "$out"
  expect_eq "status" "status 0" "$(tail -n 1 <<<"$out")"
fi

finish
