#!/usr/bin/env python3
"""scripts/check-display-layers against the tree and doctored copies of its
display folders: the tree as it stands passes, and so does an added include
that runs down; an include added up into a higher layer (by the path from
the root, from a folder into its own subfolder, or by a path relative to the
file), one across between the two folders of the same height, a source at
hw/display's top level, a folder and a public header that no table places
each fail, naming the file."""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from script_cases import run_cases  # noqa: E402

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SCRIPT = os.path.join(SOURCE, "scripts", "check-display-layers")


def run(tree):
    return subprocess.run([sys.executable, SCRIPT, tree], capture_output=True, text=True)


def doctored(edits):
    """A run on a copy of the display folders with EDITS applied: (path, text
    appended) pairs; a path that does not exist is created."""
    def go():
        with tempfile.TemporaryDirectory() as tmp:
            for d in ("hw/display", "include/hw/display"):
                shutil.copytree(os.path.join(SOURCE, d), os.path.join(tmp, d))
            for path, text in edits:
                full = os.path.join(tmp, path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "a") as fh:
                    fh.write(text)
            return run(tmp)
    return go


def inc(header):
    return '\n#include "%s"\n' % header


cases = [
    ("the tree as it stands", lambda: run(SOURCE), 0, []),
    ("an include that runs down",
     doctored([("hw/display/renderer/renderer.cc", inc("hw/display/vga_int.h")),
               ("hw/display/svga3d/dx/plan.cc", inc("hw/display/svga3d/legacy/legacy.h"))]),
     0, []),
    ("the VGA core including the adapter's header",
     doctored([("hw/display/vga/vga.cc", inc("hw/display/vmware_vga.h"))]), 1,
     ["hw/display/vga/vga.cc (vga) includes include/hw/display/vmware_vga.h of the higher "
      "layer vmvga"]),
    ("the SVGA3D layer including its DX subfolder",
     doctored([("hw/display/svga3d/mob.cc", inc("hw/display/svga3d/dx/dx.h"))]), 1,
     ["hw/display/svga3d/mob.cc (svga3d) includes hw/display/svga3d/dx/dx.h of the higher "
      "layer svga3d/dx"]),
    ("the legacy layer including the DX layer by a relative path",
     doctored([("hw/display/svga3d/legacy/clear.cc", inc("../dx/query.h"))]), 1,
     ["hw/display/svga3d/legacy/clear.cc (svga3d/legacy) includes "
      "hw/display/svga3d/dx/query.h of the higher layer svga3d/dx"]),
    ("a public header including the renderer's",
     doctored([("include/hw/display/vmware_vga.h", inc("hw/display/vmware_vga_dxvk.h"))]), 1,
     ["include/hw/display/vmware_vga.h (vmvga) includes include/hw/display/vmware_vga_dxvk.h "
      "of the higher layer renderer"]),
    ("the VGA core including the RAM framebuffer's header",
     doctored([("hw/display/vga/draw.cc", inc("hw/display/ramfb.h"))]), 1,
     ["hw/display/vga/draw.cc (vga) includes include/hw/display/ramfb.h of its neighbour ramfb"]),
    ("a source at the top level",
     doctored([("hw/display/stray.cc", inc("hw/display/vga_int.h"))]), 1,
     ["hw/display/stray.cc: a file at hw/display's top level"]),
    ("a folder no table places",
     doctored([("hw/display/newlayer/x.cc", inc("hw/display/vga_int.h"))]), 1,
     ["hw/display/newlayer/x.cc: in no layer"]),
    ("a public header no table places",
     doctored([("include/hw/display/new_thing.h", "#pragma once\n"),
               ("hw/display/vga/vga.cc", inc("hw/display/new_thing.h"))]), 1,
     ["include/hw/display/new_thing.h: in no layer",
      "hw/display/vga/vga.cc includes include/hw/display/new_thing.h, which is in no layer"]),
]

sys.exit(run_cases(cases))
