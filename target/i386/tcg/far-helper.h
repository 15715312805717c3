// Far JMP, CALL, RET and IRET: descriptor checks, call gates with the
// parameter copy, task switches, returns to outer levels and to
// virtual-8086 mode.  SHIFT is 1 for a 32-bit operand size, 0 for 16-bit.
#pragma once

#include "target/i386/cpu.h"
#include "target/i386/tcg/helper-proto.h"

void target_i386_helper_ljmp_protected(CPUX86State *env, int new_cs, target_ulong new_eip,
                                       target_ulong next_eip);
void target_i386_helper_lcall_real(CPUX86State *env, uint32_t new_cs, target_ulong new_eip,
                                   int shift, uint32_t next_eip);
void target_i386_helper_lcall_protected(CPUX86State *env, int new_cs, target_ulong new_eip,
                                        int shift, target_ulong next_eip);
void target_i386_helper_lret_protected(CPUX86State *env, int shift, int addend);
void target_i386_helper_iret_real(CPUX86State *env, int shift);
void target_i386_helper_iret_protected(CPUX86State *env, int shift, int next_eip);
void helper_ret_protected(CPUX86State *env, int shift, int is_iret, int addend, uintptr_t retaddr);
