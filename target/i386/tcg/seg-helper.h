// Interrupt and exception delivery and the legacy fast system calls.
#pragma once

#include "target/i386/cpu.h"
#include "target/i386/tcg/linear-seam.h"
#include "target/i386/tcg/helper-proto.h"

#define EXCP_VMEXIT 0x100
#define DESC_TSS_BUSY_MASK (1 << 9)

// Base and limit (granularity applied) of a descriptor's two words.
uint32_t get_seg_base(uint32_t e1, uint32_t e2);
uint32_t get_seg_limit(uint32_t e1, uint32_t e2);
// The two words of SELECTOR's descriptor, read with the faults of RETADDR;
// non-zero when it lies beyond its table's limit.
int load_segment_ra(CPUX86State *env, uint32_t *e1, uint32_t *e2, uint32_t selector,
                    uintptr_t retaddr);
// The same for delivery (no return address); false beyond the limit.
bool load_segment(CPUX86State *env, uint32_t *e1, uint32_t *e2, uint32_t selector);
// The stack for privilege level DPL from the current TSS; #TS when the TSS
// is too short.
void get_ss_esp_from_tss(CPUX86State *env, uint32_t *ss, uint32_t *esp, int dpl, uintptr_t retaddr);

// 0xFFFF or 0xFFFFFFFF by the B bit of a stack segment's flags.
static inline uint32_t get_sp_mask(uint32_t e2)
{
    return (e2 & DESC_B_MASK) ? 0xffffffffu : 0xffffu;
}

// A cursor on a 16- or 32-bit stack: pushes and pops change only SP; ESP
// is written back at the end (a 16-bit stack keeps ESP's upper half).
struct StackAccess {
    CPUX86State *env;
    uintptr_t ra;
    target_ulong ss_base;
    target_ulong sp;
    target_ulong sp_mask;
    int mmu_index;

    void pushw(uint32_t val)
    {
        sp -= 2;
        x86_linear_stw(env, ss_base + (sp & sp_mask), val & 0xffff, mmu_index, ra);
    }
    void pushl(uint32_t val)
    {
        sp -= 4;
        x86_linear_stl(env, ss_base + (sp & sp_mask), val, mmu_index, ra);
    }
    void push(bool big, uint32_t val) { big ? pushl(val) : pushw(val); }
    uint32_t popw()
    {
        uint32_t v = x86_linear_lduw(env, ss_base + (sp & sp_mask), mmu_index, ra);
        sp += 2;
        return v;
    }
    uint32_t popl()
    {
        uint32_t v = x86_linear_ldl(env, ss_base + (sp & sp_mask), mmu_index, ra);
        sp += 4;
        return v;
    }
    uint32_t pop(bool big) { return big ? popl() : popw(); }
    void write_esp() { env->regs[R_ESP] = (env->regs[R_ESP] & ~sp_mask) | (sp & sp_mask); }
};

// The cursor on the current SS:ESP.
static inline StackAccess stack_of(CPUX86State *env, int mmu_index, uintptr_t ra)
{
    return {
        env,      ra, env->segs[R_SS].base, env->regs[R_ESP], get_sp_mask(env->segs[R_SS].flags),
        mmu_index};
}

// A virtual-8086 segment: base SELECTOR x 16, limit 0xFFFF, DPL-3 data.
void load_seg_vm(CPUX86State *env, int seg, int selector);

// 1 for the vectors that push an error code (8, 10-14, 17).
int exception_has_error_code(int intno);
// The one delivery routine: real-mode delivery through the interrupt vector
// table, protected-mode delivery through the IDT.
void do_interrupt_all(X86CPU *cpu, int intno, int is_int, int error_code, target_ulong next_eip,
                      int is_hw);
void do_interrupt_x86_hardirq(CPUX86State *env, int intno, int is_hw);
// Delivers the exception recorded in the CPU state and ends its nesting.
void x86_cpu_do_interrupt(CPUState *cs);

void target_i386_helper_syscall(CPUX86State *env, int next_eip_addend);
void target_i386_helper_sysret(CPUX86State *env, int dflag);

// Protected-mode loads of ES, SS, DS, FS and GS; LLDT and LTR.  Each check
// raises with the helper's return address before anything changes.
void target_i386_helper_load_seg(CPUX86State *env, int seg_reg, int selector);
void target_i386_helper_lldt(CPUX86State *env, int selector);
void target_i386_helper_ltr(CPUX86State *env, int selector);
// LAR and LSL: the rights or the limit, ZF set in cc_src (which must hold
// computed flags) on success.  VERR and VERW: ZF computed into cc_src.
target_ulong target_i386_helper_lar(CPUX86State *env, target_ulong selector);
target_ulong target_i386_helper_lsl(CPUX86State *env, target_ulong selector);
void target_i386_helper_verr(CPUX86State *env, target_ulong selector);
void target_i386_helper_verw(CPUX86State *env, target_ulong selector);
void target_i386_helper_sysenter(CPUX86State *env);
void target_i386_helper_sysexit(CPUX86State *env, int dflag);
