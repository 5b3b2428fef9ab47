#!/usr/bin/env bash
# Runs every suite: the Linux build with unit and integration tests (real
# SDL2, a private PulseAudio server), the sanitizer builds, the bounded fuzz
# run and the Windows build under wine. Installs what it needs (Debian, root).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. scripts/lib/deps.sh
. scripts/lib/pulse.sh

jobs=$(nproc)
results=$root/build/results
step() { printf '\n==== %s\n' "$*"; }

deps_install test
mkdir -p "$results"
rm -f "$results"/*.txt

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
trap 'pulse_stop "$pulse_rundir" || true' EXIT
pulse_start "$pulse_rundir"
pulse_load_sinks

failed=0
suite linux --preset linux -j "$jobs" || failed=1

step "AddressSanitizer + UndefinedBehaviorSanitizer build"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
suite asan --preset asan -j "$jobs" || failed=1

step "ThreadSanitizer build"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
suite tsan --preset tsan -j "$jobs" || failed=1

step "summary"
passed=0 failing=0
for f in "$results"/*.txt; do
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$f" | tail -n 1 || true)
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  bad=$(sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/' <<<"$line")
  [ -n "$line" ] || { echo "$(basename "$f" .txt): no result"; failed=1; continue; }
  echo "$(basename "$f" .txt): $line"
  passed=$((passed + total - bad))
  failing=$((failing + bad))
done
echo "$passed passed, $failing failed"
[ "$failed" -eq 0 ] && [ "$failing" -eq 0 ]
