"""Waiting for the program's UNIX-domain server sockets.  The socket file
appears at bind(), before listen(): a client that connects as soon as the
file is there may be refused, most often on a loaded machine.  The kernel's
table of UNIX sockets says when one listens, without connecting to it (a
connection would be a client of the debugger stub or the monitor)."""
import os
import time

# __SO_ACCEPTCON in the flags column of /proc/net/unix: the socket listens.
_ACCEPTING = 0x10000


def listening(path):
    """Whether a socket bound to PATH listens; without the kernel's table to
    read, whether the file is there."""
    try:
        with open("/proc/net/unix") as f:
            next(f)
            for line in f:
                # Num RefCount Protocol Flags Type St Inode [Path]
                fields = line.rstrip("\n").split(None, 7)
                if len(fields) == 8 and fields[7] == path and int(fields[3], 16) & _ACCEPTING:
                    return True
    except OSError:
        return os.path.exists(path)
    return False


def wait_listening(path, proc, timeout=60):
    """Waits up to TIMEOUT seconds for a socket bound to PATH to listen;
    False when it does not, or when the process PROC ended first."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if listening(path):
            return True
        if proc.poll() is not None:
            return listening(path)
        time.sleep(0.02)
    return False
