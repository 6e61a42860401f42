"""A contributor's conditions, which every step of a run works in.

Not CI's own: a zone fourteen hours from UTC and French, whatever the
caller's, so that a step that reads a date or a tool's words as if in UTC or
English fails there first. check() holds a process to them: run as a
script, by each user's steps, it fails where they are not in force.
"""

import argparse
import errno
import locale
import os
import sys
import time

ZONE = "Pacific/Kiritimati"
OFFSET = "+1400"
LANGUAGE = "fr_FR.UTF-8"
# glibc's English text, which a French locale that loads never gives.
ENGLISH_ENOENT = "No such file or directory"


def environment(env: dict[str, str]) -> dict[str, str]:
    """env with the conditions put on it: the zone, the language, no LC_*."""
    kept = {k: v for k, v in env.items() if not k.startswith("LC_") and k != "LANGUAGE"}
    return dict(kept, TZ=ZONE, LANG=LANGUAGE)


def check() -> str:
    """What is wrong with this process's conditions, or "" when they hold."""
    if os.environ.get("TZ") != ZONE or os.environ.get("LANG") != LANGUAGE:
        return (f"TZ={os.environ.get('TZ', '(unset)')} and LANG={os.environ.get('LANG', '(unset)')},"
                f" not TZ={ZONE} and LANG={LANGUAGE}")
    # Python itself sets LC_CTYPE where the locale fails to load (PEP 538),
    # which the load below then finds.
    others = sorted(k for k, v in os.environ.items()
                    if v and (k.startswith("LC_") and k != "LC_CTYPE" or k == "LANGUAGE"))
    if others:
        return f"{', '.join(others)} set, which would override LANG"
    time.tzset()
    if time.strftime("%z") != OFFSET:
        return f"TZ={ZONE} gives {time.strftime('%z')}, not {OFFSET}: no tzdata?"
    try:
        locale.setlocale(locale.LC_ALL, "")
    except locale.Error as e:
        return f"LANG={LANGUAGE} cannot be loaded ({e}): no such locale made?"
    said = os.strerror(errno.ENOENT)
    if said == ENGLISH_ENOENT:
        return f"LANG={LANGUAGE} loads, yet the C library speaks English: {said!r} (Debian: libc-l10n)"
    return ""


def main(argv: list[str]) -> int:
    argparse.ArgumentParser(prog="conditions.py", description="Fails where a contributor's conditions,"
                            f" TZ={ZONE} and LANG={LANGUAGE}, are not in force.").parse_args(argv)
    wrong = check()
    if wrong:
        print(f"conditions: not in force: {wrong}", file=sys.stderr)
        return 1
    print(f"conditions: TZ={ZONE} ({OFFSET}) and LANG={LANGUAGE}, in which ENOENT reads"
          f" {os.strerror(errno.ENOENT)!r}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
