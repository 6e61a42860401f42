"""The body of .ci/run, once it has found that it can make namespaces.

Installs what the build and tests need, when missing, writes the plan
(steps.py) as build/ci/CTestTestfile.cmake, and runs it with CTest at the
machine's width. What is its own is only what CTest does not do: CTest
runs in a process group of its own, and this process is the subreaper of
all it starts, so that an interrupt ends that group and every step's
namespace, and nothing outlives the run; a line after every quiet spell,
naming what still runs, as CTest shows nothing of a test until it ends.

HELLO_CI_STEPS, where set, names a JSON file of steps to run in place of the
real ones (steps.stub_steps), so that the harness's tests hold this to what
it promises on stubs, with nothing installed; HELLO_CI_DIR, where set, is
the folder of the CTest file and the logs, in place of build/ci;
HELLO_CI_HEARTBEAT, how many seconds of quiet pass before a line names what
still runs (15).
"""

import argparse
import ctypes
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from hello_ci import conditions, folders, pid1, steps  # noqa: E402

TOP = Path(__file__).resolve().parent.parent.parent
# Every package a run needs, and only those: git first, as the plan reads
# the committed README with it.
PACKAGES = """git cmake make g++ g++-multilib clang clang-tidy clang-format libgtest-dev googletest file
groff-base unzip zip libarchive-tools strip-nondeterminism g++-mingw-w64-x86-64 wine wine64 wine64-preloader
valgrind strace hyperfine locales libc-l10n tzdata util-linux bsdutils procps shellcheck
python3-pytest pyflakes3 python3-pefile python3-pyelftools diffoscope-minimal""".split()
APT_INSTALL = ["apt-get", "install", "-y", "-q", "--no-install-recommends"]
LOCALE_LINE = f"{conditions.LANGUAGE} UTF-8"
# Makes the one locale that /etc/locale.gen names, as locale-gen would, but
# without rebuilding the archive, which would lose what only localedef made.
LOCALEDEF = ["localedef", "-i", "fr_FR", "-c", "-f", "UTF-8", "-A", "/usr/share/locale/locale.alias",
             conditions.LANGUAGE]
# CTest's lines as a step starts and as it ends.
STARTED = re.compile(r"^\s*Start\s+\d+: (\S+)$")
ENDED = re.compile(r"^\s*\d+/\d+ Test\s+#\d+: (\S+) ")
SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
PR_SET_CHILD_SUBREAPER = 36


def say(text: str, to=sys.stdout) -> None:
    """text under the run's name, each line within the width, a line that
    names steps wrapped rather than cut."""
    for line in textwrap.wrap(f".ci/run: {text}", pid1.WIDTH, subsequent_indent="  ", break_on_hyphens=False,
                              break_long_words=False):
        print(line, file=to, flush=True)


def missing(packages: list[str]) -> list[str]:
    """Those of packages that are not installed, asked of dpkg at once: it
    names each it knows, and says nothing of the rest."""
    found = subprocess.run(["dpkg-query", "-W", "-f=${Package} ${Status}\n", *packages],
                           capture_output=True, text=True).stdout.splitlines()
    have = {line.split()[0].split(":")[0] for line in found if line.endswith(" install ok installed")}
    return [p for p in packages if p not in have]


def has_locale() -> bool:
    listed = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split()
    return any(name.lower().replace("-", "") == "fr_fr.utf8" for name in listed)


def install() -> bool:
    """Installs what is missing, as root; names it for anyone else."""
    need = missing(PACKAGES)
    if os.geteuid() != 0:
        if not need and has_locale():
            return True
        lines = ["this machine lacks what the tests need, which only root can install:"]
        if need:
            # Wrapped as a shell continues a line, so that it pastes whole.
            packages = textwrap.wrap(" ".join(need), pid1.WIDTH - 8, break_on_hyphens=False)
            lines.append(" \\\n    ".join([f"  sudo {' '.join(APT_INSTALL[:2])} --no-install-recommends", *packages]))
        if not has_locale():
            lines.append(f"  echo '{LOCALE_LINE}' | sudo tee -a /etc/locale.gen && sudo {' '.join(LOCALEDEF)}")
        lines.append("Then run .ci/run again.")
        shown = "\n".join(lines).splitlines()
        print("\n".join(pid1.fit(f".ci/run: {line}" if i == 0 else line) for i, line in enumerate(shown)),
              file=sys.stderr)
        return False
    if need:
        say(f"installing {len(need)} packages: {' '.join(need)}")
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        if (subprocess.run(["apt-get", "update", "-q"], env=env).returncode != 0
                or subprocess.run([*APT_INSTALL, *need], env=env).returncode != 0):
            say("apt-get failed", sys.stderr)
            return False
    if not has_locale():
        # The line too, so that a later locale-gen, as an upgrade of locales
        # runs, keeps it.
        gen = Path("/etc/locale.gen")
        lines = gen.read_text().splitlines() if gen.exists() else []
        if LOCALE_LINE not in lines:
            with open(gen, "a") as f:
                f.write(LOCALE_LINE + "\n")
        if subprocess.run(LOCALEDEF).returncode != 0 or not has_locale():
            say(f"localedef made no {conditions.LANGUAGE}", sys.stderr)
            return False
    return True


# What the plan and the run need before anything is installed, by package.
FIRST = {"git": "git", "ctest": "cmake"}


def lacking() -> str:
    """One line naming what of FIRST is not on PATH, and how to install it, or ""."""
    gone = [t for t in FIRST if not shutil.which(t)]
    return (f"needs {' and '.join(gone)}: sudo apt-get install --no-install-recommends"
            f" {' '.join(FIRST[t] for t in gone)}") if gone else ""


def parse(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog=".ci/run", formatter_class=lambda prog: argparse.HelpFormatter(prog, width=100),
        description="Runs every test suite and check of the tree as CTest tests, side by side, each in a PID"
        " namespace of its own and within a time limit, having installed what they need (as root). Its status"
        " is 0 when every step passed.",
        epilog="With IDs, only those steps run, with every step they need and the conditions step; an unknown ID"
        " exits 2, naming the IDs there are. Each step's log is build/ci/ID.log; after a run, ctest --test-dir"
        " build/ci -R ID (or -L LABEL) runs steps directly.")
    parser.add_argument("--list", action="store_true",
                        help="print the plan, one step a line (its id, kind, what it needs, what it does), and run"
                        " nothing")
    parser.add_argument("ids", nargs="*", metavar="ID", help="a step to run, as --list names it")
    return parser.parse_args(argv)


def plan_of(as_root: bool) -> list[steps.Step]:
    """The whole plan: the stubs that HELLO_CI_STEPS names, or the real steps."""
    if os.environ.get("HELLO_CI_STEPS"):
        return [steps.conditions_step(), *steps.stub_steps(os.environ["HELLO_CI_STEPS"])]
    return steps.real_steps(as_root, TOP)


def list_plan(plan: list[steps.Step], ci_dir: Path) -> int:
    """The plan as CTest reads it, with each step's sentence."""
    shown = subprocess.run(["ctest", "--test-dir", str(ci_dir), "--show-only=json-v1"], capture_output=True,
                           text=True)
    if shown.returncode != 0:
        say(f"ctest could not read the plan: {shown.stderr.strip()}", sys.stderr)
        return 1
    described = {"folders": "makes the run's folders", "folders-go": "removes them, having run last",
                 **{s.id: s.description for s in plan}}
    for test in json.loads(shown.stdout)["tests"]:
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        needs = [n for n in props.get("FIXTURES_REQUIRED", []) if n != steps.FOLDERS]
        kind = ",".join(props.get("LABELS", []))
        after = f"  (needs {', '.join(needs)})" if needs else ""
        print(pid1.fit(f"{test['name']:16} {kind:9} {described[test['name']]}{after}"))
    return 0


def reap_all() -> list[str]:
    """Kills what is left of this process's children, which as a subreaper
    it inherits from all it started, and waits for each: a namespace's first
    process ends only once all of its namespace has. Names what was left."""
    left = []
    while True:
        children = set()
        for task in os.listdir("/proc/self/task"):
            try:
                children |= set(Path(f"/proc/self/task/{task}/children").read_text().split())
            except OSError:
                pass
        if not children:
            break
        for pid in children:
            try:
                # A child of this process keeps its pid until reaped here.
                left.append(Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode().strip())
                os.kill(int(pid), signal.SIGKILL)
            except OSError:
                pass
        for pid in children:
            try:
                os.waitpid(int(pid), 0)
            except ChildProcessError:
                pass
    return left


class Stopped(Exception):
    pass


def run_ctest(command: list[str], env: dict[str, str], heartbeat: float, started: float) -> int:
    """Runs CTest in a process group of its own, passing its lines on, each
    within the width; after every quiet spell, a line naming what still runs."""
    caught: list[int] = []

    def stop(signum, _frame):
        caught.append(signum)
    for s in SIGNALS:
        signal.signal(s, stop)
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            env=env, start_new_session=True)
    running: list[str] = []
    last = time.monotonic()
    pending = b""
    try:
        while not caught:
            ready, _, _ = select.select([proc.stdout], [], [], 0.2)
            if ready:
                chunk = os.read(proc.stdout.fileno(), 65536)
                if not chunk:
                    break
                *lines, pending = (pending + chunk).split(b"\n")
                for raw in lines:
                    line = raw.decode(errors="replace").rstrip()
                    print(pid1.fit(line), flush=True)
                    if STARTED.match(line):
                        running.append(STARTED.match(line).group(1))
                    elif ENDED.match(line) and ENDED.match(line).group(1) in running:
                        running.remove(ENDED.match(line).group(1))
                last = time.monotonic()
            elif time.monotonic() - last >= heartbeat:
                say(f"after {time.monotonic() - started:.0f} s, still running: {', '.join(running) or '(none)'}")
                last = time.monotonic()
    finally:
        signal.pthread_sigmask(signal.SIG_BLOCK, SIGNALS)
        try:
            os.killpg(proc.pid, signal.SIGKILL) if caught else proc.wait()
        except ProcessLookupError:
            pass
    if caught:
        proc.wait()
        say(f"stopped by {signal.Signals(caught[0]).name} after {time.monotonic() - started:.0f} s, while running:"
            f" {', '.join(running) or '(none)'}")
        raise Stopped(caught[0])
    return proc.returncode


def main(argv: list[str]) -> int:
    os.chdir(TOP)
    args = parse(argv)
    started = time.monotonic()
    stub = bool(os.environ.get("HELLO_CI_STEPS"))
    as_root = os.geteuid() == 0
    installed = False
    wrong = lacking()
    if wrong and not stub and as_root and not args.list:
        if not install():
            return 1
        installed = True
        wrong = lacking()
    if wrong:
        say(wrong, sys.stderr)
        return 1
    try:
        plan = plan_of(as_root and not stub)
        steps.check_plan(plan)
    except ValueError as e:
        say(f"the plan is wrong: {e}", sys.stderr)
        return 2
    unknown = [i for i in args.ids if i not in {s.id for s in plan}]
    if unknown:
        say(f"no step {', '.join(unknown)}; the steps are: {' '.join(s.id for s in plan)}", sys.stderr)
        return 2
    ci_dir = Path(os.environ.get("HELLO_CI_DIR") or TOP / "build" / "ci")
    ci_dir.mkdir(parents=True, exist_ok=True)
    width = len(os.sched_getaffinity(0))
    (ci_dir / "CTestTestfile.cmake").write_text(steps.ctest_file(plan, ci_dir, TOP, width))
    if args.list:
        return list_plan(plan, ci_dir)
    # The harness's tests run stubs, which need nothing installed.
    if not stub and not installed and not install():
        return 1
    command = ["ctest", "--test-dir", str(ci_dir), "-j", str(width), "--output-on-failure",
               "--output-junit", "junit.xml", "--no-tests=error"]
    if args.ids:
        command += ["-R", f"^({'|'.join(re.escape(i) for i in ['conditions', *args.ids])})$"]
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    chosen = f"{' '.join(args.ids)}, with what they need," if args.ids else f"all {len(plan)} steps"
    say(f"{chosen} on {width} cores; each step's log in {ci_dir}/ID.log")
    try:
        status = run_ctest(command, os.environ.copy(), float(os.environ.get("HELLO_CI_HEARTBEAT") or 15), started)
    except Stopped as e:
        status = 128 + e.args[0]
    finally:
        # Clean-up runs whole, whatever signal comes now; CTest's last test
        # removes the folders unless an interrupt came first.
        signal.pthread_sigmask(signal.SIG_BLOCK, SIGNALS)
        left = reap_all()
        if folders.read(ci_dir) and not folders.remove(ci_dir):
            status = status or 1
    if status >= 128:
        # What the interrupt ended was running, not left.
        left = []
    for line in left:
        say(f"left running after CTest had ended, and ended: {line}", sys.stderr)
    if status == 0 and not left:
        say(f"every step run passed, in {time.monotonic() - started:.0f} s")
        return 0
    if status < 128:
        say(f"failed, after {time.monotonic() - started:.0f} s; each step's log is {ci_dir}/ID.log", sys.stderr)
    return status if status >= 128 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
