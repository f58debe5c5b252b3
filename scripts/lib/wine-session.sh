# shellcheck shell=bash
# The environment the Windows build runs in: a Wine prefix inside the build
# tree, one persistent wineserver, an Xvfb display for windows and a
# PulseAudio daemon whose default sink and source are null devices (the
# source stands in for the microphone, silent at real time), plus a null
# sink "fr_tone" that the daemon itself fills with a 440 Hz tone of half full
# scale: its monitor "fr_tone.monitor" is a microphone with known audio
# (PULSE_SOURCE=fr_tone.monitor); and a null sink "fr_echo" for a test to
# play into (PULSE_SINK=fr_echo) whose monitor is the microphone
# (PULSE_SOURCE=fr_echo.monitor): an echo path through the real audio
# stack. Source after lib/common.sh.
#
#   fr_wine_env [prefix]      exports WINEPREFIX (default: $FR_WINEPREFIX, else
#                             build/windows/wineprefix) and Wine's quiet settings
#   fr_wine_prefix_ensure     creates the prefix once (safe to call in parallel)
#   fr_session_start rundir   starts Xvfb, PulseAudio and the wineserver,
#                             ensures the prefix, exports DISPLAY/PULSE_SERVER
#   fr_session_stop           ends all of it, by process id; safe to call twice

FR_DEFAULT_WINEPREFIX="$FR_ROOT/build/windows/wineprefix"

fr_wine_env() {
  # A WINEPREFIX already in the environment is deliberately not used: a
  # developer's own prefix must never be taken over by the tests.
  export FR_WINEPREFIX="${1:-${FR_WINEPREFIX:-$FR_DEFAULT_WINEPREFIX}}"
  export WINEPREFIX="$FR_WINEPREFIX"
  export WINEARCH=win64
  export WINEDEBUG="${WINEDEBUG:--all}"
  # No Mono or Gecko install dialogs, and no menu entries or file
  # associations written into the user's home directory.
  export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d}"
}

# The marker is written last, so a prefix whose creation was interrupted is
# recognised and made again.
fr_wine_prefix_ready() { [[ -f "$WINEPREFIX/.fr-prefix-ready" ]]; }

# One step of the prefix's setup, tried up to three times: `wineboot -i` has
# returned (once in about ten fresh prefixes here) before the prefix's own
# programs could be started, and the first `wine reg` then failed with
# "Application could not be started".
fr_wine_setup_step() {
  local attempt
  for attempt in 1 2 3; do
    "$@" </dev/null >>"$WINEPREFIX.log" 2>&1 && return 0
    echo "wine prefix: attempt $attempt of '$*' failed" >>"$WINEPREFIX.log"
    sleep 3
  done
  return 1
}

fr_wine_prefix_ensure() {
  fr_wine_prefix_ready && return 0
  mkdir -p "$WINEPREFIX"
  # ctest runs several Windows tests at once; the first one makes the prefix,
  # the others wait for it.
  (
    flock -w 900 9 || { echo "wine prefix: lock timeout" >&2; exit 1; }
    fr_wine_prefix_ready && exit 0
    if [[ -e "$WINEPREFIX/.fr-prefix-started" ]]; then
      # Our own creation was interrupted: start again. Empty the folder but
      # keep it, since a running wineserver is bound to it.
      find "$WINEPREFIX" -mindepth 1 -maxdepth 1 ! -name .fr-prefix-lock -exec rm -rf {} +
    fi
    touch "$WINEPREFIX/.fr-prefix-started"
    echo "wine prefix: creating $WINEPREFIX" >&2
    timeout 600 wineboot -i </dev/null >"$WINEPREFIX.log" 2>&1 ||
      { echo "wine prefix: wineboot -i failed (log: $WINEPREFIX.log)" >&2; exit 1; }
    # An unhandled exception must end the process with its code, not wait
    # for someone to close a crash dialog.
    fr_wine_setup_step timeout 120 wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog \
      /t REG_DWORD /d 0 /f ||
      { echo "wine prefix: registry setup failed (log: $WINEPREFIX.log)" >&2; exit 1; }
    # The product supports Windows 10 and 11; Wine 8 starts a prefix as 7.
    fr_wine_setup_step timeout 120 wine winecfg -v win10 ||
      { echo "wine prefix: setting the Windows version failed (log: $WINEPREFIX.log)" >&2; exit 1; }
    touch "$WINEPREFIX/.fr-prefix-ready"
  ) 9>"$WINEPREFIX/.fr-prefix-lock"
}

FR_SESSION_PIDS=()
FR_SESSION_WINESERVER=0

# Waits up to $2 tenths of a second for the command $1 to succeed.
fr_wait_for() {
  local i
  for ((i = 0; i < $2; i++)); do
    eval "$1" && return 0
    sleep 0.1
  done
  return 1
}

fr_session_start() {
  local run="$1" pid
  mkdir -p "$run"
  fr_wine_env

  # Xvfb picks a free display itself and writes its number once it listens.
  rm -f "$run/display"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset \
    3>"$run/display" </dev/null >"$run/xvfb.log" 2>&1 &
  pid=$!
  FR_SESSION_PIDS+=("$pid")
  if ! fr_wait_for "[[ -s '$run/display' ]] || ! kill -0 $pid 2>/dev/null" 100 ||
    [[ ! -s "$run/display" ]]; then
    fr_log "Xvfb did not start (log: $run/xvfb.log)"
    return 1
  fi
  export DISPLAY=":$(tr -d '[:space:]' <"$run/display")"
  fr_log "Xvfb on $DISPLAY (pid $pid)"

  # PulseAudio with nothing but a private socket and null devices; its state
  # stays in the run folder, not in the home directory.
  local sock="$run/pulse/native"
  mkdir -p "$run/pulse"
  rm -f "$sock"
  cat >"$run/pulse/default.pa" <<PA
load-module module-native-protocol-unix socket=$sock auth-anonymous=1 auth-cookie-enabled=0
load-module module-null-sink sink_name=fr_speaker sink_properties=device.description=Speaker
load-module module-null-source source_name=fr_microphone format=s16le rate=48000 channels=2 description=Microphone
load-module module-null-sink sink_name=fr_tone format=s16le rate=48000 channels=2 sink_properties=device.description=Tone
load-module module-sine sink=fr_tone frequency=440
load-module module-null-sink sink_name=fr_echo format=s16le rate=48000 channels=2 sink_properties=device.description=Echo
set-default-sink fr_speaker
set-default-source fr_microphone
PA
  PULSE_RUNTIME_PATH="$run/pulse" PULSE_STATE_PATH="$run/pulse" \
    pulseaudio --daemonize=no --system=false --exit-idle-time=-1 --use-pid-file=no \
    --disallow-module-loading=no -n -F "$run/pulse/default.pa" --log-target=stderr \
    --log-level=error </dev/null >"$run/pulse.log" 2>&1 &
  pid=$!
  FR_SESSION_PIDS+=("$pid")
  if ! fr_wait_for "[[ -S '$sock' ]] || ! kill -0 $pid 2>/dev/null" 100 || [[ ! -S "$sock" ]]; then
    fr_log "PulseAudio did not start (log: $run/pulse.log)"
    return 1
  fi
  export PULSE_SERVER="unix:$sock"
  # Clients (Wine's audio driver) look for a cookie; let them find none
  # here rather than in the home directory.
  export PULSE_COOKIE="$run/pulse/cookie"
  fr_log "PulseAudio on $sock (pid $pid)"

  # One wineserver for the whole run, so each test process does not pay for
  # starting Wine's server and services again.
  mkdir -p "$WINEPREFIX"
  local try
  for try in 1 2; do
    wineserver -f -p </dev/null >"$run/wineserver.log" 2>&1 &
    pid=$!
    sleep 0.5
    kill -0 "$pid" 2>/dev/null && break
    wait "$pid" 2>/dev/null
    pid=0
    # Another server has this prefix, most likely the short-lived one of a
    # scripts/wine-run by hand: let it end on its own.
    ((try == 1)) && fr_log "waiting for the wineserver already using $WINEPREFIX to end" &&
      timeout 60 wineserver -w >/dev/null 2>&1
  done
  if ((pid == 0)); then
    fr_log "wineserver did not start: another one keeps using $WINEPREFIX (log: $run/wineserver.log)"
    return 1
  fi
  FR_SESSION_PIDS+=("$pid")
  FR_SESSION_WINESERVER=$pid
  fr_log "wineserver for $WINEPREFIX (pid $pid)"

  fr_wine_prefix_ensure || return 1
  fr_wine_start_services "$run/wineboot.log" || return 1
  export FR_WINE_SESSION=1
}

# Starts Wine's own background processes (services, device drivers) with
# their output going to a log. Otherwise the first test to start would start
# them, they would inherit that test's standard output, and ctest would wait
# for that pipe to close until the wineserver ends.
fr_wine_start_services() {
  timeout 120 wineboot </dev/null >>"$1" 2>&1 ||
    { fr_log "wineboot failed (log: $1)"; return 1; }
}

fr_session_stop() {
  local pid
  if ((FR_SESSION_WINESERVER)) && kill -0 "$FR_SESSION_WINESERVER" 2>/dev/null; then
    # Ends the Wine processes of this prefix (services, left-over tests) and
    # then the server itself.
    timeout 30 wineserver -k >/dev/null 2>&1 || true
  fi
  FR_SESSION_WINESERVER=0
  for pid in "${FR_SESSION_PIDS[@]}"; do
    kill -TERM "$pid" 2>/dev/null || continue
    fr_wait_for "! kill -0 $pid 2>/dev/null" 50 || kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  FR_SESSION_PIDS=()
}
