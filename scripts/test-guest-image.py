#!/usr/bin/env python3
"""Prepares guest images for the boot tests.

  test-guest-image.py vmlinux BZIMAGE OUT
      Unpacks the ELF kernel from a bzImage: the compressed payload that the
      setup header locates (payload_offset/payload_length, boot protocol 2.08
      and later), decompressed by its format (gzip, xz, lzma, zstd).

  test-guest-image.py initramfs BUSYBOX OUT [OPTIONS]
      Writes a gzip-compressed "newc" cpio archive holding the static
      busybox, the directories and /dev/console a shell needs, and an /init
      that mounts /proc, /sys and /dev, prints "ZUVO-INIT-READY" and runs a
      shell on the console.  Without options the archive is always the same
      bytes.  The options make a variant:
        --modules DIR        where the kernel's modules are (a tree of .ko
                             files, compressed or not; modules.builtin is read
                             when there)
        --module 'NAME [PARAM=VALUE ...]'
                             loads NAME with its parameters, after every
                             module its "depends=" names, recursively
                             (a "softdep=" names an alias, not a module:
                             list such modules too, e.g. crc32c_generic
                             for ext4)
        --file SRC:DEST      puts the host file SRC at DEST (its mode kept)
        --init FILE          a shell script run after the mounts and modules
        --no-shell           no shell after the script: the guest idles
      A variant's /init prints one line per step:
        ZUVO-INIT-MOUNTED                        the file systems are mounted
        ZUVO-MODULE-LOADED NAME                  insmod of NAME succeeded
        ZUVO-MODULE-FAILED NAME status=N         or failed
        ZUVO-MODULES-DONE                        every module was tried
        ZUVO-SCRIPT-START / ZUVO-SCRIPT-END status=N   around --init
        ZUVO-INIT-READY                          the shell starts
        ZUVO-INIT-DONE                           (--no-shell) nothing follows

  test-guest-image.py initramfs-net BUSYBOX MODULES OUT [--root DIR]
      The network guest shared by the adapter tests: busybox, the modules
      of every adapter driver below MODULES (with what each needs), and,
      with --root, the files of DIR (iperf3 and ethtool with their libraries and loader,
      unpacked from Debian's packages).  Its /init mounts the file systems,
      loads the drivers the kernel argument "zuvo.nic=NAME[,NAME...]" names
      in that order (each after its dependencies; a name it does not carry
      prints ZUVO-MODULE-FAILED NAME status=unknown), brings up lo and
      eth0, asks for a lease with udhcpc (or, with the kernel argument
      "zuvo.ip=ADDR/PREFIX", sets that static address instead) and prints
        ZUVO-NIC driver=NAME mac=ADDRESS      the driver bound to eth0
        ZUVO-LEASE ip=A router=R dns=D        the lease, configured
        ZUVO-LEASE-FAILED                     or no lease
        ZUVO-STATIC ip=ADDR/PREFIX            the static address, set
        ZUVO-STATIC-FAILED                    or not
        ZUVO-INIT-READY                       a shell on the console follows

  test-guest-image.py modules DIR NAME...
      Prints the files that loading NAME... takes, in load order.

  test-guest-image.py ext-image OUT --from DIR [--fs ext2|ext4] [--size MIB]
                                [--partitioned] [--label LABEL]
      A file system image filled from DIR (mke2fs -d), checked with
      e2fsck -fn.  --partitioned makes a disk with an MBR (sfdisk) whose one
      Linux partition starts at 1 MiB and holds the file system.

  test-guest-image.py floppy OUT --from DIR [--size KIB] [--label LABEL]
      A FAT floppy image (mkfs.fat) holding DIR's files (mtools' mcopy).

  test-guest-image.py iso OUT --kernel FILE --initrd FILE [--append ARGS]
                          [--from DIR] [--label LABEL]
      An ISO 9660 CD bootable by El Torito with ISOLINUX (isohybrid, so it
      boots as a disk too): /isolinux/ holds the loader and its
      configuration, /boot/ the kernel and initrd; DIR's files go to the
      root.  --initrd-file SRC:DEST (repeated) appends a gzip-compressed
      "newc" archive holding the host file SRC at DEST (in a directory the
      initrd has) to the initrd on the CD: the kernel unpacks the archives in
      turn, a later file replacing an earlier one.

  test-guest-image.py cue ISO OUT.cue
      A CUE sheet and its BIN (OUT.bin, the ISO's bytes, one MODE1/2048
      data track).
"""
import argparse
import gzip
import lzma
import os
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile

INIT_SCRIPT = b"""#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev 2>/dev/null
echo ZUVO-INIT-READY
exec setsid cttyhack /bin/sh
"""


def fail(msg: str) -> None:
    sys.stderr.write("test-guest-image: %s\n" % msg)
    sys.exit(1)


def extract_vmlinux(bzimage: bytes) -> bytes:
    if len(bzimage) < 0x250 or bzimage[0x202:0x206] != b"HdrS":
        fail("not a bzImage (no HdrS signature)")
    version = struct.unpack_from("<H", bzimage, 0x206)[0]
    if version < 0x208:
        fail("boot protocol %#x has no payload fields" % version)
    setup_sects = bzimage[0x1F1] or 4
    pm_start = (setup_sects + 1) * 512
    offset, length = struct.unpack_from("<II", bzimage, 0x248)
    start = pm_start + offset
    if start + length > len(bzimage):
        fail("payload outside the file")
    payload = bzimage[start:start + length]
    if payload.startswith(b"\x1f\x8b"):
        data = gzip.decompress(payload)
    elif payload.startswith(b"\xfd7zXZ\x00"):
        # The kernel's build appends the unpacked size after the stream.
        data = lzma.LZMADecompressor(format=lzma.FORMAT_XZ).decompress(payload)
    elif payload.startswith(b"\x5d\x00"):
        data = lzma.LZMADecompressor(format=lzma.FORMAT_ALONE).decompress(payload)
    elif payload.startswith(b"\x28\xb5\x2f\xfd"):
        if not shutil.which("zstd"):
            fail("a zstd payload needs the zstd tool")
        data = subprocess.run(["zstd", "-dc"], input=payload, check=True,
                              stdout=subprocess.PIPE).stdout
    else:
        fail("unknown payload compression %s" % payload[:6].hex())
    if not data.startswith(b"\x7fELF"):
        fail("the payload is no ELF image")
    return data


def cpio_entry(name: str, mode: int, data: bytes = b"", rdev=(0, 0), ino=[0]) -> bytes:
    ino[0] += 1
    namez = name.encode() + b"\x00"
    fields = (ino[0], mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1], len(namez), 0)
    head = b"070701" + b"".join(b"%08X" % f for f in fields)
    out = head + namez
    out += b"\x00" * (-len(out) % 4)
    out += data
    out += b"\x00" * (-len(out) % 4)
    return out


STOCK_DIRS = ("bin", "dev", "etc", "proc", "root", "sbin", "sys", "tmp")


def build_initramfs(busybox: bytes, init: bytes = INIT_SCRIPT, files=()) -> bytes:
    """FILES: (path in the archive, mode, data) put after the stock entries,
    with the directories they need."""
    d, f, c = 0o040755, 0o100755, 0o020600
    dirs = list(STOCK_DIRS)
    for name, _, _ in files:
        parent = os.path.dirname(name)
        while parent and parent not in dirs:
            dirs.append(parent)
            parent = os.path.dirname(parent)
    dirs = list(STOCK_DIRS) + sorted(set(dirs) - set(STOCK_DIRS), key=lambda n: (n.count("/"), n))
    parts = [cpio_entry(n, d) for n in dirs]
    parts.append(cpio_entry("dev/console", c, rdev=(5, 1)))
    parts.append(cpio_entry("bin/busybox", f, busybox))
    parts.append(cpio_entry("init", f, init))
    for name, mode, data in files:
        parts.append(cpio_entry(name, mode, data))
    parts.append(cpio_entry("TRAILER!!!", 0))
    archive = b"".join(parts)
    archive += b"\x00" * (-len(archive) % 512)
    return gzip.compress(archive, mtime=0)


# ---- Kernel modules -------------------------------------------------------

MODULE_SUFFIXES = (".ko", ".ko.xz", ".ko.zst", ".ko.gz")


def module_key(name: str) -> str:
    """Module names compare with "-" and "_" alike, as the kernel does."""
    return name.replace("-", "_")


def module_bytes(path: str) -> bytes:
    """The plain ELF object of a module file, compressed or not."""
    with open(path, "rb") as fh:
        data = fh.read()
    if path.endswith(".xz"):
        data = lzma.decompress(data)
    elif path.endswith(".gz"):
        data = gzip.decompress(data)
    elif path.endswith(".zst"):
        if not shutil.which("zstd"):
            fail("%s needs the zstd tool" % path)
        data = subprocess.run(["zstd", "-dc", path], check=True, stdout=subprocess.PIPE).stdout
    return data


def elf_section(data: bytes, wanted: str, what: str) -> bytes:
    """The contents of section WANTED of a 32- or 64-bit little-endian ELF
    object; empty when it has none.  Every offset is checked against the
    file."""
    if len(data) < 52 or data[:4] != b"\x7fELF" or data[5] != 1:
        fail("%s is no little-endian ELF object" % what)
    wide = data[4] == 2
    if wide:
        if len(data) < 64:
            fail("%s: truncated ELF header" % what)
        shoff, = struct.unpack_from("<Q", data, 0x28)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    else:
        shoff, = struct.unpack_from("<I", data, 0x20)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x2E)
    need = 0x40 if wide else 0x28
    if shentsize < need or shstrndx >= shnum or shoff + shnum * shentsize > len(data):
        fail("%s: section headers outside the file" % what)

    def header(i):
        at = shoff + i * shentsize
        if wide:
            name, _, _, _, off, size = struct.unpack_from("<IIQQQQ", data, at)
        else:
            name, _, _, _, off, size = struct.unpack_from("<IIIIII", data, at)
        if off + size > len(data):
            fail("%s: section %d outside the file" % (what, i))
        return name, off, size

    _, stroff, strsize = header(shstrndx)
    names = data[stroff:stroff + strsize]
    for i in range(shnum):
        name, off, size = header(i)
        if name < len(names) and names[name:names.find(b"\x00", name)].decode(
                errors="replace") == wanted:
            return data[off:off + size]
    return b""


def modinfo(data: bytes, what: str) -> dict:
    """KEY=VALUE strings of a module's .modinfo section (a key may repeat)."""
    info = {}
    for entry in elf_section(data, ".modinfo", what).split(b"\x00"):
        key, sep, value = entry.decode(errors="replace").partition("=")
        if sep:
            info.setdefault(key, []).append(value)
    return info


class ModuleTree:
    """The modules below DIR by name, and the names built into the kernel
    (modules.builtin), which need no loading."""

    def __init__(self, root: str):
        if not os.path.isdir(root):
            fail("no module directory %s" % root)
        self.root = root
        self.files = {}
        for dirpath, _, names in os.walk(root):
            for n in names:
                for suffix in MODULE_SUFFIXES:
                    if n.endswith(suffix):
                        self.files.setdefault(module_key(n[:-len(suffix)]),
                                              os.path.join(dirpath, n))
        self.builtin = set()
        builtin = os.path.join(root, "modules.builtin")
        if os.path.exists(builtin):
            with open(builtin) as fh:
                for line in fh:
                    base = os.path.basename(line.strip())
                    if base.endswith(".ko"):
                        self.builtin.add(module_key(base[:-3]))

    def load_order(self, names) -> list:
        """The module files to load for NAMES, each after the modules its
        "depends=" names; fails naming a module that is neither there nor
        built in, and a dependency loop."""
        order, state = [], {}

        def visit(name, chain):
            key = module_key(name)
            if state.get(key) == "done":
                return
            if state.get(key) == "open":
                fail("modules depend on each other in a loop: %s" % " -> ".join(chain + [name]))
            if key not in self.files:
                if key in self.builtin:
                    state[key] = "done"
                    return
                via = " (needed by %s)" % chain[-1] if chain else ""
                fail("no module %s%s below %s" % (name, via, self.root))
            state[key] = "open"
            path = self.files[key]
            for dep in modinfo(module_bytes(path), path).get("depends", []):
                for d in filter(None, dep.split(",")):
                    visit(d, chain + [name])
            state[key] = "done"
            order.append(path)

        for n in names:
            visit(n, [])
        return order


def module_file_name(path: str) -> str:
    """The name a module file has in the archive: always uncompressed, as
    insmod hands it to the kernel as is."""
    base = os.path.basename(path)
    for suffix in MODULE_SUFFIXES:
        if base.endswith(suffix):
            return base[:-len(suffix)]
    return base


def variant_init(modules, script: bool, shell: bool) -> bytes:
    """MODULES: (name, [parameter words]) in load order."""
    lines = [
        "#!/bin/busybox sh",
        "/bin/busybox --install -s /bin",
        "mount -t proc proc /proc",
        "mount -t sysfs sysfs /sys",
        "mount -t devtmpfs devtmpfs /dev 2>/dev/null",
        "mkdir -p /mnt /run",
        "echo ZUVO-INIT-MOUNTED",
    ]
    for name, params in modules:
        words = " ".join(shlex.quote(p) for p in params)
        lines.append("insmod /lib/modules/%s.ko %s; s=$?" % (name, words))
        lines.append('if [ $s = 0 ]; then echo "ZUVO-MODULE-LOADED %s"; '
                     'else echo "ZUVO-MODULE-FAILED %s status=$s"; fi' % (name, name))
    if modules:
        lines.append("echo ZUVO-MODULES-DONE")
    if script:
        lines.append("echo ZUVO-SCRIPT-START")
        lines.append("/bin/busybox sh /etc/zuvo-init.sh; s=$?")
        lines.append('echo "ZUVO-SCRIPT-END status=$s"')
    if shell:
        lines.append("echo ZUVO-INIT-READY")
        lines.append("exec setsid cttyhack /bin/sh")
    else:
        # The kernel panics when init ends.
        lines.append("echo ZUVO-INIT-DONE")
        lines.append("while :; do sleep 3600; done")
    return ("\n".join(lines) + "\n").encode()


def read_file(path: str, what: str) -> bytes:
    try:
        with open(path, "rb") as fh:
            return fh.read()
    except OSError as e:
        fail("cannot read %s %s: %s" % (what, path, e.strerror))


def archive_file(spec: str, option: str):
    """The (path in the archive, mode, data) of a SRC:DEST option."""
    src, sep, dest = spec.rpartition(":")
    dest = dest.strip("/")
    if not sep or not src or not dest or ".." in dest.split("/"):
        fail("%s wants SRC:DEST inside the archive, not %r" % (option, spec))
    mode = 0o100755 if os.access(src, os.X_OK) else 0o100644
    return dest, mode, read_file(src, "file")


def initramfs_main(argv) -> None:
    ap = argparse.ArgumentParser(prog="test-guest-image.py initramfs")
    ap.add_argument("busybox")
    ap.add_argument("out")
    ap.add_argument("--modules", help="the kernel's module tree")
    ap.add_argument("--module", action="append", default=[])
    ap.add_argument("--file", action="append", default=[])
    ap.add_argument("--init")
    ap.add_argument("--no-shell", action="store_true")
    a = ap.parse_args(argv)
    busybox = read_file(a.busybox, "busybox")
    if not (a.module or a.file or a.init or a.no_shell):
        image = build_initramfs(busybox)
    else:
        files, loads = [], []
        if a.module:
            if not a.modules:
                fail("--module needs --modules DIR")
            tree = ModuleTree(a.modules)
            wanted = [shlex.split(m) for m in a.module]
            if any(not w for w in wanted):
                fail("an empty --module")
            params = {module_key(w[0]): w[1:] for w in wanted}
            for path in tree.load_order([w[0] for w in wanted]):
                name = module_file_name(path)
                files.append(("lib/modules/%s.ko" % name, 0o100644, module_bytes(path)))
                loads.append((name, params.get(module_key(name), [])))
        files += [archive_file(spec, "--file") for spec in a.file]
        if a.init:
            files.append(("etc/zuvo-init.sh", 0o100755, read_file(a.init, "init script")))
        image = build_initramfs(busybox, variant_init(loads, bool(a.init), not a.no_shell),
                                files)
    with open(a.out, "wb") as fh:
        fh.write(image)


# The adapter drivers the network guest carries, by the name zuvo.nic=
# gives, and the modules each loads (virtio_net also needs its transport).
NET_DRIVERS = {
    "virtio_net": ("virtio_pci", "virtio_net"),
    "e1000": ("e1000",),
    "8139too": ("8139too",),
    "8139cp": ("8139cp",),
    "pcnet32": ("pcnet32",),
}

NET_LEASE_SCRIPT = b"""#!/bin/sh
case "$1" in
bound|renew)
  ifconfig "$interface" "$ip" netmask "${subnet:-255.255.255.0}" up
  for r in $router; do route add default gw "$r" dev "$interface"; done
  for d in $dns; do echo "nameserver $d"; done > /etc/resolv.conf
  echo "ZUVO-LEASE ip=$ip router=$router dns=$dns"
  ;;
esac
exit 0
"""

NET_INIT = b"""#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev 2>/dev/null
mkdir -p /mnt /run /srv
echo ZUVO-INIT-MOUNTED
arg() { tr ' ' '\\n' < /proc/cmdline | sed -n "s/^$1=//p"; }
for nic in $(arg zuvo.nic | tr , ' '); do
  if [ ! -f /lib/modules/nic/$nic ]; then
    echo "ZUVO-MODULE-FAILED $nic status=unknown"
    continue
  fi
  for m in $(cat /lib/modules/nic/$nic); do
    grep -q "^$(echo $m | tr - _) " /proc/modules && continue
    insmod /lib/modules/$m.ko; s=$?
    if [ $s = 0 ]; then echo "ZUVO-MODULE-LOADED $m"; else echo "ZUVO-MODULE-FAILED $m status=$s"; fi
  done
done
echo ZUVO-MODULES-DONE
ifconfig lo up
t=0
while [ ! -e /sys/class/net/eth0 ] && [ $t -lt 50 ]; do sleep 0.1; t=$((t+1)); done
if [ -e /sys/class/net/eth0 ]; then
  echo "ZUVO-NIC driver=$(basename $(readlink /sys/class/net/eth0/device/driver)) mac=$(cat /sys/class/net/eth0/address)"
  ifconfig eth0 up
  ip=$(arg zuvo.ip)
  if [ -n "$ip" ]; then
    ip addr add "$ip" dev eth0 && echo "ZUVO-STATIC ip=$ip" || echo ZUVO-STATIC-FAILED
  else
    udhcpc -i eth0 -s /etc/udhcpc.sh -q -n -t 20 -T 2 || echo ZUVO-LEASE-FAILED
  fi
else
  echo "ZUVO-NIC driver=none"
  echo ZUVO-LEASE-FAILED
fi
echo ZUVO-INIT-READY
exec setsid cttyhack /bin/sh
"""


def initramfs_net_main(argv) -> None:
    ap = argparse.ArgumentParser(prog="test-guest-image.py initramfs-net")
    ap.add_argument("busybox")
    ap.add_argument("modules")
    ap.add_argument("out")
    ap.add_argument("--root", help="a tree whose files are added as they are")
    a = ap.parse_args(argv)
    tree = ModuleTree(a.modules)
    files, carried = [], set()
    for driver, wanted in NET_DRIVERS.items():
        names = []
        for path in tree.load_order(list(wanted)):
            name = module_file_name(path)
            names.append(name)
            if name not in carried:
                carried.add(name)
                files.append(("lib/modules/%s.ko" % name, 0o100644, module_bytes(path)))
        files.append(("lib/modules/nic/%s" % driver, 0o100644,
                      ("\n".join(names) + "\n").encode()))
    files.append(("etc/udhcpc.sh", 0o100755, NET_LEASE_SCRIPT))
    if a.root:
        if not os.path.isdir(a.root):
            fail("--root wants a directory, not %r" % a.root)
        for dirpath, dirnames, names in os.walk(a.root):
            dirnames.sort()
            for n in sorted(names):
                src = os.path.join(dirpath, n)
                dest = os.path.relpath(src, a.root)
                if os.path.islink(src):
                    # Libraries are found by their soname links: a copy.
                    src = os.path.realpath(src)
                    if not src.startswith(os.path.realpath(a.root) + os.sep):
                        continue
                if not os.path.isfile(src):
                    continue
                mode = 0o100755 if os.access(src, os.X_OK) else 0o100644
                files.append((dest, mode, read_file(src, "file")))
    image = build_initramfs(read_file(a.busybox, "busybox"), NET_INIT, files)
    with open(a.out, "wb") as fh:
        fh.write(image)


def modules_main(argv) -> None:
    if len(argv) < 2:
        fail("usage: modules DIR NAME...")
    for path in ModuleTree(argv[0]).load_order(argv[1:]):
        print(path)


# ---- Media images ---------------------------------------------------------


def run(cmd, what, input=None, env=None):
    r = subprocess.run(cmd, input=input, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       env=env)
    if r.returncode != 0:
        fail("%s failed (%s, status %d): %s" % (what, cmd[0], r.returncode,
                                                r.stdout.decode(errors="replace").strip()))
    return r.stdout.decode(errors="replace")


def need_tool(tool, package):
    if not shutil.which(tool):
        fail("'%s' is not installed (Debian package %s; scripts/install-deps installs it)" %
             (tool, package))


def need_dir(path):
    if not path or not os.path.isdir(path):
        fail("--from wants a directory, not %r" % path)


def ext_image_main(argv) -> None:
    ap = argparse.ArgumentParser(prog="test-guest-image.py ext-image")
    ap.add_argument("out")
    ap.add_argument("--from", dest="src", required=True)
    ap.add_argument("--fs", choices=("ext2", "ext3", "ext4"), default="ext2")
    ap.add_argument("--size", type=int, default=16, help="MiB")
    ap.add_argument("--partitioned", action="store_true")
    ap.add_argument("--label", default="zuvo")
    a = ap.parse_args(argv)
    need_dir(a.src)
    need_tool("mke2fs", "e2fsprogs")
    need_tool("e2fsck", "e2fsprogs")
    mib = 1 << 20
    fs_size = a.size - 1 if a.partitioned else a.size
    if fs_size < 1:
        fail("--size is too small")
    tmp = a.out + ".fs" if a.partitioned else a.out
    with open(tmp, "wb") as fh:
        fh.truncate(fs_size * mib)
    uuid = "1b4e28ba-2fa1-11d2-883f-0016d3cca427"
    run(["mke2fs", "-q", "-F", "-t", a.fs, "-L", a.label, "-U", uuid, "-E",
         "hash_seed=" + uuid, "-d", a.src, tmp], "mke2fs")
    run(["e2fsck", "-fn", tmp], "e2fsck of the new file system")
    if a.partitioned:
        need_tool("sfdisk", "fdisk")
        with open(a.out, "wb") as fh:
            fh.truncate(a.size * mib)
        table = "label: dos\nlabel-id: 0x7a75766f\nstart=2048, type=83\n"
        run(["sfdisk", "-q", "--no-reread", "--no-tell-kernel", a.out], "sfdisk",
            input=table.encode())
        with open(tmp, "rb") as src, open(a.out, "r+b") as dst:
            dst.seek(mib)
            shutil.copyfileobj(src, dst)
        os.unlink(tmp)


def floppy_main(argv) -> None:
    ap = argparse.ArgumentParser(prog="test-guest-image.py floppy")
    ap.add_argument("out")
    ap.add_argument("--from", dest="src", required=True)
    ap.add_argument("--size", type=int, default=1440, help="KiB")
    ap.add_argument("--label", default="ZUVO")
    a = ap.parse_args(argv)
    need_dir(a.src)
    need_tool("mkfs.fat", "dosfstools")
    need_tool("mcopy", "mtools")
    if os.path.exists(a.out):
        os.unlink(a.out)
    run(["mkfs.fat", "-C", "-i", "7a75766f", "-n", a.label, a.out, str(a.size)], "mkfs.fat")
    names = sorted(os.listdir(a.src))
    if names:
        run(["mcopy", "-s", "-i", a.out] + [os.path.join(a.src, n) for n in names] + ["::/"],
            "mcopy", env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))


ISOLINUX_BIN = "/usr/lib/ISOLINUX/isolinux.bin"
ISOHYBRID_MBR = "/usr/lib/ISOLINUX/isohdpfx.bin"
LDLINUX_C32 = "/usr/lib/syslinux/modules/bios/ldlinux.c32"


def iso_main(argv) -> None:
    ap = argparse.ArgumentParser(prog="test-guest-image.py iso")
    ap.add_argument("out")
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--initrd", required=True)
    ap.add_argument("--append", default="console=ttyS0")
    ap.add_argument("--from", dest="src")
    ap.add_argument("--label", default="ZUVO")
    ap.add_argument("--initrd-file", action="append", default=[])
    a = ap.parse_args(argv)
    need_tool("xorriso", "xorriso")
    for path, package in ((ISOLINUX_BIN, "isolinux"), (ISOHYBRID_MBR, "isolinux"),
                          (LDLINUX_C32, "syslinux-common")):
        if not os.path.exists(path):
            fail("no %s (Debian package %s; scripts/install-deps installs it)" % (path, package))
    for path in (a.kernel, a.initrd):
        if not os.path.isfile(path):
            fail("no file %s for the CD" % path)
    if a.src:
        need_dir(a.src)
    if "\n" in a.append:
        fail("--append is one line")
    with tempfile.TemporaryDirectory(dir=os.path.dirname(os.path.abspath(a.out))) as root:
        os.makedirs(os.path.join(root, "isolinux"))
        os.makedirs(os.path.join(root, "boot"))
        shutil.copy(ISOLINUX_BIN, os.path.join(root, "isolinux", "isolinux.bin"))
        shutil.copy(LDLINUX_C32, os.path.join(root, "isolinux", "ldlinux.c32"))
        with open(os.path.join(root, "isolinux", "isolinux.cfg"), "w") as fh:
            fh.write("serial 0 115200\ndefault zuvo\nprompt 0\ntimeout 0\n"
                     "label zuvo\n  kernel /boot/vmlinuz\n  initrd /boot/initrd\n"
                     "  append %s\n" % a.append)
        shutil.copy(a.kernel, os.path.join(root, "boot", "vmlinuz"))
        shutil.copy(a.initrd, os.path.join(root, "boot", "initrd"))
        if a.initrd_file:
            parts = [cpio_entry(n, m, d) for n, m, d in
                     (archive_file(spec, "--initrd-file") for spec in a.initrd_file)]
            with open(os.path.join(root, "boot", "initrd"), "ab") as fh:
                fh.write(gzip.compress(b"".join(parts + [cpio_entry("TRAILER!!!", 0)]),
                                       mtime=0))
        if a.src:
            for n in os.listdir(a.src):
                s = os.path.join(a.src, n)
                (shutil.copytree if os.path.isdir(s) else shutil.copy)(s, os.path.join(root, n))
        if os.path.exists(a.out):
            os.unlink(a.out)
        run(["xorriso", "-as", "mkisofs", "-quiet", "-o", a.out, "-V", a.label, "-J", "-R",
             "--modification-date=2023061000000000", "-isohybrid-mbr", ISOHYBRID_MBR,
             "-b", "isolinux/isolinux.bin", "-c", "isolinux/boot.cat", "-no-emul-boot",
             "-boot-load-size", "4", "-boot-info-table", root], "xorriso")


def cue_main(argv) -> None:
    if len(argv) != 2 or not argv[1].endswith(".cue"):
        fail("usage: cue ISO OUT.cue")
    iso, cue = argv
    size = os.path.getsize(iso)
    if size == 0 or size % 2048:
        fail("%s is no ISO image (its size %d is not a multiple of 2048)" % (iso, size))
    binary = cue[:-4] + ".bin"
    shutil.copyfile(iso, binary)
    with open(cue, "w") as fh:
        fh.write('FILE "%s" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n' %
                 os.path.basename(binary))


COMMANDS = {
    "initramfs": initramfs_main,
    "modules": modules_main,
    "initramfs-net": initramfs_net_main,
    "ext-image": ext_image_main,
    "floppy": floppy_main,
    "iso": iso_main,
    "cue": cue_main,
}


def main() -> None:
    if len(sys.argv) >= 2 and sys.argv[1] in COMMANDS:
        COMMANDS[sys.argv[1]](sys.argv[2:])
        return
    if len(sys.argv) != 4 or sys.argv[1] != "vmlinux":
        sys.stderr.write(__doc__)
        sys.exit(2)
    with open(sys.argv[2], "rb") as fh:
        src = fh.read()
    with open(sys.argv[3], "wb") as fh:
        fh.write(extract_vmlinux(src))


if __name__ == "__main__":
    main()
