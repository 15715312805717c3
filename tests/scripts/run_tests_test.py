#!/usr/bin/env python3
"""scripts/run-tests on a copy of itself, with stand-ins for the dependency
installer, cmake and ninja (cmake writes a test list of the case's making)
and the real ctest: the run passes only when every phase passed, and a
test phase that failed, or found no tests to run, fails the run by name;
the end of the log names a failed test and shows what it printed."""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from script_cases import run_cases, write  # noqa: E402

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

# cmake -S . -B DIR ...: DIR gets the test list FAKE_TESTS names.
FAKE_CMAKE = """#!/bin/sh
while [ $# -gt 0 ]; do
    if [ "$1" = -B ]; then dir=$2; fi
    shift
done
mkdir -p "$dir"
list="$dir/CTestTestfile.cmake"
case "$FAKE_TESTS" in
pass) echo 'add_test(passes /bin/true)' >"$list" ;;
fail) printf 'add_test(passes /bin/true)\\nadd_test(fails /bin/sh -c "seq 40 && echo why-it-failed && false")\\n' >"$list" ;;
stale)
    # No tests, but the record of an earlier run that failed one.
    rm -f "$list"
    mkdir -p "$dir/Testing/Temporary"
    echo 1:fails >"$dir/Testing/Temporary/LastTestsFailed.log" ;;
*) rm -f "$list" ;;
esac
"""
FAKE_NINJA = '#!/bin/sh\nexit "${FAKE_NINJA_STATUS:-0}"\n'

# (what, test list, ninja's status, expected exit status, lines expected in the summary)
CASES = [
    ("every phase passes", "pass", 0, 0, ["ok      plain: build", "ok      plain: tests"]),
    # The failed test by name in the summary, and the last of the many lines
    # it printed before it.
    ("a test fails", "fail", 0, 1,
     ["FAILED  plain: tests: tests failed: fails", "run-tests: plain: tests: fails printed",
      "why-it-failed"]),
    ("no tests are found", "none", 0, 1, ["FAILED  plain: tests"]),
    # Not the test an earlier run in the same tree failed.
    ("no tests are found after a run that failed one", "stale", 0, 1,
     ["FAILED  plain: tests: tests failed, or none were found"]),
    ("the build fails", "pass", 1, 1, ["FAILED  plain: build"]),
]



def run_case(tmp, tests, ninja_status):
    tree = os.path.join(tmp, "tree")
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(os.path.join(tree, "scripts"))
    shutil.copy(os.path.join(SOURCE, "scripts", "run-tests"),
                os.path.join(tree, "scripts", "run-tests"))
    write(os.path.join(tree, "scripts", "install-deps"), "#!/bin/sh\nexit 0\n")
    write(os.path.join(tmp, "bin", "cmake"), FAKE_CMAKE)
    write(os.path.join(tmp, "bin", "ninja"), FAKE_NINJA)
    env = dict(os.environ)
    env.pop("ZUVO_RUN_TESTS_BUDGET", None)
    env.update(PATH=os.path.join(tmp, "bin") + ":" + env.get("PATH", "/usr/bin:/bin"),
               ZUVO_SKIP_SANITIZERS="1", FAKE_TESTS=tests, FAKE_NINJA_STATUS=str(ninja_status))
    return subprocess.run([os.path.join(tree, "scripts", "run-tests")], env=env,
                          capture_output=True, text=True, timeout=120,
                          stdin=subprocess.DEVNULL)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        return run_cases([(what, lambda t=tests, n=ninja_status: run_case(tmp, t, n),
                           want_status, want_lines)
                          for what, tests, ninja_status, want_status, want_lines in CASES])


if __name__ == "__main__":
    sys.exit(main())
