#!/usr/bin/env bash
# Runs scripts/package.sh twice, in two different build folders, and checks
# the release archive: the same bytes both times, the files a mod author
# expects, the sums, the exports of both libraries, the DLL's version
# resource, the version string in padbridge.so, stripped binaries and no
# build path in them.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
work=${1:-$root/build/package-test}
rm -rf "$work"
mkdir -p "$work"
fail() { echo "package test: $*"; exit 1; }

for run in a b; do
  PADBRIDGE_PACKAGE_BUILD=$work/build-$run PADBRIDGE_PACKAGE_OUT=$work/dist-$run \
    scripts/package.sh >"$work/package-$run.txt" 2>&1 || { cat "$work/package-$run.txt"; fail "package.sh failed"; }
done

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$work/build-a/linux/CMakeCache.txt")
name=padbridge-$version
zip_a=$work/dist-a/$name.zip zip_b=$work/dist-b/$name.zip
[ -f "$zip_a" ] && [ -f "$zip_b" ] || fail "no $name.zip"
cmp "$zip_a" "$zip_b" || fail "two runs from the same commit gave different archives"
echo "two runs: identical $name.zip ($(stat -c %s "$zip_a") bytes)"

unzip -q "$zip_a" -d "$work/unpacked"
dir=$work/unpacked/$name
expected="CHANGELOG.md LICENSE SHA256SUMS mod-authors.md padbridge.dll padbridge.h padbridge.so"
actual=$(cd "$work/unpacked" && find . -type f | sed 's|^\./||' | sort | tr '\n' ' ')
want=$(for f in $expected; do echo "$name/$f"; done | tr '\n' ' ')
[ "$actual" = "$want" ] || fail "archive holds: $actual; want: $want"
(cd "$dir" && sha256sum --quiet -c SHA256SUMS) || fail "sums do not match"
[ "$(wc -l <"$dir/SHA256SUMS")" -eq 6 ] || fail "SHA256SUMS does not list the six other files"

tests/check_exports.sh linux "$dir/padbridge.so"
tests/check_exports.sh windows "$dir/padbridge.dll"
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct) \
  /usr/bin/python3 tests/package/check_version_resource.py "$dir/padbridge.dll" "$version"
# grep reads all of strings' output: with -q it may leave early, and under
# pipefail the SIGPIPE that strings then gets would fail the check.
strings "$dir/padbridge.so" | grep -xF "padbridge versao $version, plataforma Linux x86-64" >/dev/null \
  || fail "padbridge.so has no version string"
strings "$dir/padbridge.dll" | grep -xF "padbridge versao $version, plataforma Windows x86-64" >/dev/null \
  || fail "padbridge.dll has no version string"

readelf -S "$dir/padbridge.so" | grep -qE '\.symtab|\.debug' && fail "padbridge.so is not stripped"
x86_64-w64-mingw32-objdump -h "$dir/padbridge.dll" | grep -q '\.debug' && fail "padbridge.dll is not stripped"
for f in padbridge.so padbridge.dll; do
  if grep -qaF -e "$root" -e "$work" "$dir/$f"; then fail "$f holds a build path"; fi
done
grep -qF "MIT License" "$dir/LICENSE" || fail "no MIT licence"
grep -qF "## $version" "$dir/CHANGELOG.md" || fail "CHANGELOG.md has no $version entry"
echo "package test: passed"
