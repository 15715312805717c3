#!/usr/bin/env python3
"""The CI entry point .ci/run, on a copy of itself beside a stand-in for
scripts/run-tests that reports what it was given: the compiler cache is
found with or without HOME (and without a user entry for the uid, as in a
container run under an arbitrary uid, CI still runs, without a cache
setting), a cache and a budget set by the caller are kept, and the test
script's exit status is the run's."""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from script_cases import run_cases, write  # noqa: E402

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

FAKE_RUN_TESTS = """#!/bin/sh
echo "CCACHE_DIR=${CCACHE_DIR-<unset>}"
echo "BUDGET=${ZUVO_RUN_TESTS_BUDGET-<unset>}"
exit "${FAKE_STATUS:-0}"
"""

# (what, environment changes (None: removed), getent's home or None for no
# entry, status the test script ends with, expected exit status, expected lines)
CASES = [
    ("with HOME", {"HOME": "/h/ci"}, "/h/passwd", 0, 0,
     ["CCACHE_DIR=/h/ci/.cache/ccache", "BUDGET=5100"]),
    ("without HOME", {"HOME": None}, "/h/passwd", 0, 0,
     ["CCACHE_DIR=/h/passwd/.cache/ccache", "BUDGET=5100"]),
    ("without HOME nor a user entry", {"HOME": None}, None, 0, 0,
     ["CCACHE_DIR=<unset>", "BUDGET=5100"]),
    ("the caller's cache and budget",
     {"HOME": None, "CCACHE_DIR": "/c", "ZUVO_RUN_TESTS_BUDGET": "60"}, None, 0, 0,
     ["CCACHE_DIR=/c", "BUDGET=60"]),
    ("a failing test run", {"HOME": "/h/ci"}, "/h/passwd", 3, 3,
     ["CCACHE_DIR=/h/ci/.cache/ccache"]),
]



def run_case(tmp, env_changes, home, status):
    tree = os.path.join(tmp, "tree")
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(os.path.join(tree, ".ci"))
    shutil.copy(os.path.join(SOURCE, ".ci", "run"), os.path.join(tree, ".ci", "run"))
    write(os.path.join(tree, "scripts", "run-tests"), FAKE_RUN_TESTS)
    # getent as the user database answers: the uid's line, or no entry (2).
    entry = f'echo "ci:x:1000:1000::{home}:/bin/sh"' if home else "exit 2"
    write(os.path.join(tmp, "bin", "getent"), f"#!/bin/sh\n{entry}\n")
    env = {k: v for k, v in os.environ.items()
           if k not in ("CCACHE_DIR", "ZUVO_RUN_TESTS_BUDGET")}
    env["PATH"] = os.path.join(tmp, "bin") + ":" + env.get("PATH", "/usr/bin:/bin")
    env["FAKE_STATUS"] = str(status)
    for k, v in env_changes.items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return subprocess.run([os.path.join(tree, ".ci", "run")], env=env, capture_output=True,
                          text=True, timeout=60, stdin=subprocess.DEVNULL)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        return run_cases([(what, lambda e=env_changes, h=home, s=status: run_case(tmp, e, h, s),
                           want_status, want_lines)
                          for what, env_changes, home, status, want_status, want_lines in CASES])


if __name__ == "__main__":
    sys.exit(main())
