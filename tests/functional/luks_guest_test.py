#!/usr/bin/env python3
"""LUKS volumes with real peers: cryptsetup formats a LUKS1 volume
(aes-xts-plain64, 512-bit key) whose payload OpenSSL (python3-cryptography)
encrypts from an ext2 image made by mke2fs -d, with the volume key
cryptsetup dumps; the guest mounts the "luks" disk (its passphrase from a
secret object's file), its sha256sum of a file equals the host's, it
writes a new file and unmounts; decrypted on the host with OpenSSL,
debugfs reads the new file back and e2fsck -fn finds the file system
clean, and cryptsetup still accepts the passphrase and no other.  And
through the JSON monitor: blockdev-create makes a volume (aes-cbc-essiv,
sha512) that cryptsetup describes and unlocks with the secret only; x-blockdev-amend adds a passphrase and erases the first, and
cryptsetup follows; query-named-block-nodes shows the eight slots.  And
zcow2 with LUKS: an image made by blockdev-create is written by one guest,
read back by another in a fresh process, and the independent reader
finds none of the guest's plaintext in the image.
Arguments: the program, the fetch script, the guest directory and the
kit's cache directory."""
import hashlib
import os
import random
import subprocess
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from disk_guest import NEW, boot_to, ext2_init
from harness import Kit, Row, disk_wait, need_tool, run_rows, run_tool
import zcow2img
from jobs import JobClient

PROG = os.path.abspath(sys.argv[1])
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None

DATA = random.Random(107).randbytes(3 << 20)
INIT = ext2_init("sda", "echo ZUVO-LUKS-DISK")
PASSPHRASE = b"correct horse battery"


def xts(key, sector0, data, encrypt):
    """DATA (whole 512-byte sectors) through AES-XTS with plain64 tweaks
    from SECTOR0 on."""
    out = bytearray()
    for i in range(len(data) // 512):
        c = Cipher(algorithms.AES(key), modes.XTS((sector0 + i).to_bytes(16, "little")))
        op = c.encryptor() if encrypt else c.decryptor()
        out += op.update(data[i * 512:(i + 1) * 512])
    return bytes(out)


def cryptsetup(*args):
    return run_tool(["cryptsetup", *args], "cryptsetup " + args[0])


def row_cryptsetup_volume(tmp):
    need_tool("cryptsetup", "cryptsetup-bin")
    need_tool("debugfs", "e2fsprogs")
    k = Kit.from_args(GUESTS, CACHE)
    image = k.ext_image("luks-ext2", {"data.bin": DATA}, fs="ext2", size_mib=16)
    initrd = k.initramfs("luks-ide", modules=["libata", "ata_piix", "sd_mod", "crc32c_generic",
                                              "ext4"], init=INIT, shell=False)
    with open(image, "rb") as f:
        plain = f.read()
    with Row("luks-cryptsetup-volume", PROG, tmp) as row:
        keyfile = os.path.join(row.dir, "key")
        wrong = os.path.join(row.dir, "wrong")
        with open(keyfile, "wb") as f:
            f.write(PASSPHRASE)
        with open(wrong, "wb") as f:
            f.write(b"not the passphrase")
        vol = os.path.join(row.dir, "vol.luks")
        with open(vol, "wb") as f:
            f.truncate((4040 * 512) + len(plain))
        cryptsetup("luksFormat", "-q", "--type", "luks1", "--cipher", "aes-xts-plain64",
                   "--key-size", "512", "--hash", "sha256", "--iter-time", "10",
                   "--key-file", keyfile, vol)
        dump = cryptsetup("luksDump", vol)
        offset = int(next(l for l in dump.splitlines()
                          if l.startswith("Payload offset:")).split(":")[1]) * 512
        mk = cryptsetup("luksDump", "-q", "--dump-volume-key", "--key-file", keyfile, vol)
        key = bytes.fromhex("".join(mk.split("MK dump:")[1].split()))
        with open(vol, "r+b") as f:
            f.seek(offset)
            f.write(xts(key, 0, plain, True))
        text = boot_to(k, PROG, row, initrd,
                       ["-object", f"secret,id=sec0,file={keyfile}",
                        "-drive", f"file={vol},format=luks,key-secret=sec0,if=ide,index=0"],
                       ["ZUVO-LUKS-DISK", "ZUVO-SUM ", "ZUVO-UMOUNTED"])
        if "ZUVO-MOUNT-FAILED" in text:
            raise AssertionError("the guest could not mount the file system")
        want = hashlib.sha256(DATA).hexdigest()
        if f"ZUVO-SUM {want}  /mnt/data.bin" not in text:
            raise AssertionError(f"the guest's sha256sum differs from {want}")
        if PASSPHRASE.decode() in text:
            raise AssertionError("the passphrase appeared in the program's output")
        with open(vol, "rb") as f:
            f.seek(offset)
            back = xts(key, 0, f.read(len(plain)), False)
        flat = os.path.join(row.dir, "flat.ext2")
        with open(flat, "wb") as f:
            f.write(back)
        got = run_tool(["debugfs", "-R", "cat /NEW", flat], "debugfs cat /NEW")
        if got != NEW:
            raise AssertionError(f"debugfs read {got[:80]!r}...")
        run_tool(["e2fsck", "-fn", flat], "e2fsck -fn")
        cryptsetup("open", "--test-passphrase", "--key-file", keyfile, vol)
        if subprocess.run(["cryptsetup", "open", "--test-passphrase", "--key-file", wrong, vol],
                          capture_output=True).returncode == 0:
            raise AssertionError("cryptsetup accepted a wrong passphrase")


def test_passphrase(keyfile, vol):
    return subprocess.run(["cryptsetup", "open", "--test-passphrase", "--key-file", keyfile, vol],
                          capture_output=True).returncode == 0


def row_monitor_create_amend(tmp):
    need_tool("cryptsetup", "cryptsetup-bin")
    with Row("luks-monitor-create-amend", PROG, tmp) as row:
        keys = []
        for i, text in enumerate([PASSPHRASE, b"second passphrase"]):
            keys.append(os.path.join(row.dir, f"k{i}"))
            with open(keys[-1], "wb") as f:
                f.write(text)
        vol = os.path.join(row.dir, "made.luks")
        open(vol, "wb").close()
        m = row.machine(["-object", f"secret,id=sec0,file={keys[0]}",
                         "-object", f"secret,id=sec1,file={keys[1]}"], zmp=True)
        j = JobClient(m.zmp())
        r = j.cmd("blockdev-add", {"driver": "file", "node-name": "f0", "filename": vol})
        assert r == {"return": {}}, r
        r, entry, statuses = j.run("blockdev-create", {
            "job-id": "c0", "options": {
                "driver": "luks", "file": "f0", "size": 4 << 20, "key-secret": "sec0",
                "cipher-alg": "aes-128", "cipher-mode": "cbc", "ivgen-alg": "essiv",
                "hash-alg": "sha512", "iter-time": 10}}, "c0")
        if "error" in r or entry.get("error"):
            raise AssertionError(f"blockdev-create: {r} {entry}")
        dump = cryptsetup("luksDump", vol)
        for want in ("Cipher name:   \taes", "Cipher mode:   \tcbc-essiv:sha256",
                     "Hash spec:     \tsha512", "Key Slot 0: ENABLED", "Key Slot 1: DISABLED"):
            if want not in dump:
                raise AssertionError(f"luksDump lacks {want!r}:\n{dump}")
        if not test_passphrase(keys[0], vol) or test_passphrase(keys[1], vol):
            raise AssertionError("cryptsetup does not take exactly the first passphrase")
        r = j.cmd("blockdev-add", {"driver": "luks", "node-name": "l0", "file": "f0",
                                    "key-secret": "sec0"})
        assert r == {"return": {}}, r
        nodes = j.cmd("query-named-block-nodes")["return"]
        spec = next(n for n in nodes if n["node-name"] == "l0")["image"]["format-specific"]
        slots = spec["data"]["slots"]
        if spec["type"] != "luks" or len(slots) != 8 or not slots[0]["active"]:
            raise AssertionError(f"format-specific: {spec}")
        for job, opts in (("a0", {"state": "active", "new-secret": "sec1", "iter-time": 10}),
                          ("a1", {"state": "inactive", "old-secret": "sec0"})):
            r, entry, _ = j.run("x-blockdev-amend", {"job-id": job, "node-name": "l0",
                                                     "options": {"driver": "luks", **opts}}, job)
            if "error" in r or entry.get("error"):
                raise AssertionError(f"x-blockdev-amend {opts}: {r} {entry}")
        if test_passphrase(keys[0], vol) or not test_passphrase(keys[1], vol):
            raise AssertionError("after the amendment cryptsetup does not take only the second")
        err = open(m.err_path, errors="replace").read()
        if PASSPHRASE.decode() in err or "second passphrase" in err:
            raise AssertionError("a passphrase appeared in the program's messages")


LINE = "ZUVO-GUEST-PLAINTEXT-0123456789-ABCDEFGHIJKLMNOPQRSTUVWXYZ-abc\n"
PLAIN = (LINE * 4096).encode()
WRITE_INIT = disk_wait("sda") + rf"""
i=0; while [ $i -lt 4096 ]; do printf '{LINE.strip()}\n'; i=$((i+1)); done > /tmp/p
dd if=/tmp/p of=/dev/sda bs=65536 2>/dev/null && echo ZUVO-WROTE
sync

echo ZUVO-SYNCED
poweroff -f
"""
READ_INIT = disk_wait("sda") + rf"""
echo "ZUVO-SUM $(head -c {len(PLAIN)} /dev/sda | sha256sum)"
poweroff -f
"""


def row_zcow2_luks(tmp):
    k = Kit.from_args(GUESTS, CACHE)
    mods = ["libata", "ata_piix", "sd_mod"]
    write_rd = k.initramfs("luks-zcow2-write", modules=mods, init=WRITE_INIT, shell=False)
    read_rd = k.initramfs("luks-zcow2-read", modules=mods, init=READ_INIT, shell=False)
    with Row("luks-zcow2", PROG, tmp) as row:
        keyfile = os.path.join(row.dir, "key")
        with open(keyfile, "wb") as f:
            f.write(PASSPHRASE)
        img = os.path.join(row.dir, "enc.zcow2")
        open(img, "wb").close()
        secret = ["-object", f"secret,id=sec0,file={keyfile}"]
        m = row.machine(secret, zmp=True, name="create")
        j = JobClient(m.zmp())
        r = j.cmd("blockdev-add", {"driver": "file", "node-name": "f0", "filename": img})
        assert r == {"return": {}}, r
        r, entry, _ = j.run("blockdev-create", {
            "job-id": "c0", "options": {
                "driver": "zcow2", "file": "f0", "size": 8 << 20,
                "encrypt": {"format": "luks", "key-secret": "sec0", "iter-time": 10}}}, "c0")
        if "error" in r or entry.get("error"):
            raise AssertionError(f"blockdev-create: {r} {entry}")
        m.stop()
        drive = secret + ["-drive", f"file={img},format=zcow2,encrypt.key-secret=sec0,"
                                    "if=ide,index=0"]
        text = boot_to(k, PROG, row, write_rd, drive, ["ZUVO-SYNCED"])
        if "ZUVO-WROTE" not in text:
            raise AssertionError("the guest could not write the disk")
        text = boot_to(k, PROG, row, read_rd, drive, ["ZUVO-SUM "])
        want = hashlib.sha256(PLAIN).hexdigest()
        if f"ZUVO-SUM {want}  -" not in text:
            got = [l for l in text.splitlines() if "ZUVO-SUM" in l]
            raise AssertionError(f"the second guest read {got}, not {want}")
        reader = zcow2img.Reader(img)
        bad = reader.recount()
        if bad:
            raise AssertionError(f"the recount found {bad[:5]}")
        with open(img, "rb") as f:
            raw = f.read()
        if b"ZUVO-GUEST-PLAINTEXT" in raw or b"ZUVO-GUEST-PLAINTEXT" in reader.flatten():
            raise AssertionError("the guest's plaintext is in the image")
        if reader.info()["crypt_method"] != 2:
            raise AssertionError("the image is not LUKS-encrypted")


if __name__ == "__main__":
    sys.exit(run_rows([("cryptsetup volume through the guest", row_cryptsetup_volume),
                       ("made and amended through the monitor", row_monitor_create_amend),
                       ("zcow2 with LUKS written and read by guests", row_zcow2_luks)]))
