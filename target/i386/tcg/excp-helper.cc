// Raising guest exceptions and interrupts: the nested-exception rule, the
// record of what is to be delivered, and the exit to the execution loop.
#include "util/osdep.h"
#include "util/log.h"
#include "system/runstate.h"
#include "target/i386/cpu-arch.h"
#include "target/i386/tcg/excp-helper.h"
#include "target/i386/tcg/system/svm-helper.h"
#include "target/i386/tcg/helper-proto.h"
#include "plugins/plugin.h"

namespace
{

bool is_contributory(int vector)
{
    return vector == EXCP00_DIVZ || (vector >= EXCP0A_TSS && vector <= EXCP0D_GPF);
}

const char *short_name(int vector)
{
    return vector == -1 ? "none" : x86_exception_name(vector);
}

} // namespace

int check_exception(CPUX86State *env, int intno, int *error_code, uintptr_t retaddr)
{
    int old = env->old_exception;
    zuvo_log_mask(CPU_LOG_INT, "check_exception old: 0x%x (%s) new 0x%x (%s)\n", old,
                  short_name(old), intno, short_name(intno));

    if (old == EXCP08_DBLE) {
        if (env->hflags & HF_GUEST_MASK) {
            cpu_vmexit(env, SVM_EXIT_SHUTDOWN, 0, retaddr);
        }
        zuvo_log_mask(CPU_LOG_RESET, "Triple fault\n");
        zuvo_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
        return EXCP_HLT;
    }

    bool contributory = is_contributory(intno);
    bool second_fault = (is_contributory(old) && contributory) ||
                        (old == EXCP0E_PAGE && (contributory || intno == EXCP0E_PAGE));
    if (second_fault) {
        intno = EXCP08_DBLE;
        *error_code = 0;
    }
    if (contributory || intno == EXCP0E_PAGE || intno == EXCP08_DBLE) {
        env->old_exception = intno;
    }
    return intno;
}

void raise_interrupt2(CPUX86State *env, int intno, int is_int, int error_code, int next_eip_addend,
                      uintptr_t retaddr)
{
    CPUState *cs = env_cpu(env);

    if (!cpu_loop_active()) {
        // A helper run outside the execution loop has nowhere to go.
        fprintf(stderr, "raise_exception_ra: exception %d outside an execution loop\n", intno);
        abort();
    }
    uint32_t last_pc = env->eip + env->segs[R_CS].base;
    if (is_int) {
        cpu_svm_check_intercept_param(env, SVM_EXIT_SWINT, 0, retaddr);
    } else {
        cpu_svm_check_intercept_param(env, SVM_EXIT_EXCP_BASE + intno, uint64_t(error_code),
                                      retaddr);
        intno = check_exception(env, intno, &error_code, retaddr);
    }
    cs->exception_index = intno;
    env->error_code = error_code;
    env->exception_is_int = is_int;
    env->exception_next_eip = env->eip + uint32_t(next_eip_addend);
    zuvo_plugin_vcpu_exception_cb(cs, last_pc);
    cpu_loop_exit_restore(cs, retaddr);
}

void raise_interrupt(CPUX86State *env, int intno, int next_eip_addend)
{
    raise_interrupt2(env, intno, 1, 0, next_eip_addend, 0);
}

void raise_exception_err(CPUX86State *env, int exception_index, int error_code)
{
    raise_interrupt2(env, exception_index, 0, error_code, 0, 0);
}

void raise_exception_err_ra(CPUX86State *env, int exception_index, int error_code,
                            uintptr_t retaddr)
{
    raise_interrupt2(env, exception_index, 0, error_code, 0, retaddr);
}

void raise_exception(CPUX86State *env, int exception_index)
{
    raise_interrupt2(env, exception_index, 0, 0, 0, 0);
}

void raise_exception_ra(CPUX86State *env, int exception_index, uintptr_t retaddr)
{
    raise_interrupt2(env, exception_index, 0, 0, 0, retaddr);
}

void target_i386_helper_raise_interrupt(CPUX86State *env, int intno, int next_eip_addend)
{
    raise_interrupt(env, intno, next_eip_addend);
}

void target_i386_helper_raise_exception(CPUX86State *env, int exception_index)
{
    raise_exception(env, exception_index);
}

void target_i386_helper_raise_gpf(CPUX86State *env)
{
    raise_exception_err(env, EXCP0D_GPF, 0);
}

void do_end_instruction(CPUX86State *env)
{
    env->hflags &= ~HF_INHIBIT_IRQ_MASK;
    env->eflags &= ~RF_MASK;
}

void target_i386_helper_icebp(CPUX86State *env)
{
    CPUState *cs = env_cpu(env);
    do_end_instruction(env);
    // A trap-like #DB: neither the exception intercept nor the nested rule.
    cs->exception_index = EXCP01_DB;
    env->error_code = 0;
    env->exception_is_int = 0;
    env->exception_next_eip = env->eip;
    cpu_loop_exit(cs);
}

void handle_unaligned_access(CPUX86State *env, vaddr, MMUAccessType, uintptr_t retaddr)
{
    raise_exception_ra(env, EXCP0D_GPF, retaddr);
}
