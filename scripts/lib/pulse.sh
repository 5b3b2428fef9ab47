# shellcheck shell=bash
# A private PulseAudio server for tests: its own runtime dir, no system daemon,
# no autospawn. Source this file, then:
#
#   pulse_start <rundir>     start (or reuse) the server; exports XDG_RUNTIME_DIR,
#                            PULSE_RUNTIME_PATH and PULSE_SERVER for every client
#                            started afterwards (native programs and wine alike)
#   pulse_load_sinks [description]
#                            (re)create the controller's sink as a sound
#                            server presents its card on the ACP profile
#                            "Analog Surround 4.0" (see below), and behind it
#                            the PC's own output "board" (2 channels, "Built-in
#                            Audio Analog Stereo") if missing; exports
#                            PADBRIDGE_CONTROLLER_SINK, the sink's description
#   pulse_load_shape <shape> [card description]
#                            replace the controller's sinks by those of one of
#                            the ways servers present the card (below); exports
#                            PADBRIDGE_SINK_SHAPE and the descriptions
#   pulse_load_two_channel_sink
#                            the controller's sinks replaced by one 2-channel
#                            sink named like the controller (the Windows run:
#                            the controller's device set to stereo)
#   pulse_stop [rundir]      stop the server started by pulse_start, by its pid
#
# All functions are idempotent, print nothing on success and return non-zero
# with a message on stderr on failure. Needs pulseaudio and pulseaudio-utils.
# pulse_load_sinks also works through PipeWire's pipewire-pulse
# (scripts/lib/pipewire.sh).
#
# The controller's USB audio is one ALSA PCM of 4 channels (speaker pair,
# left actuator, right actuator). Servers present it in several shapes; these
# null sinks have each shape's description (the card's description, then the
# profile's or the output's, as PipeWire's ACP and WirePlumber's alsa.lua put
# them together; SDL lists a sink by that description), channel count and map:
#   ds4          A  ACP "Analog Surround 4.0" (no UCM profile for the card):
#                   front-left,front-right,rear-left,rear-right,
#                   "<card> Analog Surround 4.0"
#   ds_pro       B  PipeWire's "Pro Audio" profile: aux0..aux3, "<card> Pro"
#                   (ACP names the first device's mapping "Pro")
#   ds_speaker   C  alsa-ucm-conf 1.2.15 (DualSense-PS5-HiFi.conf), verb
#                   "HiFi": mono, "<card> Internal Mono Speaker"
#   ds_headphones   and front-left,front-right, "<card> 3.5mm Headphones"
#                   (on PipeWire 1.4 with WirePlumber 0.5.8 both are split
#                   from a hidden 4-channel node, media class
#                   Audio/Sink/Internal, that neither pipewire-pulse nor SDL
#                   lists: pipewire_load_split_node in pipewire.sh)
#   ds_direct    D  alsa-ucm-conf 1.2.16, verb "Direct" (its default):
#                   front-left,front-right,rear-left,rear-right,
#                   "<card> Direct DualSense Wireless Controller"
# The card's description is "DualSense Wireless Controller" on PulseAudio and
# "DualSense wireless controller (PS5)" where PipeWire takes the name from
# the hardware database ("DualSense Edge wireless controller (PS5)" for the
# Edge). Shapes, for pulse_load_shape: 40, pro, ucm-speaker, ucm-headphones,
# ucm (both UCM sinks, the speaker's first), direct.
# All are float32le at 48 kHz, so captures compare sample values exactly.
# Read a sink's monitor back by channel name, with the sink's own map:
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
# shellcheck disable=SC2034
PULSE_CARD_PS5="DualSense wireless controller (PS5)"
PULSE_CARD_DEFAULT="DualSense Wireless Controller"
# Every sink name the shapes use, for unloading them all.
_PULSE_CONTROLLER_SINKS="ds4 ds_pro ds_speaker ds_headphones ds_direct ds_two_channel"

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

_pulse_unload_controller_sinks() {
  local sink
  for sink in $_PULSE_CONTROLLER_SINKS; do
    _pulse_unload_sink "$sink"
  done
}

_pulse_reachable() {
  if ! pactl info >/dev/null 2>&1; then
    echo "$1: no server reachable (run pulse_start first)" >&2
    return 1
  fi
}

pulse_load_sinks() {
  local description=${1:-$PULSE_DS4_DESCRIPTION}
  _pulse_reachable pulse_load_sinks || return 1
  _pulse_unload_controller_sinks
  _pulse_load_null_sink ds4 "$description" format=float32le rate=48000 channels=4 \
    "channel_map=$PULSE_DS4_MAP" || {
    echo "pulse_load_sinks: could not create sink ds4" >&2
    return 1
  }
  export PADBRIDGE_CONTROLLER_SINK="$description"
  unset PADBRIDGE_SINK_SHAPE
  _pulse_load_board_sink
}

# The PC's own output, listed after the controller's sink: servers always
# have some sink (SDL3's pulseaudio driver crashes on one without a default
# sink), and a test that takes the controller's sinks away leaves this one.
_pulse_load_board_sink() {
  if pactl list short sinks 2>/dev/null | awk -F'\t' '$2 == "board" { found = 1 } END { exit !found }'; then
    return 0
  fi
  _pulse_load_null_sink board "Built-in Audio Analog Stereo" format=float32le rate=48000 channels=2 \
    channel_map=front-left,front-right || {
    echo "pulse_load_sinks: could not create sink board" >&2
    return 1
  }
}

pulse_load_shape() {
  local shape=${1:-} card=${2:-$PULSE_CARD_DEFAULT}
  _pulse_reachable pulse_load_shape || return 1
  local -a sinks=()
  case $shape in
    40) sinks=("ds4|$card Analog Surround 4.0|4|$PULSE_DS4_MAP") ;;
    pro) sinks=("ds_pro|$card Pro|4|aux0,aux1,aux2,aux3") ;;
    ucm-speaker) sinks=("ds_speaker|$card Internal Mono Speaker|1|mono") ;;
    ucm-headphones) sinks=("ds_headphones|$card 3.5mm Headphones|2|front-left,front-right") ;;
    ucm) sinks=("ds_speaker|$card Internal Mono Speaker|1|mono"
      "ds_headphones|$card 3.5mm Headphones|2|front-left,front-right") ;;
    direct) sinks=("ds_direct|$card Direct DualSense Wireless Controller|4|$PULSE_DS4_MAP") ;;
    *)
      echo "usage: pulse_load_shape 40|pro|ucm-speaker|ucm-headphones|ucm|direct [card description]" >&2
      return 2
      ;;
  esac
  _pulse_unload_controller_sinks
  unset PADBRIDGE_CONTROLLER_SINK PADBRIDGE_SPEAKER_SINK PADBRIDGE_HEADPHONE_SINK
  local entry name description channels map
  for entry in "${sinks[@]}"; do
    IFS='|' read -r name description channels map <<<"$entry"
    _pulse_load_null_sink "$name" "$description" format=float32le rate=48000 \
      "channels=$channels" "channel_map=$map" || {
      echo "pulse_load_shape: could not create sink $name" >&2
      return 1
    }
    case $name in
      ds_speaker) export PADBRIDGE_SPEAKER_SINK="$description" ;;
      ds_headphones) export PADBRIDGE_HEADPHONE_SINK="$description" ;;
      *) export PADBRIDGE_CONTROLLER_SINK="$description" ;;
    esac
  done
  export PADBRIDGE_SINK_SHAPE=$shape
  return 0
}

pulse_load_two_channel_sink() {
  _pulse_reachable pulse_load_two_channel_sink || return 1
  _pulse_unload_controller_sinks
  _pulse_load_null_sink ds_two_channel "Speakers (DualSense Wireless Controller)" format=float32le rate=48000 \
    channels=2 channel_map=front-left,front-right || {
    echo "pulse_load_two_channel_sink: could not create sink ds_two_channel" >&2
    return 1
  }
}
