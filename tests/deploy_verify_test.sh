#!/usr/bin/env bash
# Tests of deploy's trust order, each inside a throwaway root: nothing of a tarball is written
# before its signed list is verified, extended headers cannot take memory, and a tarball cannot
# be read one way by the preview and another by the install.
#
#   tests/deploy_verify_test.sh INSTALLER DEPLOY
set -euo pipefail
source "$(dirname "$0")/lib.sh"
installer=$(realpath "${1:?usage: $0 INSTALLER DEPLOY}")
deploy=$(realpath "${2:?usage: $0 INSTALLER DEPLOY}")
mk=$repo/scripts/make-package
"$repo/scripts/deps" signify-openbsd bubblewrap >/dev/null

# Runs SCRIPT in a throwaway root whose upper layer is $tmp/$1; output in $tmp/out, $tmp/err.
in_root() {
  status=0
  "$repo/scripts/sandbox" "$tmp/$1" -- "$2" >"$tmp/out" 2>"$tmp/err" || status=$?
}

"$mk" --keygen "$tmp/keys/release" >/dev/null
trust="mkdir -p /etc/deploy/keys && cp '$tmp/keys/release.pub' /etc/deploy/keys/"
mkdir -p "$tmp/stage/usr/bin"
printf '#!/bin/sh\necho v1\n' >"$tmp/stage/usr/bin/app"
chmod 755 "$tmp/stage/usr/bin/app"
"$mk" "$tmp/stage" "$tmp/signed/app" --installer "$installer" --sign "$tmp/keys/release.sec" \
  --tar >/dev/null

# tarball OUT ENTRIES...: a gzip tarball written entry by entry, for what no tar program makes.
# Each entry is KIND:NAME[:SIZE]: d a directory, z a file of SIZE zero bytes (streamed), x a pax
# header setting path to NAME, L a GNU long name NAME, X a pax header of SIZE bytes of comment.
tarball() {
  python3 - "$@" <<'PY'
import gzip, sys, tarfile
def header(name, kind, size, mode=0o644):
    t = tarfile.TarInfo(name); t.type = kind; t.size = size; t.mode = mode
    return t.tobuf(format=tarfile.USTAR_FORMAT)
def record(key, value):
    body = " %s=%s\n" % (key, value); n = len(body) + 1
    while len(str(n)) + len(body) != n: n += 1
    return (str(n) + body).encode()
def data(out, payload):
    out.write(payload); out.write(b"\0" * (-len(payload) % 512))
with gzip.open(sys.argv[1], "wb", compresslevel=6) as out:
    for spec in sys.argv[2:]:
        kind, name, *size = spec.split(":")
        size = int(size[0]) if size else 0
        if kind == "d": out.write(header(name, tarfile.DIRTYPE, 0, 0o755))
        elif kind == "z":
            out.write(header(name, tarfile.REGTYPE, size))
            chunk = b"\0" * (1 << 20)
            for i in range(0, size, len(chunk)): out.write(chunk[:min(len(chunk), size - i)])
            out.write(b"\0" * (-size % 512))
        elif kind == "x":
            payload = record("path", name); out.write(header("pax", b"x", len(payload))); data(out, payload)
        elif kind == "L":
            payload = name.encode() + b"\0"; out.write(header("././@LongLink", b"L", len(payload))); data(out, payload)
        elif kind == "X":
            payload = record("comment", "c" * (size - 20))
            payload = record("comment", "c" * (size - 20 - (len(payload) - size)))
            out.write(header("pax", b"x", len(payload))); data(out, payload)
    out.write(b"\0" * 1024)
PY
}

case_ "make-package: the list and its signature first"
expect_eq "first three entries" "app/ app/MANIFEST app/MANIFEST.sig" \
  "$(tar -tzf "$tmp/signed/app.tar.gz" | head -3 | tr '\n' ' ' | sed 's/ $//')"
mkdir "$tmp/again" && "$mk" "$tmp/stage" "$tmp/again/app" --installer "$installer" \
  --sign "$tmp/keys/release.sec" --tar >/dev/null
expect_true "still reproducible" cmp -s "$tmp/signed/app.tar.gz" "$tmp/again/app.tar.gz"

case_ "an unsigned tarball of 256 MiB of zeros: refused before a byte is written"
tarball "$tmp/zeros.tar.gz" d:app/ z:app/zeros:268435456 d:app/usr/
expect_true "small" test "$(stat -c %s "$tmp/zeros.tar.gz")" -lt 400000
if need_sandbox; then
  # The store on a file system of 64 MiB: had deploy written the zeros, it would have run out of
  # space before its refusal.
  in_root zeros "mkdir -p /opt/pkg && mount -t tmpfs -o size=64m,mode=0755 tmpfs /opt/pkg
    '$deploy' '$tmp/zeros.tar.gz'; echo \"status \$?\"; find /opt/pkg -mindepth 1 | wc -l"
  expect_eq "status 3, nothing left" "status 3
0" "$(cat "$tmp/out")"
  expect_eq "says why" "deploy: refused: $tmp/zeros.tar.gz: not signed (no MANIFEST.sig); --allow-unsigned accepts it" \
    "$(cat "$tmp/err")"
  # Allowed unsigned, it stops before the store's file system falls below its floor.
  in_root zeros-allowed "mkdir -p /opt/pkg && mount -t tmpfs -o size=1100m,mode=0755 tmpfs /opt/pkg
    '$deploy' --allow-unsigned '$tmp/zeros.tar.gz'; echo \"status \$?\"; find /opt/pkg -mindepth 1 | wc -l"
  expect_eq "allowed: status 1, nothing left" "status 1
0" "$(cat "$tmp/out")"
  expect_match "allowed: says why" "^deploy: $tmp/zeros.tar.gz: unpacking stopped with [0-9]+ MiB free on the package store's file system, which keeps 1024 MiB \\(5 % of its size or 1024 MiB, whichever is larger\\); what was unpacked is removed$" \
    "$(cat "$tmp/err")"
fi

case_ "the list and signature later in the stream"
mkdir -p "$tmp/late" && tar -xzf "$tmp/signed/app.tar.gz" -C "$tmp/late"
(cd "$tmp/late" && find app ! -name 'MANIFEST*' -print0 | LC_ALL=C sort -z &&
  printf '%s\0' app/MANIFEST app/MANIFEST.sig) |
  tar --no-recursion --null -czf "$tmp/late.tar.gz" -C "$tmp/late" -T -
if need_sandbox; then
  in_root late "$trust; '$deploy' '$tmp/late.tar.gz'; echo \"status \$?\"; ls -A /opt/pkg"
  expect_eq "status 3, nothing left" "status 3" "$(cat "$tmp/out")"
  expect_eq "says why" "deploy: refused: $tmp/late.tar.gz: MANIFEST and MANIFEST.sig must come first (made by an older make-package)" \
    "$(cat "$tmp/err")"
fi

case_ "1,200 pax headers of 1 MB: refused without taking memory"
args=()
for ((i = 0; i < 1200; i++)); do args+=(X:-:1000000); done
tarball "$tmp/pax.tar.gz" "${args[@]}" d:app/
if need_sandbox; then
  in_root pax "/usr/bin/time -f 'peak %M KiB' '$deploy' '$tmp/pax.tar.gz' 2>/tmp/err; echo \"status \$?\"; cat /tmp/err"
  expect_eq "status 3" "status 3" "$(head -n 1 "$tmp/out")"
  expect_eq "says why" "deploy: refused: $tmp/pax.tar.gz: cannot be unpacked: read $tmp/pax.tar.gz: extended headers over 1 MiB after the start" \
    "$(sed -n 2p "$tmp/out")"
  peak=$(sed -n 's/^peak \([0-9]*\) KiB$/\1/p' "$tmp/out")
  expect_true "peak RSS under 32 MiB (${peak:-?} KiB)" test "${peak:-999999}" -lt 32768
fi

case_ "a tarball read two ways cannot hide a write into another application's package"
# GNU tar takes the pax path, an older reader the GNU long name: the preview named one
# application while the install wrote into another's package.
tarball "$tmp/two.tar.gz" x:victim/ L:app/ d:zzz/ x:victim/usr/bin/victim L:app/usr/bin/x z:zzz/f:6
expect_eq "tar reads victim's" "victim/" "$(tar -tzf "$tmp/two.tar.gz" | head -n 1)"
if need_sandbox; then
  in_root two "$trust; mkdir -p /opt/pkg/victim/usr/bin && echo kept >/opt/pkg/victim/usr/bin/victim
    '$deploy' --check '$tmp/two.tar.gz'; echo \"status \$?\"
    '$deploy' '$tmp/two.tar.gz'; echo \"status \$?\"
    cat /opt/pkg/victim/usr/bin/victim; ls -A /opt/pkg"
  expect_eq "refused by the preview and the install, the victim kept" "status 3
status 3
kept
victim" "$(cat "$tmp/out")"
  expect_eq "says why, twice" "deploy: refused: $tmp/two.tar.gz: cannot be unpacked: unpack app/: named two ways by its extended headers
deploy: refused: $tmp/two.tar.gz: cannot be unpacked: unpack app/: named two ways by its extended headers" \
    "$(cat "$tmp/err")"
fi

finish
