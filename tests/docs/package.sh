#!/usr/bin/env bash
# Installs the build under a scratch prefix and packages it as a .deb, then
# runs the installed programs, reads the installed man pages and, where
# lintian is installed, holds the package to Debian's rules.
#
#   tests/docs/package.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$(cd "${1:?source directory}" && pwd)
build=$(cd "${2:?build directory}" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
expected=$("$build/vontral" "$src/examples/1ubi.pdb" | md5sum)

echo "== cmake --install"
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
test -x "$scratch/prefix/bin/vontral"
test -x "$scratch/prefix/bin/vontral-map"
test -f "$scratch/prefix/share/doc/vontral/copyright"
test "$("$scratch/prefix/bin/vontral" "$src/examples/1ubi.pdb" | md5sum)" = "$expected"
help=$("$scratch/prefix/bin/vontral-map" --help)
grep -q "usage: vontral-map" <<<"$help"
for page in vontral vontral-map; do
  warnings=$(zcat "$scratch/prefix/share/man/man1/$page.1.gz" | groff -man -ww -z 2>&1)
  test -z "$warnings" || { echo "$page.1: $warnings"; exit 1; }
done

echo "== cpack -G DEB"
(cd "$build" && cpack -G DEB -B "$scratch/package" >/dev/null)
deb=$(ls "$scratch"/package/vontral_*.deb)
dpkg-deb --info "$deb"
dpkg-deb --info "$deb" | grep -q "Description: minimum distance between every pair of residues"
dpkg-deb --contents "$deb"
dpkg -x "$deb" "$scratch/root"
for file in usr/bin/vontral-map usr/share/man/man1/vontral.1.gz usr/share/man/man1/vontral-map.1.gz \
            usr/share/doc/vontral/copyright usr/share/doc/vontral/changelog.gz; do
  test -f "$scratch/root/$file" || { echo "missing from the package: $file"; exit 1; }
done
grep -q "^License: Expat" "$scratch/root/usr/share/doc/vontral/copyright"
test "$("$scratch/root/usr/bin/vontral" "$src/examples/1ubi.pdb" | md5sum)" = "$expected"
echo "installed and packaged binaries print the build's report"

if grep -q '^VONTRAL_SANITIZE:STRING=.' "$build/CMakeCache.txt"; then
  echo "SKIP lintian: a sanitizer build is not one to distribute"
elif command -v lintian >/dev/null; then
  echo "== lintian"
  lintian -EvIL +pedantic --fail-on error,warning "$deb"
elif [ -n "${CI:-}" ]; then
  echo "FAIL: lintian is not installed"; exit 1
else
  echo "SKIP: lintian is not installed"
fi
