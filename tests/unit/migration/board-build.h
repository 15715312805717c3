// The default PC board built in this process as start-up builds it: without
// an accelerator (no vCPU runs) for the board's state-stream test and
// benchmark, or with the JIT accelerator for tests whose guest runs.  A board
// can be built once per process.
#pragma once

#include "util/osdep.h"
#include "accel/accel.h"
#include "migration/migration.h"
#include "system/runstate.h"
#include "hw/core/boards.h"
#include "hw/core/sysbus.h"
#include "hw/core/zdev.h"
#include "hw/i386/pc.h"
#include "system/bzl.h"
#include "system/memory-access.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/host-facts.h"
#include "util/main-loop.h"

#include "hw_i386/board-fixture.h"

// Builds the board and runs machine creation to its end (with the reset);
// the big lock stays taken.  RAM_SIZE, when given, replaces the default
// RAM size (guest RAM travels in the stream, page by page).  With RUN_CPU
// the JIT accelerator is attached and the run state and migration object
// exist, so that the CPU can be started.
inline void build_board(uint64_t ram_size = 0, bool run_cpu = false)
{
    board_test_init_types();
    if (run_cpu) {
        runstate_init();
    }
    zuvo_init_main_loop(&error_abort);
    zuvo_add_data_dir(g_strdup("/usr/share/seabios"));
    bzl_lock();
    if (run_cpu) {
        tcg_allowed = true;
    }
    Object *machine = object_new(TYPE_PC_I440FX_11_2_MACHINE);
    object_property_add_child(object_get_root(), "machine", machine);
    for (const char *c : {"unattached", "peripheral", "peripheral-anon"}) {
        object_property_add_new_container(machine, c);
    }
    object_property_add_child(object_resolve_path_component(machine, "unattached"), "sysbus",
                              OBJECT(sysbus_get_default()));
    current_machine = MACHINE(machine);
    machine_memory_init();
    object_property_parse(machine, "firmware", "bios-256k.bin", &error_abort);
    current_machine->cpu_type = MACHINE_GET_CLASS(machine)->default_cpu_type;
    if (ram_size) {
        current_machine->ram_size = ram_size;
        current_machine->maxram_size = ram_size;
    }
    phase_advance(PHASE_MACHINE_CREATED);
    if (run_cpu) {
        AccelState *accel = ACCEL(object_new("tcg-accel"));
        object_property_set_uint(OBJECT(accel), "tb-size", 64, &error_abort);
        if (accel_init_machine(accel, current_machine) != 0) {
            error_report("the JIT accelerator did not attach");
            abort();
        }
    }
    phase_advance(PHASE_ACCEL_CREATED);
    phase_advance(PHASE_LATE_BACKENDS_CREATED);
    if (run_cpu && !migration_object_exists()) {
        migration_object_init();
    }
    machine_run_board_init(current_machine, nullptr, &error_abort);
    zdev_machine_creation_done();
}
