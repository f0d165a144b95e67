#!/usr/bin/env bash
# Installs the Python module as the README says, with
# `pip install --no-build-isolation SOURCE_DIR` into a virtual environment of
# Debian's python3 that sees Debian's numpy, offline; then imports it away
# from the source tree and compares its distances with the program's report
# on a shipped entry.
#
#   tests/docs/pip.sh SOURCE_DIR VONTRAL_PROGRAM
set -euo pipefail
src=$(cd "${1:?source directory}" && pwd)
program=${2:?the vontral program to compare with}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

/usr/bin/python3 -m venv --system-site-packages "$scratch/venv"
# No index: everything the build needs is installed already.
PIP_NO_INDEX=1 "$scratch/venv/bin/pip" install --no-build-isolation --no-cache-dir "$src" \
  >"$scratch/pip.log" 2>&1 || { cat "$scratch/pip.log"; exit 1; }
entry=$src/examples/1ubi.pdb
(cd "$scratch" && "$scratch/venv/bin/python" -c '
import sys, numpy as np, vontral
assert vontral.__file__.startswith(sys.prefix + "/lib/"), vontral.__file__
s = vontral.read(sys.argv[1])
d = vontral.pair_distances(s)
i, j = np.triu_indices(len(s), k=1)
n = s.residue_numbers
sys.stdout.write("".join("%d %d %f\n" % t for t in zip(n[i], n[j], d)))
' "$entry") | cmp - <("$program" "$entry")
# Read whole before grep -q, which would cut pip's writing short.
shown=$("$scratch/venv/bin/pip" show vontral)
grep -qx "Version: $("$program" --version | cut -d' ' -f2)" <<<"$shown"
echo "pip installed the module into a virtual environment; it gives the program's report"
