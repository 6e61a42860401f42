"""The first process of a step's PID namespace.

Runs the step's command, reaps whatever the namespace leaves to it, and,
once the command has ended, looks for any process of the namespace that
still runs: the step fails naming each by its command line, and this
process's end then takes them with it, as the kernel ends a namespace with
its first process.

    /usr/bin/python3 pid1.py COMMAND [ARG...]
"""

import os
import resource
import subprocess
import sys
import time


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


def main(argv: list[str]) -> int:
    # Inherited descriptors stay open: the jobserver's pipe among them.
    child = subprocess.Popen(argv, close_fds=False)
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
    for pid, line in sorted(left.items()):
        print(f"step: left running, and ended with the step: pid {pid}: {line}", file=sys.stderr)
    # What the step cost the machine, for whoever plans the run's order.
    used = resource.getrusage(resource.RUSAGE_CHILDREN)
    print(f"step: ended with status {code}, having used {used.ru_utime + used.ru_stime:.1f} s of CPU",
          file=sys.stderr)
    if left and code == 0:
        code = 1
    return code


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
