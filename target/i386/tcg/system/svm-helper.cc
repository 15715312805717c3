// SVM: the intercept tests every interceptable operation runs, the event
// record that delivery keeps in the VMCB, and the SVM instructions, which
// this CPU model does not implement: each raises #UD with an "unimp" log
// line, so guest mode is never entered and every intercept test returns.
#include "util/osdep.h"
#include "util/log.h"
#include "target/i386/cpu-arch.h"
#include "target/i386/tcg/excp-helper.h"
#include "target/i386/tcg/seg-helper.h"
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

void do_vmexit(CPUX86State *)
{
    svm_guest_mode_unreachable("do_vmexit", 0);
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

void target_i386_helper_svm_check_intercept(CPUX86State *env, uint32_t type)
{
    cpu_svm_check_intercept_param(env, type, 0, GETPC());
}

void target_i386_helper_svm_check_io(CPUX86State *env, uint32_t, uint32_t, uint32_t)
{
    // Only a nested guest has intercepts.
    if (likely(!(env->intercept & (uint64_t(1) << (SVM_EXIT_IOIO - SVM_EXIT_INTR))))) {
        return;
    }
    svm_guest_mode_unreachable("svm_check_io", SVM_EXIT_IOIO);
}

void target_i386_helper_vmmcall(CPUX86State *env)
{
    cpu_svm_check_intercept_param(env, SVM_EXIT_VMMCALL, 0, GETPC());
    raise_exception(env, EXCP06_ILLOP);
}

void handle_even_inj(CPUX86State *env, int intno, int is_int, int error_code, int, int rm)
{
    X86CPU *cpu = env_archcpu(env);
    hwaddr event = env->vm_vmcb + SVM_VMCB_EVENT_INJ;
    if (x86_ldl_phys(cpu, event) & SVM_EVTINJ_VALID) {
        return;
    }
    uint32_t word = (uint32_t(intno) & SVM_EVTINJ_VEC_MASK) |
                    (is_int ? SVM_EVTINJ_TYPE_SOFT : SVM_EVTINJ_TYPE_EXEPT) | SVM_EVTINJ_VALID;
    if (!rm && exception_has_error_code(intno)) {
        word |= SVM_EVTINJ_VALID_ERR;
        x86_stl_phys(cpu, env->vm_vmcb + SVM_VMCB_EVENT_INJ_ERR, uint32_t(error_code));
    }
    x86_stl_phys(cpu, event, word);
}

void svm_event_delivered(CPUX86State *env)
{
    X86CPU *cpu = env_archcpu(env);
    hwaddr event = env->vm_vmcb + SVM_VMCB_EVENT_INJ;
    x86_stl_phys(cpu, event, x86_ldl_phys(cpu, event) & ~SVM_EVTINJ_VALID);
}
