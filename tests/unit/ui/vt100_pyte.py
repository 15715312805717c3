#!/usr/bin/env python3
"""Feeds byte strings to pyte, an independent VT100 parser, and prints the
screen each leaves behind, in the form the terminal tests print theirs.

Argument: a file with one case per line, the bytes in hexadecimal.  For each
case: every cell that is not a default blank as "row,col:char:fg/bg[b][r]",
then "cursor row,col", then "answer" with the hex of what the terminal sent
back; the case ends with a line "--".
"""
import sys

import pyte

COLS, ROWS = 80, 24


class Screen(pyte.Screen):
    def __init__(self, *args):
        super().__init__(*args)
        self.answer = b""

    def write_process_input(self, data):
        self.answer += data.encode("latin-1")


def colour(name, default):
    name = default if name == "default" else name
    return "yellow" if name == "brown" else name


def dump(screen):
    out = []
    for r in range(ROWS):
        line = screen.buffer[r]
        for c in range(COLS):
            ch = line[c]
            fg, bg = colour(ch.fg, "white"), colour(ch.bg, "black")
            flags = ("b" if ch.bold else "") + ("r" if ch.reverse else "")
            if ch.data == " " and fg == "white" and bg == "black" and not flags:
                continue
            out.append(f"{r},{c}:{ch.data}:{fg}/{bg}{flags}")
    out.append(f"cursor {screen.cursor.y},{screen.cursor.x}")
    out.append("answer " + screen.answer.hex())
    return out


def main():
    for line in open(sys.argv[1]):
        screen = Screen(COLS, ROWS)
        stream = pyte.ByteStream(screen)
        stream.feed(bytes.fromhex(line.strip()))
        print("\n".join(dump(screen)))
        print("--")


if __name__ == "__main__":
    main()
