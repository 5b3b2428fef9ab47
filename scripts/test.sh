#!/usr/bin/env bash
# Runs every suite: the Linux build with unit and integration tests (real
# SDL2, a private PulseAudio server, then the audio scenarios again on a
# private PipeWire stack with both of SDL's drivers; on each server the ways
# it presents the controller's audio), the real recomp runtime loading a real
# mod (Linux, and its Windows build under wine), the sanitizer builds, the
# bounded fuzz run, the Windows build under wine, the benchmarks (built, not
# run) and the SDL matrix: the
# integration suites again on the other SDL builds games ship (built once
# from Debian's source packages, then cached outside the tree), and the
# suite of the pad shared with the game on SDL builds over a recorded
# DualSense. Installs what it needs (Debian, root).
#   scripts/test.sh [--quick]   --quick leaves out the SDL matrix
set -euo pipefail
matrix=1
case ${1:-} in
  --quick) matrix=0 ;;
  "") ;;
  *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
esac
cd "$(dirname "$0")/.."
root=$PWD
. scripts/lib/deps.sh
. scripts/lib/pulse.sh
. scripts/lib/pipewire.sh
. scripts/lib/reliability.sh

jobs=$(nproc)
results=$root/build/results
step() { printf '\n==== %s\n' "$*"; }

deps_install test
mkdir -p "$results"
rm -f "$results"/*.txt

# Tests that play into a real sound server and record it depend on its
# real-time scheduling: on a loaded machine a capture can miss its window. In
# the suites that run them a failed test runs once more, and only a test that
# fails twice fails the run. Under ThreadSanitizer a retry may not hide a
# race: a report in any attempt fails the run (its output is kept for that).
realtime_retry=(--repeat until-pass:2)

# ctest wrapper: keeps the closing line of each suite for the summary.
suite() {
  local name=$1
  shift
  step "tests: $name"
  local status=0
  ctest "$@" 2>&1 | tee "$results/$name.txt" || status=$?
  return $status
}

step "Linux build"
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$jobs"

step "private PulseAudio server"
pulse_rundir=$root/build/pulse
pipewire_rundir=$root/build/pipewire
trap 'pipewire_stop "$pipewire_rundir" || true; pulse_stop "$pulse_rundir" || true' EXIT
pulse_start "$pulse_rundir"
pulse_load_sinks

failed=0
failed_steps=()
# Marks the run failed and keeps the step's name for the summary.
failing_step() {
  failed=1
  failed_steps+=("$1")
}
suite linux --preset linux -j "$jobs" -LE 'recomp_host|hid' "${realtime_retry[@]}" || failing_step "linux"

# shape_suites <server> <card description> <shape>...: the shape tests
# (tests/integration/shapes_test.cpp) on each way the server presents the
# controller (scripts/lib/pulse.sh), through each SDL driver that applies;
# the 4.0 sink is put back afterwards.
shape_suites() {
  local server=$1 card=$2 shape driver drivers=pulseaudio
  shift 2
  [[ $server == pipewire ]] && drivers="pulseaudio pipewire"
  for shape in "$@"; do
    if ! pulse_load_shape "$shape" "$card"; then
      failing_step "shape $shape on $server"
      continue
    fi
    if [[ $server == pipewire && $shape == ucm* ]] && ! pipewire_load_split_node "$card"; then
      failing_step "split node on $server"
    fi
    for driver in $drivers; do
      SDL_AUDIODRIVER=$driver suite "shape-$server-$driver-$shape" --preset linux \
        -R 'integration\.(sink_shape|ucm_shape)\.' "${realtime_retry[@]}" ||
        failing_step "shape $shape on $server, SDL driver $driver"
    done
    [[ $server != pipewire ]] || pipewire_unload_split_node
  done
}
# Pro Audio is PipeWire's profile alone.
shape_suites pulseaudio "$PULSE_CARD_DEFAULT" 40 ucm-speaker ucm-headphones ucm direct
pulse_load_sinks

step "the real recomp runtime loading a real mod (runtime built once, then cached)"
recomp_sources=${PADBRIDGE_RECOMP_HOST_SOURCES:-$root/../shared/recomp-host/recomp-host-sources.tar.xz}
recomp_host=
if [ -e "$recomp_sources" ]; then
  recomp_host=$(PADBRIDGE_JOBS=$jobs scripts/build-recomp-host.sh "$recomp_sources" | tail -n 1)
  cmake --preset linux -DPADBRIDGE_RECOMP_HOST_DIR="$recomp_host" >/dev/null
  cmake --build --preset linux -j "$jobs"
  suite recomp-host --preset linux -L recomp_host || failing_step "recomp-host"
else
  echo "skipped: no recomp runtime sources at $recomp_sources (set PADBRIDGE_RECOMP_HOST_SOURCES)"
fi

# The audio scenarios as most desktops now run them: PipeWire with
# pipewire-pulse, through SDL's default (pulseaudio) driver and through its
# pipewire driver. The controller's sink carries the other description
# servers give the card.
step "private PipeWire stack"
# A stack that does not come up fails the run, but the suites below still run.
if pipewire_start "$pipewire_rundir" && pulse_load_sinks "$PULSE_DS4_DESCRIPTION_PS5"; then
  suite pipewire-pulse --preset linux -L integration "${realtime_retry[@]}" || failing_step "pipewire-pulse"
  SDL_AUDIODRIVER=pipewire suite pipewire-native --preset linux -L integration "${realtime_retry[@]}" || failing_step "pipewire-native"
  shape_suites pipewire "$PULSE_CARD_PS5" 40 pro ucm-speaker ucm-headphones ucm direct
else
  failing_step "PipeWire stack start"
fi
pipewire_stop "$pipewire_rundir"
# Back to the PulseAudio server (still running) for the suites below.
pulse_start "$pulse_rundir"
pulse_load_sinks

# The version SDL_GetVersion reports for a private build: the host checks it
# loaded that one.
sdl_version() { sed -nE 's/^Version: *([0-9.]+).*/\1/p' "$1"/lib/pkgconfig/sdl2*.pc | head -n1; }

if [ "$matrix" -eq 1 ]; then
  # Through the loader path, as a game that ships its own libSDL2-2.0.so.0:
  # the library still finds it as the already-loaded SDL2.
  for config in linux-sdl2-2.32 linux-sdl2-compat; do
    step "SDL matrix: $config (built once, then cached)"
    prefix=$(PADBRIDGE_JOBS=$jobs scripts/build-sdl.sh "$config" | tail -n 1)
    LD_LIBRARY_PATH=$prefix/lib PADBRIDGE_EXPECT_SDL_VERSION=$(sdl_version "$prefix") \
      suite "linux-$config" --preset linux -L integration -j "$jobs" "${realtime_retry[@]}" || failing_step "linux-$config"
  done
fi

if [ "$matrix" -eq 1 ]; then
  # The game and a mod on one pad through SDL's real PS5 driver: SDL built
  # over a recorded DualSense (USB and Bluetooth), one build per SDL a game
  # may ship; the suite's assertions are on the reports SDL wrote.
  for config in linux-sdl2-2.26-hid linux-sdl2-2.32-hid linux-sdl2-compat-hid; do
    step "pad shared with the game: $config (built once, then cached)"
    if ! prefix=$(PADBRIDGE_JOBS=$jobs scripts/build-sdl.sh "$config" | tail -n 1); then
      failing_step "build of $config"
      continue
    fi
    PADBRIDGE_HID_RIG=1 LD_LIBRARY_PATH=$prefix/lib PADBRIDGE_EXPECT_SDL_VERSION=$(sdl_version "$prefix") \
      suite "hid-$config" --preset linux -L hid -j "$jobs" "${realtime_retry[@]}" --output-on-failure || failing_step "hid-$config"
  done
fi

# Suppressions cover SDL's and the audio server's own code only.
supp=$root/tests/sanitizers
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp"
export TSAN_OPTIONS="suppressions=$supp/tsan.supp:halt_on_error=1:second_deadlock_stack=1"

step "AddressSanitizer + UndefinedBehaviorSanitizer build"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
suite asan --preset asan -j "$jobs" "${realtime_retry[@]}" || failing_step "asan"

step "ThreadSanitizer build"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
suite tsan --preset tsan -j "$jobs" "${realtime_retry[@]}" --output-on-failure || failing_step "tsan"
if grep -q "WARNING: ThreadSanitizer" "$results/tsan.txt"; then
  failing_step "tsan (a race was reported; a retry passed)"
fi

step "libFuzzer: the guest boundary (bounded run)"
RELIABILITY_JOBS=$jobs reliability_fuzz_build build/fuzz
suite fuzz --test-dir build/fuzz -R fuzz.seeds || failing_step "fuzz seeds"
reliability_fuzz build/fuzz "${PADBRIDGE_FUZZ_SECONDS:-60}" || failing_step "fuzz run"

step "Windows: SDL2.dll from Debian's libsdl2 source (built once, then cached)"
sdl2_windows=$(PADBRIDGE_JOBS=$jobs scripts/build-sdl.sh windows-sdl2-2.26 | tail -n 1)

# The real runtime for Windows, for the conformance suite under wine: its
# libraries from the same sources with mingw-w64; mods are packed by the
# Linux RecompModTool built above.
recomp_windows=(-DPADBRIDGE_RECOMP_HOST_DIR= -DPADBRIDGE_RECOMP_MOD_TOOL=)
windows_recomp=0
if [ -n "$recomp_host" ]; then
  step "Windows: the recomp runtime (mingw-w64; built once, then cached)"
  recomp_host_windows=$(PADBRIDGE_JOBS=$jobs scripts/build-recomp-host.sh --windows "$recomp_sources" | tail -n 1)
  recomp_windows=(-DPADBRIDGE_RECOMP_HOST_DIR="$recomp_host_windows"
    -DPADBRIDGE_RECOMP_MOD_TOOL="$recomp_host/build/librecomp/N64Recomp/RecompModTool")
  windows_recomp=1
fi

step "Windows build (mingw-w64)"
cmake --preset windows -DPADBRIDGE_SDL2_WINDOWS_DIR="$sdl2_windows" "${recomp_windows[@]}" >/dev/null
cmake --build --preset windows -j "$jobs"

step "Windows tests under wine"
export WINEPREFIX=$root/build/windows/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
# One persistent wineserver for the run, started with no pipes to inherit;
# the prefix is made once (a few seconds). "wineboot -u", not "-i": on a new
# prefix the loader runs its own first-instance boot, and a second one leaves
# two service managers and no RPC service that can start, so every later
# process that needs COM (SDL2 2.32 does, once the idle desktop is gone)
# waits out wine's 10-second service timeouts.
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1
wine wineboot -u </dev/null >/dev/null 2>&1

# windows_suites <name> <ctest args...>: the Windows suite of one build tree.
windows_suites() {
  local name=$1 parec_pid
  shift
  # First the controller's device set to 2 channels alone: the library must
  # refuse it (the Windows host cannot reload the server's sinks itself).
  local capture=$root/build/windows/capture.raw
  pulse_load_two_channel_sink
  PADBRIDGE_ONLY_TWO_CHANNEL_SINK=1 PADBRIDGE_CAPTURE_FILE=$capture suite "$name-two-channel" \
    "$@" -R 'two_channel_device_is_refused_on_windows' || failing_step "$name-two-channel"
  pulse_load_sinks
  parec -d ds4.monitor --format=float32le --channels=4 "--channel-map=$PULSE_DS4_MAP" \
    --rate=48000 --raw --latency-msec=10 >"$capture" 2>/dev/null &
  parec_pid=$!
  PADBRIDGE_CAPTURE_FILE=$capture suite "$name" "$@" -LE recomp_host -j 2 "${realtime_retry[@]}" ||
    failing_step "$name"
  if [ "$name" = windows ]; then
    # The real runtime loading the mod and padbridge.dll, in the main tree only.
    if [ "$windows_recomp" -eq 1 ]; then
      PADBRIDGE_CAPTURE_FILE=$capture suite windows-recomp-host "$@" -L recomp_host "${realtime_retry[@]}" ||
        failing_step "windows-recomp-host"
    else
      echo "skipped: the recomp runtime under wine (no runtime sources at $recomp_sources)"
    fi
  fi
  kill "$parec_pid" 2>/dev/null || true
  wait "$parec_pid" 2>/dev/null || true
  rm -f "$capture"
}
windows_suites windows --preset windows

if [ "$matrix" -eq 1 ]; then
  # The same host and library against another SDL2.dll, in a tree of its own
  # sharing the wine prefix.
  step "SDL matrix: windows-sdl2-2.32 (built once, then cached)"
  sdl2_windows=$(PADBRIDGE_JOBS=$jobs scripts/build-sdl.sh windows-sdl2-2.32 | tail -n 1)
  cmake --preset windows -B build/windows-sdl2-2.32 -DPADBRIDGE_SDL2_WINDOWS_DIR="$sdl2_windows" \
    -DPADBRIDGE_WINEPREFIX="$WINEPREFIX" >/dev/null
  cmake --build build/windows-sdl2-2.32 -j "$jobs"
  PADBRIDGE_EXPECT_SDL_VERSION=$(sdl_version "$sdl2_windows") windows_suites windows-sdl2-2.32 \
    --test-dir build/windows-sdl2-2.32 --output-on-failure
fi
wineserver -k >/dev/null 2>&1 || true

# The benchmarks are not run here (they measure; nothing asserts a time), but
# they must keep building against the library's code.
step "benchmarks: Release build only"
deps_install bench
if ! { cmake --preset bench >/dev/null && cmake --build --preset bench -j "$jobs"; }; then
  failing_step "benchmark build"
fi

step "release package: built twice, same bytes; files, sums, exports, version resource"
PADBRIDGE_JOBS=$jobs tests/package/package_test.sh || failing_step "release package"

step "summary"
passed=0 failing=0
for f in "$results"/*.txt; do
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$f" | tail -n 1 || true)
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  bad=$(sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/' <<<"$line")
  [ -n "$line" ] || { echo "$(basename "$f" .txt): no result"; failing_step "$(basename "$f" .txt) (no result)"; continue; }
  echo "$(basename "$f" .txt): $line"
  passed=$((passed + total - bad))
  failing=$((failing + bad))
done
echo "$passed passed, $failing failed"
if [ "$failed" -ne 0 ]; then
  printf 'FAILED: %s\n' "${failed_steps[@]}"
fi
[ "$failed" -eq 0 ] && [ "$failing" -eq 0 ]
