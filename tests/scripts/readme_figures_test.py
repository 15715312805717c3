#!/usr/bin/env python3
"""scripts/readme-figures against the README and doctored copies of it: the
check passes on the README as it stands and fails on a quoted figure no
pattern covers, on a figure gone from the README and on one moved off its
bench's line; stand-ins for bench-pcnet and bench-e1000 printing the
README's figures, figures within and beyond the tolerance, or none, show
each as current or stale."""
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from script_cases import run_cases, write  # noqa: E402

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SCRIPT = os.path.join(SOURCE, "scripts", "readme-figures")

with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as fh:
    README = fh.read()
PCNET = float(re.search(r"`BM_PcnetTransmit1514 ([0-9.]+) ns`", README).group(1))
MEMCPY = float(re.search(r"`BM_Memcpy1514 ([0-9.]+) ns`", README).group(1))
SVM_LINE = next(l for l in README.splitlines() if "bench/svm.py" in l)


def extra_figure(text):
    """A quoted figure added to the omissions section."""
    return text.replace("## What it does not do yet\n",
                        "## What it does not do yet\n\n- Something: `takes 9.5 s` (goal 1 s).\n")


def without_svm(text):
    return text.replace(SVM_LINE + "\n", "")


def svm_off_its_line(text):
    figure = re.search(r"`[0-9.]+ CPUIDs a round trip`", SVM_LINE).group(0)
    return text.replace(SVM_LINE, "- A nested guest's round trip is slow.").replace(
        "## What it does not do yet\n",
        f"## What it does not do yet\n\nSee {figure} somewhere.\n")


def gbench_rows(pcnet, memcpy):
    """What the two stand-ins print: (bench-pcnet's, bench-e1000's)."""
    rows = ""
    if pcnet is not None:
        rows += f"BM_PcnetTransmit1514 {pcnet:.1f} ns        {pcnet:.1f} ns     1000\n"
    return rows, f"BM_Memcpy1514              {memcpy:.1f} ns         {memcpy:.1f} ns     1000\n"


def check(tmp, doctor):
    path = os.path.join(tmp, "README.md")
    with open(path, "w", encoding="utf-8") as fh:
        fh.write(doctor(README))
    return subprocess.run([SCRIPT, "--check", "--readme", path], capture_output=True, text=True,
                          timeout=60)


def bench(tmp, rows):
    build = os.path.join(tmp, "build")
    for name, text in zip(("bench-pcnet", "bench-e1000"), rows):
        write(os.path.join(build, "bench", name), f"#!/bin/sh\ncat <<'EOF'\n{text}EOF\n")
    return subprocess.run([SCRIPT, "--bench", "bench-pcnet", "--bench", "bench-e1000",
                           "--build", build], capture_output=True, text=True, timeout=60)


CHECKS = [
    ("the README as it stands", lambda t: t, 0, ["README: "]),
    ("a quoted figure no pattern covers", extra_figure, 1,
     ["README: no bench pattern covers the figure `takes 9.5 s`"]),
    ("a figure gone from the README", without_svm, 1,
     ["README: bench/svm.py: "]),
    ("a figure off its bench's line", svm_off_its_line, 1,
     ["README: bench/svm.py: its figure "]),
]

BENCH = [
    ("the benches print the README's figures", gbench_rows(PCNET, MEMCPY), 0,
     [f"ok     bench-pcnet: BM_PcnetTransmit1514 N ns: README {PCNET:g}, now {PCNET:g}",
      f"ok     bench-e1000: BM_Memcpy1514 N ns: README {MEMCPY:g}, now {MEMCPY:g}"]),
    ("one figure 5 % off, the other 20 %", gbench_rows(PCNET * 1.05, MEMCPY * 0.8), 1,
     ["ok     bench-pcnet: BM_PcnetTransmit1514", "STALE  bench-e1000: BM_Memcpy1514"]),
    ("one figure no longer printed", gbench_rows(None, MEMCPY), 1,
     [f"STALE  bench-pcnet: BM_PcnetTransmit1514 N ns: README [{PCNET}], not printed now",
      "ok     bench-e1000: BM_Memcpy1514"]),
]


def main():
    with tempfile.TemporaryDirectory() as tmp:
        return run_cases([(what, lambda d=doctor: check(tmp, d), status, lines)
                          for what, doctor, status, lines in CHECKS] +
                         [(what, lambda r=rows: bench(tmp, r), status, lines)
                          for what, rows, status, lines in BENCH])


if __name__ == "__main__":
    sys.exit(main())
