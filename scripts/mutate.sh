#!/usr/bin/env bash
# Mutation run: plants each fault of scripts/mutants.txt, one at a time, in a
# scratch copy of the project, rebuilds it and runs the Linux suite against
# it (real SDL2, a private PulseAudio server), then reports which faults the
# suite let through. Long (10 to 50 s per mutant, about 20 minutes for the
# list with 4 jobs): not part of test.sh.
#
#   scripts/mutate.sh [--list FILE] [--jobs N] [--keep-going] [--check] [--reuse] [ID ...]
#
# --check only applies each mutant to the copy and says which no longer
# apply (seconds, nothing built). --reuse keeps the scratch copy and its build
# from an earlier run (same code) instead of copying and building afresh.
# A test that fails on the unmutated code as well (twice) cannot kill a
# mutant: it is left out of the mutant runs and named in the report.
# IDs pick mutants by name (default: all). The scratch copy lives in
# build/mutate (PADBRIDGE_MUTATE_DIR to move it); the report is written to
# build/mutate/report.txt. Exit status 0 when no mutant survived, 1 when some
# did, 2 when the unmutated code already fails its suite.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. scripts/lib/deps.sh
. scripts/lib/pulse.sh

list=$root/scripts/mutants.txt
jobs=4
keep_going=0
check_only=0
reuse=0
only=()
while [ $# -gt 0 ]; do
  case $1 in
    --list) list=$(realpath "$2"); shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --keep-going) keep_going=1; shift ;;   # run the whole suite even after a failure
    --check) check_only=1; shift ;;
    --reuse) reuse=1; shift ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    *) only+=("$1"); shift ;;
  esac
done

deps_install test
command -v python3 >/dev/null || {
  apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends python3-minimal >/dev/null
}

work=${PADBRIDGE_MUTATE_DIR:-$root/build/mutate}
tree=$work/tree
pristine=$work/pristine
report=$work/report.txt
mkdir -p "$work"

# The scratch copy: the project's files as they are in the work tree
# (committed or not), without build output.
copy_tree() {
  rm -rf "$tree" "$pristine"
  mkdir -p "$tree" "$pristine"
  git ls-files -z --cached --others --exclude-standard |
    grep -zv '^build/' | tar --null -T - -cf - | tar -xf - -C "$tree"
  cp -a "$tree/src" "$tree/include" "$pristine/"
}

# Applies mutant $1 of the list to the scratch tree. Prints the mutated file;
# fails with a reason when the mutant's text is not (or not once) in the code.
apply_mutant() {
  python3 - "$list" "$1" "$tree" <<'PY'
import sys
path, wanted, tree = sys.argv[1:4]
mutants, cur = {}, None
for raw in open(path, encoding="utf-8"):
    line = raw.rstrip("\n")
    if line.startswith("== "):
        name = line[3:].split(":", 1)[0].strip()
        cur = mutants[name] = {"file": None, "hunks": []}
    elif cur is None or not line.strip() or line.startswith("#"):
        continue
    elif line.startswith("file:"):
        cur["file"] = line[5:].strip()
    elif line.startswith("- ") or line == "-":
        if not cur["hunks"] or cur["hunks"][-1][1]:
            cur["hunks"].append(([], []))
        cur["hunks"][-1][0].append(line[2:])
    elif line.startswith("+ ") or line == "+":
        if not cur["hunks"]:
            sys.exit("a '+' line before any '-' line")
        cur["hunks"][-1][1].append(line[2:])
m = mutants.get(wanted)
if m is None or not m["file"] or not m["hunks"]:
    sys.exit("no such mutant in the list")
target = f"{tree}/{m['file']}"
try:
    lines = open(target, encoding="utf-8").read().split("\n")
except OSError:
    sys.exit(f"{m['file']}: no such file")
for old, new in m["hunks"]:
    want = [s.strip() for s in old]
    hits = [i for i in range(len(lines) - len(want) + 1)
            if [s.strip() for s in lines[i:i + len(want)]] == want]
    if len(hits) != 1:
        sys.exit(f"'{old[0].strip()}' found {len(hits)} times in {m['file']}")
    i = hits[0]
    indent = lines[i][:len(lines[i]) - len(lines[i].lstrip())]
    lines[i:i + len(want)] = [indent + s.strip() for s in new]
open(target, "w", encoding="utf-8").write("\n".join(lines))
print(m["file"])
PY
}

restore_tree() {
  rm -rf "$tree/src" "$tree/include"
  cp -a "$pristine/src" "$pristine/include" "$tree/"
}

# Puts back the one file a mutant changed. A plain copy, so that its time is
# newer than the mutant's object and the next build compiles it again (a copy
# with the old time would leave the mutant's object in place).
restore_file() {
  cp "$pristine/$1" "$tree/$1"
}

mutant_ids() {
  sed -n 's/^== \([^:]*\):.*/\1/p' "$list"
}

excluded=()
run_suite() {
  local out=$1
  local stop=(--stop-on-failure)
  [ "$keep_going" -eq 1 ] && stop=()
  [ ${#excluded[@]} -gt 0 ] && stop+=(-E "$(IFS='|'; echo "${excluded[*]}")")
  # A test that fails is run once more: a real-time audio test can miss its
  # deadline on a loaded machine, and that must not count as a kill.
  (cd "$tree" && ctest --preset linux -j "$jobs" --repeat until-pass:2 "${stop[@]}") >"$out" 2>&1
}

if [ "$reuse" -eq 0 ] || [ ! -d "$pristine" ]; then
  copy_tree
fi
if [ "$check_only" -eq 1 ]; then
  bad=0
  while read -r id; do
    restore_tree
    why=$(apply_mutant "$id" 2>&1 >/dev/null) || { printf '%-34s not applied: %s\n' "$id" "$why"; bad=1; }
  done < <(mutant_ids)
  restore_tree
  echo "$(mutant_ids | wc -l) mutants in the list"
  exit "$bad"
fi
pulse_rundir=$work/pulse
trap 'pulse_stop "$pulse_rundir" || true' EXIT
pulse_start "$pulse_rundir"
pulse_load_sinks

printf 'building the unmutated copy\n'
restore_tree
(cd "$tree" && cmake --preset linux >/dev/null && cmake --build --preset linux -j "$jobs" >"$work/build.txt" 2>&1) || {
  echo "the unmutated copy does not build: $work/build.txt" >&2; exit 2; }
restore_tree
if ! keep_going=1 run_suite "$work/baseline.txt"; then
  mapfile -t excluded < <(sed -nE 's/^[[:space:]]*[0-9]+ - ([^ ]+) \((Failed|Timeout|SEGFAULT|Exception).*/\1/p' "$work/baseline.txt" |
    sed 's/[][().*+?^$|]/\\&/g; s/^/^/; s/$/$/')
  if [ ${#excluded[@]} -eq 0 ] || [ ${#excluded[@]} -gt 5 ]; then
    echo "the unmutated code fails its suite: $work/baseline.txt" >&2
    exit 2
  fi
fi

ids=("${only[@]}")
[ ${#ids[@]} -eq 0 ] && mapfile -t ids < <(mutant_ids)

killed=0 survived=0 stale=0 unbuilt=0
start=$(date +%s)
{
  echo "mutation run $(date -u '+%Y-%m-%d %H:%M UTC'), $(git rev-parse --short HEAD), list $(basename "$list")"
  for t in "${excluded[@]}"; do echo "left out, fails unmutated: $t"; done
} >"$report"
for id in "${ids[@]}"; do
  if ! file=$(apply_mutant "$id" 2>"$work/why.txt"); then
    why=$(cat "$work/why.txt")
    stale=$((stale + 1))
    printf '%-34s not applied: %s\n' "$id" "$why" | tee -a "$report"
    continue
  fi
  t0=$(date +%s)
  if ! (cd "$tree" && cmake --build --preset linux -j "$jobs") >"$work/last-build.txt" 2>&1; then
    unbuilt=$((unbuilt + 1))
    printf '%-34s does not build\n' "$id" | tee -a "$report"
    restore_file "$file"
    continue
  fi
  out=$work/$id.txt
  if run_suite "$out"; then
    survived=$((survived + 1))
    printf '%-34s SURVIVED (%ss)\n' "$id" $(($(date +%s) - t0)) | tee -a "$report"
  else
    killed=$((killed + 1))
    first=$(grep -m1 -oE '(\*\*\*Failed|\*\*\*Timeout|\*\*\*Exception[^ ]*|Failed)  .*' "$out" || true)
    by=$(grep -m1 -E 'Test +#[0-9]+: .*(\*\*\*Failed|\*\*\*Timeout|\*\*\*Exception|Failed)' "$out" |
      sed -E 's/.*Test +#[0-9]+: ([^ ]+).*/\1/' || true)
    printf '%-34s killed by %s (%ss)\n' "$id" "${by:-${first:-the suite}}" $(($(date +%s) - t0)) | tee -a "$report"
  fi
  restore_file "$file"
done
restore_tree
(cd "$tree" && cmake --build --preset linux -j "$jobs" >/dev/null 2>&1) || true

total=$((killed + survived))
summary="$total mutants run: $killed killed, $survived survived; $stale not applied, $unbuilt did not build; $(( ($(date +%s) - start) / 60 )) min"
echo "$summary" | tee -a "$report"
[ "$survived" -eq 0 ]
