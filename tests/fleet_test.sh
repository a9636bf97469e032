#!/usr/bin/env bash
# A fleet over real SSH: four hosts, each a throwaway root (scripts/sandbox: its own mount and PID
# namespaces) running Debian's sshd on its own 127.0.0.1 port, one inventory, ansible-core on this
# machine as the controller with a key made for the test, and the example playbook
# (docs/examples/ansible/deploy.yml: the role installer.fleet.deploy, two hosts at a time).
# v1 goes everywhere; a check of v2 changes no host; v2 rolls out with a health check that fails
# on one host, which is rolled back and fails while the others hold v2; v2 again changes nothing
# on the healthy hosts. Every sshd (and all else in its root) is stopped at the end, also on
# failure. The role installs DEPLOY (the build's deploy program) and the keys on each host.
#
#   tests/fleet_test.sh INSTALLER DEPLOY
set -euo pipefail
source "$(dirname "$0")/lib.sh"
programs "$@"
needs ansible-core signify-openbsd openssh-server openssh-client

case_ "a rolling update of four hosts over SSH"
need_sandbox || { finish; exit; }
[ -x "$deploy" ] || { bad "$deploy: no deploy program built"; finish; exit; }

hosts=(h1 h2 h3 h4)
broken=h2 # its health check fails: it is in the first batch, the second one still goes
declare -A port=() root_pid=()

# The processes below PID $1, deepest first.
descendants() {
  local child
  for child in $(pgrep -P "$1" || true); do
    descendants "$child"
    echo "$child"
  done
}
stop_hosts() {
  local h pid
  for h in "${!root_pid[@]}"; do
    pid=${root_pid[$h]}
    # Killing the root's first process ends its PID namespace, and with it everything inside.
    kill -KILL $(descendants "$pid") "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
trap 'stop_hosts; rm -rf "$tmp"' EXIT

mkdir -p "$tmp/ssh"
ssh-keygen -q -t ed25519 -N '' -C fleet-test -f "$tmp/ssh/id"
ssh-keygen -q -t ed25519 -N '' -C fleet-host -f "$tmp/ssh/host_key"
cp "$tmp/ssh/id.pub" "$tmp/ssh/authorized_keys"
: >"$tmp/ssh/known_hosts"

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# True once sshd answers on port $1 or its root (process $2) has ended.
up_or_gone() { listening "$1" || ! kill -0 "$2" 2>/dev/null; }

# start_host NAME: its throwaway root with sshd as the root's first process, on a free port.
start_host() {
  local h=$1 p tries pid
  for tries in 1 2 3; do
    p=$(free_port)
    cat >"$tmp/ssh/$h.conf" <<EOF
ListenAddress 127.0.0.1:$p
HostKey $tmp/ssh/host_key
AuthorizedKeysFile $tmp/ssh/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PidFile none
Subsystem sftp internal-sftp
LogLevel ERROR
EOF
    local setup="mkdir -p /run/sshd"
    [ "$h" != "$broken" ] || setup="$setup && mkdir -p /etc/app && touch /etc/app/broken"
    # The time limit ends the root even when this script is killed before its clean-up (it is
    # the test's own limit in tests/CMakeLists.txt).
    "$repo/scripts/sandbox" "$tmp/$h" -- \
      "$setup && exec timeout 1800 /usr/sbin/sshd -D -e -f $tmp/ssh/$h.conf" >>"$tmp/$h.log" 2>&1 &
    pid=$!
    root_pid[$h]=$pid
    wait_for 30 up_or_gone "$p" "$pid" || true
    if listening "$p"; then
      port[$h]=$p
      echo "[127.0.0.1]:$p $(cut -d' ' -f1,2 "$tmp/ssh/host_key.pub")" >>"$tmp/ssh/known_hosts"
      return 0
    fi
    kill -KILL $(descendants "$pid") "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    unset "root_pid[$h]"
  done
  return 1
}
for h in "${hosts[@]}"; do
  if start_host "$h"; then ok; else bad "$h: no sshd listening: $(tail -n 3 "$tmp/$h.log")"; fi
done

ssh_opts=(-i "$tmp/ssh/id" -o UserKnownHostsFile="$tmp/ssh/known_hosts" -o StrictHostKeyChecking=yes
  -o BatchMode=yes -o ControlMaster=no)
# on HOST COMMAND: runs COMMAND on HOST over SSH.
on() { ssh "${ssh_opts[@]}" -p "${port[$1]}" root@127.0.0.1 "$2"; }

{
  echo "[fleet]"
  # The broken host's check fails however long it is tried: tried for 3 s, not the role's 60.
  for h in "${hosts[@]}"; do
    echo "$h ansible_port=${port[$h]:-1}$([ "$h" != "$broken" ] || echo " deploy_health_timeout=3")"
  done
  echo "[fleet:vars]"
  echo "ansible_host=127.0.0.1"
  echo "ansible_user=root"
  echo "ansible_python_interpreter=/usr/bin/python3"
  echo "ansible_ssh_private_key_file=$tmp/ssh/id"
  echo "ansible_ssh_common_args='-o UserKnownHostsFile=$tmp/ssh/known_hosts -o StrictHostKeyChecking=yes'"
} >"$tmp/inventory"

# The packages: each has a health check, which fails where /etc/app/broken exists.
# The version goes into the signed MANIFEST where make-package takes --version; otherwise every
# package is version 0.
"$mk" --keygen "$tmp/keys/release" >/dev/null
mkdir -p "$tmp/trusted" && cp "$tmp/keys/release.pub" "$tmp/trusted/"
versioned=0
! grep -q -e --version <<<"$("$mk" --help 2>&1)" || versioned=1
for v in 1 2; do
  mkdir -p "$tmp/s$v/usr/bin"
  printf '#!/bin/sh\necho v%s\n' $v >"$tmp/s$v/usr/bin/app"
  printf '#!/bin/sh\nexec test ! -e /etc/app/broken\n' >"$tmp/s$v/usr/bin/app-health"
  chmod 755 "$tmp/s$v/usr/bin/app" "$tmp/s$v/usr/bin/app-health"
  args=(--installer "$installer" --sign "$tmp/keys/release.sec" --tar)
  [ $versioned = 0 ] || args+=(--version "$v")
  [ $v = 1 ] || args+=(--previous "$tmp/v1/app.tar.gz")
  "$mk" "$tmp/s$v" "$tmp/v$v/app" "${args[@]}" >/dev/null
done
if [ $versioned = 1 ]; then v1=1 v2=2; else v1=0 v2=0; fi

# play NAME ARGS...: one ansible-playbook run over the fleet; its output in $tmp/NAME.out, its
# exit status printed. With FLEET_JUNIT_DIR set (bench/deploy.py), the tasks each host ran go to
# FLEET_JUNIT_DIR/NAME too (Ansible's junit callback), and the run's seconds to NAME.seconds.
play() {
  local name=$1 status=0 junit=() start=$EPOCHREALTIME
  shift
  [ -z "${FLEET_JUNIT_DIR:-}" ] || junit=(ANSIBLE_CALLBACKS_ENABLED=ansible.builtin.junit
    JUNIT_OUTPUT_DIR="$FLEET_JUNIT_DIR/$name" JUNIT_HIDE_TASK_ARGUMENTS=true)
  env ANSIBLE_NOCOLOR=1 ANSIBLE_HOME="$tmp/ansible" ANSIBLE_SSH_ARGS="-o ControlMaster=no" \
    ANSIBLE_PIPELINING=1 ANSIBLE_FORKS=4 ${junit[@]+"${junit[@]}"} \
    ansible-playbook -v -i "$tmp/inventory" "$repo/docs/examples/ansible/deploy.yml" \
    -e deploy_trusted_keys_dir="$tmp/trusted" -e deploy_binary="$deploy" \
    "$@" >"$tmp/$name.out" 2>&1 || status=$?
  [ -z "${FLEET_JUNIT_DIR:-}" ] ||
    python3 -c "import sys; print('%.2f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$start" \
      "$EPOCHREALTIME" >"$FLEET_JUNIT_DIR/$name.seconds"
  echo "$status"
}
# The recap line of HOST in run NAME: "changed=N failed=M".
recap() {
  sed -n "s/^$2 *: .* \(changed=[0-9]*\) .* \(failed=[0-9]*\) .*/\1 \2/p" "$tmp/$1.out"
}
# What every host runs: "h1=v1 h2=v1 ...".
fleet() {
  local h out=""
  for h in "${hosts[@]}"; do out="$out $h=$(on "$h" /usr/bin/app 2>/dev/null || echo none)"; done
  echo "${out# }"
}
show() { echo "--- $1" >&2 && cat "$tmp/$1.out" >&2; }

[ ${#port[@]} = 4 ] || { finish; exit; }
started=$(date +%s)

case_ "play 1: v1 everywhere"
expect_eq "exit status" 0 "$(play v1 -e deploy_package="$tmp/v1/app.tar.gz")"
expect_eq "each host" "h1=v1 h2=v1 h3=v1 h4=v1" "$(fleet)"
for h in "${hosts[@]}"; do
  expect_match "$h changed" "changed=[1-9][0-9]* failed=0" "$(recap v1 "$h")"
done

case_ "check mode: the preview of v2 as the diff, no host changed"
# What a host wrote is what its root's upper layer holds: the files below /opt, /usr, /etc and
# /var/lib there, with their modes, times and contents. Looking through the root instead would
# also see the machine's own "/" below it, which an apt install on the machine changes meanwhile.
written() {
  (cd "$tmp/$1" && find opt usr etc var/lib ! -type d -printf '%p %y %m %T@ ' \
    \( -type f -exec sha256sum {} \; -o -printf '\n' \) 2>/dev/null | LC_ALL=C sort) || true
}
for h in "${hosts[@]}"; do written "$h" >"$tmp/$h.written"; done
expect_eq "exit status" 0 "$(play check --check --diff -e deploy_package="$tmp/v2/app.tar.gz")"
for h in "${hosts[@]}"; do
  expect_eq "$h: nothing written" "" "$(written "$h" | diff "$tmp/$h.written" - || true)"
  # The versions and the word are the sealed run's: what the real run would do.
  expect_match "$h: would change /usr/bin/app" "\"msg\": \"app $v2 \(previous $v1\): installed\".*\"preview\": \[[^]]*\"~ /usr/bin/app\"" \
    "$(grep "^changed: \[$h\] => " "$tmp/check.out")"
done
expect_match "the diff shown" "Deploy the package\] \*+[^*]*~ /usr/bin/app[^*]*changed: \[h" "$(cat "$tmp/check.out")"
expect_eq "each host" "h1=v1 h2=v1 h3=v1 h4=v1" "$(fleet)"

case_ "play 2: v2 two at a time, $broken fails its health check and is rolled back"
health=(-e deploy_health=/usr/bin/app-health)
expect_eq "exit status (a host failed)" 2 "$(play v2 -e deploy_package="$tmp/v2/app.tar.gz" "${health[@]}")"
expect_eq "each host" "h1=v2 h2=v1 h3=v2 h4=v2" "$(fleet)"
expect_eq "two batches" 2 "$(grep -c '^PLAY \[' "$tmp/v2.out")"
for h in "${hosts[@]}"; do
  if [ "$h" = "$broken" ]; then
    expect_match "$h failed" "changed=[0-9]+ failed=1" "$(recap v2 "$h")"
    expect_match "$h: deploy's reason, rolled back" \
      "fatal: \[$h\]: FAILED! => .*\"msg\": \"deploy: app rolled back to $v1: [^\"]+\".*\"rc\": 4.*\"rolled_back\": true" \
      "$(grep "^fatal: \[$h\]" "$tmp/v2.out")"
  else
    expect_match "$h changed" "changed=[1-9][0-9]* failed=0" "$(recap v2 "$h")"
    expect_match "$h: the versions returned" "\"msg\": \"app $v2 \(previous $v1\): installed\"" \
      "$(grep "^changed: \[$h\] => " "$tmp/v2.out")"
  fi
done

case_ "play 3: v2 again changes no healthy host"
expect_eq "exit status ($broken fails again)" 2 "$(play again -e deploy_package="$tmp/v2/app.tar.gz" "${health[@]}")"
for h in "${hosts[@]}"; do
  [ "$h" != "$broken" ] || continue
  expect_eq "$h recap" "changed=0 failed=0" "$(recap again "$h")"
  expect_match "$h: unchanged" "\"msg\": \"app $v2 \(previous $v1\): unchanged\"" \
    "$(grep "^ok: \[$h\] => " "$tmp/again.out")"
done
expect_eq "each host" "h1=v2 h2=v1 h3=v2 h4=v2" "$(fleet)"

if [ $failed != 0 ]; then for run in v1 check v2 again; do show $run; done; fi
echo "the four plays took $(($(date +%s) - started)) s" >&2
stop_hosts
root_pid=()
case_ "clean-up"
# A process killed with SIGKILL is gone a moment later, not at once: looked at for up to 10 s.
none_left() {
  left=$(ps -eo pid=,args= | grep -F -e "$tmp/ssh" | grep -v grep || true)
  [ -z "$left" ]
}
wait_for 10 none_left || true
expect_eq "no process of the test left" "" "$left"
finish
