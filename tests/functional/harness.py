"""What the whole-program tests share: the list of failed checks, a client
of the JSON management monitor on a UNIX socket, the end of a started
program, and the runner of a list of tests in one temporary folder.

The guest test kit lives here too (see the section headers below): guest
images built and cached in the build tree, the machine of a boot row with
its serial log, host-side peers on loopback, and the display harness."""
import contextlib
import errno
import fcntl
import hashlib
import functools
import http.server
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import zlib

# A machine with no board and no devices, for the monitor and object tests.
MACHINE = ["-machine", "none", "-nodefaults", "-display", "none", "-m", "32M"]

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


def desc(r):
    """The error text of reply R, or None."""
    return r.get("error", {}).get("desc")


def connect_unix(path, timeout):
    """A stream socket connected to PATH, retried for up to 30 s while the
    program starts; TIMEOUT bounds each read after that."""
    sock = socket.socket(socket.AF_UNIX)
    sock.settimeout(timeout)
    deadline = time.monotonic() + 30
    while True:
        try:
            sock.connect(path)
            return sock
        except OSError as e:
            if time.monotonic() >= deadline:
                sock.close()
                raise ConnectionError("cannot connect to %s: %s" % (path, e)) from e
            time.sleep(0.025)


class Client:
    """A JSON monitor client on the UNIX socket PATH.  The program may still be
    starting, so connecting is retried for up to 30 s, and fails with the
    last refusal after that; TIMEOUT bounds each read after that."""

    def __init__(self, path, timeout=60):
        self.sock = connect_unix(path, timeout)
        self.buf = b""

    def line(self):
        while b"\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("connection closed")
            self.buf += data
        line, self.buf = self.buf.split(b"\n", 1)
        return line + b"\n"

    def reply(self):
        """The next line that is not an event."""
        while True:
            msg = json.loads(self.line())
            if "event" not in msg:
                return msg

    def send(self, data):
        if isinstance(data, (dict, list)):
            data = json.dumps(data)
        if isinstance(data, str):
            data = data.encode()
        self.sock.sendall(data)

    def cmd(self, execute, args=None, **extra):
        req = {"execute": execute}
        if args is not None:
            req["arguments"] = args
        req.update(extra)
        self.send(req)
        return self.reply()

    def negotiate(self, caps=None):
        greeting = json.loads(self.line())
        assert "ZMP" in greeting, greeting
        args = {"enable": caps} if caps else None
        r = self.cmd("zmp_capabilities", args)
        assert r == {"return": {}}, r
        return greeting

    def hmp(self, line):
        """What the human monitor prints for LINE (with plain newlines), or the
        error reply."""
        r = self.cmd("human-monitor-command", {"command-line": line})
        return r["return"].replace("\r\n", "\n") if "return" in r else r

    def close(self):
        self.sock.close()


class EventClient(Client):
    """A JSON monitor client that keeps the events it reads past a reply,
    for a test to wait for later."""

    def __init__(self, path, timeout=60):
        super().__init__(path, timeout)
        self.events = []

    def reply(self):
        while True:
            msg = json.loads(self.line())
            if "event" not in msg:
                return msg
            self.events.append(msg)

    def wait_event(self, name, timeout):
        """The first kept or coming event NAME (taken from the kept ones), or
        None when none came in TIMEOUT seconds."""
        deadline = time.monotonic() + timeout
        read_timeout = self.sock.gettimeout()
        try:
            while True:
                for i, ev in enumerate(self.events):
                    if ev["event"] == name:
                        return self.events.pop(i)
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.sock.settimeout(min(left, 1.0))
                try:
                    self.events.append(json.loads(self.line()))
                except socket.timeout:
                    pass
        finally:
            self.sock.settimeout(read_timeout)


def stop(p):
    """Ends the program started as P (SIGTERM, then SIGKILL after 30 s) and
    collects what is left of its output."""
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
    try:
        p.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()


def run_tests(prefix, tests):
    """Runs each of TESTS with one temporary folder (named from PREFIX) and
    exits with status 1 when any check failed.  A test that raises (a hang, a
    closed connection) fails and the next one still runs."""
    tmp = tempfile.mkdtemp(prefix=prefix)
    failed = []
    try:
        for t in tests:
            print("--", t.__name__, flush=True)
            before = len(failures)
            try:
                t(tmp)
            except Exception as e:
                check(False, "%s raised %r" % (t.__name__, e))
            if len(failures) > before:
                failed.append(t.__name__)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    summary = "%d passed, %d failed" % (len(tests) - len(failed), len(failed))
    print(summary + (": " + ", ".join(failed) if failed else ""), flush=True)
    sys.exit(1 if failures else 0)


# ---- The guest test kit: assets --------------------------------------------
#
# A boot row with the kit, for example:
#
#     kit = Kit(GUESTS)                  # GUESTS: the fetch script's directory
#     initrd = kit.initramfs("my-row", modules=["e1000", "snd-intel8x0 index=0"],
#                            programs=["tcpxfer"], files={"etc/x.conf": "..."},
#                            init="tcpxfer recv 5001\n", shell=False)
#     with Row("my-row", PROG, tmp) as row:
#         m = row.boot(kit.asset("vmlinuz-686"), initrd, extra=["-device", "..."],
#                      zmp=True)
#         m.wait_for("ZUVO-MODULE-LOADED e1000", 120)
#         result = fields(m.wait_for("ZUVO-TCP-RECEIVED", 120))
#
# A row function raises to fail (AssetError when something cannot be had);
# run_rows runs a list of them and reports each with its time.

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
GUEST_SOURCES = os.path.join(HERE, "guests")
IMAGE_TOOL = os.path.join(SOURCE_DIR, "scripts", "test-guest-image.py")
FETCH_TOOL = os.path.join(SOURCE_DIR, "scripts", "fetch-test-guests")
# The static guest programs of guests/ (each NAME.c, built to NAME).
GUEST_PROGRAMS = ("blockread", "cdctl", "fbpattern", "tcpxfer", "tone", "pluginmark")


class AssetError(Exception):
    """A row cannot get what it needs; the text says which asset and why.
    The row fails with it: a missing asset is never a skip."""


def disk_wait(*devices):
    """The guest's shell lines that wait, up to a minute each, until every
    disk /dev/DEVICE reads its first sector.  The node alone is not
    enough: the kernel makes it before the disk can be opened, and an
    open in between fails with "No such device or address"."""
    return "".join(rf"""
n=0
while ! dd if=/dev/{d} of=/dev/null bs=512 count=1 2>/dev/null && [ $n -lt 600 ]; do
    sleep 0.1; n=$((n+1))
done
""" for d in devices)


def need_tool(tool, package):
    if not shutil.which(tool):
        raise AssetError(f"'{tool}' is not installed (Debian package {package}; "
                         "scripts/install-deps installs it)")


def run_tool(cmd, what, **kw):
    """Runs CMD and returns its standard output; a failure raises AssetError
    naming WHAT with the tool's own words."""
    try:
        r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           timeout=kw.pop("timeout", 600), **kw)
    except FileNotFoundError as e:
        raise AssetError(f"{what}: {cmd[0]} is not installed") from e
    except subprocess.TimeoutExpired as e:
        raise AssetError(f"{what}: {cmd[0]} did not finish in {e.timeout} s") from e
    if r.returncode != 0:
        raise AssetError(f"{what} failed ({' '.join(cmd[:2])}, status {r.returncode}): "
                         f"{(r.stderr or r.stdout).strip()[-1500:]}")
    return r.stdout


_file_hashes = {}


def file_hash(path):
    """The SHA-256 of a file's bytes, remembered per (path, size, mtime)."""
    st = os.stat(path)
    key = (os.path.abspath(path), st.st_size, st.st_mtime_ns)
    if key not in _file_hashes:
        h = hashlib.sha256()
        with open(path, "rb") as fh:
            for block in iter(lambda: fh.read(1 << 20), b""):
                h.update(block)
        _file_hashes[key] = h.hexdigest()
    return _file_hashes[key]


def tree_hash(path):
    """A hash of a directory's names, sizes and times (the module tree is
    large and changes only with a new fetch)."""
    h = hashlib.sha256()
    for dirpath, dirs, names in os.walk(path):
        dirs.sort()
        for n in sorted(names):
            st = os.stat(os.path.join(dirpath, n))
            h.update(f"{os.path.relpath(os.path.join(dirpath, n), path)} {st.st_size} "
                     f"{st.st_mtime_ns}\n".encode())
    return h.hexdigest()


class Files:
    """Files an image is filled from: {path inside: bytes, str, or the path of
    a host file given as Files.host(PATH)}."""

    def __init__(self, entries):
        self.entries = dict(entries)

    @staticmethod
    def host(path):
        return ("host", path)

    def key(self):
        out = []
        for name, v in sorted(self.entries.items()):
            if isinstance(v, tuple):
                out.append([name, "file", file_hash(v[1])])
            else:
                data = v.encode() if isinstance(v, str) else v
                out.append([name, "data", hashlib.sha256(data).hexdigest()])
        return out

    def write(self, root):
        """Writes the files below ROOT (no name may leave it)."""
        for name, v in self.entries.items():
            rel = os.path.normpath(name.strip("/"))
            if rel.startswith("..") or os.path.isabs(rel):
                raise AssetError(f"file name {name!r} leaves the image")
            dest = os.path.join(root, rel)
            os.makedirs(os.path.dirname(dest), exist_ok=True)
            if isinstance(v, tuple):
                shutil.copy(v[1], dest)
            else:
                with open(dest, "wb") as fh:
                    fh.write(v.encode() if isinstance(v, str) else v)


def row_name(name):
    return re.sub(r"[^A-Za-z0-9_.-]+", "-", name).strip("-") or "row"


class Kit:
    """The guest software and the images built from it for boot rows.
    GUESTS is where scripts/fetch-test-guests puts Debian's kernels,
    busybox and modules; CACHE (in the build tree) holds every image the
    kit builds, named after the row and the hash of all its inputs, so a
    second run reuses it.  Every builder returns the path of a file that
    rows must not change: copy it first (working_copy) to let a guest or
    a host tool write to it.  CACHE defaults to test-kit/ beside GUESTS;
    entries no run used for KEEP_DAYS days are removed."""
    KEEP_DAYS = 14

    @classmethod
    def from_args(cls, guests, cache):
        """The kit of a test given its guest and cache directories on the
        command line (either may be missing: AssetError)."""
        if not guests or not cache:
            raise AssetError("the test was given no guest and cache directories")
        return cls(guests, cache)

    def __init__(self, guests, cache=None):
        self.guests = os.path.abspath(guests)
        self.cache = os.path.abspath(cache or os.path.join(os.path.dirname(self.guests),
                                                           "test-kit"))
        os.makedirs(self.cache, exist_ok=True)
        self._prune()
        self.fetched = set()
        # Timings of the builds this process did or reused, for reports.
        self.log = []

    def _prune(self):
        old = time.time() - self.KEEP_DAYS * 86400
        for n in os.listdir(self.cache):
            lock = os.path.join(self.cache, n)
            if not n.endswith(".lock") or os.stat(lock).st_mtime > old:
                continue
            with open(lock, "w") as fh:
                try:
                    fcntl.flock(fh, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except OSError:
                    continue
                shutil.rmtree(lock[:-len(".lock")], ignore_errors=True)
                os.unlink(lock)

    # -- the Debian guest software --

    def fetch(self, installer=False):
        """Fetches the guest software once (the installer only on demand)."""
        want = "installer" if installer else "base"
        if want in self.fetched:
            return
        cmd = [FETCH_TOOL] + (["--installer"] if installer else []) + [self.guests]
        run_tool(cmd, "fetching the Debian guest software", timeout=1200)
        self.fetched.add(want)

    def asset(self, name, installer=False):
        """The path of GUESTS/NAME, fetching first; AssetError when the fetch
        did not leave it."""
        self.fetch(installer)
        path = os.path.join(self.guests, name)
        if not os.path.exists(path):
            raise AssetError(f"{FETCH_TOOL} left no {name} in {self.guests}")
        return path

    # -- the cache --

    def cached(self, row, kind, out_name, key, build):
        """The file OUT_NAME that BUILD(dir) writes into DIR, built once for
        each KEY (a JSON-able list of the inputs, file contents by hash) and
        kept below CACHE/ROW-KIND-HASH/."""
        parts = ["kit-1", kind, file_hash(IMAGE_TOOL), key]
        digest = hashlib.sha256(json.dumps(parts, sort_keys=True).encode()).hexdigest()[:16]
        final = os.path.join(self.cache, f"{row_name(row)}-{kind}-{digest}")
        path = os.path.join(final, out_name)
        start = time.monotonic()
        with open(final + ".lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            os.utime(final + ".lock")
            if os.path.exists(path):
                self.log.append((row, kind, "cached", time.monotonic() - start))
                return path
            tmp = tempfile.mkdtemp(prefix=".build-", dir=self.cache)
            try:
                build(tmp)
                if not os.path.exists(os.path.join(tmp, out_name)):
                    raise AssetError(f"building the {kind} of {row} left no {out_name}")
                shutil.rmtree(final, ignore_errors=True)
                os.rename(tmp, final)
            finally:
                shutil.rmtree(tmp, ignore_errors=True)
        self.log.append((row, kind, "built", time.monotonic() - start))
        return path

    @staticmethod
    def working_copy(path, directory):
        """A copy of the cached image PATH in DIRECTORY, free to change."""
        dest = os.path.join(directory, os.path.basename(path))
        shutil.copyfile(path, dest)
        return dest

    def image_tool(self, args, what):
        return run_tool([sys.executable, IMAGE_TOOL] + args, what)

    # -- guest programs and initramfs variants --

    def program(self, name, cflags=()):
        """The static i386 guest program guests/NAME.c, built with
        gcc -m32 -static and CFLAGS."""
        src = os.path.join(GUEST_SOURCES, name + ".c")
        if not os.path.exists(src):
            raise AssetError(f"no guest program {src}")
        cmd = ["gcc", "-m32", "-static", "-O2", "-Wall", "-Wextra", "-Werror"] + list(cflags)
        key = [cmd, file_hash(src), file_hash(os.path.join(GUEST_SOURCES, "guest-util.h"))]

        def build(d):
            need_tool("gcc", "gcc-multilib")
            run_tool(cmd + ["-o", os.path.join(d, name), src],
                     f"building guest program {name} (Debian gcc-multilib)")
        return self.cached("programs", name, name, key, build)

    def host_program(self, name):
        """The host program kit/NAME.c built against SDL2 (the display
        harness's own test window)."""
        src = os.path.join(HERE, "kit", name + ".c")
        if not os.path.exists(src):
            raise AssetError(f"no host program {src}")
        need_tool("sdl2-config", "libsdl2-dev")
        flags = run_tool(["sdl2-config", "--cflags", "--libs"], "sdl2-config").split()
        cmd = ["gcc", "-O2", "-Wall", "-Wextra", "-Werror", src] + flags

        def build(d):
            run_tool(cmd + ["-o", os.path.join(d, name)], f"building host program {name}")
        return self.cached("host", name, name, [cmd, file_hash(src)], build)

    def initramfs(self, row, modules=(), files=None, programs=(), init=None, shell=True):
        """A busybox initramfs variant for ROW: MODULES are "NAME [PARAM=V ...]"
        strings (their dependencies come along), FILES a Files or dict of
        what else goes in, PROGRAMS names of guest programs put in /bin, INIT
        a shell script run after the mounts and modules; SHELL=False idles
        after it instead of starting the shell.  With nothing given it is the
        stock initramfs."""
        files = files if isinstance(files, Files) else Files(files or {})
        busybox = self.asset("busybox")
        moddir = self.asset("modules-686") if modules else None
        progs = {p: self.program(p) for p in programs}
        key = [file_hash(busybox), tree_hash(moddir) if moddir else None, list(modules),
               files.key(), {p: file_hash(v) for p, v in progs.items()}, init, shell]

        def build(d):
            args = ["initramfs", busybox, os.path.join(d, "initramfs.cpio.gz")]
            if moddir:
                args += ["--modules", moddir]
            for m in modules:
                args += ["--module", m]
            root = os.path.join(d, "files")
            files.write(root)
            for dirpath, _, names in os.walk(root):
                for n in sorted(names):
                    full = os.path.join(dirpath, n)
                    args += ["--file", f"{full}:{os.path.relpath(full, root)}"]
            for p, path in progs.items():
                args += ["--file", f"{path}:bin/{p}"]
            if init is not None:
                with open(os.path.join(d, "init.sh"), "w") as fh:
                    fh.write(init)
                args += ["--init", os.path.join(d, "init.sh")]
            if not shell:
                args.append("--no-shell")
            self.image_tool(args, f"building the initramfs of {row}")
            shutil.rmtree(root, ignore_errors=True)
        return self.cached(row, "initramfs", "initramfs.cpio.gz", key, build)

    def module_order(self, names):
        """The module files loading NAMES takes, in load order."""
        out = self.image_tool(["modules", self.asset("modules-686")] + list(names),
                              "resolving module dependencies")
        return out.split()

    # -- media --

    def _from_files(self, row, kind, out_name, files, args_for):
        files = files if isinstance(files, Files) else Files(files or {})

        def build(d):
            src = os.path.join(d, "src")
            os.makedirs(src)
            files.write(src)
            self.image_tool(args_for(os.path.join(d, out_name), src),
                            f"building the {kind} of {row}")
            shutil.rmtree(src)
        return files, build

    def ext_image(self, row, files, fs="ext2", size_mib=16, partitioned=False, label="zuvo"):
        """An ext2/3/4 image filled with FILES (mke2fs -d); PARTITIONED puts
        it in an MBR disk's one partition at 1 MiB (sfdisk)."""
        extra = ["--fs", fs, "--size", str(size_mib), "--label", label] + (
            ["--partitioned"] if partitioned else [])
        out = "disk.img" if partitioned else fs + ".img"
        files, build = self._from_files(row, fs, out, files,
                                        lambda o, src: ["ext-image", o, "--from", src] + extra)
        return self.cached(row, fs, out, [files.key(), extra], build)

    def floppy(self, row, files, size_kib=1440, label="ZUVO"):
        """A FAT floppy image (mkfs.fat) holding FILES (mcopy)."""
        extra = ["--size", str(size_kib), "--label", label]
        files, build = self._from_files(row, "floppy", "floppy.img", files,
                                        lambda o, src: ["floppy", o, "--from", src] + extra)
        return self.cached(row, "floppy", "floppy.img", [files.key(), extra], build)

    def iso(self, row, kernel, initrd, append="console=ttyS0", files=None, label="ZUVO",
            initrd_files=None):
        """A CD image bootable by El Torito with ISOLINUX, which starts KERNEL
        with INITRD and APPEND; FILES go to its root, INITRD_FILES (the same
        shape, into directories the initrd has) to an archive appended to the
        initrd."""
        files = files if isinstance(files, Files) else Files(files or {})
        initrd_files = Files(initrd_files or {})
        key = [file_hash(kernel), file_hash(initrd), append, files.key(), label]
        if initrd_files.entries:
            key.append(initrd_files.key())

        def build(d):
            args = ["iso", os.path.join(d, "cd.iso"), "--kernel", kernel, "--initrd", initrd,
                    "--append", append, "--label", label]
            if files.entries:
                src = os.path.join(d, "src")
                files.write(src)
                args += ["--from", src]
            if initrd_files.entries:
                extra = os.path.join(d, "initrd-files")
                initrd_files.write(extra)
                args += [f"--initrd-file={os.path.join(extra, n.strip('/'))}:{n}"
                         for n in initrd_files.entries]
            self.image_tool(args, f"building the CD of {row}")
            shutil.rmtree(os.path.join(d, "src"), ignore_errors=True)
            shutil.rmtree(os.path.join(d, "initrd-files"), ignore_errors=True)
        return self.cached(row, "iso", "cd.iso", key, build)

    def cue(self, row, iso):
        """A CUE sheet and its BIN (the ISO's bytes); returns the sheet's path,
        the BIN is beside it."""
        def build(d):
            self.image_tool(["cue", iso, os.path.join(d, "cd.cue")],
                            f"building the CUE/BIN of {row}")
        return self.cached(row, "cue", "cd.cue", [file_hash(iso)], build)

    def installer_cd(self, variant="text", append=None, one_console=False):
        """Debian's netboot installer (VARIANT "text" or "gtk") on an ISOLINUX
        CD; fetches the installer package on first use.  ONE_CONSOLE: the
        installer runs on the kernel's preferred console only.  Otherwise it
        runs once on each console the kernel has (with console=ttyS0, on COM1
        and on tty1), and the two race over the package status file: udpkg
        replaces it by two renames (status to status.bak, status.new to
        status), and a main-menu reading it in between finds no file and
        crashes with a null pointer.  The installer keeps to one console when
        its initrd has a /preseed.cfg; this one sets nothing."""
        if variant not in ("text", "gtk"):
            raise AssetError(f"no installer variant {variant!r} (text or gtk)")
        kernel = self.asset(f"installer/{variant}/linux", installer=True)
        initrd = self.asset(f"installer/{variant}/initrd.gz", installer=True)
        if append is None:
            append = "vga=788 --- quiet" if variant == "gtk" else "console=ttyS0 --- quiet"
        initrd_files = {"preseed.cfg": "# One installer, on the preferred console.\n"} \
            if one_console else None
        row = f"installer-{variant}" + ("-one-console" if one_console else "")
        return self.iso(row, kernel, initrd, append, label="DEBIAN", initrd_files=initrd_files)


# ---- The guest test kit: results the guest programs print ------------------


def pattern_bytes(n, start=0):
    """The byte stream the guest transfer programs send (tcpxfer)."""
    return bytes(((i * 131) ^ (i >> 9) ^ (i >> 17)) & 0xFF for i in range(start, start + n))


FB_BARS = [(255, 255, 255), (255, 255, 0), (0, 255, 255), (0, 255, 0), (255, 0, 255),
           (255, 0, 0), (0, 0, 255), (0, 0, 0)]


def fb_bar(x, width):
    return x * 8 // width


def fb_pattern_crc(fields):
    """The CRC-32 that fbpattern's ZUVO-FB-DONE line must carry, from the
    geometry and pixel layout (FIELDS: its key=value words)."""
    w, h, bpp = int(fields["width"]), int(fields["height"]), int(fields["bpp"])
    size = bpp // 8
    pixels = []
    for bar, rgb in enumerate(FB_BARS):
        if bpp == 8:
            v = bar
        else:
            v = 0
            for name, c in zip(("red", "green", "blue"), rgb):
                off, length = (int(x) for x in fields[name].split("/"))
                if 0 < length <= 8:
                    v |= (c >> (8 - length)) << off
        pixels.append(v.to_bytes(4, "little")[:size])
    line = b"".join(pixels[fb_bar(x, w)] for x in range(w))
    return zlib.crc32(line * h)


def fb_pattern_image(width, height):
    """fbpattern's bars as a PIL image, for comparing screens."""
    Image = pil().Image
    img = Image.new("RGB", (width, height))
    for x in range(width):
        img.paste(FB_BARS[fb_bar(x, width)], (x, 0, x + 1, height))
    return img


def tone_samples(rate=48000, hz=440, ms=250):
    """The interleaved 16-bit little-endian samples tone writes."""
    out = bytearray()
    for i in range(rate * ms // 1000):
        phase = (i * hz * 65536 // rate) & 0xFFFF
        p = phase & 0x7FFF
        q = 32768 - p
        v = 16383 * (4 * p * q) // (5 * 32768 * 32768 // 4 - p * q)
        if phase >= 32768:
            v = -v
        out += v.to_bytes(2, "little", signed=True) + (-v).to_bytes(2, "little", signed=True)
    return bytes(out)


def write_wav(path, samples, rate=48000, channels=2):
    """Writes 16-bit little-endian SAMPLES as a WAV file."""
    import wave
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(samples)
    return path


def audio_stats(path, channel=1):
    """What sox's "stat" effect measures of CHANNEL (from 1) of the sound
    file PATH (keys such as "Length (seconds)", "RMS amplitude", "Rough
    frequency"), as floats."""
    need_tool("sox", "sox")
    r = subprocess.run(["sox", path, "-n", "remix", str(channel), "stat"], capture_output=True,
                       text=True, timeout=60)
    if r.returncode != 0:
        raise AssetError(f"sox stat of {path} failed: {r.stderr.strip()[-800:]}")
    out = {}
    for line in r.stderr.splitlines():
        key, sep, value = line.partition(":")
        if sep:
            try:
                out[" ".join(key.split())] = float(value)
            except ValueError:
                pass
    return out


def wait_until(pred, what, seconds=30, step=0.05):
    """PRED's first true value, asked every STEP seconds; AssertionError
    naming WHAT after SECONDS."""
    deadline = time.monotonic() + seconds
    while True:
        value = pred()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} in {seconds} s")
        time.sleep(step)


def fields(line):
    """The KEY=VALUE words of a result line as a dict."""
    return dict(w.split("=", 1) for w in line.split() if "=" in w)


def capture_counts(err):
    """The SVGA adapter's command counts in its diagnostic capture's report
    at the last reset (the VMVGA-FIFO-COUNT lines after the last
    VMVGA-FLIGHT reason=reset of the standard error ERR), by command id."""
    lines = err.splitlines()
    at = max((i for i, l in enumerate(lines) if l.startswith("VMVGA-FLIGHT reason=reset ")),
             default=None)
    if at is None:
        raise AssertionError("the adapter's capture printed no final report at the reset")
    counts = {}
    for l in lines[at:]:
        if l.startswith("VMVGA-FIFO-COUNT "):
            f = fields(l)
            counts[int(f["cmd"])] = int(f["count"])
    return counts


# ---- The guest test kit: the machine of a row ------------------------------


def drawn_text(text):
    """A marker for TEXT as a BIOS console draws it on the serial port: the
    BIOS's serial mirror flushes its cursor from the timer, so a cursor move
    (an escape sequence) may stand between any two characters of a line,
    the more often the slower the guest runs."""
    gap = "(?:\x1b\\[[0-9;?]*[A-Za-z])*"
    return re.compile(gap.join(re.escape(c) for c in text))


class MarkerTimeout(AssertionError):
    pass


class Machine:
    """The program started with ARGS, its first serial port on stdio (read
    into NAME-serial.log in DIRECTORY and kept in memory), and, when asked,
    a JSON monitor (zmp=True) and a human monitor (hmp=True) on UNIX
    sockets in DIRECTORY.  Stopped by stop() or by its Row."""

    def __init__(self, prog, args, directory, name="guest", zmp=False, hmp=False, env=None,
                 pass_fds=()):
        self.name = name
        self.directory = directory
        self.log_path = os.path.join(directory, f"{name}-serial.log")
        self.err_path = os.path.join(directory, f"{name}-stderr.log")
        cmd = [prog, "-nodefaults", "-display", "none", "-serial", "stdio"]
        self.zmp_path = os.path.join(directory, f"{name}-zmp.sock") if zmp else None
        self.hmp_path = os.path.join(directory, f"{name}-hmp.sock") if hmp else None
        if self.zmp_path:
            cmd += ["-zmp", f"unix:{self.zmp_path},server=on,wait=off"]
        if self.hmp_path:
            cmd += ["-monitor", f"unix:{self.hmp_path},server=on,wait=off"]
        self.cmd = cmd + list(args)
        self.out = b""
        self.pos = 0
        self.cond = threading.Condition()
        self.ended = False
        self._zmp = None
        self._hmp = None
        self.log = open(self.log_path, "wb")
        self.err = open(self.err_path, "wb")
        self.proc = subprocess.Popen(self.cmd, cwd=directory, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.err, env=env,
                                     pass_fds=pass_fds)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        fd = self.proc.stdout.fileno()
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                chunk = b""
            with self.cond:
                if not chunk:
                    self.ended = True
                    self.cond.notify_all()
                    return
                self.out += chunk
                self.log.write(chunk)
                self.log.flush()
                self.cond.notify_all()

    def tail(self, lines=25):
        text = self.out.decode(errors="replace").replace("\r", "")
        return "\n".join(text.splitlines()[-lines:])

    def _why(self, what, seconds):
        if self.ended:
            self.proc.wait()
            with open(self.err_path, errors="replace") as fh:
                err = fh.read()[-1500:]
            head = f"the program ended (status {self.proc.returncode}) while waiting " \
                   f"for {what}; its error output: {err.strip()!r}"
        else:
            head = f"timed out after {seconds} s waiting for {what}"
        return f"{head}\nlast lines of the serial log {self.log_path}:\n{self.tail()}"

    def wait_for(self, marker, timeout=120):
        """Waits until MARKER (a text, a tuple of texts any of which will do,
        or a compiled regular expression) comes on the serial port after what
        the last wait found; returns the whole line it is on.  Raises
        MarkerTimeout naming the marker, with the log's tail."""
        deadline = time.monotonic() + timeout
        line_wait = None
        with self.cond:
            while True:
                found = self._find(marker)
                if found is not None:
                    start, end = found
                    line_end = self.out.find(b"\n", end)
                    # A line still coming gets a moment to end.
                    line_wait = line_wait or time.monotonic() + 2
                    if line_end < 0 and not self.ended and time.monotonic() < line_wait:
                        self.cond.wait(0.1)
                        continue
                    if line_end < 0:
                        line_end = len(self.out)
                    line_start = self.out.rfind(b"\n", 0, start) + 1
                    self.pos = end
                    return self.out[line_start:line_end].decode(errors="replace").strip("\r\n")
                left = deadline - time.monotonic()
                if left <= 0 or self.ended:
                    raise MarkerTimeout(self._why(f"{marker!r} on the serial console", timeout))
                self.cond.wait(min(left, 1.0))

    def _find(self, marker):
        if isinstance(marker, re.Pattern):
            m = marker.search(self.out.decode("latin-1"), self.pos)
            return (m.start(), m.end()) if m else None
        hits = []
        for alt in marker if isinstance(marker, tuple) else (marker,):
            i = self.out.find(alt.encode(), self.pos)
            if i >= 0:
                hits.append((i, i + len(alt.encode())))
        return min(hits) if hits else None

    def send(self, text):
        """Types TEXT on the serial console."""
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def wait_running(self, timeout=60):
        """Waits until the JSON monitor reports the machine running: a
        migration's destination loads the serial port's state at the end,
        so what is typed before then is lost with the state it replaces."""
        deadline = time.monotonic() + timeout
        while True:
            st = self.zmp().cmd("query-status")["return"].get("status")
            if st == "running":
                return
            if time.monotonic() > deadline:
                raise AssertionError(f"the machine is {st!r} after {timeout} s, not running")
            time.sleep(0.1)

    def wait_migration(self, done=("completed", "failed", "cancelled"), timeout=120):
        """Polls "query-migrate" until its status is one of DONE; returns
        that reply."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            st = self.zmp().cmd("query-migrate")["return"]
            if st.get("status") in done:
                return st
            time.sleep(0.1)
        raise AssertionError(f"no end state after {timeout} s: "
                             f"{self.zmp().cmd('query-migrate')['return']}")

    def zmp(self):
        """The JSON monitor, connected and negotiated."""
        if not self.zmp_path:
            raise AssetError("the machine was started without zmp=True")
        if self._zmp is None:
            self._zmp = Client(self.zmp_path)
            self._zmp.negotiate()
        return self._zmp

    def hmp(self, line, timeout=60):
        """What the human monitor prints for LINE (plain newlines)."""
        if not self.hmp_path:
            raise AssetError("the machine was started without hmp=True")
        if self._hmp is None:
            self._hmp = HumanMonitor(self.hmp_path, timeout)
            self._hmp.greeting()
        return self._hmp.cmd(line).decode(errors="replace").replace("\r\n", "\n")

    def stacks(self, frames=12):
        """For a program that stopped answering: every thread's stack by
        gdb, whole in NAME-stacks.log beside the serial log; returns a
        digest of a line a thread (its name and its innermost FRAMES
        functions), or a line saying why there is none."""
        if self.proc.poll() is not None:
            return "no stacks: the program has ended"
        if not shutil.which("gdb"):
            return "no stacks: gdb is not installed"
        path = os.path.join(self.directory, f"{self.name}-stacks.log")
        try:
            r = subprocess.run(["gdb", "-p", str(self.proc.pid), "-batch", "-nx",
                                "-ex", "set pagination off", "-ex", "info threads",
                                "-ex", "thread apply all bt 40"],
                               stdin=subprocess.DEVNULL, capture_output=True, text=True,
                               errors="replace", timeout=120)
        except subprocess.TimeoutExpired:
            return "no stacks: gdb did not finish in 120 s"
        with open(path, "w") as fh:
            fh.write(r.stdout + r.stderr)
        digest = []
        for block in re.split(r"\n(?=Thread \d+ )", r.stdout):
            head = re.match(r'Thread \d+ \(Thread 0x[0-9a-f]+ \(LWP (\d+)\) "([^"]*)"\)', block)
            if not head:
                continue
            funcs = re.findall(r"^#\d+\s+(?:0x[0-9a-f]+ in )?([\w:~<>,\[\]*& ]+?) \(",
                               block, re.M)
            digest.append(f"{head.group(2)}: " + " < ".join(funcs[:frames]))
        return "\n".join(digest) or f"no stacks in {path}"

    def stop(self):
        for c in (self._zmp, self._hmp):
            if c is not None:
                c.close()
        stop(self.proc)
        self.reader.join(timeout=10)
        self.log.close()
        self.err.close()


class HumanMonitor:
    """A human monitor on a UNIX socket, one command at a time; the texts
    are the bytes on the wire (CR LF line ends)."""
    PROMPT = b"(zuvo) "

    def __init__(self, path, timeout=60):
        self.sock = connect_unix(path, timeout)
        self.buf = b""

    def until(self, marker):
        while marker not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("monitor closed: %r" % self.buf)
            self.buf += data
        head, self.buf = self.buf.split(marker, 1)
        return head + marker

    def greeting(self):
        return self.until(self.PROMPT)

    def raw(self, line):
        """Everything the monitor sends for LINE up to the next prompt."""
        self.sock.sendall(line.encode() + b"\r")
        return self.until(self.PROMPT)

    def cmd(self, line):
        """The command's output: after the echoed line, before the prompt."""
        text = self.raw(line)
        body = text.split(b"\r\n", 1)[1] if b"\r\n" in text else b""
        return body[:-len(self.PROMPT)]

    def close(self):
        self.sock.close()


# ---- The guest test kit: host-side peers -----------------------------------


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class HttpServer:
    """Serves DIRECTORY over HTTP on a loopback port the kernel picks."""

    def __init__(self, directory):
        handler = functools.partial(_QuietHandler, directory=directory)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=10)


class Peer:
    """A host program run for the row (socat, iperf3), stopped with it."""

    def __init__(self, cmd, directory, name):
        self.log_path = os.path.join(directory, f"{name}.log")
        self.log = open(self.log_path, "w+b")
        self.proc = subprocess.Popen(cmd, cwd=directory, stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        self.port = None

    def output(self):
        with open(self.log_path, "rb") as fh:
            return fh.read().decode(errors="replace")

    def wait_output(self, pattern, what, timeout=30):
        """The first match of PATTERN in the peer's output."""
        deadline = time.monotonic() + timeout
        while True:
            m = re.search(pattern, self.output())
            if m:
                return m
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise AssetError(f"{what} did not start (status {self.proc.poll()}): "
                                 f"{self.output()[-800:]!r}")
            time.sleep(0.02)

    def stop(self):
        stop(self.proc)
        self.log.close()


def free_port():
    """A loopback TCP port the kernel just handed out (for peers that cannot
    take port 0 and report what they got)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- The guest test kit: the display harness -------------------------------


DEBIAN_PYTHON_PACKAGES = "/usr/lib/python3/dist-packages"


def pil():
    """PIL (Debian's python3-pil).  An interpreter of its own (a pyenv
    build, say) gets Debian's copy when it was built for the same ABI."""
    try:
        import PIL.Image  # noqa: F401
    except ImportError:
        import sysconfig
        native = os.path.join(DEBIAN_PYTHON_PACKAGES, "PIL",
                              "_imaging" + sysconfig.get_config_var("EXT_SUFFIX"))
        if not os.path.exists(native):
            raise AssetError(f"PIL is not importable by {sys.executable} and Debian's "
                             f"python3-pil has no {native}") from None
        sys.path.append(DEBIAN_PYTHON_PACKAGES)
        import PIL.Image  # noqa: F401
    import PIL
    return PIL


class Display:
    """An X server for the row: Xvfb on a display number it picks itself
    (-displayfd), only on a UNIX socket, killed with the row."""

    def __init__(self, directory, width=1024, height=768, depth=24):
        need_tool("Xvfb", "xvfb")
        r, w = os.pipe()
        self.log_path = os.path.join(directory, "xvfb.log")
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(
                ["Xvfb", "-displayfd", str(w), "-screen", "0", f"{width}x{height}x{depth}",
                 "-nolisten", "tcp", "-noreset"],
                pass_fds=(w,), stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        os.close(w)
        data = b""
        deadline = time.monotonic() + 30
        try:
            while not data.endswith(b"\n") and time.monotonic() < deadline:
                ready, _, _ = select.select([r], [], [], 1.0)
                if ready:
                    chunk = os.read(r, 64)
                    if not chunk:
                        break
                    data += chunk
        finally:
            os.close(r)
        if not data.strip().isdigit():
            stop(self.proc)
            with open(self.log_path, errors="replace") as fh:
                raise AssetError(f"Xvfb did not start: {fh.read()[-800:]!r}")
        self.display = ":" + data.strip().decode()
        self.env = dict(os.environ, DISPLAY=self.display)
        self.env.pop("WAYLAND_DISPLAY", None)

    def run(self, cmd, what, timeout=60):
        return run_tool(cmd, what, env=self.env, timeout=timeout)

    def xdotool(self, *args):
        need_tool("xdotool", "xdotool")
        return self.run(["xdotool"] + [str(a) for a in args], f"xdotool {args[0]}")

    def key(self, window, *keys):
        """Types KEYS (X key names such as "q", "Return", "ctrl+alt+Delete")
        into WINDOW."""
        self.xdotool("key", "--window", window, *keys)

    def click(self, window, x, y, button=1):
        """Moves the pointer to X, Y inside WINDOW and clicks BUTTON."""
        self.xdotool("mousemove", "--window", window, x, y, "click", button)

    def find_window(self, name, timeout=30):
        """The id of the first window whose name matches NAME."""
        deadline = time.monotonic() + timeout
        while True:
            r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name],
                               env=self.env, capture_output=True, text=True)
            ids = r.stdout.split()
            if ids:
                return ids[0]
            if time.monotonic() > deadline:
                raise AssetError(f"no window named {name!r} on {self.display} in {timeout} s")
            time.sleep(0.1)

    def screenshot(self, path, window="root"):
        """A PNG of WINDOW (an id from find_window, or the whole screen)."""
        need_tool("import", "imagemagick")
        self.run(["import", "-window", str(window), path], "import -window")
        return path

    def stop(self):
        stop(self.proc)


def ocr(image_path, psm=6):
    """The text tesseract reads in IMAGE_PATH."""
    need_tool("tesseract", "tesseract-ocr")
    return run_tool(["tesseract", image_path, "stdout", "--psm", str(psm)], "tesseract")


def text_screen_ink(image_path, out_path, cell=(9, 16), scale=3):
    """A text-mode screendump (IMAGE_PATH) made easy to read: in each
    character cell whatever differs from the cell's commonest colour is ink,
    drawn black on white, SCALE times the size and softened as a scanned
    page's would be, into OUT_PATH.  Tesseract reads light text on dark and
    dark text on light, but not both in one line: a menu bar in inverse
    colours beside the rest of the screen comes out as noise."""
    pil()
    from PIL import Image, ImageFilter
    img = Image.open(image_path).convert("RGB")
    w, h = img.size
    px = img.load()
    out = Image.new("L", (w, h), 255)
    ink = out.load()
    cw, ch = cell
    for top in range(0, h, ch):
        for left in range(0, w, cw):
            cells = [(x, y) for y in range(top, min(top + ch, h))
                     for x in range(left, min(left + cw, w))]
            counts = {}
            for xy in cells:
                counts[px[xy]] = counts.get(px[xy], 0) + 1
            paper = max(counts, key=counts.get)
            for xy in cells:
                if px[xy] != paper:
                    ink[xy] = 0
    big = out.resize((w * scale, h * scale), Image.NEAREST)
    big.filter(ImageFilter.GaussianBlur(1.5)).save(out_path)
    return out_path


def image_difference(a, b, tolerance=8):
    """Compares two images (paths or PIL images) of the same size: the
    fraction of pixels where some channel differs by more than TOLERANCE,
    and the largest difference seen."""
    pil()
    from PIL import Image, ImageChops
    a = Image.open(a) if isinstance(a, str) else a
    b = Image.open(b) if isinstance(b, str) else b
    a, b = a.convert("RGB"), b.convert("RGB")
    if a.size != b.size:
        return 1.0, 255
    diff = ImageChops.difference(a, b)
    worst = max(hi for _, hi in diff.getextrema())
    bad = sum(1 for px in diff.getdata() if max(px) > tolerance)
    return bad / (a.size[0] * a.size[1]), worst


def images_match(a, b, tolerance=8, max_bad=0.001):
    frac, _ = image_difference(a, b, tolerance)
    return frac <= max_bad


def screendump(machine, path, fmt="png"):
    """The guest's screen through the monitor's screen dump into PATH (FMT
    "png" or "ppm"; no window needed); AssetError while the monitor has no
    such command."""
    c = machine.zmp()
    r = c.cmd("screendump", {"filename": path, "format": fmt})
    if "error" in r:
        if r["error"].get("class") == "CommandNotFound":
            raise AssetError("the monitor has no screendump command yet")
        raise AssetError(f"screendump failed: {desc(r)}")
    return path


def host_memcpy_fps(width, height, seconds=1.0):
    """Full frames of WIDTH x HEIGHT x 32 the host copies per second (one
    buffer into another, as the adapter's blit moves a frame)."""
    src = bytearray(os.urandom(width * height * 4))
    dst = bytearray(len(src))
    view = memoryview(dst)
    n, start = 0, time.monotonic()
    while time.monotonic() - start < seconds:
        view[:] = src
        n += 1
    return n / (time.monotonic() - start)


# ---- A program of a row's own ----------------------------------------------

# Preferences that keep the first-start usage guide closed, for rows whose
# checks read the window.
NO_GUIDE = "[General]\nHideUsageGuide=true\n"


def private_program(prog, tmp, prefs=None):
    """A hard link of PROG in TMP/bin with the data it finds beside itself,
    and, with PREFS, the preferences file it reads there (the program keeps
    its preferences beside itself); returns (program, bin directory)."""
    bindir = os.path.join(tmp, "bin")
    os.makedirs(bindir)
    linked = os.path.join(bindir, os.path.basename(prog))
    try:
        os.link(prog, linked)
    except OSError as e:
        if e.errno != errno.EXDEV:
            raise
        shutil.copy2(prog, linked)  # another file system: a copy does as well
    build = os.path.dirname(os.path.realpath(prog))
    for data in ("pc-bios", "keymaps"):
        if os.path.isdir(os.path.join(build, data)):
            os.symlink(os.path.join(build, data), os.path.join(bindir, data))
    if prefs is not None:
        with open(os.path.join(bindir, "preferences.ini"), "w") as fh:
            fh.write(prefs)
    return linked, bindir


# ---- The guest test kit: a row ---------------------------------------------


class Row(contextlib.ExitStack):
    """One boot row: a private directory and everything started for it
    (machines, peers, X servers), stopped when the row ends, in reverse
    order."""

    def __init__(self, name, prog, directory):
        super().__init__()
        self.name = row_name(name)
        self.prog = prog
        self.dir = os.path.join(directory, self.name)
        os.makedirs(self.dir, exist_ok=True)

    def _keep(self, thing):
        self.callback(thing.stop)
        return thing

    def machine(self, args, name="guest", zmp=False, hmp=False, env=None, pass_fds=()):
        """Starts the program with ARGS (after -nodefaults -display none
        -serial stdio); PASS_FDS are descriptors it inherits."""
        return self._keep(Machine(self.prog, args, self.dir, name, zmp, hmp, env, pass_fds))

    def boot(self, kernel, initrd, append="console=ttyS0", memory="256", extra=(), **kw):
        """Direct kernel boot of KERNEL and INITRD.  The kernel skips its
        IO-APIC timer check: it times the timer interrupt against a delay
        loop, which a loaded host running the guest's CPU in software can
        stretch until the check fails and the kernel panics."""
        if "no_timer_check" not in append.split():
            append += " no_timer_check"
        return self.machine(["-m", str(memory), "-kernel", kernel, "-initrd", initrd,
                             "-append", append] + list(extra), **kw)

    def http_server(self, directory):
        return self._keep(HttpServer(directory))

    def socat_listen(self, target, name="socat"):
        """socat listening on a loopback port the kernel picks, joining each
        connection to TARGET (a socat address); .port is the port."""
        need_tool("socat", "socat")
        p = self._keep(Peer(["socat", "-d", "-d", "TCP-LISTEN:0,bind=127.0.0.1,reuseaddr,fork",
                             target], self.dir, name))
        p.port = int(p.wait_output(r"listening on AF=2 127\.0\.0\.1:(\d+)", "socat").group(1))
        return p

    def socat(self, *addresses, name="socat"):
        need_tool("socat", "socat")
        return self._keep(Peer(["socat"] + list(addresses), self.dir, name))

    def iperf3_server(self, name="iperf3"):
        """An iperf3 server for one test on a loopback port; .port is it."""
        need_tool("iperf3", "iperf3")
        for _ in range(5):
            port = free_port()
            p = Peer(["iperf3", "-s", "-1", "--forceflush", "-B", "127.0.0.1", "-p", str(port)],
                     self.dir, name)
            try:
                p.wait_output(r"Server listening on %d" % port, "iperf3 -s", timeout=10)
            except AssetError:
                p.stop()
                continue
            p.port = port
            return self._keep(p)
        raise AssetError("iperf3 found no free loopback port in five tries")

    def display(self, **kw):
        return self._keep(Display(self.dir, **kw))


def run_rows(rows, prefix="zuvo-rows-"):
    """Runs each (name, function(tmpdir)) row; a function fails by raising
    (AssetError, MarkerTimeout, AssertionError, a tool's error) and its text
    is the reason; a text it returns is printed after its time.  Prints one
    line a row with its time and the count; returns 1 when any failed."""
    tmp = tempfile.mkdtemp(prefix=prefix)
    failed = []
    try:
        for name, row in rows:
            start = time.monotonic()
            note = None
            try:
                note = row(tmp)
                problem = None
            except Exception as e:
                problem = f"{type(e).__name__}: {e}"
            took = time.monotonic() - start
            if problem:
                failed.append(name)
                print(f"FAIL {name} ({took:.1f} s): {problem}", flush=True)
            else:
                print(f"ok   {name} ({took:.1f} s)" + (f": {note}" if note else ""), flush=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    summary = "%d passed, %d failed" % (len(rows) - len(failed), len(failed))
    print(summary + (": " + ", ".join(failed) if failed else ""), flush=True)
    return 1 if failed else 0


def lavapipe_env(**extra):
    """The environment of a row whose adapter has 3D: the renderer starts
    without a display front end and runs on Mesa's lavapipe."""
    icd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json"
    if not os.path.exists(icd):
        raise AssetError(f"{icd} (mesa-vulkan-drivers) is missing")
    return dict(os.environ, OMBRIX_3D_HEADLESS="1", VK_ICD_FILENAMES=icd, VK_DRIVER_FILES=icd,
                **extra)


def keep_artefact(prog, test, path, name):
    """Copies PATH (a row's screen dump, say) to NAME in the artefacts of
    the functional test TEST: Testing/Temporary/artefacts/TEST in the build
    tree of the program PROG, beside ctest's logs, which outlives the row's
    temporary directory.  Each run replaces the previous run's file.
    Returns the copy's path."""
    directory = os.path.join(os.path.dirname(os.path.abspath(prog)), "Testing", "Temporary",
                             "artefacts", test)
    os.makedirs(directory, exist_ok=True)
    kept = os.path.join(directory, name)
    shutil.copyfile(path, kept + ".part")
    os.replace(kept + ".part", kept)
    return kept
