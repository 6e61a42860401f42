"""The body of .ci/run, once it has found that it can make namespaces.

Installs what the build and tests need, when missing, then runs every suite
and check as a graph (graph.py), and ends with the list of what failed, or
each step's time and the line that everything passed, whatever ended it;
its status says the same.

HELLO_CI_STEPS, where set, names a JSON file of steps to run in place of the
real ones ([{"name": ID, "command": [...], "needs": [ID...], "trees":
[...], "timeout": SECONDS}]), so that the harness's tests hold this to what
it promises on stubs, with nothing installed; HELLO_CI_LOGS, where set, is
where the steps' logs go, in place of build/ci; HELLO_CI_HEARTBEAT, how
many seconds pass between two lines that name the steps still running
(15).
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from hello_ci import conditions, graph, steps, user  # noqa: E402

TOP = Path(__file__).resolve().parent.parent.parent
PACKAGES = """cmake make g++ g++-multilib clang clang-tidy clang-format libgtest-dev googletest file
git groff-base unzip zip libarchive-tools strip-nondeterminism g++-mingw-w64-x86-64 wine wine64 wine64-preloader
valgrind strace hyperfine locales libc-l10n tzdata util-linux bsdutils procps shellcheck
python3-pytest pyflakes3 python3-pefile python3-pyelftools diffoscope-minimal""".split()
LOCALE_LINE = f"{conditions.LANGUAGE} UTF-8"
# Makes the one locale that /etc/locale.gen names, as locale-gen would, but
# without rebuilding the archive, which would lose what only localedef made.
LOCALEDEF = ["localedef", "-i", "fr_FR", "-c", "-f", "UTF-8", "-A", "/usr/share/locale/locale.alias",
             conditions.LANGUAGE]


def say(text: str, to=sys.stdout) -> None:
    """text, its first line under the run's name, each within the width."""
    first, *rest = text.splitlines() or [""]
    for line in [f".ci/run: {first}", *rest]:
        print(graph.fit(line), file=to, flush=True)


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
            lines.append(f"  sudo apt-get install {' '.join(need)}")
        if not has_locale():
            lines.append(f"  echo '{LOCALE_LINE}' | sudo tee -a /etc/locale.gen && sudo {' '.join(LOCALEDEF)}")
        lines.append("Then run .ci/run again.")
        say("\n".join(lines), sys.stderr)
        return False
    if need:
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        if (subprocess.run(["apt-get", "update", "-q"], env=env).returncode != 0
                or subprocess.run(["apt-get", "install", "-y", "-q", *need], env=env).returncode != 0):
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


def stub_steps(path: str) -> list[graph.Step]:
    with open(path) as f:
        return [graph.Step(s["name"], f"stub {s['name']}", s["command"], tuple(s.get("needs", ())),
                           tuple(s.get("trees", ())), timeout=float(s.get("timeout", graph.TIMEOUT)))
                for s in json.load(f)]


def plan_of(run: Path, user_folder: str) -> list[graph.Step]:
    """The whole plan: the stubs that HELLO_CI_STEPS names, or the real steps."""
    if os.environ.get("HELLO_CI_STEPS"):
        return [steps.conditions_step(), *stub_steps(os.environ["HELLO_CI_STEPS"])]
    return steps.real_steps(run, user_folder, TOP)


def parse(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog=".ci/run", formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Runs every test suite and check of the tree as steps of a graph, side by side,"
        " each in a PID namespace of its own and within a time limit, having installed what they"
        " need (as root). Its status is 0 when every step passed.",
        epilog="With IDs, only those steps run, with every step they need and the conditions step;"
        " an unknown ID exits 2, naming the IDs there are. Each step's log is build/ci/ID.log.")
    parser.add_argument("--list", action="store_true",
                        help="print the plan, one step a line (its id, what it needs, what it does), and run nothing")
    parser.add_argument("ids", nargs="*", metavar="ID", help="a step to run, as --list names it")
    return parser.parse_args(argv)


def list_plan(plan: list[graph.Step]) -> None:
    for step in plan:
        needs = f"  (needs {', '.join(step.needs)})" if step.needs else ""
        print(graph.fit(f"{step.id:16} {step.description}{needs}"))


SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def stop(signum, _frame):
    raise graph.Stopped(signum)


def main(argv: list[str]) -> int:
    os.chdir(TOP)
    args = parse(argv)
    # A plan that makes nothing: the folders it names are not made.
    root = os.geteuid() == 0
    try:
        listed = plan_of(Path(os.environ.get("TMPDIR") or "/tmp") / "hello-ci-XXXXXXXX",
                         "(uid's folder)" if root and not os.environ.get("HELLO_CI_STEPS") else "")
        graph.check_plan(listed)
    except ValueError as e:
        say(f"the plan is wrong: {e}", sys.stderr)
        return 2
    unknown = [i for i in args.ids if i not in {s.id for s in listed}]
    if unknown:
        say(f"no step {', '.join(unknown)}; the steps are:", sys.stderr)
        for line in textwrap.wrap(" ".join(s.id for s in listed), graph.WIDTH - 2, break_on_hyphens=False):
            print(f"  {line}", file=sys.stderr)
        return 2
    if args.list:
        list_plan(listed)
        return 0
    started = time.monotonic()
    for s in SIGNALS:
        signal.signal(s, stop)
    run = None
    user_folder = ""
    result = 1
    try:
        # The harness's tests run stubs, which need nothing installed.
        if not os.environ.get("HELLO_CI_STEPS") and not install():
            return 1
        # The run's own folder: the steps' TMPDIR lies in it. Readable by
        # all, so that the ordinary user reads what root hands it there.
        run = Path(tempfile.mkdtemp(prefix="hello-ci-"))
        run.chmod(0o755)
        (run / "tmp").mkdir(mode=0o755)
        if os.geteuid() == 0:
            user_folder = user.make_run_folder(os.environ.get("TMPDIR", ""))
            if not user_folder:
                return 1
        # No __pycache__ in the tree, whoever runs the harness's Python.
        env = conditions.environment(dict(os.environ, TMPDIR=str(run / "tmp"), PYTHONDONTWRITEBYTECODE="1",
                                          HELLO_CI_USER_FOLDER=user_folder))
        steps.prepare(run)
        plan = plan_of(run, user_folder)
        if args.ids:
            plan = graph.chosen(plan, ["conditions", *args.ids])
        logs = Path(os.environ.get("HELLO_CI_LOGS") or TOP / "build" / "ci")
        if logs.exists():
            for old in logs.glob("*.log"):
                old.unlink()
        jobs = graph.width()
        shown = logs.relative_to(TOP) if logs.is_relative_to(TOP) else logs
        say(f"{len(plan)} steps, {jobs} jobs at once; each step's log in {shown}/ID.log")
        scheduler = graph.Scheduler(plan, logs, env, graph.contain_command(os.getuid(), os.getgid()),
                                    jobs, heartbeat=float(os.environ.get("HELLO_CI_HEARTBEAT") or 15))
        scheduler.started = started
        stopped = None
        try:
            scheduler.run()
        except graph.Stopped as e:
            stopped = e
        passed = scheduler.summary(stopped)
        result = 128 + stopped.signum if stopped else (0 if passed else 1)
    except graph.Stopped as e:
        say(f"stopped by {e} after {time.monotonic() - started:.0f} s, before any step began")
        result = 128 + e.signum
    finally:
        # Clean-up runs whole, whatever signal comes now.
        signal.pthread_sigmask(signal.SIG_BLOCK, SIGNALS)
        # Both folders at once, so that an interrupted run ends soon.
        removal = user.start_removal(user_folder) if user_folder else None
        if run:
            shutil.rmtree(run, ignore_errors=True)
            if run.exists():
                say(f"not all that this run made could be removed: {run}", sys.stderr)
                result = result or 1
        if removal and removal.wait() != 0:
            result = result or 1
    return result


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
