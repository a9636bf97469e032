#!/usr/bin/env bash
# Runs the examples of the documentation as they stand: every code block fenced as "```sh example"
# in README.md and docs/*.md, the blocks of one file in one shell, in order, from the root of a
# copy of the repository whose build/ is the build under test. Also renders the manual pages with
# warnings on. Examples use throwaway roots, so they need root and overlays.
#
#   tests/docs_examples_test.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/lib.sh"
build=$(realpath "${1:?usage: $0 BUILD_DIR}")

"$repo/scripts/deps" man-db groff-base >/dev/null

case_ "manual pages"
for page in installer.8:"installer - install or update one application" \
  deploy.8:"deploy +- +install, +update, +roll back, +remove +and +report" \
  make-package.1:"make-package - lay out, list, sign and pack" progress.1:"progress - follow an installer run"; do
  MANWIDTH=80 man --warnings -l "$repo/docs/${page%%:*}" >"$tmp/man.txt" 2>"$tmp/man.err"
  expect_eq "${page%%:*}: no warnings" "" "$(cat "$tmp/man.err")"
  expect_match "${page%%:*}: rendered" "${page#*:}" "$(cat "$tmp/man.txt")"
done

# The blocks of FILE fenced as "```sh example", in order.
examples() {
  awk '/^```sh example[[:space:]]*$/ { on = 1; next } on && /^```/ { on = 0; next } on' "$1"
}

copy=$tmp/repo
mkdir -p "$copy"
tar -C "$repo" --exclude=./.git --exclude='./build*' --exclude=./bench/work -cf - . | tar -C "$copy" -xf -
ln -s "$build" "$copy/build"

for doc in "$repo/README.md" "$repo"/docs/*.md; do
  name=${doc#"$repo"/}
  script=$(examples "$doc")
  [ -n "$script" ] || continue
  case_ "examples of $name"
  need_sandbox || continue
  status=0
  (cd "$copy" && TMPDIR=$tmp bash -euo pipefail -c "$script") >"$tmp/out" 2>"$tmp/err" || status=$?
  expect_eq "exit status ($(tail -n 5 "$tmp/err"))" 0 "$status"
  echo "--- $name" >&2
  cat "$tmp/out" >&2
done

finish
