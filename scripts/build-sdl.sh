#!/usr/bin/env bash
# Builds one of the SDL configurations the library is tested against, from
# Debian's own source packages, into a private prefix cached outside the tree.
#
# Usage: scripts/build-sdl.sh <config>
#   linux-sdl2-2.32      libsdl2 from trixie (2.32.x), native
#   linux-sdl3-3.2       libsdl3 from trixie (3.2.x), native
#   linux-sdl2-compat    sdl2-compat from trixie over linux-sdl3-3.2; the prefix
#                        holds both libSDL2-2.0.so.0 and libSDL3.so.0, as a
#                        distribution installs them side by side
#   windows-sdl2-2.26    libsdl2 from bookworm (2.26.x), mingw-w64 SDL2.dll
#   windows-sdl2-2.32    libsdl2 from trixie (2.32.x), mingw-w64 SDL2.dll
#   linux-sdl2-2.26-hid, linux-sdl2-2.32-hid, linux-sdl3-3.2-hid,
#   linux-sdl2-compat-hid
#                        the same sources (2.26 from bookworm) with SDL's hidraw
#                        backend src/hidapi/linux/hid.c replaced by the recorded
#                        DualSense of scripts/sdl-hid-backend/: SDL's own PS5
#                        driver runs on a pad that logs every output report
#                        (test rigs only; see tests/hid)
#
# The last line printed on stdout is the install prefix. The prefix is
# ${PADBRIDGE_CACHE:-/var/cache/padbridge}/<config>-<key>, the key a hash of
# the source package's .dsc, this script and the patches it applies, so a fresh
# clone reuses a build and a changed source or recipe builds anew.
#
# Sources come through deb-src entries only (bookworm's mirrored from the
# system's deb entries, trixie's added beside them): no binary package of the
# newer suite is ever a candidate. Needs root on Debian 12 when packages or the
# entries are missing. PADBRIDGE_JOBS (default 2) sets the build parallelism.
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 <config>" >&2
  exit 2
fi
config=$1
script_dir=$(cd "$(dirname "$0")" && pwd)
toolchain="$script_dir/../cmake/mingw-w64-x86_64.cmake"
patch_dir="$script_dir/sdl-patches"
jobs=${PADBRIDGE_JOBS:-2}
cache_root=${PADBRIDGE_CACHE:-/var/cache/padbridge}

log() { echo "build-sdl[$config]: $*" >&2; }

case $config in
  linux-sdl2-2.32) source_pkg=libsdl2/trixie ;;
  linux-sdl3-3.2) source_pkg=libsdl3/trixie ;;
  linux-sdl2-compat) source_pkg=sdl2-compat/trixie ;;
  windows-sdl2-2.26) source_pkg=libsdl2/bookworm ;;
  windows-sdl2-2.32) source_pkg=libsdl2/trixie ;;
  linux-sdl2-2.26-hid) source_pkg=libsdl2/bookworm ;;
  linux-sdl2-2.32-hid) source_pkg=libsdl2/trixie ;;
  linux-sdl3-3.2-hid) source_pkg=libsdl3/trixie ;;
  linux-sdl2-compat-hid) source_pkg=sdl2-compat/trixie ;;
  *) echo "unknown config: $config" >&2; exit 2 ;;
esac

apt_get() {
  # Wait for other apt/dpkg users instead of failing on the lock.
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 "$@"
}

# The lock timeout does not cover the lists lock `update` takes: wait for it.
apt_update() {
  local i
  for i in $(seq 1 180); do
    apt_get update -qq 2>/dev/null && return 0
    sleep 5
  done
  apt_get update -qq
}

# ---------------------------------------------------------------- packages
needed=(dpkg-dev patch cmake make xz-utils)
case $config in
  windows-*) needed+=(binutils-mingw-w64-x86-64 gcc-mingw-w64-x86-64-posix
                      g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev) ;;
  *) needed+=(gcc pkg-config libpulse-dev libpipewire-0.3-dev libasound2-dev
              libudev-dev libdbus-1-dev) ;;
esac
missing=()
for p in "${needed[@]}"; do
  if [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true) != "install ok installed" ]]; then
    missing+=("$p")
  fi
done
apt_updated=0
if [[ ${#missing[@]} -gt 0 ]]; then
  log "installing: ${missing[*]}"
  if ! apt_get install -y -qq --no-install-recommends "${missing[@]}" >&2; then
    apt_update
    apt_updated=1
    apt_get install -y -qq --no-install-recommends "${missing[@]}" >&2
  fi
fi

# ---------------------------------------------------------------- deb-src
# Debian 12 images ship deb822 sources without deb-src. Every `deb` stanza of
# the Debian sources is mirrored as a `deb-src` stanza in a file of our own.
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

sources_changed=0
if ! have_deb_src; then
  src_file=/etc/apt/sources.list.d/padbridge-deb-src.sources
  tmp_src=$(mktemp)
  if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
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
  sources_changed=1
fi

# The newer suite's sources, beside bookworm's, on the URI the system's main
# Debian entry uses. deb-src only: apt's binary candidates stay bookworm's.
trixie_file=/etc/apt/sources.list.d/padbridge-trixie-src.sources
if [[ $source_pkg == */trixie && ! -f $trixie_file ]]; then
  uri=$(awk 'tolower($1) == "uris:" { print $2; exit }' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
  if [[ -z $uri && -f /etc/apt/sources.list ]]; then
    uri=$(sed -nE 's/^[[:space:]]*deb[[:space:]]+(\[[^]]*\][[:space:]]+)?([^[:space:]]+)[[:space:]]+bookworm[[:space:]].*/\2/p' \
          /etc/apt/sources.list | head -n1)
  fi
  uri=${uri:-http://deb.debian.org/debian}
  printf 'Types: deb-src\nURIs: %s\nSuites: trixie\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    "$uri" > "$trixie_file.tmp"
  mv "$trixie_file.tmp" "$trixie_file"
  sources_changed=1
fi

dsc_line() { apt-get source --print-uris "$source_pkg" 2>/dev/null | grep -E "\.dsc' " | head -n1 || true; }
line=$(dsc_line)
if [[ -z $line && $apt_updated -eq 0 ]] || [[ $sources_changed -eq 1 ]]; then
  log "running apt-get update for the source indexes"
  apt_update
  line=$(dsc_line)
fi
if [[ -z $line ]]; then
  log "no source package $source_pkg in the deb-src indexes"
  exit 1
fi
dsc_name=$(awk '{ print $2 }' <<<"$line")
dsc_sha=$(awk '{ print $4 }' <<<"$line")

# ---------------------------------------------------------------- cache key
hid_dir="$script_dir/sdl-hid-backend"
hid_backend=
case $config in
  linux-sdl2-compat-hid) ;;  # the layer has no backend: SDL3's below it does
  linux-sdl2-*-hid) hid_backend=$hid_dir/hid.c ;;
  linux-sdl3-*-hid) hid_backend=$hid_dir/hid_sdl3.c ;;
esac
recipe_hash=$(cat "$0" "$patch_dir/$config"-*.patch $hid_backend 2>/dev/null | sha256sum | cut -c1-64 || true)
dep_prefix=
case $config in
  linux-sdl2-compat) dep_prefix=$("$0" linux-sdl3-3.2 | tail -n1) ;;
  linux-sdl2-compat-hid) dep_prefix=$("$0" linux-sdl3-3.2-hid | tail -n1) ;;
esac
key=$(printf '%s\n' "$dsc_name" "$dsc_sha" "$recipe_hash" "$dep_prefix" | sha256sum | cut -c1-16)
prefix="$cache_root/$config-$key"
stamp="$prefix/.complete"
if [[ -f $stamp ]]; then
  echo "$prefix"
  exit 0
fi

# ---------------------------------------------------------------- source
mkdir -p "$cache_root"
work=$(mktemp -d "$cache_root/.work-$config-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src"
log "fetching $source_pkg ($dsc_name)"
# As root apt downloads through the unprivileged _apt user, which cannot write
# into this directory; run the download as root instead of warning about it.
(cd "$work/src" && apt_get -q -o APT::Sandbox::User=root source "$source_pkg" >&2)
got=$(sha256sum "$work/src/$dsc_name" | cut -d' ' -f1)
if [[ "SHA256:$got" != "$dsc_sha" ]]; then
  log "downloaded $dsc_name does not match its index entry"
  exit 1
fi
src_dir=$(find "$work/src" -mindepth 1 -maxdepth 1 -type d | head -n1)
if [[ -z "$src_dir" || ! -f "$src_dir/CMakeLists.txt" ]]; then
  log "unpacked source not found under $work/src"
  exit 1
fi
if [[ -d $patch_dir ]]; then
  for p in "$patch_dir/$config"-*.patch; do
    [[ -f $p ]] || continue
    log "applying $(basename "$p")"
    patch -d "$src_dir" -p1 --forward --quiet < "$p" >&2
  done
fi
if [[ -n $hid_backend ]]; then
  [[ -f $src_dir/src/hidapi/linux/hid.c ]] || { log "no src/hidapi/linux/hid.c to replace"; exit 1; }
  log "replacing src/hidapi/linux/hid.c with $(basename "$hid_backend")"
  cp "$hid_backend" "$src_dir/src/hidapi/linux/hid.c"
fi

# ---------------------------------------------------------------- build
stage="$work/prefix"
build="$work/build"
common=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib)
start=$(date +%s)
case $config in
  windows-*)
    # Only the subsystems the library uses under Windows are kept: audio
    # (WASAPI, DirectSound, WinMM), events, joystick + game controller
    # (XInput, DirectInput, RawInput, WGI and the virtual joystick), haptic,
    # threads, timers. Video stays on because the Windows joystick and event
    # code rely on its helper window; rendering and the GL/Vulkan loaders are
    # dropped. SDL 2.26 only offers the virtual joystick driver when the
    # HIDAPI subsystem is on, so HIDAPI stays enabled while its joystick
    # drivers are left out.
    cmake -S "$src_dir" -B "$build" "${common[@]}" \
      -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCMAKE_SHARED_LINKER_FLAGS="-static-libgcc" \
      -DSDL_SHARED=ON -DSDL_STATIC=OFF -DSDL_TEST=OFF -DSDL2_DISABLE_SDL2MAIN=OFF \
      -DSDL_AUDIO=ON -DSDL_WASAPI=ON -DSDL_DIRECTX=ON \
      -DSDL_JOYSTICK=ON -DSDL_HAPTIC=ON -DSDL_HIDAPI=ON -DSDL_HIDAPI_JOYSTICK=OFF \
      -DSDL_VIRTUAL_JOYSTICK=ON -DSDL_EVENTS=ON -DSDL_THREADS=ON -DSDL_TIMERS=ON \
      -DSDL_VIDEO=ON -DSDL_RENDER=OFF -DSDL_OPENGL=OFF -DSDL_OPENGLES=OFF -DSDL_VULKAN=OFF \
      -DSDL_RENDER_D3D=OFF -DSDL_SENSOR=ON -DSDL_POWER=ON -DSDL_LOCALE=ON -DSDL_MISC=ON \
      -DSDL_FILESYSTEM=ON -DSDL_FILE=ON -DSDL_LOADSO=ON -DSDL_CPUINFO=ON \
      >&2
    ;;
  linux-sdl2-2.*-hid)
    # As linux-sdl2-2.32, with SDL's HIDAPI joystick drivers on (the PS5
    # driver runs on the replaced backend) and libusb off.
    cmake -S "$src_dir" -B "$build" "${common[@]}" \
      -DSDL_SHARED=ON -DSDL_STATIC=OFF -DSDL_TEST=OFF -DSDL2_DISABLE_SDL2MAIN=ON \
      -DSDL_VIDEO=OFF -DSDL_RENDER=OFF -DSDL_X11=OFF -DSDL_WAYLAND=OFF -DSDL_KMSDRM=OFF \
      -DSDL_OPENGL=OFF -DSDL_OPENGLES=OFF -DSDL_VULKAN=OFF \
      -DSDL_PULSEAUDIO=ON -DSDL_PIPEWIRE=ON -DSDL_ALSA=ON -DSDL_JACK=OFF -DSDL_SNDIO=OFF \
      -DSDL_ESD=OFF -DSDL_ARTS=OFF -DSDL_NAS=OFF -DSDL_OSS=OFF -DSDL_LIBSAMPLERATE=OFF \
      -DSDL_JOYSTICK=ON -DSDL_HIDAPI=ON -DSDL_HIDAPI_LIBUSB=OFF -DSDL_HIDAPI_JOYSTICK=ON \
      -DSDL_VIRTUAL_JOYSTICK=ON -DSDL_DBUS=ON -DSDL_IBUS=OFF \
      >&2
    ;;
  linux-sdl2-2.32)
    # The library needs audio, events and the game controller; a game's SDL2
    # also has video, which nothing here opens. The audio backends are loaded
    # at run time as in Debian's and the game runtimes' builds.
    cmake -S "$src_dir" -B "$build" "${common[@]}" \
      -DSDL_SHARED=ON -DSDL_STATIC=OFF -DSDL_TEST=OFF -DSDL2_DISABLE_SDL2MAIN=ON \
      -DSDL_VIDEO=OFF -DSDL_RENDER=OFF -DSDL_X11=OFF -DSDL_WAYLAND=OFF -DSDL_KMSDRM=OFF \
      -DSDL_OPENGL=OFF -DSDL_OPENGLES=OFF -DSDL_VULKAN=OFF \
      -DSDL_PULSEAUDIO=ON -DSDL_PIPEWIRE=ON -DSDL_ALSA=ON -DSDL_JACK=OFF -DSDL_SNDIO=OFF \
      -DSDL_ESD=OFF -DSDL_ARTS=OFF -DSDL_NAS=OFF -DSDL_OSS=OFF -DSDL_LIBSAMPLERATE=OFF \
      -DSDL_JOYSTICK=ON -DSDL_HIDAPI=ON -DSDL_HIDAPI_LIBUSB=OFF -DSDL_VIRTUAL_JOYSTICK=ON \
      -DSDL_DBUS=ON -DSDL_IBUS=OFF \
      >&2
    ;;
  linux-sdl3-3.2 | linux-sdl3-3.2-hid)
    cmake -S "$src_dir" -B "$build" "${common[@]}" \
      -DSDL_SHARED=ON -DSDL_STATIC=OFF -DSDL_TEST_LIBRARY=OFF -DSDL_TESTS=OFF -DSDL_EXAMPLES=OFF \
      -DSDL_UNIX_CONSOLE_BUILD=ON \
      -DSDL_VIDEO=OFF -DSDL_RENDER=OFF -DSDL_GPU=OFF -DSDL_CAMERA=OFF -DSDL_X11=OFF \
      -DSDL_WAYLAND=OFF -DSDL_KMSDRM=OFF -DSDL_OPENGL=OFF -DSDL_OPENGLES=OFF -DSDL_VULKAN=OFF \
      -DSDL_PULSEAUDIO=ON -DSDL_PIPEWIRE=ON -DSDL_ALSA=ON -DSDL_JACK=OFF -DSDL_SNDIO=OFF \
      -DSDL_OSS=OFF -DSDL_JOYSTICK=ON -DSDL_HIDAPI=ON -DSDL_HIDAPI_LIBUSB=OFF \
      -DSDL_VIRTUAL_JOYSTICK=ON -DSDL_DBUS=ON -DSDL_IBUS=OFF \
      >&2
    ;;
  linux-sdl2-compat | linux-sdl2-compat-hid)
    cmake -S "$src_dir" -B "$build" "${common[@]}" \
      -DCMAKE_PREFIX_PATH="$dep_prefix" -DSDL2COMPAT_TESTS=OFF -DSDL2COMPAT_STATIC=OFF \
      >&2
    ;;
esac
cmake --build "$build" --parallel "$jobs" >&2
DESTDIR="$work/stage" cmake --install "$build" --strip >&2
mkdir -p "$stage"
cp -a "$work/stage$prefix/." "$stage/"
if [[ $config == linux-sdl2-compat* ]]; then
  # The layer opens libSDL3.so.0 by name: it sits beside it, as in /usr/lib.
  cp -a "$dep_prefix"/lib/libSDL3.so* "$stage/lib/"
fi
end=$(date +%s)
log "configure + build + install took $((end - start)) s with $jobs jobs"

# ---------------------------------------------------------------- checks
case $config in
  windows-*)
    dll="$stage/bin/SDL2.dll"
    [[ -f $dll ]] || { log "SDL2.dll was not produced"; exit 1; }
    # Every imported DLL must be a Windows system DLL.
    dump=$(x86_64-w64-mingw32-objdump -p "$dll")
    imports=$(sed -nE 's/^[[:space:]]*DLL Name: (.*)$/\1/p' <<<"$dump" | tr '[:upper:]' '[:lower:]' | sort -u)
    bad=$(grep -Ei '^(libgcc|libwinpthread|libstdc|libssp|libmingw)' <<<"$imports" || true)
    [[ -z $bad ]] || { log "SDL2.dll imports non-system DLLs: $bad"; exit 1; }
    grep -Eq '^#define SDL_JOYSTICK_VIRTUAL 1' "$stage/include/SDL2/SDL_config.h" ||
      { log "SDL2 was configured without the virtual joystick driver"; exit 1; }
    for sym in SDL_JoystickAttachVirtualEx SDL_GameControllerSendEffect SDL_GetCurrentAudioDriver; do
      grep -qw "$sym" <<<"$dump" || { log "SDL2.dll does not export $sym"; exit 1; }
    done
    ;;
  linux-sdl2-2.*-hid)
    [[ -f $stage/lib/libSDL2-2.0.so.0 ]] || { log "libSDL2-2.0.so.0 was not produced"; exit 1; }
    grep -Eq "^#define SDL_JOYSTICK_HIDAPI 1" "$stage/include/SDL2/SDL_config.h" ||
      { log "SDL_JOYSTICK_HIDAPI is off"; exit 1; }
    ;;
  linux-sdl3-3.2-hid)
    [[ -f $stage/lib/libSDL3.so.0 ]] || { log "libSDL3.so.0 was not produced"; exit 1; }
    find "$build" -name SDL_build_config.h -exec grep -Eq "^#define SDL_JOYSTICK_HIDAPI 1" {} + \
      || { log "SDL_JOYSTICK_HIDAPI is off"; exit 1; }
    ;;
  linux-sdl2-2.32)
    [[ -f $stage/lib/libSDL2-2.0.so.0 ]] || { log "libSDL2-2.0.so.0 was not produced"; exit 1; }
    for d in SDL_AUDIO_DRIVER_PULSEAUDIO SDL_JOYSTICK_VIRTUAL; do
      grep -Eq "^#define $d 1" "$stage/include/SDL2/SDL_config.h" || { log "$d is off"; exit 1; }
    done
    ;;
  linux-sdl3-3.2)
    [[ -f $stage/lib/libSDL3.so.0 ]] || { log "libSDL3.so.0 was not produced"; exit 1; }
    for d in SDL_AUDIO_DRIVER_PULSEAUDIO SDL_JOYSTICK_VIRTUAL; do
      find "$build" -name SDL_build_config.h -exec grep -Eq "^#define $d 1" {} + \
        || { log "$d is off"; exit 1; }
    done
    ;;
  linux-sdl2-compat | linux-sdl2-compat-hid)
    [[ -f $stage/lib/libSDL2-2.0.so.0 && -f $stage/lib/libSDL3.so.0 ]] ||
      { log "libSDL2-2.0.so.0 or libSDL3.so.0 missing"; exit 1; }
    ;;
esac

# Publish in one step: a failed or concurrent run never leaves a prefix that
# looks complete.
touch "$stage/.complete"
if [[ ! -f $stamp ]]; then
  rm -rf "$prefix"
  mv "$stage" "$prefix"
fi
echo "$prefix"
