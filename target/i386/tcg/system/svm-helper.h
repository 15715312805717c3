// SVM intercept tests and the world switch back to the host.  This CPU model
// never runs a nested guest (VMRUN raises #UD), so outside guest mode the
// test is exact: it returns.
#pragma once

#include "target/i386/cpu.h"
#include "target/i386/tcg/helper-proto.h"

void cpu_svm_check_intercept_param(CPUX86State *env, uint32_t type, uint64_t param,
                                   uintptr_t retaddr);
[[noreturn]] void cpu_vmexit(CPUX86State *env, uint32_t exit_code, uint64_t exit_info_1,
                             uintptr_t retaddr);

void target_i386_helper_vmrun(CPUX86State *env, int aflag, int next_eip_addend);
void target_i386_helper_vmload(CPUX86State *env, int aflag);
void target_i386_helper_vmsave(CPUX86State *env, int aflag);
void target_i386_helper_stgi(CPUX86State *env);
void target_i386_helper_clgi(CPUX86State *env);
void target_i386_helper_skinit(CPUX86State *env);
void target_i386_helper_invlpga(CPUX86State *env, int aflag);

// Records an event being delivered in the VMCB while in guest mode.
void handle_even_inj(CPUX86State *env, int intno, int is_int, int error_code, int is_hw, int rm);
