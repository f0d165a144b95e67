#!/usr/bin/env bash
# Runs the README's two set-up commands as a newcomer runs them: clones the
# repository into a new folder and runs there, as written and in order, the
# fenced block after `<!-- setup: build -->` (install the build's packages,
# build, run the example) and the one after `<!-- setup: test -->` (install
# the tests' packages, build, run every test).  The example must print its
# report and every test must pass.  The README is the only source of the
# commands.
#
#   tests/docs/setup.sh REPOSITORY CLONE_DIR
set -euo pipefail
repo=${1:?repository to clone}
clone=${2:?folder to clone into (new)}
[ ! -e "$clone" ] || { echo "$clone exists already"; exit 1; }
git clone -q "$repo" "$clone"
cd "$clone"

declare -A block=()
while IFS= read -r -d '' entry; do
  block[${entry%%$'\n'*}]=${entry#*$'\n'}
done < <(awk '
  /^<!-- setup: [a-z]+ -->$/ { name = $3; next }
  name && /^```/ && !inside { inside = 1; body = ""; next }
  inside && /^```/ { printf "%s\n%s%c", name, body, 0; inside = 0; name = ""; next }
  inside { body = body $0 "\n" }
' README.md)
[ "${#block[@]}" -eq 2 ] && [ -n "${block[build]:-}" ] && [ -n "${block[test]:-}" ] ||
  { echo "the README has no setup blocks build and test (found: ${!block[*]})"; exit 1; }

for name in build test; do
  echo "== the README's $name command, in a clean clone ($clone)"
  echo "${block[$name]}"
  start=$SECONDS
  if ! timeout 3000 bash -euo pipefail -c "${block[$name]}" >"$clone/.setup-$name.log" 2>&1; then
    tail -150 "$clone/.setup-$name.log"; echo "FAIL: the README's $name command"; exit 1
  fi
  echo "done in $((SECONDS - start)) s"
done
# The first command ended with the example's report, the second with every
# test passed.
expected=$(build/vontral examples/1ubi.pdb)
test "$(tail -n "$(wc -l <<<"$expected")" .setup-build.log)" = "$expected" ||
  { tail -20 .setup-build.log; echo "FAIL: the build command did not print the example's report"; exit 1; }
grep -E "^100% tests passed, 0 tests failed out of [0-9]+" .setup-test.log
grep -qE "^[[:space:]]*Start +[0-9]+: workflow_cluster" .setup-test.log
echo "the README's set-up commands work from a clean clone"
