"""The first process of a step's PID namespace, as CTest runs each step.

Runs the step's command in a contributor's conditions and the run's
folders, its whole output to the step's log; reaps whatever the namespace
leaves to it, and, once the command has ended, looks for any process of the
namespace that still runs: the step fails naming each by its command line,
and this process's end then takes them with it, as the kernel ends a
namespace with its first process. To CTest, which shows it where the step
fails, it prints why, as the step's tools said it, then the log's last
lines.

    /usr/bin/python3 pid1.py --log=FILE --folders=CI_DIR [--odd-tmp] -- COMMAND [ARG...]
"""

import argparse
import os
import re
import resource
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from hello_ci import conditions, folders  # noqa: E402

# No line the run prints is wider, so that it reads whole in a terminal
# and in CI's page.
WIDTH = 160
# Why a step failed, as its tools say it: the runner's FAIL lines,
# GoogleTest's, ctest's, pytest's, the compiler's, the Wine session's, and
# the harness's own.
REASON = re.compile(r"^(FAIL \S+:.*|.*: Failure$|\[  FAILED  \] .*|.*\*\*\*(Failed|Timeout|Exception).*|FAILED .*|"
                    r".*: error: .*|on-wine: .*|wine-session: .*|step: left running.*|"
                    r"conditions: not in force.*)")
MOST = 20
TAIL = 10


def fit(line: str) -> str:
    """line, its middle cut where it is too wide: a path's end, which names
    the file, stays."""
    if len(line) <= WIDTH:
        return line
    keep = (WIDTH - 3) // 2
    return line[:keep] + "..." + line[-(WIDTH - 3 - keep):]


def reasons(lines: list[str]) -> list[str]:
    """The lines that say why a step failed, first ones first."""
    found: list[str] = []
    for line in lines:
        if REASON.match(line) and line not in found:
            found.append(line)
    return found[:MOST] + ([f"(and {len(found) - MOST} more)"] if len(found) > MOST else [])


def others() -> dict[int, str]:
    """The namespace's other processes, by pid, with their command lines."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                line = f.read().rstrip(b"\0").replace(b"\0", b" ")
            with open(f"/proc/{entry}/stat", "rb") as f:
                state = f.read().rsplit(b")", 1)[1].split()[0]
        except OSError:
            continue
        if state != b"Z":
            found[int(entry)] = line.decode(errors="replace") or "(no command line)"
    return found


def reap() -> None:
    """Reaps every child that has ended, without waiting for the rest."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def run(command: list[str], log: Path, env: dict[str, str]) -> int:
    """The command's status, once it and what it left are gone."""
    with open(log, "wb") as out:
        child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, env=env)
    # Orphans of the namespace are this process's children: wait for the
    # command while reaping them, so that none stays a zombie.
    while True:
        pid, status = os.waitpid(-1, 0)
        if pid == child.pid:
            code = os.waitstatus_to_exitcode(status)
            break
    if code < 0:
        code = 128 - code
    # A process killed just now may still be on its way out.
    deadline = time.monotonic() + 0.5
    left = others()
    while left and time.monotonic() < deadline:
        time.sleep(0.05)
        reap()
        left = others()
    used = resource.getrusage(resource.RUSAGE_CHILDREN)
    with open(log, "a") as out:
        for pid, line in sorted(left.items()):
            print(f"step: left running, and ended with the step: pid {pid}: {line}", file=out)
        # What the step cost the machine, for whoever sets its PROCESSORS.
        print(f"step: ended with status {code}, having used {used.ru_utime + used.ru_stime:.1f} s of CPU", file=out)
    return 1 if left and code == 0 else code


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(prog="pid1.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("--log", type=Path, required=True)
    parser.add_argument("--folders", type=Path, required=True, metavar="CI_DIR")
    parser.add_argument("--odd-tmp", action="store_true")
    parser.add_argument("command", nargs="+")
    args = parser.parse_args(argv)
    tmp, user_folder = folders.tmpdir(args.folders, args.odd_tmp)
    env = conditions.environment(dict(os.environ, TMPDIR=tmp, HELLO_CI_USER_FOLDER=user_folder))
    code = run(args.command, args.log, env)
    lines = [line.rstrip() for line in args.log.read_text(errors="replace").splitlines()]
    if code != 0:
        why = reasons(lines)
        if why:
            print("why, as its log says:")
            print("\n".join(fit(f"  | {line}") for line in why))
        print(fit(f"the last lines of {args.log}:"))
        print("\n".join(fit(f"  | {line}") for line in lines[-(TAIL if why else 3 * TAIL):]))
    print(fit(f"step: status {code}; its whole log: {args.log}"))
    return code


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
