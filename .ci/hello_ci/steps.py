"""The steps of .ci/run: every suite and check, and what each waits for.

A step waits only for what it reads: the skips check for the workflows
whose reports it reads, the removal of the user's clones for that check,
the packages, the plain build, the 32-bit runner and the benchmark for the
builds they use; and steps that share a build tree take turns in it.
Everything else runs side by side.
"""

import os
from pathlib import Path

from hello_ci import graph, readme, user

PRESETS = ("native", "clang", "sanitize", "windows")
CI = ".ci"


def conditions_step() -> graph.Step:
    return graph.Step("a zone far from UTC, and French", [graph.PYTHON, f"{CI}/hello_ci/conditions.py"])


def workflow_line(preset: str) -> str:
    return f"cmake --workflow --preset {preset}"


def real_steps(run: Path, user_folder: str) -> list[graph.Step]:
    """Every step of a run whose folder is run, as root where user_folder is
    the ordinary user's folder for it, else as the user who runs it."""
    # A folder whose names hold a space and a ', for clones and a TMPDIR
    # that no path of the harness may split or break.
    odd = run / "a folder's name"
    odd_tmp = odd / "t m'p"
    odd_tmp.mkdir(parents=True)
    odd.chmod(0o755)
    odd_env = {"TMPDIR": str(odd_tmp)}
    root = os.geteuid() == 0

    steps = [conditions_step()]
    # The longest chains first, so that they start first.
    workflows = {
        preset: graph.Step(f"{preset} workflow" + (", under a TMPDIR with a space and a '"
                                                   if preset == "windows" else ""),
                           ["bash", "-c", workflow_line(preset)], trees=(preset,),
                           env=odd_env if preset == "windows" else {})
        for preset in PRESETS
    }
    steps += [workflows["windows"], workflows["native"]]
    user_steps = []
    if user_folder:
        # A run is one user's: as root, the rows that need a refusal skip,
        # and run in an ordinary user's run of the same workflows.
        user_steps = [graph.Step(f"{preset} workflow as uid 65534, in a clone of its own",
                                 [f"{CI}/user-run", preset]) for preset in ("windows", *PRESETS[:3])]
        steps += user_steps[:1]
    steps += [workflows["sanitize"], workflows["clang"], *user_steps[1:]]
    both = (workflows["native"].name, workflows["windows"].name)

    reproducible = ("reproducible builds, the second by uid 65534 in a folder of its own" if root
                    else "reproducible builds, both by this user, in two clones")
    steps += [
        graph.Step("packages, and the tests package's runner under Wine",
                   [f"{CI}/check-packages", "native", "windows"], needs=both, trees=("native", "windows")),
        graph.Step(reproducible, [f"{CI}/check-reproducible", "native", "windows"]),
        graph.Step("lint", [f"{CI}/lint"]),
        graph.Step("the harness's own tests", [f"{CI}/test-checks"]),
    ]
    skips = [f"{CI}/check-skips"]
    if user_folder:
        skips.append(f"--user-builds={user_folder}/user-run/reports")
    skips_step = graph.Step("skips as listed", [*skips, *PRESETS],
                            needs=tuple(s.name for s in (*workflows.values(), *user_steps)))
    steps.append(skips_step)
    if user_folder:
        steps.append(graph.Step("uid 65534's clones go", user.removal(f"{user_folder}/user-run"),
                                needs=(skips_step.name,)))

    # Each README block in a fresh clone of its own, side by side; the
    # workflow lines are the workflow steps above, which run them as written.
    taken = {workflow_line(p): workflows[p].name for p in ("native", "windows")}
    for block in readme.blocks(readme.committed_readme(Path.cwd())):
        if block.skip or all(line in taken for line in block.lines):
            continue
        steps.append(graph.Step(f"README block {block.number} ({block.heading}), in a fresh clone",
                                [f"{CI}/check-readme", f"--block={block.number}",
                                 *(f"--taken={line}={name}" for line, name in taken.items())],
                                env=odd_env))
    steps += [
        graph.Step("builds without GoogleTest", [f"{CI}/check-without-gtest"]),
        graph.Step("plain build, under a TMPDIR with a space and a '", [f"{CI}/check-plain-build"],
                   needs=both, trees=("native", "windows"), env=odd_env),
        graph.Step("32-bit build", [f"{CI}/check-32bit"], needs=(workflows["native"].name,),
                   trees=("native",)),
        # Proves the benchmark works; its figures never fail the run.
        graph.Step("benchmark, under a TMPDIR with a space and a '",
                   ["env", "-u", "XDG_RUNTIME_DIR", "RUNS=200", "bench/run"], needs=both,
                   trees=("native", "windows"), env=odd_env),
    ]
    return steps
