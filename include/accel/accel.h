// Accelerators as objects: the abstract "accel" type a machine selects by
// name, its per-CPU-type class "accel-<cpu type>", and how an accelerator is
// attached to the machine and its vCPUs.
#pragma once

#include "util/osdep.h"
#include "zom/object.h"

typedef struct AccelOpsClass AccelOpsClass;
typedef struct MachineState MachineState;
typedef struct CPUState CPUState;
typedef struct CPUClass CPUClass;
typedef struct _GString GString;

#define TYPE_ACCEL "accel"
#define ACCEL_CLASS_SUFFIX "-" TYPE_ACCEL
#define ACCEL_CLASS_NAME(a) (a ACCEL_CLASS_SUFFIX)

// Single-step modes an accelerator offers the debugger.
#define ACCEL_SSTEP_ENABLE 0x1
#define ACCEL_SSTEP_NOIRQ 0x2
#define ACCEL_SSTEP_NOTIMER 0x4

typedef struct AccelGdbConfig {
    uint32_t sstep_flags = 0;
    bool can_reverse = false;
} AccelGdbConfig;

typedef struct AccelState {
    Object parent_obj = {};
    AccelGdbConfig gdbstub = {};
} AccelState;
static_assert(std::is_standard_layout_v<AccelState>);

typedef struct AccelClass {
    ObjectClass parent_class = {};
    const char *name = nullptr;
    AccelOpsClass *ops = nullptr;
    int (*init_machine)(AccelState *as, MachineState *ms) = nullptr;
    bool (*rebuild_guest)(AccelState *as, MachineState *ms, Error **errp) = nullptr;
    bool (*cpu_common_realize)(CPUState *cpu, Error **errp) = nullptr;
    void (*cpu_common_unrealize)(CPUState *cpu) = nullptr;
    void (*get_stats)(AccelState *as, GString *buf) = nullptr;
    void (*setup_post)(AccelState *as) = nullptr;
    void (*pre_resume_vm)(AccelState *as, bool step_pending) = nullptr;
    bool (*has_memory)(AccelState *as, uint64_t start_addr, uint64_t size) = nullptr;
    bool *allowed = nullptr;
    GPtrArray *compat_props = nullptr;
} AccelClass;
static_assert(std::is_standard_layout_v<AccelClass>);

#define ACCEL(obj) OBJECT_CHECK(AccelState, (obj), TYPE_ACCEL)
#define ACCEL_CLASS(klass) OBJECT_CLASS_CHECK(AccelClass, (klass), TYPE_ACCEL)
#define ACCEL_GET_CLASS(obj) OBJECT_GET_CLASS(AccelClass, (obj), TYPE_ACCEL)

// The class an accelerator gives every CPU class of the target CPU type.
typedef struct AccelCPUClass {
    ObjectClass parent_class = {};
    void (*cpu_class_init)(CPUClass *cc) = nullptr;
    void (*cpu_instance_init)(CPUState *cpu) = nullptr;
    bool (*cpu_target_realize)(CPUState *cpu, Error **errp) = nullptr;
} AccelCPUClass;
static_assert(std::is_standard_layout_v<AccelCPUClass>);

// The class "NAME-accel", or null.
AccelClass *accel_find(const char *opt_name);
// The machine's accelerator and its class name.
AccelState *current_accel(void);
const char *current_accel_name(void);
// Attaches ACCEL to MS and runs its machine init; a negative result
// detaches it again (dropping the reference) and is returned.
int accel_init_machine(AccelState *accel, MachineState *ms);
void accel_setup_post(MachineState *ms);
void accel_pre_resume(MachineState *ms, bool step_pending);
// Loads the accelerator's "-ops" class and its CPU class; a missing ops
// class ends the program.
void accel_init_interfaces(AccelClass *ac);
void accel_init_ops_interfaces(AccelClass *ac);
// Per-vCPU hooks of the accelerator in use.
void accel_cpu_instance_init(CPUState *cpu);
bool accel_cpu_common_realize(CPUState *cpu, Error **errp);
void accel_cpu_common_unrealize(CPUState *cpu);
int accel_supports_guest_debug(AccelState *accel);
