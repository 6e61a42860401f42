"""The steps of a run as a graph, run side by side at the machine's width.

A step is data: a short id, what it does in a sentence, a command, the
steps whose results it reads, the build trees it works in and its time
limit. One scheduler starts each step once what it needs has passed and no
other step is in its trees, each as the first process of a PID namespace
of its own, and draws the steps and the builds inside them on one budget
of jobs: make's jobserver, which `cmake --build` with Makefiles joins
through MAKEFLAGS; a step on the run's longest chain has a budget of its
own. A step whose need failed is not run, and one past its limit is ended
with its namespace.
"""

import dataclasses
import graphlib
import os
import re
import select
import signal
import subprocess
import sys
import time
from pathlib import Path

PYTHON = "/usr/bin/python3"
HERE = Path(__file__).resolve().parent
# The slowest steps, lint and the sanitize workflows, took 85 s and 70 s
# pinned to 2 cores: this leaves them room on a slower machine, and CI's
# 90 minutes room for the rest.
TIMEOUT = 1800.0
# From how many jobs a step of a budget of its own starts without a token.
WIDE = 4
# No line the run prints is wider, so that a summary reads whole in a
# terminal and in CI's page.
WIDTH = 160
# What a ctest or pytest run closes with, shown beside the step's time.
CLOSING = re.compile(r"^(\d+% tests passed.*|=+ .*(passed|failed|error).* =+|\d+ passed(, \d+ \w+)*( in [\d.]+s)?)$")
# Why a step failed, as its tools say it: the runner's FAIL lines,
# GoogleTest's, ctest's, pytest's, the compiler's, and the harness's own.
REASON = re.compile(r"^(FAIL \S+:.*|.*: Failure$|\[  FAILED  \] .*|.*\*\*\*(Failed|Timeout|Exception).*|FAILED .*|"
                    r".*: error: .*|step: left running.*|conditions: not in force.*)")
# What util-linux says once the run has killed a namespace's first process.
UNSHARE = re.compile(r"^unshare: ")


@dataclasses.dataclass
class Step:
    """One suite or check: what it runs, and what it must wait for."""

    id: str
    description: str
    command: list[str]
    needs: tuple[str, ...] = ()
    trees: tuple[str, ...] = ()
    env: dict[str, str] = dataclasses.field(default_factory=dict)
    timeout: float = TIMEOUT
    nice: int = 0  # how much it yields the cores to the steps of nice 0
    # Its builds take the machine's width outside the jobserver, as a step
    # on the run's longest chain, which the others yield to.
    own_budget: bool = False


@dataclasses.dataclass
class Outcome:
    """How a step ended, once it has; why is set where the run ended it, or
    never started it."""

    status: int
    seconds: float
    log: Path
    why: str = ""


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


def fit(line: str) -> str:
    """line, its middle cut where it is too wide: a path's end, which
    names the file, stays."""
    if len(line) <= WIDTH:
        return line
    keep = (WIDTH - 3) // 2
    return line[:keep] + "..." + line[-(WIDTH - 3 - keep):]


def check_plan(steps: list[Step]) -> None:
    """Raises ValueError naming a repeated id, a need that no step is, or a
    cycle in the plan's needs."""
    ids = [s.id for s in steps]
    repeated = sorted({i for i in ids if ids.count(i) > 1})
    if repeated:
        raise ValueError(f"two steps have the id {repeated[0]}")
    for s in steps:
        unknown = [n for n in s.needs if n not in ids]
        if unknown:
            raise ValueError(f"{s.id} needs {', '.join(unknown)}, which no step is")
    try:
        graphlib.TopologicalSorter({s.id: s.needs for s in steps}).prepare()
    except graphlib.CycleError as e:
        raise ValueError(f"a cycle in needs: {' -> '.join(e.args[1])}") from None


def chosen(steps: list[Step], wanted: list[str]) -> list[Step]:
    """The steps named, with every step they need, in the plan's order."""
    by_id = {s.id: s for s in steps}
    keep: set[str] = set()
    todo = list(wanted)
    while todo:
        one = todo.pop()
        if one not in keep:
            keep.add(one)
            todo += by_id[one].needs
    return [s for s in steps if s.id in keep]


class Jobserver:
    """make's jobserver: a pipe of one token for each job of the width.

    Each step that runs holds a token, which the builds it starts take as
    their own implicit job, as a recursive make takes the one its parent
    ran it on; every further job they run takes another. (A step of a
    budget of its own holds none on a wide machine.) The scheduler itself
    holds none, so that a token freed by one step's end goes to the builds
    still running as well as to the next step.
    """

    def __init__(self, jobs: int):
        self.jobs = jobs
        self.read, self.write = os.pipe()
        # make 4.3 reads it non-blocking too, having pselect.
        os.set_blocking(self.read, False)
        os.write(self.write, b"+" * jobs)

    def take(self) -> bytes | None:
        """A token for one more step, or None."""
        try:
            return os.read(self.read, 1) or None
        except BlockingIOError:
            return None

    def give(self, token: bytes) -> None:
        """Hands back a token that take gave; b"" is a step's that took none."""
        if token:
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


def take_token(fds: tuple[int, ...]) -> bytes:
    """One more token of the run's jobserver, waited for, for a step that
    runs a second build beside its first, which has the step's own: as make
    takes one for each job beyond its first. b"" where there is none."""
    if not fds:
        return b""
    while True:
        select.select([fds[0]], [], [])
        try:
            token = os.read(fds[0], 1)
        except BlockingIOError:
            # Another make took it first.
            continue
        if token:
            return token


def give_token(fds: tuple[int, ...], token: bytes) -> None:
    if fds and token:
        os.write(fds[1], token)


def first_child(pid: int) -> int | None:
    """The process that unshare started, the namespace's first."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            children = f.read().split()
    except OSError:
        return None
    return int(children[0]) if children else None


def read_lines(log: Path) -> list[str]:
    try:
        with open(log, errors="replace") as f:
            return f.read().splitlines()
    except OSError:
        return ["(no log)"]


def closing_line(log: Path) -> str:
    """The last line a test runner closes with, where the step ran one."""
    found = [line.strip() for line in read_lines(log) if CLOSING.match(line.strip())]
    return found[-1] if found else ""


def reasons(log: Path, most: int = 20) -> list[str]:
    """The lines of a failed step's log that say why, first ones first."""
    found = []
    for line in read_lines(log):
        line = line.rstrip()
        if REASON.match(line) and line not in found:
            found.append(line)
    return found[:most] + ([f"(and {len(found) - most} more)"] if len(found) > most else [])


def mark_unshare(log: Path) -> None:
    """Marks what util-linux said of a namespace that the run ended as the
    run's doing, so that it does not read as the step's cause."""
    lines = read_lines(log)
    if any(UNSHARE.match(line) for line in lines):
        with open(log, "w") as f:
            for line in lines:
                f.write((f".ci/run ended this namespace; then {line}" if UNSHARE.match(line) else line) + "\n")


class Stopped(Exception):
    """A signal ended the run."""

    def __init__(self, signum: int):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


class Scheduler:
    """Runs steps side by side within one jobserver, and reports."""

    def __init__(self, steps: list[Step], logs: Path, env: dict[str, str], contain: list[str],
                 jobs: int, out=sys.stdout, heartbeat: float = 15.0):
        check_plan(steps)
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
        print(fit(f".ci/run: {text}"), file=self.out, flush=True)

    def log_path(self, step: Step) -> Path:
        return self.logs / f"{step.id}.log"

    def failed_need(self, step: Step) -> str:
        return next((n for n in step.needs if n in self.done and self.done[n].status != 0), "")

    def ready(self, step: Step) -> bool:
        if step.id in self.done or step.id in self.running:
            return False
        if any(n not in self.done for n in step.needs):
            return False
        busy = {t for running, _, _, _ in self.running.values() for t in running.trees}
        return not busy.intersection(step.trees)

    def start(self, step: Step, token: bytes) -> None:
        makeflags = f" -j{self.jobserver.jobs}" if step.own_budget else self.jobserver.makeflags()
        env = dict(self.env, MAKEFLAGS=makeflags, **step.env)
        log = self.log_path(step)
        with open(log, "wb") as f:
            # A session of its own: Ctrl-C reaches the scheduler alone,
            # which ends every step in one way.
            proc = subprocess.Popen(
                [*self.contain, PYTHON, "-B", str(HERE / "pid1.py"), *step.command],
                stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.STDOUT, env=env,
                pass_fds=(self.jobserver.read, self.jobserver.write), start_new_session=True,
                preexec_fn=(lambda: os.nice(step.nice)) if step.nice else None)
        self.running[step.id] = (step, proc, token, time.monotonic())
        self.say(f"{step.id}: started")

    def end(self, proc: subprocess.Popen) -> None:
        """Kills a step's namespace through its first process; unshare
        returns once every process of it has gone."""
        try:
            os.kill(first_child(proc.pid) or proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def reap(self) -> None:
        for id, (step, proc, token, began) in list(self.running.items()):
            seconds = time.monotonic() - began
            why = ""
            status = proc.poll()
            if status is None and seconds > step.timeout:
                self.end(proc)
                proc.wait()
                mark_unshare(self.log_path(step))
                status, why = -signal.SIGKILL, f"timed out after {step.timeout:.0f} s"
            if status is None:
                continue
            del self.running[id]
            self.jobserver.give(token)
            log = self.log_path(step)
            self.done[id] = Outcome(status, seconds, log, why)
            if status == 0:
                self.say(f"{id}: passed, in {seconds:.0f} s")
            else:
                self.say(f"{id}: FAILED ({why or f'status {status}'}), in {seconds:.0f} s; log: {log}")

    def skip_failed_needs(self) -> None:
        for step in self.steps:
            need = self.failed_need(step)
            if step.id not in self.done and need and all(n in self.done for n in step.needs):
                self.done[step.id] = Outcome(1, 0, self.log_path(step), f"not run: needs {need}, which failed")
                self.say(f"{step.id}: not run: needs {need}, which failed")

    def stop_all(self) -> None:
        """Ends every running step's namespace, and waits until each has gone."""
        for step, proc, _, _ in self.running.values():
            self.end(proc)
        for step, proc, _, _ in self.running.values():
            proc.wait()
            mark_unshare(self.log_path(step))

    def heartbeat_line(self) -> str:
        ids = list(self.running)
        more = f" (+{len(ids) - 3} more)" if len(ids) > 3 else ""
        return (f"[{len(self.done)}/{len(self.steps)}] after {time.monotonic() - self.started:.0f} s:"
                f" {', '.join(ids[:3])}{more}")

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
                self.skip_failed_needs()
                for step in self.steps:
                    if self.signum or not self.ready(step):
                        continue
                    # A step of a budget of its own waits for no token,
                    # which the builds of the others would take first; but
                    # on a narrow machine one more step at once costs more
                    # than the wait (2 cores: 1.04x the run, measured).
                    free = step.own_budget and self.jobserver.jobs >= WIDE
                    token = b"" if free else self.jobserver.take()
                    if token is None:
                        continue
                    self.start(step, token)
                if self.running and time.monotonic() - last_word >= self.heartbeat:
                    self.say(self.heartbeat_line())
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

    def show(self, text: str) -> None:
        print(fit(text), file=self.out)

    def summary(self, stopped: Stopped | None) -> bool:
        """Says how the run went, and whether every step passed."""
        elapsed = time.monotonic() - self.started
        failed = [s for s in self.steps if s.id in self.done and self.done[s.id].status != 0]
        for step in failed:
            outcome = self.done[step.id]
            if outcome.why.startswith("not run"):
                continue
            self.say(f"{step.id} FAILED ({outcome.why or f'status {outcome.status}'}): {step.description}")
            why = reasons(outcome.log)
            if why:
                self.show("  why, as its log says:")
                for line in why:
                    self.show(f"  | {line}")
            self.show(f"  the last lines of {outcome.log}:")
            for line in read_lines(outcome.log)[-(10 if why else 30):]:
                self.show(f"  | {line}")
        if stopped:
            running = [n for n in self.running] or ["(none)"]
            self.say(f"stopped by {stopped} after {elapsed:.0f} s, while running: {', '.join(running)}")
            if failed:
                self.say(f"before it, {len(failed)} failed: {', '.join(s.id for s in failed)}")
            else:
                self.say("nothing had failed before it")
            return False
        if failed:
            self.say(f"{len(failed)} of {len(self.steps)} failed, in {elapsed:.0f} s:")
            for step in failed:
                outcome = self.done[step.id]
                self.show(f"  {step.id}: {outcome.why or f'status {outcome.status}'}")
            return False
        for step in self.steps:
            outcome = self.done[step.id]
            closing = closing_line(outcome.log)
            self.show(f"  {outcome.seconds:5.0f} s  {step.id:16} {closing or step.description}")
        self.say(f"every suite and check passed, {len(self.steps)} steps in {elapsed:.0f} s")
        return True
