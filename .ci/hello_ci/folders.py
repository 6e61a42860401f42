"""The run's folders: CTest's first test makes them, its last removes them.

All that a run makes outside its build trees lies in two folders: the
run's own (the steps' TMPDIR, readable by all, so that the ordinary user
reads what root hands it there) and, as root, the one folder that the
ordinary user makes for the run. Their paths go in CI_DIR/folders.json,
which each step's pid1.py reads; .ci/run removes them itself where an
interrupt kept CTest from it.

    folders.py make CI_DIR | remove CI_DIR
"""

import json
import os
import shutil
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from hello_ci import user  # noqa: E402

NAME = "folders.json"
ODD = "a folder's name"
ODD_TMP = "t m'p"


def make(ci_dir: Path) -> bool:
    run = Path(tempfile.mkdtemp(prefix="hello-ci-"))
    run.chmod(0o755)
    (run / "tmp").mkdir(mode=0o755)
    (run / ODD / ODD_TMP).mkdir(parents=True)
    (run / ODD).chmod(0o755)
    user_folder = user.make_run_folder(os.environ.get("TMPDIR", "")) if os.geteuid() == 0 else ""
    (ci_dir / NAME).write_text(json.dumps({"run": str(run), "user": user_folder}))
    print(f"folders: the run's in {run}" + (f", uid {user.other_uid()}'s in {user_folder}" if user_folder else ""))
    return os.geteuid() != 0 or bool(user_folder)


def read(ci_dir: Path) -> dict[str, str]:
    try:
        return json.loads((ci_dir / NAME).read_text())
    except FileNotFoundError:
        return {}


def tmpdir(ci_dir: Path, odd: bool) -> tuple[str, str]:
    """A step's TMPDIR and the user's folder, as the run's first test made them."""
    made = read(ci_dir)
    if not made:
        raise SystemExit(f"step: no {ci_dir / NAME}: the run's folders are made by its test `folders`")
    return str(Path(made["run"]) / (f"{ODD}/{ODD_TMP}" if odd else "tmp")), made["user"]


def remove(ci_dir: Path) -> bool:
    """Removes both folders, the user's by the user; says whether all went."""
    made = read(ci_dir)
    removal = user.start_removal(made["user"]) if made.get("user") else None
    ok = True
    if made.get("run"):
        shutil.rmtree(made["run"], ignore_errors=True)
        if os.path.lexists(made["run"]):
            print(f"folders: not all that this run made could be removed: {made['run']}", file=sys.stderr)
            ok = False
    if removal and removal.wait() != 0:
        ok = False
    (ci_dir / NAME).unlink(missing_ok=True)
    return ok


def main(argv: list[str]) -> int:
    if len(argv) != 2 or argv[0] not in ("make", "remove"):
        print("usage: folders.py make CI_DIR | remove CI_DIR", file=sys.stderr)
        return 2
    ci_dir = Path(argv[1])
    return 0 if (make if argv[0] == "make" else remove)(ci_dir) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
