#!/usr/bin/env bash
# Runs the recipes of the README and of the topic pages in docs/ as written,
# so that the documentation cannot rot. A recipe is the fenced block after a
# line
#   <!-- recipe: needs="cmd ..." check="shell test" -->
# where a need is a command, or python-module for the built Python module.
# It runs from the top of a scratch copy of the repository's examples/,
# scripts/ and workflow/, with the build tree as build/ beside them, the
# built vontral first on PATH and the built Python module on PYTHONPATH;
# then its check must pass.
#
#   tests/docs/recipes.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$(cd "${1:?source directory}" && pwd)
build=$(cd "${2:?build directory}" && pwd)
export PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}"

# png_size FILE WIDTH HEIGHT: FILE is a PNG image of that size.
png_size() {
  python3 - "$@" <<'PY'
import struct, sys
path, width, height = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
head = open(path, "rb").read(24)
assert head[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG file"
assert struct.unpack(">II", head[16:24]) == (width, height), struct.unpack(">II", head[16:24])
PY
}
export -f png_size

failed=0 ran=0 skipped=0
while IFS= read -r -d '' entry; do
  page=${entry%%$'\n'*}
  entry=${entry#*$'\n'}
  header=${entry%%$'\n'*}
  body=${entry#*$'\n'}
  needs=$(sed -n 's/.*needs="\([^"]*\)".*/\1/p' <<<"$header")
  check=$(sed -n 's/.*check="\([^"]*\)".*/\1/p' <<<"$header")
  missing=
  for cmd in $needs; do
    if [ "$cmd" = python-module ]; then
      # Left out of this build on purpose (a sanitizer build, or
      # -DVONTRAL_PYTHON=OFF); a build that wants it and cannot have it
      # fails its own test.
      compgen -G "$build/python/vontral*.so" >/dev/null ||
        { echo "SKIP (the Python module is not built here):"; echo "$body"; skipped=$((skipped + 1));
          continue 2; }
      continue
    fi
    command -v "$cmd" >/dev/null || missing+=" $cmd"
  done
  if [ -n "$missing" ]; then
    if [ -n "${CI:-}" ]; then
      echo "FAIL (missing:$missing):"; echo "$body"; failed=$((failed + 1))
    else
      echo "SKIP (missing:$missing):"; echo "$body"; skipped=$((skipped + 1))
    fi
    continue
  fi
  scratch=$(mktemp -d)
  cp -r "$src/examples" "$src/scripts" "$src/workflow" "$scratch/"
  ln -s "$build" "$scratch/build"  # as a build tree in the source tree
  mkdir "$scratch/docs"
  if (cd "$scratch" && PATH="$build:$PATH" bash -euo pipefail -c "$body" >"$scratch/.out" 2>&1 &&
      PATH="$build:$PATH" bash -euo pipefail -c "$check"); then
    echo "ok ($page): ${body%%$'\n'*}"; ran=$((ran + 1))
  else
    echo "FAIL ($page):"; echo "$body"; cat "$scratch/.out"; failed=$((failed + 1))
  fi
  rm -rf "$scratch"
done < <(cd "$src" && awk '
  FNR == 1 { want = 0; inside = 0 }
  /^<!-- recipe:/ { header = $0; want = 1; next }
  want && /^```/ && !inside { inside = 1; body = ""; next }
  inside && /^```/ { printf "%s\n%s\n%s%c", FILENAME, header, body, 0; inside = 0; want = 0; next }
  inside { body = body $0 "\n" }
' README.md docs/*.md)

echo "$ran recipes passed, $failed failed, $skipped skipped"
[ "$ran" -gt 0 ] && [ "$failed" -eq 0 ]
