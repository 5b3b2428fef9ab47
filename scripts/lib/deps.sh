# shellcheck shell=bash
# Installs the Debian packages a script needs, only when some are missing.
#   deps_install test|package|demo|bench

deps_packages_test="build-essential cmake ninja-build pkg-config libgtest-dev libgmock-dev
  libsdl2-dev clang libclang-rt-14-dev lld zip xz-utils pulseaudio pulseaudio-utils
  pipewire wireplumber pipewire-pulse dbus
  mingw-w64 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64 dpkg-dev
  sox gnuplot-nox valgrind python3 python3-pefile unzip"
deps_packages_package="build-essential cmake pkg-config libsdl2-dev mingw-w64
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix python3 git"
deps_packages_demo="build-essential cmake ninja-build pkg-config libsdl2-dev
  pulseaudio pulseaudio-utils sox gnuplot-nox"
deps_packages_bench="build-essential cmake ninja-build pkg-config libsdl2-dev libbenchmark-dev
  libsamplerate0-dev libgtest-dev pulseaudio pulseaudio-utils binutils"

deps_install() {
  local var="deps_packages_$1" missing=() pkg
  for pkg in ${!var}; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Wait for another apt/dpkg user instead of failing on its lock.
  apt-get -o DPkg::Lock::Timeout=900 update -qq
  apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
