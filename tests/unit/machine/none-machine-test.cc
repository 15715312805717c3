// The empty machine: RAM only with a size, mapped at address 0; a kernel
// image is refused with the loader hint.  Board initialisation moves the
// machine phase on, so each case runs in a child.
#include "util/osdep.h"
#include "hw/core/boards.h"
#include "hw/core/zdev.h"
#include "system/address-spaces.h"
#include "system/memory.h"
#include "system/bzl.h"
#include "system/memory-access.h"
#include "util/error.h"
#include "util/module.h"
#include "zobject/json-parser.h"
#include "zobject/zobject.h"

#include <gtest/gtest.h>

namespace
{

// Creates the empty machine, brings it to the phase just before board initialisation and checks
// what that step does with the memory and kernel properties. new_none_machine does the shared
// setup; the two helpers built on it run the board and turn the outcome into an exit status. They
// end in _exit because current_machine, the machine phase and the object tree are global to the
// process, so they belong inside EXPECT_EXIT. ClassDefaults needs no child, since it reads the
// class without making a machine.
MachineState *new_none_machine(const char *memory_json)
{
    module_call_init(MODULE_INIT_ZOM);
    bzl_lock();
    MachineState *ms = MACHINE(object_new(TYPE_NONE_MACHINE));
    object_property_add_child(object_get_root(), "machine", OBJECT(ms));
    object_property_add_new_container(OBJECT(ms), "unattached");
    current_machine = ms;
    machine_memory_init();
    for (MachineInitPhase p :
         {PHASE_MACHINE_CREATED, PHASE_ACCEL_CREATED, PHASE_LATE_BACKENDS_CREATED}) {
        phase_advance(p);
    }
    if (memory_json) {
        ZObject *value = zobject_from_json(memory_json, &error_abort);
        object_property_set_zobject(OBJECT(ms), "memory", value, &error_abort);
        zobject_unref(value);
    }
    return ms;
}

// Exit status 0 when RAM of SIZE (0: none) ends up mapped at address 0.
void init_and_check_ram(const char *memory_json, uint64_t size)
{
    MachineState *ms = new_none_machine(memory_json);
    machine_run_board_init(ms, nullptr, &error_abort);
    // Status 1 means unwanted RAM, status 2 below a wrong size, container or phase.
    if (!size) {
        _exit(ms->ram || memory_region_present(get_system_memory(), 0) ? 1 : 0);
    }
    // With 67108864 bytes the last mapped address is 67108863 and address 67108864 must be free,
    // so a mapping that is too short or too long fails.
    bool ok = ms->ram && memory_region_size(ms->ram) == size &&
              ms->ram->container == get_system_memory() &&
              memory_region_present(get_system_memory(), 0) &&
              memory_region_present(get_system_memory(), size - 1) &&
              !memory_region_present(get_system_memory(), size) &&
              phase_check(PHASE_MACHINE_INITIALIZED);
    _exit(ok ? 0 : 2);
}

void init_with_kernel(const char *memory_json)
{
    MachineState *ms = new_none_machine(memory_json);
    object_property_set_str(OBJECT(ms), "kernel", "vmlinuz", &error_abort);
    machine_run_board_init(ms, nullptr, &error_abort);
    // Reached only when the kernel was accepted; the callers expect status 1, so this fails the
    // test.
    _exit(0);
}

TEST(NoneMachineDeathTest, RamOnlyWithASize)
{
    EXPECT_EXIT(init_and_check_ram(nullptr, 0), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(init_and_check_ram("{\"size\": 67108864}", 64 * MiB), testing::ExitedWithCode(0),
                "");
}

TEST(NoneMachineDeathTest, KernelImageIsRefusedWithTheLoaderHint)
{
    const char *hint = "The -kernel parameter is not supported \\(use the generic 'loader' "
                       "device instead\\)\\.";
    EXPECT_EXIT(init_with_kernel(nullptr), testing::ExitedWithCode(1), hint);
    // Giving RAM as well must not change the refusal.
    EXPECT_EXIT(init_with_kernel("{\"size\": 1048576}"), testing::ExitedWithCode(1), hint);
}

TEST(NoneMachine, ClassDefaults)
{
    module_call_init(MODULE_INIT_ZOM);
    MachineClass *mc = MACHINE_CLASS(object_class_by_name(TYPE_NONE_MACHINE));
    EXPECT_STREQ(mc->name, "none");
    EXPECT_STREQ(mc->desc, "empty machine");
    EXPECT_EQ(mc->max_cpus, 1);
    EXPECT_EQ(mc->min_cpus, 1);
    EXPECT_EQ(mc->default_ram_size, 0u);
    EXPECT_STREQ(mc->default_ram_id, "ram");
    EXPECT_TRUE(mc->no_serial && mc->no_parallel && mc->no_floppy && mc->no_cdrom);
}

} // namespace
