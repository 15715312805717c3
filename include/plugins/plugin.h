// The plug-in layer as the rest of the emulator sees it: a vCPU's plug-in
// state with its creation and removal, the events the emulator raises
// (idle and resume, interrupts and exceptions, code flushes), and the
// "-plugin" options with the loading of their libraries.  The plug-ins'
// own interface is plugins/zuvo-plugin.h.
#pragma once

#include "util/osdep.h"

typedef struct CPUState CPUState;
typedef struct Error Error;
struct zuvo_plugin_tb;

// Bit n of `event_mask` set: event kind n has at least one callback.
// Written only on the vCPU's own thread.
typedef struct CPUPluginState {
    uintptr_t event_mask = 0;
} CPUPluginState;

// A zero-filled state for a new vCPU; freed with g_free.
CPUPluginState *zuvo_plugin_create_vcpu_state(void);
// A vCPU object was created (while the code generator is the accelerator);
// its init callbacks run from its first work item, on its own thread.
void zuvo_plugin_vcpu_init_hook(CPUState *cpu);
// A vCPU is being unrealized; its index must still be assigned.
void zuvo_plugin_vcpu_exit_hook(CPUState *cpu);

// The vCPU is about to wait on its halt condition, and is done waiting.
void zuvo_plugin_vcpu_idle_cb(CPUState *cpu);
void zuvo_plugin_vcpu_resume_cb(CPUState *cpu);

// A guest interrupt or exception was taken at guest pc FROM; called after
// the new state is set up.  Host calls have no caller in this program.
void zuvo_plugin_vcpu_interrupt_cb(CPUState *cpu, uint64_t from);
void zuvo_plugin_vcpu_exception_cb(CPUState *cpu, uint64_t from);
void zuvo_plugin_vcpu_hostcall_cb(CPUState *cpu, uint64_t from);

// A block was translated (its handle describes it).
void zuvo_plugin_tb_trans_cb(CPUState *cpu, struct zuvo_plugin_tb *tb);
// All translated code was discarded.
void zuvo_plugin_flush_cb(void);

// System-call events: nothing in this program raises them.
void zuvo_plugin_vcpu_syscall(CPUState *cpu, int64_t num, uint64_t a1, uint64_t a2, uint64_t a3,
                              uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7, uint64_t a8);
void zuvo_plugin_vcpu_syscall_ret(CPUState *cpu, int64_t num, int64_t ret);
bool zuvo_plugin_vcpu_syscall_filter(CPUState *cpu, int64_t num, uint64_t a1, uint64_t a2,
                                     uint64_t a3, uint64_t a4, uint64_t a5, uint64_t a6,
                                     uint64_t a7, uint64_t a8, int64_t *sysret);

// The plug-ins named by "-plugin" options, in command-line order.
union ZuvoPluginList;
extern union ZuvoPluginList plugin_list;
// One "-plugin" option; exits on a parse error or a bad argument (status 0
// after printing the help).
void zuvo_plugin_opt_parse(const char *optarg, union ZuvoPluginList *head);
// Loads every plug-in of HEAD in order; non-zero with ERRP set on the first
// failure.
int zuvo_plugin_load_list(union ZuvoPluginList *head, Error **errp);
