#!/usr/bin/env bash
# The haptic onset end to end, from a ds_haptic call to the pulse reaching
# the controller's sink, on the sound servers players have: PulseAudio, and
# PipeWire through SDL's default (pulseaudio) driver and its pipewire driver,
# with and without the player-side remedies the guide gives. Each case runs
# build/bench/bench/padbridge_onset_probe (300 pulses) against a private
# server with the controller's sinks and records the sink's monitor with
# parec; a pulse is found in the left actuator's channel and timed from the
# arrival of the recorded block that holds it.
#
#   scripts/onset.sh            every case, one line each
#   ONSET_PULSES=100 scripts/onset.sh
#
# The monitor is read with 50 ms blocks, longer than any stream asks for, so
# that the reader never sets the server's pace; a block's frames are timed
# back from its arrival at 48000 Hz. Needs what scripts/bench.sh needs plus
# pipewire, wireplumber and pipewire-pulse.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
cmake --preset bench >/dev/null
cmake --build --preset bench --parallel 3 --target padbridge padbridge_onset_probe >/dev/null
probe=$root/build/bench/bench/padbridge_onset_probe
pulses=${ONSET_PULSES:-300}

# shellcheck source-path=SCRIPTDIR source=lib/pulse.sh
source "$root/scripts/lib/pulse.sh"
# shellcheck source-path=SCRIPTDIR source=lib/pipewire.sh
source "$root/scripts/lib/pipewire.sh"
pulse_dir=$(mktemp -d /tmp/padbridge-onset-pulse.XXXXXX)
pipewire_dir=$(mktemp -d /tmp/padbridge-onset-pipewire.XXXXXX)
trap 'pipewire_stop "$pipewire_dir/stack" || true; pulse_stop "$pulse_dir" || true; rm -rf "$pulse_dir" "$pipewire_dir"' EXIT
export SDL_JOYSTICK_HIDAPI=0

# measure <label> [VAR=value...]: one case on the server now running.
measure() {
  local label=$1
  shift
  env "$@" python3 - "$label" "$probe" "$pulses" <<'EOF'
import os, subprocess, sys, threading, time
label, probe, pulses = sys.argv[1], sys.argv[2], sys.argv[3]
rate, frame_bytes = 48000, 16
rec = subprocess.Popen(["parec", "-d", "ds4.monitor", "--format=float32le", "--channels=4",
                        "--channel-map=front-left,front-right,rear-left,rear-right",
                        "--rate=48000", "--raw", "--latency-msec=50"],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
blocks = []
def read():
    while True:
        data = os.read(rec.stdout.fileno(), 1 << 16)
        if not data:
            return
        blocks.append((time.monotonic_ns(), data))
reader = threading.Thread(target=read, daemon=True)
reader.start()
time.sleep(1.0)
run = subprocess.run([probe, pulses], capture_output=True, text=True)
time.sleep(0.5)
rec.terminate()
reader.join(2)
calls = [int(x) for x in run.stdout.split()]
driver = next((l for l in run.stderr.splitlines() if l.startswith("audio driver")), run.stderr.strip()[-200:])
import array
samples = array.array("f")
times = []  # (first frame index of the block, arrival ns, frames)
pending = b""
for arrival, data in blocks:
    pending += data
    whole = len(pending) // frame_bytes * frame_bytes
    chunk, pending = pending[:whole], pending[whole:]
    if not chunk:
        continue
    first = len(samples) // 4
    samples.frombytes(chunk)
    times.append((first, arrival, whole // frame_bytes))
def frame_time(f):
    for first, arrival, count in times:
        if first <= f < first + count:
            return arrival - (first + count - 1 - f) * 1e9 / rate
    return None
onsets, quiet = [], 0
for f in range(len(samples) // 4):
    if samples[4 * f + 2] != 0.0:
        if quiet >= 960:
            onsets.append(frame_time(f))
        quiet = 0
    else:
        quiet += 1
latencies = []
for i, c in enumerate(calls):
    following = calls[i + 1] if i + 1 < len(calls) else float("inf")
    match = next((o for o in onsets if c - 2e6 <= o < following), None)
    if match is not None:
        latencies.append((match - c) / 1e6)
latencies.sort()
if not latencies:
    print(f"{label}: no pulse found ({len(calls)} calls, {len(onsets)} onsets; {driver})")
    sys.exit(0)
p = lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))]
print(f"{label}: p50 {p(0.5):.1f} ms, p99 {p(0.99):.1f} ms ({len(latencies)} of {len(calls)} pulses; {driver})")
EOF
}

pulse_start "$pulse_dir"
pulse_load_sinks
measure "PulseAudio, SDL pulseaudio driver" SDL_AUDIODRIVER=pulseaudio
pulse_stop "$pulse_dir"

# pipewire-pulse's configuration for a case: the system's files, plus the
# case's drop-in, in a directory the stack reads instead of the system's.
pipewire_case() {
  local conf=$1 dir=$pipewire_dir/config
  pipewire_stop "$pipewire_dir/stack"
  rm -rf "$dir"
  cp -r /usr/share/pipewire "$dir"
  mkdir -p "$dir/pipewire-pulse.conf.d"
  [ -z "$conf" ] || printf '%s\n' "$conf" >"$dir/pipewire-pulse.conf.d/50-padbridge.conf"
  PIPEWIRE_CONFIG_DIR=$dir pipewire_start "$pipewire_dir/stack"
  pulse_load_sinks "$PULSE_DS4_DESCRIPTION_PS5"
}

pipewire_case ""
measure "PipeWire, SDL pulseaudio driver (default)" SDL_AUDIODRIVER=pulseaudio
measure "PipeWire, SDL pipewire driver" SDL_AUDIODRIVER=pipewire
measure "PipeWire, SDL pipewire driver, PIPEWIRE_LATENCY=128/48000" SDL_AUDIODRIVER=pipewire PIPEWIRE_LATENCY=128/48000

pipewire_case 'pulse.properties = { pulse.min.req = 128/48000 pulse.min.frag = 128/48000 pulse.min.quantum = 128/48000 }'
measure "PipeWire, SDL pulseaudio driver, pulse.min.* 128/48000 for all" SDL_AUDIODRIVER=pulseaudio

pipewire_case 'pulse.rules = [ { matches = [ { application.process.binary = "padbridge_onset_probe" } ] actions = { update-props = { pulse.min.req = 128/48000 pulse.min.frag = 128/48000 pulse.min.quantum = 128/48000 } } } ]'
measure "PipeWire, SDL pulseaudio driver, pulse.rules entry for the game" SDL_AUDIODRIVER=pulseaudio
