#!/usr/bin/env bash
# Times scripts/make-package on a big package: FILES files of about 2 KiB in directories of 1,000,
# made three ways: as they are, and with --previous (the first version's package) when the new
# version dropped COUNT of them, or changed COUNT of them in their middle (same size). Prints one
# line per case with the seconds it took.
#
#   bench/make_package.sh INSTALLER [FILES [COUNT]]      defaults: 80000 files, 4000 of them
set -euo pipefail
installer=$(realpath "${1:?usage: $0 INSTALLER [FILES [COUNT]]}")
files=${2:-80000}
count=${3:-4000}
mk=$(cd "$(dirname "$0")/.." && pwd)/scripts/make-package
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# v1; "dropped": v1 less every (FILES/COUNT)th file; "changed": those files changed in one byte.
python3 - "$files" "$count" <<'EOF'
import os, sys
files, count = int(sys.argv[1]), int(sys.argv[2])
step = files // count
for i in range(files):
    d, f = divmod(i, 1000)
    rel = "usr/share/app/d%03d/f%04d" % (d, f)
    body = "content of %s\n%s" % (rel, "x" * 2000)
    for v in ("v1", "dropped", "changed"):
        if v == "dropped" and i % step == 0:
            continue
        if v == "changed" and i % step == 0:
            body = body[:1000] + "Y" + body[1001:]
        os.makedirs(os.path.join(v, os.path.dirname(rel)), exist_ok=True)
        with open(os.path.join(v, rel), "w") as out:
            out.write(body)
EOF
"$mk" v1 old/app --installer "$installer" >/dev/null

timed() {
  local name=$1 start ms
  shift
  start=$(date +%s%N)
  "$mk" "$@" --installer "$installer" >/dev/null 2>err
  ms=$((($(date +%s%N) - start) / 1000000))
  printf '%-40s %4d.%d s, %s warning(s)\n' "$name" $((ms / 1000)) $((ms % 1000 / 100)) \
    "$(grep -c warning err || true)"
  rm -rf out
}
timed "$files files" v1 out/app
timed "--previous, $count of $files dropped" dropped out/app --previous old/app
timed "--previous, $count of $files changed" changed out/app --previous old/app
