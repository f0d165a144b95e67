#!/usr/bin/env bash
# Installs the build under a scratch prefix and packages it as .deb files
# (vontral, libvontral1, libvontral-dev, and python3-vontral when the Python
# module is built), then runs the installed programs and the packaged
# module, reads the installed man pages and, where lintian is installed,
# holds the packages to Debian's rules.
#
#   tests/docs/package.sh SOURCE_DIR BUILD_DIR MODULE_BUILT(1|0)
set -euo pipefail
src=$(cd "${1:?source directory}" && pwd)
build=$(cd "${2:?build directory}" && pwd)
module=${3:?1 if the build has the Python module, else 0}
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
libdeb=$(ls "$scratch"/package/libvontral1_*.deb)
devdeb=$(ls "$scratch"/package/libvontral-dev_*.deb)
debs=("$deb" "$libdeb" "$devdeb")
if [ "$module" = 1 ]; then
  debs+=("$(ls "$scratch"/package/python3-vontral_*.deb)")
fi
pydeb=${debs[3]:-}
# Exactly these packages: no component left over in a package of its own.
test "$(ls "$scratch"/package/*.deb)" = "$(printf '%s\n' "${debs[@]}" | sort)" ||
  { echo "packages made:"; ls "$scratch"/package/*.deb; exit 1; }
dpkg-deb --info "$deb"
# Read whole before grep -q: a writer cut off by grep's early exit would
# fail the pipeline now and then.
info=$(dpkg-deb --info "$deb")
grep -q "Description: minimum distance between every pair of residues" <<<"$info"
dpkg-deb --contents "$deb"
dpkg -x "$deb" "$scratch/root"
for file in usr/bin/vontral-map usr/share/man/man1/vontral.1.gz usr/share/man/man1/vontral-map.1.gz \
            usr/share/doc/vontral/copyright usr/share/doc/vontral/changelog.gz; do
  test -f "$scratch/root/$file" || { echo "missing from the package: $file"; exit 1; }
done
grep -q "^License: Expat" "$scratch/root/usr/share/doc/vontral/copyright"
test "$("$scratch/root/usr/bin/vontral" "$src/examples/1ubi.pdb" | md5sum)" = "$expected"
# The README, its pages and every shipped entry, gzipped, under the package's doc
# directory; the packaged entries give the source tree's reports (the
# library example, examples/contacts.cpp, goes with libvontral-dev).
doc=$scratch/root/usr/share/doc/vontral
cmp <(zcat "$doc/README.md.gz") "$src/README.md"
# The topic pages it links to, each gzipped, and their images.
for page in "$src"/docs/*.md; do
  cmp <(zcat "$doc/docs/$(basename "$page").gz") "$page"
done
for image in "$src"/docs/*.png; do
  cmp "$doc/docs/$(basename "$image")" "$image"
done
test "$(ls "$doc/docs" | wc -l)" -eq "$(ls "$src"/docs/*.md "$src"/docs/*.png | wc -l)"
for entry in "$src"/examples/*.pdb "$src"/examples/*.cif "$src"/examples/*.gz; do
  name=$(basename "$entry" .gz)
  cmp <("$scratch/root/usr/bin/vontral" "$doc/examples/$name.gz") <("$build/vontral" "$entry")
done
test "$(ls "$doc/examples" | wc -l)" -eq "$(ls "$src"/examples/*.pdb "$src"/examples/*.cif | wc -l)"
# Depends and Recommends come from the project's one list of packages.
deps() { "$src/packaging/debian-deps.sh" "$1" | sed 's/ /, /g'; }
# The module is recommended as well, when it is built, at this version.
version=$("$build/vontral" --version | cut -d' ' -f2)
recommends=$(deps vontral.Recommends)
[ "$module" = 0 ] || recommends+=", python3-vontral (= $version)"
test "$(dpkg-deb -f "$deb" Recommends)" = "$recommends"
test "$(dpkg-deb -f "$deb" Suggests)" = "$(deps vontral.Suggests)"
grep -q "$(deps vontral.Depends)" <<<"$(dpkg-deb -f "$deb" Depends)"
test ! -e "$scratch/root/usr/lib" || { echo "a library is in the package vontral"; exit 1; }
test ! -e "$scratch/root/usr/include" || { echo "the header is in the package vontral"; exit 1; }
# The workflow, as the source tree has it.
diff -r "$src/workflow" "$scratch/root/usr/share/vontral/workflow"
echo "installed and packaged binaries print the build's report"

echo "== libvontral1 and libvontral-dev"
for d in "$libdeb" "$devdeb"; do dpkg-deb --info "$d"; dpkg-deb --contents "$d"; done
dpkg -x "$libdeb" "$scratch/libroot"
dpkg -x "$devdeb" "$scratch/devroot"
libdir=usr/lib/$(gcc -print-multiarch)
major=${version%%.*}
# The runtime package: the library named after its SONAME, the link that
# ldconfig makes, and the control files of the programs built on it.
(cd "$scratch/libroot" && find . -type f -o -type l | sort) >"$scratch/lib.files"
printf '%s\n' "./$libdir/libvontral.so.$major" "./$libdir/libvontral.so.$version" \
  "./usr/share/doc/libvontral$major/changelog.gz" "./usr/share/doc/libvontral$major/copyright" |
  diff - "$scratch/lib.files"
test "$(readlink "$scratch/libroot/$libdir/libvontral.so.$major")" = "libvontral.so.$version"
dynamic=$(readelf -d "$scratch/libroot/$libdir/libvontral.so.$version")
grep -qF "Library soname: [libvontral.so.$major]" <<<"$dynamic" || { echo "$dynamic"; exit 1; }
dpkg-deb -e "$libdeb" "$scratch/libcontrol"
test "$(cat "$scratch/libcontrol/shlibs")" = "libvontral $major libvontral$major (>= $version)"
test "$(cat "$scratch/libcontrol/triggers")" = "activate-noawait ldconfig"
test ! -e "$scratch/libcontrol/postinst" || { echo "libvontral$major calls ldconfig itself"; exit 1; }
printf '%s\n' "libvontral.so.$major libvontral$major #MINVER#" "* Build-Depends-Package: libvontral-dev" |
  diff - <(head -2 "$scratch/libcontrol/symbols")
grep -q "^ _ZN7vontral13read_residues.*@Base $version\$" "$scratch/libcontrol/symbols"
# Only the namespace vontral is exported: its functions, data, type
# information, virtual tables and guard variables, no instantiation of the
# standard library's templates.
# (A sanitizer build, with clang, keeps some of those global: its packages
# are never shipped, so only the release build is held to it.)
if ! grep -q '^VONTRAL_SANITIZE:STRING=.' "$build/CMakeCache.txt"; then
  others=$(tail -n +3 "$scratch/libcontrol/symbols" | grep -v '^ _Z\(T[ISV]\|GV\|Z\)\?NK\?7vontral' || true)
  test -z "$others" || { echo "symbols beyond the namespace vontral:"; echo "$others"; exit 1; }
fi
grep -q "libstdc++6" <<<"$(dpkg-deb -f "$libdeb" Depends)"
test "$(dpkg-deb -f "$devdeb" Depends)" = "libvontral$major (= $version)"
for file in usr/include/vontral/vontral.hpp usr/include/vontral/structure.hpp "$libdir/pkgconfig/vontral.pc" \
            "$libdir/cmake/vontral/vontral-config.cmake" "$libdir/cmake/vontral/vontral-targets.cmake" \
            usr/share/doc/libvontral-dev/copyright usr/share/doc/libvontral-dev/examples/contacts.cpp; do
  test -f "$scratch/devroot/$file" || { echo "missing from libvontral-dev: $file"; exit 1; }
done
test "$(readlink "$scratch/devroot/$libdir/libvontral.so")" = "libvontral.so.$major"
grep -qx "prefix=/usr" "$scratch/devroot/$libdir/pkgconfig/vontral.pc"
test ! -e "$scratch/devroot/$libdir/libvontral.a" || { echo "the static library is packaged"; exit 1; }
echo "the library's packages hold what Debian's policy puts in each"

if [ "$module" = 1 ]; then
  echo "== python3-vontral"
  dpkg-deb --info "$pydeb"
  dpkg-deb --contents "$pydeb"
  test "$(dpkg-deb -f "$pydeb" Section)" = python
  # The bounds are the minor version of the Python the module was built for.
  python=$(sed -n 's/^Python_EXECUTABLE:[A-Z]*=//p' "$build/CMakeCache.txt")
  read -r major minor < <("$python" -c 'import sys; print(*sys.version_info[:2])')
  grep -qx "python3 (>= $major.$minor), python3 (<< $major.$((minor + 1))), python3-numpy, .*" \
    <<<"$(dpkg-deb -f "$pydeb" Depends)"
  dpkg -x "$pydeb" "$scratch/pyroot"
  site="$scratch/pyroot/usr/lib/python3/dist-packages"
  for file in "$site/vontral.pyi" "$site"/vontral.cpython-*.so \
              usr/share/doc/python3-vontral/copyright usr/share/doc/python3-vontral/changelog.gz; do
    [[ $file = /* ]] || file=$scratch/pyroot/$file
    test -f "$file" || { echo "missing from python3-vontral: $file"; exit 1; }
  done
  test ! -e "$scratch/pyroot/usr/bin" || { echo "the program is in python3-vontral"; exit 1; }
  # Debian's interpreter, isolated from the environment and the build, with
  # the package's files alone (-I ignores PYTHONPATH: the path is argv[1]).
  (cd "$scratch" && /usr/bin/python3 -I -c '
import sys
sys.path.insert(0, sys.argv[1])
import numpy as np, vontral
assert vontral.__file__.startswith(sys.argv[1]), vontral.__file__
s = vontral.read(sys.argv[2])
d = vontral.pair_distances(s)
i, j = np.triu_indices(len(s), k=1)
n = s.residue_numbers
sys.stdout.write("".join("%d %d %f\n" % t for t in zip(n[i], n[j], d)))
' "$site" "$src/examples/1ubi.pdb") | md5sum >"$scratch/module.md5"
  test "$(cat "$scratch/module.md5")" = "$expected" ||
    { echo "the packaged module's distances differ from the build's report"; exit 1; }
  echo "the packaged module gives the build's report"
fi

if grep -q '^VONTRAL_SANITIZE:STRING=.' "$build/CMakeCache.txt"; then
  echo "SKIP lintian: a sanitizer build is not one to distribute"
elif command -v lintian >/dev/null; then
  echo "== lintian"
  report=$(lintian -EvIL +pedantic --fail-on error,warning "${debs[@]}") ||
    { echo "$report"; exit 1; }
  echo "$report"
  # Not even an informational or pedantic remark, as docs/install.md says.
  if grep -E '^[EWIPX]: ' <<<"$report" >/dev/null; then echo "FAIL: lintian remarks"; exit 1; fi
elif [ -n "${CI:-}" ]; then
  echo "FAIL: lintian is not installed"; exit 1
else
  echo "SKIP: lintian is not installed"
fi
