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
finds none of the guest's plaintext in the image.  And the guest
kernel's dm-crypt as a second implementation of Serpent-XTS, Twofish-CBC
and CAST5-CBC volumes made here (key slot, master-key digest and payload
both ways).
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


# The cipher specifications the kernel's dm-crypt decrypts beside this
# build (cryptsetup cannot format them on a host without device-mapper),
# each with its key size and header hash, as blockdev-create names them.
DM_SPECS = [
    ("serpent-xts-plain64", 512, "sha512",
     {"cipher-alg": "serpent-256", "cipher-mode": "xts", "ivgen-alg": "plain64"}),
    ("twofish-cbc-plain", 256, "ripemd160",
     {"cipher-alg": "twofish-256", "cipher-mode": "cbc", "ivgen-alg": "plain"}),
    ("cast5-cbc-plain", 128, "sha1",
     {"cipher-alg": "cast5-128", "cipher-mode": "cbc", "ivgen-alg": "plain"}),
]
DM_MODULES = ["libata", "ata_piix", "sd_mod", "dm-crypt", "xts", "ecb", "serpent_generic",
              "twofish_generic", "cast5_generic"]
DM_PAYLOAD = 2 << 20
DM_P = ("ZUVO-DM-CRYPT-WRITTEN-BY-THE-KERNEL-0123456789-abcdefghijklmnop\n" * 4096).encode()
DM_Q = ("ZUVO-LUKS-WRITTEN-THROUGH-THIS-BUILD-0123456789-ABCDEFGHIJKLMN\n" * 4096).encode()
# The two disks of the key-slot boot by their IDE place, master and slave
# of the first channel, as $zvol and $zout: the kernel probes disks at
# once, so which of them is named sda is a race.
DM_DISKS = r"""
n=0
while { [ ! -d /sys/bus/scsi/devices/0:0:0:0/block ] ||
        [ ! -d /sys/bus/scsi/devices/0:0:1:0/block ]; } && [ $n -lt 600 ]; do
    sleep 0.1; n=$((n+1))
done
zvol=$(ls /sys/bus/scsi/devices/0:0:0:0/block)
zout=$(ls /sys/bus/scsi/devices/0:0:1:0/block)
echo "ZUVO-DISKS $zvol $zout"
"""
# A dm-crypt mapping of $zvol (sda, the only disk, unless DM_DISKS set it)
# from the kernel command line's zdm_NAME=VALUE words, as /dev/dm-0.
DM_SETUP = r"""
for w in $(cat /proc/cmdline); do case $w in zdm_*) eval "$w";; esac; done
dmcrypt zc /dev/${zvol:-sda} $zdm_sectors $zdm_offset $zdm_cipher $zdm_key
n=0; while [ ! -b /dev/dm-0 ] && [ $n -lt 100 ]; do sleep 0.1; n=$((n+1)); done
"""


def pattern_script(name, text):
    line = text.decode().splitlines()[0]
    return f"i=0; while [ $i -lt 4096 ]; do echo '{line}'; i=$((i+1)); done > /tmp/{name}\n"


def luks1_header(path):
    """The LUKS1 header of PATH, read here without this build: cipher,
    hash, payload offset, key size, master-key digest and key slot 0."""
    with open(path, "rb") as f:
        h = f.read(592)
    assert h[:6] == b"LUKS\xba\xbe" and int.from_bytes(h[6:8], "big") == 1, h[:8]
    text = lambda a, b: h[a:b].split(b"\0")[0].decode()
    slot = h[208:256]
    return {"cipher": text(8, 40) + "-" + text(40, 72), "hash": text(72, 104),
            "payload": int.from_bytes(h[104:108], "big"),
            "key_bytes": int.from_bytes(h[108:112], "big"),
            "mk_digest": h[112:132], "mk_salt": h[132:164],
            "mk_iterations": int.from_bytes(h[164:168], "big"),
            "slot_active": int.from_bytes(slot[0:4], "big") == 0x00AC71F3,
            "slot_iterations": int.from_bytes(slot[4:8], "big"), "slot_salt": slot[8:40],
            "slot_offset": int.from_bytes(slot[40:44], "big"),
            "stripes": int.from_bytes(slot[44:48], "big")}


def af_merge(material, key_bytes, stripes, hash_name):
    """The anti-forensic merge of LUKS1: the key from its STRIPES blocks."""
    size = hashlib.new(hash_name).digest_size

    def diffuse(block):
        out = b""
        for j in range(0, len(block), size):
            out += hashlib.new(hash_name, (j // size).to_bytes(4, "big") +
                               block[j:j + size]).digest()
        return out[:len(block)]

    d = bytes(key_bytes)
    for i in range(stripes - 1):
        d = diffuse(bytes(a ^ b for a, b in zip(d, material[i * key_bytes:(i + 1) * key_bytes])))
    last = material[(stripes - 1) * key_bytes:stripes * key_bytes]
    return bytes(a ^ b for a, b in zip(d, last))


def row_dm_crypt(tmp):
    """The guest kernel's dm-crypt as a second implementation for the
    cipher specifications no other row reaches (Serpent-XTS, Twofish-CBC
    and CAST5-CBC, with SHA-512, RIPEMD-160 and SHA-1 headers): for a
    volume blockdev-create makes, the kernel decrypts key slot 0 with the
    PBKDF2 key this test derives from the header, the test merges the
    stripes and checks the master-key digest; the guest then writes
    through a dm-crypt mapping of the payload, reads that back through this
    build's "luks" driver and writes more through it, and dm-crypt reads
    the second write back, each sha256sum equal to the host's.  cryptsetup
    describes each header."""
    need_tool("cryptsetup", "cryptsetup-bin")
    k = Kit.from_args(GUESTS, CACHE)
    # Key slot: the decrypted stripes onto the second disk.
    dm_slot = k.initramfs("luks-dm-slot", modules=DM_MODULES, programs=["dmcrypt"], shell=False,
                          init=DM_DISKS + disk_wait("$zvol", "$zout") + DM_SETUP +
                          "dd if=/dev/dm-0 of=/dev/$zout bs=512 conv=fsync 2>/dev/null && "
                          "echo ZUVO-DM-SLOT\nsync\necho ZUVO-SYNCED\npoweroff -f\n")
    dm_write = k.initramfs("luks-dm-write", modules=DM_MODULES, programs=["dmcrypt"],
                           shell=False, init=disk_wait("sda") + DM_SETUP +
                           pattern_script("p", DM_P) +
                           "dd if=/tmp/p of=/dev/dm-0 bs=65536 conv=fsync 2>/dev/null && "
                           "echo ZUVO-DM-WROTE\nsync\necho ZUVO-SYNCED\npoweroff -f\n")
    luks_rw = k.initramfs("luks-dm-luks", modules=DM_MODULES[:3], shell=False,
                          init=disk_wait("sda") +
                          f'echo "ZUVO-SUM-P $(head -c {len(DM_P)} /dev/sda | sha256sum)"\n' +
                          pattern_script("q", DM_Q) +
                          "dd if=/tmp/q of=/dev/sda bs=65536 seek=16 conv=fsync 2>/dev/null && "
                          "echo ZUVO-WROTE\nsync\necho ZUVO-SYNCED\npoweroff -f\n")
    dm_read = k.initramfs("luks-dm-read", modules=DM_MODULES, programs=["dmcrypt"], shell=False,
                          init=disk_wait("sda") + DM_SETUP +
                          f'echo "ZUVO-SUM-Q $(dd if=/dev/dm-0 bs=65536 skip=16 2>/dev/null '
                          f'| head -c {len(DM_Q)} | sha256sum)"\n'
                          "poweroff -f\n")
    want_p, want_q = hashlib.sha256(DM_P).hexdigest(), hashlib.sha256(DM_Q).hexdigest()

    def lines(text):
        # The markers and device-mapper's own lines, without the module list.
        return [l for l in text.splitlines()
                if (l.startswith("ZUVO-") and not l.startswith("ZUVO-MODULE-LOADED"))
                or "device-mapper" in l]

    with Row("luks-dm-crypt", PROG, tmp) as row:
        keyfile = os.path.join(row.dir, "key")
        with open(keyfile, "wb") as f:
            f.write(PASSPHRASE)
        secret = ["-object", f"secret,id=sec0,file={keyfile}"]
        vols = []
        m = row.machine(secret, zmp=True, name="create")
        j = JobClient(m.zmp())
        for i, (spec, bits, hash_name, opts) in enumerate(DM_SPECS):
            vol = os.path.join(row.dir, spec + ".luks")
            open(vol, "wb").close()
            r = j.cmd("blockdev-add", {"driver": "file", "node-name": f"f{i}", "filename": vol})
            assert r == {"return": {}}, r
            r, entry, _ = j.run("blockdev-create", {
                "job-id": f"c{i}", "options": {
                    "driver": "luks", "file": f"f{i}", "size": DM_PAYLOAD, "key-secret": "sec0",
                    "hash-alg": hash_name, "iter-time": 10, **opts}}, f"c{i}")
            if "error" in r or entry.get("error"):
                raise AssertionError(f"blockdev-create {spec}: {r} {entry}")
            vols.append(vol)
        m.stop()
        for vol, (spec, bits, hash_name, _) in zip(vols, DM_SPECS):
            dump = cryptsetup("luksDump", vol)
            name, mode = spec.split("-", 1)
            for want in (f"Cipher name:   \t{name}", f"Cipher mode:   \t{mode}",
                         f"Hash spec:     \t{hash_name}", f"MK bits:       \t{bits}",
                         "Key Slot 0: ENABLED", "Key Slot 1: DISABLED"):
                if want not in dump:
                    raise AssertionError(f"{spec}: luksDump lacks {want!r}:\n{dump}")
            h = luks1_header(vol)
            assert h["cipher"] == spec and h["hash"] == hash_name and h["slot_active"], h
            kb, stripes = h["key_bytes"], h["stripes"]
            slot_key = hashlib.pbkdf2_hmac(hash_name, PASSPHRASE, h["slot_salt"],
                                           h["slot_iterations"], kb)
            sectors = (kb * stripes + 511) // 512
            out = os.path.join(row.dir, "slot.bin")
            with open(out, "wb") as f:
                f.truncate(sectors * 512)
            params = (f"zdm_cipher={spec} zdm_key={slot_key.hex()} "
                      f"zdm_offset={h['slot_offset']} zdm_sectors={sectors}")
            text = boot_to(k, PROG, row, dm_slot,
                           ["-drive", f"file={vol},format=raw,if=ide,index=0",
                            "-drive", f"file={out},format=raw,if=ide,index=1"],
                           ["ZUVO-SYNCED"], append=params)
            if "ZUVO-DM-SLOT" not in text:
                raise AssertionError(f"{spec}: the key slot through dm-crypt: {lines(text)}")
            with open(out, "rb") as f:
                mk = af_merge(f.read(), kb, stripes, hash_name)
            digest = hashlib.pbkdf2_hmac(hash_name, mk, h["mk_salt"], h["mk_iterations"], 20)
            if digest != h["mk_digest"]:
                raise AssertionError(f"{spec}: the key slot the kernel decrypted does not give "
                                     "the master key the header's digest names")
            params = (f"zdm_cipher={spec} zdm_key={mk.hex()} zdm_offset={h['payload']} "
                      f"zdm_sectors={DM_PAYLOAD // 512}")
            raw = ["-drive", f"file={vol},format=raw,if=ide,index=0"]
            text = boot_to(k, PROG, row, dm_write, raw, ["ZUVO-SYNCED"], append=params)
            if "ZUVO-DM-WROTE" not in text or "ZUVO-DMCRYPT-ERROR" in text:
                raise AssertionError(f"{spec}: dm-crypt did not write: {lines(text)}")
            text = boot_to(k, PROG, row, luks_rw,
                           secret + ["-drive", f"file={vol},format=luks,key-secret=sec0,"
                                               "if=ide,index=0"], ["ZUVO-SYNCED"])
            if f"ZUVO-SUM-P {want_p}  -" not in text or "ZUVO-WROTE" not in text:
                raise AssertionError(f"{spec}: through luks {lines(text)}, dm-crypt wrote "
                                     f"{want_p}")
            text = boot_to(k, PROG, row, dm_read, raw, ["ZUVO-SUM-Q "], append=params)
            if f"ZUVO-SUM-Q {want_q}  -" not in text:
                raise AssertionError(f"{spec}: dm-crypt read {lines(text)}, this build wrote "
                                     f"{want_q}")


if __name__ == "__main__":
    sys.exit(run_rows([("cryptsetup volume through the guest", row_cryptsetup_volume),
                       ("made and amended through the monitor", row_monitor_create_amend),
                       ("zcow2 with LUKS written and read by guests", row_zcow2_luks),
                       ("dm-crypt in the guest as a second implementation", row_dm_crypt)]))
