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
    its namespace and folders are before it runs its command."""

    def __init__(self, tmp_path: Path, steps: dict[str, tuple[str, list[str]]], env: dict[str, str] | None = None,
                 prefix: tuple[str, ...] = ()):
        self.record = tmp_path / "record"
        self.record.touch()
        plan = [{"name": name, "needs": needs, "command": ["bash", "-c",
                 'echo "namespace $(readlink /proc/self/ns/pid)" >>"$1"; echo "folder $TMPDIR" >>"$1";'
                 ' echo "folder ${HELLO_CI_USER_FOLDER:-}" >>"$1"; shift; eval "$1"',
                 "-", str(self.record), command]} for name, (command, needs) in steps.items()]
        (tmp_path / "steps.json").write_text(json.dumps(plan))
        self.logs = tmp_path / "logs"
        self.out = tmp_path / "out"
        self.tmp = tmp_path / "tmp"
        self.tmp.mkdir()
        # Dated 1970, so that a folder made in it, even one removed since, shows.
        os.utime(self.tmp, ns=(0, 0))
        with open(self.out, "wb") as out:
            self.proc = subprocess.Popen(
                [*prefix, "env", "--default-signal=INT", "bash", str(TOP / ".ci/run")], cwd=TOP, stdout=out,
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

    def ended(self, status: int, *said: str) -> None:
        """It ended with status, said each of said, and left nothing."""
        code = self.proc.wait(timeout=120)
        out = self.said()
        assert code == status, out
        for text in said:
            assert text in out, f"did not say {text!r}:\n{out}"
        for folder in self.recorded("folder"):
            assert not os.path.lexists(folder), f"left {folder}:\n{out}"
        assert self.recorded("namespace"), f"ran no step:\n{out}"
        for namespace in self.recorded("namespace"):
            assert in_namespace(namespace) == [], f"left processes of {namespace}"


def test_steps_that_pass(tmp_path):
    run = Run(tmp_path, {"one": ("echo said by one", []), "two": ("true", ["one"])})
    run.ended(0, ".ci/run: every suite and check passed", " s  one\n", " s  two\n")
    # Each step's whole log is kept, and the conditions held, in French.
    logs = {p.name: p.read_text() for p in run.logs.glob("*.log")}
    assert any("said by one" in text for text in logs.values()), logs
    assert any("Aucun fichier ou dossier de ce type" in text for text in logs.values()), logs


def test_a_step_that_fails_is_named_with_its_last_lines(tmp_path):
    run = Run(tmp_path, {"one": ("true", []), "two": ("seq 100; echo said by two; false", []),
                         "three": ("true", ["two"])})
    run.ended(1, "two FAILED (status 1)", "  | said by two", "1 of 4 failed")
    assert "  | 50\n" not in run.said() and "  | 52\n" in run.said()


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


def test_a_line_names_what_still_runs(tmp_path):
    run = Run(tmp_path, {"slow": ("sleep 1.5", [])}, env={"HELLO_CI_HEARTBEAT": "0.5"})
    run.ended(0, "still running: slow")


def test_the_conditions_hold_with_the_locale_unloadable(tmp_path):
    Run(tmp_path, {"one": ("true", [])}, env={"LOCPATH": "/var/empty"}).ended(
        1, "a zone far from UTC, and French FAILED", "cannot be loaded")


def test_builds_draw_on_one_budget(tmp_path):
    # Three steps, each a make of four jobs, pinned to two cores: never more
    # than two jobs at once, and two at some time.
    cores = sorted(os.sched_getaffinity(0))[:2]
    if len(cores) < 2:
        pytest.skip("this process may run on one core only, and two are needed to see a budget of two")
    (tmp_path / "Makefile").write_text(
        "all: a b c d\na b c d:\n\t@echo \"+ $$(date +%s.%N)\" >>log; sleep 0.3; echo \"- $$(date +%s.%N)\" >>log\n")
    make = f"make -s -C {json.dumps(str(tmp_path))} -f Makefile"
    run = Run(tmp_path, {name: (make, []) for name in ("x", "y", "z")}, prefix=("taskset", "-c", ",".join(map(str, cores))))
    run.ended(0, "2 jobs at once")
    at_once = most = 0
    for line in sorted((tmp_path / "log").read_text().splitlines(), key=lambda x: float(x.split()[1])):
        at_once += 1 if line[0] == "+" else -1
        most = max(most, at_once)
    assert most == 2


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_an_interrupt_ends_the_run_within_2_s_leaving_nothing(tmp_path, signum):
    keep = '. .ci/as-user.sh && { [ -z "${HELLO_CI_USER_FOLDER:-}" ] || other_folder kept >/dev/null; }'
    run = Run(tmp_path, {
        "one": ("false", []),
        "waits": (keep + '; setsid sleep 60 </dev/null >/dev/null 2>&1 & echo ready >>"$HELLO_CI_RECORD"; sleep 60', []),
    })
    run.wait_for("ready")
    time.sleep(0.3)
    # Ctrl-C reaches the process group; SIGTERM, as a runner sends it, the run alone.
    if signum == signal.SIGINT:
        os.killpg(run.proc.pid, signum)
    else:
        run.proc.send_signal(signum)
    began = time.monotonic()
    run.proc.wait(timeout=10)
    assert time.monotonic() - began < 2, run.said()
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
