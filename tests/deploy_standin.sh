#!/bin/sh
# TEST-ONLY STAND-IN, not shipped: wraps a deploy (@REAL@, put in by the test) that does not yet
# have the options the Ansible module uses, and gives the module the results they are to give:
#   --status APP --json    version (MANIFEST's "version V" line, else 0), previous_version,
#                          result and message of the last run
#   the same package again "deploy: APP VERSION unchanged", exit 0, nothing run (--force runs it)
#   --health CMD           run after the installation; when it fails, deploy --rollback and exit 4
#                          with "deploy: APP rolled back to VERSION: REASON"
#   --check [--diff]       only the lines "+ PATH", "~ PATH", "- PATH" (no diffs), exit 0 when the
#                          preview ran
# --wait, --strict and --health-timeout are accepted and ignored. tests/ansible_test.sh and
# tests/fleet_test.sh use it only when scripts/deploy --help does not list --health.
real=@REAL@
pkg=/opt/pkg state=/var/lib/deploy-standin
mkdir -p "$state"

ver() { v=$(sed -n '1,3s/^version //p' "$1/MANIFEST" 2>/dev/null); echo "${v:-0}"; }
record() { printf '%s\n%s\n' "$2" "$3" >"$state/$1"; }
json() { printf '%s' "$1" | sed 's/[\\"]/\\&/g'; }

mode=install health="" force="" pass="" arg=""
while [ $# -gt 0 ]; do
  case $1 in
    --status) mode=status ;;
    --check) mode=check ;;
    --rollback) mode=rollback ;;
    --force) force=1 ;;
    --diff | --json | --strict) ;;
    --health) health=$2; shift ;;
    --wait | --health-timeout) shift ;;
    --dir) pkg=$2; pass="$pass --dir $2"; shift ;;
    -*) pass="$pass $1" ;;
    *) arg=$1 ;;
  esac
  shift
done

case $mode in
  status)
    [ -d "$pkg/$arg" ] || { echo "deploy: $arg: not deployed here" >&2; exit 1; }
    prev=null
    [ -d "$pkg/$arg.previous" ] && prev="\"$(ver "$pkg/$arg.previous")\""
    { read -r result; read -r msg; } <"$state/$arg" 2>/dev/null
    printf '{"app": "%s", "version": "%s", "previous_version": %s, "result": "%s", "message": "%s"}\n' \
      "$arg" "$(ver "$pkg/$arg")" "$prev" "$(json "$result")" "$(json "$msg")"
    exit 0 ;;
  check)
    status=0
    out=$("$real" --check $pass "$arg") || status=$?
    case $status in 0 | 2) ;; 3) echo "$out" >&2; exit 3 ;; *) echo "$out" >&2; exit 1 ;; esac
    printf '%s\n' "$out" | sed -n '/^== what the run would change/,/^== /p' |
      grep -v -e '^== ' -e " $pkg/" -e ' /var/log/deploy' -e ' /tmp/' | sed 's/^added /+ /; s/^changed /~ /; s/^removed /- /'
    exit 0 ;;
  rollback)
    status=0
    "$real" --rollback $pass "$arg" || status=$?
    record "$arg" "$([ $status = 0 ] && echo installed || echo stopped)" "rollback, status $status"
    exit $status ;;
esac

app=$(tar -tzf "$arg" 2>/dev/null | head -n 1)
app=${app#./}
app=${app%%/*}
w=$(mktemp -d)
trap 'rm -rf "$w"' EXIT
mkdir "$w/$app"
tar -xzf "$arg" -C "$w" "$app/MANIFEST" 2>/dev/null
if [ -z "$force" ] && [ -f "$w/$app/MANIFEST" ] && cmp -s "$w/$app/MANIFEST" "$pkg/$app/MANIFEST"; then
  echo "deploy: $app $(ver "$w/$app") unchanged"
  record "$app" unchanged "deploy: $app $(ver "$w/$app") unchanged"
  exit 0
fi
status=0
"$real" $pass "$arg" || status=$?
case $status in 0) r=installed ;; 2) r="installed with errors" ;; 3) r=refused ;; *) r=stopped ;; esac
if [ -n "$health" ] && { [ $status = 0 ] || [ $status = 2 ]; } && ! sh -c "$health" >/dev/null 2>&1; then
  "$real" --rollback $pass "$app" >/dev/null 2>&1
  msg="deploy: $app rolled back to $(ver "$pkg/$app"): the health check failed: $health"
  echo "$msg"
  record "$app" "rolled back" "$msg"
  exit 4
fi
record "$app" "$r" "status $status"
exit $status
