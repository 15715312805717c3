#!/usr/bin/env python3
"""The AC97 card under the Debian kernel's own driver: the guest loads
snd-intel8x0, reads the codec's vendor ID back through it, plays a 1000 Hz
tone of two seconds and powers off; sox then measures the WAV file the
"wav" back end wrote.  The capture rows record the same tone from the
human monitor ("wavcapture", "stopcapture", "info capture") off a "none"
back end and off a "wav" one, whose file must hold the same samples.
The driver measures the codec's clock at probe on
the machine's own pacing, so a wrong pace shows as a shifted tone.
Arguments: the program, the fetch script, the guest directory and the
kit's cache directory, then, to run only some rows, their names."""
import math
import os
import re
import subprocess
import sys

from harness import AssetError, Kit, Row, audio_stats, fields, need_tool, run_rows

PROG = sys.argv[1]
GUESTS = sys.argv[3] if len(sys.argv) > 3 else None
CACHE = sys.argv[4] if len(sys.argv) > 4 else None
KIT = Kit(GUESTS, CACHE) if GUESTS and CACHE else None

HZ = 1000
MS = 2000
# A sine at half the full scale: its RMS is 0.5 / sqrt(2), -9.03 dBFS.
RMS_DB = -9.03
# The back end's rate when none is asked.
WAV_RATE = 44100

# The rate comes on the kernel's command line, so the rows share one image.
SCRIPT = """
rate=$(sed -n 's/.*zuvo.rate=\\([0-9]*\\).*/\\1/p' /proc/cmdline)
period=$(sed -n 's/.*zuvo.period=\\([0-9]*\\).*/\\1/p' /proc/cmdline)
cat /proc/asound/cards
echo ZUVO-CODEC $(grep -E '^0:7[ce] ' /proc/asound/card0/codec97#0/ac97#0-0+regs)
tone /dev/snd/pcmC0D0p {rate} {hz} {ms} $period || exit 30
{hold}poweroff -f
"""
# The capture rows stop their capture before the guest powers off: it waits
# for a line on its console (or a minute).
HOLD = "echo ZUVO-HOLD; read -t 60 x\n"


def expect(cond, what):
    if not cond:
        raise AssertionError(what)


def need_kit():
    if KIT is None:
        raise AssetError("the test was given no guest and cache directories")
    return KIT


def trimmed_length(path, d):
    """The length in seconds of PATH without the silence at either end."""
    need_tool("sox", "sox")
    out = os.path.join(d, "trimmed.wav")
    r = subprocess.run(["sox", path, out, "silence", "1", "0.01", "1%", "reverse", "silence",
                        "1", "0.01", "1%", "reverse"], capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise AssetError(f"sox silence of {path} failed: {r.stderr.strip()[-800:]}")
    return audio_stats(out).get("Length (seconds)", 0)


def wav_rate(path):
    import wave
    with wave.open(path, "rb") as w:
        return w.getframerate(), w.getnchannels(), w.getsampwidth()


def run_tone(row, rate, args, env=None, started=None, played=None, period=None):
    """Boots the sound initramfs in ROW with ARGS (OUT replaced by the
    output path in the row's directory), plays the tone at RATE, checks
    what the guest reports and waits for the power-off; returns the
    tone program's result fields.  With STARTED and PLAYED the machine has
    a human monitor: STARTED(m) runs as it starts, PLAYED(m) after the tone
    and before the guest powers off.  PERIOD (frames, 0 for the kernel's
    choice) goes to the tone program; without it periods are >= 1024."""
    kit = need_kit()
    hold = HOLD if played else ""
    initrd = kit.initramfs("ac97-hold" if hold else "ac97", modules=["snd-intel8x0"],
                           programs=["tone"],
                           init=SCRIPT.format(rate="$rate", hz=HZ, ms=MS, hold=hold), shell=False)
    out = os.path.join(row.dir, "out")
    append = f"console=ttyS0 zuvo.rate={rate}"
    if period is not None:
        append += f" zuvo.period={period}"
    m = row.boot(kit.asset("vmlinuz-686"), initrd, append=append,
                 extra=[a.replace("OUT", out) for a in args], env=env, hmp=bool(played))
    if started:
        started(m)
    loaded = m.wait_for(re.compile(r"ZUVO-MODULE-(LOADED|FAILED) snd.intel8x0\b"), 300)
    expect("LOADED" in loaded, f"snd-intel8x0: {loaded!r}")
    m.wait_for("ZUVO-MODULES-DONE", 60)
    card = m.wait_for(" 0 [", 60)
    expect("ICH" in card or "Intel" in card, f"/proc/asound/cards: {card!r}")
    codec = m.wait_for("ZUVO-CODEC", 60)
    expect(codec.split()[1:] == ["0:7c", "=", "8384", "0:7e", "=", "7600"],
           f"the codec's vendor ID through the driver: {codec!r}")
    f = fields(m.wait_for("ZUVO-TONE-DONE", 120))
    mixer = re.findall(r"ZUVO-TONE-MIXER (.*?)=", m.out.decode(errors="replace"))
    expect({"Master Playback Switch", "Master Playback Volume",
            "PCM Playback Volume"} <= set(mixer), f"the controls tone set: {mixer}")
    expect(f.get("rate") == str(rate) and f.get("frames") == str(rate * MS // 1000),
           f"the tone: {f}")
    if played:
        m.wait_for("ZUVO-HOLD", 60)
        played(m)
        m.send("\n")
    m.proc.wait(60)
    expect(m.proc.returncode == 0, f"the program's status after poweroff: "
           f"{m.proc.returncode}")
    return out, f


def check_tone_channels(path):
    left = audio_stats(path, channel=1)
    right = audio_stats(path, channel=2)
    for side, stats in (("left", left), ("right", right)):
        expect(abs(stats.get("Rough frequency", 0) - HZ) <= HZ / 100,
               f"the {side} channel's frequency: {stats}")
        db = 20 * math.log10(max(stats.get("RMS amplitude", 0), 1e-9))
        expect(abs(db - RMS_DB) <= 1, f"the {side} channel's level {db:.2f} dBFS: {stats}")
    return left


def play(tmp, name, rate, args, period=None):
    """The tone into the "wav" back end's file, checked for format,
    frequency, level and length."""
    with Row(name, PROG, tmp) as row:
        out, f = run_tone(row, rate, args, period=period)
    if period:
        expect(f.get("period") == str(period), f"the period the kernel took: {f}")
    expect(wav_rate(out) == (WAV_RATE, 2, 2), f"the WAV's format: {wav_rate(out)}")
    left = check_tone_channels(out)
    length = trimmed_length(out, row.dir)
    expect(abs(length - MS / 1000) <= 0.05, f"the tone's length: {length} s")
    return f"{left['Rough frequency']:.0f} Hz, {length:.3f} s, period {f.get('period')}"


def play_sdl_disk(tmp, name, args):
    """The tone through a host audio driver into SDL's "disk" device,
    which writes what it is fed at its real-time pace (silence included);
    with every silent stretch removed the tone is left."""
    need_tool("sox", "sox")
    with Row(name, PROG, tmp) as row:
        # The disk driver records (from /dev/zero) only when given a file.
        env = dict(os.environ, SDL_AUDIODRIVER="disk",
                   SDL_DISKAUDIOFILE=os.path.join(row.dir, "disk.raw"),
                   SDL_DISKAUDIOFILEIN="/dev/zero")
        run_tone(row, WAV_RATE, args, env=env)
    raw = os.path.join(row.dir, "disk.raw")
    tone = os.path.join(row.dir, "tone.wav")
    r = subprocess.run(["sox", "-t", "raw", "-r", str(WAV_RATE), "-e", "signed", "-b", "16",
                        "-c", "2", raw, tone, "silence", "-l", "1", "0.01", "1%", "-1", "0.01",
                        "1%"], capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise AssetError(f"sox of {raw} failed: {r.stderr.strip()[-800:]}")
    left = check_tone_channels(tone)
    length = audio_stats(tone).get("Length (seconds)", 0)
    expect(length >= 1.9, f"only {length} s of tone reached the device")
    return f"{left['Rough frequency']:.0f} Hz, {length:.3f} s of tone"


def row_48000(tmp):
    return play(tmp, "ac97-wav-48000", 48000,
                ["-audiodev", "wav,id=snd0,path=OUT", "-device", "AC97,audiodev=snd0"])


def row_44100(tmp):
    return play(tmp, "ac97-wav-44100", 44100,
                ["-audiodev", "wav,id=snd0,path=OUT", "-device", "AC97,audiodev=snd0"])


def row_44100_short_periods(tmp):
    """5 ms periods: the buffer holds far more periods than the card's 32
    descriptors, so the driver rewrites each one as the card completes it."""
    return play(tmp, "ac97-wav-44100-5ms", 44100,
                ["-audiodev", "wav,id=snd0,path=OUT", "-device", "AC97,audiodev=snd0"],
                period=221)


def row_48000_kernel_period(tmp):
    """The period left to the kernel, which takes a few frames."""
    return play(tmp, "ac97-wav-48000-kernel-period", 48000,
                ["-audiodev", "wav,id=snd0,path=OUT", "-device", "AC97,audiodev=snd0"],
                period=0)


def row_audio_option(tmp):
    return play(tmp, "ac97-audio-option", 48000, ["-audio", "driver=wav,model=ac97,path=OUT"])


def row_sdl(tmp):
    return play_sdl_disk(tmp, "ac97-sdl", ["-audiodev", "sdl,id=s", "-device", "AC97,audiodev=s"])


def row_dsound(tmp):
    return play_sdl_disk(tmp, "ac97-dsound",
                         ["-audiodev", "dsound,id=d", "-device", "AC97,audiodev=d"])


def capture(tmp, name, args, same_as_driver):
    """The tone captured from the human monitor into cap.wav: listed while
    it runs, completed by "stopcapture 0", gone from the list after."""
    seen = {}

    def started(m):
        seen["before"] = m.hmp("info capture")
        seen["start"] = m.hmp(f"wavcapture {os.path.join(m.directory, 'cap.wav')} {name}")
        seen["running"] = m.hmp("info capture")

    def played(m):
        seen["played"] = m.hmp("info capture")
        seen["stop"] = m.hmp("stopcapture 0")
        seen["after"] = m.hmp("info capture")

    with Row(f"ac97-capture-{name}", PROG, tmp) as row:
        run_tone(row, WAV_RATE, args, started=started, played=played)
    cap = os.path.join(row.dir, "cap.wav")
    expect("[0]" not in seen["before"], f"info capture before: {seen['before']!r}")
    expect("Failed" not in seen["start"], f"wavcapture: {seen['start']!r}")
    listed = re.search(r"^\[0\]: Capturing audio\(44100,16,2\) to (.*): (\d+) bytes$",
                       seen["played"], re.M)
    expect(listed and listed.group(1) == cap, f"info capture after the tone: {seen['played']!r}")
    expect("[0]: Capturing audio(44100,16,2)" in seen["running"],
           f"info capture at the start: {seen['running']!r}")
    expect("[0]" not in seen["after"], f"info capture after stopcapture: {seen['after']!r}")
    data = os.path.getsize(cap) - 44
    expect(data >= int(listed.group(2)) and data % 4 == 0,
           f"{data} data bytes after {listed.group(2)} listed")
    expect(wav_rate(cap) == (WAV_RATE, 2, 2), f"the capture's format: {wav_rate(cap)}")
    left = check_tone_channels(cap)
    length = trimmed_length(cap, row.dir)
    expect(abs(length - MS / 1000) <= 0.05, f"the captured tone's length: {length} s")
    if same_as_driver:
        import wave
        with wave.open(cap, "rb") as w:
            got = w.readframes(w.getnframes())
        with wave.open(os.path.join(row.dir, "out"), "rb") as w:
            full = w.readframes(w.getnframes())
        # What the driver still buffered at the exit never reached its file.
        n = min(len(got), len(full))
        expect(n >= WAV_RATE * 4 * (MS - 100) // 1000 and full[:n] == got[:n] and
               len(got) - len(full) <= WAV_RATE * 4 // 10,
               f"the capture ({len(got)} bytes) and the driver's file ({len(full)} bytes) "
               f"differ within their first {n} bytes: first at byte "
               f"{next((i for i in range(n) if got[i] != full[i]), n)}, the capture's "
               f"first sound at {len(got) - len(got.lstrip(bytes(1)))}, the file's at "
               f"{len(full) - len(full.lstrip(bytes(1)))}")
    return f"{left['Rough frequency']:.0f} Hz, {length:.3f} s, {data} bytes"


def row_capture_none(tmp):
    return capture(tmp, "n", ["-audiodev", "none,id=n", "-device", "AC97,audiodev=n"], False)


def row_capture_wav(tmp):
    return capture(tmp, "w", ["-audiodev", "wav,id=w,path=OUT", "-device", "AC97,audiodev=w"],
                   True)


ROWS = [("ac97-wav-48000", row_48000), ("ac97-wav-44100", row_44100),
        ("ac97-wav-44100-5ms", row_44100_short_periods),
        ("ac97-wav-48000-kernel-period", row_48000_kernel_period),
        ("ac97-audio-option", row_audio_option), ("ac97-sdl", row_sdl),
        ("ac97-dsound", row_dsound), ("ac97-capture-none", row_capture_none),
        ("ac97-capture-wav", row_capture_wav)]


def main():
    wanted = sys.argv[5:]
    return run_rows([r for r in ROWS if not wanted or r[0] in wanted], prefix="zuvo-ac97-")


if __name__ == "__main__":
    sys.exit(main())
