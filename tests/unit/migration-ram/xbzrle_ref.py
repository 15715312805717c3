#!/usr/bin/env python3
"""An XBZRLE encoder written from the delta format alone, for the encoder
tests: it writes seeded page pairs and their deltas to standard output.

Each pair: 4096 old bytes, 4096 new bytes, a little-endian int32 delta
length (-1 for a delta that does not fit in a page), the delta.
Usage: xbzrle_ref.py SEED COUNT
"""
import random
import re
import struct
import sys

PAGE = 4096


def uleb(n):
    assert 0 <= n <= 0x3FFF
    if n < 0x80:
        return bytes([n])
    return bytes([(n & 0x7F) | 0x80, n >> 7])


def encode(old, new, dlen=PAGE):
    """The delta from OLD to NEW, or None when it overflows DLEN."""
    # The runs of differing bytes: the non-zero runs of OLD xor NEW.
    x = (int.from_bytes(old, "little") ^ int.from_bytes(new, "little")).to_bytes(
        len(old), "little")
    runs = [m.span() for m in re.finditer(rb"[^\x00]+", x)]
    if not runs:
        return b""
    out = bytearray()
    end = 0
    for s, e in runs:
        # Room for a run's first length, before the unchanged run...
        if len(out) + 2 > dlen:
            return None
        out += uleb(s - end)
        # ...and for the changed run's length.
        if len(out) + 2 > dlen:
            return None
        out += uleb(e - s)
        if len(out) + (e - s) > dlen:
            return None
        out += new[s:e]
        end = e
    # An unchanged tail is not encoded, but the encoder checks for room
    # before it scans one.
    if end < len(old) and len(out) + 2 > dlen:
        return None
    return bytes(out)


def main():
    seed, count = int(sys.argv[1]), int(sys.argv[2])
    rng = random.Random(seed)
    w = sys.stdout.buffer
    for _ in range(count):
        old = bytearray(rng.randbytes(PAGE))
        new = bytearray(old)
        share = rng.uniform(0.001, 0.30)
        # Changed bytes come singly and in runs, as a guest's writes do.
        changed = 0
        target = max(1, int(PAGE * share))
        while changed < target:
            at = rng.randrange(PAGE)
            n = min(rng.choice((1, 1, 2, 3, 4, 8, 17, 64, 300)), PAGE - at)
            mask = rng.randbytes(n).replace(b"\x00", b"\x01")
            new[at:at + n] = (int.from_bytes(old[at:at + n], "little")
                              ^ int.from_bytes(mask, "little")).to_bytes(n, "little")
            changed += n
        delta = encode(bytes(old), bytes(new))
        w.write(bytes(old))
        w.write(bytes(new))
        if delta is None:
            w.write(struct.pack("<i", -1))
        else:
            w.write(struct.pack("<i", len(delta)))
            w.write(delta)
    w.flush()


if __name__ == "__main__":
    main()
