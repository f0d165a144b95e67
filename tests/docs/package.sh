#!/usr/bin/env bash
# Installs the build under a scratch prefix and packages it as a .deb, then
# runs the installed binaries and reads the installed man page.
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
test -f "$scratch/prefix/share/man/man1/vontral.1"
test "$("$scratch/prefix/bin/vontral" "$src/examples/1ubi.pdb" | md5sum)" = "$expected"
warnings=$(groff -man -ww -z "$scratch/prefix/share/man/man1/vontral.1" 2>&1)
test -z "$warnings" || { echo "$warnings"; exit 1; }

echo "== cpack -G DEB"
(cd "$build" && cpack -G DEB -B "$scratch/package" >/dev/null)
deb=$(ls "$scratch"/package/vontral_*.deb)
dpkg-deb --info "$deb"
dpkg-deb --info "$deb" | grep -q "Description: minimum distance between every pair of residues"
dpkg-deb --contents "$deb"
dpkg -x "$deb" "$scratch/root"
test -f "$scratch/root/usr/share/man/man1/vontral.1"
test "$("$scratch/root/usr/bin/vontral" "$src/examples/1ubi.pdb" | md5sum)" = "$expected"
echo "installed and packaged binaries print the build's report"
