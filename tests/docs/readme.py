#!/usr/bin/env python3
"""Checks the README and the topic pages under docs/ as a reader meets them.

- The README's usage table names every option of `vontral --help`, and
  names no option the program lacks.
- Every table renders as one: a blank line before it, a delimiter row
  second, every row starting and ending with `|` and holding as many cells
  as the header (a row cut off from its table renders as paragraph text).
- Every relative link `](path)` names a file that exists, and every
  `#anchor` a heading of its page (as GitHub makes anchors of headings).
- Every example session (a fenced block whose first line is `$ COMMAND`)
  prints what it shows, run from the top of the source tree with the built
  program first on PATH.
- No page speaks of the project's intentions instead of what it does.
- The set-up markers stand once each, on their blocks, and each recipe's
  marker on its block (tests/docs/setup.sh and recipes.sh read them).

    tests/docs/readme.py SOURCE_DIR VONTRAL_PROGRAM
"""
import os
import re
import subprocess
import sys

src = os.path.abspath(sys.argv[1])
program = os.path.abspath(sys.argv[2])
pages = ["README.md"] + sorted(
    os.path.join("docs", name) for name in os.listdir(os.path.join(src, "docs")) if name.endswith(".md"))
failures = []


def fail(page, line, what):
    failures.append("%s:%d: %s" % (page, line, what))


def read(page):
    with open(os.path.join(src, page), encoding="utf-8") as f:
        return f.read().split("\n")


def prose(lines):
    """(number, line) of the lines outside fenced code blocks."""
    fenced = False
    for number, line in enumerate(lines, 1):
        if line.lstrip().startswith("```"):
            fenced = not fenced
            continue
        if not fenced:
            yield number, line


def fenced_blocks(lines):
    """(number of the first line, info string, lines) of each fenced block."""
    block = None
    for number, line in enumerate(lines, 1):
        stripped = line.lstrip()
        if block is None and stripped.startswith("```"):
            block = (number + 1, stripped[3:].strip(), [])
        elif block is not None and stripped.startswith("```"):
            yield block
            block = None
        elif block is not None:
            block[2].append(line)


def cells(row):
    """The cells of a table row; `\\|` is a pipe inside a cell (also in code)."""
    return re.split(r"(?<!\\)\|", row.strip())[1:-1]


def slug(heading):
    """The anchor GitHub gives a heading."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def anchors(lines):
    seen = {}
    for _, line in prose(lines):
        match = re.match(r"#{1,6} (.*)", line)
        if match:
            base = slug(match.group(1))
            count = seen.get(base, 0)
            seen[base] = count + 1
            yield base if count == 0 else "%s-%d" % (base, count)


# Every option of the help in the README's usage table, and only those.
help_text = subprocess.run([program, "--help"], capture_output=True, text=True, check=True).stdout
options = set()
for line in help_text.split("\n"):
    match = re.match(r"\s+(?:(-[A-Za-z]), )?(--[a-z][a-z0-9-]*)", line)
    if match:
        options.update(o for o in match.groups() if o)
readme = read("README.md")
start = readme.index("## Usage")
end = next(i for i in range(start + 1, len(readme)) if readme[i].startswith("## "))
usage_rows = [line for line in readme[start:end] if line.startswith("| `")]
named = set()
for row in usage_rows:
    named.update(re.findall(r"`(--?[A-Za-z][a-z0-9-]*)", cells(row)[0]))
for option in sorted(options - named):
    fail("README.md", start + 1, "the usage table lacks %s of vontral --help" % option)
for option in sorted(named - options):
    fail("README.md", start + 1, "the usage table names %s, which vontral --help does not" % option)
if len(options) < 6:
    fail("README.md", start + 1, "vontral --help gave no options: %r" % help_text[:200])

# The set-up commands that tests/docs/setup.sh runs: each marker once, on
# the README's fenced block; and each recipe's marker on its block.
for name in ("build", "test"):
    marker = "<!-- setup: %s -->" % name
    at = [i for i, line in enumerate(readme) if line == marker]
    if len(at) != 1 or not readme[at[0] + 1].startswith("```sh"):
        fail("README.md", (at or [0])[0] + 1, "%s once, right before its ```sh block" % marker)

page_anchors = {page: set(anchors(read(page))) for page in pages}
for page in pages:
    lines = read(page)
    for number, line in enumerate(lines, 1):
        if line.startswith("<!-- recipe:") and not (number < len(lines) and lines[number].startswith("```")):
            fail(page, number, "a recipe whose fenced block does not follow on the next line")
        if line.startswith("<!-- setup:") and page != "README.md":
            fail(page, number, "a set-up command outside the README, which tests/docs/setup.sh does not read")
    # Tables.
    previous = ""
    header = None
    for number, line in prose(lines):
        if line.startswith("|"):
            if header is None:
                if previous.strip():
                    fail(page, number, "a table row after text, without a blank line: it renders as text")
                header = (number, len(cells(line)))
            elif number == header[0] + 1:
                if not re.fullmatch(r"\|(\s*:?-+:?\s*\|)+", line.strip()):
                    fail(page, number, "the second row of a table is not its delimiter row (|---|)")
            if not line.rstrip().endswith("|"):
                fail(page, number, "a table row that does not end with |")
            if len(cells(line)) != header[1]:
                fail(page, number, "a row of %d cells in a table of %d" % (len(cells(line)), header[1]))
        else:
            header = None
        previous = line
    # Links.
    for number, line in prose(lines):
        for target in re.findall(r"\]\(([^)\s]+)\)", re.sub(r"`[^`]*`", "", line)):
            if re.match(r"[a-z]+:", target):
                continue
            path, _, anchor = target.partition("#")
            linked = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
            if not os.path.exists(os.path.join(src, linked)):
                fail(page, number, "a link to %s, which does not exist" % target)
            elif anchor and linked.endswith(".md") and anchor not in page_anchors.get(
                    linked, set(anchors(read(linked)))):
                fail(page, number, "a link to %s, whose page has no heading #%s" % (target, anchor))
    # Intentions, not descriptions.
    for number, line in prose(lines):
        word = re.search(r"\b(goals?|TODO|FIXME|we plan|not yet)\b", line, re.IGNORECASE)
        if word:
            fail(page, number, "'%s': say what the project does, not what it means to do" % word.group(1))
    # Example sessions.
    env = dict(os.environ, PATH=os.path.dirname(program) + os.pathsep + os.environ.get("PATH", ""))
    for number, info, block in fenced_blocks(lines):
        if info or not block or not block[0].startswith("$ "):
            continue
        sessions = []
        for offset, line in enumerate(block):
            if line.startswith("$ "):
                sessions.append((number + offset, line[2:], []))
            else:
                sessions[-1][2].append(line)
        for at, command, shown in sessions:
            run = subprocess.run(["bash", "-c", command], cwd=src, env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True)
            if run.stdout != "".join(line + "\n" for line in shown):
                fail(page, at, "`%s` prints\n%s" % (command, run.stdout))

for failure in failures:
    print(failure)
print("%d pages checked, %d faults" % (len(pages), len(failures)))
sys.exit(1 if failures else 0)
