// The JIT accelerator object "tcg-accel": its options, the thread-mode
// choice and the engine's one-time set-up when it is attached to the
// machine, and the per-vCPU realize of the jump cache and software TLB.
#include "util/osdep.h"
#include "accel/accel.h"
#include "accel/target-info.h"
#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/icount.h"
#include "exec/cpu-common.h"
#include "exec/cputlb.h"
#include "hw/core/boards.h"
#include "hw/core/cpu.h"
#include "replay/replay.h"
#include "system/bzl.h"
#include "system/runstate.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/log.h"
#include "monitor/hmp.h"
#include "util/module.h"
#include "zapi/util.h"
#include "zapi/visitor.h"
#include "zapi/zapi-commands-machine.h"
#include "zapi/zapi-types-common.h"

// Set when the JIT accelerator is attached to the machine.
bool tcg_allowed;

namespace
{
// Whether the vCPUs run one host thread each.
bool mttcg_enabled;

typedef struct TCGState {
    AccelState parent_obj = {};
    OnOffAuto mttcg_enabled = ON_OFF_AUTO_AUTO;
    bool one_insn_per_tb = false;
    int splitwx_enabled = 0;
    uint32_t tb_size = 0;
} TCGState;
static_assert(std::is_standard_layout_v<TCGState>);

TCGState *TCG_STATE(Object *obj)
{
    return OBJECT_CHECK(TCGState, obj, ACCEL_CLASS_NAME("tcg"));
}

// The guest CPU says whether its translation is safe with one thread per vCPU.
bool tcg_guest_supports_mttcg(void)
{
    ObjectClass *oc = object_class_by_name(target_cpu_type());
    if (!oc) {
        return false;
    }
    CPUClass *cc = reinterpret_cast<CPUClass *>(
        object_class_dynamic_cast_assert(oc, TYPE_CPU, __FILE__, __LINE__, __func__));
    return cc->tcg_ops && cc->tcg_ops->mttcg_supported;
}

void tcg_accel_instance_init(Object *obj)
{
    TCGState *s = TCG_STATE(obj);
    s->mttcg_enabled = ON_OFF_AUTO_AUTO;
    s->splitwx_enabled = 0;
}

// Translated code must not survive a state loaded from a snapshot.
void tcg_vm_change_state(void *, bool running, RunState state)
{
    if (state == RUN_STATE_RESTORE_VM) {
        assert(!running && "!running");
        tb_flush__exclusive_or_serial();
    }
}

// A change of the log mask: no vCPU may keep probing its jump cache inline
// (exec and cpu logging must see every lookup), and every vCPU re-derives
// its compile flags ("nochain").
static void tcg_log_mask_changed(void)
{
    tcg_jmp_cache_unpublish_all();
    bool locked = bzl_locked();
    if (!locked) {
        bzl_lock();
    }
    tcg_update_all_cflags();
    if (!locked) {
        bzl_unlock();
    }
}

int tcg_init_machine(AccelState *as, MachineState *ms)
{
    TCGState *s = TCG_STATE(OBJECT(as));
    bool mttcg_supported = tcg_guest_supports_mttcg();
    unsigned max_threads = 1;
    unsigned max_cpus = ms->smp.max_cpus ? ms->smp.max_cpus : 1;

    switch (s->mttcg_enabled) {
    case ON_OFF_AUTO_ON:
        if (!mttcg_supported) {
            warn_report("Guest not yet converted to MTTCG - you may get unexpected results");
        }
        mttcg_enabled = true;
        break;
    case ON_OFF_AUTO_OFF:
        mttcg_enabled = false;
        break;
    default:
        mttcg_enabled = mttcg_supported && !use_icount;
        // Reading "thread" now tells what auto chose.
        s->mttcg_enabled = mttcg_enabled ? ON_OFF_AUTO_ON : ON_OFF_AUTO_OFF;
        break;
    }
    if (mttcg_enabled) {
        max_threads = max_cpus;
    }

    zuvo_add_vm_change_state_handler(tcg_vm_change_state, nullptr);
    zuvo_log_register_change_cb(tcg_log_mask_changed);

    as->gdbstub.sstep_flags = ACCEL_SSTEP_ENABLE;
    tcg_allowed = true;
    if (replay_mode == REPLAY_MODE_NONE) {
        as->gdbstub.sstep_flags = ACCEL_SSTEP_ENABLE | ACCEL_SSTEP_NOIRQ | ACCEL_SSTEP_NOTIMER;
    } else if (replay_mode == REPLAY_MODE_PLAY) {
        as->gdbstub.can_reverse = true;
    }

    // The code generator is set up once per process.
    if (!tcg_exec_initialized()) {
        tcg_exec_init(size_t(s->tb_size) * MiB, s->splitwx_enabled, max_threads);
    }
    return 0;
}

char *tcg_get_thread(Object *obj, Error **)
{
    return g_strdup(TCG_STATE(obj)->mttcg_enabled == ON_OFF_AUTO_ON ? "multi" : "single");
}

void tcg_set_thread(Object *obj, const char *value, Error **errp)
{
    TCGState *s = TCG_STATE(obj);
    if (strcmp(value, "multi") == 0) {
        if (use_icount) {
            error_setg(errp, "No MTTCG when icount is enabled");
            return;
        }
        s->mttcg_enabled = ON_OFF_AUTO_ON;
    } else if (strcmp(value, "single") == 0) {
        s->mttcg_enabled = ON_OFF_AUTO_OFF;
    } else {
        error_setg(errp, "Invalid 'thread' setting %s", value);
    }
}

void tcg_get_tb_size(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    uint32_t value = TCG_STATE(obj)->tb_size;
    visit_type_uint32(v, name, &value, errp);
}

void tcg_set_tb_size(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    uint32_t value;
    if (!visit_type_uint32(v, name, &value, errp)) {
        return;
    }
    TCG_STATE(obj)->tb_size = value;
}

bool tcg_get_splitwx(Object *obj, Error **)
{
    return TCG_STATE(obj)->splitwx_enabled != 0;
}

void tcg_set_splitwx(Object *obj, bool value, Error **)
{
    TCG_STATE(obj)->splitwx_enabled = value;
}

bool tcg_get_one_insn_per_tb(Object *obj, Error **)
{
    return TCG_STATE(obj)->one_insn_per_tb;
}

void tcg_set_one_insn_per_tb(Object *obj, bool value, Error **)
{
    TCG_STATE(obj)->one_insn_per_tb = value;
    // Read by the compile-flag computation of every vCPU.
    zatomic_set(&one_insn_per_tb, value);
}

// The vCPU's jump cache, then its software TLB.
bool tcg_exec_realize(CPUState *cpu, Error **errp)
{
    if (!tcg_exec_realizefn(cpu, errp)) {
        return false;
    }
    tlb_init(cpu);
    return true;
}

void tcg_exec_unrealize(CPUState *cpu)
{
    tlb_destroy(cpu);
    tcg_exec_unrealizefn(cpu);
}

void tcg_accel_class_init(ObjectClass *oc, const void *)
{
    AccelClass *ac = ACCEL_CLASS(oc);
    ac->name = "tcg";
    ac->init_machine = tcg_init_machine;
    ac->cpu_common_realize = tcg_exec_realize;
    ac->cpu_common_unrealize = tcg_exec_unrealize;
    ac->get_stats = tcg_get_stats;
    ac->allowed = &tcg_allowed;

    object_class_property_add_str(oc, "thread", tcg_get_thread, tcg_set_thread);
    object_class_property_add(oc, "tb-size", "uint32", nullptr, tcg_get_tb_size, tcg_set_tb_size,
                              nullptr, nullptr);
    object_class_property_set_description(oc, "tb-size", "TCG translation block cache size");
    object_class_property_add_bool(oc, "split-wx", tcg_get_splitwx, tcg_set_splitwx);
    object_class_property_set_description(oc, "split-wx",
                                          "Map jit pages into separate RW and RX regions");
    object_class_property_add_bool(oc, "one-insn-per-tb", tcg_get_one_insn_per_tb,
                                   tcg_set_one_insn_per_tb);
    object_class_property_set_description(oc, "one-insn-per-tb",
                                          "Only put one guest insn in each translation block");
}

const TypeInfo tcg_accel_type = {
    .name = ACCEL_CLASS_NAME("tcg"),
    .parent = TYPE_ACCEL,
    .instance_size = sizeof(TCGState),
    .instance_init = tcg_accel_instance_init,
    .class_init = tcg_accel_class_init,
};

void register_tcg_accel_type(void)
{
    type_register_static(&tcg_accel_type);
    // The human monitor's "info jit" prints the same report.
    monitor_register_hmp_info_hrt("jit", zmp_x_query_jit);
}
} // namespace

HumanReadableText *zmp_x_query_jit(Error **errp)
{
    if (!tcg_allowed || !current_accel()) {
        error_setg(errp, "JIT information is only available with accel=tcg");
        return nullptr;
    }
    g_autoptr(GString) buf = g_string_new("");
    tcg_dump_stats(buf);
    return human_readable_text_from_str(buf);
}

type_init(register_tcg_accel_type)

    bool zuvo_tcg_mttcg_enabled(void)
{
    return mttcg_enabled;
}
