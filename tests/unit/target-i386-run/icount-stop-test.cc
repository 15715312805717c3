// Stopping a machine and removing its vCPU must return whatever the vCPU
// was doing: halted with interrupts off or on, halted with its only timer
// far ahead on the counting clock, halted after the clock warped to its
// timers again and again, or running a busy loop with or without timer
// interrupts, or never started at all; paused first, or removed while it
// runs (as an unplug does).
// Every counting mode is here (shift 0 with and without sleeping, the
// adaptive shift): counting puts the vCPU on the one round-robin thread,
// which a removal must end.  The uncounted machine, one thread per vCPU,
// is the same table's control.  A removal that does not return aborts the
// binary through a watchdog, with the case it hung in.
#include "accel/tcg/icount.h"
#include "hang-watch.h"
#include "icount-util.h"
#include "main-loop-util.h"
#include "run-fixture.h"
#include "system/cpu-timers.h"
#include "system/vl-internal.h"
#include "util/config-file.h"
#include "util/option.h"
#include "util/timer.h"

namespace
{

struct CountingMode {
    const char *name;
    const char *icount; // the -icount option, nullptr for none
};

const CountingMode counting_modes[] = {
    {"shift 0, sleep off", "shift=0,sleep=off"},
    {"shift 0, sleeping", "shift=0"},
    {"adaptive shift", "shift=auto"},
    {"uncounted", nullptr},
};

// Each program writes 1 to port 0x80 once it reached its state; HALTS says
// the state is a halt (the row also waits for the vCPU to be halted).  No
// program: the machine is never started.  The
// APIC timer's vector 0x40 counts at 0x500 and ends the interrupt.
struct GuestState {
    const char *name;
    const char *program;
    bool halts;
};

// The APIC on, its timer counting one unit per ns (divide by 1).
#define APIC_ON                                                                                    \
    "    SETGATE 0x40, timer_handler\n"                                                            \
    "    mov dword [0xfee000f0], 0x1ff\n"                                                          \
    "    mov dword [0xfee003e0], 0xb\n"
#define READY                                                                                      \
    "    mov al, 1\n"                                                                              \
    "    out 0x80, al\n"
#define TIMER_HANDLER                                                                              \
    "timer_handler:\n"                                                                             \
    "    inc dword [0x500]\n"                                                                      \
    "    mov dword [0xfee000b0], 0\n"                                                              \
    "    iretd\n"

const GuestState guest_states[] = {
    // Made and removed before the machine ever ran (a start that failed).
    {"never started", nullptr, false},
    {"halted, interrupts off", READY "    cli\n    hlt\n", true},
    {"halted, interrupts on, no timer", READY "    sti\n.idle:\n    hlt\n    jmp .idle\n", true},
    // One shot 2^39 ns ahead (divide by 128): sleeping, the vCPU waits
    // for the warp timer; without sleep, the clock goes there at once.
    {"halted, its timer far ahead",
     APIC_ON "    mov dword [0xfee003e0], 0xa\n"
             "    mov dword [0xfee00320], 0x40\n"
             "    mov dword [0xfee00380], 0xffffffff\n" READY
             "    sti\n.idle:\n    hlt\n    jmp .idle\n" TIMER_HANDLER,
     true},
    // A periodic timer every 20 us: halted, the vCPU reaches each one by a
    // warp; the row stops it after twenty.
    {"halted after warps",
     APIC_ON "    mov dword [0xfee00320], 0x20040\n"
             "    mov dword [0xfee00380], 20000\n"
             "    sti\n.idle:\n    hlt\n    cmp dword [0x500], 20\n"
             "    jb .idle\n" READY ".more:\n    hlt\n    jmp .more\n" TIMER_HANDLER,
     true},
    {"running, interrupts off", READY "    cli\n    jmp $\n", false},
    {"running, a timer interrupting",
     APIC_ON "    mov dword [0xfee00320], 0x20040\n"
             "    mov dword [0xfee00380], 20000\n"
             "    sti\n" READY "    jmp $\n" TIMER_HANDLER,
     false},
};

class X86IcountStop : public X86BootTest
{
  protected:
    void TearDown() override
    {
        X86BootTest::TearDown();
        icount_test_uncount();
    }
    // Counting as "-icount OPTION" sets it up, for the next start.
    static void count(const char *option)
    {
        zuvo_register_option_groups();
        Error *err = nullptr;
        ZuvoOpts *opts = zuvo_opts_parse(zuvo_find_opts("icount"), option, true, &err);
        ASSERT_NE(opts, nullptr) << error_get_pretty(err);
        bool ok = icount_configure(opts, &err);
        zuvo_opts_del(opts);
        ASSERT_TRUE(ok) << error_get_pretty(err);
    }
    // A fresh machine counting as MODE says.
    void restart(const CountingMode &mode)
    {
        stop();
        icount_test_uncount();
        if (mode.icount) {
            count(mode.icount);
        }
        std::string error;
        ASSERT_TRUE(start(&error)) << error;
        drive_runstate_to(RUN_STATE_PRELAUNCH);
    }
    // Runs the main loop until STATE is reached (30 s at most); false when
    // it never was.
    bool run_to(const GuestState &state)
    {
        if (!state.program) {
            return true;
        }
        load(0xfffffff0, "bits 16\n jmp 0x0000:0x8000\n");
        load(RUN_BOOT_ORIGIN, boot_prologue() + "main:\n" + state.program);
        vm_start();
        running = true;
        return zuvo_test_run_main_loop_until(
            [&] {
                return !run_ports().written(0x80).empty() &&
                       (!state.halts || zatomic_read(&cs->halted));
            },
            30);
    }
};

TEST_F(X86IcountStop, RemovingTheVcpuReturnsInEveryState)
{
    for (const CountingMode &mode : counting_modes) {
        for (const GuestState &state : guest_states) {
            for (bool paused_first : {true, false}) {
                std::string where = std::string(mode.name) + ", " + state.name +
                                    (paused_first ? ", paused first" : ", removed running");
                SCOPED_TRACE(where);
                restart(mode);
                if (HasFatalFailure()) {
                    return;
                }
                ASSERT_TRUE(run_to(state)) << "eip " << std::hex << env->eip;
                if (paused_first) {
                    pause_all_vcpus();
                }
                // Removed while running: stop() goes straight to the
                // unrealize, as an unplug of a running vCPU does.
                running = false;
                HangWatch watch("removing the vCPU (" + where + ")", 60);
                stop();
            }
        }
    }
}

} // namespace
