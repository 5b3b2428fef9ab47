#!/usr/bin/env bash
# Cross-build SDL2.dll for Windows x86-64 from Debian's libsdl2 source package.
#
# Usage: scripts/build-sdl2-windows.sh <out-dir>
#
# Result: <out-dir>/sdl2-windows/{bin/SDL2.dll,include/SDL2/*.h,lib/libSDL2.dll.a,...}
# The build is skipped when <out-dir>/sdl2-windows/bin/SDL2.dll already exists.
# The last line printed on stdout is the absolute path of SDL2.dll.
#
# Needs root on a Debian 12 machine when packages or the deb-src entry are missing.
# PADBRIDGE_JOBS (default 2) sets the build parallelism.
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 <out-dir>" >&2
  exit 2
fi

script_dir=$(cd "$(dirname "$0")" && pwd)
toolchain="$script_dir/../cmake/mingw-w64-x86_64.cmake"
jobs=${PADBRIDGE_JOBS:-2}

mkdir -p "$1"
out_dir=$(cd "$1" && pwd)
prefix="$out_dir/sdl2-windows"
dll="$prefix/bin/SDL2.dll"

if [[ -f "$dll" ]]; then
  echo "$dll"
  exit 0
fi

log() { echo "build-sdl2-windows: $*" >&2; }

apt_get() {
  # Wait for other apt/dpkg users instead of failing on the lock.
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@"
}

# ---------------------------------------------------------------- packages
# dpkg-dev provides dpkg-source, which `apt-get source` uses to unpack and patch.
needed=(dpkg-dev cmake make xz-utils binutils-mingw-w64-x86-64
        gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev)
missing=()
for p in "${needed[@]}"; do
  if [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true) != "install ok installed" ]]; then
    missing+=("$p")
  fi
done
apt_updated=0
if [[ ${#missing[@]} -gt 0 ]]; then
  log "installing: ${missing[*]}"
  apt_get update -qq
  apt_updated=1
  apt_get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

# ---------------------------------------------------------------- deb-src
# Debian 12 images ship deb822 sources without deb-src. Mirror every `deb`
# stanza of the Debian sources as a `deb-src` stanza in a file of our own.
have_deb_src() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $f ]] && grep -Eq '^[[:space:]]*deb-src[[:space:]]' "$f" && return 0
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f ]] && grep -Eiq '^[[:space:]]*Types:.*deb-src' "$f" && return 0
  done
  return 1
}

if ! have_deb_src; then
  src_file=/etc/apt/sources.list.d/padbridge-deb-src.sources
  tmp_src=$(mktemp)
  if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
    # Copy each stanza whose Types include "deb", with Types rewritten.
    awk '
      function flush() {
        if (has_deb && n > 0) {
          for (i = 1; i <= n; i++) print lines[i]
          print ""
        }
        n = 0; has_deb = 0
      }
      /^[[:space:]]*$/ { flush(); next }
      /^[[:space:]]*#/ { next }
      tolower($1) == "types:" {
        for (i = 2; i <= NF; i++) if ($i == "deb") has_deb = 1
        lines[++n] = "Types: deb-src"
        next
      }
      { lines[++n] = $0 }
      END { flush() }
    ' /etc/apt/sources.list.d/debian.sources > "$tmp_src"
  fi
  if [[ -f /etc/apt/sources.list ]]; then
    # One-line style entries, if any.
    sed -nE 's/^[[:space:]]*deb([[:space:]]+)/deb-src\1/p' /etc/apt/sources.list > "$tmp_src.list" || true
    if [[ -s "$tmp_src.list" ]]; then
      install -m 0644 "$tmp_src.list" /etc/apt/sources.list.d/padbridge-deb-src.list
    fi
    rm -f "$tmp_src.list"
  fi
  if [[ -s "$tmp_src" ]]; then
    install -m 0644 "$tmp_src" "$src_file"
  fi
  rm -f "$tmp_src"
  if ! have_deb_src; then
    log "no Debian deb entries found to derive a deb-src entry from"
    exit 1
  fi
  log "added deb-src entries; running apt-get update"
  apt_get update -qq
  apt_updated=1
fi

# deb-src present but its index never fetched: update once.
showsrc=$(apt-cache showsrc libsdl2 2>/dev/null || true)
if [[ $showsrc != *"Package: libsdl2"* && $apt_updated -eq 0 ]]; then
  apt_get update -qq
fi

# ---------------------------------------------------------------- source
work="$out_dir/sdl2-work"
rm -rf "$work"
mkdir -p "$work/src"
log "fetching Debian libsdl2 source into $work/src"
# As root apt downloads through the unprivileged _apt user, which cannot write
# into this directory; run the download as root instead of warning about it.
(cd "$work/src" && apt_get -q -o APT::Sandbox::User=root source libsdl2 >&2)
src_dir=$(find "$work/src" -mindepth 1 -maxdepth 1 -type d -name 'libsdl2-*' | head -n1)
if [[ -z "$src_dir" || ! -f "$src_dir/CMakeLists.txt" ]]; then
  log "unpacked libsdl2 source not found under $work/src"
  exit 1
fi
log "source: $src_dir"

# ---------------------------------------------------------------- build
# Only the subsystems the library uses under Windows are kept: audio (WASAPI,
# DirectSound, WinMM), events, joystick + game controller (XInput, DirectInput,
# RawInput, WGI and the virtual joystick), haptic, threads, timers. Video stays
# on because the Windows joystick and event code rely on its helper window;
# rendering and the GL/Vulkan loaders are dropped. SDL 2.26 only offers the
# virtual joystick driver when the HIDAPI subsystem is on, so HIDAPI stays
# enabled while its joystick drivers are left out.
build="$work/build"
start=$(date +%s)
cmake -S "$src_dir" -B "$build" \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DCMAKE_SHARED_LINKER_FLAGS="-static-libgcc" \
  -DSDL_SHARED=ON \
  -DSDL_STATIC=OFF \
  -DSDL_TEST=OFF \
  -DSDL2_DISABLE_SDL2MAIN=OFF \
  -DSDL_AUDIO=ON \
  -DSDL_WASAPI=ON \
  -DSDL_DIRECTX=ON \
  -DSDL_JOYSTICK=ON \
  -DSDL_HAPTIC=ON \
  -DSDL_HIDAPI=ON \
  -DSDL_HIDAPI_JOYSTICK=OFF \
  -DSDL_VIRTUAL_JOYSTICK=ON \
  -DSDL_EVENTS=ON \
  -DSDL_THREADS=ON \
  -DSDL_TIMERS=ON \
  -DSDL_VIDEO=ON \
  -DSDL_RENDER=OFF \
  -DSDL_OPENGL=OFF \
  -DSDL_OPENGLES=OFF \
  -DSDL_VULKAN=OFF \
  -DSDL_RENDER_D3D=OFF \
  -DSDL_SENSOR=ON \
  -DSDL_POWER=ON \
  -DSDL_LOCALE=ON \
  -DSDL_MISC=ON \
  -DSDL_FILESYSTEM=ON \
  -DSDL_FILE=ON \
  -DSDL_LOADSO=ON \
  -DSDL_CPUINFO=ON \
  >&2
cmake --build "$build" --parallel "$jobs" >&2
# A failed run must not leave a half-installed prefix that looks cached.
rm -rf "$prefix"
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --strip >&2
end=$(date +%s)
log "configure + build + install took $((end - start)) s"

# ---------------------------------------------------------------- checks
objdump=x86_64-w64-mingw32-objdump
if [[ ! -f "$dll" ]]; then
  log "SDL2.dll was not produced"
  exit 1
fi
# Every imported DLL must be a Windows system DLL (no libgcc_s, libwinpthread, libstdc++).
dump=$("$objdump" -p "$dll")
imports=$(sed -nE 's/^[[:space:]]*DLL Name: (.*)$/\1/p' <<<"$dump" | tr '[:upper:]' '[:lower:]' | sort -u)
bad=$(grep -Ei '^(libgcc|libwinpthread|libstdc|libssp|libmingw)' <<<"$imports" || true)
if [[ -n "$bad" ]]; then
  log "SDL2.dll imports non-system DLLs: $bad"
  exit 1
fi
log "SDL2.dll imports: $(tr '\n' ' ' <<<"$imports")"
# The virtual joystick API is always exported; the driver behind it is not.
if ! grep -Eq '^#define SDL_JOYSTICK_VIRTUAL 1' "$prefix/include/SDL2/SDL_config.h"; then
  log "SDL2 was configured without the virtual joystick driver"
  exit 1
fi
for sym in SDL_JoystickAttachVirtualEx SDL_GameControllerSendEffect SDL_GetCurrentAudioDriver; do
  if ! grep -qw "$sym" <<<"$dump"; then
    log "SDL2.dll does not export $sym"
    exit 1
  fi
done

trap - EXIT
# Keep the downloaded source package (a few MB) but drop the unpacked tree and the build.
rm -rf "$build" "$src_dir"
echo "$dll"
