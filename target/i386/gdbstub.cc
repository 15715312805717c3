// Debugger access to the registers by the numbers of the core description:
// reads put the value in target order into the reply, writes go through the
// same helpers the guest's own writes use, so that hidden flags and TLB
// stay consistent with what the debugger changed.
#include "util/osdep.h"
#include "exec/cpu-common.h"
#include "hw/intc/apic.h"
#include "target/i386/cpu.h"
#include "target/i386/cpu-arch.h"
#include "target/i386/fpu-seam.h"
#include "target/i386/gdbstub.h"

enum {
    GDB_EIP = 8,
    GDB_EFLAGS = 9,
    GDB_CS = 10,
    GDB_GS = 15,
    GDB_FS_BASE = 16,
    GDB_GS_BASE = 17,
    GDB_K_GS_BASE = 18,
    GDB_CR0 = 19,
    GDB_CR2 = 20,
    GDB_CR3 = 21,
    GDB_CR4 = 22,
    GDB_CR8 = 23,
    GDB_EFER = 24,
    GDB_ST0 = 25,
    GDB_ST7 = 32,
    GDB_FCTRL = 33,
    GDB_FSTAT = 34,
    GDB_FTAG = 35,
    GDB_FOP = 40,
    GDB_XMM0 = 41,
    GDB_XMM7 = 48,
    GDB_MXCSR = 49,
};

// The debugger's segment order: CS, SS, DS, ES, FS, GS.
static const int gdb_seg_order[6] = {R_CS, R_SS, R_DS, R_ES, R_FS, R_GS};

static int put_u32(GByteArray *buf, uint32_t v)
{
    uint32_t le = GUINT32_TO_LE(v);
    g_byte_array_append(buf, reinterpret_cast<const guint8 *>(&le), 4);
    return 4;
}

static int put_u64(GByteArray *buf, uint64_t v)
{
    uint64_t le = GUINT64_TO_LE(v);
    g_byte_array_append(buf, reinterpret_cast<const guint8 *>(&le), 8);
    return 8;
}

static uint32_t get_u32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return GUINT32_FROM_LE(v);
}

static uint64_t get_u64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return GUINT64_FROM_LE(v);
}

static FPReg *gdb_st(CPUX86State *env, int n)
{
    return &env->fpregs[(env->fpstt + n - GDB_ST0) & 7];
}

int x86_cpu_gdb_read_register(CPUState *cs, GByteArray *buf, int n)
{
    X86CPU *cpu = X86_CPU(cs);
    CPUX86State *env = &cpu->env;

    if (n >= 0 && n < CPU_NB_REGS) {
        return put_u32(buf, env->regs[n]);
    }
    if (n >= GDB_ST0 && n <= GDB_ST7) {
        const floatx80 &d = gdb_st(env, n)->d;
        put_u64(buf, d.low);
        uint16_t high = GUINT16_TO_LE(d.high);
        g_byte_array_append(buf, reinterpret_cast<const guint8 *>(&high), 2);
        return 10;
    }
    if (n >= GDB_XMM0 && n <= GDB_XMM7) {
        const ZMMReg &r = env->xmm_regs[n - GDB_XMM0];
        put_u64(buf, r.ZMM_Q(0));
        put_u64(buf, r.ZMM_Q(1));
        return 16;
    }
    if (n >= GDB_CS && n <= GDB_GS) {
        return put_u32(buf, env->segs[gdb_seg_order[n - GDB_CS]].selector);
    }
    switch (n) {
    case GDB_EIP:
        return put_u32(buf, env->eip);
    case GDB_EFLAGS:
        return put_u32(buf, cpu_compute_eflags(env));
    case GDB_FS_BASE:
        return put_u32(buf, env->segs[R_FS].base);
    case GDB_GS_BASE:
        return put_u32(buf, env->segs[R_GS].base);
    case GDB_K_GS_BASE:
        return put_u32(buf, 0);
    case GDB_CR0:
        return put_u32(buf, env->cr[0]);
    case GDB_CR2:
        return put_u32(buf, env->cr[2]);
    case GDB_CR3:
        return put_u32(buf, env->cr[3]);
    case GDB_CR4:
        return put_u32(buf, env->cr[4]);
    case GDB_CR8:
        return put_u32(buf, cpu_get_apic_tpr(cpu->apic_state));
    case GDB_EFER:
        return put_u32(buf, env->efer);
    case GDB_FCTRL:
        return put_u32(buf, env->fpuc);
    case GDB_FSTAT:
        if (tcg_allowed) {
            x86_hx87_sync_sw(env);
        }
        return put_u32(buf, (env->fpus & ~0x3800) | ((env->fpstt & 7) << 11));
    case GDB_MXCSR:
        update_mxcsr_from_sse_status(env);
        return put_u32(buf, env->mxcsr);
    }
    if (n >= GDB_FTAG && n <= GDB_FOP) {
        return put_u32(buf, 0);
    }
    return 0;
}

static void x86_cpu_gdb_load_seg(X86CPU *cpu, int seg, uint32_t value)
{
    CPUX86State *env = &cpu->env;
    uint16_t selector = value & 0xffff;
    if (selector == env->segs[seg].selector) {
        return;
    }
    target_ulong base;
    unsigned int limit, flags;
    if (!(env->cr[0] & CR0_PE_MASK) || (env->eflags & VM_MASK)) {
        base = selector << 4;
        limit = 0xffff;
        flags = DESC_P_MASK | DESC_S_MASK | DESC_W_MASK | DESC_A_MASK;
        if (env->eflags & VM_MASK) {
            flags |= 3 << DESC_DPL_SHIFT;
        }
    } else if (!cpu_x86_get_descr_debug(env, selector, &base, &limit, &flags)) {
        return;
    }
    cpu_x86_load_seg_cache(env, seg, selector, base, limit, flags);
}

int x86_cpu_gdb_write_register(CPUState *cs, uint8_t *mem_buf, int n)
{
    X86CPU *cpu = X86_CPU(cs);
    CPUX86State *env = &cpu->env;

    if (n >= 0 && n < CPU_NB_REGS) {
        env->regs[n] = get_u32(mem_buf);
        return 4;
    }
    if (n >= GDB_ST0 && n <= GDB_ST7) {
        floatx80 &d = gdb_st(env, n)->d;
        d.low = get_u64(mem_buf);
        uint16_t high;
        memcpy(&high, mem_buf + 8, 2);
        d.high = GUINT16_FROM_LE(high);
        return 10;
    }
    if (n >= GDB_XMM0 && n <= GDB_XMM7) {
        ZMMReg &r = env->xmm_regs[n - GDB_XMM0];
        r.ZMM_Q(0) = get_u64(mem_buf);
        r.ZMM_Q(1) = get_u64(mem_buf + 8);
        return 16;
    }
    if (n >= GDB_CS && n <= GDB_GS) {
        x86_cpu_gdb_load_seg(cpu, gdb_seg_order[n - GDB_CS], get_u32(mem_buf));
        return 4;
    }
    uint32_t v = get_u32(mem_buf);
    switch (n) {
    case GDB_EIP:
        env->eip = v;
        return 4;
    case GDB_EFLAGS:
        // While translated code owns the flags the arithmetic ones and DF
        // live apart, as the read side assumes.
        if (cpu->eflags_in_tcg) {
            env->cc_src = v & CC_MASK;
            env->cc_op = CC_OP_EFLAGS;
            env->df = (v & DF_MASK) ? -1 : 1;
            env->eflags = v & ~(CC_MASK | DF_MASK);
        } else {
            env->eflags = v;
        }
        // TF, IOPL and VM are mirrored in the hidden flags.
        x86_update_hflags(env);
        return 4;
    case GDB_FS_BASE:
        env->segs[R_FS].base = v;
        return 4;
    case GDB_GS_BASE:
        env->segs[R_GS].base = v;
        return 4;
    case GDB_K_GS_BASE:
        return 4;
    case GDB_CR0:
        cpu_x86_update_cr0(env, v);
        return 4;
    case GDB_CR2:
        env->cr[2] = v;
        return 4;
    case GDB_CR3:
        cpu_x86_update_cr3(env, v);
        return 4;
    case GDB_CR4:
        cpu_x86_update_cr4(env, v);
        return 4;
    case GDB_CR8:
        cpu_set_apic_tpr(cpu->apic_state, v & 0xff);
        return 4;
    case GDB_EFER:
        cpu_load_efer(env, v);
        return 4;
    case GDB_FCTRL:
        env->fpuc = v & 0xffff;
        if (tcg_allowed) {
            update_fp_status(env);
        }
        return 4;
    case GDB_FSTAT:
        env->fpus = v & ~0x3800;
        env->fpstt = (v >> 11) & 7;
        if (tcg_allowed) {
            x86_hx87_flags_changed();
        }
        return 4;
    case GDB_MXCSR:
        env->mxcsr = v;
        if (tcg_allowed) {
            update_mxcsr_status(env);
        }
        return 4;
    }
    if (n >= GDB_FTAG && n <= GDB_FOP) {
        return 4;
    }
    return 0;
}

const char *x86_gdb_arch_name(CPUState *)
{
    return "i386";
}
