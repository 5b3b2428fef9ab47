#!/usr/bin/env bash
# Builds the recomp runtime (librecomp, ultramodern, the recompiler and live
# recompiler) and its mod tool RecompModTool from a sources tarball, for the
# suite that loads a real mod through the real runtime (tests/host).
#
# Usage: scripts/build-recomp-host.sh <sources.tar.xz | unpacked sources dir>
#
# The build is kept outside the clone, in
#   ${PADBRIDGE_CACHE:-/var/cache/padbridge}/recomp-host-<key>
# where key comes from the sources' sha256 and this script's own, so every
# clone reuses it and changed sources build anew. The folder holds src/ (the
# unpacked sources), build/ (the CMake build) and .complete once it is whole.
# The last line printed on stdout is that folder.
# PADBRIDGE_JOBS (default 2) sets the build parallelism.
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 <sources.tar.xz | sources dir>" >&2
  exit 2
fi
sources=$1
jobs=${PADBRIDGE_JOBS:-2}
log() { echo "build-recomp-host: $*" >&2; }

if [[ -f $sources ]]; then
  source_hash=$(sha256sum "$sources" | cut -c1-64)
elif [[ -d $sources ]]; then
  # An unpacked tree: hash the list of files with their contents' hashes.
  source_hash=$(cd "$sources" && find . -type f ! -path '*/.git/*' -print0 | LC_ALL=C sort -z |
    xargs -0 sha256sum | sha256sum | cut -c1-64)
else
  log "no sources at $sources"
  exit 1
fi
script_hash=$(sha256sum "$0" | cut -c1-64)
key=$(printf '%s %s' "$source_hash" "$script_hash" | sha256sum | cut -c1-16)
cache=${PADBRIDGE_CACHE:-/var/cache/padbridge}/recomp-host-$key

if [[ -f $cache/.complete ]]; then
  echo "$cache"
  exit 0
fi

for tool in cmake ninja cc c++ tar; do
  command -v "$tool" >/dev/null || { log "needs $tool"; exit 1; }
done

# Build beside the final folder and move it in place only when whole, so an
# interrupted build is never taken for a finished one.
mkdir -p "$(dirname "$cache")"
work=$(mktemp -d "$cache.partial.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src"
if [[ -f $sources ]]; then
  tar -xf "$sources" -C "$work/src"
else
  cp -a "$sources/." "$work/src/"
fi
if [[ ! -f $work/src/N64ModernRuntime/CMakeLists.txt || ! -f $work/src/mod-template/include/modding.h ]]; then
  log "the sources lack N64ModernRuntime/ or mod-template/"
  exit 1
fi

log "building the runtime and RecompModTool (-j$jobs), once for these sources"
cmake -G Ninja -S "$work/src/N64ModernRuntime" -B "$work/build" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_POSITION_INDEPENDENT_CODE=ON >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; exit 1; }
ninja -C "$work/build" -j "$jobs" librecomp ultramodern LiveRecomp N64Recomp RecompModTool \
  >"$work/build.log" 2>&1 || { tail -n 50 "$work/build.log" >&2; exit 1; }

touch "$work/.complete"
rm -rf "$cache"
mv "$work" "$cache"
trap - EXIT
echo "$cache"
