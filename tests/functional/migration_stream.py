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


def decode(data):
    """The FULL records as (name, instance id, body size), in order."""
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


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    try:
        full = decode(data)
    except StreamError as e:
        print(f"migration_stream: {e}", file=sys.stderr)
        return 1
    print(f"migration_stream: {len(full)} device records, {len(data)} bytes", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
