"""memsum, the guest program of the migration and snapshot rows, built for
the host: its sums are those the guest must print, pass after pass."""
import os
import re
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SUM = re.compile(r"MEMSUM pass=(\d+) sum=([0-9a-f]{16})")


def guest_assets(guests, cache, name, passes, pause, mib=1):
    """The 686 kernel and an initramfs NAME whose init runs memsum over MIB
    MiB for PASSES passes PAUSE apart as soon as the guest has started,
    with the host's sums of the same passes."""
    from harness import AssetError, Kit
    if not guests or not cache:
        raise AssetError("the test was given no guest and cache directories")
    kit = Kit(guests, cache)
    return {"kernel": kit.asset("vmlinuz-686"),
            "initrd": kit.initramfs(name, programs=["memsum"],
                                    init=f"memsum {mib} {passes} {pause}\n", shell=False),
            "sums": native_sums(passes, mib)}


def native_sums(passes, mib=1):
    """pass -> sum from memsum built for the host."""
    with tempfile.TemporaryDirectory(prefix="memsum-") as tmp:
        exe = os.path.join(tmp, "memsum")
        subprocess.run(["gcc", "-O2", "-o", exe, os.path.join(HERE, "guests", "memsum.c")],
                       check=True)
        out = subprocess.run([exe, str(mib), str(passes)], capture_output=True, text=True,
                             check=True).stdout
    return {int(m.group(1)): m.group(2) for m in SUM.finditer(out)}
