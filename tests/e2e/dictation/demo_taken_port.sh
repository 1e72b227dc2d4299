#!/usr/bin/env bash
# scripts/demo, run on an existing build as a user runs it, while another program holds the
# account origin's port 127.0.0.1:43128 (here a listener of this test, in the network namespace
# tests/env/own-network gave it):
#   - on a display the program would reach that port, so the demo stops at once with a line
#     naming the port and how to give the demo another one;
#   - without a display the demo's private desktop has a loopback of its own and dictates as
#     always; where no network namespace can be made (unshare refused, faked here) the
#     dictation tool stops with such a line instead.
#   demo_taken_port.sh SOURCE_DIR BUILD_DIR ARTEFACTS_DIR
set -uo pipefail
source_dir=$1 build=$2 work=$3
rm -rf "$work"
mkdir -p "$work/no-unshare"
failures=0
fail() { echo "FAIL: $case: $*"; failures=$((failures + 1)); }
said() { grep -q -- "$1" "$2" || fail "not said: $1 ($(tr '\n' ' ' <"$2"))"; }

coproc HOLDER { exec /usr/bin/python3 -u -c '
import socket
s = socket.socket()
s.bind(("127.0.0.1", 43128))
s.listen()
print("held")
while True:
    s.accept()[0].close()
'; }
holder=$HOLDER_PID
trap 'kill "$holder" 2>/dev/null' EXIT
read -r held <&"${HOLDER[0]}" || fail "the test could not hold port 43128 (another program holds it already)"

# demo NAME [ENV...]: runs scripts/demo with the environment given (at most 300 s); its streams
# land in NAME.out and NAME.err, its status in `status`.
demo() {
  local name=$1; shift
  timeout 300 env "$@" "$source_dir/scripts/demo" \
    >"$work/$name.out" 2>"$work/$name.err" </dev/null
  status=$?
}

case="on a display"
demo display DISPLAY=:4242 DUZ_DEMO_BUILD_DIR="$build"
[ "$status" = 1 ] || fail "status $status, not 1"
said "port 43128 on 127.0.0.1 is taken by another program" "$work/display.err"
said "DUZ_DEMO_ACCOUNT_PORT=43129 scripts/demo" "$work/display.err"

case="without a display, where no network namespace can be made"
printf '#!/bin/sh\necho "unshare: unshare failed: Operation not permitted" >&2\nexit 1\n' >"$work/no-unshare/unshare"
chmod +x "$work/no-unshare/unshare"
demo shared -u DISPLAY PATH="$work/no-unshare:$PATH" DUZ_DEMO_BUILD_DIR="$build"
[ "$status" = 1 ] || fail "status $status, not 1"
said "shares the machine's loopback" "$work/shared.err"
said "port 43128 on 127.0.0.1 is taken by another program" "$work/shared.err"
said "DUZ_DEMO_ACCOUNT_PORT=43129 scripts/demo" "$work/shared.err"

# Refused before anything is installed or built.
for wrong in "43x:" "0:" "65536:" "43129:$build"; do
  IFS=: read -r wrong_port wrong_build <<<"$wrong"
  case="DUZ_DEMO_ACCOUNT_PORT=$wrong_port${wrong_build:+ with DUZ_DEMO_BUILD_DIR}"
  demo wrong DISPLAY=:4242 DUZ_DEMO_ACCOUNT_PORT="$wrong_port" DUZ_DEMO_BUILD_DIR="$wrong_build"
  [ "$status" = 2 ] || fail "status $status, not 2"
  said "demo: DUZ_DEMO_ACCOUNT_PORT" "$work/wrong.err"
done

if [ "${DUZ_OWN_NETWORK:-}" = 1 ]; then
  case="without a display, in a network namespace of its own"
  demo private -u DISPLAY DUZ_DEMO_BUILD_DIR="$build"
  [ "$status" = 0 ] || fail "status $status: $(tail -n 5 "$work/private.err")"
  said "^text field: please send the report to the team" "$work/private.out"
  cp -r "$build/demo" "$work/private-artefacts" 2>/dev/null
else
  echo "note: no network namespace here; the dictation beside a held port is not tried"
fi

[ "$failures" = 0 ] || exit 1
echo "demo beside a taken port: every case passed"
