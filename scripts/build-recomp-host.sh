#!/usr/bin/env bash
# Builds the recomp runtime (librecomp, ultramodern, the recompiler and live
# recompiler) and its mod tool RecompModTool from a sources tarball, for the
# suite that loads a real mod through the real runtime (tests/host).
#
# Usage: scripts/build-recomp-host.sh [--windows] <sources.tar.xz | unpacked sources dir>
#
# --windows builds the runtime's libraries for Windows x86-64 with Debian's
# mingw-w64 (cmake/mingw-w64-x86_64.cmake), for the same suite under wine;
# mods are still packed by the Linux RecompModTool. Two small headers in
# tests/host/mingw/ bridge what that toolchain lacks, without editing the
# runtime: <Windows.h> (mingw ships windows.h), std::quick_exit on msvcrt,
# and the declaration of SetThreadDescription.
#
# The build is kept outside the clone, in
#   ${PADBRIDGE_CACHE:-/var/cache/padbridge}/recomp-host-<key>   (Linux)
#   ${PADBRIDGE_CACHE:-/var/cache/padbridge}/recomp-host-windows-<key>
# where key comes from the sources' sha256 and this script's own (and, for
# Windows, the toolchain file's and the two headers'), so every clone reuses
# it and changed sources build anew. The folder holds src/ (the unpacked
# sources), build/ (the CMake build) and .complete once it is whole.
# The last line printed on stdout is that folder.
# PADBRIDGE_JOBS (default 2) sets the build parallelism.
set -euo pipefail

platform=linux
if [[ ${1:-} == --windows ]]; then
  platform=windows
  shift
fi
if [[ $# -ne 1 ]]; then
  echo "usage: $0 [--windows] <sources.tar.xz | sources dir>" >&2
  exit 2
fi
sources=$1
root=$(cd "$(dirname "$0")/.." && pwd)
toolchain=$root/cmake/mingw-w64-x86_64.cmake
compat=$root/tests/host/mingw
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
if [[ $platform == windows ]]; then
  script_hash="$script_hash $(cat "$toolchain" "$compat/Windows.h" "$compat/mingw_compat.h" | sha256sum | cut -c1-64)"
  name=recomp-host-windows
else
  name=recomp-host
fi
key=$(printf '%s %s' "$source_hash" "$script_hash" | sha256sum | cut -c1-16)
cache=${PADBRIDGE_CACHE:-/var/cache/padbridge}/$name-$key

if [[ -f $cache/.complete ]]; then
  echo "$cache"
  exit 0
fi

tools=(cmake ninja cc c++ tar)
[[ $platform == windows ]] && tools+=(x86_64-w64-mingw32-g++-posix)
for tool in "${tools[@]}"; do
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

if [[ $platform == windows ]]; then
  log "building the runtime for Windows (mingw-w64, -j$jobs), once for these sources"
  # The headers are copied into the build, so the cached folder is whole on
  # its own; the host that links these libraries is built with them too.
  mkdir -p "$work/compat"
  cp "$compat/Windows.h" "$compat/mingw_compat.h" "$work/compat/"
  cmake -G Ninja -S "$work/src/N64ModernRuntime" -B "$work/build" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS="-idirafter $work/compat" \
    -DCMAKE_CXX_FLAGS="-idirafter $work/compat -include $work/compat/mingw_compat.h" \
    >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; exit 1; }
  targets=(librecomp ultramodern LiveRecomp N64Recomp)
else
  log "building the runtime and RecompModTool (-j$jobs), once for these sources"
  cmake -G Ninja -S "$work/src/N64ModernRuntime" -B "$work/build" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_POSITION_INDEPENDENT_CODE=ON >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log" >&2; exit 1; }
  targets=(librecomp ultramodern LiveRecomp N64Recomp RecompModTool)
fi
ninja -C "$work/build" -j "$jobs" "${targets[@]}" \
  >"$work/build.log" 2>&1 || { tail -n 50 "$work/build.log" >&2; exit 1; }

touch "$work/.complete"
rm -rf "$cache"
mv "$work" "$cache"
trap - EXIT
echo "$cache"
