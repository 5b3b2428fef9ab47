#!/usr/bin/env bash
# A scene with bad lines: the demo names each one as file:line, runs nothing
# and creates no output folder.
#   bad_scene.sh <padbridge-demo> <folder of this script>
set -euo pipefail
demo=$1
here=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

status=0
"$demo" --out "$work/run" "$here/bad.scene" >"$work/stdout.txt" 2>"$work/stderr.txt" || status=$?
fail() {
  echo "FAIL: $*"
  cat "$work/stdout.txt" "$work/stderr.txt"
  exit 1
}
[[ $status == 2 ]] || fail "exit status $status, expected 2"
scene=$here/bad.scene
grep -qx "$scene:2: ds_haptic takes 4 arguments (side_mask frequency_hz amplitude_and_waveform duration_ms), got 3" \
  "$work/stderr.txt" || fail "line 2 is not reported"
grep -qx "$scene:3: a line starts with its time in seconds (e.g. 1.25), not 'oops'" "$work/stderr.txt" ||
  fail "line 3 is not reported"
grep -q "^$scene:4: melody: 'H4' is not a note" "$work/stderr.txt" || fail "line 4 is not reported"
[[ $(grep -c "^$scene:" "$work/stderr.txt") == 3 ]] || fail "good lines were reported as bad"
[[ ! -e $work/run ]] || fail "an output folder was created"
[[ ! -s $work/stdout.txt ]] || fail "the demo printed progress for a scene it should not run"
echo "demo bad scene: ok"
