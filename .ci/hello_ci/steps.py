"""The steps of .ci/run: every suite and check, and what each waits for.

A step waits only for what it reads: the skips check for the workflows
whose reports it reads, the removal of the user's clones for that check,
the packages, the plain build, the 32-bit runner and the benchmark for the
builds they use; and steps that share a build tree take turns in it.
Everything else runs side by side. Making the plan makes nothing: what a
run needs on disk, prepare() makes.
"""

import dataclasses
from pathlib import Path

from hello_ci import graph, readme, user

# Every preset that .ci/run runs, in the order their workflows start.
PRESETS = ("native", "clang", "sanitize", "windows")
CI = ".ci"
# The longest chain of the run, the Windows build and tests, the packages
# made from them, and what then reads both builds: the machine is busy for
# most of a run, so every other step yields to these, and fills the time in
# which they leave cores idle.
CRITICAL = {"conditions", "windows", "native", "packages", "packages-runner", "plain-build", "32-bit", "bench"}
ODD = "a folder's name"
ODD_TMP = "t m'p"


def conditions_step() -> graph.Step:
    return graph.Step("conditions", "a zone far from UTC, and French",
                      [graph.PYTHON, "-B", f"{CI}/hello_ci/conditions.py"])


def workflow_line(preset: str) -> str:
    return f"cmake --workflow --preset {preset}"


def prepare(run: Path) -> None:
    """Makes the folders that the plan's steps are handed: a folder whose
    names hold a space and a ', for clones and a TMPDIR that no path of the
    harness may split or break."""
    (run / ODD / ODD_TMP).mkdir(parents=True)
    (run / ODD).chmod(0o755)


def real_steps(run: Path, user_folder: str, top: Path) -> list[graph.Step]:
    """Every step of a run whose folder is run, of the tree top, as root
    where user_folder is the ordinary user's folder for it, else as the user
    who runs it."""
    odd_env = {"TMPDIR": str(run / ODD / ODD_TMP)}
    odd = ", under a TMPDIR with a space and a '"
    uid = user.other_uid()

    steps = [conditions_step()]
    # The longest chains first, so that they start first.
    workflows = {
        preset: graph.Step(preset, f"the {preset} workflow" + (odd if preset == "windows" else ""),
                           ["bash", "-c", workflow_line(preset)], trees=(preset,),
                           env=odd_env if preset == "windows" else {})
        for preset in PRESETS
    }
    steps += [workflows["windows"], workflows["native"]]
    user_steps = []
    if user_folder:
        # A run is one user's: as root, the rows that need a refusal skip,
        # and run in an ordinary user's run of the same workflows.
        user_steps = [graph.Step(f"{preset}@user", f"the {preset} workflow as uid {uid}, in a clone of its own",
                                 [f"{CI}/user-run", preset]) for preset in ("windows", *PRESETS[:3])]
        steps += user_steps[:1]
    steps += [workflows["sanitize"], workflows["clang"], *user_steps[1:]]
    both = ("native", "windows")

    reproducible = (f"reproducible builds, the second by uid {uid} in a folder of its own" if user_folder
                    else "reproducible builds, both by this user, in two clones")
    steps += [
        # Lint's two clang-tidy passes side by side, as they are its longest.
        graph.Step("lint", "shellcheck, pyflakes, clang-format and clang-tidy for the build machine",
                   [f"{CI}/lint", "--native"]),
        graph.Step("lint-windows", "clang-tidy for Windows", [f"{CI}/lint", "--windows"]),
        graph.Step("packages", "the packages, made and checked", [f"{CI}/check-packages", "--no-runner", *both],
                   needs=both, trees=both),
        # Under Wine, mostly on one core: beside the steps that read the
        # builds once the packages are made. Its prefix and scratch are the
        # windows tests', which have ended.
        graph.Step("packages-runner", "the tests package's runner under Wine, beside the program",
                   [f"{CI}/check-packages", "--runner"], needs=("packages",), trees=("wine",)),
        graph.Step("reproducible", reproducible, [f"{CI}/check-reproducible", "native", "windows"]),
        graph.Step("harness", "the harness's own tests", [f"{CI}/test-checks"]),
    ]
    skips = [f"{CI}/check-skips"]
    if user_folder:
        skips.append(f"--user-builds={user_folder}/user-run/reports")
    steps.append(graph.Step("skips", "skips as listed", [*skips, *PRESETS],
                            needs=tuple(s.id for s in (*workflows.values(), *user_steps))))
    if user_folder:
        steps.append(graph.Step("user-clones-go", f"uid {uid}'s clones go", user.removal(f"{user_folder}/user-run"),
                                needs=("skips",)))

    # Each README block in a fresh clone of its own, side by side; the
    # workflow lines are the workflow steps above, which run them as written.
    taken = [workflow_line(p) for p in both]
    for block in readme.blocks(readme.committed_readme(top)):
        if block.skip or all(readme.command_of(line) in taken for line in block.lines):
            continue
        steps.append(graph.Step(f"readme-{block.number}", f"README block {block.number} ({block.heading}),"
                                " in a fresh clone",
                                [f"{CI}/check-readme", f"--block={block.number}",
                                 *(f"--taken={line}" for line in taken)],
                                env=odd_env))
    steps += [
        graph.Step("without-gtest", "builds without GoogleTest", [f"{CI}/check-without-gtest"]),
        graph.Step("plain-build", "plain build" + odd, [f"{CI}/check-plain-build"],
                   needs=both, trees=both, env=odd_env),
        graph.Step("32-bit", "32-bit build", [f"{CI}/check-32bit"], needs=("native",), trees=("native",)),
        # Proves the benchmark works; its figures never fail the run.
        graph.Step("bench", "benchmark" + odd, ["env", "-u", "XDG_RUNTIME_DIR", "RUNS=200", "bench/run"],
                   needs=both, trees=both, env=odd_env),
    ]
    return [dataclasses.replace(s, own_budget=True) if s.id in CRITICAL else dataclasses.replace(s, nice=10)
            for s in steps]
