#!/usr/bin/env python3
"""The overlay's menu bar in the real program on a private Xvfb, with the
Debian guest running: the words of the bar and of its menus are found in
window captures by tesseract and clicked with xdotool.  "Pause Machine"
stops the guest (caption and "query-status" agree), the greyed "Start
Machine" (no boot disk configured) does nothing, and "Stop and quit" ends
the program with status 0; the boot-disk chooser of System Settings and
the dialog of a missing boot disk.

Each row runs a hard link of the program in a directory of its own, with
"pc-bios/" linked beside it, so that it has its own base directory and
preferences file.

Arguments: the program, the fetch script and the directory of the Debian
guest software."""
import os
import subprocess
import sys
import time

from harness import private_program as harness_private_program  # noqa: E402
from harness import (NO_GUIDE, AssetError, Client, Display, need_tool, pil, run_rows, stop,
                     wait_until)

PROG = sys.argv[1]
FETCH = sys.argv[2] if len(sys.argv) > 2 else None
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None



def private_program(tmp):
    """A hard link of the program in TMP/bin with the data it finds beside
    itself."""
    return harness_private_program(PROG, tmp)


def guest_args():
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
    # Console 0 is a text console of 1024 x 768, so that the dialogs fit.
    # The kernel's own lines stay off it ("quiet"): a warning a loaded host
    # draws from the kernel after the init's marker would push the marker
    # behind the guide's dialog, where the rows read the screen.
    return ["-vga", "none", "-serial", "vc:1024x768", "-m", "512", "-kernel", kernel,
            "-initrd", initrd, "-append", "console=ttyS0 quiet"]


def words(disp, win, shot, threshold=None):
    """The words tesseract reads in a capture of WIN: (text, x, y, w, h,
    line key) each, in window pixels (the capture is read three times as
    large).  With THRESHOLD, pixels brighter than it are the text and all
    else the paper (for light text on the dimmed screen behind a modal)."""
    pil()
    from PIL import Image, ImageOps
    disp.screenshot(shot, win)
    img = Image.open(shot).convert("L")
    if threshold is not None:
        img = img.point(lambda v: 255 if v > threshold else 0)
    big = ImageOps.invert(img.resize((img.width * 3, img.height * 3), Image.NEAREST))
    big_path = shot + ".big.png"
    big.save(big_path)
    r = subprocess.run(["tesseract", big_path, "stdout", "--psm", "11", "tsv"],
                       capture_output=True, text=True, timeout=60)
    out = []
    for line in r.stdout.splitlines()[1:]:
        f = line.split("\t")
        if len(f) < 12 or not f[11].strip():
            continue
        x, y, w, h = (int(v) // 3 for v in f[6:10])
        out.append((f[11].strip(), x, y, w, h, (f[2], f[3], f[4])))
    return out


def find(disp, win, shot, phrase, region=None, loose=False):
    """The centre of PHRASE (words on one line) in WIN, or None.  LOOSE
    takes the words of a line that spell PHRASE (spaces left out) nearly
    enough, read from a thresholded capture: tesseract reads the overlay's
    small "t" as "k" and a "." as ", " now and then."""
    import difflib
    parts = phrase.split()
    want = phrase.replace(" ", "")
    ws = words(disp, win, shot, threshold=150 if loose else None)
    lengths = range(max(1, len(parts) - 1), len(parts) + 2) if loose else [len(parts)]
    for i in range(len(ws)):
        for k in lengths:
            seq = ws[i:i + k]
            if len(seq) != k or len({s[5] for s in seq}) != 1:
                continue
            if loose:
                got = "".join(s[0] for s in seq)
                if difflib.SequenceMatcher(None, got, want).ratio() < 0.74:
                    continue
            elif [s[0] for s in seq] != parts:
                continue
            x0, y0 = seq[0][1], seq[0][2]
            x1 = seq[-1][1] + seq[-1][3]
            y1 = max(s[2] + s[4] for s in seq)
            if region and not region(x0, y0):
                continue
            return (x0 + x1) // 2, (y0 + y1) // 2
    return None


def caption(disp, win):
    return disp.run(["xprop", "-id", win, "WM_NAME"], "xprop WM_NAME").strip()


def status(zmp):
    return zmp.cmd("query-status")["return"]["status"]


def above(disp, win, shot):
    """The item above "Pause Machine", one item pitch (from "Pause Machine"
    to "Stop and quit") higher: the greyed "Start Machine", whose dim text
    tesseract reads less surely."""
    pause = find(disp, win, shot, "Pause Machine", lambda x, y: y >= 15)
    quit_ = find(disp, win, shot, "Stop and quit", lambda x, y: y >= 15)
    if not pause or not quit_:
        return None
    return pause[0], pause[1] - (quit_[1] - pause[1])


def open_menu_and_click(disp, win, shot, item, seconds=120):
    """Clicks "Machine" on the bar, then ITEM in its menu.  A click may be
    lost while the window settles: "Machine" is clicked again when the menu
    has not opened in ten seconds.  The bar may take long to be read on a
    loaded host: it is waited for until the deadline."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            at = wait_until(lambda: find(disp, win, shot, "Machine", lambda x, y: y < 25),
                            "no \"Machine\" on the menu bar",
                            max(1.0, deadline - time.monotonic()))
        except AssertionError as e:
            seen = " ".join(w[0] for w in words(disp, win, shot))
            raise AssertionError(f"{e}; the window shows: {seen[:400]}") from None
        disp.click(win, *at)
        try:
            spot = wait_until(lambda: find(disp, win, shot, item, lambda x, y: y >= 15) or
                              (item == "Start Machine" and above(disp, win, shot)),
                              f"no {item!r} in the Machine menu", 10)
        except AssertionError:
            continue
        disp.click(win, *spot)
        return
    seen = " ".join(w[0] for w in words(disp, win, shot))
    raise AssertionError(f"no {item!r} in the Machine menu in {seconds} s; the window shows: "
                         f"{seen[:400]}")


class Running:
    """The program in a private base directory on a private Xvfb, the
    Debian guest running; PREFS, when given, is its preferences file at
    start.  In the body: disp, win (the window), shot (a capture path),
    zmp, p (the process), bindir."""

    def __init__(self, tmp, prefs=None):
        need_tool("tesseract", "tesseract-ocr")
        need_tool("xdotool", "xdotool")
        import tempfile
        tmp = tempfile.mkdtemp(dir=tmp)  # the rows share TMP
        self.tmp = tmp
        self.args = guest_args()
        self.prog, self.bindir = private_program(tmp)
        if prefs is not None:
            with open(os.path.join(self.bindir, "preferences.ini"), "w") as fh:
                fh.write(prefs)
        self.disp = None
        self.p = None
        self.err = None

    def __enter__(self):
        tmp = self.tmp
        self.disp = Display(tmp)
        try:
            sock = os.path.join(tmp, "zmp.sock")
            self.err = open(os.path.join(tmp, "stderr.log"), "wb")
            self.p = subprocess.Popen(
                [self.prog, "-zmp", f"unix:{sock},server=on,wait=off"] + self.args, cwd=tmp,
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.err,
                env=self.disp.env)
            self.zmp = Client(sock)
            self.zmp.negotiate()
            self.win = wait_until(lambda: subprocess.run(
                ["xdotool", "search", "--onlyvisible", "--name", "^Ombrix"], env=self.disp.env,
                capture_output=True, text=True).stdout.split(), "no window")[0]
            wait_until(lambda: status(self.zmp) == "running", "the guest is not running")
            self.shot = os.path.join(tmp, "window.png")
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        if self.p:
            stop(self.p)
        if self.err:
            self.err.close()
        self.disp.stop()
        return False

    def find(self, phrase, region=None):
        return find(self.disp, self.win, self.shot, phrase, region, loose=True)

    def machine_menu(self, item):
        """Clicks "Machine" on the bar, then ITEM in its menu; the greyed
        "Start Machine" is found one item pitch above "Pause Machine"."""
        self.click_words("Machine", "no \"Machine\" on the menu bar", lambda x, y: y < 25)
        below = lambda x, y: y >= 15  # noqa: E731
        pause = wait_until(lambda: self.find("Pause Machine", below),
                           "no \"Pause Machine\" in the Machine menu", 30)
        if item == "Pause Machine":
            self.disp.click(self.win, *pause)
            return
        quit_ = wait_until(lambda: self.find("Stop and quit", below),
                           "no \"Stop and quit\" in the Machine menu", 30)
        self.disp.click(self.win, pause[0], pause[1] - (quit_[1] - pause[1]))

    def click_words(self, phrase, why, region=None, seconds=60):
        at = wait_until(lambda: self.find(phrase, region), why, seconds)
        self.disp.click(self.win, *at)

    def seen(self):
        return [w[0] for w in words(self.disp, self.win, self.shot, threshold=150)]

    def preferences(self):
        import configparser
        c = configparser.ConfigParser()
        c.optionxform = str
        c.read(os.path.join(self.bindir, "preferences.ini"))
        return c


def row_machine_menu(tmp):
    # The first-start usage guide stays closed: this row is about the menu.
    with Running(tmp, NO_GUIDE) as r:
        disp, win, shot, zmp, p = r.disp, r.win, r.shot, r.zmp, r.p
        open_menu_and_click(disp, win, shot, "Pause Machine")
        wait_until(lambda: " [Stopped]" in caption(disp, win),
                   f"caption {caption(disp, win)!r} after Pause Machine")
        if status(zmp) != "paused":
            raise AssertionError(f"query-status says {status(zmp)!r} after Pause Machine")

        # Without a boot disk "Start Machine" is greyed: a click on it
        # changes nothing.
        open_menu_and_click(disp, win, shot, "Start Machine")
        time.sleep(2)
        if status(zmp) != "paused":
            raise AssertionError(f"the greyed Start Machine gave {status(zmp)!r}")
        # A click beside the menu closes the menu the click left open
        # (the overlay keeps it from the guest while a menu is open).
        disp.click(win, 900, 600)
        wait_until(lambda: not find(disp, win, shot, "Pause Machine"),
                   "the Machine menu stays open")

        open_menu_and_click(disp, win, shot, "Stop and quit")
        try:
            rc = p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            raise AssertionError("the program still runs after Stop and quit") from None
        if rc != 0:
            raise AssertionError(f"Stop and quit ended the program with status {rc}")
        with open(os.path.join(r.bindir, "preferences.ini")) as fh:
            if fh.read() != NO_GUIDE:
                raise AssertionError("the menu changed the preferences file")


def row_boot_disk_chooser(tmp):
    """Settings > System > "Browse..." lists the zcow2 image and the
    directory but not the text file; clicking the image saves it, relative
    to the base directory, and "Start Machine" stays greyed for the run."""
    with Running(tmp, "[General]\nHideUsageGuide=true\n") as r:
        for name in ("disk.zcow2", "notes.txt"):
            with open(os.path.join(r.bindir, name), "w") as fh:
                fh.write("x")
        os.mkdir(os.path.join(r.bindir, "sub"))
        r.click_words("Settings", "no \"Settings\" on the menu bar", lambda x, y: y < 25)
        r.click_words("System", "no \"System\" in the Settings menu", lambda x, y: y >= 15)
        r.click_words("Browse...", "no \"Browse...\" in System Settings")
        try:
            wait_until(lambda: r.find("disk.zcow2"), "the chooser does not list disk.zcow2")
        except AssertionError as e:
            raise AssertionError(f"{e}; the window shows {r.seen()}") from None
        seen = r.seen()
        if any("notes" in w for w in seen):
            raise AssertionError(f"the chooser lists notes.txt: {seen}")
        if not any(w.endswith("sub") for w in seen) or not any("DIR" in w for w in seen):
            raise AssertionError(f"the chooser does not list \"[DIR] sub\": {seen}")
        r.click_words("disk.zcow2", "disk.zcow2 went away")
        wait_until(lambda: r.preferences().get("System", "HDDImage", fallback=None) ==
                   "disk.zcow2", "preferences.ini has no HDDImage=disk.zcow2")
        # The change takes effect at the next start, which the notice says.
        wait_until(lambda: r.find("Restart Ombrix for the new boot disk selection"),
                   "no \"Restart Required\" notice after the disk change")
        # Tesseract does not read the small "OK": it is the blue button
        # below the notice's text (which wraps onto a third line).
        last = r.find("Restart Ombrix for the new boot disk selection")
        pil()
        from PIL import Image
        r.disp.screenshot(r.shot, r.win)
        img = Image.open(r.shot).convert("RGB")
        px = img.load()
        spots = [(x, y) for y in range(last[1] + 6, min(img.height, last[1] + 60))
                 for x in range(max(0, last[0] - 260), min(img.width, last[0] + 260))
                 if px[x, y][2] > px[x, y][0] + 40 and px[x, y][2] > 90]
        if not spots:
            raise AssertionError("no button below the notice's text")
        top = min(y for _, y in spots)
        row = [x for x, y in spots if y == top + 4]
        r.disp.click(r.win, (min(row) + max(row)) // 2 if row else spots[0][0] + 8, top + 6)
        wait_until(lambda: not r.find("Restart Ombrix for the new boot disk selection"),
                   "the notice stays open after OK")
        # The disk of this start is chosen now, yet "Start Machine" stays
        # greyed: after a pause its click changes nothing.
        r.machine_menu("Pause Machine")
        wait_until(lambda: status(r.zmp) == "paused", "Pause Machine did not pause")
        r.machine_menu("Start Machine")
        time.sleep(2)
        if status(r.zmp) != "paused":
            raise AssertionError(f"Start Machine after a disk change gave {status(r.zmp)!r}")


def row_missing_boot_disk(tmp):
    """A configured boot disk that is gone opens "HDD Image Not Found";
    "Reset Path" removes it from the preferences."""
    with Running(tmp, "[General]\nHideUsageGuide=true\n[System]\nHDDImage=gone.zcow2\n") as r:
        wait_until(lambda: r.find("Reset Path"), "no \"HDD Image Not Found\" dialog")
        if not r.find("image could not be found:"):
            raise AssertionError(f"the dialog's text: {r.seen()}")
        r.click_words("Reset Path", "\"Reset Path\" went away")
        wait_until(lambda: not r.preferences().has_option("System", "HDDImage"),
                   "Reset Path left HDDImage in preferences.ini")
        wait_until(lambda: not r.find("Reset Path"), "the dialog stays open after Reset Path")


def row_usage_guide(tmp):
    """A first start shows the usage guide over the guest's console; one
    click on "Do not show this again" saves it, and the next start shows
    no guide."""
    with Running(tmp) as r:
        wait_until(lambda: r.find("Ombrix Usage Guide"), "no usage guide at the first start")
        r.click_words("Do not show this again", "no \"Do not show this again\" in the guide")
        wait_until(lambda: r.preferences().get("General", "HideUsageGuide", fallback=None) ==
                   "true", "preferences.ini has no HideUsageGuide=true")
        with open(os.path.join(r.bindir, "preferences.ini")) as fh:
            saved = fh.read()
    with Running(tmp, saved) as r:
        wait_until(lambda: r.find("Machine", lambda x, y: y < 25), "no menu bar")
        time.sleep(2)
        if r.find("Ombrix Usage Guide") or r.find("Do not show this again"):
            raise AssertionError(f"the guide opened again: {r.seen()}")


def row_about(tmp):
    """Help > "About Ombrix" shows the about window."""
    with Running(tmp, "[General]\nHideUsageGuide=true\n") as r:
        r.click_words("Help", "no \"Help\" on the menu bar", lambda x, y: y < 25)
        r.click_words("About Ombrix", "no \"About Ombrix\" in the Help menu",
                      lambda x, y: y >= 15)
        wait_until(lambda: r.find("Frontend integration preview"),
                   "the about window does not show \"Frontend integration preview\"")


def row_keys_after_the_guide(tmp):
    """Closing the guide gives the keyboard back: typed text reaches the
    guest's serial shell on the text console without a click first."""
    with Running(tmp) as r:
        wait_until(lambda: r.find("Ombrix Usage Guide"), "no usage guide at the first start")
        r.click_words("Close", "no \"Close\" in the guide")
        wait_until(lambda: not r.find("Ombrix Usage Guide"), "the guide stays open")
        # The shell's banner is read with nothing over the console (behind
        # the guide's dimmed screen tesseract may miss it), from the capture
        # as it is and thresholded: tesseract misreads the console font's
        # "ZUVO" now and then, and each reading alone misses a word it reads
        # in the other.  No click reaches the window between the guide's
        # close and the typing.
        def shown(phrase):
            return r.find(phrase) or find(r.disp, r.win, r.shot, phrase)

        deadline = time.monotonic() + 180
        while not shown("BusyBox"):
            if time.monotonic() > deadline:
                raise AssertionError(f"the guest's shell never started in 180 s: {r.seen()}")
            time.sleep(1)
        deadline = time.monotonic() + 60
        while not shown("ZUVO-HELP-12"):
            if time.monotonic() > deadline:
                raise AssertionError(f"typed text never reached the guest: {r.seen()}")
            r.disp.xdotool("type", "--delay", "30", "echo ZUVO-HELP-$((3*4))")
            r.disp.xdotool("key", "Return")
            time.sleep(5)


def main():
    rows = [("machine menu", row_machine_menu), ("boot disk chooser", row_boot_disk_chooser),
            ("missing boot disk", row_missing_boot_disk), ("usage guide", row_usage_guide),
            ("about", row_about), ("keys after the guide", row_keys_after_the_guide)]
    only = sys.argv[4:]
    return run_rows([r for r in rows if not only or r[0] in only], prefix="zuvo-overlay-")


if __name__ == "__main__":
    sys.exit(main())
