#!/usr/bin/env bash
# Power cuts during an update, at the level of the block device. An ext4 image on a loop device
# carries every path of the run: the targets, the work directory /tmp/databack, the uninstall
# list, the version marker and the configuration that back_list names. The loop device reads and
# writes through a small FUSE file system (tests/powercut.py) that logs every write reaching it
# and every flush, so the update's block writes are recorded between flush barriers. Each crash
# state (every barrier; between barriers, unflushed writes dropped or one torn) is laid on a copy
# of the image as it was before the update, mounted (the journal replayed), checked as found and
# after the same package is installed again. Once with ext4's defaults, once with
# noauto_da_alloc (no flush implied by a rename over a file or a truncation).
#
#   tests/powercut_test.sh INSTALLER [MOUNT_OPTIONS...]
#
# MOUNT_OPTIONS, one run each, default "defaults noauto_da_alloc". POWERCUT_STATES (default 100)
# bounds the states checked per run: every barrier state is kept and the states between barriers
# are sampled evenly.
set -uo pipefail
installer=$(realpath "${1:?usage: $0 INSTALLER [MOUNT_OPTIONS...]}")
shift
modes=("$@")
[ ${#modes[@]} -gt 0 ] || modes=(defaults noauto_da_alloc)
max_states=${POWERCUT_STATES:-100}

# Mounts made here live in a mount namespace of this test's own: they go with it on every way out.
if [ -z "${POWERCUT_PRIVATE:-}" ] && [ "$(id -u)" -eq 0 ]; then
  exec env POWERCUT_PRIVATE=1 unshare --mount --propagation private bash "$0" "$installer" \
    "${modes[@]}"
fi
source "$(dirname "$0")/lib.sh"
py=/usr/bin/python3 # Debian's, which has fusepy
# The throwaway root the tests share, built beside the installer.
troot=${THROWAWAY_ROOT:-$(dirname "$installer")/throwaway-root}
[ -x "$troot" ] || { echo "$0: $troot: missing (cmake --build build --target throwaway-root)" >&2; exit 1; }
tool=$repo/tests/powercut.py

case_ "setup"
need_sandbox || { finish; exit; }
if ! "$repo/scripts/deps" python3-fusepy e2fsprogs >"$tmp/deps.log" 2>&1; then
  bad "scripts/deps python3-fusepy e2fsprogs: $(tail -3 "$tmp/deps.log")"
  finish
  exit
fi
if [ ! -c /dev/fuse ] || ! losetup -f >/dev/null 2>&1; then
  if [ "${CI:-}" = true ]; then bad "no /dev/fuse or no free loop device"; else
    echo "SKIP no /dev/fuse or no free loop device" >&2
  fi
  finish
  exit
fi

# Every way out: the file systems over loop devices first (a mount made with -o loop frees its
# device when unmounted), then the FUSE file system, then its daemon.
daemon=""
unmount_all() {
  stop_committer
  local m
  for m in $(findmnt -rn -o TARGET | grep "^$tmp/" | sort -r); do umount "$m" 2>/dev/null ||
    umount -l "$m"; done
  if [ -n "$daemon" ]; then
    kill "$daemon" 2>/dev/null
    wait "$daemon" 2>/dev/null
    daemon=""
  fi
}
committer=""
stop_committer() {
  if [ -n "$committer" ]; then
    kill "$committer" 2>/dev/null
    wait "$committer" 2>/dev/null
    committer=""
  fi
}
cleanup() {
  unmount_all
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

# ---------------------------------------------------------------------------------------------
# The packages. Version 1 installs /opt/demo and /etc/demo/demo.conf; the host then edits the
# configuration. Version 2 changes three files, keeps one, adds two, removes /opt/demo/old.txt
# (remove_list), ships its own demo.conf, names it in back_list and has an install.sh.
targets="opt/demo/bin/tool opt/demo/lib/data.bin opt/demo/share/readme opt/demo/share/same
  opt/demo/share/new.txt opt/demo/share/extra opt/demo/old.txt etc/demo/demo.conf"
conf=etc/demo/demo.conf
v1=$tmp/pkg/v1/demo v2=$tmp/pkg/v2/demo
mkdir -p "$v1"/opt/demo/{bin,lib,share} "$v1/etc/demo" "$v2"/opt/demo/{bin,lib,share} "$v2/etc/demo"
head -c 300000 /dev/urandom >"$v1/opt/demo/bin/tool"
head -c 310000 /dev/urandom >"$v2/opt/demo/bin/tool"
head -c 900000 /dev/urandom >"$v1/opt/demo/lib/data.bin"
head -c 700000 /dev/urandom >"$v2/opt/demo/lib/data.bin"
echo "demo 1" >"$v1/opt/demo/share/readme"
echo "demo 2, with more to read" >"$v2/opt/demo/share/readme"
head -c 5000 /dev/urandom >"$v1/opt/demo/share/same"
cp "$v1/opt/demo/share/same" "$v2/opt/demo/share/same"
head -c 20000 /dev/urandom >"$v2/opt/demo/share/new.txt"
echo extra >"$v2/opt/demo/share/extra"
echo "obsolete" >"$v1/opt/demo/old.txt"
printf 'listen = 80\nworkers = 2\n' >"$v1/$conf"
printf 'listen = 80\nworkers = 4\nlog = /var/log/demo\n' >"$v2/$conf"
printf '/%s\n' "$conf" >"$v2/back_list"
echo /opt/demo/old.txt >"$v2/remove_list"
printf '#!/bin/sh\necho post-install of demo 2\n' >"$v2/install.sh"
chmod 0755 "$v2/install.sh"
cp "$installer" "$v1/installer"
cp "$installer" "$v2/installer"
edited=$'listen = 8080\nworkers = 2\n# edited on this host\n'

# The expected trees: before the update (version 1, the host's configuration) and after it.
old=$tmp/expect/old new=$tmp/expect/new
mkdir -p "$old" "$new"
cp -a "$v1/opt" "$v1/etc" "$old/"
cp -a "$v2/opt" "$v2/etc" "$new/"
printf '%s' "$edited" >"$old/$conf"
printf '%s' "$edited" >"$new/$conf"

# run_in_root DISK SCRIPT: SCRIPT as root in a throwaway root whose /tmp, /usr/local, /opt and
# /etc/demo are those of the ext4 file system mounted at DISK, the packages at /pkg.
roots=0
run_in_root() {
  roots=$((roots + 1))
  local r=$tmp/root$roots
  mkdir -p "$r"
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "$troot" --bind "$1/tmp" /tmp \
    --bind "$1/usr/local" /usr/local --bind "$1/opt" /opt --bind "$1/etc/demo" /etc/demo \
    --ro-bind "$tmp/pkg" /pkg "$r/upper" -- /bin/sh -c "$2"
  local status=$?
  rm -rf "$r"
  return $status
}

# same EXPECTED FOUND: both absent, or both regular files with the same bytes.
same() {
  if [ -e "$1" ]; then [ -f "$2" ] && [ ! -L "$2" ] && cmp -s "$1" "$2"; else [ ! -e "$2" ] &&
    [ ! -L "$2" ]; fi
}
describe() {
  if [ -L "$1" ]; then echo "a link"; elif [ ! -e "$1" ]; then echo "absent"; elif [ -f "$1" ]; then
    echo "$(stat -c %s "$1") bytes$(tr -d '\0' <"$1" | cmp -s - "$1" || echo ", with NUL bytes")"
  else echo "not a file"; fi
}

# check_found DISK: the promises that hold at any moment, on the state as the cut left it.
check_found() {
  local d=$1 t archive=$1/tmp/databack/app-config-demo.bz2
  for t in $targets; do
    if same "$new/$t" "$d/$t" || same "$old/$t" "$d/$t"; then continue; fi
    if [ "$t" = "$conf" ] && same "$v2/$t" "$d/$t"; then
      tar -xOjf "$archive" "$conf" 2>/dev/null | cmp -s - "$old/$conf" ||
        bad "$what: /$conf holds the package's version and no whole archive holds the host's"
      continue
    fi
    bad "$what: /$t is neither old nor new: $(describe "$d/$t")"
  done
  # The configuration counts as new only once restored; the markers vouch for the package files.
  local files_new=1
  for t in $targets; do [ "$t" = "$conf" ] || same "$new/$t" "$d/$t" || files_new=0; done
  if [ -e "$d/usr/local/version/demo" ] && [ $files_new -eq 0 ]; then
    bad "$what: the version marker is there before every target is new"
  fi
  local json=$d/tmp/databack/json-demo
  if [ -f "$json" ] && grep -q "\"total\":$total2,\"complete\":1" "$json" &&
    [ $files_new -eq 0 ]; then
    bad "$what: the status says complete before every target is new"
  fi
  local list=$d/usr/local/uninstall/demo
  if [ -e "$list" ]; then
    if ! tr -d '\0' <"$list" | cmp -s - "$list"; then
      bad "$what: the uninstall list holds NUL bytes ($(describe "$list"))"
    elif [ -s "$list" ] && [ -n "$(tail -c 1 "$list")" ]; then
      bad "$what: the uninstall list ends in a cut line: $(tail -n 1 "$list")"
    elif grep -qvxF -f "$tmp/records" "$list"; then
      bad "$what: the uninstall list holds a line never recorded:" \
        "$(grep -vxF -f "$tmp/records" "$list" | head -1)"
    fi
  fi
}

# check_mended DISK: after a run of version 2 on the state, everything is new.
check_mended() {
  local d=$1 t
  for t in $targets; do
    same "$new/$t" "$d/$t" || bad "$what, run again: /$t is not new: $(describe "$d/$t")"
  done
  [ -e "$d/usr/local/version/demo" ] || bad "$what, run again: no version marker"
  grep -q "\"total\":$total2,\"complete\":1" "$d/tmp/databack/json-demo" ||
    bad "$what, run again: the status is not complete: $(head -c 200 "$d/tmp/databack/json-demo")"
  [ ! -e "$d/tmp/databack/app-config-demo.bz2" ] || bad "$what, run again: the archive is left"
}

install_v() { # DISK VERSION: runs that version's installer; its output in $tmp/out
  if ! run_in_root "$1" "cd / && /pkg/v$2/demo/installer" >"$tmp/out" 2>&1 ||
    ! grep -qx 'install complete!!!' "$tmp/out"; then
    bad "$what: version $2 did not install: $(tail -5 "$tmp/out")"
    return 1
  fi
}

for mode in "${modes[@]}"; do
  case_ "$mode"
  what="$mode, recording"
  w=$tmp/$mode
  mkdir -p "$w/fuse" "$w/disk" "$w/state"
  # A small file system, every inode table and the journal written now, not by a thread later.
  truncate -s 48M "$w/backing.img"
  mkfs.ext4 -q -b 4096 -E lazy_itable_init=0,lazy_journal_init=0 "$w/backing.img"
  "$py" "$tool" serve "$w/backing.img" "$w/log" "$w/fuse" 2>"$w/daemon.err" &
  daemon=$!
  wait_for 30 'mountpoint -q "$w/fuse" || ! kill -0 $daemon 2>/dev/null' || true
  if ! mountpoint -q "$w/fuse" || ! mount -o "loop,$mode" "$w/fuse/disk" "$w/disk"; then
    bad "$what: the recording file system did not come up: $(cat "$w/daemon.err")"
    unmount_all
    continue
  fi
  d=$w/disk

  # An fsync above must reach the log as a barrier after the file's bytes, or nothing below holds.
  start=$(stat -c %s "$w/log")
  pattern="flush-probe-$RANDOM$RANDOM"
  echo "$pattern" >"$d/probe"
  "$py" -c 'import os, sys; os.fsync(os.open(sys.argv[1], os.O_RDONLY))' "$d/probe"
  "$py" "$tool" probe "$w/log" "$start" "$pattern" || bad "$what: an fsync is no barrier"
  rm "$d/probe"

  mkdir -p "$d/tmp" "$d/usr/local/uninstall" "$d/usr/local/version" "$d/opt" "$d/etc/demo"
  chmod 1777 "$d/tmp"
  install_v "$d" 1 || { unmount_all; continue; }
  # The host edits its configuration. The marker and status of version 1 go, so that any found
  # in a crash state were written by the update.
  printf '%s' "$edited" >"$d/$conf"
  cp "$d/usr/local/uninstall/demo" "$tmp/records"
  total1=$(grep -o '"total":[0-9]*' "$d/tmp/databack/json-demo" | cut -d: -f2)
  rm -f "$d/usr/local/version/demo" "$d/tmp/databack/json-demo"
  # The image before the update: frozen, so that no write of the journal's falls between the
  # copy and the start of the log's part that is replayed onto it.
  fsfreeze -f "$d"
  start=$(stat -c %s "$w/log")
  cp --sparse=always "$w/backing.img" "$w/before.img"
  fsfreeze -u "$d"

  # A journal commit between each step of the run and the next: at the first open after a
  # change in its directories (then the uninstall list written back), as the journal's timer or
  # another program's fsync, and the kernel's writeback, may do at any moment.
  "$py" "$tool" commits "$d/commits" "$d/usr/local/uninstall/demo" "$d" "$d/etc/demo" \
    "$d/usr/local/uninstall" "$d/usr/local/version" "$d/tmp/databack" "$d/opt/demo" \
    "$d/opt/demo/bin" "$d/opt/demo/lib" "$d/opt/demo/share" >"$w/commits.out" 2>&1 &
  committer=$!
  wait_for 30 '[ -s "$w/commits.out" ] || ! kill -0 $committer 2>/dev/null' || true
  grep -qx ready "$w/commits.out" || bad "$what: no journal commits: $(cat "$w/commits.out")"
  install_v "$d" 2 || { unmount_all; continue; }
  kill -0 "$committer" || bad "$what: the journal commits stopped: $(cat "$w/commits.out")"
  stop_committer
  cat "$d/usr/local/uninstall/demo" >>"$tmp/records"
  total2=$(grep -o '"total":[0-9]*' "$d/tmp/databack/json-demo" | cut -d: -f2)
  expect_true "the versions differ in their file count" [ "$total1" != "$total2" ]
  # Unmounted in order, so that the daemon ends by itself with the log complete.
  umount "$d" && umount "$w/fuse" && wait $daemon && daemon="" ||
    bad "$what: the recording did not end cleanly"
  unmount_all

  "$py" "$tool" plan "$w/log" "$start" "$max_states" >"$w/states"
  barriers=$(grep -c '^upto:' "$w/states")
  broken=0 checked=0
  while IFS=$'\t' read -r -u 3 spec desc; do
    what="$mode, $desc"
    checked=$((checked + 1))
    before=$failed
    cp --sparse=always "$w/before.img" "$w/state.img"
    "$py" "$tool" apply "$w/log" "$start" "$w/state.img" "$spec"
    if ! mount -o "loop,$mode" "$w/state.img" "$w/state" 2>"$w/mount.err"; then
      bad "$what: does not mount: $(cat "$w/mount.err")"
    else
      check_found "$w/state"
      install_v "$w/state" 2 && check_mended "$w/state"
      umount "$w/state"
    fi
    if [ $failed -gt "$before" ]; then
      broken=$((broken + 1))
      echo "  ($what: e2fsck -fn: $(e2fsck -fn "$w/state.img" 2>&1 | tail -1))" >&2
    fi
  done 3<"$w/states"
  echo "$mode: $checked crash states checked ($barriers at barriers), $broken broken"
  rm -f "$w"/*.img
done
finish
