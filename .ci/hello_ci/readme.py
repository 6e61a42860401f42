"""Runs every shell block of the README as written, as a newcomer would
paste them: each block in a fresh clone of the commit, its lines one after
another. Each line must succeed, and make every file that its comment
names (a comment whose items start with a path: "# build/x.zip,
...-tests.zip", where "..." is the path before it less its extension); the
Quick start's first block must end by greeting and leave cctv/abc. A block
that the README marks <!-- not run: WHY --> on the line before it is not
run, and is named with why. It reads the README of the commit it clones,
not the working tree's.

    .ci/check-readme [REPOSITORY] [--block=N] [--taken=LINE]...

--block runs one block alone; --taken names a line that another step of
.ci/run runs as written, which is then not run twice.
"""

import argparse
import dataclasses
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path


# What the tests expect the program to greet with.
GREETING = (Path(__file__).resolve().parent.parent.parent / "tests" / "greeting.txt").read_text().splitlines()[0]


@dataclasses.dataclass
class Block:
    """One ```sh block: its number, its lines, and whether it is run."""

    number: int
    lines: list[str]
    heading: str = ""
    quick: bool = False
    skip: str = ""


def committed_readme(top: Path) -> str:
    said = subprocess.run(["git", "-C", str(top), "show", "HEAD:README.md"], capture_output=True, text=True)
    if said.returncode != 0:
        raise SystemExit(f"readme: {top} has no README.md in its HEAD")
    return said.stdout


def blocks(text: str) -> list[Block]:
    found: list[Block] = []
    heading, why, current, quick_taken = "", "", None, False
    for line in text.splitlines():
        if current is not None:
            if line == "```":
                found.append(current)
                current = None
            elif line.strip():
                current.lines.append(line)
            continue
        if line.startswith("## ") or line.startswith("### "):
            heading = line.lstrip("# ")
        marked = re.fullmatch(r"<!-- not run: (.*) -->", line)
        if marked:
            why = marked.group(1)
            continue
        if line == "```sh":
            current = Block(len(found) + 1, [], heading, skip=why)
            if not why and heading == "Quick start" and not quick_taken:
                current.quick = quick_taken = True
            why = ""
        elif line.strip():
            why = ""
    return found


def command_of(line: str) -> str:
    """A line without its comment."""
    return re.sub(r"\s+#.*$", "", line).strip()


def made_paths(line: str) -> list[str]:
    """Every path that a line's comment names."""
    comment = re.search(r"\s#\s*(.*)$", line)
    if not comment:
        return []
    paths: list[str] = []
    for item in comment.group(1).split(", "):
        word = item.split()[0] if item.split() else ""
        if word.startswith("...") and paths:
            paths.append(abbreviated(paths[-1], word[3:]))
        elif "/" in word:
            paths.append(word)
    return paths


def abbreviated(before: str, rest: str) -> str:
    """The path that "...REST" names after BEFORE: BEFORE less the extension
    that REST ends with too, then REST."""
    name_at = before.rfind("/") + 1
    for at in range(name_at, len(before)):
        if before[at] == "." and rest.endswith(before[at:]):
            return before[:at] + rest
    return before + rest


def run_line(line: str, clone: Path, out: Path) -> int:
    """Runs one line in clone, saying every 15 s that it goes on."""
    with open(out, "wb") as f:
        proc = subprocess.Popen(["bash", "-c", line], cwd=clone, stdin=subprocess.DEVNULL, stdout=f,
                                stderr=subprocess.STDOUT)
        began = time.monotonic()
        while True:
            try:
                return proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                print(f"readme: {line}: still at it after {time.monotonic() - began:.0f} s", flush=True)


def run_block(top: Path, block: Block, taken: set[str], scratch: Path) -> str:
    """What is wrong with one block, run in a fresh clone in scratch, or ""."""
    clone = Path(tempfile.mkdtemp(prefix=f"block-{block.number}-", dir=scratch)) / "hello"
    if subprocess.run(["git", "-c", "advice.detachedHead=false", "clone", "-q", str(top), str(clone)]).returncode != 0:
        return f"could not clone {top}"
    out = clone.parent / "out"
    for line in block.lines:
        if command_of(line) in taken:
            print(f"readme: {line}: run as written by .ci/run's own step, not again")
            continue
        print(f"readme: in a fresh clone, {clone}: {line}", flush=True)
        code = run_line(line, clone, out)
        said = out.read_text(errors="replace").splitlines()
        if code != 0:
            print("\n".join(said[-20:]))
            return f"exited {code}: {line}"
        for path in made_paths(line):
            if not (clone / path).exists():
                return f"made no {path}: {line}"
            print(f"readme: it made {path}")
    if block.quick:
        last = said[-1] if said else ""
        if last != GREETING:
            return f"the Quick start did not end by greeting: {last!r}"
        if not (clone / "cctv" / "abc").is_dir():
            return "the Quick start left no cctv/abc in the clone"
    return ""


def parse(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog=".ci/check-readme", description=__doc__.split("\n\n")[0])
    parser.add_argument("repository", nargs="?", type=Path, default=Path.cwd())
    parser.add_argument("--block", type=int, help="run block N alone")
    parser.add_argument("--taken", action="append", default=[], metavar="LINE",
                        help="a line that another step runs as written, not run again")
    args = parser.parse_args(argv)
    args.taken = {command_of(line) for line in args.taken}
    return args


def main(argv: list[str]) -> int:
    args = parse(argv)
    top, only, taken = args.repository, args.block, args.taken
    found = blocks(committed_readme(top))
    with tempfile.TemporaryDirectory(prefix="readme-") as scratch:
        problems = check(top, found, only, taken, Path(scratch))
    for problem in problems:
        print(f"readme: {problem}", file=sys.stderr)
    if not problems:
        print("readme: every command ran as written")
    return 1 if problems else 0


def check(top: Path, found: list[Block], only: int | None, taken: set[str], scratch: Path) -> list[str]:
    """What is wrong with the README's blocks, or only with block only."""
    problems = []
    if not found:
        problems.append("the README has no sh block")
    if not any(b.quick for b in found):
        problems.append("the README has no sh block under ## Quick start")
    for block in found:
        if only is not None and block.number != only:
            continue
        if block.skip:
            print(f"readme: not run, {block.skip}: {block.lines[0] if block.lines else ''}")
            continue
        wrong = run_block(top, block, taken, scratch)
        if wrong:
            what = "the Quick start" if block.quick else f"block {block.number}, which begins {block.lines[0]},"
            problems.append(f"{what} failed: {wrong}")
    if only is not None and not any(b.number == only for b in found):
        problems.append(f"the README has no block {only}")
    return problems
