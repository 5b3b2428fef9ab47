#!/usr/bin/env bash
# Builds the Release benchmarks (preset "bench", build/bench), runs them once
# into one Google Benchmark JSON file and prints the table of figures against
# their peers and targets from that file.
#
#   scripts/bench.sh                 build, run, print
#   BENCH_REPETITIONS=20 scripts/bench.sh   more repetitions (default 10)
#   scripts/bench.sh --table FILE    print the table of an earlier run's JSON
#
# The JSON goes to build/bench/bench.json (BENCH_JSON overrides). The haptic
# start needs an open stream: a private PulseAudio server with a sink named
# like the controller is started for the run and stopped afterwards.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build/bench"
json=${BENCH_JSON:-$build/bench.json}
repetitions=${BENCH_REPETITIONS:-10}

print_table() {
  python3 - "$1" <<'EOF'
import json, sys

# Each figure is the fastest repetition ("min", see bench/bench_common.h);
# a run without repetitions has only the one.
run = json.load(open(sys.argv[1]))
figures = {}
for b in run["benchmarks"]:
    if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "min":
        continue
    if b.get("error_occurred"):
        figures.setdefault(b["run_name"], None)
        continue
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
    figures[b["run_name"]] = dict(b, ns=b["real_time"] * scale)

def get(name):
    return figures.get(name)

def per_sample(name):
    b = get(name)
    return None if b is None else b["ns"] / b["samples_per_batch"]

def fmt_ns(ns, unit="ns"):
    if ns is None:
        return "n/a"
    if unit == "us":
        return f"{ns / 1e3:.1f} us"
    return f"{ns:.1f} ns" if ns < 100 else f"{ns:.0f} ns"

rows = []
def row(figure, peer, ratio, target, met):
    rows.append((figure, peer, ratio, target, met))

def verdict(ok):
    return "n/a" if ok is None else ("yes" if ok else "NO")

buffer_ns = 256 / 48000 * 1e9
# The 4-channel stream, and the 6-channel one of SDL's pulseaudio driver.
for suffix in ("", "_6ch"):
    mix = get("BM_mixer_full_load" + suffix)
    floor = get("BM_mixer_floor" + suffix)
    mix_ns = mix["ns"] if mix else None
    share = mix_ns / buffer_ns if mix_ns is not None else None
    row(f"BM_mixer_full_load{suffix} {fmt_ns(mix_ns, 'us')}/buffer", f"buffer of 256 frames at 48000 Hz {buffer_ns / 1e3:.1f} us",
        "n/a" if share is None else f"{share * 100:.2f} %", "< 2 %", verdict(None if share is None else share < 0.02))
    ratio = mix_ns / floor["ns"] if mix and floor else None
    row(f"BM_mixer_full_load{suffix} {fmt_ns(mix_ns, 'us')}/buffer", f"BM_mixer_floor{suffix} {fmt_ns(floor['ns'] if floor else None, 'us')}/buffer",
        "n/a" if ratio is None else f"{ratio:.2f}", "<= 1.3", verdict(None if ratio is None else ratio <= 1.3))

push = per_sample("BM_speaker_push")
for peer in ("BM_libsamplerate_linear", "BM_sdl_audiostream"):
    other = per_sample(peer)
    r = push / other if push is not None and other is not None else None
    row(f"BM_speaker_push {fmt_ns(push)}/sample", f"{peer} {fmt_ns(other)}/sample",
        "n/a" if r is None else f"{r:.2f}", "< 1", verdict(None if r is None else r < 1))
# The push once the rate adaptation works on every batch.
adaptive = per_sample("BM_speaker_push_adaptive")
for peer, target, limit in (("BM_libsamplerate_linear", "< 1", 1.0), ("BM_speaker_push", "reported", None)):
    other = per_sample(peer)
    r = adaptive / other if adaptive is not None and other is not None else None
    met = "-" if limit is None else verdict(None if r is None else r < limit)
    row(f"BM_speaker_push_adaptive {fmt_ns(adaptive)}/sample", f"{peer} {fmt_ns(other)}/sample",
        "n/a" if r is None else f"{r:.2f}", target, met)

commit = get("BM_commit_idle")
attached = get("BM_get_attached")
r = commit["ns"] / attached["ns"] if commit and attached else None
row(f"BM_commit_idle {fmt_ns(commit['ns'] if commit else None)}", f"BM_get_attached {fmt_ns(attached['ns'] if attached else None)}",
    "n/a" if r is None else f"{r:.2f}", "<= 1.5", verdict(None if r is None else r <= 1.5))

haptic = get("BM_haptic_start")
h = haptic["ns"] if haptic else None
row(f"BM_haptic_start {fmt_ns(h)}", "-", "-", "< 200 ns", verdict(None if h is None else h < 200))

# The onset: one run of a few hundred pulses, its p50 and p99 against the
# buffer period (a call waits for the next callback: one period at most, plus
# the audio thread's own scheduling).
onset = next((b for name, b in figures.items() if b and name.split("/")[0] == "BM_haptic_onset"), None)
if onset:
    row(f"BM_haptic_onset p50 {onset['onset_p50_ms']:.2f} ms, p99 {onset['onset_p99_ms']:.2f} ms",
        f"buffer period {onset['buffer_ms']:.2f} ms", f"{onset['onset_p99_ms'] / onset['buffer_ms']:.2f} (p99)",
        "reported", "-")
else:
    row("BM_haptic_onset n/a", "-", "-", "reported", "n/a")

ctx = run["context"]
if "so_data" in ctx:
    row(f"padbridge.so static data {ctx['so_data']} B + bss {ctx['so_bss']} B", "-", "-", "reported",
        f"(.data {ctx['so_dot_data']} B, .bss {ctx['so_dot_bss']} B)")

head = ("figure", "peer", "ratio", "target", "met?")
widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(5)]
def line(cells):
    return "| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |"
print(line(head))
print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
for r in rows:
    print(line(r))
print()
repetitions = max((b.get("repetitions", 1) for b in run["benchmarks"]), default=1)
print(f"fastest of {repetitions} repetitions (the onset: one run of its pulses), real time; "
      f"{ctx.get('num_cpus')} CPUs at {ctx.get('mhz_per_cpu')} MHz; {ctx.get('date')}")
EOF
}

if [[ ${1:-} == --table ]]; then
  print_table "${2:?usage: scripts/bench.sh --table FILE}"
  exit 0
fi

cd "$root"
if ! grep -q 'add_subdirectory(bench)' CMakeLists.txt; then
  echo "bench.sh: CMakeLists.txt does not add bench/ when PADBRIDGE_BENCH is on" >&2
  exit 1
fi
cmake --preset bench >/dev/null
cmake --build --preset bench --parallel 3 --target padbridge padbridge_bench

# Static footprint of the library: Berkeley "data" (every writable section
# with contents) and "bss", and the .data and .bss sections alone.
so="$build/lib/padbridge.so"
read -r _ so_data so_bss _ < <(size -B "$so" | tail -n 1)
so_dot_data=$(size -A "$so" | awk '$1 == ".data" { print $2 }')
so_dot_bss=$(size -A "$so" | awk '$1 == ".bss" { print $2 }')

# shellcheck source-path=SCRIPTDIR source=lib/pulse.sh
source "$root/scripts/lib/pulse.sh"
rundir=$(mktemp -d /tmp/padbridge-bench-pulse.XXXXXX)
trap 'pulse_stop "$rundir"; rm -rf "$rundir"' EXIT
monitor_pid=
# shellcheck disable=SC2119  # the default channel map
if pulse_start "$rundir" && pulse_load_sinks; then
  export SDL_AUDIODRIVER=pulseaudio
  # A reader of the sink's monitor at a low latency, as in the tests: without
  # one the null sink keeps a 2 s latency and SDL's driver stalls, and the
  # haptic onset needs the stream to run at its real pace.
  parec -d ds4.monitor --format=float32le --channels=4 --rate=48000 --raw \
    --latency-msec=20 >/dev/null 2>&1 &
  monitor_pid=$!
  trap '[ -z "$monitor_pid" ] || kill "$monitor_pid" 2>/dev/null; pulse_stop "$rundir"; rm -rf "$rundir"' EXIT
  sleep 1
else
  echo "bench.sh: no PulseAudio server: BM_haptic_start and BM_haptic_onset will be skipped" >&2
fi
export SDL_JOYSTICK_HIDAPI=0

"$build/bench/padbridge_bench" \
  --benchmark_out="$json" --benchmark_out_format=json \
  --benchmark_repetitions="$repetitions" \
  --benchmark_report_aggregates_only=true \
  --benchmark_enable_random_interleaving=true \
  --benchmark_context="so_data=$so_data,so_bss=$so_bss,so_dot_data=${so_dot_data:-0},so_dot_bss=${so_dot_bss:-0}"

echo
echo "From $json:"
print_table "$json"
