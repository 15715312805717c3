"""What the rows running Debian's i386 Mesa from a disk image share: the
guest kit and its Mesa tree (scripts/fetch-test-guests --mesa), the files
the guest's programs load, guest programs built twice (for the guest
against the kit's libraries and for the host, to draw on llvmpipe), the
guest's init that enters the image by chroot, and eglinfo's GBM section.
The rows' arguments: the program, the fetch script, the guest directory
and the kit's cache directory."""
import os
import re
import subprocess
import sys

from harness import FETCH_TOOL, AssetError, Files, Kit, disk_wait, file_hash, need_tool, run_tool

GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None


def expect(cond, what):
    if not cond:
        raise AssertionError(what)


def need_kit():
    """The kit and its Mesa tree, fetched (scripts/fetch-test-guests
    --mesa) when it is not there yet."""
    if not (GUESTS and CACHE):
        raise AssetError("the test was given no guest and cache directories")
    kit = Kit(GUESTS, CACHE)
    root = os.path.join(GUESTS, "mesa")
    if not os.path.exists(os.path.join(root, "MANIFEST")):
        run_tool([FETCH_TOOL, "--mesa", GUESTS], "fetching the Mesa guest kit", timeout=1200)
    if not os.path.exists(os.path.join(root, "MANIFEST")):
        raise AssetError(f"{FETCH_TOOL} --mesa left no Mesa kit in {root}")
    return kit, root


# What the guest runs, and the libraries loaded by name at run time (the
# EGL vendor library glvnd finds, GBM's DRI loader, the adapter's driver).
# Of Mesa's gallium drivers only the adapter's goes in: a fall-back to the
# guest's own software renderer cannot happen unseen.
STARTS = ["usr/bin/kmscube", "usr/bin/eglinfo", "usr/lib/i386-linux-gnu/libEGL_mesa.so.0",
          "usr/lib/i386-linux-gnu/libgbm.so.1", "usr/lib/i386-linux-gnu/dri/vmwgfx_dri.so",
          "lib/ld-linux.so.2"]
LIB_DIRS = ["lib/i386-linux-gnu", "usr/lib/i386-linux-gnu", "lib", "usr/lib",
            # piglit's utility libraries (its programs' run path).
            "usr/lib/i386-linux-gnu/piglit/lib"]


def elf_needed(path):
    """The NEEDED names and the interpreter of the ELF file PATH, as
    binutils' readelf reads them."""
    need_tool("readelf", "binutils")
    out = run_tool(["readelf", "-W", "-d", "-l", path], f"readelf of {path}")
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)
    interp = re.findall(r"Requesting program interpreter: ([^\]]+)\]", out)
    return needed, [i.lstrip("/") for i in interp]


def library_closure(root, starts, extra=None):
    """The files of the Mesa tree ROOT that STARTS (paths in it) and the
    guest programs EXTRA ({path in the guest: host path}) need, as {path in
    the guest: Files.host(path)}: each ELF file's interpreter and NEEDED
    libraries, found under LIB_DIRS and kept under the name they are asked
    by.  A file missing from the tree is an AssetError naming it."""
    files = {}
    extra = extra or {}
    todo = list(starts) + list(extra)
    while todo:
        rel = todo.pop()
        if rel in files:
            continue
        full = extra[rel] if rel in extra else os.path.join(root, rel)
        if not os.path.exists(full):
            raise AssetError(f"the Mesa kit has no /{rel}")
        files[rel] = Files.host(os.path.realpath(full))
        with open(full, "rb") as fh:
            if fh.read(4) != b"\x7fELF":
                continue
        needed, interp = elf_needed(full)
        todo += interp
        for name in needed:
            found = next((f"{d}/{name}" for d in LIB_DIRS
                          if os.path.exists(os.path.join(root, d, name))), None)
            if found is None:
                raise AssetError(f"the Mesa kit has no library {name} (needed by /{rel})")
            todo.append(found)
    return files


def mesa_files(kit, root, extra=None, more=()):
    """The files of the Mesa kit the guest's programs load (the closure of
    STARTS, of the kit's programs MORE (paths in it) and of the guest
    programs EXTRA, {path in the guest: host path}), its data files,
    busybox to run them under chroot and the directories the mounts
    need."""
    files = {"bin/busybox": Files.host(kit.asset("busybox"))}
    for d in ("proc", "sys", "dev", "tmp"):
        files[f"{d}/.keep"] = b""
    for dirpath, _, names in os.walk(os.path.join(root, "usr", "share")):
        for n in names:
            full = os.path.join(dirpath, n)
            files[os.path.relpath(full, root)] = Files.host(os.path.realpath(full))
    files.update(library_closure(root, STARTS + list(more), extra))
    return files


def guest_and_host(kit, root, row, source, libs, cflags=()):
    """The guest program SOURCE (a C file) built twice, as the file named
    after it: for the guest (i386, against the kit's libraries LIBS, given
    by their file names, with Debian's gcc-multilib) and for the host
    (against the host's libraries of the same names, to draw on llvmpipe),
    both with the compiler flags CFLAGS.  Both are cached below the kit's
    cache by their inputs, under ROW."""
    need_tool("gcc", "gcc-multilib")
    name = os.path.splitext(os.path.basename(source))[0]
    dirs = [os.path.join(root, "usr", "lib", "i386-linux-gnu"),
            os.path.join(root, "lib", "i386-linux-gnu")]
    warn = ["-O2", "-Wall", "-Wextra", "-Werror"] + list(cflags) + [source]
    guest = (["gcc", "-m32"] + warn + ["-L" + dirs[0]] + [f"-l:{l}" for l in libs] +
             ["-Wl,-rpath-link," + ":".join(dirs)])
    host = ["gcc"] + warn + [f"-l{l[3:l.index('.so')]}" for l in libs]
    key = [file_hash(source), file_hash(os.path.join(dirs[0], libs[0]))]

    def build(cmd, what):
        def run(d):
            run_tool(cmd + ["-o", os.path.join(d, name)], what)
        return run
    return (kit.cached("programs", f"{name}-i386", name, key + guest,
                       build(guest, f"building {name} for the guest (gcc-multilib)")),
            kit.cached("host", name, name, key + host,
                       build(host, f"building {name} for the host")))


def chroot_init(run):
    """The guest's init: the image on vda mounted and entered by chroot,
    where Mesa's programs find their libraries at the places the packages
    put them, once vmwgfx's device is there, running the shell text RUN."""
    return disk_wait("vda") + r"""
mkdir -p /mnt
mount -t ext2 -o ro /dev/vda /mnt || echo ZUVO-MOUNT-FAILED
mount -t proc proc /mnt/proc
mount -t sysfs sys /mnt/sys
mount -o bind /dev /mnt/dev
mount -t tmpfs tmp /mnt/tmp
n=0
while [ ! -e /dev/dri/card0 ] && [ $n -lt 300 ]; do sleep 0.1; n=$((n+1)); done
echo 0 > /sys/class/graphics/fbcon/cursor_blink 2>/dev/null
cat > /mnt/tmp/run.sh <<'ZUVO-RUN'
""" + run + r"""ZUVO-RUN
chroot /mnt /bin/busybox sh /tmp/run.sh
"""


def reset_and_stop(m):
    """Resets the guest M (which ends the adapter's capture count with a
    final report), waits for the firmware, stops the program and returns
    its standard error."""
    m.zmp().hmp("system_reset")
    m.wait_for("SeaBIOS", 60)
    m.stop()
    with open(m.err_path, errors="replace") as fh:
        return fh.read()


def eglinfo_gbm(log):
    """The GBM platform's section of eglinfo's output in LOG, printed
    between ZUVO-EGLINFO-START and ZUVO-EGLINFO-DONE."""
    m = re.search(r"ZUVO-EGLINFO-START(.*?)ZUVO-EGLINFO-DONE", log, re.S)
    expect(m, "eglinfo did not run")
    g = re.search(r"GBM platform:\n(.*?)(?:\n\S[^\n]* platform:|\Z)", m.group(1), re.S)
    expect(g, f"eglinfo printed no GBM platform: {m.group(1)[-2000:]!r}")
    return g.group(1)


def expect_kernel_log(log, bad):
    """No line of the guest's kernel log in LOG (printed between
    ZUVO-DMESG-START and ZUVO-DMESG-DONE) holds a text of BAD."""
    m = re.search(r"ZUVO-DMESG-START(.*?)ZUVO-DMESG-DONE", log, re.S)
    expect(m, "the guest printed no kernel log")
    for line in m.group(1).splitlines():
        for b in bad:
            expect(b not in line, f"the kernel logged {line.strip()!r}")


# Stage names of x-dx-shader-dump's file names, by the adapter's shader type.
DUMP_TYPES = {"type1": "vertex", "type2": "pixel", "type3": "geometry"}


def check_dumped_shaders(check, dump):
    """Every shader x-dx-shader-dump wrote into DUMP through the DX shader
    path and its peers in the unit binary CHECK; its count line."""
    expect(check and os.access(check, os.X_OK), f"no DX shader unit binary: {check!r}")
    names = sorted(os.listdir(dump))
    kinds = {DUMP_TYPES.get(n.split("-")[-1][:-4], "other") for n in names}
    expect({"vertex", "pixel"} <= kinds, f"the dump's shaders: {names}")
    env = dict(os.environ, ZUVO_DX_SHADER_DUMP_DIR=dump)
    p = subprocess.run([check, "--gtest_filter=DxShaderPeer.GuestDumpedShadersCompileAndValidate"],
                       env=env, capture_output=True, text=True, timeout=600)
    expect(p.returncode == 0 and "[  PASSED  ] 1 test" in p.stdout and
           "SKIPPED" not in p.stdout,
           f"the dumped shaders through the shader path: rc={p.returncode} "
           f"{p.stdout[-3000:]}{p.stderr[-1000:]}")
    return next((l for l in p.stdout.splitlines() if l.startswith("ZUVO-GUEST-SHADERS ")), "")
