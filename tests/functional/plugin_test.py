#!/usr/bin/env python3
"""Plug-ins through the real program: the "-plugin" option and the loader
with their messages and exit statuses, the program's dynamic symbol table
(exactly the exported plug-in interface), and the event counts a small
guest produces in the "lifecycle" test plug-in."""
import os
import re
import select
import subprocess
import sys
import threading
import time

import boot_test
from harness import Client, Kit, check, run_tests, stop

PROG = os.path.abspath(sys.argv[1])
PLUGINS = os.path.abspath(sys.argv[2])      # the build's test plug-ins
EXPORTS = sys.argv[3]                       # plugins/exports.txt
# The fetch script and where it puts the Debian guest software.
boot_test.FETCH, boot_test.GUESTS = sys.argv[4], sys.argv[5]
NAME = os.path.basename(PROG)

# Rows that get through the loader end right after it: this host cannot
# lock guest memory, so board initialisation stops the program.
NONE = ["-machine", "none", "-accel", "ztest", "-display", "none", "-nodefaults"]
LATE = f"{NAME}: locking memory failed"
THROUGH = ["-overcommit", "mem-lock=on"]
HELP = "Plugin options\n  file=<path/to/plugin.so>\n  plugin specific arguments\n"


def lib(name):
    return os.path.join(PLUGINS, "lib" + name + ".so")


def load_error(name, text):
    return f"{NAME}: Could not load plugin {lib(name)}: {text}"


LIFECYCLE_EXIT = re.compile(r"^lifecycle: init=\d+", re.M)


def once(pattern):
    """Stderr holds PATTERN exactly once."""
    return lambda err: len(re.findall(pattern, err, re.M)) == 1


# (arguments, texts that stderr must hold (str: a line; callable: a check),
#  texts it must not hold, stdout, status)
CASES = [
    (["-plugin", "help"], [], [], HELP, 0),
    (["-plugin", "file=x.so,any=?"], [], [], HELP, 0),
    # The help comes before any other check of the option string.
    (["-plugin", "a=help"], [], [], HELP, 0),
    (["-plugin", "a=1"], [f"{NAME}: -plugin a=1: missing earlier '-plugin file=' option"], [],
     "", 1),
    (["-plugin", "file="], [f"{NAME}: -plugin file=: requires a non-empty argument"], [], "", 1),
    # arg=foo passes foo=on, arg=x=y passes x=y, both with the deprecation
    # lines; arg=off passes unchanged and quietly.  "lifecycle" names the
    # argument it refuses, and its install fails with code 1.
    (NONE + ["-plugin", lib("lifecycle") + ",arg=foo"] + THROUGH,
     [f"{NAME}: -plugin {lib('lifecycle')},arg=foo: warning: using 'arg=foo' is deprecated",
      "Please use 'foo=on' directly", "lifecycle: unknown argument foo=on",
      load_error("lifecycle", "zuvo_plugin_install returned error code 1")], [LATE], "", 1),
    (NONE + ["-plugin", lib("lifecycle") + ",arg=x=y"] + THROUGH,
     ["Please use 'x=y' directly", "lifecycle: unknown argument x=y"], [], "", 1),
    (NONE + ["-plugin", lib("lifecycle") + ",arg=off"] + THROUGH,
     ["lifecycle: unknown argument arg=off"], ["deprecated", "Please use"], "", 1),
    # Two options naming one file are one plug-in with both arguments: the
    # second option's argument reaches the instance the first made.
    (NONE + ["-plugin", "file=" + lib("lifecycle") + ",pc=0x10", "-plugin",
             lib("lifecycle") + ",bogus=2"] + THROUGH,
     ["lifecycle: unknown argument bogus=2"], [LIFECYCLE_EXIT.pattern], "", 1),
    (NONE + ["-plugin", lib("lifecycle") + ",pc=0x10", "-plugin", lib("lifecycle")] + THROUGH,
     [LATE, once(LIFECYCLE_EXIT.pattern)], [], "", 1),
    # Versions 6 and 8 are refused naming 7; 7 loads.
    (NONE + ["-plugin", lib("badver6")] + THROUGH,
     [load_error("badver6", "plugin requires API version 6, but this ZUVO supports only a "
                 "minimum version of 7")], [LATE], "", 1),
    (NONE + ["-plugin", lib("badver8")] + THROUGH,
     [load_error("badver8", "plugin requires API version 8, but this ZUVO supports only up to "
                 "version 7")], [LATE], "", 1),
    (NONE + ["-plugin", lib("empty")] + THROUGH, [LATE], [], "", 1),
    (NONE + ["-plugin", lib("nosuch")] + THROUGH,
     [lambda err: err.startswith(load_error("nosuch", "")) and "No such file" in err], [LATE],
     "", 1),
    (NONE + ["-plugin", lib("noinstall")] + THROUGH,
     [lambda err: err.startswith(load_error("noinstall", "")) and "zuvo_plugin_install" in err],
     [LATE], "", 1),
    # A failed install unloads the plug-in: its exit callback never runs.
    (NONE + ["-plugin", lib("failinstall")] + THROUGH,
     [load_error("failinstall", "zuvo_plugin_install returned error code 3")],
     ["failinstall: exit callback ran", LATE], "", 1),
    # Loading stops at the first failure; the plug-in loaded before it
    # stays installed until the program ends.
    (NONE + ["-plugin", lib("lifecycle"), "-plugin", lib("badver8"), "-plugin",
             lib("nosuch")] + THROUGH,
     [load_error("badver8", "plugin requires API version 8, but this ZUVO supports only up to "
                 "version 7"), once(LIFECYCLE_EXIT.pattern)], ["nosuch"], "", 1),
]


def holds(err, want):
    return want(err) if callable(want) else want in err


def test_options_and_loader(tmp):
    for args, want, unwanted, out, status in CASES:
        p = subprocess.run([PROG] + args, cwd=tmp, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=60)
        err = p.stderr.decode(errors="replace")
        what = " ".join(args)
        check(p.returncode == status, f"{what}: status {p.returncode}, want {status}; {err!r}")
        check(p.stdout.decode() == out, f"{what}: stdout {p.stdout!r}")
        for w in want:
            check(holds(err, w), f"{what}: stderr lacks {w!r}: {err!r}")
        for u in unwanted:
            check(not re.search(u, err, re.M), f"{what}: stderr holds {u!r}: {err!r}")


def test_preconfig_retry_loads_once(tmp):
    """A board initialisation that fails at "x-exit-preconfig" (an object
    holds the default RAM backend's id) and is retried once that object
    is gone: the plug-in is loaded once, and its exit line comes once."""
    sock = os.path.join(tmp, "zmp.sock")
    p = subprocess.Popen([PROG, "-machine", "pc", "-nodefaults", "-display", "none", "-m", "64M",
                          "-preconfig", "-plugin", lib("lifecycle"),
                          "-zmp", f"unix:{sock},server=on,wait=off"],
                         cwd=tmp, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE)
    try:
        c = Client(sock)
        c.negotiate()
        r = c.cmd("object-add", {"zom-type": "memory-backend-ram", "id": "pc.ram",
                                 "size": 64 << 20})
        check(r == {"return": {}}, f"object-add: {r}")
        r = c.cmd("x-exit-preconfig")
        check("reserved for the default RAM backend" in r.get("error", {}).get("desc", ""),
              f"the first x-exit-preconfig fails: {r}")
        check(c.cmd("object-del", {"id": "pc.ram"}) == {"return": {}}, "object-del")
        r = c.cmd("x-exit-preconfig")
        check(r == {"return": {}}, f"the retried x-exit-preconfig: {r}")
        c.cmd("quit")
        err = p.communicate(timeout=60)[1].decode(errors="replace")
    finally:
        if p.poll() is None:
            stop(p)
    check(len(LIFECYCLE_EXIT.findall(err)) == 1, f"one exit line: {err!r}")


def dyn_syms(path, defined):
    out = subprocess.run(["readelf", "--dyn-syms", "-W", path], check=True,
                         capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        f = line.split()
        if len(f) < 8 or not f[0].rstrip(":").isdigit() or f[7] == "":
            continue
        if (f[6] != "UND") == defined:
            names.add((f[7].split("@")[0], f[4]))
    return names


def test_exported_symbols(tmp):
    with open(EXPORTS) as f:
        table = {l.strip() for l in f if l.strip() and not l.startswith("#")}
    exported = {n for n, _ in dyn_syms(PROG, True)}
    check(table <= exported, f"not exported: {sorted(table - exported)}")
    plugin_api = {n for n in exported if n.startswith("zuvo_plugin_")}
    check(plugin_api == table, f"zuvo_plugin_ exports beyond the table: {plugin_api - table}")
    # Everything else that is visible is there for a shared library: data
    # the program holds a copy of (copy relocations), the linker's own
    # markers, a definition that a library the program uses refers to, or
    # a library's own symbol the program holds an instance of (the linker
    # exports those so that one definition wins).
    relocs = subprocess.run(["readelf", "-r", "-W", PROG], check=True, capture_output=True,
                            text=True).stdout
    copied = {f[4].split("@")[0] for f in (l.split() for l in relocs.splitlines())
              if len(f) > 4 and f[2] == "R_X86_64_COPY"}
    libs = re.findall(r"=> (/\S+)", subprocess.run(["ldd", PROG], check=True,
                                                  capture_output=True, text=True).stdout)
    library_names = set()
    for l in libs:
        library_names |= {n for n, _ in dyn_syms(l, False) | dyn_syms(l, True)}
    markers = {"_edata", "_end", "__bss_start", "_IO_stdin_used"}
    rest = exported - table - copied - markers - library_names
    check(not rest, f"program symbols visible to plug-ins: {sorted(rest)[:20]}")
    # A plug-in needs nothing of the program but the interface: every
    # other name it leaves undefined is one of the libraries it names (the
    # C library, GLib, and a sanitizer's run time in such a build).
    for so in sorted(os.listdir(PLUGINS)):
        if not so.endswith(".so"):
            continue
        path = os.path.join(PLUGINS, so)
        needed = re.findall(r"=> (/\S+)", subprocess.run(["ldd", path], check=True,
                                                         capture_output=True, text=True).stdout)
        provided = set()
        for l in needed:
            provided |= {n for n, _ in dyn_syms(l, True)}
        for n, bind in dyn_syms(path, False):
            ok = n in table or n in provided or bind == "WEAK"
            check(ok, f"{so}: undefined {n} is neither the interface nor a library's")


def run_events_guest(tmp, plugin_args):
    """The plugin-events kernel with PLUGIN_ARGS; its stderr."""
    kernel = boot_test.build_small_kernel("plugin-events", tmp)
    out = os.path.join(tmp, "com1.out")
    p = subprocess.run([PROG, "-nodefaults", "-display", "none", "-m", "64", "-kernel", kernel,
                        "-serial", "file:" + out, "-device", "isa-debug-exit,iobase=0xf4,iosize=4"]
                       + plugin_args, cwd=tmp, stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=60)
    err = p.stderr.decode(errors="replace")
    with open(out, "rb") as f:
        serial = f.read().decode(errors="replace")
    check(p.returncode == 33, f"status {p.returncode}; {err!r}")
    check("PLUGIN-EVENTS-DONE" in serial, f"serial: {serial!r}")
    return err


def test_guest_resets_from_a_callback(tmp):
    """"resetter" resets itself twice from its callback, asking twice each
    time: two resets complete, each after the vCPU's exclusive section, and
    its exit callback (registered again after each) runs once."""
    err = run_events_guest(tmp, ["-plugin", lib("resetter")])
    lines = [l for l in err.splitlines() if l.startswith("resetter:")]
    check(len(lines) == 1, f"exit callbacks ran {len(lines)} times: {err!r}")
    if lines:
        print(lines[0], flush=True)
        counts = dict(kv.split("=") for kv in lines[0].split()[1:])
        check(counts["requested"] == "2" and counts["completed"] == "2", lines[0])
        # The callback goes on after each completion (registered again).
        check(int(counts["events"]) >= 2020, lines[0])


def test_guest_event_counts(tmp):
    err = run_events_guest(tmp, ["-plugin",
                                 lib("lifecycle") + ",pc=0x100200,range=0x100000-0x110000"])
    lines = [l for l in err.splitlines() if l.startswith("lifecycle:")]
    check(len(lines) == 1, f"exit callbacks ran {len(lines)} times: {err!r}")
    if not lines:
        return
    counts = dict(kv.split("=") for kv in lines[0].split()[1:])
    print(lines[0], flush=True)
    # Every raise (INT n included) and every delivery from the kernel's
    # code: 1000 software interrupts and 10 page faults, the former from
    # the int instruction.  (The firmware, which runs first, takes its own.)
    for key, want in (("exception_in_range", 1010), ("interrupt_in_range", 1010),
                      ("exception_at_pc", 1000), ("interrupt_at_pc", 1000), ("init", 1)):
        check(int(counts.get(key, -1)) == want, f"{key}={counts.get(key)}, want {want}")


class Console:
    """The program on a Linux guest with its serial console on stdio;
    stderr is collected as it comes."""

    def __init__(self, args, cwd):
        self.p = subprocess.Popen([PROG, "-nodefaults", "-display", "none", "-serial", "stdio"]
                                  + args, cwd=cwd, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = b""
        self.err = b""
        self.reader = threading.Thread(target=self._read_err, daemon=True)
        self.reader.start()

    def _read_err(self):
        for chunk in iter(lambda: self.p.stderr.read1(4096), b""):
            self.err += chunk

    def _read(self, left):
        ready, _, _ = select.select([self.p.stdout], [], [], min(left, 0.5))
        if ready:
            chunk = os.read(self.p.stdout.fileno(), 65536)
            if not chunk:
                raise AssertionError(f"the program ended: {self.err!r}")
            self.out += chunk

    def _until(self, found, what, seconds):
        deadline = time.monotonic() + seconds
        while not (result := found()):
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {what!r} in {seconds} s; serial {self.out[-2000:]!r}, "
                                     f"stderr {self.err!r}")
            self._read(left)
        return result

    def wait_for(self, text, seconds, stream="out"):
        self._until(lambda: text.encode() in (self.out if stream == "out" else self.err), text,
                    seconds)

    def wait_re(self, pattern, seconds):
        """Waits until the serial output matches PATTERN (bytes); the match."""
        return self._until(lambda: re.search(pattern, self.out), pattern, seconds)

    def send(self, text):
        self.p.stdin.write(text.encode())
        self.p.stdin.flush()

    def poweroff(self):
        """Ends the guest with "poweroff -f"; the program's exit status once
        its stderr is read to the end."""
        self.send("poweroff -f\n")
        status = self.p.wait(timeout=60)
        self.reader.join(10)
        return status


def test_linux_guest_uninstall_and_exit(tmp):
    """On the Debian 686 guest: "uninstaller" uninstalls itself from its own
    thread while the guest runs, and the guest goes on; "poweroff -f" then
    ends the program, which runs "lifecycle"'s exit callback once."""
    why = boot_test.fetch_guests()
    check(why is None, f"no guest software: {why}")
    if why:
        return
    c = Console(["-m", "256", "-kernel", boot_test.guest("vmlinuz-686"), "-initrd",
                 boot_test.guest("initramfs.cpio.gz"), "-append", "console=ttyS0 no_timer_check",
                 "-plugin", lib("lifecycle"), "-plugin", lib("uninstaller")], tmp)
    try:
        c.wait_for("uninstaller: uninstalled after", 120, "err")
        c.wait_for("ZUVO-INIT-READY", 240)
        c.send("echo ZUVO-MARK-$((6*7))\n")
        c.wait_for("ZUVO-MARK-42", 60)
        status = c.poweroff()
    finally:
        stop(c.p)
    err = c.err.decode(errors="replace")
    check(status == 0, f"poweroff -f: status {status}; {err!r}")
    lines = [l for l in err.splitlines() if l.startswith("lifecycle:")]
    check(len(lines) == 1, f"exit callbacks ran {len(lines)} times: {err!r}")
    if lines:
        print(lines[0], flush=True)
        counts = dict(kv.split("=") for kv in lines[0].split()[1:])
        check(int(counts["init"]) == 1 and int(counts["interrupt"]) > 0, f"counts: {lines[0]}")
        check(int(counts["idle"]) > 0 and int(counts["idle"]) - int(counts["resume"]) in (0, 1),
              f"idle and resume pair: {lines[0]}")


def test_linux_guest_hardware_interrupts(tmp):
    """On the Debian 686 guest, the interrupt events that no exception
    raised (hardware deliveries) between two reads of /proc/interrupts
    match the guest's own count of them, all lines summed, within 1 %.
    A small guest program marks each read: the plug-in prints its counts
    when the program's invalid opcode is raised."""
    kit = Kit(boot_test.GUESTS)
    mark = kit.program("pluginmark")
    nm = subprocess.run(["nm", mark], check=True, capture_output=True, text=True).stdout
    site = int(re.search(r"^([0-9a-f]+) T plugin_mark_site$", nm, re.M).group(1), 16)
    initrd = kit.initramfs("plugin-irq", programs=["pluginmark"])
    c = Console(["-m", "256", "-kernel", kit.asset("vmlinuz-686"), "-initrd", initrd, "-append",
                 "console=ttyS0 no_timer_check", "-plugin", lib("lifecycle") + f",mark={site:#x}"],
                tmp)
    total = "busybox awk 'NR > 1 { s += $2 } END { print s }' /proc/interrupts"
    try:
        c.wait_for("ZUVO-INIT-READY", 240)
        c.send(f"A=$({total}); pluginmark; sleep 8; B=$({total}); pluginmark; "
               "echo ZUVO-IRQ-DELTA=$((B - A))=\n")
        guest = int(c.wait_re(rb"ZUVO-IRQ-DELTA=(\d+)=", 120).group(1))
        time.sleep(0.5)
    finally:
        stop(c.p)
    marks = re.findall(r"lifecycle: mark interrupt=(\d+) exception=(\d+)",
                       c.err.decode(errors="replace"))
    check(len(marks) == 2, f"marks: {marks!r}")
    if len(marks) != 2:
        return
    (i0, e0), (i1, e1) = [(int(i), int(e)) for i, e in marks]
    hardware = (i1 - e1) - (i0 - e0)
    print(f"guest counted {guest} interrupts, the plug-in {hardware} hardware deliveries",
          flush=True)
    check(guest > 0 and abs(hardware - guest) <= guest / 100,
          f"plug-in {hardware} against the guest's {guest}")


if __name__ == "__main__":
    run_tests("zuvo-plugin-", [test_options_and_loader, test_preconfig_retry_loads_once,
                               test_exported_symbols,
                               test_guest_event_counts, test_guest_resets_from_a_callback,
                               test_linux_guest_uninstall_and_exit,
                               test_linux_guest_hardware_interrupts])
