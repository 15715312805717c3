"""memsum, the guest program of the migration and snapshot rows, built for
the host: its sums are those the guest must print, pass after pass."""
import os
import re
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SUM = re.compile(r"MEMSUM pass=(\d+) sum=([0-9a-f]{16})")


def native_sums(passes, mib=1):
    """pass -> sum from memsum built for the host."""
    exe = os.path.join(tempfile.mkdtemp(prefix="memsum-"), "memsum")
    subprocess.run(["gcc", "-O2", "-o", exe, os.path.join(HERE, "guests", "memsum.c")],
                   check=True)
    out = subprocess.run([exe, str(mib), str(passes)], capture_output=True, text=True,
                         check=True).stdout
    return {int(m.group(1)): m.group(2) for m in SUM.finditer(out)}
