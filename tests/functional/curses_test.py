#!/usr/bin/env python3
"""The text-terminal front end of the real program in a tmux window: the
Debian guest's serial console centred on the terminal, typed into and read
back, Escape-digit moving between consoles, SeaBIOS's text screen read
back and compared with the VGA memory the monitor reads, a German layout
typed into a US guest, and the terminal given back when the program ends,
a fatal error included.

Arguments: the program, the fetch script and the directory of the Debian
guest software."""
import os
import shlex
import subprocess
import sys
import time

from harness import AssetError, HumanMonitor, need_tool, run_rows, wait_until

PROG = sys.argv[1]
FETCH = sys.argv[2] if len(sys.argv) > 2 else None
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
COLS, ROWS = 100, 30
HOST_PROMPT = "zuvo-host$ "


def guest_file(name):
    if not GUESTS or not FETCH:
        raise AssetError("the test was given no guest directory")
    path = os.path.join(GUESTS, name)
    if not os.path.exists(path):
        subprocess.run([FETCH, GUESTS], check=True, stdout=subprocess.DEVNULL)
    if not os.path.exists(path):
        raise AssetError(f"{FETCH} left no {name} in {GUESTS}")
    return path


class Tmux:
    """A private tmux server with one COLS x ROWS window running a plain
    shell, in which the program is started."""

    def __init__(self, d):
        need_tool("tmux", "tmux")
        self.sock = os.path.join(d, "tmux.sock")
        self.d = d
        env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8", ENV="")
        env.pop("TMUX", None)
        self.env = env
        # The shell's prompt is set on its command line: a root shell
        # started by tmux keeps its own otherwise.
        self.tmux("new-session", "-d", "-s", "zuvo", "-x", str(COLS), "-y", str(ROWS),
                  f"env PS1={shlex.quote(HOST_PROMPT)} sh -i")
        try:
            self.tmux("set-option", "-g", "status", "off")
            self.tmux("resize-window", "-t", "zuvo", "-x", str(COLS), "-y", str(ROWS))
            wait_until(lambda: HOST_PROMPT.strip() in self.screen_text(),
                       "the host shell's prompt")
        except BaseException:
            self.stop()
            raise

    def tmux(self, *args):
        return subprocess.run(["tmux", "-S", self.sock] + list(args), env=self.env, check=True,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=30).stdout.decode("utf-8", "replace")

    def screen(self):
        """The window's ROWS lines, each padded to COLS characters."""
        lines = self.tmux("capture-pane", "-p", "-t", "zuvo").split("\n")[:ROWS]
        lines += [""] * (ROWS - len(lines))
        return [ln.ljust(COLS) for ln in lines]

    def screen_text(self):
        return "\n".join(self.screen())

    def prompt_back(self):
        """The host shell's prompt is the last line drawn."""
        drawn = [ln.rstrip() for ln in self.screen() if ln.strip()]
        return bool(drawn) and drawn[-1] == HOST_PROMPT.rstrip()

    def cursor(self):
        """The window's cursor (x, y)."""
        x, y = self.tmux("display-message", "-p", "-t", "zuvo", "#{cursor_x} #{cursor_y}").split()
        return int(x), int(y)

    def prompt_end(self, prompt):
        """The cell behind the last PROMPT on the window."""
        screen = self.screen()
        for y in range(len(screen) - 1, -1, -1):
            if screen[y].rstrip().endswith(prompt.rstrip()):
                return screen[y].rindex(prompt.rstrip()) + len(prompt), y
        return None

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "zuvo", *keys)

    def run(self, args, status=False):
        """Types the program's command line into the window's shell; with
        STATUS the shell prints the exit status after it."""
        script = os.path.join(self.d, "run.sh")
        with open(script, "w") as fh:
            fh.write(" ".join(shlex.quote(a) for a in [PROG] + args) +
                     f" 2>{shlex.quote(os.path.join(self.d, 'stderr.log'))}\n")
            if status:
                fh.write('echo "status=$?"\n')
        self.keys(f"sh {script}", "Enter")

    def wait_for(self, text, what, seconds=40):
        wait_until(lambda: text in self.screen_text(), what, seconds)

    def stop(self):
        subprocess.run(["tmux", "-S", self.sock, "kill-server"], env=self.env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stderr(self):
        try:
            with open(os.path.join(self.d, "stderr.log"), errors="replace") as fh:
                return fh.read()
        except OSError:
            return ""


def check_inside(screen, left, top, width, height, what):
    """Nothing is drawn outside the rectangle of the centred console."""
    for y, line in enumerate(screen):
        inside = top <= y < top + height
        outside = line[:left] + line[left + width:] if inside else line
        if outside.strip():
            raise AssertionError(f"{what}: row {y} drawn outside the console: {line!r}")


def serial_console(tmp):
    """The guest's serial port on a text console of 80 x 24 cells, centred
    on 100 x 30: its messages, a command typed into its shell and its
    answer, Alt-1 and Alt-2 (Escape then the digit) moving between the
    monitor's console and the serial port's, "quit" giving the shell back."""
    # The kernel's notices and worse only: its banner stays on the screen.
    kernel, initrd = guest_file("vmlinuz-686"), guest_file("initramfs.cpio.gz")
    d = os.path.join(tmp, "serial")
    os.makedirs(d)
    t = Tmux(d)
    try:
        t.run(["-display", "curses", "-vga", "none", "-m", "256", "-kernel", kernel,
               "-initrd", initrd, "-append", "console=ttyS0 no_timer_check loglevel=6"])
        try:
            # The monitor's console is console 0, the serial port's 1.
            t.wait_for("(zuvo)", "the monitor's prompt on the first console")
            t.keys("Escape", "2")
            t.wait_for("Linux version 6.", "the kernel's banner on console 1", 60)
            screen = t.screen()
            y = next(i for i, ln in enumerate(screen) if "Linux version 6." in ln)
            left, top = (COLS - 80) // 2, (ROWS - 24) // 2
            if not (top <= y < top + 24) or screen[y].index("Linux version 6.") < left:
                raise AssertionError(f"the banner is outside the centred console: {screen!r}")
            t.wait_for("ZUVO-INIT-READY", "the guest's shell", 60)
            time.sleep(0.5)
            t.keys("echo ZUVO-MARK-$((6*7))", "Enter")
            t.wait_for("ZUVO-MARK-42", "the typed command's answer")
            check_inside(t.screen(), left, top, 80, 24, "serial console")
            # Alt-4: there is no console 3; nothing changes and nothing is
            # typed.
            t.keys("Escape", "4", "echo ZUVO-NEXT", "Enter")
            wait_until(lambda: any(ln.strip() == "ZUVO-NEXT" for ln in t.screen()),
                       "the next command's answer")
            if "4echo" in t.screen_text():
                raise AssertionError("Escape-4 typed into the guest")
            # The cursor waits behind the last prompt.
            wait_until(lambda: t.cursor() == t.prompt_end("/ # "), "the cursor after the prompt")
            t.keys("Escape", "1")
            wait_until(lambda: "ZUVO-MARK-42" not in t.screen_text() and
                       "(zuvo)" in t.screen_text(), "the monitor's console again")
            t.keys("quit", "Enter")
            wait_until(t.prompt_back, "the host shell's prompt after quit", 30)
        except Exception as e:
            raise AssertionError(f"{e}\nscreen:\n{t.screen_text()}\nstderr:\n{t.stderr()}")
        # The terminal is given back: the shell's prompt, none of the
        # program's screen.
        if t.tmux("display-message", "-p", "-t", "zuvo", "#{alternate_on}").strip() != "0":
            raise AssertionError("the terminal stayed on the alternate screen")
        text = t.screen_text()
        if "ZUVO-MARK" in text or "(zuvo)" in text:
            raise AssertionError(f"the program's screen stayed after it ended:\n{text}")
        t.keys("echo host-$((2+3))", "Enter")
        t.wait_for("host-5", "the host shell answering after the program ended")
        # A sanitizer build reports its findings on the program's stderr.
        if "Sanitizer" in t.stderr() or "runtime error" in t.stderr():
            raise AssertionError(f"the program's stderr:\n{t.stderr()}")
    finally:
        t.stop()


def vga_text(tmp):
    """SeaBIOS's screen in VGA text mode on the default display adapter:
    every row the terminal shows equals the cells at 0xB8000."""
    d = os.path.join(tmp, "vga")
    os.makedirs(d)
    t = Tmux(d)
    hmp = os.path.join(d, "hmp.sock")
    try:
        t.run(["-display", "curses", "-nic", "none", "-monitor",
               f"unix:{hmp},server=on,wait=off"])
        try:
            t.wait_for("SeaBIOS (version", "SeaBIOS's banner", 60)
            t.wait_for("No bootable device", "SeaBIOS giving up", 60)
            mon = HumanMonitor(hmp)
            mon.greeting()
            raw = mon.cmd("xp /4000bx 0xb8000").decode()
            cells = []
            for line in raw.splitlines():
                if ":" in line:
                    cells += [int(v, 16) for v in line.split(":", 1)[1].split()]
            if len(cells) != 4000:
                raise AssertionError(f"xp gave {len(cells)} bytes: {raw[:400]!r}")
            screen = t.screen()
            left, top = (COLS - 80) // 2, (ROWS - 25) // 2
            check_inside(screen, left, top, 80, 25, "VGA console")
            banner = False
            for row in range(25):
                vram = "".join(chr(c) if 0x20 <= c < 0x7f else " "
                               for c in cells[row * 160:(row + 1) * 160:2])
                shown = screen[top + row][left:left + 80]
                if shown.rstrip() != vram.rstrip():
                    raise AssertionError(f"row {row}: terminal {shown!r}, VGA memory {vram!r}")
                banner = banner or "SeaBIOS (version" in shown
            if not banner:
                raise AssertionError("no banner among the compared rows")
            note = next(ln.strip() for ln in screen if "SeaBIOS (version" in ln)
            # A larger terminal: the console is centred on it again.
            row = next(i for i, ln in enumerate(screen) if "SeaBIOS (version" in ln) - top
            t.tmux("resize-window", "-t", "zuvo", "-x", "120", "-y", "40")

            def recentred():
                lines = t.tmux("capture-pane", "-p", "-t", "zuvo").split("\n")
                y = (40 - 25) // 2 + row
                return y < len(lines) and lines[y].find("SeaBIOS (version") == (120 - 80) // 2
            wait_until(recentred, "the console centred on the resized terminal")
            mon.sock.sendall(b"quit\r")
            mon.close()
            wait_until(t.prompt_back, "the host shell's prompt after quit", 30)
        except Exception as e:
            raise AssertionError(f"{e}\nscreen:\n{t.screen_text()}\nstderr:\n{t.stderr()}")
    finally:
        t.stop()
    return note


def german_layout(tmp):
    """"-k de" on the VGA console of the guest, whose own keymap is US: the
    terminal's z and y reach the guest as the German keys, which the guest
    reads as y and z."""
    kernel, initrd = guest_file("vmlinuz-686"), guest_file("initramfs.cpio.gz")
    d = os.path.join(tmp, "german")
    os.makedirs(d)
    t = Tmux(d)
    try:
        t.run(["-display", "curses", "-k", "de", "-nic", "none", "-m", "256", "-kernel", kernel,
               "-initrd", initrd, "-append", "console=tty0 no_timer_check loglevel=6"])
        try:
            t.wait_for("ZUVO-INIT-READY", "the guest's shell on the VGA console", 60)
            time.sleep(0.5)
            t.keys("echo zyZY", "Enter")
            wait_until(lambda: any(ln.strip() == "yzYZ" for ln in t.screen()),
                       "the German keys read by a US guest")
        except Exception as e:
            raise AssertionError(f"{e}\nscreen:\n{t.screen_text()}\nstderr:\n{t.stderr()}")
    finally:
        t.stop()


def fatal_errors(tmp):
    """A fatal error after the terminal was taken (a font character set
    iconv does not know, a missing keyboard layout) ends the program with
    its message and status 1, and the terminal is the shell's again: out of
    the alternate screen, the prompt answering."""
    cases = [
        (["-display", "curses,charset=NO-SUCH-CHARSET"],
         "Could not convert font glyphs from NO-SUCH-CHARSET: '"),
        (["-display", "curses", "-k", "no-such-layout"],
         "could not find keymap file for language 'no-such-layout'"),
    ]
    # A layout given as a path is refused, though the file is a good layout.
    layout_path = os.path.join(os.path.dirname(os.path.realpath(PROG)), "keymaps", "de")
    if not os.path.exists(layout_path):
        raise AssertionError(f"the build has no {layout_path}")
    cases.append((["-display", "curses", "-k", layout_path],
                  f"could not find keymap file for language '{layout_path}'"))
    for i, (args, message) in enumerate(cases):
        d = os.path.join(tmp, f"fatal-{i}")
        os.makedirs(d)
        t = Tmux(d)
        try:
            t.run(["-machine", "none", "-nodefaults"] + args, status=True)
            wait_until(lambda: "status=" in t.screen_text(), f"{args}: the program's end", 30)
            if "status=1" not in t.screen_text() or message not in t.stderr():
                raise AssertionError(f"{args}: screen {t.screen_text().strip()!r}, "
                                     f"stderr {t.stderr()!r}")
            if t.tmux("display-message", "-p", "-t", "zuvo", "#{alternate_on}").strip() != "0":
                raise AssertionError(f"{args}: the terminal stayed on the alternate screen")
            t.keys(f"echo host-$(({i}+5))", "Enter")
            t.wait_for(f"host-{i + 5}", f"{args}: the host shell answering")
        finally:
            t.stop()


if __name__ == "__main__":
    sys.exit(run_rows([
        ("serial console", serial_console),
        ("VGA text", vga_text),
        ("German layout", german_layout),
        ("fatal errors", fatal_errors),
    ], prefix="zuvo-curses-"))
