"""Builds the committed tree in two clones at different paths, side by
side, the second by the ordinary user where root runs this within .ci/run,
and checks that what ships comes out byte for byte the same in each: each
program as built and as installed stripped, and every package, the tests
ZIP too, entries' owners and times and all; where a file differs,
diffoscope says how. With --compare, only compares two such clones already
built; with --repository, builds that repository's HEAD in place of this
tree's.

    .ci/check-reproducible [--repository DIR] [PRESET...]   # default: native windows
    .ci/check-reproducible --compare A B [PRESET...]
"""

import argparse
import filecmp
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from hello_ci import user

TOP = Path(__file__).resolve().parent.parent.parent
SHIPPED = ["hello", "hello.exe", "installed/bin/hello", "installed/hello.exe"]
# Clones the bundle and builds, installs and packs each preset there; as
# the ordinary user, after holding itself to the run's conditions.
BUILD = r"""
set -euo pipefail
bundle=$1 clone=$2 check=$3
shift 3
git -c advice.detachedHead=false clone -q "$bundle" "$clone"
cd "$clone"
[ "$check" = no ] || /usr/bin/python3 .ci/hello_ci/conditions.py
for preset in "$@"; do
  echo "reproducible: $preset in $clone, as uid $(id -u): configuring, building, installing, packing"
  # What ships, and not the tests' own programs, which no package holds:
  # CPack then builds nothing more.
  cmake --preset "$preset" -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
  targets=(hello)
  [ "$preset" != windows ] || targets+=(blackbox line_probe)
  cmake --build --preset "$preset" --target "${targets[@]}" >/dev/null
  cmake --install "build/$preset" --strip --component program --prefix "build/$preset/installed" >/dev/null
  cpack --preset "$preset" >/dev/null
done
"""


def shipped(build: Path) -> list[str]:
    names = [n for n in SHIPPED if (build / n).exists()]
    return names + sorted(p.name for p in [*build.glob("hello-*.tar.gz"), *build.glob("hello-*.zip")])


def same(a: Path, b: Path, presets: list[str]) -> list[str]:
    """What ships from each preset's build in clone a but differs in b's."""
    problems = []
    for preset in presets:
        names = shipped(a / "build" / preset)
        if not names:
            problems.append(f"{preset} made nothing to compare")
        for name in names:
            mine, theirs = a / "build" / preset / name, b / "build" / preset / name
            if not theirs.exists():
                problems.append(f"NOT reproducible: build/{preset}/{name}, which {b} lacks")
            elif filecmp.cmp(mine, theirs, shallow=False):
                print(f"reproducible: build/{preset}/{name} ({hashlib.sha256(mine.read_bytes()).hexdigest()[:16]})")
            else:
                problems.append(f"NOT reproducible: build/{preset}/{name}")
                why_they_differ(mine, theirs)
    return problems


def why_they_differ(mine: Path, theirs: Path, lines: int = 60) -> None:
    """diffoscope's account of two files that differ, its first lines."""
    if not shutil.which("diffoscope"):
        print("reproducible: no diffoscope here (Debian: diffoscope-minimal) to say how they differ")
        return
    said = subprocess.run(["diffoscope", "--no-progress", "--text", "-", "--max-report-size", "200000",
                           str(mine), str(theirs)], capture_output=True, text=True, errors="replace")
    shown = said.stdout.splitlines()
    print(f"reproducible: how {mine.name} differs, as diffoscope says it (status {said.returncode}):")
    for line in shown[:lines]:
        print(f"  {line[:150]}")
    if len(shown) > lines:
        print(f"  ... {len(shown) - lines} lines more")


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(prog=".ci/check-reproducible", description=__doc__.split("\n\n")[0])
    parser.add_argument("--compare", nargs=2, type=Path, metavar=("A", "B"), help="only compare two clones built")
    parser.add_argument("--repository", type=Path, default=TOP, metavar="DIR")
    parser.add_argument("presets", nargs="*", metavar="PRESET")
    args = parser.parse_args(argv)
    presets = args.presets or ["native", "windows"]
    if args.compare:
        problems = same(*args.compare, presets)
    else:
        problems = build_both(args.repository, presets)
    for problem in problems:
        print(f"reproducible: {problem}", file=sys.stderr)
    return 1 if problems else 0


def build_both(repository: Path, presets: list[str]) -> list[str]:
    problems: list[str] = []
    # Side by side, each build at half the step's jobs, the user's too.
    jobs = re.search(r"-j(\d+)", os.environ.get("MAKEFLAGS", ""))
    os.environ["MAKEFLAGS"] = f"-j{max(1, int(jobs.group(1)) // 2) if jobs else 2}"
    scratch = Path(tempfile.mkdtemp(prefix="reproducible-"))
    other = ""
    try:
        scratch.chmod(0o755)
        bundle = scratch / "hello.bundle"
        subprocess.run(["git", "bundle", "create", "-q", str(bundle), "HEAD"], cwd=repository, check=True)
        bundle.chmod(0o644)
        first = ["env", f"HOME={scratch / 'a'}"], scratch / "a" / "hello"
        if os.geteuid() == 0 and os.environ.get("HELLO_CI_USER_FOLDER"):
            as_other = user.as_other()
            other = subprocess.run([*as_other, "mktemp", "-d",
                                    f"{os.environ['HELLO_CI_USER_FOLDER']}/hello-reproducible-XXXXXXXX"],
                                   capture_output=True, text=True, check=True).stdout.strip()
            subprocess.run([*as_other, "mkdir", f"{other}/tmp"], check=True)
            second = [*as_other, "env", "-i", *user.kept_env(), f"TMPDIR={other}/tmp", f"HOME={other}"], \
                Path(other) / "elsewhere" / "b" / "hello"
            print(f"reproducible: the first clone built by uid 0, the second by uid {user.other_uid()}, side by side")
        else:
            second = ["env"], scratch / "other" / "elsewhere" / "b" / "hello"
            print(f"reproducible: both clones built by uid {os.getuid()}, side by side: only root, within"
                  " .ci/run, builds as another")
        builds = [subprocess.Popen([*prefix, "bash", "-c", BUILD, "-", str(bundle), str(clone), check, *presets])
                  for (prefix, clone), check in ((first, "no"), (second, "yes" if other else "no"))]
        codes = [b.wait() for b in builds]
        if any(codes):
            problems.append(f"a clone did not build: statuses {codes}")
        else:
            problems += same(first[1], second[1], presets)
    finally:
        if other and not user.remove_other(other):
            problems.append(f"uid {user.other_uid()} could not remove {other}")
        subprocess.run(["rm", "-rf", str(scratch)])
    return problems
