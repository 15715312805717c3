// SVM: the intercept tests every interceptable operation runs, and the SVM
// instructions, which this CPU model does not implement: each raises #UD
// with an "unimp" log line, so guest mode is never entered.
#include "util/osdep.h"
#include "util/log.h"
#include "target/i386/tcg/excp-helper.h"
#include "target/i386/tcg/system/svm-helper.h"
#include "target/i386/tcg/helper-proto.h"

[[noreturn]] static void svm_guest_mode_unreachable(const char *what, uint32_t code)
{
    // Only VMRUN enters guest mode, and it raises #UD here.
    fprintf(stderr, "%s: exit code 0x%x in guest mode, which this CPU never enters\n", what, code);
    abort();
}

void cpu_svm_check_intercept_param(CPUX86State *env, uint32_t type, uint64_t, uintptr_t)
{
    if (likely(!(env->hflags & HF_GUEST_MASK))) {
        return;
    }
    svm_guest_mode_unreachable("cpu_svm_check_intercept_param", type);
}

void cpu_vmexit(CPUX86State *, uint32_t exit_code, uint64_t, uintptr_t)
{
    svm_guest_mode_unreachable("cpu_vmexit", exit_code);
}

[[noreturn]] static void svm_unimplemented(CPUX86State *env, const char *insn, uintptr_t retaddr)
{
    zuvo_log_mask(LOG_UNIMP, "%s: SVM is not implemented\n", insn);
    raise_exception_ra(env, EXCP06_ILLOP, retaddr);
}

void target_i386_helper_vmrun(CPUX86State *env, int, int)
{
    svm_unimplemented(env, "vmrun", GETPC());
}

void target_i386_helper_vmload(CPUX86State *env, int)
{
    svm_unimplemented(env, "vmload", GETPC());
}

void target_i386_helper_vmsave(CPUX86State *env, int)
{
    svm_unimplemented(env, "vmsave", GETPC());
}

void target_i386_helper_stgi(CPUX86State *env)
{
    svm_unimplemented(env, "stgi", GETPC());
}

void target_i386_helper_clgi(CPUX86State *env)
{
    svm_unimplemented(env, "clgi", GETPC());
}

void target_i386_helper_skinit(CPUX86State *env)
{
    svm_unimplemented(env, "skinit", GETPC());
}

void target_i386_helper_invlpga(CPUX86State *env, int)
{
    svm_unimplemented(env, "invlpga", GETPC());
}

void handle_even_inj(CPUX86State *, int intno, int, int, int, int)
{
    svm_guest_mode_unreachable("handle_even_inj", uint32_t(intno));
}
