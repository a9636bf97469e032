# wait_for [SECONDS] COMMAND...: runs COMMAND (its words joined and evaluated: a test such as
# '[ -e /tmp/go ]' will do) every 0.1 s until it succeeds, until SECONDS (30 when not given) have
# passed by the clock, and at least 20 times however slow the machine; false when it never
# succeeded. POSIX sh, for the suites (tests/lib.sh) and the scripts they and the system tests
# (system.h's WaitFor) run in roots.
wait_for() {
  wait_s=30
  case $1 in "" | *[!0-9]*) ;; *) wait_s=$1 && shift ;; esac
  wait_end=$(($(date +%s) + wait_s)) wait_n=0
  until eval "$*"; do
    wait_n=$((wait_n + 1))
    [ $wait_n -lt 20 ] || [ "$(date +%s)" -lt $wait_end ] || return 1
    sleep 0.1
  done
}
