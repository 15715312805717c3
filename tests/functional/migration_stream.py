#!/usr/bin/python3
"""An independent decoder of the device-state stream.

Usage: migration_stream.py STREAM-FILE

It reads the stream the way the format describes it, not the way the
program writes it: the header ("ZEVM", version 3), the optional
configuration section (0x07), the section records (START, PART, END, FULL,
commands), each followed by its footer (0x7E and the record's section id),
the end byte 0x00, then the JSON description (0x06, a 32-bit length, the
text).  The description is read with jq, which computes each device's and
the configuration's byte count from its field sizes; the walk over the
records uses those counts and must land exactly on every footer and on the
end byte.  The description's "devices" list must name every FULL record in
stream order with its instance id.

The "ram" section's records are read as well: the block list (the word
with MEM_SIZE 0x04, then per block a counted name and a 64-bit length),
page records (the page offset with ZERO 0x02 and its fill byte, or PAGE
0x08 and 4096 bytes; CONTINUE 0x20 leaves the block name out) and EOS
0x10 at the end of each part.  With --ram-compare BLOCK DUMP STREAM the
rebuilt bytes of BLOCK are compared with the memory dump DUMP (guest
physical memory from address 0, as pmemsave writes it), outside the
legacy hole 0xA0000-0xFFFFF where ROM and VGA sit over RAM.

Exit status 0 when the stream is well formed, 1 with the reason otherwise.
"""

import json
import struct
import subprocess
import sys

# The byte count of a description (its fields and subsections), of a
# device (a description, or a plain buffer with "size"), as jq computes them.
JQ_SIZES = r'''
def field_size: .size * (.array_len // 1);
def desc_size:
    ([.fields[]? | field_size] | add // 0)
    + ([.subsections[]? | 6 + (.vmsd_name | length) + desc_size] | add // 0);
def device_size: if has("vmsd_name") then desc_size else .size end;
{
  configuration: (if has("configuration") then (.configuration | desc_size) else null end),
  devices: [.devices[] | {name, instance_id, size: device_size}]
}
'''

RECORD_START, RECORD_PART, RECORD_END, RECORD_FULL = 1, 2, 3, 4
COMMAND, CONFIGURATION, DESCRIPTION, FOOTER, EOF = 8, 7, 6, 0x7E, 0


class StreamError(Exception):
    pass


def be32(data, at):
    if at + 4 > len(data):
        raise StreamError(f"stream ends inside a 32-bit word at {at}")
    return struct.unpack(">I", data[at:at + 4])[0]


def find_description(data):
    """The offset of the 0x06 byte whose length word covers the rest."""
    for at in range(len(data) - 5, 7, -1):
        if data[at] == DESCRIPTION and be32(data, at + 1) == len(data) - at - 5:
            return at
    raise StreamError("no description at the end of the stream")


def sizes_from_description(text):
    result = subprocess.run(["jq", "-c", JQ_SIZES], input=text, capture_output=True,
                            check=False)
    if result.returncode != 0:
        raise StreamError(f"jq refused the description: {result.stderr.decode().strip()}")
    return json.loads(result.stdout)


RAM_ZERO, RAM_MEM_SIZE, RAM_PAGE, RAM_EOS, RAM_CONTINUE = 0x02, 0x04, 0x08, 0x10, 0x20
PAGE = 4096
ZERO_PAGE = bytes(PAGE)


def be64(data, at):
    if at + 8 > len(data):
        raise StreamError(f"stream ends inside a 64-bit word at {at}")
    return struct.unpack(">Q", data[at:at + 8])[0]


class RamBlock:
    """A block's length and its pages that are not zero (offset -> bytes);
    the rest reads as zero."""

    def __init__(self, length):
        self.length = length
        self.pages = {}

    def page(self, at):
        return self.pages.get(at, ZERO_PAGE)


def decode_ram(data, at, blocks, state):
    """One part of the "ram" section from AT up to its EOS; pages land in
    BLOCKS (name -> RamBlock).  STATE keeps the block of the last page
    record, which a CONTINUE record in a later part still refers to.
    Returns the offset after EOS."""
    last = state.get("last")
    while True:
        word = be64(data, at)
        at += 8
        flags, addr = word & 0xFFF, word & ~0xFFF
        if flags & RAM_MEM_SIZE:
            total = addr
            while total:
                n = data[at]
                name = data[at + 1:at + 1 + n].decode()
                length = be64(data, at + 1 + n)
                at += 1 + n + 8
                if length > total:
                    raise StreamError(f"block {name} is longer than the announced total")
                total -= length
                blocks.setdefault(name, RamBlock(length))
            continue
        if flags & RAM_EOS:
            state["last"] = last
            return at
        if flags & (RAM_ZERO | RAM_PAGE):
            if flags & RAM_CONTINUE:
                if last is None:
                    raise StreamError(f"a CONTINUE record with no block before it at {at - 8}")
            else:
                n = data[at]
                last = data[at + 1:at + 1 + n].decode()
                at += 1 + n
            if last not in blocks:
                raise StreamError(f"a page of block {last}, which the list does not name")
            block = blocks[last]
            if addr + PAGE > block.length:
                raise StreamError(f"page {addr:#x} beyond block {last}")
            if flags & RAM_ZERO:
                if data[at] != 0:
                    raise StreamError(f"a zero page of value {data[at]}")
                block.pages.pop(addr, None)
                at += 1
            else:
                if at + PAGE > len(data):
                    raise StreamError(f"stream ends inside page {addr:#x} of block {last}")
                block.pages[addr] = bytes(data[at:at + PAGE])
                at += PAGE
            continue
        raise StreamError(f"RAM record flags {flags:#x} at {at - 8}")


def decode(data, blocks=None):
    """The FULL records as (name, instance id, body size), in order; the
    "ram" section's blocks are rebuilt into BLOCKS."""
    blocks = {} if blocks is None else blocks
    ram_state = {}
    if data[:4] != b"ZEVM":
        raise StreamError(f"bad magic {data[:4]!r}")
    if be32(data, 4) != 3:
        raise StreamError(f"stream version {be32(data, 4)}, expected 3")
    desc_at = find_description(data)
    sizes = sizes_from_description(data[desc_at + 5:])
    at = 8
    if data[at] == CONFIGURATION:
        if sizes["configuration"] is None:
            raise StreamError("a configuration section the description does not show")
        at += 1 + sizes["configuration"]
    elif sizes["configuration"] is not None:
        raise StreamError("the description shows a configuration the stream lacks")

    devices = sizes["devices"]
    full = []
    ids = {}
    while True:
        if at >= desc_at:
            raise StreamError("records run into the description")
        kind = data[at]
        if kind == EOF:
            if at + 1 != desc_at:
                raise StreamError(f"end byte at {at}, description at {desc_at}")
            break
        if kind == COMMAND:
            length = struct.unpack(">H", data[at + 3:at + 5])[0]
            at += 5 + length
            continue
        if kind not in (RECORD_START, RECORD_PART, RECORD_END, RECORD_FULL):
            raise StreamError(f"unknown record type {kind:#x} at {at}")
        section_id = be32(data, at + 1)
        at += 5
        if kind in (RECORD_START, RECORD_FULL):
            name_len = data[at]
            name = data[at + 1:at + 1 + name_len].decode()
            instance = be32(data, at + 1 + name_len)
            at += 1 + name_len + 8
            ids[section_id] = (name, instance)
        elif section_id not in ids:
            raise StreamError(f"record for unknown section {section_id} at {at}")
        if kind == RECORD_FULL:
            if len(full) >= len(devices):
                raise StreamError(f"FULL record {name} missing from the description")
            dev = devices[len(full)]
            if (dev["name"], dev["instance_id"]) != (name, instance):
                raise StreamError(f"record {name}/{instance} where the description has "
                                  f"{dev['name']}/{dev['instance_id']}")
            full.append((name, instance, dev["size"]))
            at += dev["size"]
        elif ids[section_id][0] == "ram":
            at = decode_ram(data, at, blocks, ram_state)
        else:
            # Live sections' bodies have no description: up to the footer.
            footer = bytes([FOOTER]) + struct.pack(">I", section_id)
            found = data.find(footer, at, desc_at)
            if found < 0:
                raise StreamError(f"no footer for section {section_id}")
            at = found
        if data[at] != FOOTER or be32(data, at + 1) != section_id:
            raise StreamError(f"bad footer after section {ids[section_id][0]} at {at}")
        at += 5
    if len(full) != len(devices):
        raise StreamError(f"{len(devices) - len(full)} described devices have no record")
    return full


HOLE = (0xA0000, 0x100000)


def compare_block(block, dump):
    """The first differing offset of BLOCK against DUMP outside the hole,
    or None."""
    n = min(block.length, len(dump))
    for at in range(0, n - n % PAGE, PAGE):
        if HOLE[0] <= at < HOLE[1]:
            continue
        if block.page(at) != dump[at:at + PAGE]:
            return at
    return None


def main():
    args = sys.argv[1:]
    compare = None
    if len(args) == 4 and args[0] == "--ram-compare":
        compare = (args[1], args[2])
        args = args[3:]
    if len(args) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    with open(args[0], "rb") as f:
        data = f.read()
    blocks = {}
    try:
        full = decode(data, blocks)
    except StreamError as e:
        print(f"migration_stream: {e}", file=sys.stderr)
        return 1
    if compare:
        name, dump_path = compare
        if name not in blocks:
            print(f"migration_stream: no RAM block {name} in the stream", file=sys.stderr)
            return 1
        with open(dump_path, "rb") as f:
            dump = f.read()
        at = compare_block(blocks[name], dump)
        if at is not None:
            print(f"migration_stream: block {name} differs from the dump at {at:#x}",
                  file=sys.stderr)
            return 1
    sizes = ", ".join(f"{n} {b.length >> 20} MiB" for n, b in blocks.items())
    print(f"migration_stream: {len(full)} device records, RAM blocks: {sizes or 'none'}, "
          f"{len(data)} bytes", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
