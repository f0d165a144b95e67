#!/bin/sh
# Prints the Debian packages of the sections of packaging/debian-deps.txt
# named on the command line, once each, on one line:
#
#   sudo apt-get install -y $(packaging/debian-deps.sh build test)
set -eu
list="$(dirname "$0")/debian-deps.txt"
[ $# -gt 0 ] || { echo "usage: $0 SECTION..." >&2; exit 2; }
for section; do
  grep -qx "\[$section\]" "$list" || { echo "$0: no section [$section] in $list" >&2; exit 2; }
done
awk -v wanted=" $* " '
  /^\[/ { section = substr($0, 2, length($0) - 2); next }
  /^[[:space:]]*(#|$)/ { next }
  index(wanted, " " section " ") && !seen[$1]++ { printf "%s%s", sep, $1; sep = " " }
  END { print "" }
' "$list"
