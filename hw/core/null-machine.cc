// The empty machine: no devices, at most one CPU, RAM only when a size is
// given.  Management tools use it to query the emulator.
#include "util/osdep.h"
#include "hw/core/boards.h"
#include "hw/core/cpu.h"
#include "system/address-spaces.h"
#include "system/memory.h"
#include "util/error-report.h"
#include "util/module.h"

// Registers a machine type whose init hook runs after the class defaults are set: it creates a CPU
// if a type was chosen, maps RAM if a region exists, and ends the program on a CPU failure or a
// kernel image.
static void machine_none_init(MachineState *mch)
{
    if (mch->cpu_type) {
        CPUState *cpu = cpu_create(mch->cpu_type);
        if (!cpu) {
            error_report("Unable to initialize CPU");
            exit(EXIT_FAILURE);
        }
    }
    if (mch->ram) {
        // The RAM region sits at guest address 0, directly in the system address space.
        memory_region_add_subregion(get_system_memory(), 0, mch->ram);
    }
    if (mch->kernel_filename) {
        error_report("The -kernel parameter is not supported "
                     "(use the generic 'loader' device instead).");
        exit(EXIT_FAILURE);
    }
}

static void machine_none_class_init(ObjectClass *oc, const void *)
{
    MachineClass *mc = MACHINE_CLASS(oc);
    mc->desc = "empty machine";
    mc->init = machine_none_init;
    // The init hook calls cpu_create once, so a higher limit here would also need a loop there.
    mc->max_cpus = 1;
    mc->default_ram_size = 0;
    mc->default_ram_id = "ram";
    mc->no_serial = 1;
    mc->no_parallel = 1;
    mc->no_floppy = 1;
    mc->no_cdrom = 1;
}

static const TypeInfo machine_none_info = {
    .name = TYPE_NONE_MACHINE,
    .parent = TYPE_MACHINE,
    .class_init = machine_none_class_init,
};

static void machine_none_register_types(void)
{
    type_register_static(&machine_none_info);
}

type_init(machine_none_register_types);
