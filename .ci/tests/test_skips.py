"""check-skips, on made-up runs held to lists taken from the real one."""

import os
from pathlib import Path
from xml.sax.saxutils import escape

import pytest
from conftest import TOP, ci, expect, root_only
from hello_ci import skips as skips_module

REAL = (TOP / "tests/blackbox/skips.txt").read_text().splitlines()
FOLD = "blackbox.UpperCaseCctvIsTheSameDirectory"
REFUSAL = "blackbox.CctvRefusesEntries"


def line_of(name: str) -> str:
    return next(line for line in REAL if line.split()[:1] == [name])


def reason_of(name: str) -> str:
    return line_of(name).split(None, 2)[2]


def skipping(name: str) -> str:
    return f"{name}:skip:SKIP {name.split('.')[1]}: {reason_of(name)}"


def report(builds: Path, preset: str, *tests: str) -> None:
    """A made-up run: each test NAME:VERDICT:LINE, VERDICT run, fail, skip or
    gone (listed, not run), LINE what it printed."""
    folder = builds / preset
    folder.mkdir(parents=True)
    cases, names = [], []
    for test in tests:
        name, verdict, line = test.split(":", 2)
        names.append(name)
        if verdict == "gone":
            continue
        status = "notrun" if verdict == "skip" else verdict
        skipped = '<skipped message="SKIP_RETURN_CODE=77"/>' if verdict == "skip" else ""
        cases.append(f'<testcase name="{name}" status="{status}">{skipped}'
                     f"<system-out>blackbox: testing\n{escape(line)}\n</system-out></testcase>")
    (folder / "tests.txt").write_text("".join(f"{n}\n" for n in names))
    (folder / "junit.xml").write_text('<?xml version="1.0" encoding="UTF-8"?>\n<testsuite name="made-up">'
                                      + "".join(cases) + "</testsuite>\n")


def skips(tmp: Path, lines: list[str], *args: str):
    (tmp / "list.txt").write_text("".join(f"{line}\n" for line in lines))
    return ci(TOP / ".ci/check-skips", f"--builds={tmp / 'builds'}", f"--list={tmp / 'list.txt'}", *args)


RUNS = {
    "good": ["blackbox.Fresh:run:", skipping(FOLD)],
    "filtered": ["blackbox.Fresh:gone:", skipping(FOLD)],
    "ran-what-skips": ["blackbox.Fresh:run:", f"{FOLD}:run:"],
    "passed-saying-skip": ["blackbox.Fresh:run:SKIP Fresh: no reason", skipping(FOLD)],
    "passed-saying-fail": ["blackbox.Fresh:run:FAIL Fresh: status 0, want 1", skipping(FOLD)],
    "caught-elsewhere": ["blackbox_catches.exit-0:run:FAIL CctvIsFile: status 0, want 1", skipping(FOLD)],
    "failed": ["blackbox.Fresh:fail:", skipping(FOLD)],
    "skip-unsaid": ["blackbox.Fresh:run:", f"{FOLD}:skip:"],
    "skip-unlisted": ["blackbox.Fresh:skip:SKIP Fresh: no reason", skipping(FOLD)],
}


@pytest.mark.parametrize("run, verdict, wanted", [
    ("good", "take", ""),
    ("caught-elsewhere", "take", ""),
    ("filtered", "refuse", "left out 1 of the tests"),
    ("ran-what-skips", "refuse", f"listed, did not skip so: {FOLD}"),
    ("passed-saying-skip", "refuse", "blackbox.Fresh passed, yet printed SKIP: no reason"),
    ("passed-saying-fail", "refuse", "blackbox.Fresh passed, yet printed FAIL Fresh: status 0, want 1"),
    ("failed", "refuse", "native: blackbox.Fresh failed"),
    ("skip-unsaid", "refuse", f"skipped, not so listed: {FOLD}: (no SKIP line)"),
    ("skip-unlisted", "refuse", "skipped, not so listed: blackbox.Fresh: no reason"),
])
def test_a_run_against_the_list(tmp_path, run, verdict, wanted):
    report(tmp_path / "builds", "native", *RUNS[run])
    expect(verdict, wanted, *skips(tmp_path, [line_of(FOLD)], "native"))


@pytest.mark.parametrize("lines, wanted", [
    # An empty list: every skip is unlisted, and named.
    ([], f"skipped, not so listed: {FOLD}: {reason_of(FOLD)}"),
    ([line_of(FOLD), "blackbox.Gone all a row renamed since"], "names blackbox.Gone, which no preset given has"),
    ([line_of(FOLD), "blackboxwin32.CctvIsFifo all a suite misspelt"],
     "names blackboxwin32.CctvIsFifo, whose suite blackboxwin32 no preset has"),
])
def test_a_list_against_the_runs(tmp_path, lines, wanted):
    report(tmp_path / "builds", "native", *RUNS["good"])
    expect("refuse", wanted, *skips(tmp_path, lines, "native"))


AS_WIN10 = "blackbox_win32_as_win10.CctvFileLinkToDirectory"


@pytest.mark.parametrize("presets, verdict", [(["windows"], "refuse"), (["native"], "take")])
def test_a_suite_that_registers_nothing_is_seen(tmp_path, presets, verdict):
    # The Windows run has its system's suite but none of the rows run again
    # as Windows 10: the line for one of those is refused where a preset
    # given builds for Windows, and left where none does.
    report(tmp_path / "builds", "windows", "blackbox_win32.Fresh:run:")
    report(tmp_path / "builds", "native", "blackbox.Fresh:run:")
    expect(verdict, f"names {AS_WIN10}, which no preset given has",
           *skips(tmp_path, [f"{AS_WIN10} all a row as Windows 10"], *presets))


@pytest.mark.parametrize("presets", [["native"], ["windows"], ["native", "windows"]])
def test_the_real_list_takes_a_right_run_of_any_presets(tmp_path, presets):
    # Each preset's run skips what the real list says for this user, and a
    # misspelt suite is still refused whichever presets are given.
    who = "root" if os.geteuid() == 0 else "user"
    lines = [line for line in REAL if line.strip() and not line.startswith("#")]
    for preset in presets:
        suite = "blackbox_win32" if preset == "windows" else "blackbox"
        # Every test the list names for its suite: skipping as listed for
        # this user, passing where the list skips it for the other.
        tests = [skipping(name) if whom in ("all", who) else f"{name}:run:"
                 for name, whom in (line.split()[:2] for line in lines)
                 if skips_module.known_suites().get(name.split(".")[0]) == suite]
        report(tmp_path / "builds", preset, f"{suite}.Fresh:run:", *tests)
    expect("take", "", *skips(tmp_path, lines, *presets))
    misspelt = lines + ["blackboxwin32.CctvIsFifo all a suite misspelt"]
    expect("refuse", "whose suite blackboxwin32 no preset has", *skips(tmp_path, misspelt, *presets))


@root_only
@pytest.mark.parametrize("user_run, preset, verdict, wanted", [
    (f"{REFUSAL}:run:", "native", "take", ""),
    (f"{REFUSAL}:fail:", "native", "refuse", f"passed in neither user's run:\n  {REFUSAL}"),
    (None, "native", "refuse", "native has no run of the ordinary user's"),
])
def test_two_users_runs(tmp_path, user_run, preset, verdict, wanted):
    # Root's run skips a refusal row, as listed for root; the ordinary
    # user's must pass it.
    report(tmp_path / "builds", preset, skipping(REFUSAL))
    if user_run:
        report(tmp_path / "user", preset, user_run)
    (tmp_path / "user").mkdir(exist_ok=True)
    expect(verdict, wanted, *skips(tmp_path, [line_of(REFUSAL)], f"--user-builds={tmp_path / 'user'}", preset))
