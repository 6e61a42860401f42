""".ci/run on stubs of its steps, run by CTest as the real ones are: how it
ends, what it says, and that it leaves nothing, whatever ends it.

Each run carries a token of its own in its environment, which every
process it starts inherits: a process that holds it is this run's, as no
number that the kernel gives again (a pid, a namespace's) could prove."""

import json
import os
import re
import signal
import subprocess
import time
import uuid
from pathlib import Path

import pytest
from conftest import TOP, holding

NOWHERE = "cannot run its steps in a PID namespace of their own"
STARTED: list[subprocess.Popen] = []


@pytest.fixture(autouse=True)
def end_what_runs():
    """However a test ends, no run of it outlives it: each is killed with its
    process group."""
    yield
    while STARTED:
        proc = STARTED.pop()
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


class Run:
    """One .ci/run on stub steps, each of which records in self.record where
    its folders are before it runs its command. A step is (command, needs),
    or a dict with "command" and anything else a HELLO_CI_STEPS entry takes;
    steps is a dict of them by name, or a list of (name, step)."""

    def __init__(self, tmp_path: Path, steps, env: dict[str, str] | None = None, prefix: tuple[str, ...] = (),
                 args: tuple[str, ...] = ()):
        self.record = tmp_path / "record"
        self.record.touch()
        plan = []
        for name, step in (steps.items() if isinstance(steps, dict) else steps):
            step = step if isinstance(step, dict) else {"command": step[0], "needs": step[1]}
            plan.append(dict(step, name=name, command=[
                "bash", "-c", 'echo "ran $0" >>"$1"; echo "folder $TMPDIR" >>"$1";'
                ' echo "folder ${HELLO_CI_USER_FOLDER:-}" >>"$1"; shift; eval "$1"',
                name, str(self.record), step["command"]]))
        (tmp_path / "steps.json").write_text(json.dumps(plan))
        self.dir = tmp_path / "ci"
        self.out = tmp_path / "out"
        self.tmp = tmp_path / "tmp"
        self.tmp.mkdir()
        self.token = uuid.uuid4().hex
        # Dated 1970, so that a folder made in it, even one removed since, shows.
        os.utime(self.tmp, ns=(0, 0))
        with open(self.out, "wb") as out:
            self.proc = subprocess.Popen(
                [*prefix, "env", "--default-signal=INT", "bash", str(TOP / ".ci/run"), *args], cwd=TOP, stdout=out,
                stderr=subprocess.STDOUT, start_new_session=True, stdin=subprocess.DEVNULL,
                env=dict(os.environ, HELLO_CI_STEPS=str(tmp_path / "steps.json"), HELLO_CI_DIR=str(self.dir),
                         HELLO_CI_RECORD=str(self.record), TMPDIR=str(self.tmp), HELLO_CI_TEST_TOKEN=self.token,
                         **(env or {})))
        STARTED.append(self.proc)

    def recorded(self, what: str) -> set[str]:
        return {line.split(" ", 1)[1] for line in self.record.read_text().splitlines()
                if line.startswith(what + " ") and line.split(" ", 1)[1]}

    def wait_for(self, text: str, seconds: float = 60) -> None:
        deadline = time.monotonic() + seconds
        while text not in self.record.read_text():
            assert time.monotonic() < deadline, f"no {text!r} in {seconds} s: {self.said()}"
            time.sleep(0.05)

    def said(self) -> str:
        return self.out.read_text(errors="replace")

    def ended(self, status: int, *said: str, ran: bool = True) -> None:
        """It ended with status, said each of said, printed no line too wide
        to read, and left nothing."""
        code = self.proc.wait(timeout=120)
        out = self.said()
        assert code == status, out
        for text in said:
            assert text in out, f"did not say {text!r}:\n{out}"
        assert [line for line in out.splitlines() if len(line) > 160] == []
        for folder in self.recorded("folder"):
            assert not os.path.lexists(folder), f"left {folder}:\n{out}"
        assert bool(self.recorded("ran")) == ran, f"ran a step, or none:\n{out}"
        assert holding(f"HELLO_CI_TEST_TOKEN={self.token}") == {}, f"left processes:\n{out}"

    def made_nothing(self) -> None:
        assert self.tmp.stat().st_mtime_ns == 0, "a folder was made in TMPDIR, and removed"
        assert list(self.dir.glob("*.log")) == [], "it made a step's log"


def test_steps_that_pass(tmp_path):
    run = Run(tmp_path, {"one": ("echo said by one", []), "two": ("true", ["one"])})
    run.ended(0, ".ci/run: every step run passed", ": one ....", ": two ....", "100% tests passed")
    # Each step's whole log is kept under its id, and the conditions held,
    # in French; CTest's record is there for CI's pages.
    assert "said by one" in (run.dir / "one.log").read_text()
    assert "Aucun fichier ou dossier de ce type" in (run.dir / "conditions.log").read_text()
    assert '<testcase name="two"' in (run.dir / "junit.xml").read_text()


@pytest.mark.parametrize("steps, said, not_said", [
    # A failed step is shown with why, as its tools say it, then its tail.
    # The first reasons, and how many more; a line too wide to read loses
    # its middle.
    ({"one": ("true", []), "two": ("for i in $(seq 25); do echo \"FAIL Row$i: status 0, want 1\"; done; seq 100;"
                                   " echo 'on-wine: ended, as the Wine session'\\''s server had gone: crashed';"
                                   " printf 'w%.0s' {1..300}; echo; echo said by two; false", [])},
     ["two ....", "***Failed", "why, as its log says:\n  | FAIL Row1: status 0, want 1\n", "  | (and 6 more)",
      "ww...ww", "  | said by two", "The following tests FAILED:", "two (Failed)"], ["  | 50\n"]),
    # A step killed by a signal failed, whatever its namespace's first process makes of it.
    ({"killed": ("kill -KILL $$", [])}, ["killed (Failed)", "step: status 137"], []),
    # A step whose need failed does not run on its output, nor what needs it.
    ({"two": ("false", []), "three": ('echo three ran >>"$HELLO_CI_RECORD"', ["two"]),
      "four": ("true", ["three"])},
     ["Failed test dependencies: two", "Failed test dependencies: three", "three (Not Run)", "four (Not Run)"],
     ["three ran"]),
    # A step past its time is ended with its namespace.
    ({"hangs": {"command": "setsid sleep 60 & sleep 60", "timeout": 1}}, ["hangs (Timeout)"], []),
], ids=["status", "signal", "failed-need", "timeout"])
def test_a_step_that_fails_fails_the_run_saying_why(tmp_path, steps, said, not_said):
    run = Run(tmp_path, steps)
    run.ended(1, *said)
    for text in not_said:
        assert text not in run.said() and text not in run.record.read_text(), run.said()


def test_a_step_that_leaves_a_process_fails_naming_it(tmp_path):
    run = Run(tmp_path, {"leaves": ("setsid sleep 60 </dev/null >/dev/null 2>&1 & echo left >>\"$HELLO_CI_RECORD\";"
                                    " sleep 1", [])})
    run.wait_for("left")
    # The look that the run's promise rests on finds a live one.
    deadline = time.monotonic() + 5
    while "sleep 60" not in holding(f"HELLO_CI_TEST_TOKEN={run.token}").values():
        assert time.monotonic() < deadline, holding(f"HELLO_CI_TEST_TOKEN={run.token}")
        time.sleep(0.05)
    run.ended(1, "leaves (Failed)", "  | step: left running, and ended with the step: pid", ": sleep 60")


@pytest.mark.parametrize("steps, status, wanted", [
    ({"a": ("true", ["b"]), "b": ("true", ["c"]), "c": ("true", ["a"])}, 1, "a cycle exists in the test dependency"),
    ({"a": ("true", ["nosuch"])}, 2, "a needs nosuch, which no step is"),
    ([("a", ("true", [])), ("b", ("true", [])), ("a", ("false", []))], 2, "two steps have the id a"),
], ids=["cycle", "unknown-need", "repeated-id"])
def test_a_wrong_plan_is_refused_before_anything_runs(tmp_path, steps, status, wanted):
    run = Run(tmp_path, steps)
    run.ended(status, wanted, ran=False)
    run.made_nothing()


def test_the_plan_is_listed_and_steps_chosen_by_id(tmp_path):
    steps = {"one": ("true", []), "two": ("true", ["one"]), "other": ("true", [])}
    for folder in ("list", "unknown", "chosen"):
        (tmp_path / folder).mkdir()
    listing = Run(tmp_path / "list", steps, args=("--list",))
    listing.ended(0, "conditions ", "two              check     stub two  (needs one)", ran=False)
    listing.made_nothing()
    unknown = Run(tmp_path / "unknown", steps, args=("two", "nosuch"))
    unknown.ended(2, "no step nosuch; the steps are: conditions one two other", ran=False)
    unknown.made_nothing()
    # The last run's log of a step not chosen stays.
    (tmp_path / "chosen/ci").mkdir()
    (tmp_path / "chosen/ci/other.log").write_text("from the last run\n")
    chosen = Run(tmp_path / "chosen", steps, args=("two",))
    chosen.ended(0, ": one ....", ": two ....", "conditions ", "folders-go ")
    assert "other" not in chosen.said()
    assert (tmp_path / "chosen/ci/other.log").read_text() == "from the last run\n"


def test_the_usage_fits_the_width():
    done = subprocess.run(["bash", str(TOP / ".ci/run"), "--help"], capture_output=True, text=True,
                          env=dict(os.environ, COLUMNS="400"))
    assert done.returncode == 0 and "--list" in done.stdout, done.stdout + done.stderr
    assert [line for line in done.stdout.splitlines() if len(line) > 160] == []


def test_a_line_names_what_still_runs(tmp_path):
    # Side by side, or on one core one after the other.
    began = time.monotonic()
    run = Run(tmp_path, {"slow": ("sleep 2", []), "slower": ("sleep 2", [])}, env={"HELLO_CI_HEARTBEAT": "0.5"})
    run.ended(0)
    took = time.monotonic() - began
    assert re.search(r"^\.ci/run: after \d+ s, still running: (slow|slower)(, (slow|slower))?$", run.said(), re.M), \
        run.said()
    # Only after a quiet spell: at most one for each half second of the run.
    assert len(re.findall("still running", run.said())) <= took / 0.5 + 1, run.said()


def test_the_conditions_hold_with_the_locale_unloadable(tmp_path):
    Run(tmp_path, {"one": ("true", [])}, env={"LOCPATH": "/var/empty"}).ended(
        1, "conditions (Failed)", "cannot be loaded")


def fakes(tmp_path: Path, tools: dict[str, str]) -> dict[str, str]:
    """A PATH that finds these shell scripts first, by name."""
    folder = tmp_path / "fakes"
    folder.mkdir()
    for name, body in tools.items():
        (folder / name).write_text(f"#!/bin/sh\n{body}\n")
        (folder / name).chmod(0o755)
    return {"PATH": f"{folder}:{os.environ['PATH']}"}


def test_stubs_install_nothing(tmp_path):
    # Whoever runs them: root would run apt-get where a package is missing.
    asked = 'echo "asked $0" >>"$HELLO_CI_RECORD"; exit 1'
    run = Run(tmp_path, {"one": ("true", [])}, env=fakes(tmp_path, dict.fromkeys(["dpkg-query", "apt-get", "localedef"],
                                                                                 asked)))
    run.ended(0)
    assert "asked" not in run.record.read_text()


def test_only_what_a_run_needs_is_asked_for(tmp_path):
    # dpkg knows none of the packages: root asks apt-get for each, and for no
    # recommends; anyone else is told the same command.
    record = tmp_path / "asked"
    env = dict(os.environ, HELLO_RECORD=str(record), **fakes(tmp_path, {
        "dpkg-query": "exit 0", "apt-get": 'echo "$@" >>"$HELLO_RECORD"; [ "$1" = update ]'}))
    done = subprocess.run(["/usr/bin/python3", "-B", "-c", "import sys; sys.path.insert(0, '.ci');"
                           " from hello_ci import run; sys.exit(0 if run.install() else 1)"],
                          cwd=TOP, env=env, capture_output=True, text=True)
    assert done.returncode == 1
    from hello_ci import run
    if os.geteuid() == 0:
        asked = record.read_text().splitlines()
        assert asked[0].startswith("update") and asked[1].split() == ["install", "-y", "-q", "--no-install-recommends",
                                                                       *run.PACKAGES], asked
    else:
        # Wrapped to the width, and whole as the shell reads it.
        said = done.stderr.replace("\\\n", " ")
        assert f"sudo apt-get install --no-install-recommends {' '.join(run.PACKAGES)}" in " ".join(said.split()), said
        assert [line for line in done.stderr.splitlines() if len(line) > 160] == [], done.stderr


def test_a_missing_tool_is_named_in_one_line(tmp_path):
    # No git, which the plan reads the README with, nor ctest: only what
    # .ci/run itself calls is on PATH.
    bare = tmp_path / "bare"
    bare.mkdir()
    for tool in ("bash", "dirname", "id", "unshare", "true"):
        (bare / tool).symlink_to(subprocess.run(["which", tool], capture_output=True, text=True).stdout.strip())
    done = subprocess.run(["bash", str(TOP / ".ci/run"), "--list"], cwd=TOP, capture_output=True, text=True,
                          env={"PATH": str(bare), "HELLO_CI_DIR": str(tmp_path / "ci")})
    assert done.returncode == 1
    assert done.stdout + done.stderr == (".ci/run: needs git and ctest: sudo apt-get install"
                                         " --no-install-recommends git cmake\n")


def pinned(count: int) -> tuple[str, ...]:
    cores = sorted(os.sched_getaffinity(0))[:count]
    if len(cores) < count:
        pytest.skip(f"this process may run on {len(cores)} cores, and {count} are needed to see a budget of {count}")
    return ("taskset", "-c", ",".join(map(str, cores)))


def most_at_once(log: Path) -> int:
    """The most jobs that ran at once, by the + and - lines each wrote."""
    at_once = most = 0
    for line in sorted(log.read_text().splitlines(), key=lambda x: float(x.split()[1])):
        at_once += 1 if line[0] == "+" else -1
        most = max(most, at_once)
    return most


JOB = "@echo \"+ $$(date +%s.%N)\" >>log; sleep 0.3; echo \"- $$(date +%s.%N)\" >>log"


@pytest.mark.parametrize("cores, steps, jobs, most", [(4, 1, 2, 2), (4, 3, 2, 4), (2, 1, 2, 1)],
                         ids=["one", "three", "half"])
def test_a_steps_builds_take_the_jobs_it_reserves(tmp_path, cores, steps, jobs, most):
    # Makes of four jobs each: a step's make runs as many jobs as the step
    # reserves, at most half the cores, and the steps together never more
    # than the cores.
    prefix = pinned(cores)
    (tmp_path / "Makefile").write_text(f"all: a b c d\na b c d:\n\t{JOB}\n")
    make = f"make -s -C {json.dumps(str(tmp_path))} -f Makefile"
    run = Run(tmp_path, {f"s{n}": {"command": make, "jobs": jobs} for n in range(steps)}, prefix=prefix)
    run.ended(0, f"on {cores} cores")
    assert most_at_once(tmp_path / "log") == most


def test_steps_in_one_tree_take_turns(tmp_path):
    prefix = pinned(2)
    job = JOB.replace("$$", "$").lstrip("@")
    (tmp_path / "log").touch()
    run = Run(tmp_path, {name: {"command": f"cd {json.dumps(str(tmp_path))} && {job}", "trees": ["build"]}
                         for name in ("a", "b", "c")}, prefix=prefix)
    run.ended(0)
    assert most_at_once(tmp_path / "log") == 1


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_an_interrupt_ends_the_run_at_once_leaving_nothing(tmp_path, signum):
    keep = '. .ci/as-user.sh && { [ -z "${HELLO_CI_USER_FOLDER:-}" ] || other_folder kept >/dev/null; }'
    run = Run(tmp_path, {
        "one": ("false", []),
        "waits": (keep + '; setsid sleep 60 </dev/null >/dev/null 2>&1 & echo ready >>"$HELLO_CI_RECORD"; sleep 60', []),
    })
    run.wait_for("ready")
    time.sleep(0.3)
    # Ctrl-C reaches the process group; SIGTERM and SIGHUP, as a runner or a
    # closed terminal sends them, the run alone.
    began = time.monotonic()
    if signum == signal.SIGINT:
        os.killpg(run.proc.pid, signum)
    else:
        run.proc.send_signal(signum)
    run.proc.wait(timeout=30)
    assert time.monotonic() - began < 3, run.said()
    run.ended(128 + signum, f"stopped by {signal.Signals(signum).name}", "while running: waits", "***Failed")


def test_a_ctest_that_dies_leaves_nothing(tmp_path):
    # However CTest ends: the steps it started are this run's to end.
    run = Run(tmp_path, {"waits": ('setsid sleep 60 </dev/null >/dev/null 2>&1 & echo ready >>"$HELLO_CI_RECORD";'
                                   ' sleep 60', [])})
    run.wait_for("ready")
    children = Path(f"/proc/{run.proc.pid}/task/{run.proc.pid}/children").read_text().split()
    ctest = [int(c) for c in children if Path(f"/proc/{c}/comm").read_text().strip() == "ctest"]
    assert len(ctest) == 1, children
    os.kill(ctest[0], signal.SIGKILL)
    run.ended(1, "failed, after")


def test_where_no_namespace_can_be_made_it_stops_having_made_nothing(tmp_path):
    env = fakes(tmp_path, {"unshare": 'echo "unshare: unshare failed: Operation not permitted" >&2; exit 1'})
    before = set(Path("/tmp").glob("hello-run-*"))
    run = Run(tmp_path, {"one": ("true", [])}, env=env)
    assert run.proc.wait(timeout=60) == 1
    assert re.search(f"{NOWHERE}.*Operation not permitted", run.said()), run.said()
    assert run.record.read_text() == "", "a step ran"
    assert run.tmp.stat().st_mtime_ns == 0, "a folder was made in TMPDIR, and removed"
    assert set(Path("/tmp").glob("hello-run-*")) == before
