#!/usr/bin/env bash
# Runs workflow/Snakefile on a tree of good and broken entries in every
# format, locally and through the Slurm profile, and checks each report
# against vontral run directly, each failure's record and the run's status;
# that a missing vontral stops it at once; that the options reach vontral as
# the arguments they were given; and that each codec gives back vontral's
# bytes.  The Slurm profile runs on a one-node cluster started here
# (tests/docs/slurm.sh) when this runs as root with Slurm installed, and
# otherwise on a stand-in sbatch.
#
#   tests/docs/workflow.sh SOURCE_DIR BUILD_DIR [local|cluster]
#
# "local" runs all but the Slurm profile's part, "cluster" only that part.
set -euo pipefail
trap 'echo "FAILED at line $LINENO: $BASH_COMMAND" >&2' ERR
src=$(cd "${1:?source directory}" && pwd)
build=$(cd "${2:?build directory}" && pwd)
parts=${3:-local cluster}
for cmd in snakemake gzip zstd; do
  if ! command -v "$cmd" >/dev/null; then
    [ -n "${CI:-}" ] && { echo "FAIL: $cmd is not installed"; exit 1; }
    echo "SKIP: $cmd is not installed"; exit 77
  fi
done
source "$src/tests/docs/slurm.sh"
scratch=$(mktemp -d)
cleanup() {
  [ -f "$scratch/slurm/slurm.conf" ] && slurm_stop "$scratch/slurm"
  rm -rf "$scratch"
}
trap cleanup EXIT
# Stopped from outside (a timeout, ^C), it still stops the daemons.
trap 'exit 143' TERM
trap 'exit 130' INT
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

# run OUTPUT [SETTING=VALUE...]: the workflow on in/, its status in $status
# and its messages in OUTPUT.log; bounded, so that a hang fails.
run() {
  local out=$1; shift
  status=0
  timeout 300 snakemake -s "$src/workflow/Snakefile" --cores 2 "${extra[@]}" \
    --config input=in output="$out" "$@" >"$out.log" 2>&1 || status=$?
}
extra=()

check() {  # check OUTPUT [SUFFIX UNPACK]: the reports and records of the tree above
  local out=$1 suffix=${2:-.txt.zst} unpack=${3:-zstd -dc} entry
  for entry in 1ubi sub/gz sub/cif cifgz; do
    cmp <($unpack "$out/$entry$suffix") <(vontral "$src/examples/1ubi.pdb")
  done
  cmp <($unpack "$out/ubiquitin_pair$suffix") <(vontral "$src/examples/ubiquitin_pair.pdb")
  for entry in water sub/cut; do
    test ! -e "$out/$entry$suffix"
    test "$(head -1 "$out/logs/$entry.log")" = failed
  done
  test "$(head -1 "$out/logs/1ubi.log")" = ok
  diff - "$out/failed.txt" <<END
in/sub/cut.pdb.gz	ERROR: PDB file in/sub/cut.pdb.gz could not be read
in/water.pdb	ERROR: PDB file in/water.pdb contains no residues
END
  test "$(find "$out" -type f -not -name '*.log' -not -name failed.txt -not -name all.tsv |
         wc -l)" -eq 5
  # all.tsv: a header, then each report's lines, the entry's name first
  cmp "$out/all.tsv" <(
    printf 'entry\tresidue_1\tresidue_2\tdistance\n'
    for entry in 1ubi cifgz sub/cif sub/gz ubiquitin_pair; do
      $unpack "$out/$entry$suffix" | sed "s|^|$entry |" | tr ' ' '\t'
    done)
}

# table OUTPUT COLUMNS ROWS: pandas reads OUTPUT/all.tsv as it is, with
# these columns (space-separated) and this many rows.
table() {
  /usr/bin/python3 - "$@" <<'END'
import sys
import pandas
path, names, rows = sys.argv[1] + "/all.tsv", sys.argv[2].split(), int(sys.argv[3])
table = pandas.read_csv(path, sep="\t")
assert list(table.columns) == names and len(table) == rows, (list(table.columns), len(table))
assert table["entry"].dtype == object and not table.isna().any().any()
END
}

# failed_run OUTPUT: the run ended with status 1, the count and the list.
failed_run() {
  local log=$1.log
  test "$status" -eq 1 || { cat "$log"; echo "status $status, not 1"; exit 1; }
  grep -q "7 entries, 5 reports in $1, 2 failed" "$log"
  grep -q "2 of 7 entries failed (listed in $1/failed.txt)" "$log"
  grep -q "^failed: in/water.pdb	ERROR: PDB file in/water.pdb contains no residues" "$log"
}

if [[ " $parts " = *" local "* ]]; then
echo "== locally, on 2 cores: failed entries give status 1 and their list (${SECONDS} s)"
run out
failed_run out
check out
table out "entry residue_1 residue_2 distance" $((4 * 2850 + 11476))
grep -q "every report in one table: out/all.tsv" out.log
run out
failed_run out
grep -q "Nothing to be done" out.log || { echo "a second run did work again:"; cat out.log; exit 1; }
run out fail_on_error=false
test "$status" -eq 0 || { cat out.log; exit 1; }
grep -q "7 entries, 5 reports in out, 2 failed" out.log
check out

echo "== each codec gives vontral's bytes back (${SECONDS} s)"
while read -r setting suffix unpack; do
  run "codec-$setting" ${setting//,/ } fail_on_error=false
  test "$status" -eq 0 || { cat "codec-$setting.log"; exit 1; }
  check "codec-$setting" "$suffix" "$unpack"
done <<'END'
compression=zstd,level=19 .txt.zst zstd -dc
compression=gzip          .txt.gz  gzip -dc
compression=gzip,level=1  .txt.gz  gzip -dc
compression=none          .txt     cat
END
# gzip reports are what `gzip -n` makes of vontral's output.
cmp codec-compression=gzip/1ubi.txt.gz <(vontral "$src/examples/1ubi.pdb" | gzip -n)
run bad compression=bzip2
test "$status" -eq 1 && grep -q "compression must be one of zstd, gzip, none, not 'bzip2'" bad.log

echo "== without a vontral to run, it stops at once and says so (${SECONDS} s)"
while read -r path setting message; do
  start=$SECONDS
  status=0
  [ "$setting" = - ] && setting=
  PATH=$path timeout 60 snakemake -s "$src/workflow/Snakefile" --cores 2 \
    --config input=in output=novontral $setting >novontral.log 2>&1 || status=$?
  test "$status" -eq 1 || { cat novontral.log; exit 1; }
  grep -qF "cannot run vontral: $message" novontral.log || { cat novontral.log; exit 1; }
  test ! -e novontral && test $((SECONDS - start)) -lt 30
done <<END
/usr/bin:/bin -                        'vontral' is not an executable program on PATH
$PATH         vontral=$scratch/nothing '$scratch/nothing' is not an executable file
$PATH         vontral=/bin/false       /bin/false --version gave status 1
END
cat > broken <<'END'
#!/bin/sh
exit 0
END
chmod +x broken
PATH=$PATH run novontral vontral=./broken
test "$status" -eq 1 && grep -q "cannot run vontral: $scratch/broken --version did not print vontral's version" novontral.log

echo "== the options reach vontral, each as the argument it was given (${SECONDS} s)"
mkdir bin
cat > bin/vontral <<END
#!/bin/sh
# vontral, recording its arguments one a line: those of the workflow's
# check of its options (on its own file) in checks, the entries' in
# arguments.
for last; do :; done
case "\$1:\$last" in
  --version:*) ;;
  *:$src/workflow/resources/check.pdb) printf '%s\n' "\$@" >> "$scratch/checks" ;;
  *) printf '%s\n' "\$@" >> "$scratch/arguments" ;;
esac
exec "$build/vontral" "\$@"
END
chmod +x bin/vontral
mkdir one && cp "$src/examples/1ubi.pdb" one/
opts() {
  rm -f arguments checks
  status=0
  timeout 300 snakemake -s "$src/workflow/Snakefile" --cores 2 \
    --config input=one output="$1" vontral="$scratch/bin/vontral" "${@:2}" >"$1.log" 2>&1 || status=$?
}
opts options model=1 by_chain=true cutoff=4.5 threads=2 "extra_options=--cutoff '4' -m1"
test "$status" -eq 0 || { cat options.log; exit 1; }
diff - arguments <<END
--model
1
--by-chain
--cutoff
4.5
--cutoff
4
-m1
--threads
2
--
one/1ubi.pdb
END
cmp <(zstd -dc options/1ubi.txt.zst) <(vontral --by-chain -m 1 -c 4 "$src/examples/1ubi.pdb")
# Shell syntax in a setting is an argument like any other, never run: here
# chain names, which the entry's job gets as they are (and has none of).
opts hostile "extra_options=--chains '\$(touch pwned); \`touch pwned\`' --chains '>pwned' --chains=\"a b\""
test "$status" -eq 1
test ! -e pwned
diff - arguments <<'END'
--chains
$(touch pwned); `touch pwned`
--chains
>pwned
--chains=a b
--threads
1
--
one/1ubi.pdb
END
grep -qF 'ERROR: PDB file one/1ubi.pdb contains no residues' hostile/failed.txt
# and taken for the file name, it stops the run at the check of the options
opts hostile2 "extra_options='\$(touch pwned); \`touch pwned\`' '>pwned' \"a b\""
test "$status" -eq 1 && test ! -e pwned && test ! -e arguments
grep -qF 'ERROR: PDB file $(touch pwned); `touch pwned` does not exist' hostile2.log
head -3 checks | diff - <(printf '%s\n' '$(touch pwned); `touch pwned`' '>pwned' 'a b')
for setting in model=0 cutoff=near threads=none by_chain=maybe "extra_options='open"; do
  opts refused "$setting"
  test "$status" -eq 1 && grep -Eq "must be|No closing quotation" refused.log ||
    { echo "$setting was taken:"; cat refused.log; exit 1; }
done

echo "== options vontral refuses stop the run once, before any entry (${SECONDS} s)"
cp "$src/examples/1ubi.pdb" one/2.pdb
cp "$src/examples/1ubi.pdb" one/3.pdb
while IFS='|' read -r options message; do
  rm -rf refused
  opts refused "extra_options=$options"
  test "$status" -eq 1 || { cat refused.log; exit 1; }
  grep -qxF "the settings give vontral options it refuses ($options --threads 1): $message" \
    refused.log || { cat refused.log; exit 1; }
  test "$(grep -c ERROR refused.log)" -eq 1 && test ! -e refused && test ! -e arguments
  test "$(tail -1 checks)" = "$src/workflow/resources/check.pdb"
done <<'END'
--cutofff 4.5|ERROR: Unknown option --cutofff
--cutoff 4,5|ERROR: Option --cutoff takes a distance in angstrom, not '4,5'
--frequencies|ERROR: Option --frequencies needs --cutoff
-m1 stray|ERROR: PDB file stray does not exist
--box 10,10,10 --cutoff 6|ERROR: cutoff 6 is more than half the box's shortest height (10): a pair could be that close through two images
END
# What only an entry can tell (whether it has model 7, a cell wide enough
# for the cutoff) is left to each entry.
for options in "--model 7" "--periodic --cutoff 30"; do
  opts refused "extra_options=$options"
  test "$status" -eq 1 && test "$(wc -l < refused/failed.txt)" -eq 3 ||
    { cat refused.log; exit 1; }
done
grep -qF "ERROR: cutoff 30 is more than half the box's shortest height (28.95)" refused/failed.txt
table refused "entry residue_1 residue_2 distance" 0

echo "== the table names the columns that the options give (${SECONDS} s)"
while IFS='|' read -r columns rows settings; do
  eval "opts columns $settings"
  test "$status" -eq 0 || { cat columns.log; exit 1; }
  table columns "entry $columns" "$rows"
done <<'END'
residue_1 residue_2 distance atom_1 atom_2|8550|by_chain=true "extra_options=--closest-atoms"
model residue_1 residue_2 distance|8550|"extra_options=--each-model"
model residue_1 residue_2 distance atom_1 atom_2|8550|"extra_options=--each-model --closest-atoms"
residue_1 residue_2 count fraction smallest|0|cutoff=1 "extra_options=--frequencies"
model residue_1 residue_2 distance|0|cutoff=1 "extra_options=--each-model"
residue_1 residue_2 distance|981|by_chain=true cutoff=4.5 "extra_options=--residue-names"
END
test "$(sed -n 2p columns/all.tsv)" = "$(printf '1ubi\tA:1:MET\tA:2:GLN\t1.303971')"
opts notable table=false
test "$status" -eq 0 && test ! -e notable/all.tsv && test -e notable/failed.txt

fi

if [[ " $parts " = *" cluster "* ]]; then
mkdir -p bin
echo "== through the Slurm profile (${SECONDS} s)"
if slurm_can_start; then
  echo "on a one-node Slurm cluster started here"
  slurm_start "$scratch/slurm"
else
  if [ -n "${CI:-}" ] && [ "$(id -u)" = 0 ] && ! { PATH=$PATH:/usr/sbin command -v slurmd && PATH=$PATH:/usr/sbin command -v munged; } >/dev/null; then
    echo "FAIL: Slurm is not installed"; exit 1
  fi
  echo "with a stand-in sbatch (Slurm needs root, slurmctld, slurmd, munge and cgroups)"
  cat > bin/sbatch <<'END'
#!/bin/sh
# Runs the job script in the background, as a queue would, and prints an id.
for script; do :; done
nohup sh "$script" >/dev/null 2>&1 &
echo $!
END
  chmod +x bin/sbatch
  export PATH="$scratch/bin:$PATH"
fi
extra=(--profile "$src/workflow/profiles/slurm" --latency-wait 10)
run cluster
grep -q "Submitted group job" cluster.log || { cat cluster.log; exit 1; }
failed_run cluster
check cluster
if [ -n "${SLURM_CONF:-}" ]; then
  # The jobs ran on the cluster: Slurm wrote their logs.
  compgen -G ".snakemake/slurm-*.log" >/dev/null
fi
fi
echo "workflow reports match vontral run directly"
