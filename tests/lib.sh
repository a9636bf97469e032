# Helpers for the shell tests: sourced, not run. Each check counts as passed or failed; `finish`
# prints "N passed, M failed" and gives the exit status. Cases that need a throwaway root call
# `need_sandbox`: it skips them where roots are unavailable, except under CI=true, where that
# is a failure.

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# scripts/sandbox enters its roots through the throwaway-root of the build under test: beside the
# installer, or in the build directory, that the test's first argument names.
for troot_dir in "$(dirname "${1:-.}")" "${1:-.}"; do
  if [ -z "${THROWAWAY_ROOT:-}" ] && [ -n "${1:-}" ] && [ -x "$troot_dir/throwaway-root" ]; then
    THROWAWAY_ROOT=$(realpath "$troot_dir/throwaway-root")
    export THROWAWAY_ROOT
  fi
done
passed=0
failed=0
skipped=0
case_name=""

tmp=$(mktemp -d "${TMPDIR:-/tmp}/installer-shtest.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# Starts a group of checks; its name prefixes the failure messages.
case_() { case_name=$1; }

ok() {
  passed=$((passed + 1))
}
bad() {
  failed=$((failed + 1))
  echo "FAIL [$case_name] $*" >&2
}

# expect_eq WHAT EXPECTED ACTUAL
expect_eq() {
  if [ "$2" = "$3" ]; then ok; else bad "$1: expected <<$2>>, got <<$3>>"; fi
}
# expect_match WHAT REGEX ACTUAL
expect_match() {
  if [[ $3 =~ $2 ]]; then ok; else bad "$1: <<$3>> does not match /$2/"; fi
}
# expect_true WHAT COMMAND...
expect_true() {
  local what=$1
  shift
  if "$@"; then ok; else bad "$what: '$*' is false"; fi
}

# expect_false WHAT COMMAND...
expect_false() {
  local what=$1
  shift
  if "$@"; then bad "$what: '$*' is true"; else ok; fi
}

# The header of the suites that test the build's programs: `programs "$@"` takes INSTALLER and
# DEPLOY from the suite's arguments into $installer and $deploy (absolute paths) and names
# make-package $mk; `needs PACKAGE...` installs the Debian packages the suite uses, when missing,
# through scripts/deps (the one route by which a test installs anything).
programs() {
  installer=$(realpath "${1:?usage: $0 INSTALLER DEPLOY}")
  deploy=$(realpath "${2:?usage: $0 INSTALLER DEPLOY}")
  mk=$repo/scripts/make-package
}
needs() { "$repo/scripts/deps" "$@" >/dev/null; }

# in_root [UPPER [LOWER]] SCRIPT: SCRIPT as root in a throwaway root (scripts/sandbox) whose upper
# layer is $tmp/UPPER (a fresh $tmp/sbN when not named), over the upper layer $tmp/LOWER of an
# earlier root when LOWER is given and not empty. Its output goes to $tmp/out and $tmp/err, its
# exit status to $status.
in_root_n=0
in_root() {
  local upper lower="" script
  case $# in
    1) in_root_n=$((in_root_n + 1)) && upper=sb$in_root_n script=$1 ;;
    2) upper=$1 script=$2 ;;
    3) upper=$1 lower=$2 script=$3 ;;
    *) echo "usage: in_root [UPPER [LOWER]] SCRIPT" >&2 && return 2 ;;
  esac
  status=0
  "$repo/scripts/sandbox" "$tmp/$upper" ${lower:+"$tmp/$lower"} -- "$script" \
    >"$tmp/out" 2>"$tmp/err" || status=$?
}

# wait_for [SECONDS] COMMAND...: the time-bounded wait of tests/wait_for.sh; $wait_for_sh defines
# it in a script run in a root.
wait_for_sh=$(<"$repo/tests/wait_for.sh")
eval "$wait_for_sh"

sandbox_why=""
sandbox_probed=0
# True when throwaway roots work here; otherwise reports the skip (or, under CI=true, fails).
need_sandbox() {
  if [ $sandbox_probed -eq 0 ]; then
    sandbox_probed=1
    if [ "$(id -u)" -ne 0 ]; then
      sandbox_why="not root"
    elif ! "$repo/scripts/sandbox" "$tmp/probe" -- 'true' >/dev/null 2>"$tmp/probe.err"; then
      sandbox_why="scripts/sandbox fails: $(head -c 300 "$tmp/probe.err")"
    fi
  fi
  [ -z "$sandbox_why" ] && return 0
  if [ "${CI:-}" = true ]; then
    bad "sandbox unavailable: $sandbox_why"
  else
    skipped=$((skipped + 1))
    echo "SKIP [$case_name] sandbox unavailable: $sandbox_why" >&2
  fi
  return 1
}

finish() {
  [ $skipped -eq 0 ] || echo "$skipped skipped"
  echo "$passed passed, $failed failed"
  [ $failed -eq 0 ]
}

# tar_package OUT DIR APP [NAME...]: DIR/APP as a package tarball deploy takes: APP/, then its
# MANIFEST and MANIFEST.sig (those it has), then the rest, then each NAME in DIR with what is
# below it.
tar_package() {
  local out dir=$2 app=$3
  out=$(realpath -m -- "$1")
  shift 3
  (cd "$dir" && {
    printf '%s\0' "$app"
    for f in MANIFEST MANIFEST.sig; do [ ! -e "$app/$f" ] || printf '%s\0' "$app/$f"; done
    find "$app" -mindepth 1 ! -path "$app/MANIFEST" ! -path "$app/MANIFEST.sig" -print0
    for f in "$@"; do find "$f" -print0; done
  } | tar --no-recursion --null -czf "$out" -T -)
}
