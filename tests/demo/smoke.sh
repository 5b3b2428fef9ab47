#!/usr/bin/env bash
# End to end: the demo plays a tiny scene against the virtual DualSense and
# the private PulseAudio sink, and leaves a timeline that holds what the scene
# set, the library's log, a 4-channel WAV in which the left voice is on the
# left haptic channel alone and the melody on the speaker channels, and a PNG.
#   smoke.sh <padbridge-demo> <folder of this script>
# Exit 77 (skipped) without the private server or the recording tools.
set -euo pipefail
demo=$1
here=$2

if [[ -z ${PULSE_SERVER:-} ]]; then
  echo "skipped: PULSE_SERVER is not set (start the private server: scripts/lib/pulse.sh)"
  exit 77
fi
for tool in parec pactl sox soxi gnuplot flock; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed"
    exit 77
  fi
done
if ! pactl list short sinks 2>/dev/null | awk '{print $2}' | grep -qx ds4; then
  echo "skipped: the server has no sink ds4 (pulse_load_sinks)"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*"
  echo "---- demo output"
  cat "$work/stdout.txt" 2>/dev/null || true
  exit 1
}

# One user of the shared sinks at a time (the integration tests take the
# same lock beside the server's socket).
socket=${PULSE_SERVER#unix:}
lock="$(dirname "$socket")/padbridge-audio-tests.lock"
out=$work/run
(
  flock -x 9
  "$demo" --out "$out" "$here/smoke.scene" >"$work/stdout.txt" 2>&1
) 9>"$lock" || fail "the demo exited with $?"

grep -q "^Output folder: $out\$" "$work/stdout.txt" || fail "the demo did not name its output folder"
for file in timeline.txt padbridge.log capture.wav demo.png scene.txt; do
  [[ -s $out/$file ]] || fail "$file is missing or empty"
done
[[ ! -e $out/padbridge.so && ! -e $out/capture.raw ]] || fail "working files were left in the output folder"

timeline=$out/timeline.txt
grep -q "LED    SDL_GameControllerSetLED RGB  18  52  86" "$timeline" || fail "the timeline has no lightbar colour"
grep -q "left trigger  mode 2 section: from position 32 to 96, force 176" "$timeline" ||
  fail "the timeline has no block with the left trigger's section effect"
grep -q "audio route   on   to built-in speaker" "$timeline" || fail "the timeline shows no speaker routing"
grep -q "neutral block from the library's reset at quit" "$timeline" || fail "no neutral block at quit"
grep -q "ds_speaker_available .* -> v0 = 1" "$timeline" || fail "the speaker feed was not available"
grep -q "^HD ATIVO\|] HD ATIVO" "$out/padbridge.log" || fail "the log does not show the stream opening"

[[ $(soxi -c "$out/capture.wav") == 4 ]] || fail "the WAV does not have 4 channels"
[[ $(soxi -r "$out/capture.wav") == 48000 ]] || fail "the WAV is not at 48000 Hz"
peak() { sox "$out/capture.wav" -n remix "$1" stat 2>&1 | awk '/Maximum amplitude/ {print $3}'; }
above() { awk -v v="$1" -v t="$2" 'BEGIN { exit !(v > t) }'; }
speaker=$(peak 1) left=$(peak 3) right=$(peak 4)
above "$left" 0.5 || fail "the left voice is missing from channel 3 (peak $left)"
above "$right" 0.0001 && fail "channel 4 carries sound although only the left actuator was asked (peak $right)"
above "$speaker" 0.1 || fail "the melody is missing from the speaker channel (peak $speaker)"

[[ $(head -c 8 "$out/demo.png" | od -An -tx1 | tr -d ' \n') == 89504e470d0a1a0a ]] || fail "demo.png is not a PNG"
echo "demo smoke: ok (speaker peak $speaker, left $left, right $right)"
