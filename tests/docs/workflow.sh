#!/usr/bin/env bash
# Runs workflow/Snakefile on a tree of good and broken entries in every
# format, locally and through the Slurm profile with a stand-in sbatch, and
# checks each report against vontral run directly and each failure's record.
#
#   tests/docs/workflow.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
trap 'echo "FAILED at line $LINENO: $BASH_COMMAND" >&2' ERR
src=$(cd "${1:?source directory}" && pwd)
build=$(cd "${2:?build directory}" && pwd)
for cmd in snakemake gzip; do
  if ! command -v "$cmd" >/dev/null; then
    [ -n "${CI:-}" ] && { echo "FAIL: $cmd is not installed"; exit 1; }
    echo "SKIP: $cmd is not installed"; exit 77
  fi
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export PATH="$build:$PATH"
cd "$scratch"

# entries: good ones in each format and a subfolder, the same entry twice
# (read from its .pdb), one without residues and one truncated archive.
mkdir -p in/sub
cp "$src/examples/1ubi.pdb" "$src/examples/1ubi.pdb.gz" "$src/examples/ubiquitin_pair.pdb" in/
cp "$src/examples/1ubi.pdb.gz" in/sub/gz.pdb.gz
cp "$src/examples/1ubi.cif" in/sub/cif.cif
gzip -c "$src/examples/1ubi.cif" > in/cifgz.cif.gz
printf 'HETATM    1  O   HOH A   1       0.000   0.000   0.000\n' > in/water.pdb
head -c 5000 "$src/examples/1ubi.pdb.gz" > in/sub/cut.pdb.gz

check() {  # check OUTPUT: the reports and records of the tree above
  local out=$1 entry
  for entry in 1ubi sub/gz sub/cif cifgz; do
    cmp <(zcat "$out/$entry.txt.gz") <(vontral "$src/examples/1ubi.pdb")
  done
  cmp <(zcat "$out/ubiquitin_pair.txt.gz") <(vontral "$src/examples/ubiquitin_pair.pdb")
  for entry in water sub/cut; do
    test ! -e "$out/$entry.txt.gz"
    test "$(head -1 "$out/logs/$entry.log")" = failed
  done
  test "$(head -1 "$out/logs/1ubi.log")" = ok
  diff - "$out/failed.txt" <<END
in/sub/cut.pdb.gz	ERROR: PDB file in/sub/cut.pdb.gz could not be read
in/water.pdb	ERROR: PDB file in/water.pdb contains no residues
END
  test "$(find "$out" -name '*.txt.gz' | wc -l)" -eq 5
}

echo "== locally, on 2 cores"
snakemake -s "$src/workflow/Snakefile" --cores 2 --config input=in output=out >log 2>&1 ||
  { cat log; exit 1; }
grep "7 entries, 5 reports in out, 2 failed" log
check out
snakemake -s "$src/workflow/Snakefile" --cores 2 --config input=in output=out >log 2>&1
grep -q "Nothing to be done" log || { echo "a second run did work again:"; cat log; exit 1; }

echo "== the cutoff is passed on only when set"
dry() { snakemake -s "$src/workflow/Snakefile" --cores 1 -n -p --forceall \
          --config input=in output=dry "$@" 2>&1; }
test "$(dry | grep -c -- '--cutoff')" -eq 0
test "$(dry cutoff=4.5 | grep -c -- "vontral --cutoff 4.5 ")" -eq 7
if refused=$(dry cutoff=near); then echo "cutoff=near was taken"; exit 1; fi
grep -q "cutoff must be a distance" <<<"$refused"

echo "== through the Slurm profile, with a stand-in sbatch"
mkdir bin
cat > bin/sbatch <<'END'
#!/bin/sh
# Runs the job script in the background, as a queue would, and prints an id.
for script; do :; done
nohup sh "$script" >/dev/null 2>&1 &
echo $!
END
chmod +x bin/sbatch
PATH="$scratch/bin:$PATH" snakemake -s "$src/workflow/Snakefile" \
  --profile "$src/workflow/profiles/slurm" --latency-wait 5 \
  --config input=in output=cluster >log 2>&1 || { cat log; exit 1; }
grep -q "Submitted group job" log
check cluster
echo "workflow reports match vontral run directly"
