#!/usr/bin/env bash
# scripts/setup's check of Node.js, run on a copy of the script in a scratch clone (no lock
# file, so no npm install) with PATH holding only fakes and the few tools the script uses: a
# fake `node` reports a version, fake package tools record every call. The check must come
# before anything is installed and must stop with one line naming what to install.
#   setup_test.sh SOURCE_DIR WORK_DIR
set -uo pipefail
source_dir=$1 work=$2
rm -rf "$work"
mkdir -p "$work/clone/scripts" "$work/tools"
cp "$source_dir/scripts/setup" "$work/clone/scripts/setup"
for tool in bash dirname grep cat id sed cut sha256sum; do ln -s "$(command -v "$tool")" "$work/tools/$tool"; done
failures=0
fail() { echo "FAIL: $case: $*"; failures=$((failures + 1)); }

# fakes DIR NODE_VERSION NPM: a bin folder with a node reporting NODE_VERSION (none: no node)
# and npm when NPM is "npm"; dpkg-query finds every package installed.
fakes() {
  local dir=$1 node=$2 npm=$3
  rm -rf "$dir"
  mkdir -p "$dir"
  if [ "$node" != none ]; then printf '#!/bin/sh\necho "v%s"\n' "$node" >"$dir/node"; fi
  for tool in apt-get sudo dpkg-query $([ "$npm" = npm ] && echo npm); do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$work/calls" >"$dir/$tool"
  done
  [ "$npm" = npm ] && printf '#!/bin/sh\necho "npm $*" >>"%s"\n[ "$1" = --version ] && echo 10.8.2\nexit 0\n' \
    "$work/calls" >"$dir/npm"
  printf '#!/bin/sh\necho "dpkg-query $*" >>"%s"\nprintf "install ok installed"\n' "$work/calls" >"$dir/dpkg-query"
  chmod +x "$dir"/*
}

# run NODE_VERSION NPM: runs the copied setup; sets status, output (both streams) and calls.
run() {
  fakes "$work/bin" "$1" "$2"
  rm -f "$work/calls"
  output=$(env -i HOME="$work" PATH="$work/bin:$work/tools" "$work/clone/scripts/setup" 2>&1)
  status=$?
  calls=$(cat "$work/calls" 2>/dev/null)
}

# expect_refused HAVE: setup stopped with one line that names what to install, the version it
# needs and what this machine has (HAVE), before any package tool ran.
expect_refused() {
  local have=$1
  [ "$status" != 0 ] || fail "setup went on (status 0)"
  [ "$(printf '%s\n' "$output" | wc -l)" = 1 ] || fail "not one line: $output"
  case "$output" in *"Node.js 20.19 or later"*) ;; *) fail "the version needed is not named: $output" ;; esac
  case "$output" in *"this machine has $have"*) ;; *) fail "what this machine has ($have) is not said: $output" ;; esac
  case "$output" in *"run scripts/setup again"*) ;; *) fail "what to do next is not said: $output" ;; esac
  ! printf '%s\n' "$calls" | grep -qE '^(dpkg-query|apt-get|sudo) ' ||
    fail "package tools ran before the check: $(printf '%s\n' "$calls" | head -n 1) ..."
}

for refused in "18.20.4:npm:Node.js 18.20.4" "20.18.1:npm:Node.js 20.18.1" "21.7.3:npm:Node.js 21.7.3" \
               "22.11.0:npm:Node.js 22.11.0" "none:npm:no Node.js" "20.19.0:none:Node.js 20.19.0 without npm" \
               "garbage:npm:Node.js garbage"; do
  IFS=: read -r node npm have <<<"$refused"
  case="node $node, npm $npm"
  run "$node" "$npm"
  expect_refused "$have"
done

for accepted in 20.19.0 20.20.2 22.12.0 24.1.0; do
  case="node $accepted"
  run "$accepted" npm
  [ "$status" = 0 ] || fail "refused (status $status): $output"
  case "$output" in *"setup: ready"*) ;; *) fail "setup did not finish: $output" ;; esac
done

[ "$failures" = 0 ] || exit 1
echo "setup's Node.js check: every case passed"
