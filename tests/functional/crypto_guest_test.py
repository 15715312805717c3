#!/usr/bin/env python3
"""The Debian 686 kernel and busybox under a CPU that announces SSE4.2,
AES, PCLMULQDQ and SHA: the shell works (busybox's glibc string routines
run PCMPISTRI), a static program of glibc strcspn, strspn, strstr and
memcmp over generated strings prints what it prints on the host, and
with the kernel's AES-NI, CRC32C and CRC32 PCLMULQDQ drivers inserted in
dependency order every algorithm they register passes its self-test
("selftest : passed" in /proc/crypto) and the kernel logs no "alg: ...
failed".  Arguments: the program, the fetch script, the guest directory
and the kit's cache directory."""
import os
import re
import subprocess
import sys

from harness import Files, Kit, Row, run_rows

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None

CPU = "xp-p4,+sse3,+ssse3,+sse4.1,+sse4.2,+aes,+pclmulqdq,+sha-ni,+popcnt"
MODULES = ["crypto_simd", "cryptd", "aesni-intel", "crc32c-intel", "crc32-pclmul"]
# The drivers those modules register, by their module names in /proc/crypto.
DRIVER_MODULES = {"aesni_intel", "crc32c_intel", "crc32_pclmul"}

INIT = r"""
echo ZUVO-CRYPTO-BEGIN
cat /proc/crypto
echo ZUVO-CRYPTO-END
dmesg | grep 'alg:' | sed 's/^/ZUVO-ALG /'
strscan
"""


def parse_crypto(text):
    """The /proc/crypto entries as dicts of their fields."""
    entries, cur = [], {}
    for line in text.splitlines():
        line = line.strip()
        if not line:
            if cur:
                entries.append(cur)
            cur = {}
            continue
        key, _, value = line.partition(":")
        cur[key.strip()] = value.strip()
    if cur:
        entries.append(cur)
    return entries


def row_crypto(tmp):
    k = Kit.from_args(GUESTS, CACHE)
    strscan = k.program("strscan", ["-msse4.2"])
    native = subprocess.run([strscan], capture_output=True, text=True, check=True).stdout
    want = [l for l in native.splitlines() if l.startswith("ZUVO-STR ")]
    if len(want) != 4:
        raise AssertionError(f"the program printed natively: {native!r}")
    initrd = k.initramfs("crypto-cpu", modules=MODULES, init=INIT,
                         files=Files({"bin/strscan": Files.host(strscan)}))
    with Row("crypto-cpu", PROG, tmp) as row:
        m = row.boot(k.asset("vmlinuz-686"), initrd, memory="256", extra=["-cpu", CPU])
        m.wait_for("ZUVO-CRYPTO-BEGIN", 120)
        m.wait_for("ZUVO-STR-DONE", 120)
        m.wait_for("ZUVO-INIT-READY", 120)
        m.send("echo ZUVO-MARK-$((6*7))\n")
        m.wait_for("ZUVO-MARK-42", 60)
        text = m.out.decode(errors="replace").replace("\r", "")
    failed = [l for l in text.splitlines() if l.startswith("ZUVO-MODULE-FAILED")]
    if failed or text.count("ZUVO-MODULE-LOADED") < len(MODULES):
        raise AssertionError(f"modules not inserted: {failed}")
    got = [l for l in text.splitlines() if l.startswith("ZUVO-STR ")]
    if got != want:
        raise AssertionError(f"the guest printed {got}, the host {want}")
    block = text.split("ZUVO-CRYPTO-BEGIN\n", 1)[1].split("ZUVO-CRYPTO-END", 1)[0]
    ours = [e for e in parse_crypto(block) if e.get("module") in DRIVER_MODULES]
    seen = {e["module"] for e in ours}
    if seen != DRIVER_MODULES:
        raise AssertionError(f"/proc/crypto lists drivers of {sorted(seen)} only")
    bad = [(e.get("driver"), e.get("selftest")) for e in ours if e.get("selftest") != "passed"]
    if bad:
        raise AssertionError(f"self-tests not passed: {bad}")
    failed = [l for l in text.splitlines() if l.startswith("ZUVO-ALG") and "failed" in l]
    if failed:
        raise AssertionError(f"the kernel logged {failed}")
    return f"{len(ours)} drivers passed their self-tests"


if __name__ == "__main__":
    sys.exit(run_rows([("SSE4.2, AES, PCLMULQDQ and SHA under Linux", row_crypto)],
                      prefix="zuvo-crypto-guest-"))
