#!/usr/bin/env python3
"""Turns an assembled option ROM into the image the BIOS accepts: padded to
whole 512-byte blocks, the block count in byte 2, the PnP header's checksum
fixed, and the last byte chosen so that all bytes sum to 0 modulo 256."""
import sys


def sign(data: bytearray) -> bytearray:
    if data[:2] != b"\x55\xaa":
        raise SystemExit("signrom: no 55 AA signature")
    # One spare byte at the end for the checksum.
    size = (len(data) + 1 + 511) // 512 * 512
    if size > 255 * 512:
        raise SystemExit("signrom: ROM too large")
    data = data + bytearray(size - len(data))
    data[2] = size // 512
    pnp = data[0x1A] | data[0x1B] << 8
    if pnp and data[pnp:pnp + 4] == b"$PnP":
        length = data[pnp + 5] * 16
        data[pnp + 9] = 0
        data[pnp + 9] = (-sum(data[pnp:pnp + length])) & 0xFF
    data[-1] = 0
    data[-1] = (-sum(data)) & 0xFF
    return data


def main() -> None:
    if len(sys.argv) != 3:
        raise SystemExit("usage: signrom.py IN OUT")
    with open(sys.argv[1], "rb") as f:
        data = bytearray(f.read())
    with open(sys.argv[2], "wb") as f:
        f.write(sign(data))


if __name__ == "__main__":
    main()
