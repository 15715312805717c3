#!/usr/bin/env python3
"""Generates the management interface code from the schema; see scripts/zapi/."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from zapi.main import main  # noqa: E402

sys.exit(main())
