#!/usr/bin/env bash
# Tests of scripts/progress, all inside throwaway roots (the status file lives under /tmp/databack):
# following a real installer run, on a pipe and on a terminal; empty and cut documents; a status
# file that never appears; an installer that dies; a finished earlier run's document; bad usage.
#
#   tests/progress_test.sh INSTALLER
set -euo pipefail
source "$(dirname "$0")/lib.sh"
installer=$(realpath "${1:?usage: $0 INSTALLER}")
progress=$repo/scripts/progress

# Runs SCRIPT in a fresh throwaway root; its output in $tmp/out, $tmp/err, status in $status.
doc() { # now total complete step
  printf '{"now":%s,"total":%s,"complete":%s,"reboot":0,"error":"","step":"%s","description":""}' "$@"
}

case_ "usage"
for c in "|2|^usage: progress" "demo extra|2|^usage: progress" "../etc/x|2|bad application name" \
  "--timeout x demo|2|--timeout needs whole seconds" "--pid|2|--pid needs a process id" \
  "--what demo|2|unknown option --what"; do
  IFS='|' read -r args want_status want_err <<<"$c"
  read -r -a argv <<<"$args"
  status=0
  "$progress" "${argv[@]}" >/dev/null 2>"$tmp/err" || status=$?
  case_ "usage: $args"
  expect_eq "exit status" "$want_status" "$status"
  expect_match "message" "$want_err" "$(cat "$tmp/err")"
done

# A package big enough for the run to take a moment: 300 files, each copied and flushed.
pkg=$tmp/pkg/big
mkdir -p "$tmp/stage/usr/share/big"
for i in $(seq 1 300); do head -c 2000 /dev/urandom >"$tmp/stage/usr/share/big/f$i"; done
"$repo/scripts/make-package" "$tmp/stage" "$pkg" --installer "$installer" >/dev/null

# Its post-install script, copied in as install.sh, holds the run's last document before
# completion until the reader, its output in /tmp/progress.out, has shown a count of files
# updated, however fast the files go in.
printf '#!/bin/sh\n%s\nwait_for 60 grep -q /303.update.sys.app /tmp/progress.out\n' "$wait_for_sh" \
  >"$tmp/hold.sh"

# The reader's looks at the status file, seen from outside: with $tmp/spy first in its PATH, its
# cat and stat each add a line (their name) to /tmp/looks once they have read the file.
mkdir "$tmp/spy"
for p in cat stat; do
  printf '#!/bin/sh\n/usr/bin/%s "$@"; s=$?\ncase "$*" in */tmp/databack/json-*) echo %s >>/tmp/looks ;; esac\nexit $s\n' \
    "$p" "$p" >"$tmp/spy/$p"
  chmod 755 "$tmp/spy/$p"
done
spied="PATH='$tmp/spy':\$PATH"

case_ "a real run, on a pipe"
if need_sandbox; then
  # The reader starts first and waits for the status file; the installer, in the background,
  # starts once the reader says it waits.
  in_root "$wait_for_sh
    mkdir -p /usr/local/uninstall /usr/local/version
    cp '$tmp/hold.sh' '$pkg/install.sh' && chmod 755 '$pkg/install.sh'
    (wait_for 60 grep -qs waiting /tmp/progress.err; cd '$pkg' && exec ./installer >/tmp/run.out 2>&1) &
    '$progress' --pid \$! big >/tmp/progress.out 2>/tmp/progress.err; echo \"progress exit \$?\" >>/tmp/progress.out
    cat /tmp/progress.out; cat /tmp/progress.err >&2
    tail -n 1 /tmp/run.out
  "
  expect_eq "sandbox status ($(cat "$tmp/err"))" 0 "$status"
  expect_match "waited for the file" "^progress: waiting for /tmp/databack/json-big$" "$(cat "$tmp/err")"
  expect_eq "ends complete" "303/303 update sys app, complete
progress exit 0
install complete!!!" "$(tail -n 3 "$tmp/out")"
  lines=$(head -n -2 "$tmp/out")
  expect_eq "one well-formed line per change" "" \
    "$(grep -Ev '^[0-9]+/303 (clean base space|update sys app)(, complete)?$' <<<"$lines" || true)"
  expect_eq "each line a change, none seen twice" "$lines" "$(uniq <<<"$lines")"
  expect_eq "the counts never go down" "$(cut -d/ -f1 <<<"$lines")" "$(cut -d/ -f1 <<<"$lines" | sort -n)"
  expect_true "progress seen between start and end ($(wc -l <<<"$lines") lines)" \
    test "$(grep -c '^[1-9][0-9]*/303 update sys app$' <<<"$lines")" -ge 1
fi

case_ "a real run, on a terminal"
if need_sandbox; then
  # script(1) gives the reader a terminal of 60 columns; the run is held until it has drawn a count.
  in_root "
    mkdir -p /usr/local/uninstall /usr/local/version
    cp '$tmp/hold.sh' '$pkg/install.sh' && chmod 755 '$pkg/install.sh'
    cd '$pkg' && ./installer >/tmp/run.out 2>&1 &
    COLUMNS=60 script -qec '$progress big' /dev/null >/tmp/progress.out; st=\$?
    cat /tmp/progress.out; echo \"progress exit \$st\"
  "
  expect_eq "sandbox status ($(cat "$tmp/err"))" 0 "$status"
  out=$(sed 's/\r$//' "$tmp/out" | tr -d '\n')
  # 60 columns: the text takes 37, the bar the rest but 3.
  expect_eq "final bar" "[####################] 100% 303/303 update sys app, complete"$'\e[K'"progress exit 0" \
    "${out##*$'\r'}"
  expect_true "redrawn in place" test "$(tr -cd '\r' <"$tmp/out" | wc -c)" -ge 2
  expect_eq "no line of its own but the last" 1 "$(grep -c 'progress exit' "$tmp/out")"
fi

case_ "empty and cut documents are read again"
if need_sandbox; then
  # Each document but the last stays until the reader has read the file twice more (the
  # second of those reads began after the write), once the reader says it waits for the file.
  in_root "$wait_for_sh
    mkdir -p /tmp/databack && : >/tmp/looks
    put() {
      printf '%s' \"\$1\" >/tmp/databack/json-demo
      n=\$(wc -l </tmp/looks)
      wait_for 30 '[ \$(wc -l </tmp/looks) -ge \$((n + 2)) ]'
    }
    ( wait_for 30 grep -qs waiting /tmp/progress.err
      put ''
      put '$(doc 0 12 0 'clean base space')'
      put '{\"now\":3,\"total\":12,\"comp'
      put '$(doc 3 12 0 'update sys app')'
      put '$(doc 3 12 0 'update sys app')}'
      printf '%s' '$(doc 12 12 1 'update sys app')' >/tmp/databack/json-demo ) &
    $spied '$progress' demo 2>/tmp/progress.err; echo \"progress exit \$?\"
    cat /tmp/progress.err >&2
  "
  expect_eq "lines" "0/12 clean base space
3/12 update sys app
12/12 update sys app, complete
progress exit 0" "$(cat "$tmp/out")"
  expect_eq "no complaint but the wait" "progress: waiting for /tmp/databack/json-demo" "$(cat "$tmp/err")"
fi

case_ "the file never appears"
if need_sandbox; then
  in_root "'$progress' --timeout 1 demo; echo \"progress exit \$?\""
  expect_eq "gives up" "progress exit 1" "$(cat "$tmp/out")"
  expect_match "says why" "/tmp/databack/json-demo did not appear within 1 s$" "$(cat "$tmp/err")"
fi

case_ "the installer dies before completion"
if need_sandbox; then
  # The package's install.sh kills the installer: the last document counts the 300 files below
  # the root level out of 303 (the installer, MANIFEST and install.sh count too), and is not complete.
  in_root "
    mkdir -p /opt/pkg /usr/local/uninstall && cp -a '$pkg' /opt/pkg/big
    printf '#!/bin/sh\\nkill -9 \$PPID\\n' >/opt/pkg/big/install.sh && chmod 755 /opt/pkg/big/install.sh
    /opt/pkg/big/installer >/tmp/run.out 2>/tmp/run.err &
    '$progress' --pid \$! big; echo \"progress exit \$?\"
  "
  expect_eq "last lines" "300/303 update sys app
progress exit 1" "$(tail -n 2 "$tmp/out")"
  expect_match "says why" "progress: process [0-9]+ ended before the run was complete" "$(cat "$tmp/err")"
fi

case_ "a finished earlier run's document"
if need_sandbox; then
  in_root "$wait_for_sh
    mkdir -p /tmp/databack /usr/local/uninstall
    printf '%s' '$(doc 302 302 1 'update sys app')' >/tmp/databack/json-big
    touch -d '2020-01-01' /tmp/databack/json-big
    '$progress' big; echo \"plain exit \$?\"
    # The run starts once the reader has taken the file's state at start (its first stat), and is
    # held until the reader has shown a count.
    cp '$tmp/hold.sh' '$pkg/install.sh' && chmod 755 '$pkg/install.sh'
    : >/tmp/looks
    (wait_for 60 grep -qs stat /tmp/looks; cd '$pkg' && exec ./installer >/dev/null) &
    $spied '$progress' --new big >/tmp/progress.out; echo \"new exit \$?\"
    head -n 1 /tmp/progress.out; tail -n 1 /tmp/progress.out
  "
  # The earlier document ends a plain reader at once; with --new, the reader waits for the run.
  expect_eq "lines" "302/302 update sys app, complete
plain exit 0
new exit 0" "$(head -n 3 "$tmp/out")"
  expect_match "first line of the new run" "^[0-9]+/303 (clean base space|update sys app)$" \
    "$(sed -n 4p "$tmp/out")"
  expect_eq "last line" "303/303 update sys app, complete" "$(sed -n 5p "$tmp/out")"
fi

case_ "--pid follows only documents written since that process started"
if need_sandbox; then
  # The earlier run's document is older than the process: a process that writes nothing ends
  # the reader with status 1, and the reader given a new run's process follows that run.
  # The idle process ends once the reader has judged the file's age (its first stat, after it
  # took the process's start); the run is held until the reader has shown a count.
  in_root "$wait_for_sh
    mkdir -p /tmp/databack /usr/local/uninstall
    printf '%s' '$(doc 302 302 1 'update sys app')' >/tmp/databack/json-big
    touch -d '1 minute ago' /tmp/databack/json-big
    : >/tmp/looks
    sleep 600 & idle=\$!
    (wait_for 60 grep -qs stat /tmp/looks; kill \$idle) &
    $spied '$progress' --pid \$idle big; echo \"idle exit \$?\"
    cp '$tmp/hold.sh' '$pkg/install.sh' && chmod 755 '$pkg/install.sh'
    (cd '$pkg' && exec ./installer >/dev/null) &
    '$progress' --pid \$! big >/tmp/progress.out; echo \"run exit \$?\"
    head -n 1 /tmp/progress.out; tail -n 1 /tmp/progress.out
  "
  expect_eq "an idle process: not complete" "idle exit 1
run exit 0" "$(head -n 2 "$tmp/out")"
  expect_match "says why" "progress: process [0-9]+ ended before the run was complete" "$(cat "$tmp/err")"
  expect_match "first line of the new run" "^[0-9]+/303 (clean base space|update sys app)$" \
    "$(sed -n 3p "$tmp/out")"
  expect_eq "last line" "303/303 update sys app, complete" "$(sed -n 4p "$tmp/out")"
fi

finish
