// Management commands wait for the machine unless they may run before it is
// built.  Phases only move forward, so the check runs in a child.
#include "util/osdep.h"
#include "hw/core/zdev.h"
#include "zapi/zmp-dispatch.h"
#include "util/error.h"

#include <gtest/gtest.h>
#include <string>

namespace
{

// Exit status: bit 0 set when the gate refused the plain command before the
// machine was ready with the right message, bit 1 when the preconfig one
// passed before, bit 2 when the plain one passed once the machine was ready.
void gate_child()
{
    ZmpCommand plain, early;
    plain.name = "device_add";
    early.name = "x-exit-preconfig";
    early.options = ZCO_ALLOW_PRECONFIG;
    int status = 0;
    Error *err = nullptr;
    if (!zmp_command_available(&plain, &err) &&
        std::string(error_get_pretty(err)) ==
            "The command 'device_add' is permitted only after machine initialization has "
            "completed") {
        status |= 1;
    }
    error_free(err);
    if (zmp_command_available(&early, nullptr)) {
        status |= 2;
    }
    for (MachineInitPhase p : {PHASE_MACHINE_CREATED, PHASE_ACCEL_CREATED,
                               PHASE_LATE_BACKENDS_CREATED, PHASE_MACHINE_INITIALIZED}) {
        phase_advance(p);
    }
    if (zmp_command_available(&plain, nullptr)) {
        status = 0; // must still wait while the board is only initialised
    }
    phase_advance(PHASE_MACHINE_READY);
    if (zmp_command_available(&plain, nullptr)) {
        status |= 4;
    }
    _exit(status);
}

TEST(CommandGateDeathTest, PlainCommandsWaitForTheReadyMachine)
{
    EXPECT_EXIT(gate_child(), testing::ExitedWithCode(7), "");
}

} // namespace
