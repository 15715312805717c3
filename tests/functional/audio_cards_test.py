#!/usr/bin/env python3
"""The ES1370, the Sound Blaster 16 and the PC speaker under the Debian
kernel's own drivers: snd-ens1370 and snd-sb16 play a 1000 Hz tone of two
seconds through the "wav" back end, Linux's pcspkr driver sounds 440 Hz for
a second on the speaker's event device; sox then measures each WAV file.
Arguments: the program, the fetch script, the guest directory and the
kit's cache directory, then, to run only some rows, their names."""
import math
import os
import re
import subprocess
import sys

from harness import AssetError, Row, audio_stats, fields, need_tool, run_rows
from audio_guest_test import expect, need_kit, trimmed_length, wav_rate

PROG = sys.argv[1]

HZ = 1000
MS = 2000
RATE = 44100

CARD_SCRIPT = f"""
cat /proc/asound/cards
tone /dev/snd/pcmC0D0p {RATE} {HZ} {MS} || exit 30
poweroff -f
"""

# The same tone in one channel: the stereo tone's left channel.
MONO_SCRIPT = f"""
cat /proc/asound/cards
tone /dev/snd/pcmC0D0p {RATE} {HZ} {MS} -1 1 || exit 30
poweroff -f
"""
# A sine at half the full scale: its RMS is 0.5 / sqrt(2), -9.03 dBFS.
RMS_DB = -9.03
SPEAKER_SCRIPT = """
spktone 440 1000 || exit 30
poweroff -f
"""


def boot(tmp, name, modules, script, programs, args, done, card=None):
    """Boots the initramfs of MODULES running SCRIPT with ARGS (OUT replaced
    by the WAV path) and waits for DONE; returns the WAV path, the fields
    of the DONE line and the row's directory.  The last module is the
    driver under test."""
    kit = need_kit()
    initrd = kit.initramfs(name, modules=modules, programs=programs, init=script, shell=False)
    module = modules[-1]
    mod = module.split()[0].replace("-", ".")
    with Row(name, PROG, tmp) as row:
        out = os.path.join(row.dir, "out.wav")
        m = row.boot(kit.asset("vmlinuz-686"), initrd, append="console=ttyS0",
                     extra=[a.replace("OUT", out) for a in args])
        loaded = m.wait_for(re.compile(rf"ZUVO-MODULE-(LOADED|FAILED) {mod}\b"), 300)
        expect("LOADED" in loaded, f"{module}: {loaded!r}")
        m.wait_for("ZUVO-MODULES-DONE", 60)
        if card:
            line = m.wait_for(" 0 [", 60)
            expect(card in line, f"/proc/asound/cards: {line!r}")
        f = fields(m.wait_for(done, 120))
        m.proc.wait(60)
        expect(m.proc.returncode == 0,
               f"the program's status after poweroff: {m.proc.returncode}")
        return out, f, row.dir


def fundamental(path, d, cutoff):
    """PATH low-passed below CUTOFF Hz: a square wave's fundamental alone,
    whose frequency sox's rough estimate (made for a sine) then finds."""
    need_tool("sox", "sox")
    out = os.path.join(d, "fundamental.wav")
    r = subprocess.run(["sox", path, out, "sinc", f"-{cutoff}"], capture_output=True, text=True,
                       timeout=60)
    if r.returncode != 0:
        raise AssetError(f"sox sinc of {path} failed: {r.stderr.strip()[-800:]}")
    return out


def check_tone(out, d, hz, seconds, channels, square=False):
    expect(wav_rate(out) == (RATE, 2, 2), f"the WAV's format: {wav_rate(out)}")
    measured = fundamental(out, d, int(hz * 1.6)) if square else out
    results = []
    for ch in channels:
        stats = audio_stats(measured, channel=ch)
        expect(abs(stats.get("Rough frequency", 0) - hz) <= hz / 100,
               f"channel {ch}'s frequency: {stats}")
        results.append(stats["Rough frequency"])
    length = trimmed_length(out, d)
    expect(abs(length - seconds) <= 0.05, f"the tone's length: {length} s")
    return f"{results[0]:.0f} Hz, {length:.3f} s"


def play_card(tmp, name, module, device, card):
    out, f, d = boot(tmp, name, [module], CARD_SCRIPT, ["tone"],
                     ["-audiodev", "wav,id=w,path=OUT", "-device", device], "ZUVO-TONE-DONE",
                     card)
    expect(f.get("rate") == str(RATE) and f.get("frames") == str(RATE * MS // 1000),
           f"the tone: {f}")
    return check_tone(out, d, HZ, MS / 1000, (1, 2))


def row_es1370(tmp):
    return play_card(tmp, "es1370-wav", "snd-ens1370", "ES1370,audiodev=w", "ENS1370")


def row_sb16(tmp):
    return play_card(tmp, "sb16-wav", "snd-sb16 isapnp=0 port=0x220 irq=5 dma8=1 dma16=5",
                     "sb16,audiodev=w", "SB16")


def play_mono(tmp, name, wav_options, channels):
    """The mono tone from the ES1370's mono voice into a "wav" back end:
    a mono file when the back end takes the card's settings, a stereo one
    by default; each channel at the source's level, not at twice it."""
    out, f, d = boot(tmp, name, ["snd-ens1370"], MONO_SCRIPT, ["tone"],
                     ["-audiodev", f"wav,id=w,path=OUT{wav_options}", "-device",
                      "ES1370,audiodev=w"], "ZUVO-TONE-DONE", "ENS1370")
    expect(f.get("channels") == "1" and f.get("frames") == str(RATE * MS // 1000),
           f"the tone: {f}")
    expect(wav_rate(out) == (RATE, channels, 2), f"the WAV's format: {wav_rate(out)}")
    notes = []
    for ch in range(1, channels + 1):
        stats = audio_stats(out, channel=ch)
        expect(abs(stats.get("Rough frequency", 0) - HZ) <= HZ / 100,
               f"channel {ch}'s frequency: {stats}")
        db = 20 * math.log10(max(stats.get("RMS amplitude", 0), 1e-9))
        expect(abs(db - RMS_DB) <= 0.5, f"channel {ch}'s level {db:.2f} dBFS: {stats}")
        notes.append(f"{db:.2f} dBFS")
    length = trimmed_length(out, d)
    expect(abs(length - MS / 1000) <= 0.05, f"the tone's length: {length} s")
    return f"{', '.join(notes)}, {length:.3f} s"


def row_mono_into_mono(tmp):
    return play_mono(tmp, "es1370-mono-wav-mono", ",out.channels=1", 1)


def row_mono_into_stereo(tmp):
    return play_mono(tmp, "es1370-mono-wav-stereo", "", 2)


def row_speaker(tmp):
    # The event device comes from evdev, a module of its own.
    out, f, d = boot(tmp, "pcspk-wav", ["evdev", "pcspkr"], SPEAKER_SCRIPT, ["spktone"],
                     ["-audiodev", "wav,id=spk,path=OUT", "-machine", "pcspk-audiodev=spk"],
                     "ZUVO-SPKTONE-DONE")
    expect(f.get("hz") == "440", f"the speaker's tone: {f}")
    return check_tone(out, d, 440, 1.0, (1,), square=True)


ROWS = [("es1370-wav", row_es1370), ("sb16-wav", row_sb16), ("pcspk-wav", row_speaker),
        ("es1370-mono-wav-mono", row_mono_into_mono),
        ("es1370-mono-wav-stereo", row_mono_into_stereo)]


def main():
    wanted = sys.argv[5:]
    return run_rows([r for r in ROWS if not wanted or r[0] in wanted], prefix="zuvo-cards-")


if __name__ == "__main__":
    sys.exit(main())
