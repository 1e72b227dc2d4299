# Private desktop services for one test run: X server, window manager, compositor, session
# bus, keyring, accessibility bus and a sound server with a virtual microphone.
# Source it, then call duz_start_services [x] [wm] [compositor] [dbus] [keyring] [atspi] [pulse]
# (no argument: all of them); duz_stop_services runs from the EXIT trap. DUZ_SCREEN sets the
# X screen (WIDTHxHEIGHTxDEPTH, 1920x1080x24 by default).
# Everything lives in one temporary folder; every daemon is stopped by its PID.

_duz_wait() {  # _duz_wait SECONDS CMD... : poll every 50 ms until CMD succeeds
  local limit=$1; shift; local end=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -ge $end ] && { echo "env: timed out waiting for: $*" >&2; return 1; }
    sleep 0.05
  done
}

_duz_want() { [ -z "${DUZ_WANT:-}" ] || [[ " $DUZ_WANT " == *" $1 "* ]]; }

duz_start_services() {
  DUZ_WANT="$*"
  DUZ_ENV_DIR=$(mktemp -d -t duz-env.XXXXXX)
  DUZ_PIDS=()
  trap duz_stop_services EXIT
  export XDG_RUNTIME_DIR=$DUZ_ENV_DIR/run XDG_DATA_HOME=$DUZ_ENV_DIR/data
  export XDG_CONFIG_HOME=$DUZ_ENV_DIR/config XDG_CACHE_HOME=$DUZ_ENV_DIR/cache
  mkdir -p -m 700 "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
  unset NO_AT_BRIDGE GTK_MODULES

  if _duz_want x; then
    # The display number is claimed with a lock on a file that every run sees, and the server
    # holds it. -displayfd looks at sockets only, and in a private network namespace
    # (unshare -n) the abstract socket is always free: two runs took the same number, and the
    # second replaced the first's /tmp/.X11-unix socket, the one WebKit's sandboxed web
    # process connects through.
    local n fd=
    for n in $(seq 20 199); do
      exec {fd}>"/tmp/.duz-display-$n.lock" || { fd=; continue; }
      if flock -n "$fd" && [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then break; fi
      exec {fd}>&-
      fd=
    done
    [ -n "$fd" ] || { echo "env: no free X display number" >&2; return 1; }
    Xvfb ":$n" -screen 0 "${DUZ_SCREEN:-1920x1080x24}" -nolisten tcp -noreset >"$DUZ_ENV_DIR/xvfb.log" 2>&1 &
    DUZ_PIDS+=($!)
    exec {fd}>&-  # the server's copy keeps the lock until it ends
    export DISPLAY=":$n"
    _duz_wait 10 xdpyinfo || return 1
  fi

  if _duz_want dbus || _duz_want keyring || _duz_want atspi; then
    # A fixed, exported address also keeps GLib from autolaunching a stray bus.
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
    dbus-daemon --session --nofork --address="$DBUS_SESSION_BUS_ADDRESS" >"$DUZ_ENV_DIR/dbus.log" 2>&1 &
    DUZ_PIDS+=($!)
    _duz_wait 10 test -S "$XDG_RUNTIME_DIR/bus" || return 1
  fi

  if _duz_want wm && [ -n "${DISPLAY:-}" ]; then
    openbox --sm-disable >"$DUZ_ENV_DIR/openbox.log" 2>&1 &
    DUZ_PIDS+=($!)
    _duz_wait 10 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' || return 1
  fi

  if _duz_want compositor && [ -n "${DISPLAY:-}" ]; then
    xcompmgr >"$DUZ_ENV_DIR/xcompmgr.log" 2>&1 &
    DUZ_PIDS+=($!)
  fi

  if _duz_want keyring; then
    # Unlocked at start; otherwise the first store waits for a prompt that never comes.
    printf '%s' "duz-test-keyring" | gnome-keyring-daemon --foreground --unlock --components=secrets \
        >"$DUZ_ENV_DIR/keyring.env" 2>"$DUZ_ENV_DIR/keyring.log" &
    DUZ_PIDS+=($!)
    _duz_wait 10 sh -c 'gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets | grep -q true' || return 1
  fi

  if _duz_want atspi; then
    /usr/libexec/at-spi-bus-launcher --launch-immediately >"$DUZ_ENV_DIR/atspi.log" 2>&1 &
    DUZ_PIDS+=($!)
  fi

  if _duz_want pulse; then
    # norewinds=1 avoids a 1.5-2 s stall before the first captured samples.
    cat >"$DUZ_ENV_DIR/duz.pa" <<'PA'
load-module module-native-protocol-unix auth-anonymous=1
load-module module-null-sink sink_name=speakers norewinds=1 sink_properties='device.description="Virtual Speakers"'
load-module module-null-sink sink_name=mic_feed norewinds=1 rate=48000 channels=1 sink_properties='device.description="Mic Feed"'
load-module module-remap-source master=mic_feed.monitor source_name=virtual_mic source_properties='device.description="Virtual Microphone"'
set-default-sink speakers
set-default-source virtual_mic
PA
    pulseaudio -n -F "$DUZ_ENV_DIR/duz.pa" --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
        --log-target=file:"$DUZ_ENV_DIR/pulseaudio.log" >/dev/null 2>&1 &
    DUZ_PIDS+=($!)
    DUZ_PULSE_PID=$!
    _duz_wait 10 pactl info || return 1
  fi
}

duz_stop_services() {
  local i
  for ((i = ${#DUZ_PIDS[@]} - 1; i >= 0; i--)); do kill "${DUZ_PIDS[i]}" 2>/dev/null; done
  for ((i = ${#DUZ_PIDS[@]} - 1; i >= 0; i--)); do wait "${DUZ_PIDS[i]}" 2>/dev/null; done
  DUZ_PIDS=()
  [ -n "${DUZ_ENV_DIR:-}" ] && rm -rf "$DUZ_ENV_DIR"
  DUZ_ENV_DIR=
}
