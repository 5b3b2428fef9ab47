#!/usr/bin/env bash
# Checks that the built library exports exactly the fourteen names of the
# host boundary, that the Linux library runs no code of its own at load (no
# static constructors), and, for the DLL, that it imports nothing but system
# DLLs.
set -euo pipefail
kind=$1 library=$2
expected="ds_commit ds_haptic ds_haptic_loop ds_haptics_available ds_haptics_enable ds_is_connected ds_rumble ds_set_intensity ds_set_lightbar ds_set_trigger ds_speaker_available ds_speaker_config ds_speaker_push recomp_api_version"
case $kind in
linux)
  actual=$(nm -D --defined-only "$library" | awk '{print $3}' | sort | tr '\n' ' ')
  # A global whose load value is not a constant gets a constructor that the
  # loader runs: the state must be constant-initialised.
  constructors=$(nm "$library" | awk '$3 ~ /^_GLOBAL__sub_I_/ {print $3}' | tr '\n' ' ')
  if [ -n "$constructors" ]; then
    echo "static constructors: $constructors"
    exit 1
  fi
  ;;
windows)
  dump=$(x86_64-w64-mingw32-objdump -p "$library")
  actual=$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | grep -E '^\s+\[' | awk '{print $NF}' | sort | tr '\n' ' ')
  imports=$(printf '%s\n' "$dump" | awk '/DLL Name:/ {print tolower($3)}' | sort -u | tr '\n' ' ')
  for dll in $imports; do
    case $dll in
      kernel32.dll|msvcrt.dll|ucrtbase.dll|api-ms-win-crt-*.dll) ;;
      *) echo "non-system import: $dll"; exit 1 ;;
    esac
  done
  echo "imports: $imports"
  ;;
*) echo "usage: $0 linux|windows LIBRARY"; exit 2 ;;
esac
if [ "${actual% }" != "$expected" ]; then
  echo "exports differ"
  echo "expected: $expected"
  echo "actual:   ${actual% }"
  exit 1
fi
echo "exports: exactly the fourteen names"
