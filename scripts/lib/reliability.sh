# shellcheck shell=bash
# Reliability runs: the bounded fuzz run over the guest boundary, extra rounds
# of the audio-thread stress test, and the sanitizer settings every sanitized
# ctest run needs. Source this file from the repository root, then:
#
#   reliability_sanitizer_env            export ASAN/LSAN/UBSAN/TSAN_OPTIONS with the
#                                        suppression files of tests/sanitizers
#   reliability_fuzz_build [build-dir]   configure and build the fuzz preset's target
#                                        (default build/fuzz)
#   reliability_fuzz <build-dir> <seconds> [corpus-dir]
#                                        run padbridge_fuzz for that long over the seeds
#                                        of tests/fuzz/corpus plus a working corpus kept
#                                        under the build dir (or corpus-dir); prints one
#                                        summary line; non-zero on any finding
#   reliability_stress <build-dir> [rounds]
#                                        run the stress test binary of that build rounds
#                                        times (default 3), each with a new quit moment;
#                                        needs PULSE_SERVER (pulse.sh); prints its figures
#
# A longer fuzz run on demand: reliability_fuzz build/fuzz 3600
# Findings land in <build-dir>/fuzz-findings/ (crash-*, timeout-*, oom-* files);
# replay one with: <build-dir>/tests/fuzz/padbridge_fuzz <file>

_reliability_root() {
  local here
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd) || return 1
  echo "$here"
}

reliability_sanitizer_env() {
  local root
  root=$(_reliability_root) || return 1
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:${ASAN_OPTIONS_EXTRA:-}"
  export LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  export TSAN_OPTIONS="suppressions=$root/tests/sanitizers/tsan.supp:second_deadlock_stack=1"
}

reliability_fuzz_build() {
  local build=${1:-build/fuzz} root
  root=$(_reliability_root) || return 1
  mkdir -p "$root/build" || return 1
  local log=$root/build/fuzz-build.txt
  (cd "$root" && cmake --preset fuzz -B "$build" &&
    cmake --build "$build" --target padbridge_fuzz -j "${RELIABILITY_JOBS:-3}") >"$log" 2>&1 || {
    tail -n 30 "$log" >&2
    echo "reliability_fuzz_build: build failed (log $log)" >&2
    return 1
  }
}

reliability_fuzz() {
  local build=${1:-} seconds=${2:-} corpus=${3:-}
  if [[ -z $build || -z $seconds ]]; then
    echo "usage: reliability_fuzz <build-dir> <seconds> [corpus-dir]" >&2
    return 2
  fi
  local root fuzzer
  root=$(_reliability_root) || return 1
  fuzzer=$build/tests/fuzz/padbridge_fuzz
  if [[ ! -x $fuzzer ]]; then
    echo "reliability_fuzz: $fuzzer not built (reliability_fuzz_build $build)" >&2
    return 1
  fi
  corpus=${corpus:-$build/fuzz-corpus}
  local findings=$build/fuzz-findings log=$build/fuzz-run.txt
  mkdir -p "$corpus" "$findings" || return 1
  reliability_sanitizer_env
  local status=0
  # -rss_limit_mb: ASan keeps freed memory in quarantine; the default 2 GiB is
  # far above what the target needs, so a leak still stands out.
  "$fuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -use_value_profile=1 -print_final_stats=1 -artifact_prefix="$findings/" \
    "$corpus" "$root/tests/fuzz/corpus" >"$log" 2>&1 || status=$?
  local runs rate cov ft units
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  cov=$(grep -E '^#[0-9]+' "$log" | tail -n 1 | sed -nE 's/.* cov: ([0-9]+).*/\1/p')
  ft=$(grep -E '^#[0-9]+' "$log" | tail -n 1 | sed -nE 's/.* ft: ([0-9]+).*/\1/p')
  units=$(find "$corpus" -type f | wc -l)
  if [[ $status -ne 0 ]]; then
    echo "fuzz: FINDING after ${runs:-?} inputs (exit $status); log $log, input in $findings/" >&2
    grep -m 1 -E 'guest boundary rule broken|ERROR: AddressSanitizer|runtime error|ERROR: libFuzzer' "$log" >&2 || true
    return 1
  fi
  echo "fuzz: ${seconds} s, ${runs:-0} inputs (${rate:-0}/s), cov ${cov:-0}, ft ${ft:-0}, corpus $units inputs, no finding"
}

reliability_stress() {
  local build=${1:-} rounds=${2:-3}
  if [[ -z $build ]]; then
    echo "usage: reliability_stress <build-dir> [rounds]" >&2
    return 2
  fi
  local binary=$build/tests/stress/padbridge_stress
  if [[ ! -x $binary ]]; then
    echo "reliability_stress: $binary not built" >&2
    return 1
  fi
  if [[ -z ${PULSE_SERVER:-} ]]; then
    echo "reliability_stress: PULSE_SERVER is not set (pulse_start, pulse_load_sinks)" >&2
    return 1
  fi
  reliability_sanitizer_env
  local i out failed=0
  for ((i = 1; i <= rounds; i++)); do
    out=$(SDL_AUDIODRIVER=pulseaudio SDL_JOYSTICK_HIDAPI=0 "$binary" 2>&1) || failed=$((failed + 1))
    grep -E '^stress: quit at' <<<"$out" || true
    if grep -qE 'FAILED|ThreadSanitizer|AddressSanitizer|LeakSanitizer|runtime error|watchdog' <<<"$out"; then
      grep -E 'seed|Failure|WARNING: ThreadSanitizer|ERROR: |watchdog' <<<"$out" | head -n 20 >&2
    fi
  done
  echo "stress: $((rounds - failed)) passed, $failed failed"
  [[ $failed -eq 0 ]]
}
