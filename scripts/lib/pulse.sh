# shellcheck shell=bash
# A private PulseAudio server for tests: its own runtime dir, no system daemon,
# no autospawn. Source this file, then:
#
#   pulse_start <rundir>     start (or reuse) the server; exports XDG_RUNTIME_DIR,
#                            PULSE_RUNTIME_PATH and PULSE_SERVER for every client
#                            started afterwards (native programs and wine alike)
#   pulse_load_sinks [description]
#                            (re)create the controller's sinks as a sound
#                            server presents its card (see below); exports
#                            PADBRIDGE_CONTROLLER_SINK, the 4.0 sink's description
#   pulse_stop [rundir]      stop the server started by pulse_start, by its pid
#
# All functions are idempotent, print nothing on success and return non-zero
# with a message on stderr on failure. Needs pulseaudio and pulseaudio-utils.
# pulse_load_sinks also works through PipeWire's pipewire-pulse
# (scripts/lib/pipewire.sh).
#
# The controller's USB audio is a card with two output profiles; these null
# sinks have their shapes:
#   ds4     "Analog Surround 4.0": 4 channels front-left,front-right,
#           rear-left,rear-right (speaker pair, then the left and right
#           actuator), described by default "DualSense Wireless Controller
#           Analog Surround 4.0" (servers also say "DualSense wireless
#           controller (PS5) Analog Surround 4.0": pass it as the argument)
#   decoy   "Analog Stereo": 2 channels, "DualSense Wireless Controller Analog
#           Stereo", the profile on which haptics cannot play; listed after
#           ds4, and the only one left when a test takes ds4 away
# Both are float32le at 48 kHz, so captures compare sample values exactly.
# Read ds4's monitor back by channel name, with the sink's own map:
#   parec -d ds4.monitor --channels=4 --channel-map=$PULSE_DS4_MAP ...
# so channel 3 of a recording is the left actuator whatever a client sent.
#
# A null sink with no low-latency client keeps a 2 s latency, and Debian's
# native SDL 2.26 pulseaudio driver then stalls after its first buffer. Start
# the monitor reader (parec --latency-msec=20) about a second before playback;
# wine's driver does not stall without it, but falls behind real time.

# shellcheck disable=SC2034 # used by the scripts that source this file
PULSE_DS4_MAP=front-left,front-right,rear-left,rear-right
PULSE_DS4_DESCRIPTION="DualSense Wireless Controller Analog Surround 4.0"
# shellcheck disable=SC2034
PULSE_DS4_DESCRIPTION_PS5="DualSense wireless controller (PS5) Analog Surround 4.0"
PULSE_STEREO_DESCRIPTION="DualSense Wireless Controller Analog Stereo"

_pulse_pidfile() { echo "$1/padbridge-pulseaudio.pid"; }

# True when $1 is a live pulseaudio process.
_pulse_pid_alive() {
  [[ -n ${1:-} ]] && kill -0 "$1" 2>/dev/null &&
    [[ $(cat "/proc/$1/comm" 2>/dev/null) == pulseaudio ]]
}

_pulse_export_env() {
  export XDG_RUNTIME_DIR="$1"
  export PULSE_RUNTIME_PATH="$1/pulse"
  export PULSE_SERVER="unix:$1/pulse/native"
  export PULSE_STATE_PATH="$1/pulse-state"
  export PADBRIDGE_PULSE_RUNDIR="$1"
}

pulse_start() {
  local rundir=${1:-}
  if [[ -z $rundir ]]; then
    echo "usage: pulse_start <rundir>" >&2
    return 2
  fi
  if ! command -v pulseaudio >/dev/null || ! command -v pactl >/dev/null; then
    echo "pulse_start: pulseaudio and pactl are required (apt-get install pulseaudio pulseaudio-utils)" >&2
    return 1
  fi
  mkdir -p "$rundir" || return 1
  rundir=$(cd "$rundir" && pwd) || return 1
  chmod 700 "$rundir"
  mkdir -p "$rundir/pulse" "$rundir/pulse-state"
  chmod 700 "$rundir/pulse" "$rundir/pulse-state"
  _pulse_export_env "$rundir"

  local pidfile pid
  pidfile=$(_pulse_pidfile "$rundir")
  pid=$(cat "$pidfile" 2>/dev/null || true)
  if _pulse_pid_alive "$pid" && pactl info >/dev/null 2>&1; then
    export PADBRIDGE_PULSE_PID="$pid"
    return 0
  fi
  rm -f "$pidfile"

  # The socket lives in a private 0700 directory, so anonymous auth only lets
  # in this user; it spares clients (wine's winepulse included) the cookie.
  # Started from a subshell so it is not a child of the caller: a bare `wait`
  # in the caller must not block on the server, and it leaves the caller's
  # stdout/stderr pipes alone.
  (
    pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit -n \
      --use-pid-file=no --realtime=no --high-priority=no \
      --load="module-native-protocol-unix auth-anonymous=1" \
      --log-target=stderr --log-level=warning \
      </dev/null >>"$rundir/pulseaudio.log" 2>&1 &
    echo $! >"$pidfile"
  )
  pid=$(cat "$pidfile")
  export PADBRIDGE_PULSE_PID="$pid"

  local i
  for ((i = 0; i < 100; i++)); do
    if pactl info >/dev/null 2>&1; then
      return 0
    fi
    if ! kill -0 "$pid" 2>/dev/null; then
      break
    fi
    sleep 0.1
  done
  echo "pulse_start: server did not come up; log $rundir/pulseaudio.log:" >&2
  tail -n 20 "$rundir/pulseaudio.log" >&2 || true
  pulse_stop "$rundir"
  return 1
}

pulse_stop() {
  local rundir=${1:-${PADBRIDGE_PULSE_RUNDIR:-}}
  [[ -n $rundir ]] || return 0
  local pidfile pid i
  pidfile=$(_pulse_pidfile "$rundir")
  pid=$(cat "$pidfile" 2>/dev/null || true)
  if _pulse_pid_alive "$pid"; then
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 50; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  rm -f "$pidfile"
  if [[ ${PADBRIDGE_PULSE_PID:-} == "$pid" ]]; then
    unset PADBRIDGE_PULSE_PID
  fi
  return 0
}

# Unload every module-null-sink instance that created sink $1.
_pulse_unload_sink() {
  local idx
  for idx in $(pactl list short modules 2>/dev/null |
    awk -F'\t' -v n="$1" '$2 == "module-null-sink" && (" " $3 " ") ~ (" sink_name=" n " ") { print $1 }'); do
    pactl unload-module "$idx" >/dev/null 2>&1 || true
  done
}

# Loads a null sink: $1 name, $2 description, then module arguments. The
# description is quoted so that both PulseAudio and pipewire-pulse keep it
# whole (other quoting cuts it at the first space on pipewire-pulse).
_pulse_load_null_sink() {
  local name=$1 description=$2
  shift 2
  pactl load-module module-null-sink "sink_name=$name" "$@" \
    "sink_properties='device.description=\"$description\"'" >/dev/null
}

pulse_load_sinks() {
  local description=${1:-$PULSE_DS4_DESCRIPTION}
  if ! pactl info >/dev/null 2>&1; then
    echo "pulse_load_sinks: no server reachable (run pulse_start first)" >&2
    return 1
  fi
  _pulse_unload_sink ds4
  _pulse_unload_sink decoy
  _pulse_load_null_sink ds4 "$description" format=float32le rate=48000 channels=4 \
    "channel_map=$PULSE_DS4_MAP" || {
    echo "pulse_load_sinks: could not create sink ds4" >&2
    return 1
  }
  _pulse_load_null_sink decoy "$PULSE_STEREO_DESCRIPTION" format=float32le rate=48000 channels=2 \
    channel_map=front-left,front-right || {
    echo "pulse_load_sinks: could not create sink decoy" >&2
    return 1
  }
  export PADBRIDGE_CONTROLLER_SINK="$description"
  return 0
}
