#!/usr/bin/env bash
# scripts/demo on a desktop (DISPLAY set; here the private one run-with-services made), run on
# an existing build and used as a user would: the stand-in service comes up beside the program
# and answers the account origin and the program's own peers under their real names; the user
# signs in from the dashboard (its button pressed through the accessibility bus, the sign-in
# page fetched by a stand-in browser, which approves it), holds Ctrl+Super and speaks, and the
# sentence lands in a text field; Ctrl+C (SIGINT to the demo's process group) ends the program
# and the stand-in alike. No file of the run may hold the account token.
#   demo_on_a_display.sh SOURCE_DIR BUILD_DIR ARTEFACTS_DIR TARGET_WINDOW ACCESSIBLE_TEXTS
set -uo pipefail
source_dir=$1 build=$2 work=$3 target=$4 accessible=$5
sentence="please send the report to the team"
rm -rf "$work" "$build/demo"
mkdir -p "$work"

fail() { echo "demo on a display: $*" >&2; exit 1; }
# wait_for SECONDS CMD...: polls every 50 ms until CMD succeeds.
wait_for() {
  local end=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.05
  done
}
# get URL [PORT]: the status of an HTTP GET. With a port, the URL's host is reached on
# 127.0.0.1:PORT over TLS and its certificate checked, for that name, against the demo's
# authorities.
get() {
  /usr/bin/python3 - "$@" <<PY
import socket, ssl, sys, urllib.parse
url = urllib.parse.urlsplit(sys.argv[1])
if len(sys.argv) > 2:
    context = ssl.create_default_context(cafile="$build/demo/authorities.pem")
    sock = context.wrap_socket(socket.create_connection(("127.0.0.1", int(sys.argv[2])), timeout=10),
                               server_hostname=url.hostname)
else:
    sock = socket.create_connection((url.hostname, url.port), timeout=10)
sock.sendall(f"GET {url.path} HTTP/1.1\r\nHost: {url.hostname}\r\nConnection: close\r\n\r\n".encode())
print(sock.recv(64).split()[1].decode())
PY
}

# The user's browser: the program opens the sign-in page with the desktop's handler of http
# links, and this one fetches it.
printf '#!/bin/sh\necho "$1" >>"%s/browser.log"\nexec /usr/bin/python3 -c %s "$1"\n' "$work" \
  "'import sys, urllib.request; urllib.request.urlopen(sys.argv[1], timeout=10).read()'" >"$work/browser"
chmod +x "$work/browser"
mkdir -p "$XDG_DATA_HOME/applications"
printf '[Desktop Entry]\nType=Application\nName=Browser\nExec=%s %%u\nMimeType=x-scheme-handler/http;\nNoDisplay=true\n' \
  "$work/browser" >"$XDG_DATA_HOME/applications/duz-test-browser.desktop"
printf '[Default Applications]\nx-scheme-handler/http=duz-test-browser.desktop\n' >"$XDG_CONFIG_HOME/mimeapps.list"

export DUZ_DEMO_BUILD_DIR=$build
export DUZIVUROVERI_TEST_LOG=$work/log.jsonl
export DUZIVUROVERI_TEST_INSTANCE_SOCKET=$work/instance/instance.sock
# The account origin's port is shared by lock within one test run; where the machine gives the
# run no network namespace of its own, another run on the same machine may still hold it.
wait_for 180 bash -c '! (exec 3<>/dev/tcp/127.0.0.1/43128)' || fail "port 43128 stays taken"
# Its own session, so that the SIGINT below reaches what a terminal's Ctrl+C reaches.
setsid "$source_dir/scripts/demo" >"$work/demo.out" 2>"$work/demo.err" </dev/null &
demo=$!
target_pid=
trap 'kill -KILL -- -"$demo" 2>/dev/null; [ -n "$target_pid" ] && kill "$target_pid" 2>/dev/null' EXIT

wait_for 60 grep -q "answers on port" "$work/demo.out" || fail "the stand-in never answered: $(cat "$work/demo.err")"
port=$(sed -n 's/.*answers on port \([0-9]*\).*/\1/p' "$work/demo.out")
[ "$(get http://127.0.0.1:43128/api/health)" = 200 ] || fail "the account origin does not answer"
[ "$(get https://api.velmora.app/api/health "$port")" = 200 ] || fail "the managed origin does not answer on $port"
wait_for 90 grep -q '"command":"pill_ready"' "$work/log.jsonl" || fail "the pill never got ready: $(tail -n 20 "$work/demo.err")"
wait_for 30 grep -q '"host":"page_load","label":"dashboard","phase":"finished"' "$work/log.jsonl" ||
  fail "the dashboard never loaded"

# Signing in from the dashboard.
wait_for 60 /usr/bin/python3 "$accessible" --press "Entrar pelo navegador" || fail "no sign-in button on the dashboard"
wait_for 60 grep -q '"event":"auth:changed","payload":true' "$work/log.jsonl" ||
  fail "the sign-in never completed: $(cat "$work/browser.log" 2>/dev/null)"
token=$(secret-tool lookup service velmora user velmora-voice-desktop-token)
[ -n "$token" ] || fail "no token in the keyring after the sign-in"

# A dictation into a text field.
"$target" --log "$work/target.log" --focus entry &
target_pid=$!
wait_for 20 grep -q '^ready ' "$work/target.log" || fail "the target window never came up"
xid=$(sed -n 's/^ready //p' "$work/target.log")
wait_for 20 sh -c "[ \"\$(xdotool getactivewindow)\" = $xid ]" || fail "the target window never got the focus"
{ espeak-ng -w "$work/speech.raw.wav" "$sentence" && sox "$work/speech.raw.wav" "$work/speech.wav" pad 0.4 1.2; } ||
  fail "espeak-ng or sox failed"
xdotool keydown ctrl keydown super
if wait_for 10 grep -q '"event":"ptt:armed","payload":true' "$work/log.jsonl"; then
  paplay --device=mic_feed "$work/speech.wav"
fi
xdotool keyup super keyup ctrl
wait_for 40 grep -qi "^text entry $sentence" "$work/target.log" ||
  fail "the sentence never reached the text field: $(tail -n 3 "$work/target.log"; tail -n 20 "$work/demo.err")"
import -window root "$work/typed.png"
grep -q '"path":"/api/v1/voice/transcribe"' "$build/demo/standin.log" || fail "the stand-in never transcribed"

kill -INT -- -"$demo"
# Every process of the group has gone: the program, its web processes and the stand-in.
wait_for 30 sh -c "! kill -0 -- -$demo 2>/dev/null" || fail "the demo did not end on Ctrl+C: $(ps -o pid,args -g "$demo")"
wait "$demo"
status=$?
cp "$build/demo/standin.log" "$work/" 2>/dev/null
[ "$status" = 0 ] || fail "the demo ended with status $status on Ctrl+C: $(tail -n 20 "$work/demo.err")"
if leaks=$(grep -rlF -- "$token" "$work" "$build/demo"); then fail "the account token is in: $leaks"; fi
exit 0
