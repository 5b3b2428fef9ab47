# shellcheck shell=bash
# A private PipeWire stack for tests, as most Linux desktops now run it:
# pipewire, wireplumber and pipewire-pulse, headless, inside a D-Bus session
# bus of their own (dbus-run-session), with a private XDG_RUNTIME_DIR and HOME.
# Source this file (and pulse.sh, for the sinks), then:
#
#   pipewire_start <rundir>   start the stack; exports XDG_RUNTIME_DIR,
#                             PULSE_RUNTIME_PATH and PULSE_SERVER like
#                             pulse_start, so PulseAudio clients (pactl, parec,
#                             pulse_load_sinks, SDL's pulseaudio driver) reach
#                             it through pipewire-pulse and PipeWire clients
#                             (SDL's pipewire driver) through its own socket
#   pipewire_stop [rundir]    stop the stack started by pipewire_start: the
#                             session bus and everything in it, by process group
#   pipewire_load_split_node [card description]
#                             the hidden node of alsa-ucm-conf's "HiFi" profile
#                             on PipeWire 1.4 with WirePlumber 0.5.8 and later
#                             (below); exports PADBRIDGE_SPLIT_NODE
#   pipewire_unload_split_node
#
# All functions print nothing on success and return non-zero with a message
# on stderr on failure. Needs pipewire, wireplumber, pipewire-pulse,
# pulseaudio-utils and dbus.
#
# The split node: where the UCM profile gives the speaker and the headphone
# jack their own sinks on one 4-channel PCM, WirePlumber 0.5.8's alsa.lua
# (createSplitPCMHWNode) makes the PCM a node of its own with media class
# "Audio/Sink/Internal", its hardware positions (AUX0..AUX3) and the card's
# description followed by the PCM's path, and the two sinks become loopbacks
# into it. pipewire-pulse lists only "Audio/Sink" and "Audio/Duplex" nodes as
# sinks and SDL's pipewire driver only "Audio/Sink" ones, so no client of
# either sees it. Here it is a null sink node of that class, made to outlive
# the pw-cli that creates it; the loopbacks are not modelled (the UCM sinks
# are null sinks of their own, see pulse.sh).

_pipewire_pidfile() { echo "$1/padbridge-pipewire.pid"; }

_pipewire_export_env() {
  export XDG_RUNTIME_DIR="$1"
  export PULSE_RUNTIME_PATH="$1/pulse"
  export PULSE_SERVER="unix:$1/pulse/native"
  export PADBRIDGE_PIPEWIRE_RUNDIR="$1"
}

# True while the stack answers as a PulseAudio server and says it is PipeWire.
_pipewire_answers() {
  pactl info 2>/dev/null | grep -q '^Server Name: .*PipeWire'
}

pipewire_start() {
  local rundir=${1:-}
  if [[ -z $rundir ]]; then
    echo "usage: pipewire_start <rundir>" >&2
    return 2
  fi
  local tool
  for tool in pipewire wireplumber pipewire-pulse pactl dbus-run-session setsid; do
    if ! command -v "$tool" >/dev/null; then
      echo "pipewire_start: $tool is required (apt-get install pipewire wireplumber pipewire-pulse pulseaudio-utils dbus)" >&2
      return 1
    fi
  done
  mkdir -p "$rundir" || return 1
  rundir=$(cd "$rundir" && pwd) || return 1
  pipewire_stop "$rundir"
  rm -rf "$rundir/runtime" "$rundir/home"
  mkdir -p "$rundir/runtime" "$rundir/home"
  chmod 700 "$rundir" "$rundir/runtime" "$rundir/home"
  _pipewire_export_env "$rundir/runtime"

  # A session of its own (setsid), so that stopping it ends the bus and the
  # three daemons together; its leader writes its own pid (setsid may fork).
  # No pipes of the caller are inherited.
  local pidfile
  pidfile=$(_pipewire_pidfile "$rundir")
  rm -f "$pidfile"
  (
    HOME=$rundir/home XDG_CONFIG_HOME=$rundir/home/.config XDG_STATE_HOME=$rundir/home/.state \
      PADBRIDGE_PIPEWIRE_PIDFILE=$pidfile setsid bash -c '
        echo $$ >"$PADBRIDGE_PIPEWIRE_PIDFILE"
        exec dbus-run-session -- bash -c "
          pipewire & sleep 0.5
          wireplumber & pipewire-pulse &
          wait"' </dev/null >>"$rundir/pipewire.log" 2>&1 &
  )
  local pid="" i
  for ((i = 0; i < 50; i++)); do
    pid=$(cat "$pidfile" 2>/dev/null || true)
    [[ -z $pid ]] || break
    sleep 0.1
  done
  for ((i = 0; i < 150; i++)); do
    if _pipewire_answers; then
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "pipewire_start: the stack did not come up; log $rundir/pipewire.log:" >&2
  tail -n 20 "$rundir/pipewire.log" >&2 || true
  pipewire_stop "$rundir"
  return 1
}

pipewire_stop() {
  local rundir=${1:-${PADBRIDGE_PIPEWIRE_RUNDIR%/runtime}}
  [[ -n $rundir ]] || return 0
  local pidfile pid i
  pidfile=$(_pipewire_pidfile "$rundir")
  pid=$(cat "$pidfile" 2>/dev/null || true)
  # setsid made the session's first process the leader of its own group.
  if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null &&
    [[ $(ps -o pgid= -p "$pid" | tr -d ' ') == "$pid" ]]; then
    kill -TERM -- "-$pid" 2>/dev/null || true
    for ((i = 0; i < 50; i++)); do
      kill -0 -- "-$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL -- "-$pid" 2>/dev/null || true
  fi
  rm -f "$pidfile"
  return 0
}

# The id of the split node, empty when there is none.
_pipewire_split_node_id() {
  pw-dump 2>/dev/null | python3 -c '
import json, sys
for o in json.load(sys.stdin):
    props = (o.get("info") or {}).get("props") or {}
    if props.get("node.name") == "padbridge_split_node":
        print(o["id"])' 2>/dev/null || true
}

pipewire_load_split_node() {
  local card=${1:-DualSense wireless controller (PS5)}
  pipewire_unload_split_node
  local description="$card Controller" attempt i output
  # Made again once if it has not appeared within 10 s (a busy machine).
  for attempt in 1 2; do
    output=$(pw-cli create-node adapter "{ factory.name=support.null-audio-sink
        node.name=padbridge_split_node node.description=\"$description\"
        media.class=Audio/Sink/Internal audio.channels=4 audio.position=[ AUX0 AUX1 AUX2 AUX3 ]
        audio.rate=48000 object.linger=true monitor.channel-volumes=true }" 2>&1)
    for ((i = 0; i < 100; i++)); do
      if [[ -n $(_pipewire_split_node_id) ]]; then
        export PADBRIDGE_SPLIT_NODE="$description"
        return 0
      fi
      sleep 0.1
    done
  done
  echo "pipewire_load_split_node: the node did not appear; pw-cli said: $output" >&2
  return 1
}

pipewire_unload_split_node() {
  local id i
  id=$(_pipewire_split_node_id)
  if [[ -n $id ]]; then
    pw-cli destroy "$id" >/dev/null 2>&1 || true
    for ((i = 0; i < 50; i++)); do
      [[ -n $(_pipewire_split_node_id) ]] || break
      sleep 0.1
    done
  fi
  unset PADBRIDGE_SPLIT_NODE
  return 0
}
