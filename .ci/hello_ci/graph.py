"""The steps of a run as a graph, run side by side at the machine's width.

A step is data: a name, a command, the steps whose results it reads, and
the build trees it works in. One scheduler starts each step once what it
needs has ended and no other step is in its trees, each as the first
process of a PID namespace of its own, and draws every step and every build
inside one on one budget of jobs: make's jobserver, which `cmake --build`
with Makefiles joins through MAKEFLAGS.
"""

import dataclasses
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

PYTHON = "/usr/bin/python3"
HERE = Path(__file__).resolve().parent
# What a ctest or pytest run closes with, shown beside the step's time.
CLOSING = re.compile(r"^(\d+% tests passed.*|=+ .*(passed|failed|error).* =+|\d+ passed(, \d+ \w+)*( in [\d.]+s)?)$")


@dataclasses.dataclass
class Step:
    """One suite or check: what it runs, and what it must wait for."""

    name: str
    command: list[str]
    needs: tuple[str, ...] = ()
    trees: tuple[str, ...] = ()
    env: dict[str, str] = dataclasses.field(default_factory=dict)


@dataclasses.dataclass
class Outcome:
    """How a step ended, once it has."""

    status: int
    seconds: float
    log: Path


def contain_command(uid: int, gid: int) -> list[str]:
    """The unshare that gives a command a PID and mount namespace of its own.

    An ordinary user's lies in a user namespace that maps it to itself, so
    that mode bits still stop it.
    """
    contain = ["unshare", "--pid", "--fork", "--kill-child", "--mount", "--mount-proc"]
    if uid != 0:
        contain[1:1] = ["--user", f"--map-user={uid}", f"--map-group={gid}"]
    return contain


def width() -> int:
    """The cores this process may run on, which taskset narrows."""
    return len(os.sched_getaffinity(0))


class Jobserver:
    """make's jobserver: a pipe of tokens, one fewer than the width.

    Like make, the scheduler holds one job without a token; every further
    step that runs holds one, and hands it to the builds it starts as
    theirs, as make hands one to a recursive make.
    """

    def __init__(self, jobs: int):
        self.jobs = jobs
        self.read, self.write = os.pipe()
        # make 4.3 takes a token with a read that may find none.
        os.set_blocking(self.read, False)
        os.write(self.write, b"+" * (jobs - 1))
        self.free_implicit = True

    def take(self) -> bytes | None:
        """A job for one more step: b"" for the scheduler's own, a token, or None."""
        if self.free_implicit:
            self.free_implicit = False
            return b""
        try:
            return os.read(self.read, 1) or None
        except BlockingIOError:
            return None

    def give(self, token: bytes) -> None:
        """Hands back a job that take gave."""
        if token == b"":
            self.free_implicit = True
        else:
            os.write(self.write, token)

    def makeflags(self) -> str:
        return f" -j{self.jobs} --jobserver-auth={self.read},{self.write}"


def jobserver_fds() -> tuple[int, ...]:
    """The run's jobserver descriptors that this process was handed, for
    the builds it starts to join: Python closes every other descriptor in a
    child unless told, and a make that finds the jobserver gone takes one
    job alone."""
    found = re.search(r"--jobserver-auth=(\d+),(\d+)", os.environ.get("MAKEFLAGS", ""))
    if not found:
        return ()
    fds = tuple(int(fd) for fd in found.groups())
    try:
        for fd in fds:
            os.fstat(fd)
    except OSError:
        return ()
    return fds


def slug(name: str) -> str:
    return re.sub(r"[^A-Za-z0-9]+", "-", name).strip("-").lower()[:60]


def first_child(pid: int) -> int | None:
    """The process that unshare started, the namespace's first."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            children = f.read().split()
    except OSError:
        return None
    return int(children[0]) if children else None


def closing_line(log: Path) -> str:
    """The last line a test runner closes with, where the step ran one."""
    found = ""
    try:
        with open(log, errors="replace") as f:
            for line in f:
                if CLOSING.match(line.strip()):
                    found = line.strip()
    except OSError:
        pass
    return found


def tail(log: Path, lines: int = 50) -> list[str]:
    try:
        with open(log, errors="replace") as f:
            return f.read().splitlines()[-lines:]
    except OSError:
        return ["(no log)"]


class Stopped(Exception):
    """A signal ended the run."""

    def __init__(self, signum: int):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


class Scheduler:
    """Runs steps side by side within one jobserver, and reports."""

    def __init__(self, steps: list[Step], logs: Path, env: dict[str, str], contain: list[str],
                 jobs: int, out=sys.stdout, heartbeat: float = 15.0):
        names = [s.name for s in steps]
        if len(set(names)) != len(names):
            raise ValueError("two steps share a name")
        for s in steps:
            unknown = [n for n in s.needs if n not in names]
            if unknown:
                raise ValueError(f"{s.name} needs {unknown}, which no step is")
        self.steps = steps
        self.logs = logs
        self.env = env
        self.contain = contain
        self.jobserver = Jobserver(jobs)
        self.out = out
        self.heartbeat = heartbeat
        self.running: dict[str, tuple[Step, subprocess.Popen, bytes, float]] = {}
        self.done: dict[str, Outcome] = {}
        self.started = time.monotonic()
        self.signum = 0

    def say(self, text: str) -> None:
        print(f".ci/run: {text}", file=self.out, flush=True)

    def log_path(self, step: Step) -> Path:
        return self.logs / f"{self.steps.index(step) + 1:02d}-{slug(step.name)}.log"

    def ready(self, step: Step) -> bool:
        if step.name in self.done or step.name in self.running:
            return False
        if any(n not in self.done for n in step.needs):
            return False
        busy = {t for running, _, _, _ in self.running.values() for t in running.trees}
        return not busy.intersection(step.trees)

    def start(self, step: Step, token: bytes) -> None:
        env = dict(self.env, MAKEFLAGS=self.jobserver.makeflags(), **step.env)
        log = self.log_path(step)
        with open(log, "wb") as f:
            # A session of its own: Ctrl-C reaches the scheduler alone,
            # which ends every step in one way.
            proc = subprocess.Popen(
                [*self.contain, PYTHON, str(HERE / "pid1.py"), *step.command],
                stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.STDOUT, env=env,
                pass_fds=(self.jobserver.read, self.jobserver.write), start_new_session=True)
        self.running[step.name] = (step, proc, token, time.monotonic())
        self.say(f"{step.name}: started")

    def reap(self) -> None:
        for name, (step, proc, token, began) in list(self.running.items()):
            status = proc.poll()
            if status is None:
                continue
            del self.running[name]
            self.jobserver.give(token)
            seconds = time.monotonic() - began
            log = self.log_path(step)
            self.done[name] = Outcome(status, seconds, log)
            if status == 0:
                self.say(f"{name}: passed, in {seconds:.0f} s")
            else:
                self.say(f"{name}: FAILED (status {status}), in {seconds:.0f} s; log: {log}")

    def stop_all(self) -> None:
        """Ends every running step's namespace, and waits until each has gone.

        The first process's end waits for every other of its namespace, and
        unshare reaps it, so once unshare has been waited for, nothing of the
        step is left.
        """
        for _, proc, _, _ in self.running.values():
            first = first_child(proc.pid)
            try:
                os.kill(first or proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for _, proc, _, _ in self.running.values():
            proc.wait()

    def run(self) -> dict[str, Outcome]:
        """Runs every step; raises Stopped when a signal ends the run."""
        def caught(signum, _frame):
            self.signum = signum
        previous = {s: signal.signal(s, caught) for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)}
        self.logs.mkdir(parents=True, exist_ok=True)
        last_word = time.monotonic()
        try:
            while len(self.done) < len(self.steps):
                if self.signum:
                    raise Stopped(self.signum)
                self.reap()
                for step in self.steps:
                    if self.signum or not self.ready(step):
                        continue
                    token = self.jobserver.take()
                    if token is None:
                        break
                    self.start(step, token)
                if self.running and time.monotonic() - last_word >= self.heartbeat:
                    elapsed = time.monotonic() - self.started
                    self.say(f"after {elapsed:.0f} s, still running: {'; '.join(self.running)}")
                    last_word = time.monotonic()
                elif not self.running:
                    last_word = time.monotonic()
                if len(self.done) < len(self.steps):
                    time.sleep(0.05)
        finally:
            signal.pthread_sigmask(signal.SIG_BLOCK, previous)
            self.stop_all()
            for s, handler in previous.items():
                signal.signal(s, handler)
            signal.pthread_sigmask(signal.SIG_UNBLOCK, previous)
        return self.done

    def summary(self, stopped: Stopped | None) -> bool:
        """Says how the run went, and whether every step passed."""
        elapsed = time.monotonic() - self.started
        failed = [s.name for s in self.steps if s.name in self.done and self.done[s.name].status != 0]
        for name in failed:
            outcome = self.done[name]
            self.say(f"{name} FAILED (status {outcome.status}); the last lines of {outcome.log}:")
            for line in tail(outcome.log):
                print(f"  | {line}", file=self.out)
        if stopped:
            running = [n for n in self.running] or ["(none)"]
            self.say(f"stopped by {stopped} after {elapsed:.0f} s, while running: {'; '.join(running)}")
            if failed:
                self.say(f"before it, {len(failed)} failed: {'; '.join(failed)}")
            else:
                self.say("nothing had failed before it")
            return False
        if failed:
            self.say(f"{len(failed)} of {len(self.steps)} failed, in {elapsed:.0f} s:")
            for name in failed:
                print(f"  {name}", file=self.out)
            return False
        for step in self.steps:
            outcome = self.done[step.name]
            closing = closing_line(outcome.log)
            print(f"  {outcome.seconds:5.0f} s  {step.name}{'  (' + closing + ')' if closing else ''}",
                  file=self.out)
        self.say(f"every suite and check passed, {len(self.steps)} steps in {elapsed:.0f} s")
        return True
