#!/usr/bin/env bash
# Installs the build under a scratch prefix with `cmake --install`, as a C++
# user installs the library, and builds the library example
# (examples/contacts.cpp) against the installed files alone: once as a CMake
# project with find_package(vontral), once with pkg-config.  Both programs
# must print what `vontral --cutoff 4.5` prints.  The installed header must
# compile on its own, and the consumers must be built with the library's
# -ffp-contract=off.
#
#   tests/docs/library.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$(cd "${1:?source directory}" && pwd)
build=$(cd "${2:?build directory}" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
entry=$src/examples/1ubi.pdb
"$build/vontral" -c 4.5 "$entry" >"$scratch/expected"
test -s "$scratch/expected"

# The build's compiler and, in a sanitizer build, its instrumentation: the
# installed library needs the consumer to link the sanitizers' runtime.
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
cxx=$(cache CMAKE_CXX_COMPILER)
flags=""
sanitize=$(cache VONTRAL_SANITIZE)
[ -z "$sanitize" ] || flags="-fsanitize=$sanitize"

echo "== cmake --install --prefix $prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
# Nothing but the prefix: no build or source directory named in the files.
if grep -rlF -e "$build" -e "$src" "$prefix/include" "$prefix"/lib/*/cmake "$prefix"/lib/*/pkgconfig; then
  echo "installed files name the build or source tree"; exit 1
fi
libdir=$(dirname "$(find "$prefix" -name libvontral.so -print -quit)")
test -n "$libdir" || { echo "no libvontral.so under $prefix"; exit 1; }

echo "== the installed header on its own"
printf '#include <vontral/vontral.hpp>\n' >"$scratch/header.cpp"
"$cxx" -std=c++20 -Wall -Wextra -Werror -fsyntax-only -I"$prefix/include" "$scratch/header.cpp"

run() {  # run NAME PROGRAM: its contacts are the program's
  LD_LIBRARY_PATH=$libdir "$2" "$entry" >"$scratch/$1.out"
  cmp "$scratch/$1.out" "$scratch/expected" ||
    { echo "FAIL: the example built with $1 differs from vontral -c 4.5"; exit 1; }
  # The program runs on the installed library, not on a copy linked in.
  # Read whole before grep -q, whose early exit would cut ldd short.
  local loaded
  loaded=$(LD_LIBRARY_PATH=$libdir ldd "$2")
  grep -qF "libvontral.so.1 => $libdir/libvontral.so.1 " <<<"$loaded" ||
    { echo "$loaded"; echo "FAIL: $1 does not load $libdir/libvontral.so.1"; exit 1; }
  echo "$1: the example prints vontral -c 4.5's $(wc -l <"$scratch/expected") contacts"
}

echo "== find_package(vontral) in a project of its own"
mkdir "$scratch/consumer"
cp "$src/examples/contacts.cpp" "$scratch/consumer/"
cat >"$scratch/consumer/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.20)
project(contacts LANGUAGES CXX)
find_package(vontral 1 REQUIRED)
add_executable(contacts contacts.cpp)
target_link_libraries(contacts PRIVATE vontral::vontral)
EOF
cmake -S "$scratch/consumer" -B "$scratch/consumer/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  >"$scratch/cmake.log" 2>&1 || { cat "$scratch/cmake.log"; exit 1; }
cmake --build "$scratch/consumer/build" >>"$scratch/cmake.log" 2>&1 ||
  { cat "$scratch/cmake.log"; exit 1; }
# The package's usage requirements reach the consumer's compile line.
commands=$(cat "$scratch/consumer/build/compile_commands.json")
for flag in -ffp-contract=off ++20 "$prefix/include"; do
  grep -qF -- "$flag" <<<"$commands" || { echo "FAIL: $flag not in $commands"; exit 1; }
done
run find_package "$scratch/consumer/build/contacts"

echo "== pkg-config vontral"
export PKG_CONFIG_PATH=$libdir/pkgconfig
test "$(pkg-config --modversion vontral)" = "$("$build/vontral" --version | cut -d' ' -f2)"
cflags=$(pkg-config --cflags vontral)
grep -qF -- -ffp-contract=off <<<"$cflags" || { echo "FAIL: pkg-config --cflags: $cflags"; exit 1; }
# shellcheck disable=SC2046,SC2086  # pkg-config's words are separate arguments
"$cxx" -std=c++20 -Wall -Wextra -Werror $flags $cflags "$src/examples/contacts.cpp" \
  -o "$scratch/contacts" $(pkg-config --libs vontral)
run pkg-config "$scratch/contacts"
