#!/usr/bin/env bash
# The padbridge demo in one command:
#
#   scripts/demo.sh [scene-file] [padbridge-demo options]
#
# Installs what it needs (Debian, as root; only what is missing), builds the
# library and the demo host (Release, build/demo), and plays the scene (the
# built-in default scene without one) against a DualSense: a real one when
# SDL sees it, otherwise SDL's virtual DualSense with a private PulseAudio
# server whose sink is shaped like the controller's "Analog Surround 4.0"
# audio device (FL/FR speaker, RL/RR actuators).
# The server is stopped on the way out, however the script ends. The results
# (timeline, library log, WAV capture, plot) land in out/demo-YYYYmmdd-HHMMSS.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Scene files and --out folders are taken relative to where the user stands.
args=()
expect_path=0
for arg in "$@"; do
  if ((expect_path)) || { [[ $arg != -* ]] && [[ -e $arg ]]; }; then
    case $arg in /*) ;; *) arg=$PWD/$arg ;; esac
  fi
  expect_path=0
  [[ $arg == --out || $arg == --library ]] && expect_path=1
  args+=("$arg")
done
cd "$root"

. scripts/lib/deps.sh
. scripts/lib/pulse.sh

step() { printf '==== %s\n' "$*"; }

step "packages"
deps_install demo

step "build (Release, build/demo)"
build=$root/build/demo
jobs=${DEMO_JOBS:-$(nproc)}
cmake -S tools -B "$build" -DCMAKE_BUILD_TYPE=Release -DPADBRIDGE_DEMO_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target padbridge_demo >/dev/null
demo=$build/bin/padbridge-demo

# A bad scene stops here, before any server starts.
"$demo" --check "${args[@]}" >/dev/null

pulse_rundir=$build/pulse
cleanup() { pulse_stop "$pulse_rundir" || true; }
trap cleanup EXIT
trap 'exit 130' INT TERM

if [[ $("$demo" --probe) == real ]]; then
  step "a real DualSense is attached: using it and the system's audio"
else
  step "no DualSense attached: virtual DualSense and a private sink shaped like its 4.0 profile"
  pulse_start "$pulse_rundir"
  pulse_load_sinks
  export SDL_AUDIODRIVER=pulseaudio
fi

step "scene"
log=$build/last-run.txt
status=0
# tee ignores Ctrl+C, so that the demo can finish its output folder.
"$demo" "${args[@]}" 2>&1 | (trap '' INT && tee "$log") || status=$?
folder=$(sed -n 's/^Output folder: //p' "$log" | tail -n 1)

cleanup
trap - EXIT
if [[ -n $folder ]]; then
  case $folder in /*) ;; *) folder=$root/$folder ;; esac
  echo
  echo "demo output: $folder"
fi
exit "$status"
