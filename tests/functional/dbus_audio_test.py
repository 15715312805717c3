#!/usr/bin/env python3
"""The D-Bus audio back end from the whole program, with real peers: a
private dbus-daemon and gdbus introspect show the Audio object's two
Register methods and NSamples 480; without the D-Bus display "-audiodev
dbus" ends start-up with status 1; "-audiodev help" lists "dbus".  An
AC97 guest's tone reaches a listener on Debian's Gio
(dbus_audio_listener.py), and sox measures what it received; a listener
whose peer end runs as another user is refused.  Arguments: the program,
the fetch script, the guest directory and the kit's cache, then, to run
only some rows, their names."""
import array
import math
import os
import re
import shutil
import subprocess
import sys
import threading

from harness import AssetError, Row, audio_stats, need_tool, run_rows, wait_until
from dbus_display_test import Bus, contextlib_closing, end_child, exits, expect

PROG = sys.argv[1]
HERE = os.path.dirname(os.path.abspath(__file__))
XML = os.path.join(HERE, "..", "..", "ui", "dbus-display1.xml")
LISTENER = os.path.join(HERE, "dbus_audio_listener.py")
NOBODY = 65534


class Listener:
    """dbus_audio_listener.py as a child process; its lines are collected."""

    def __init__(self, bus, pcm, uid=None):
        args = [XML, bus.address, pcm] + ([str(uid)] if uid is not None else [])
        self.proc = subprocess.Popen(["/usr/bin/python3", LISTENER] + args,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.lines = []
        threading.Thread(target=lambda: self.lines.extend(
            line.rstrip("\n") for line in self.proc.stdout), daemon=True).start()

    def wait(self, pattern, timeout=60):
        """The first line matching PATTERN from its start."""
        rx = re.compile(pattern)
        wait_until(lambda: any(rx.match(line) for line in self.lines),
                   f"the listener's {pattern!r} (it said {self.lines})", timeout)
        return next(line for line in self.lines if rx.match(line))

    def stop(self):
        end_child(self.proc)


def audio_exported(bus):
    try:
        return "org.zuvo.Display1.Audio" in bus.gdbus(
            "introspect", "--session", "--dest", "org.zuvo", "--object-path",
            "/org/zuvo/Display1/Audio")
    except AssertionError:
        return False


def row_audio(tmp):
    """Exported on the bus, refused without the display, listed by help."""
    with Row("dbus-audio", PROG, tmp) as row:
        bus = row.enter_context(contextlib_closing(Bus(row.dir)))
        m = row.machine(["-machine", "none", "-display", f"dbus,addr={bus.opt},audiodev=d",
                         "-audiodev", "dbus,id=d"], name="exported")

        def introspect():
            try:
                return bus.gdbus("introspect", "--session", "--dest", "org.zuvo",
                                 "--object-path", "/org/zuvo/Display1/Audio")
            except Exception:
                return ""
        wait_until(lambda: "org.zuvo.Display1.Audio" in introspect(), "the Audio object", 60)
        got = re.sub(r"\s+", " ", introspect())
        for want in ["RegisterOutListener(in h listener);", "RegisterInListener(in h listener);",
                     "readonly u NSamples = 480;"]:
            expect(want in got, f"the introspection lacks {want!r}: {got}")
        m.stop()
        exits(row, ["-audiodev", "dbus,id=d"], "D-Bus display is not in use", name="no-display")
        out = subprocess.run([PROG, "-audiodev", "help"], capture_output=True, text=True,
                             timeout=60).stdout
        expect("dbus" in out.split(), f"-audiodev help: {out!r}")


def sine_breaks(path, hz, rate, frames):
    """The frames of the left channel of PATH (16-bit stereo) where the
    sine, a tone of FRAMES frames, does not go on from the
    two frames before it: a block lost, repeated or reordered.  What comes
    after the tone's last frame is not checked: until the guest's driver
    stops the card after its drain, the card may go on through whatever
    the buffer holds, as real hardware does, for longer when a busy host
    runs the guest late (seen as a break right after the 2 s)."""
    samples = array.array("h")
    with open(path, "rb") as fh:
        samples.frombytes(fh.read())
    left = samples[::2]
    sound = [i for i, v in enumerate(left) if v]
    if not sound:
        return [0]
    c = 2 * math.cos(2 * math.pi * hz / rate)
    # The tone's first frame is zero, so it starts one frame before the
    # first sound.
    end = min(sound[-1] + 1, sound[0] - 1 + frames)
    return [i for i in range(sound[0] + 2, end)
            if abs(c * left[i - 1] - left[i - 2] - left[i]) > 200]


def row_tone(tmp):
    """An AC97 guest plays the 1000 Hz tone into "-audiodev dbus"; the
    listener's PCM has the tone's frequency, level and length, and the
    sine runs on unbroken from block to block."""
    import audio_guest_test as ag
    need_tool("sox", "sox")
    with Row("dbus-audio-tone", PROG, tmp) as row:
        bus = row.enter_context(contextlib_closing(Bus(row.dir)))
        pcm = os.path.join(row.dir, "listener.raw")
        listener = []

        def started(m):
            wait_until(lambda: audio_exported(bus), "the Audio object", 60)
            listener.append(row.enter_context(contextlib_closing(Listener(bus, pcm))))
            expect(listener[0].wait("REGISTER") == "REGISTER ok", f"{listener[0].lines}")
        ag.run_tone(row, ag.WAV_RATE, ["-display", f"dbus,addr={bus.opt},audiodev=d",
                                       "-audiodev", "dbus,id=d", "-device", "AC97,audiodev=d",
                                       "-trace", "dbus_audio_write_dropped"],
                    started=started)
        with open(os.path.join(row.dir, "guest-stderr.log"), errors="replace") as fh:
            dropped = fh.read().count("dbus_audio_write_dropped")
        lis = listener[0]
        init = lis.wait("INIT").split()[1:]
        # 16-bit signed integer, 44100 Hz, two channels, little-endian.
        expect(init == ["16", "1", "0", "44100", "2", "4", "176400", "0"], f"Init {init}")
        lis.wait(r"ENABLED \d+ 1$")
        lis.stop()
        wav = os.path.join(row.dir, "listener.wav")
        r = subprocess.run(["sox", "-t", "raw", "-r", "44100", "-e", "signed", "-b", "16", "-c",
                            "2", pcm, wav], capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            raise AssetError(f"sox of {pcm} failed: {r.stderr.strip()[-800:]}")
        left = ag.check_tone_channels(wav)
        length = ag.trimmed_length(wav, row.dir)
        # The voice goes off with its last partial block unsent, and with
        # what the mixer still holds then, which grows with how late a busy
        # host ran the audio timer: the listener may miss the tone's final
        # tenth of a second or two.
        expect(-0.2 <= length - ag.MS / 1000 <= 0.05,
               f"the tone's length: {length} s ({dropped} blocks dropped)")
        breaks = sine_breaks(pcm, ag.HZ, 44100, 44100 * ag.MS // 1000)
        expect(not breaks, f"the sine breaks at frames {breaks[:10]} ({dropped} blocks dropped)")
        return f"{left['Rough frequency']:.0f} Hz, {length:.3f} s of tone at the listener"


def row_other_user(tmp):
    """A listener whose end of the socket pair is held by another user's
    process: the emulator refuses the peer, the listener gets nothing."""
    if os.getuid() != 0:
        print("SKIP other-user: needs root to run a peer as another user")
        return "skipped: not root"
    with Row("dbus-audio-other-user", PROG, tmp) as row:
        bus = row.enter_context(contextlib_closing(Bus(row.dir)))
        m = row.machine(["-machine", "none", "-display", f"dbus,addr={bus.opt},audiodev=d",
                         "-audiodev", "dbus,id=d", "-trace", "dbus_audio_listener_registered"],
                        name="other-user")
        wait_until(lambda: audio_exported(bus), "the Audio object", 60)
        lis = row.enter_context(contextlib_closing(
            Listener(bus, os.path.join(row.dir, "nothing.raw"), uid=NOBODY)))
        lis.wait("DONE")
        expect("REGISTER ok" in lis.lines and lis.wait("PEER").startswith("PEER REFUSED"),
               f"a peer of uid {NOBODY}: {lis.lines}")

        def err():
            with open(m.err_path, errors="replace") as fh:
                return fh.read()
        wait_until(lambda: "Failed to setup peer connection: " in err(),
                   "the emulator's report of the refused peer", 30)
        expect("dbus_audio_listener_registered" not in err(), f"registered: {err()}")
        # A peer of the emulator's own user is admitted (the refusal is
        # the other user's, not a broken hand-over).
        same = row.enter_context(contextlib_closing(Listener(bus, os.path.join(row.dir, "x"))))
        expect(same.wait("REGISTER") == "REGISTER ok", f"a same-user listener: {same.lines}")
        wait_until(lambda: "dbus_audio_listener_registered" in err(), "the same-user listener "
                   "registered", 30)
        expect(err().count("dbus_audio_listener_registered") == 1, f"registrations: {err()}")
        return lis.wait("PEER")


if __name__ == "__main__":
    if not shutil.which("dbus-daemon") or not shutil.which("gdbus"):
        print("SKIP: dbus-daemon or gdbus is not installed (scripts/install-deps)")
        sys.exit(0)
    only = sys.argv[5:]
    rows = [("audio", row_audio), ("tone", row_tone), ("other-user", row_other_user)]
    sys.exit(run_rows([r for r in rows if not only or r[0] in only], prefix="zuvo-dbus-audio-"))
