#!/usr/bin/env python3
"""Audio back ends in the real program: "-audiodev" and "-audio" with their
help, refusals and exit statuses, and "query-audiodevs" over ZMP."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import MACHINE, Client, check, desc, run_tests, stop  # noqa: E402

PROG = sys.argv[1]
NAME = os.path.basename(PROG)

DRIVERS = "Available audio drivers:\nnone\ndbus\ndsound\nsdl\nwav\n"
MODELS = ("Valid audio device model names:\nac97        Intel 82801AA AC97 Audio\n"
          "es1370      ENSONIQ AudioPCI ES1370\nsb16        Creative Sound Blaster 16\n")

# (arguments, text that stderr must hold or None for empty, stdout, status)
ROWS = [
    (["-audiodev", "help"], None, DRIVERS, 0),
    (["-audiodev", "?"], None, DRIVERS, 0),
    (["-audio", "help"], None, DRIVERS, 0),
    (["-audio", "driver=?"], None, DRIVERS, 0),
    (["-audio", "model=help"], None, MODELS, 0),
    (["-audio", "none,model=?"], None, MODELS, 0),
    (["-audio", "none,model=AC97"], "Unknown audio device model `AC97'", MODELS, 1),
    (["-audio", "none,model=ac97", "-audio", "wav,model=ac97,id=x"],
     "only one -audio option is allowed", "", 1),
    (["-audiodev", "none,id=a,out.fixed-settings=off,out.frequency=48000"],
     "You can't use frequency, channels or format with fixed-settings=off", "", 1),
    (["-audiodev", "none,id=a,in.mixing-engine=off,in.fixed-settings=on"],
     "You can't use fixed-settings without mixeng", "", 1),
    (["-audio", "none,out.fixed-settings=off,out.channels=1"],
     "You can't use frequency, channels or format with fixed-settings=off", "", 1),
    (["-audiodev", "alsa,id=a"], "Parameter 'driver' does not accept value 'alsa'", "", 1),
    (["-audiodev", "none,id=a,out.buffer-count=2"],
     "Parameter 'out.buffer-count' is unexpected", "", 1),
    (["-audiodev", "none"], "Parameter 'id' is missing", "", 1),
    (["-audiodev", "none,id=a", "-audiodev", "wav,id=a"], "duplicate", "", 1),
]


def test_option_rows(tmp):
    for args, err_text, out_want, status in ROWS:
        r = subprocess.run([PROG] + MACHINE + args, cwd=tmp, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=120)
        what = " ".join(args)
        check(r.returncode == status, "%s: status %d, expected %d" % (what, r.returncode, status))
        if err_text is None:
            check(r.stderr == "", "%s: stderr %r" % (what, r.stderr))
        else:
            check(err_text in r.stderr and r.stderr.startswith(NAME + ": "),
                  "%s: stderr %r" % (what, r.stderr))
        check(r.stdout == out_want, "%s: stdout %r" % (what, r.stdout))


def test_sdl_back_end(tmp):
    """SDL's audio subsystem failing ends an explicit "sdl" back end; the
    launcher's pair of options is accepted with SDL's "dummy" driver."""
    env = dict(os.environ, SDL_AUDIODRIVER="nonexistent")
    r = subprocess.run([PROG] + MACHINE + ["-audiodev", "sdl,id=audio0,in.voices=0"], cwd=tmp,
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120,
                       env=env)
    check(r.returncode == 1 and r.stderr == NAME + ": SDL failed to initialize audio subsystem\n",
          "sdl without an SDL audio driver: status %d, stderr %r" % (r.returncode, r.stderr))

    env = dict(os.environ, SDL_AUDIODRIVER="dummy")
    path = os.path.join(tmp, "sdl.sock")
    proc = subprocess.Popen([PROG, "-nodefaults", "-display", "none", "-m", "64", "-S",
                             "-audiodev", "sdl,id=audio0,in.voices=0",
                             "-device", "AC97,audiodev=audio0",
                             "-zmp", "unix:%s,server=on,wait=off" % path],
                            cwd=tmp, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, env=env)
    try:
        c = Client(path)
        c.negotiate()
        r = c.cmd("query-audiodevs")
        devs = r.get("return", [])
        check([(d["id"], d["driver"], d["in"]["voices"]) for d in devs] == [("audio0", "sdl", 0)],
              "query-audiodevs: %r" % r)
        c.cmd("quit")
        proc.wait(60)
        err = proc.stderr.read().decode()
        check(proc.returncode == 0 and "SDL" not in err,
              "launcher pair: status %r, stderr %r" % (proc.returncode, err))
    finally:
        stop(proc)


def filled(voices_in, voices_out, **extra):
    def pdo(voices):
        return {"mixing-engine": True, "fixed-settings": True, "frequency": 44100,
                "channels": 2, "voices": voices, "format": "s16"}
    d = {"timer-period": 10000, "in": pdo(voices_in), "out": pdo(voices_out)}
    d.update(extra)
    return d


def test_query_audiodevs(tmp):
    path = os.path.join(tmp, "m.sock")
    wav = os.path.join(tmp, "b.wav")
    proc = subprocess.Popen([PROG] + MACHINE + [
        "-audiodev", "none,id=audio0,in.voices=0",
        "-audiodev", "wav,id=b,path=%s,out.frequency=48000" % wav,
        "-audio", "none,id=dflt",
        "-zmp", "unix:%s,server=on,wait=off" % path],
        cwd=tmp, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        c = Client(path)
        c.negotiate()
        r = c.cmd("query-audiodevs")
        b = filled(1, 1, id="b", driver="wav", path=wav)
        b["out"]["frequency"] = 48000
        a = filled(0, 1, id="audio0", driver="none")
        check(r == {"return": [b, a]}, "query-audiodevs: %s" % r)
        r = c.cmd("query-audiodevs", {"x": 1})
        check(desc(r) == "Parameter 'x' is unexpected", "query-audiodevs with x: %s" % r)
        # The back ends exist under /audiodevs, the default candidate does not.
        r = c.cmd("zom-list", {"path": "/audiodevs"})
        names = sorted(p["name"] for p in r.get("return", []) if p["type"].startswith("child<"))
        check(names == ["audio0", "b"], "/audiodevs: %s" % r)
    finally:
        stop(proc)


def test_no_audio_options(tmp):
    path = os.path.join(tmp, "m.sock")
    proc = subprocess.Popen([PROG] + MACHINE + ["-zmp", "unix:%s,server=on,wait=off" % path],
                            cwd=tmp, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        c = Client(path)
        c.negotiate()
        r = c.cmd("query-audiodevs")
        check(r == {"return": []}, "query-audiodevs without back ends: %s" % r)
    finally:
        stop(proc)


def test_machine_names_a_back_end(tmp):
    # The back ends exist before the machine's properties are applied.
    path = os.path.join(tmp, "m.sock")
    proc = subprocess.Popen([PROG, "-machine", "pc,pcspk-audiodev=snd0", "-nodefaults",
                             "-display", "none", "-m", "32M", "-S",
                             "-audiodev", "none,id=snd0",
                             "-zmp", "unix:%s,server=on,wait=off" % path],
                            cwd=tmp, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        c = Client(path)
        c.negotiate()
        r = c.cmd("zom-get", {"path": "/machine", "property": "pcspk-audiodev"})
        check(r == {"return": "snd0"}, "pcspk-audiodev: %s" % r)
    finally:
        stop(proc)


def test_config_file_group(tmp):
    cfg = os.path.join(tmp, "a.cfg")
    with open(cfg, "w") as f:
        f.write('[audiodev "snd"]\n  driver = "wav"\n  path = "x.wav"\n')
    path = os.path.join(tmp, "m.sock")
    proc = subprocess.Popen([PROG] + MACHINE + ["-readconfig", cfg,
                                                "-zmp", "unix:%s,server=on,wait=off" % path],
                            cwd=tmp, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        c = Client(path)
        c.negotiate()
        r = c.cmd("query-audiodevs")
        check(r == {"return": [filled(1, 1, id="snd", driver="wav", path="x.wav")]},
              "audiodev group: %s" % r)
    finally:
        stop(proc)


def main():
    run_tests("audio-test-", [test_option_rows, test_query_audiodevs, test_no_audio_options,
                              test_machine_names_a_back_end, test_config_file_group,
                              test_sdl_back_end])


if __name__ == "__main__":
    main()
