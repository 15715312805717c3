// Commands through the in-process dispatcher, as a monitor runs them but
// without a channel: every command of the schema, with the machine
// initialisation phases passed so that none is refused for the phase.
#pragma once

#include "util/osdep.h"
#include "hw/core/zdev.h"
#include "zapi/zapi-init-commands.h"
#include "zapi/zmp-dispatch.h"
#include "zapi/zmp-registry.h"
#include "zobject/json-parser.h"
#include "zobject/zdict.h"

#include <benchmark/benchmark.h>

inline ZmpCommandList *bench_zmp_commands()
{
    static ZmpCommandList cmds = ZTAILQ_HEAD_INITIALIZER(cmds);
    if (ZTAILQ_EMPTY(&cmds)) {
        zmp_init_marshal(&cmds);
        for (MachineInitPhase p : {PHASE_MACHINE_CREATED, PHASE_ACCEL_CREATED,
                                   PHASE_LATE_BACKENDS_CREATED, PHASE_MACHINE_INITIALIZED,
                                   PHASE_MACHINE_READY}) {
            if (!phase_check(p)) {
                phase_advance(p);
            }
        }
    }
    return &cmds;
}

// Runs REQ once; a refused command ends the benchmark with an error.
inline void bench_zmp_dispatch(ZObject *req, benchmark::State &state)
{
    ZDict *rsp = zmp_dispatch(bench_zmp_commands(), req, false, nullptr);
    if (!zdict_haskey(rsp, "return")) {
        state.SkipWithError("command failed");
    }
    zobject_unref(rsp);
}
