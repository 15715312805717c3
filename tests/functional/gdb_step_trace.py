"""Run by gdb (-x): one call of a function in the loaded program, stepped
instruction by instruction.  The environment gives ZUVO_TRACE_TABLE, a JSON
file {"start": first address, "end": address past the function, "insns":
{address: [[kind, base, index, scale, displacement, size], ...]}} with the
memory accesses of every instruction of the function (kind "ld" or "st",
base and index register names or null), and ZUVO_TRACE_OUT, where the
instruction count and the accesses (kind, address, size) go as JSON.
Anything unexpected (an address missing from the table, a step outside the
function, the program ending first) stops with status 1 and says why."""
import json
import os

import gdb  # pylint: disable=import-error


def fail(why):
    gdb.write(f"gdb_step_trace: {why}\n", gdb.STDERR)
    try:
        gdb.execute("kill", to_string=True)
    except gdb.error:
        pass
    gdb.execute("quit 1")


def main():
    with open(os.environ["ZUVO_TRACE_TABLE"]) as f:
        table = json.load(f)
    start, end = table["start"], table["end"]
    insns = {int(a): ops for a, ops in table["insns"].items()}
    gdb.execute("set pagination off")
    gdb.execute("set startup-with-shell off")
    gdb.execute(f"tbreak *{start:#x}", to_string=True)
    gdb.execute("run", to_string=True)
    frame = gdb.selected_frame()
    if int(frame.pc()) != start:
        fail(f"stopped at {int(frame.pc()):#x}, not at the function")
    inferior = gdb.selected_inferior()
    esp = int(frame.read_register("esp")) & 0xffffffff
    back = int.from_bytes(inferior.read_memory(esp, 4).tobytes(), "little")
    regs = {}
    count = 0
    accesses = []
    pc = start
    while pc != back:
        if not start <= pc < end:
            fail(f"stepped to {pc:#x}, outside {start:#x}-{end:#x}")
        ops = insns.get(pc)
        if ops is None:
            fail(f"no table entry for {pc:#x}")
        regs.clear()
        for kind, base, index, scale, disp, size in ops:
            ea = disp
            for name, factor in ((base, 1), (index, scale)):
                if name is not None:
                    if name not in regs:
                        regs[name] = int(frame.read_register(name)) & 0xffffffff
                    ea += regs[name] * factor
            accesses.append([kind, ea & 0xffffffff, size])
        gdb.execute("stepi", to_string=True)
        count += 1
        frame = gdb.selected_frame()
        pc = int(frame.pc())
    with open(os.environ["ZUVO_TRACE_OUT"], "w") as f:
        json.dump({"count": count, "accesses": accesses}, f)
    gdb.execute("kill", to_string=True)


try:
    main()
except gdb.error as e:
    fail(str(e))
