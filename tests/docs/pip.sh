#!/usr/bin/env bash
# Installs the Python module and the commands as docs/python.md says, with
# `pip install --no-build-isolation SOURCE_DIR`, offline: into a virtual
# environment of Debian's python3 that sees Debian's numpy, and for the user
# with Debian's python3 itself (--user --break-system-packages, under a
# scratch home).  Each time the module, imported away from the source tree,
# gives the program's report on a shipped entry, and `vontral` and
# `vontral-map` are on the environment's PATH: `vontral FILE` prints what
# the program given prints, byte for byte.
#
#   tests/docs/pip.sh SOURCE_DIR VONTRAL_PROGRAM
set -euo pipefail
src=$(cd "${1:?source directory}" && pwd)
program=$(realpath "${2:?the vontral program to compare with}")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
entry=$src/examples/1ubi.pdb
version=$("$program" --version | cut -d' ' -f2)
# No index: everything the build needs is installed already.
export PIP_NO_INDEX=1

# check PYTHON BIN INTERPRETER: the installed module, then the commands
# found on PATH with BIN first on it, as in the activated environment;
# vontral-map runs on INTERPRETER.
check() {
  local python=$1 bin=$2 interpreter=$3
  (cd "$scratch" && "$python" -c '
import sys, numpy as np, vontral
assert not vontral.__file__.startswith(sys.argv[2]), vontral.__file__
s = vontral.read(sys.argv[1])
d = vontral.pair_distances(s)
i, j = np.triu_indices(len(s), k=1)
n = s.residue_numbers
sys.stdout.write("".join("%d %d %f\n" % t for t in zip(n[i], n[j], d)))
' "$entry" "$src") | cmp - <("$program" "$entry")
  # Read whole before grep -q, which would cut pip's writing short.
  shown=$("$python" -m pip show vontral)
  grep -qx "Version: $version" <<<"$shown"
  (
    export PATH="$bin:$PATH"
    cd "$scratch"
    for command in vontral vontral-map; do
      test "$(command -v "$command")" = "$bin/$command" ||
        { echo "FAIL: $command on PATH is $(command -v "$command"), not $bin/$command"; exit 1; }
    done
    cmp <(vontral "$entry") <("$program" "$entry")
    cmp <(vontral -c 4.5 "$src/examples/1ubi.cif") <("$program" -c 4.5 "$src/examples/1ubi.cif")
    test "$(vontral --version)" = "$("$program" --version)"
    # The script runs on the environment's interpreter and runs the program
    # found on PATH.
    test "$(head -1 "$bin/vontral-map")" = "#!$interpreter"
    help=$(vontral-map --help)
    grep -q "usage: vontral-map" <<<"$help"
    vontral-map "$src/examples/ubiquitin_pair.pdb" "$scratch/map.png"
    test -s "$scratch/map.png"
  )
}

echo "== a virtual environment: python3 -m venv --system-site-packages, pip install"
venv=$scratch/venv
/usr/bin/python3 -m venv --system-site-packages "$venv"
"$venv/bin/pip" install --no-build-isolation --no-cache-dir "$src" >"$scratch/pip.log" 2>&1 ||
  { cat "$scratch/pip.log"; exit 1; }
check "$venv/bin/python" "$venv/bin" "$venv/bin/python3"
"$venv/bin/python" -c 'import sys, vontral; assert vontral.__file__.startswith(sys.prefix + "/lib/")'
echo "pip installed the module and the commands into a virtual environment"

echo "== Debian's python3, for the user: pip install --user --break-system-packages"
export PYTHONUSERBASE=$scratch/user HOME=$scratch/home
mkdir "$HOME"
/usr/bin/python3 -m pip install --user --break-system-packages --no-build-isolation --no-cache-dir \
  "$src" >"$scratch/pip-user.log" 2>&1 || { cat "$scratch/pip-user.log"; exit 1; }
check /usr/bin/python3 "$PYTHONUSERBASE/bin" /usr/bin/python3
/usr/bin/python3 -c 'import site, vontral; assert vontral.__file__.startswith(site.USER_SITE)'
echo "pip installed the module and the commands for the user of Debian's python3"
