#!/usr/bin/env python3
"""The overlay's menu bar in the real program on a private Xvfb, with the
Debian guest running: the words of the bar and of its menus are found in
window captures by tesseract and clicked with xdotool.  "Pause Machine"
stops the guest (caption and "query-status" agree), the greyed "Start
Machine" (no boot disk configured) does nothing, and "Stop and quit" ends
the program with status 0.

Each row runs a hard link of the program in a directory of its own, with
"pc-bios/" linked beside it, so that it has its own base directory and
preferences file.

Arguments: the program, the fetch script and the directory of the Debian
guest software."""
import errno
import os
import shutil
import subprocess
import sys
import time

from harness import AssetError, Client, Display, need_tool, pil, run_rows, stop, wait_until

PROG = sys.argv[1]
FETCH = sys.argv[2] if len(sys.argv) > 2 else None
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None



def private_program(tmp):
    """A hard link of the program in TMP/bin with the data it finds beside
    itself."""
    bindir = os.path.join(tmp, "bin")
    os.makedirs(bindir)
    prog = os.path.join(bindir, os.path.basename(PROG))
    try:
        os.link(PROG, prog)
    except OSError as e:
        if e.errno != errno.EXDEV:
            raise
        shutil.copy2(PROG, prog)  # another file system: a copy does as well
    build = os.path.dirname(os.path.realpath(PROG))
    for data in ("pc-bios", "keymaps"):
        if os.path.isdir(os.path.join(build, data)):
            os.symlink(os.path.join(build, data), os.path.join(bindir, data))
    return prog, bindir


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
    return ["-vga", "none", "-serial", "vc:1024x768", "-m", "512", "-kernel", kernel,
            "-initrd", initrd, "-append", "console=ttyS0"]


def words(disp, win, shot):
    """The words tesseract reads in a capture of WIN: (text, x, y, w, h,
    line key) each, in window pixels (the capture is read three times as
    large)."""
    pil()
    from PIL import Image, ImageOps
    disp.screenshot(shot, win)
    img = Image.open(shot).convert("L")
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


def find(disp, win, shot, phrase, region=None):
    """The centre of PHRASE (words on one line) in WIN, or None."""
    parts = phrase.split()
    ws = words(disp, win, shot)
    for i, w in enumerate(ws):
        seq = ws[i:i + len(parts)]
        if [s[0] for s in seq] != parts or len({s[5] for s in seq}) != 1:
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


def open_menu_and_click(disp, win, shot, item, seconds=60):
    """Clicks "Machine" on the bar, then ITEM in its menu.  A click may be
    lost while the window settles: "Machine" is clicked again when the menu
    has not opened in ten seconds."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        at = wait_until(lambda: find(disp, win, shot, "Machine", lambda x, y: y < 25),
                        "no \"Machine\" on the menu bar")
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


def row_machine_menu(tmp):
    need_tool("tesseract", "tesseract-ocr")
    need_tool("xdotool", "xdotool")
    args = guest_args()
    prog, bindir = private_program(tmp)
    disp = Display(tmp)
    try:
        sock = os.path.join(tmp, "zmp.sock")
        err = open(os.path.join(tmp, "stderr.log"), "wb")
        p = subprocess.Popen([prog, "-zmp", f"unix:{sock},server=on,wait=off"] + args,
                             cwd=tmp, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=err, env=disp.env)
        try:
            zmp = Client(sock)
            zmp.negotiate()
            win = wait_until(lambda: subprocess.run(
                ["xdotool", "search", "--onlyvisible", "--name", "^Ombrix"], env=disp.env,
                capture_output=True, text=True).stdout.split(), "no window")[0]
            wait_until(lambda: status(zmp) == "running", "the guest is not running")
            shot = os.path.join(tmp, "window.png")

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
            if os.path.exists(os.path.join(bindir, "preferences.ini")):
                raise AssertionError("the menu wrote a preferences file")
        finally:
            stop(p)
            err.close()
    finally:
        disp.stop()


def main():
    return run_rows([("machine menu", row_machine_menu)], prefix="zuvo-overlay-")


if __name__ == "__main__":
    sys.exit(main())
