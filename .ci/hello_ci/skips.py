"""Holds each preset's last test run, as ctest itself recorded it (the JUnit
file that the test presets write), to the written list of what skips,
tests/blackbox/skips.txt, taking the list's lines for the user who ran it.
Fails when:
 - the run left out a test that ctest -N lists, as a run of one row does;
 - a test failed, or passed yet printed a FAIL line of its own or a SKIP line;
 - a test skipped that the list does not name, or for another reason;
 - a test that the list names did not skip;
 - given an ordinary user's runs too, a test that the list does not skip
   for all passed in neither user's run of a preset, or a preset has no run
   of the user's;
 - a line of the list names a test that a preset given should have and
   lacks (a row renamed, or gone, or a suite named after the system's
   suite that registers no test), or a suite that no preset has at all (a
   misspelt one).
Prints each skip.

    .ci/check-skips [--builds=DIR] [--user-builds=DIR] [--list=FILE] [PRESET...]

With no PRESET, it takes every preset that .ci/run runs. A preset's run is
DIR/PRESET/junit.xml (DIR: build), made by the user who runs this; with
--user-builds, USERDIR/PRESET/junit.xml is an ordinary user's run of it.
What ctest -N lists is asked of that build tree; where DIR/PRESET is no
build tree, its tests.txt names them, one a line, as an ordinary user's run
and the harness's tests hand over.
"""

import argparse
import dataclasses
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

from hello_ci.steps import PRESETS

TOP = Path(__file__).resolve().parent.parent.parent
SKIP_LINE = re.compile(r"^SKIP(?: [A-Za-z0-9]+)?: (.*)$")


@dataclasses.dataclass
class Verdict:
    """One test of a run, as ctest recorded it."""

    name: str
    verdict: str  # passed, failed, skipped or notrun
    reason: str  # the first SKIP line's reason, or ""
    failed_line: str  # a FAIL line of the test's own, or ""


def read_junit(path: Path) -> list[Verdict]:
    found = []
    for case in ET.parse(path).getroot().iter("testcase"):
        name = case.get("name", "")
        status = case.get("status", "")
        out = (case.findtext("system-out") or "").splitlines()
        out = [line.rstrip("\r") for line in out]
        reason = next((m.group(1) for m in map(SKIP_LINE.match, out) if m), "")
        row = name.split(".", 1)[-1]
        failed_line = next((line for line in out
                            if line.startswith(f"FAIL {row}:") or line.startswith("[  FAILED  ]")), "")
        if status == "run":
            verdict = "passed"
        elif status == "fail":
            verdict = "failed"
        elif case.find("skipped") is not None:
            verdict = "skipped"
        else:
            verdict = "notrun"
        found.append(Verdict(name, verdict, reason, failed_line))
    return found


@dataclasses.dataclass
class Entry:
    name: str
    whom: str
    reason: str


def read_list(path: Path) -> list[Entry]:
    entries = []
    for line in path.read_text().splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        parts = line.split(None, 2)
        if len(parts) < 3:
            raise ValueError(f"{path}: a line without name, whom and why: {line}")
        if parts[1] not in ("all", "root", "user"):
            raise ValueError(f"{path}: {parts[0]}: for whom? {parts[1]}")
        entries.append(Entry(*parts))
    return entries


def known_suites() -> dict[str, str]:
    """Every suite that some preset registers, each with the system's suite
    of rows that it is named after (${suite}_as_win10.ROW): a preset that
    has that one builds for the system that the other is for."""
    text = (TOP / "tests" / "CMakeLists.txt").read_text()
    suites = set(re.findall(r"set\(suite (\w+)\)", text))
    suffixes = set(re.findall(r"NAME \$\{suite\}(\w*)\.", text))
    return {suite + suffix: suite for suite in suites for suffix in suffixes | {""}}


def listed_tests(build: Path) -> list[str] | None:
    if (build / "CTestTestfile.cmake").is_file():
        said = subprocess.run(["ctest", "--test-dir", str(build), "-N"], capture_output=True, text=True,
                              env=dict(os.environ, LC_ALL="C"))
        return [m.group(1) for m in re.finditer(r"^ *Test *#\d+: (\S+)", said.stdout, re.M)]
    if (build / "tests.txt").is_file():
        return [line for line in (build / "tests.txt").read_text().splitlines() if line]
    return None


class Check:
    """The findings of one check-skips run."""

    def __init__(self, entries: list[Entry]):
        self.entries = entries
        self.problems: list[str] = []
        self.every: set[str] = set()

    def fail(self, text: str) -> None:
        self.problems.append(text)

    def run(self, who: str, build: Path, label: str) -> set[str] | None:
        """Holds one run to the list's lines for who; the tests that passed."""
        junit = build / "junit.xml"
        if not junit.is_file():
            self.fail(f"{label} has not been tested (no {junit})")
            return None
        results = read_junit(junit)
        listed = listed_tests(build)
        if listed is None:
            self.fail(f"{build} is no build tree, and names its tests in no tests.txt")
            return None
        self.every.update(listed)
        ran = {r.name for r in results}
        left = sorted(set(listed) - ran)
        if left:
            self.fail(f"{label}: its last run left out {len(left)} of the tests that ctest -N lists:"
                      f" {' '.join(left[:3])}...")
        for r in results:
            if r.verdict == "failed":
                self.fail(f"{label}: {r.name} failed")
            elif r.verdict == "passed" and r.reason:
                self.fail(f"{label}: {r.name} passed, yet printed SKIP: {r.reason}")
            elif r.verdict == "passed" and r.failed_line:
                self.fail(f"{label}: {r.name} passed, yet printed {r.failed_line}")
            elif r.verdict == "notrun":
                self.fail(f"{label}: {r.name} did not run")
        got = {r.name: r.reason or "(no SKIP line)" for r in results if r.verdict == "skipped"}
        for name, reason in sorted(got.items()):
            print(f"skips: {label}: {name}: {reason}")
        want = {e.name: e.reason for e in self.entries if e.whom in ("all", who) and e.name in ran}
        if got != want:
            lines = [f"  listed, did not skip so: {n}: {want[n]}" for n in sorted(want) if got.get(n) != want[n]]
            lines += [f"  skipped, not so listed: {n}: {got[n]}" for n in sorted(got) if want.get(n) != got[n]]
            self.fail(f"{label}: what skipped is not what the list says for {who}\n" + "\n".join(lines))
        else:
            print(f"skips: {label}: {len(got)} tests skipped, as listed for {who}")
        return {r.name for r in results if r.verdict == "passed"}

    def lines_name_tests(self, list_path: Path) -> None:
        """Each line names a test that is there, where a preset given builds
        for the system that its suite is for."""
        suites_here = {n.split(".", 1)[0] for n in self.every}
        known = known_suites()
        for e in self.entries:
            suite = e.name.split(".", 1)[0]
            if suite not in known and suite not in suites_here:
                self.fail(f"{list_path} names {e.name}, whose suite {suite} no preset has")
            elif (suite in suites_here or known.get(suite) in suites_here) and e.name not in self.every:
                self.fail(f"{list_path} names {e.name}, which no preset given has")


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(prog=".ci/check-skips", description=__doc__.split("\n\n")[0])
    parser.add_argument("--builds", default="build", metavar="DIR")
    parser.add_argument("--user-builds", default="", metavar="DIR")
    parser.add_argument("--list", default=str(TOP / "tests/blackbox/skips.txt"), metavar="FILE")
    parser.add_argument("presets", nargs="*", metavar="PRESET")
    args = parser.parse_args(argv)
    options = {"builds": args.builds, "user-builds": args.user_builds, "list": args.list}
    presets = args.presets or list(PRESETS)
    list_path = Path(options["list"])
    try:
        check = Check(read_list(list_path))
    except (OSError, ValueError) as e:
        print(f"skips: {e}", file=sys.stderr)
        return 1
    own = "root" if os.geteuid() == 0 else "user"
    for_all = {e.name for e in check.entries if e.whom == "all"}
    for preset in presets:
        passed = check.run(own, Path(options["builds"]) / preset, preset)
        if not options["user-builds"]:
            continue
        user_build = Path(options["user-builds"]) / preset
        if not user_build.exists():
            check.fail(f"{preset} has no run of the ordinary user's in {options['user-builds']}")
            continue
        user_passed = check.run("user", user_build, f"{preset}, user's run")
        if passed is None or user_passed is None:
            continue
        every = set(listed_tests(Path(options["builds"]) / preset) or ())
        unpassed = sorted(every - passed - user_passed - for_all)
        if unpassed:
            check.fail(f"{preset}: passed in neither user's run:\n" + "\n".join(f"  {n}" for n in unpassed))
        else:
            print(f"skips: {preset}: every test that some user can run passed in root's run or the user's")
    check.lines_name_tests(list_path)
    for problem in check.problems:
        print(f"skips: {problem}", file=sys.stderr)
    return 1 if check.problems else 0
