#!/usr/bin/env bash
# Builds the release archive a mod author ships from:
#   dist/padbridge-<version>.zip
#     padbridge-<version>/padbridge.dll   Windows x86-64, stripped
#     padbridge-<version>/padbridge.so    Linux x86-64, stripped
#     padbridge-<version>/padbridge.h     the header for mod code
#     padbridge-<version>/mod-authors.md  the guide
#     padbridge-<version>/LICENSE, CHANGELOG.md, SHA256SUMS
# The two libraries go beside the mod file as they are.
#
# The same commit gives the same bytes: times come from the commit
# (SOURCE_DATE_EPOCH), no build path reaches the binaries, the DLL has no link
# time in its header, and the zip has sorted entries with fixed times and
# permissions.
#
# Environment: PADBRIDGE_PACKAGE_BUILD (build folder, default build/package),
# PADBRIDGE_PACKAGE_OUT (output folder, default dist), SOURCE_DATE_EPOCH
# (default: the time of the checked-out commit), PADBRIDGE_JOBS.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. scripts/lib/deps.sh

build=${PADBRIDGE_PACKAGE_BUILD:-$root/build/package}
out=${PADBRIDGE_PACKAGE_OUT:-$root/dist}
jobs=${PADBRIDGE_JOBS:-$(nproc)}

deps_install package

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null) || {
    echo "package.sh: not a git checkout; set SOURCE_DATE_EPOCH" >&2
    exit 1
  }
fi
export SOURCE_DATE_EPOCH
# Tools that stamp archives or notes read these.
export TZ=UTC LC_ALL=C

mkdir -p "$build" "$out"
build=$(cd "$build" && pwd)
# Source and build folders become relative names in anything the compiler
# records (file names in messages, debug info before stripping).
prefix_map="-ffile-prefix-map=$root=. -ffile-prefix-map=$build=build"

release_build() {  # name, extra cmake arguments...
  local name=$1
  shift
  cmake -S "$root" -B "$build/$name" -DCMAKE_BUILD_TYPE=Release -DPADBRIDGE_TESTS=OFF \
    -DCMAKE_C_FLAGS="$prefix_map" -DCMAKE_CXX_FLAGS="$prefix_map" "$@" >/dev/null
  cmake --build "$build/$name" --target padbridge -j "$jobs" >/dev/null
}

echo "package: Linux Release build"
release_build linux -DCMAKE_SHARED_LINKER_FLAGS=-Wl,--build-id=sha1
echo "package: Windows Release build"
release_build windows -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/linux/CMakeCache.txt")
[ -n "$version" ] || { echo "package.sh: no project version in the build" >&2; exit 1; }
name=padbridge-$version
stage=$build/stage/$name
rm -rf "$build/stage"
mkdir -p "$stage"

# Symbols and debug info go; the export tables stay.
strip --strip-unneeded -o "$stage/padbridge.so" "$build/linux/lib/padbridge.so"
x86_64-w64-mingw32-strip --strip-unneeded -o "$stage/padbridge.dll" "$build/windows/lib/padbridge.dll"
cp docs/guest/padbridge.h LICENSE CHANGELOG.md "$stage/"
# The guide links the header where it sits in the repository; in the
# archive the header is beside it.
sed -e 's|`docs/guest/padbridge.h`|`padbridge.h`|g' -e 's|](guest/padbridge.h)|](padbridge.h)|g' \
  docs/mod-authors.md >"$stage/mod-authors.md"
(cd "$stage" && sha256sum $(ls | sort) >SHA256SUMS)

zip=$out/$name.zip
rm -f "$zip"
python3 scripts/lib/make_zip.py "$zip" "$stage"
echo "package: $zip"
(cd "$stage" && cat SHA256SUMS)
