#!/usr/bin/env python3
"""The hostile-client table of nbd_fuzz.py alone, short enough for the
sanitizer tree: bad handshakes and requests against a running export, the
server still serving afterwards.  Arguments: the program."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import run_tests  # noqa: E402
from nbd_server_test import test_hostile_clients  # noqa: E402

if __name__ == "__main__":
    run_tests("zuvo-nbd-fuzz-", [test_hostile_clients])
