#!/usr/bin/env bash
# Fuzz the reader and the report for a bounded time, starting from the seed
# corpus.  New corpus entries go to a scratch folder; a crash or a mismatch
# with the plain reference leaves its input there and fails the run.
#
#   tests/fuzz/run.sh BUILD_DIR SECONDS
set -euo pipefail
build=${1:?build directory configured with -DVONTRAL_FUZZ=ON}
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
mkdir -p "$work/corpus"
echo "fuzzing for ${seconds}s; corpus and findings in $work"
"$build/tests/fuzz_vontral" -max_total_time="$seconds" -max_len=4096 -timeout=20 \
  -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/" \
  "$work/corpus" "$here/corpus"
