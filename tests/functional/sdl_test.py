#!/usr/bin/env python3
"""The window front end of the real program, each row on a private Xvfb:
SDL failing to start, a run with no console to show, and, on a machine
with consoles, the window caption and its run state, the window manager's
close request with and without the window-close option, the console hot
key, the key-code table against the X server's keymap, and the Debian
guest's shell on a text console typed into and read back from the window.

Arguments: the program; with "window" the rows that need a console
(skipped, status 77, while the program has none to show), and then the
fetch script and the directory of the Debian guest software."""
import gzip
import json
import os
import re
import subprocess
import sys
import tempfile
import time

from harness import (NO_GUIDE, AssetError, Client, Display, need_tool, pil, private_program,
                     run_rows, stop, wait_until)

PROG = sys.argv[1]
WINDOW = len(sys.argv) > 2 and sys.argv[2] == "window"
FETCH = sys.argv[3] if len(sys.argv) > 3 else None
GUESTS = sys.argv[4] if len(sys.argv) > 4 else None
NAME = os.path.basename(PROG)
SKIP = 77
FONT = "/usr/share/consolefonts/default8x16.psf.gz"


def xlib():
    """python3-xlib, Debian's copy when this interpreter has none."""
    try:
        import Xlib  # noqa: F401
    except ImportError:
        sys.path.append("/usr/lib/python3/dist-packages")
        try:
            import Xlib  # noqa: F401
        except ImportError:
            raise AssetError("python3-xlib is not installed (scripts/install-deps)") from None
    from Xlib import X, display, protocol
    from Xlib.ext import xtest
    return X, display, protocol, xtest


class Program:
    """The program on display DISP with ARGS, a JSON monitor on a UNIX
    socket and its standard error kept."""

    def __init__(self, tmp, disp, args, env=None):
        self.sock = os.path.join(tmp, "zmp.sock")
        self.err_path = os.path.join(tmp, "stderr.log")
        self.err = open(self.err_path, "wb")
        # A copy of its own whose preferences keep the first-start usage
        # guide closed: the rows read the guest's picture in the window.
        prog, _ = private_program(PROG, tempfile.mkdtemp(dir=tmp), NO_GUIDE)
        self.proc = subprocess.Popen(
            [prog, "-zmp", f"unix:{self.sock},server=on,wait=off"] + args, cwd=tmp,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.err,
            env=dict(disp.env if disp else os.environ, **(env or {})))
        self.zmp = Client(self.sock)
        self.zmp.negotiate()

    def stderr(self):
        with open(self.err_path, errors="replace") as fh:
            return fh.read()

    def wait(self, seconds):
        try:
            return self.proc.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        self.zmp.close()
        stop(self.proc)
        self.err.close()


def windows(disp):
    """The ids of the program's visible windows, by their captions."""
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Ombrix"], env=disp.env,
                       capture_output=True, text=True)
    return r.stdout.split()


def first_console_window(disp):
    """The window of console 0 (the others name their console in the
    caption), or None while it is not shown."""
    for w in windows(disp):
        if not re.search(r"\((?:[^)]*-)?[1-9]\d*\)", caption(disp, w)):
            return w
    return None


def caption(disp, window):
    out = disp.run(["xprop", "-id", window, "WM_NAME"], "xprop WM_NAME")
    m = re.match(r'WM_NAME\(\w+\) = "(.*)"$', out.strip())
    return m.group(1) if m else out.strip()


def focus(disp, window):
    disp.xdotool("windowfocus", "--sync", window)


def press_until(disp, window, keys, done, what, seconds=60):
    """Presses KEYS in WINDOW until DONE() holds.  SDL passes keys on to a
    window only a moment after it gained the focus, so a press may be lost;
    each press has two seconds to show."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        focus(disp, window)
        disp.xdotool("key", keys)
        until = time.monotonic() + 2
        while time.monotonic() < until:
            if done():
                return
            time.sleep(0.05)
    raise AssertionError(f"{what} in {seconds} s")


def hot_key(disp, window, keys, done, what, seconds=10):
    """Presses the hot key KEYS in WINDOW; DONE() must hold within SECONDS
    of a press.  The window takes a hot key by the modifiers of its own
    event, but when the main loop reads the window's focus gain together
    with the chord's modifiers, it takes them for keys held on entry and
    rests the hot keys until a key is released: so the first press after the
    focus moved (a new window takes it as it is made) may be lost, and one
    press more is allowed; the focus stays, so that one is taken."""
    for _ in range(2):
        focus(disp, window)
        disp.xdotool("key", keys)
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if done():
                return
            time.sleep(0.05)
    raise AssertionError(f"{what} after two presses")


# ---- The PSF cell decoder ----------------------------------------------------


def font_glyphs():
    data = gzip.open(FONT, "rb").read()
    if data[0:2] != b"\x36\x04" or data[3] != 16:
        raise AssetError(f"{FONT} is not an 8x16 PSF1 font")
    glyphs = {}
    for i in range(256):
        g = data[4 + i * 16:4 + (i + 1) * 16]
        if 32 <= i < 127 or g not in glyphs:
            glyphs.setdefault(g, chr(i) if 32 <= i < 127 else "?")
    return glyphs


def decode_cells(png):
    """The text of an image drawn in 8x16 character cells: each cell's most
    frequent colour is its background, the other pixels the glyph, read
    back through the font (a cell no glyph matches reads "?")."""
    pil()
    from PIL import Image
    img = Image.open(png).convert("RGB")
    w, h = img.size
    px = img.load()
    glyphs = font_glyphs()
    lines = []
    for cy in range(h // 16):
        line = []
        for cx in range(w // 8):
            colours = [px[cx * 8 + b, cy * 16 + r] for r in range(16) for b in range(8)]
            bg = max(set(colours), key=colours.count)
            cell = bytes(sum(0x80 >> b for b in range(8) if colours[r * 8 + b] != bg)
                         for r in range(16))
            line.append(" " if not any(cell) else glyphs.get(cell, "?"))
        lines.append("".join(line).rstrip())
    return "\n".join(lines)


# ---- Rows that need no console ---------------------------------------------


def row_sdl_cannot_start(tmp):
    """Without a usable video driver the window front end ends the program
    at once with status 1, whether chosen or the default."""
    for args in (["-display", "sdl"], []):
        env = dict(os.environ, SDL_VIDEODRIVER="nosuch")
        p = subprocess.run([PROG, "-M", "none", "-nodefaults", "-S"] + args, cwd=tmp, env=env,
                           capture_output=True, text=True, timeout=60)
        if p.returncode != 1 or \
                "Could not initialize SDL(nosuch not available) - exiting\n" not in p.stderr:
            raise AssertionError(f"{args}: status {p.returncode}, stderr {p.stderr!r}")


def row_no_display_no_invisible_window(tmp):
    """Without an X or Wayland display SDL would fall back to its offscreen
    driver, windows nobody sees: the program refuses to start instead, unless
    the user named that driver."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER")}
    p = subprocess.run([PROG, "-M", "none", "-nodefaults", "-S", "-display", "sdl"], cwd=tmp,
                       env=env, capture_output=True, text=True, timeout=60)
    if p.returncode != 1 or \
            "Could not initialize SDL(no display is available) - exiting\n" not in p.stderr:
        raise AssertionError(f"no display: status {p.returncode}, stderr {p.stderr!r}")
    for driver in ("offscreen", "dummy"):
        p = subprocess.run([PROG, "-M", "none", "-nodefaults", "-S", "-display", "sdl",
                            "-monitor", "stdio"], cwd=tmp, env=dict(env, SDL_VIDEODRIVER=driver),
                           input="quit\n", capture_output=True, text=True, timeout=60)
        if p.returncode != 0 or "Could not initialize SDL" in p.stderr:
            raise AssertionError(f"{driver} asked for: status {p.returncode}, "
                                 f"stderr {p.stderr!r}")


def row_no_console(tmp):
    """With no console there is no window; the program runs and quits."""
    disp = Display(tmp)
    try:
        prog = Program(tmp, disp, ["-M", "none", "-nodefaults", "-S", "-display", "sdl"])
        try:
            r = prog.zmp.cmd("query-status")
            if r.get("return", {}).get("status") != "prelaunch" and \
                    r.get("return", {}).get("status") != "paused":
                raise AssertionError(f"query-status: {r}")
            if windows(disp):
                raise AssertionError("a window without a console")
            prog.zmp.cmd("quit")
            rc = prog.wait(30)
            if rc != 0:
                raise AssertionError(f"status {rc} after quit: {prog.stderr()!r}")
        finally:
            prog.stop()
    finally:
        disp.stop()


# ---- Rows on a machine with consoles -----------------------------------------


MACHINE = ["-S"]


def has_console(tmp):
    """Whether the machine of the rows shows anything: a screen dump of
    console 0 works."""
    p = subprocess.Popen([PROG, "-display", "none", "-zmp", "stdio"] + MACHINE, cwd=tmp,
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True)
    out, _ = p.communicate(
        '{"execute":"zmp_capabilities"}\n'
        '{"execute":"screendump","arguments":{"filename":"probe.ppm"}}\n'
        '{"execute":"quit"}\n', timeout=60)
    replies = [json.loads(l) for l in out.splitlines() if l.strip()]
    replies = [r for r in replies if "return" in r or "error" in r]
    # zmp_capabilities, screendump, quit
    return len(replies) >= 2 and "return" in replies[1]


def has_text_consoles(tmp):
    p = subprocess.run([PROG, "-M", "none", "-nodefaults", "-display", "none", "-S",
                        "-chardev", "vc,id=probe", "-zmp", "stdio"], cwd=tmp,
                       input='{"execute":"zmp_capabilities"}\n{"execute":"quit"}\n',
                       capture_output=True, text=True, timeout=60)
    return p.returncode == 0


def with_window(tmp, args, body):
    disp = Display(tmp)
    try:
        prog = Program(tmp, disp, MACHINE + args)
        try:
            win = wait_until(lambda: first_console_window(disp), "no window of console 0")
            return body(disp, prog, win)
        finally:
            prog.stop()
    finally:
        disp.stop()


def row_caption(tmp):
    """The caption shows the run state and the full-screen hot key; with a
    guest name also the name and the console number.  The start-up arms the
    SVGA adapter's diagnostics in the preference's mode (simple without a
    preferences file), so the caption also names the capture's hot key."""
    diag = " - Ctrl-Alt-L to start diagnostic logging (simple mode)"

    def body(disp, prog, win):
        want = "Ombrix [Stopped] - Ctrl-Alt-F for fullscreen" + diag
        wait_until(lambda: caption(disp, win) == want, f"caption {caption(disp, win)!r}")
        prog.zmp.cmd("cont")
        want = "Ombrix - Ctrl-Alt-F for fullscreen" + diag
        wait_until(lambda: caption(disp, win) == want,
                   f"caption {caption(disp, win)!r} after cont")
    with_window(tmp, [], body)

    def named(disp, prog, win):
        want = "Ombrix (G-0) [Stopped] - Ctrl-Alt-F for fullscreen" + diag
        wait_until(lambda: caption(disp, win) == want, f"caption {caption(disp, win)!r}")
    with_window(tmp, ["-name", "G"], named)


def send_delete(disp, win):
    X, display, protocol, _ = xlib()
    d = display.Display(disp.display)
    try:
        w = d.create_resource_object("window", int(win, 0))
        protocols = d.intern_atom("WM_PROTOCOLS")
        delete = d.intern_atom("WM_DELETE_WINDOW")
        ev = protocol.event.ClientMessage(window=w, client_type=protocols,
                                          data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        w.send_event(ev, event_mask=X.NoEventMask)
        # A round trip, not a flush: closing the connection right after a
        # flush could lose the request on a loaded server.
        d.sync()
    finally:
        d.close()


def row_window_close(tmp):
    """The window manager's close request ends the program with status 0;
    with window-close=off it is ignored."""
    def closes(disp, prog, win):
        send_delete(disp, win)
        rc = prog.wait(30)
        if rc != 0:
            raise AssertionError(f"status {rc} after the close request: {prog.stderr()!r}")
    with_window(tmp, ["-display", "sdl"], closes)

    def ignored(disp, prog, win):
        send_delete(disp, win)
        if prog.wait(2) is not None:
            raise AssertionError(f"ended with window-close=off: {prog.stderr()!r}")
        r = prog.zmp.cmd("query-status")
        if "return" not in r:
            raise AssertionError(f"query-status after the close request: {r}")
    with_window(tmp, ["-display", "sdl,window-close=off"], ignored)


def row_console_hot_key(tmp):
    """Ctrl+Alt+2 shows or hides the window of console 1, and again."""
    def body(disp, prog, _):
        def window_of(index):
            for w in windows(disp):
                if caption(disp, w).startswith(f"Ombrix (K-{index})"):
                    return w
            return None

        def console1_shown():
            return window_of(1) is not None
        # The keys go to console 0's window, which stays.
        win = wait_until(lambda: window_of(0), "no window of console 0")
        before = console1_shown()
        hot_key(disp, win, "ctrl+alt+2", lambda: console1_shown() != before,
                "console 1's window did not change")
        hot_key(disp, win, "ctrl+alt+2", lambda: console1_shown() == before,
                "console 1's window did not change back")
    with_window(tmp, ["-name", "K"], body)


def xmodmap_keycodes(disp):
    """The keycodes of the X server's keymap that carry a keysym."""
    need_tool("xmodmap", "x11-xserver-utils")
    out = disp.run(["xmodmap", "-pke"], "xmodmap -pke")
    codes = []
    for line in out.splitlines():
        m = re.match(r"keycode\s+(\d+)\s*=\s*(\S.*)?$", line)
        if m and m.group(2):
            codes.append(int(m.group(1)))
    return codes


# Keys of the Xvfb keymap whose keysym SDL translates itself instead of
# taking the evdev key (X keycode: the Linux code that then arrives).
KEYSYM_CHOICES = {
    92: 100,  # ISO_Level3_Shift: right Alt
    129: 83,  # KP_Decimal (evdev's keypad comma): keypad .
    179: 183,  # XF86Tools (evdev's Config key): F13
    190: 129,  # Redo: Again
    218: 99,  # Print (evdev's Print key): Print Screen / SysRq
    # evdev's Stop key is Cancel to SDL (usage 155): the Linux Cancel key.
    136: 223,
}


def row_key_table(tmp):
    """Every key of the Xvfb keymap pressed through XTEST reaches the guest
    as the Linux code of its evdev key, the X keycode less 8."""
    X, display, _, xtest = xlib()
    marker = 38  # "a": Linux 30

    def body(disp, prog, win):
        codes = xmodmap_keycodes(disp)
        if len(codes) < 100:
            raise AssertionError(f"the keymap has only {len(codes)} keys")
        pat = re.compile(r"translated SDL scancode (\d+) to Linux scancode (\d+) \(down\)")
        # Once a marker arrives, SDL gives the window its keys.
        press_until(disp, win, "a", lambda: pat.search(prog.stderr()),
                    "no key reached the window")
        # The run starts with Escape (keycode 9, Linux 1): what came before
        # were those markers.
        if codes[0] != 9:
            raise AssertionError(f"the keymap starts at keycode {codes[0]}, not Escape's 9")
        d = display.Display(disp.display)
        try:
            for code in codes + [marker]:
                xtest.fake_input(d, X.KeyPress, code)
                xtest.fake_input(d, X.KeyRelease, code)
                xtest.fake_input(d, X.KeyPress, marker)
                xtest.fake_input(d, X.KeyRelease, marker)
                d.sync()
        finally:
            d.close()
        sent = codes + [marker]
        expect_markers = len(sent) + sent.count(marker)

        def downs():
            got = [(int(m.group(2)), int(m.group(1))) for m in pat.finditer(prog.stderr())]
            start = next((i for i, g in enumerate(got) if g[0] == 1), None)
            if start is None:
                return None
            got = got[start:]
            return got if [g[0] for g in got].count(marker - 8) >= expect_markers else None
        pairs = wait_until(downs, "the trace of every key", 60)
        # Each key is followed by the marker: a key SDL has no scancode for
        # shows only the marker's press.
        it = iter(pairs)
        results = {}
        for code in sent:
            first = next(it, (None, None))
            if first[0] == marker - 8 and code != marker:
                results[code] = None
                continue
            results[code] = first
            after = next(it, (None, None))
            if after[0] != marker - 8:
                raise AssertionError(f"keycode {code}: {first} and then {after}, not the marker")
        del results[marker]
        silent = [code for code, r in results.items() if r is None]
        bad = []
        for code, r in results.items():
            if r is None:
                continue
            lnx, sdl = r
            want = KEYSYM_CHOICES.get(code, code - 8)
            if lnx != want:
                bad.append(f"{code} -> SDL {sdl} -> {lnx} (expected {want})")
        if bad:
            raise AssertionError(f"keys with another Linux code: {', '.join(bad)}")
        return f"{len(results) - len(silent)} keys match, {len(silent)} give no key (no SDL " \
               f"scancode, or one beyond the table: {', '.join(map(str, silent))})"
    return with_window(tmp, ["-trace", "sdl2_process_key"], body)


def row_guest_shell(tmp):
    """The Debian 686 kernel with its serial port on a text console logs
    into the window; typed text reaches its shell and the echo is read back
    from a capture of the window."""
    if not FETCH or not GUESTS:
        raise AssetError("no fetch script and guest directory were given")
    r = subprocess.run([FETCH, GUESTS], capture_output=True, text=True, timeout=1200)
    if r.returncode != 0:
        raise AssetError(f"{FETCH} failed: {r.stderr.strip()!r}")
    kernel = os.path.join(GUESTS, "vmlinuz-686")
    initrd = os.path.join(GUESTS, "initramfs.cpio.gz")
    for f in (kernel, initrd):
        if not os.path.exists(f):
            raise AssetError(f"{f} is missing")
    disp = Display(tmp)
    try:
        # Without an adapter or a monitor console the serial port's text
        # console is console 0.
        prog = Program(tmp, disp, ["-vga", "none", "-monitor", "none", "-m", "512", "-kernel",
                                   kernel, "-initrd", initrd, "-append",
                                   "console=ttyS0 no_timer_check"])
        try:
            win = wait_until(lambda: first_console_window(disp), "no window of console 0")
            shot = os.path.join(tmp, "window.png")

            def screen():
                disp.screenshot(shot, win)
                return decode_cells(shot)
            # The kernel's first lines scroll away at once: its last ones
            # and the initramfs's report stay on the screen.
            wait_until(lambda: ("Run /init as init process" in screen() and
                                "ZUVO-INIT-READY" in screen()) or None,
                       "no kernel log and ready report in the window", 180)
            # Keys typed just after the focus moved may be lost: a line that
            # did not work is typed again.
            deadline = time.monotonic() + 90
            while "\nZUVO-MARK-42" not in "\n" + screen():
                if time.monotonic() > deadline:
                    raise AssertionError("ZUVO-MARK-42 not in the window in 90 s")
                focus(disp, win)
                disp.xdotool("type", "--delay", "30", "echo ZUVO-MARK-$((6*7))")
                disp.xdotool("key", "Return")
                time.sleep(5)
        finally:
            prog.stop()
    finally:
        disp.stop()


def main():
    if not WINDOW:
        return run_rows([
            ("SDL cannot start", row_sdl_cannot_start),
            ("no display, no invisible window", row_no_display_no_invisible_window),
            ("no console, no window", row_no_console),
        ], prefix="zuvo-sdl-")
    import tempfile
    with tempfile.TemporaryDirectory(prefix="zuvo-sdl-probe-") as d:
        console = has_console(d)
        text = has_text_consoles(d)
    if not console:
        print("SKIP: the machine has no console to show yet (no display adapter, "
              "no text console)", flush=True)
        return SKIP
    rows = [
        ("caption and run state", row_caption),
        ("window close", row_window_close),
        ("console hot key", row_console_hot_key),
        ("key table against the X keymap", row_key_table),
    ]
    if text:
        rows.append(("guest shell on a text console", row_guest_shell))
    else:
        print("note: no text consoles yet: the guest shell row waits for them", flush=True)
    return run_rows(rows, prefix="zuvo-sdl-")


if __name__ == "__main__":
    sys.exit(main())
