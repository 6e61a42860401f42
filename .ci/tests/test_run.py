""".ci/run on stubs of its steps: how it ends, what it says, and that it
leaves nothing, whatever ends it."""

import json
import os
import re
import signal
import subprocess
import time
from pathlib import Path

import pytest
from conftest import TOP

NOWHERE = "cannot run its steps in a PID namespace of their own"


def in_namespace(namespace: str) -> list[str]:
    """The command lines of the processes of a PID namespace (pid:[N])."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and os.readlink(f"/proc/{entry}/ns/pid") == namespace:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    found.append(f.read().replace(b"\0", b" ").decode().strip())
        except OSError:
            continue
    return found


class Run:
    """One .ci/run on stub steps, each of which records in self.record where
    its namespace and folders are before it runs its command. A step is
    (command, needs), or a dict with "command" and anything else a
    HELLO_CI_STEPS entry takes."""

    def __init__(self, tmp_path: Path, steps: dict[str, tuple[str, list[str]] | dict], env: dict[str, str] | None = None,
                 prefix: tuple[str, ...] = (), args: tuple[str, ...] = ()):
        self.record = tmp_path / "record"
        self.record.touch()
        plan = []
        for name, step in steps.items():
            step = step if isinstance(step, dict) else {"command": step[0], "needs": step[1]}
            plan.append(dict(step, name=name, command=[
                "bash", "-c", 'echo "namespace $(readlink /proc/self/ns/pid)" >>"$1"; echo "folder $TMPDIR" >>"$1";'
                ' echo "folder ${HELLO_CI_USER_FOLDER:-}" >>"$1"; shift; eval "$1"',
                "-", str(self.record), step["command"]]))
        (tmp_path / "steps.json").write_text(json.dumps(plan))
        self.logs = tmp_path / "logs"
        self.out = tmp_path / "out"
        self.tmp = tmp_path / "tmp"
        self.tmp.mkdir()
        # Dated 1970, so that a folder made in it, even one removed since, shows.
        os.utime(self.tmp, ns=(0, 0))
        with open(self.out, "wb") as out:
            self.proc = subprocess.Popen(
                [*prefix, "env", "--default-signal=INT", "bash", str(TOP / ".ci/run"), *args], cwd=TOP, stdout=out,
                stderr=subprocess.STDOUT, start_new_session=True, stdin=subprocess.DEVNULL,
                env=dict(os.environ, HELLO_CI_STEPS=str(tmp_path / "steps.json"), HELLO_CI_LOGS=str(self.logs),
                         HELLO_CI_RECORD=str(self.record), TMPDIR=str(self.tmp), **(env or {})))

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
        assert bool(self.recorded("namespace")) == ran, f"ran a step, or none:\n{out}"
        for namespace in self.recorded("namespace"):
            assert in_namespace(namespace) == [], f"left processes of {namespace}"

    def made_nothing(self) -> None:
        assert self.tmp.stat().st_mtime_ns == 0, "a folder was made in TMPDIR, and removed"
        assert not self.logs.exists(), "it made its logs' folder"


def test_steps_that_pass(tmp_path):
    run = Run(tmp_path, {"one": ("echo said by one", []), "two": ("true", ["one"])})
    run.ended(0, ".ci/run: every suite and check passed", " s  one ", " s  two ")
    # Each step's whole log is kept under its id, and the conditions held,
    # in French.
    assert "said by one" in (run.logs / "one.log").read_text()
    assert "Aucun fichier ou dossier de ce type" in (run.logs / "conditions.log").read_text()


@pytest.mark.parametrize("steps, said, not_said", [
    # A failed step is named with why, as its tools say it, then its tail.
    ({"one": ("true", []), "two": ("echo 'FAIL Fresh: status 0, want 1'; seq 100; echo said by two; false", [])},
     ["two FAILED (status 1): stub two", "  | FAIL Fresh: status 0, want 1", "  | said by two", "1 of 3 failed",
      "  two: status 1"], ["  | 50\n"]),
    # A step killed by a signal failed, whatever its namespace's first process makes of it.
    ({"killed": ("kill -KILL $$", [])}, ["killed FAILED (status 137)"], []),
    # A step whose need failed does not run on its output.
    ({"two": ("false", []), "three": ('echo three ran >>"$HELLO_CI_RECORD"', ["two"]),
      "four": ("true", ["three"])},
     ["three: not run: needs two, which failed", "four: not run: needs three, which failed", "3 of 4 failed"],
     ["three ran"]),
    # A step past its time is ended with its namespace, and says so.
    ({"hangs": {"command": "setsid sleep 60 & sleep 60", "timeout": 1}},
     ["hangs FAILED (timed out after 1 s)", "  hangs: timed out after 1 s"], []),
], ids=["status", "signal", "failed-need", "timeout"])
def test_a_step_that_fails_fails_the_run_saying_why(tmp_path, steps, said, not_said):
    run = Run(tmp_path, steps)
    run.ended(1, *said)
    for text in not_said:
        assert text not in run.said() and text not in run.record.read_text(), run.said()
    for log in run.logs.glob("*.log"):
        # util-linux's words on a namespace that the run ended are marked as the run's.
        assert not re.search(r"^unshare: ", log.read_text(), re.M), log.read_text()


def test_a_step_that_leaves_a_process_fails_naming_it(tmp_path):
    run = Run(tmp_path, {"leaves": ("setsid sleep 60 </dev/null >/dev/null 2>&1 & echo left >>\"$HELLO_CI_RECORD\";"
                                    " sleep 1", [])})
    run.wait_for("left")
    # The look that the run's promise rests on finds a live one.
    namespace = next(iter(run.recorded("namespace")))
    deadline = time.monotonic() + 5
    while not any(line.startswith("sleep 60") for line in in_namespace(namespace)):
        assert time.monotonic() < deadline, in_namespace(namespace)
        time.sleep(0.05)
    run.ended(1, "leaves FAILED", "left running, and ended with the step: pid", ": sleep 60")


@pytest.mark.parametrize("steps, wanted", [
    ({"a": ("true", ["b"]), "b": ("true", ["c"]), "c": ("true", ["a"])}, "cycle"),
    ({"a": ("true", ["nosuch"])}, "a needs nosuch, which no step is"),
])
def test_a_wrong_plan_is_refused_before_anything_runs(tmp_path, steps, wanted):
    run = Run(tmp_path, steps)
    run.ended(2, wanted, ran=False)
    run.made_nothing()


def test_the_plan_is_listed_and_steps_chosen_by_id(tmp_path):
    steps = {"one": ("true", []), "two": ("true", ["one"]), "other": ("true", [])}
    for folder in ("list", "unknown", "chosen"):
        (tmp_path / folder).mkdir()
    listing = Run(tmp_path / "list", steps, args=("--list",))
    listing.ended(0, "conditions ", "two              stub two  (needs one)", ran=False)
    listing.made_nothing()
    unknown = Run(tmp_path / "unknown", steps, args=("two", "nosuch"))
    unknown.ended(2, "no step nosuch; the steps are:", "  conditions one two other", ran=False)
    unknown.made_nothing()
    chosen = Run(tmp_path / "chosen", steps, args=("two",))
    chosen.ended(0, "3 steps", " s  one ", " s  two ", " s  conditions ")
    assert "other" not in chosen.said()


def test_a_line_names_what_still_runs(tmp_path):
    run = Run(tmp_path, {"slow": ("sleep 1.5", []), "slower": ("sleep 1.5", [])}, env={"HELLO_CI_HEARTBEAT": "0.5"})
    run.ended(0)
    assert re.search(r"^\.ci/run: \[1/3\] after \d+ s: (slow, slower|slower, slow)$", run.said(), re.M), run.said()


def test_the_conditions_hold_with_the_locale_unloadable(tmp_path):
    Run(tmp_path, {"one": ("true", [])}, env={"LOCPATH": "/var/empty"}).ended(
        1, "conditions FAILED", "cannot be loaded")


def test_stubs_install_nothing(tmp_path):
    # Whoever runs them: root would run apt-get where a package is missing.
    fakes = tmp_path / "fakes"
    fakes.mkdir()
    for tool in ("dpkg-query", "apt-get", "localedef"):
        (fakes / tool).write_text(f'#!/bin/sh\necho "asked {tool}" >>"$HELLO_CI_RECORD"\nexit 1\n')
        (fakes / tool).chmod(0o755)
    run = Run(tmp_path, {"one": ("true", [])}, env={"PATH": f"{fakes}:{os.environ['PATH']}"})
    run.ended(0)
    assert "asked" not in run.record.read_text()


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


@pytest.mark.parametrize("steps", [1, 3])
def test_builds_draw_on_one_budget(tmp_path, steps):
    # Makes of four jobs each, pinned to two cores: never more than two jobs
    # at once, and two at some time, a step's make alone among them.
    prefix = pinned(2)
    (tmp_path / "Makefile").write_text(f"all: a b c d\na b c d:\n\t{JOB}\n")
    make = f"make -s -C {json.dumps(str(tmp_path))} -f Makefile"
    run = Run(tmp_path, {f"s{n}": (make, []) for n in range(steps)}, prefix=prefix)
    run.ended(0, "2 jobs at once")
    assert most_at_once(tmp_path / "log") == 2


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
    if signum == signal.SIGINT:
        os.killpg(run.proc.pid, signum)
    else:
        run.proc.send_signal(signum)
    # Long before the step would have ended by itself.
    run.proc.wait(timeout=30)
    run.ended(128 + signum, f"stopped by {signal.Signals(signum).name}", "while running: waits",
              "before it, 1 failed: one")


def test_where_no_namespace_can_be_made_it_stops_having_made_nothing(tmp_path):
    refusing = tmp_path / "refusing"
    refusing.mkdir()
    (refusing / "unshare").write_text('#!/bin/sh\necho "unshare: unshare failed: Operation not permitted" >&2\nexit 1\n')
    (refusing / "unshare").chmod(0o755)
    before = set(Path("/tmp").glob("hello-run-*"))
    run = Run(tmp_path, {"one": ("true", [])}, env={"PATH": f"{refusing}:{os.environ['PATH']}"})
    assert run.proc.wait(timeout=60) == 1
    assert re.search(f"{NOWHERE}.*Operation not permitted", run.said()), run.said()
    assert run.record.read_text() == "", "a step ran"
    assert run.tmp.stat().st_mtime_ns == 0, "a folder was made in TMPDIR, and removed"
    assert set(Path("/tmp").glob("hello-run-*")) == before
