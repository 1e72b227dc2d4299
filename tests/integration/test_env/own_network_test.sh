#!/usr/bin/env bash
# tests/env/own-network and run-with-services: a command run through them has a loopback of its
# own (up, and out of reach of listeners outside), whether started as root, as another user or
# from inside a namespace made by hand; where no namespace can be made it runs as it is, on the
# shared loopback, and says so. The status of the command is kept in every case.
#   own_network_test.sh TESTS_ENV_DIR WORK_DIR
# Status 77 (skipped) when this machine allows no private network namespace at all.
set -uo pipefail
env_dir=$1 work=$2
rm -rf "$work"
mkdir -p "$work/no-unshare"
failures=0
fail() { echo "FAIL: $case: $*"; failures=$((failures + 1)); }
# reaches PORT: something listens on 127.0.0.1:PORT (the definition goes into every inner
# script, which may run behind shells that drop exported functions).
reaches_text='reaches() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }'
eval "$reaches_text"

# A listener on this run's loopback, on a free port.
coproc LISTENER { exec /usr/bin/python3 -u -c '
import socket, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen()
print(s.getsockname()[1])
while True:
    s.accept()[0].close()
'; }
listener_pid=$LISTENER_PID
trap 'kill "$listener_pid" 2>/dev/null' EXIT
read -r port <&"${LISTENER[0]}"
reaches "$port" || { echo "the listener does not answer on $port"; exit 1; }
export port

# The check run inside: the outside listener is out of reach, the loopback is up (a port bound
# there answers) and the command is told its network is its own.
inside=$reaches_text'
[ "${DUZ_OWN_NETWORK:-}" = 1 ] || { echo "DUZ_OWN_NETWORK is not 1"; exit 1; }
! reaches "$port" || { echo "outside listener reached"; exit 1; }
/usr/bin/python3 -c "
import socket
s = socket.socket(); s.bind((\"127.0.0.1\", 0)); s.listen()
socket.create_connection(s.getsockname(), timeout=5).close()" || { echo "loopback down"; exit 1; }'
export inside

case="the machine allows a namespace"
shared_note=$("$env_dir/own-network" true 2>&1 >/dev/null)
case "$shared_note" in
  *"shares the machine's loopback"*) echo "SKIP: no private network namespace here: $shared_note"; exit 77 ;;
  ?*) fail "$shared_note" ;;
esac

case="own-network as this user ($(id -u))"
out=$("$env_dir/own-network" bash -c "$inside" 2>&1) || fail "$out"

case="the command's status is kept"
"$env_dir/own-network" sh -c 'exit 3'
[ $? = 3 ] || fail "status $? instead of 3"

case="nested in itself: the inner run is out of reach of the outer one's listener"
out=$("$env_dir/own-network" bash -c "$reaches_text"'
  /usr/bin/python3 -c "
import socket, time
s = socket.socket(); s.bind((\"127.0.0.1\", 0)); s.listen(); print(s.getsockname()[1], flush=True); time.sleep(60)" >"$1" &
  for _ in $(seq 100); do [ -s "$1" ] && break; sleep 0.05; done
  middle=$(cat "$1")
  reaches "$middle" || { echo "the middle listener is not up"; exit 1; }
  port=$middle "$2/own-network" bash -c "$inside"; status=$?
  kill %1; exit $status' own "$work/middle-port" "$env_dir" 2>&1) || fail "$out"

if [ "$(id -u)" = 0 ]; then
  case="inside a namespace made by hand (unshare -n, lo up)"
  out=$(unshare -n sh -c 'ip link set lo up && exec "$0" bash -c "$1"' "$env_dir/own-network" "$inside" 2>&1) ||
    fail "$out"

  if command -v setpriv >/dev/null; then
    case="as an unprivileged user, who keeps their own user id inside"
    chmod 755 "$work"
    out=$(setpriv --reuid=65534 --regid=65534 --clear-groups "$env_dir/own-network" \
            bash -c '[ "$(id -u):$(id -g)" = 65534:65534 ] || { echo "ids $(id -u):$(id -g)"; exit 1; }; '"$inside" 2>&1)
    status=$?
    case "$out" in
      *"shares the machine's loopback"*) echo "note: unprivileged user namespaces are not allowed here: $out" ;;
      *) [ $status = 0 ] || fail "$out" ;;
    esac
  fi
fi

case="where no namespace can be made the command runs on the shared loopback and says so"
printf '#!/bin/sh\necho "unshare: unshare failed: Operation not permitted" >&2\nexit 1\n' >"$work/no-unshare/unshare"
chmod +x "$work/no-unshare/unshare"
err=$(DUZ_OWN_NETWORK=1 PATH="$work/no-unshare:$PATH" "$env_dir/own-network" bash -c "$reaches_text"'
  [ -z "${DUZ_OWN_NETWORK:-}" ] || exit 5
  reaches "$port" && exit 4' 2>&1 >/dev/null)
status=$?
[ $status = 4 ] || fail "status $status: the command did not run on the shared loopback, was told it is its own (5) or lost its status"
[ "$(printf '%s\n' "$err" | wc -l)" = 1 ] || fail "not one line on standard error: $err"
case "$err" in *"shares the machine's loopback"*) ;; *) fail "not said: $err" ;; esac

case="run-with-services runs its services and the command in a namespace of their own"
out=$("$env_dir/run-with-services" "x dbus" -- bash -c 'xdpyinfo >/dev/null || { echo "no X server"; exit 1; }
  dbus-send --session --dest=org.freedesktop.DBus --type=method_call --print-reply /org/freedesktop/DBus \
    org.freedesktop.DBus.ListNames >/dev/null || { echo "no session bus"; exit 1; }
  '"$inside" 2>&1) || fail "$out"

[ "$failures" = 0 ] || exit 1
echo "own network: every case passed"
