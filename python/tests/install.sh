#!/usr/bin/env bash
# Installs the Python module as `cmake --install` does, under a scratch
# prefix and as a package would under /usr, and imports it with the Python it
# was built for, from the installed files only.
#
#   python/tests/install.sh SOURCE_DIR BUILD_DIR PYTHON
set -euo pipefail
src=$(cd "${1:?source directory}" && pwd)
build=$(cd "${2:?build directory}" && pwd)
python=${3:?python interpreter}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
expected=$("$build/vontral" "$src/examples/1ubi.pdb" | md5sum)

# The module and its stub, from the installed directory alone; its report
# is the program's.
check() {
  local dir=$1
  test -f "$dir/vontral.pyi"
  (cd "$scratch" && "$python" -I -c '
import sys
sys.path.insert(0, sys.argv[1])
import numpy as np, vontral
assert vontral.__file__.startswith(sys.argv[1]), vontral.__file__
s = vontral.read(sys.argv[2])
d = vontral.pair_distances(sys.argv[2])
i, j = np.triu_indices(len(s), k=1)
n = s.residue_numbers
sys.stdout.write("".join("%d %d %f\n" % t for t in zip(n[i], n[j], d)))
' "$dir" "$src/examples/1ubi.pdb") | md5sum | grep -q "^${expected%% *} "
}

echo "== cmake --install --component python, prefix $scratch/prefix"
cmake --install "$build" --prefix "$scratch/prefix" --component python >/dev/null
check "$scratch/prefix/lib/python3/dist-packages"

echo "== the same with prefix /usr under DESTDIR: where Debian's python3 looks"
DESTDIR="$scratch/root" cmake --install "$build" --prefix /usr --component python >/dev/null
check "$scratch/root/usr/lib/python3/dist-packages"
if [ "$python" = /usr/bin/python3 ]; then
  "$python" -c 'import sys; assert "/usr/lib/python3/dist-packages" in sys.path, sys.path'
fi
echo "installed module imports and gives the program's report"
