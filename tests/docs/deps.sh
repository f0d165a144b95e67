#!/usr/bin/env bash
# The one list of Debian packages (packaging/debian-deps.txt) is the one
# that everything installs from: the README's set-up commands name its
# build and test sections, .ci/run installs every section, and every name
# in it is a package that apt knows (where apt is installed).
#
#   tests/docs/deps.sh SOURCE_DIR
set -euo pipefail
src=$(cd "${1:?source directory}" && pwd)
deps=$src/packaging/debian-deps.sh

# Sections to install from: all but the packages' own fields (NAME.FIELD).
sections=$(sed -n 's/^\[\([a-z]*\)\]$/\1/p' "$src/packaging/debian-deps.txt" | tr '\n' ' ')
test "$sections" = "build test pip ci " || { echo "sections: $sections"; exit 1; }

for name in build test; do
  block=$(awk -v name="$name" '
    $0 == "<!-- setup: " name " -->" { want = 1; next }
    want && /^```/ && !inside { inside = 1; next }
    inside && /^```/ { exit }
    inside' "$src/README.md")
  grep -qF 'apt-get install -y --no-install-recommends $(packaging/debian-deps.sh '"$name"')' <<<"$block" ||
    { echo "the README's $name command does not install [$name]:"; echo "$block"; exit 1; }
done
grep -qF "\$(packaging/debian-deps.sh ${sections% })" "$src/.ci/run" ||
  { echo ".ci/run does not install every section ($sections)"; exit 1; }

# Each package once a section, and each one a package apt knows.
all=$("$deps" $sections)
for section in $sections; do
  dup=$(sed -n "/^\[$section\]\$/,/^\[/p" "$src/packaging/debian-deps.txt" | grep -v '^[[#]' | grep . | sort | uniq -d)
  test -z "$dup" || { echo "[$section] lists twice: $dup"; exit 1; }
done
if command -v apt-cache >/dev/null; then
  # One look-up for all (apt-cache is slow to start), whose status does
  # not tell a missing name: compare the names it found.
  # shellcheck disable=SC2086
  known=$(apt-cache show --no-all-versions $all 2>/dev/null | sed -n 's/^Package: //p' | sort -u || true)
  unknown=$(comm -23 <(tr ' ' '\n' <<<"$all" | sort -u) <(echo "$known"))
  test -z "$unknown" || { echo "packages apt does not know: $unknown"; exit 1; }
fi
"$deps" nosuchsection 2>/dev/null && { echo "an unknown section was taken"; exit 1; }
echo "$(wc -w <<<"$all") packages, one list: the README, .ci/run and the packages agree"
