"""The steps of .ci/run, every suite and check, and the CTest file that runs them.

A step is data: an id, what it does in a sentence, a command, the steps
whose results it reads, the build trees it works in, its time limit, the
jobs its builds take and its kind. CTest runs them: each step is a test of
build/ci/CTestTestfile.cmake named by its id, a need is a fixture (a step
whose need failed is Not Run, naming it), a tree is a RESOURCE_LOCK, the
jobs are PROCESSORS and the step's MAKEFLAGS, the kind a LABEL. What CTest
does not do is the plan's own: two steps of one id, and a need that no step
is, are refused here before anything runs. Each step runs as the first
process of a PID namespace of its own (pid1.py), which dies with it; the
run's folders are the fixture `folders`, made first and removed last
(folders.py).
"""

import dataclasses
import json
import os
from pathlib import Path

from hello_ci import readme, user

PYTHON = "/usr/bin/python3"
HERE = Path(__file__).resolve().parent
# Every preset that .ci/run runs.
PRESETS = ("native", "clang", "sanitize", "windows")
CI = ".ci"
# The slowest steps, lint and the sanitize workflows, took 85 s and 70 s
# pinned to 2 cores: this leaves them room on a slower machine, and CI's
# 90 minutes room for the rest.
TIMEOUT = 1800
# The fixture that every step requires: the run's folders.
FOLDERS = "folders"


@dataclasses.dataclass
class Step:
    """One suite or check: what it runs, and what it must wait for."""

    id: str
    description: str
    command: list[str]
    needs: tuple[str, ...] = ()
    trees: tuple[str, ...] = ()
    label: str = "check"
    jobs: int = 1
    # Seconds it took on 15 cores, for CTest's first order, slowest first.
    cost: float = 0
    timeout: float = TIMEOUT
    # Its TMPDIR's names hold a space and a ', which no path may split.
    odd_tmp: bool = False


def conditions_step() -> Step:
    return Step("conditions", "a zone far from UTC, and French", [PYTHON, "-B", f"{CI}/hello_ci/conditions.py"])


def workflow_line(preset: str) -> str:
    return f"cmake --workflow --preset {preset}"


def real_steps(as_root: bool, top: Path) -> list[Step]:
    """Every step of a run of the tree top; as_root, with the ordinary
    user's runs of the workflows."""
    uid = user.other_uid()
    odd = ", under a TMPDIR with a space and a '"
    steps = [conditions_step()]
    # A step's jobs are about the cores it keeps busy, as its log says (its
    # CPU over its time), the longest chain's more; its cost, its time on 15
    # cores and that of the steps that wait for it, so that the longest
    # chain starts first. CTest starts the steps that others need first, and
    # then whichever fits in the jobs left: those together leave room for a
    # lint from the start.
    jobs = {"windows": 2, "native": 2, "sanitize": 2, "clang": 1}
    user_jobs = {"windows": 2, "native": 1, "sanitize": 2, "clang": 1}
    cost = {"windows": 50, "native": 12, "sanitize": 20, "clang": 6}
    steps += [Step(p, f"the {p} workflow" + (odd if p == "windows" else ""), ["bash", "-c", workflow_line(p)],
                   trees=(p,), label="workflow", jobs=jobs[p], cost=cost[p], odd_tmp=p == "windows")
              for p in PRESETS]
    user_workflows = []
    if as_root:
        # A run is one user's: as root, the rows that need a refusal skip,
        # and run in an ordinary user's run of the same workflows.
        user_workflows = [Step(f"{p}@user", f"the {p} workflow as uid {uid}, in a clone of its own",
                               [f"{CI}/user-run", p], label="user", jobs=user_jobs[p], cost=cost[p])
                          for p in PRESETS]
    steps += user_workflows
    both = ("native", "windows")
    reproducible = (f"reproducible builds, the second by uid {uid} in a folder of its own" if as_root
                    else "reproducible builds, both by this user, in two clones")
    skips = ([f"{CI}/check-skips"] if not as_root else
             ["bash", "-c", f'exec {CI}/check-skips --user-builds="$HELLO_CI_USER_FOLDER/user-run/reports" "$@"', "-"])
    steps += [
        Step("lint", "shellcheck, pyflakes, clang-format and clang-tidy for the build machine",
             [f"{CI}/lint", "--native"], label="lint", jobs=2, cost=31),
        Step("lint-windows", "clang-tidy for Windows", [f"{CI}/lint", "--windows"], label="lint", jobs=2, cost=36),
        Step("packages", "the packages, made and checked", [f"{CI}/check-packages", "--no-runner", *both],
             needs=both, trees=both, label="packages", cost=21),
        # Its prefix and scratch are the windows tests', which have ended.
        Step("packages-runner", "the tests package's runner under Wine, beside the program",
             [f"{CI}/check-packages", "--runner"], needs=("packages",), trees=("wine",), label="packages", cost=20),
        Step("reproducible", reproducible, [f"{CI}/check-reproducible", "native", "windows"], label="packages",
             jobs=2, cost=10),
        Step("harness", "the harness's own tests", [f"{CI}/test-checks", f"{CI}/tests", "-k", "not test_wine_session"],
             cost=10),
        # Under Wine, its sessions of their own: beside the rest, as they take longer.
        Step("harness-wine", "the harness's own tests of the Wine session",
             [f"{CI}/test-checks", f"{CI}/tests/test_wine_session.py"], cost=16),
        Step("skips", "skips as listed", [*skips, *PRESETS],
             needs=tuple(s.id for s in steps if s.label in ("workflow", "user"))),
    ]
    # Each README block in a fresh clone of its own; the workflow lines are
    # the workflow steps above, which run them as written. A block costs
    # about 12 s on 15 cores for each build its other lines run.
    taken = [workflow_line(p) for p in both]
    for block in readme.blocks(readme.committed_readme(top)):
        run = [line for line in block.lines if readme.command_of(line) not in taken]
        if block.skip or not run:
            continue
        builds = sum(line.count("cmake --build") for line in run)
        steps.append(Step(f"readme-{block.number}", f"README block {block.number} ({block.heading}), in a fresh clone",
                          [f"{CI}/check-readme", f"--block={block.number}", *(f"--taken={line}" for line in taken)],
                          label="readme", jobs=2, cost=12 * max(1, builds), odd_tmp=True))
    steps += [
        Step("without-gtest", "builds without GoogleTest", [f"{CI}/check-without-gtest"], label="build", cost=8),
        Step("plain-build", "plain build" + odd, [f"{CI}/check-plain-build"], needs=both, trees=both,
             label="build", cost=2, odd_tmp=True),
        Step("32-bit", "32-bit build", [f"{CI}/check-32bit"], needs=("native",), trees=("native",), label="build",
             cost=2),
        # Proves the benchmark works; its figures never fail the run.
        Step("bench", "benchmark" + odd, ["env", "-u", "XDG_RUNTIME_DIR", "RUNS=200", "bench/run"], needs=both,
             trees=both, label="build", cost=6, odd_tmp=True),
    ]
    return steps


def stub_steps(path: str) -> list[Step]:
    """The steps of a JSON list ([{"name": ID, "command": [...], "needs":
    [ID...], "trees": [...], "timeout": SECONDS, "jobs": N}]), for the
    harness's tests."""
    with open(path) as f:
        return [Step(s["name"], f"stub {s['name']}", s["command"], tuple(s.get("needs", ())),
                     tuple(s.get("trees", ())), timeout=float(s.get("timeout", TIMEOUT)), jobs=s.get("jobs", 1))
                for s in json.load(f)]


def check_plan(steps: list[Step]) -> None:
    """Raises ValueError naming a repeated id or a need that no step is, which
    CTest would take: a test named twice is run once, a fixture that no test
    sets up is no need at all."""
    ids = [s.id for s in steps]
    repeated = sorted({i for i in ids if ids.count(i) > 1})
    if repeated:
        raise ValueError(f"two steps have the id {repeated[0]}")
    for s in steps:
        unknown = [n for n in s.needs if n not in ids]
        if unknown:
            raise ValueError(f"{s.id} needs {', '.join(unknown)}, which no step is")


def contain_command(uid: int, gid: int) -> list[str]:
    """The unshare that gives a command a PID and mount namespace of its own,
    ended with it (--kill-child), however CTest ends it.

    An ordinary user's lies in a user namespace that maps it to itself, so
    that mode bits still stop it.
    """
    contain = ["unshare", "--pid", "--fork", "--kill-child", "--mount", "--mount-proc"]
    if uid != 0:
        contain[1:1] = ["--user", f"--map-user={uid}", f"--map-group={gid}"]
    return contain


def quoted(text: str) -> str:
    """text as a CMake bracket argument, which nothing in it can end."""
    level = 0
    while f"]{'=' * level}]" in text:
        level += 1
    return f"[{'=' * level}[{text}]{'=' * level}]"


def test_lines(name: str, command: list[str], properties: dict[str, object]) -> list[str]:
    def value(v: object) -> str:
        return quoted(";".join(v) if isinstance(v, (list, tuple)) else str(v))
    props = " ".join(f"{k} {value(v)}" for k, v in properties.items() if v not in ((), [], ""))
    return [f"add_test({quoted(name)} {' '.join(map(quoted, command))})",
            f"set_tests_properties({quoted(name)} PROPERTIES {props})"]


def ctest_file(steps: list[Step], ci_dir: Path, top: Path, width: int) -> str:
    """The CTest file that runs steps, their logs in ci_dir, on width cores."""
    needed = {n for s in steps for n in s.needs}
    contain = contain_command(os.getuid(), os.getgid())
    folders = [PYTHON, "-B", str(HERE / "folders.py")]
    lines = ["# Made by .ci/run from .ci/hello_ci/steps.py, anew each run: edit that, not this."]
    lines += test_lines("folders", [*folders, "make", str(ci_dir)],
                        {"FIXTURES_SETUP": FOLDERS, "LABELS": "folders", "WORKING_DIRECTORY": top})
    lines += test_lines("folders-go", [*folders, "remove", str(ci_dir)],
                        {"FIXTURES_CLEANUP": FOLDERS, "LABELS": "folders", "WORKING_DIRECTORY": top})
    for s in steps:
        # At most half the machine, so that even on two cores two steps run
        # side by side, each filling what the other leaves idle.
        jobs = max(1, min(s.jobs, width // 2))
        command = [*contain, PYTHON, "-B", str(HERE / "pid1.py"), f"--log={ci_dir / s.id}.log",
                   f"--folders={ci_dir}", *(["--odd-tmp"] if s.odd_tmp else []), "--", *s.command]
        lines += test_lines(s.id, command, {
            "FIXTURES_SETUP": s.id if s.id in needed else "",
            "FIXTURES_REQUIRED": [FOLDERS, *s.needs],
            "RESOURCE_LOCK": s.trees,
            "TIMEOUT": int(s.timeout) if s.timeout == int(s.timeout) else s.timeout,
            "PROCESSORS": jobs,
            "ENVIRONMENT": [f"MAKEFLAGS=-j{jobs}", "PYTHONDONTWRITEBYTECODE=1"],
            "LABELS": s.label,
            "COST": s.cost,
            "WORKING_DIRECTORY": top,
        })
    return "\n".join(lines) + "\n"
