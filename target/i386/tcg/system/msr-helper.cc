// The model-specific register table.  The APIC base and the x2APIC range
// reach device state and take the BZL around the APIC's calls; everything
// else is the CPU's own state on its thread.
#include "util/osdep.h"
#include "exec/cpu-common.h"
#include "hw/intc/apic.h"
#include "target/i386/tcg/bzl-helper.h"
#include "target/i386/cpu-arch.h"
#include "target/i386/tcg/excp-helper.h"
#include "target/i386/tcg/system/msr-helper.h"
#include "target/i386/tcg/system/svm-helper.h"
#include "target/i386/tcg/helper-proto.h"

// Guest RDMSR and WRMSR are served from one table of index ranges, each with a reader and an
// optional writer. Both helpers run the SVM intercept check first, then take the index from ECX,
// look up its row and call the row's function with the index, so one row can serve a whole range.
// A reader or writer that returns false makes the helper raise #GP(0); a write that is merely
// ignored returns true. Values live in the CPU state or behind the APIC's calls, and the table
// itself is constant.
#define SVM_EXIT_MSR 0x07c
#define CPUID_MTRR (1U << 12)
#define CPUID_EXT2_NX (1U << 20)
#define CPUID_EXT2_FFXSR (1U << 25)
#define MSR_EFER_SCE (1 << 0)
#define MSR_EFER_LME (1 << 8)
#define MSR_EFER_NXE (1 << 11)
#define MSR_EFER_FFXSR (1 << 14)

namespace
{

X86CPU *cpu_of(CPUX86State *env)
{
    return env_archcpu(env);
}

bool read_apic_base(CPUX86State *env, uint32_t, uint64_t *v)
{
    DeviceState *apic = cpu_of(env)->apic_state;
    *v = apic ? cpu_get_apic_base(apic) : 0x100;
    return true;
}

// Refuses a value with any of bits 0-7, bit 9 or bits 32-63 set, before the APIC is touched. For
// example 0xfee00900 passes the mask, while 0xfee00a00 has bit 9 set and ends in #GP. A negative
// result from the APIC's own setter is refused the same way.
bool write_apic_base(CPUX86State *env, uint32_t, uint64_t value)
{
    if (value & 0xffffffff000002ffULL) {
        return false;
    }
    DeviceState *apic = cpu_of(env)->apic_state;
    // The APIC's main-loop paths run under the BZL; so must this change.
    return with_bzl([&] { return cpu_set_apic_base(apic, value); }) >= 0;
}

// The x2APIC registers; #GP unless the APIC is in x2APIC mode.
bool read_x2apic(CPUX86State *env, uint32_t index, uint64_t *v)
{
    DeviceState *apic = cpu_of(env)->apic_state;
    // The APIC takes a register number, not an MSR index: 0x802 becomes register 2. A negative
    // result becomes false, and so #GP in the caller.
    return with_bzl([&] { return apic_msr_read(apic, int(index - 0x800), v); }) >= 0;
}

bool write_x2apic(CPUX86State *env, uint32_t index, uint64_t v)
{
    DeviceState *apic = cpu_of(env)->apic_state;
    return with_bzl([&] { return apic_msr_write(apic, int(index - 0x800), v); }) >= 0;
}

// Maps the three separate index ranges onto consecutive slots: 0x250 is slot 0, 0x258 and 0x259
// are slots 1 and 2, and 0x268 to 0x26f are slots 3 to 10. There is no range check, so call it
// only with indexes from those table rows; any other would point outside the intended slots.
uint64_t *mtrr_fixed_slot(CPUX86State *env, uint32_t index)
{
    if (index == 0x250) {
        return &env->mtrr_fixed[0];
    }
    if (index == 0x258 || index == 0x259) {
        return &env->mtrr_fixed[index - 0x257];
    }
    return &env->mtrr_fixed[index - 0x265];
}

// A reader of the value EXPR (of ENV and the index I).
#define READS(EXPR)                                                                                \
    [](CPUX86State *env, uint32_t i, uint64_t *v) {                                                \
        (void)env;                                                                                 \
        (void)i;                                                                                   \
        *v = (EXPR);                                                                               \
        return true;                                                                               \
    }

// A row whose register is one plain field of the CPU state. The writer stores all 64 bits
// unchecked and never refuses, so a register with reserved bits or side effects needs a
// hand-written row. FIELD is pasted into the lambdas because a function pointer cannot carry a
// capture.
#define FIELD_ROW(IDX, NAME, FIELD)                                                                \
    {                                                                                              \
        IDX, IDX, NAME, READS(env->FIELD), [](CPUX86State *env, uint32_t, uint64_t v) {            \
            env->FIELD = v;                                                                        \
            return true;                                                                           \
        }                                                                                          \
    }

} // namespace

// Four entries per bank, with the bank count taken from the low bits of mcg_cap. A low byte of 10
// gives 40 entries; bits 6 and up of mcg_cap are shifted past the mask and do not count.
uint64_t mce_bank_count(const CPUX86State *env)
{
    return (4 * env->mcg_cap) & 0xff;
}

// Builds the mask from the CPU's feature words, one EFER bit per feature. With only SYSCALL and NX
// present the result is 0x801. Bits outside these five, LMA among them, can never be changed
// through the mask.
uint64_t efer_writable(const CPUX86State *env)
{
    uint64_t edx = env->features[FEAT_8000_0001_EDX];
    uint64_t mask = 0;
    if (edx & CPUID_EXT2_SYSCALL) {
        mask |= MSR_EFER_SCE;
    }
    if (edx & CPUID_EXT2_LM) {
        mask |= MSR_EFER_LME;
    }
    if (edx & CPUID_EXT2_NX) {
        mask |= MSR_EFER_NXE;
    }
    if (env->features[FEAT_8000_0001_ECX] & CPUID_EXT3_SVM) {
        mask |= MSR_EFER_SVME;
    }
    if (edx & CPUID_EXT2_FFXSR) {
        mask |= MSR_EFER_FFXSR;
    }
    return mask;
}

// The ranges do not overlap, so the order of rows does not affect a lookup; a new row must keep it
// that way.
const X86MsrRow x86_msr_table[] = {
    {0x1b, 0x1b, "IA32_APIC_BASE", read_apic_base, write_apic_base},
    {0x34, 0x34, "SMI_COUNT", READS(env->msr_smi_count), nullptr},
    {0x35, 0x35, "CORE_THREAD_COUNT", READS(cpu_x86_get_msr_core_thread_count(cpu_of(env))),
     nullptr},
    {0x8b, 0x8b, "IA32_BIOS_SIGN_ID", READS(cpu_of(env)->ucode_rev), nullptr},
    {0xfe, 0xfe, "IA32_MTRRCAP", READS((env->features[FEAT_1_EDX] & CPUID_MTRR) ? 0x508 : 0),
     nullptr},
    {0x174, 0x174, "IA32_SYSENTER_CS", READS(env->sysenter_cs),
     [](CPUX86State *env, uint32_t, uint64_t v) {
         // Only the low 16 bits are kept: writing 0x12340008 stores 0x0008 and raises nothing.
         env->sysenter_cs = uint32_t(v) & 0xffff;
         return true;
     }},
    {0x175, 0x175, "IA32_SYSENTER_ESP", READS(env->sysenter_esp),
     [](CPUX86State *env, uint32_t, uint64_t v) {
         env->sysenter_esp = uint32_t(v);
         return true;
     }},
    {0x176, 0x176, "IA32_SYSENTER_EIP", READS(env->sysenter_eip),
     [](CPUX86State *env, uint32_t, uint64_t v) {
         env->sysenter_eip = uint32_t(v);
         return true;
     }},
    {0x179, 0x179, "IA32_MCG_CAP", READS(env->mcg_cap), nullptr},
    FIELD_ROW(0x17a, "IA32_MCG_STATUS", mcg_status),
    {0x17b, 0x17b, "IA32_MCG_CTL", READS((env->mcg_cap & MCG_CTL_P) ? env->mcg_ctl : 0),
     [](CPUX86State *env, uint32_t, uint64_t v) {
         // Any value but all zeros or all ones is dropped without a fault, as is every write when
         // mcg_cap lacks MCG_CTL_P.
         if ((env->mcg_cap & MCG_CTL_P) && (v == 0 || v == ~uint64_t(0))) {
             env->mcg_ctl = v;
         }
         return true;
     }},
    {0x198, 0x198, "IA32_PERF_STATUS", READS((uint64_t(0x400) << 32) | 1000), nullptr},
    FIELD_ROW(0x1a0, "IA32_MISC_ENABLE", msr_ia32_misc_enable),
    {0x200, 0x20f, "IA32_MTRR_PHYSBASE/MASK",
     READS((i & 1) ? env->mtrr_var[(i - 0x200) / 2].mask : env->mtrr_var[(i - 0x200) / 2].base),
     [](CPUX86State *env, uint32_t i, uint64_t v) {
         // Even indexes are bases and odd ones masks, in pairs: 0x203 gives entry 1's mask, and
         // 0x20f entry 7's.
         MTRRVar &m = env->mtrr_var[(i - 0x200) / 2];
         ((i & 1) ? m.mask : m.base) = v;
         return true;
     }},
    {0x250, 0x250, "IA32_MTRR_FIX64K_00000", READS(*mtrr_fixed_slot(env, i)),
     [](CPUX86State *env, uint32_t i, uint64_t v) {
         *mtrr_fixed_slot(env, i) = v;
         return true;
     }},
    {0x258, 0x259, "IA32_MTRR_FIX16K", READS(*mtrr_fixed_slot(env, i)),
     [](CPUX86State *env, uint32_t i, uint64_t v) {
         *mtrr_fixed_slot(env, i) = v;
         return true;
     }},
    {0x268, 0x26f, "IA32_MTRR_FIX4K", READS(*mtrr_fixed_slot(env, i)),
     [](CPUX86State *env, uint32_t i, uint64_t v) {
         *mtrr_fixed_slot(env, i) = v;
         return true;
     }},
    FIELD_ROW(0x277, "IA32_PAT", pat),
    FIELD_ROW(0x2ff, "IA32_MTRR_DEF_TYPE", mtrr_deftype),
    {0x400, 0x4ff, "IA32_MCi",
     READS(i - 0x400 < mce_bank_count(env) ? env->mce_banks[i - 0x400] : 0),
     [](CPUX86State *env, uint32_t i, uint64_t v) {
         uint32_t off = i - 0x400;
         // Entries past the CPU's banks read 0 and swallow writes instead of raising #GP.
         if (off >= mce_bank_count(env)) {
             return true;
         }
         // A bank's CTL takes only all zeros or all ones.
         if (off % 4 == 0 && v != 0 && v != ~uint64_t(0)) {
             return true;
         }
         env->mce_banks[off] = v;
         return true;
     }},
    {0x6e1, 0x6e1, "IA32_PKRS", READS(env->pkrs),
     [](CPUX86State *env, uint32_t, uint64_t v) {
         if (v >> 32) {
             return false;
         }
         env->pkrs = uint32_t(v);
         // Flushing after the store means that any later refill runs with the new value in place.
         tlb_flush(env_cpu(env));
         return true;
     }},
    {0x800, 0x8ff, "x2APIC", read_x2apic, write_x2apic},
    {0xd90, 0xd90, "IA32_BNDCFGS", READS(env->msr_bndcfgs),
     [](CPUX86State *env, uint32_t, uint64_t v) {
         env->msr_bndcfgs = v;
         // Must follow the store: the call gets only env, so it can see the new value nowhere
         // else.
         cpu_sync_bndcs_hflags(env);
         return true;
     }},
    {0xc0000080, 0xc0000080, "EFER", READS(env->efer),
     [](CPUX86State *env, uint32_t, uint64_t v) {
         uint64_t mask = efer_writable(env);
         // Bits outside the mask keep their old value and raise no #GP. With efer 0x800, mask 0x1
         // and v 0x101, the result is 0x801: bit 0 is taken and bit 8 dropped.
         cpu_load_efer(env, (env->efer & ~mask) | (v & mask));
         return true;
     }},
    FIELD_ROW(0xc0000081, "STAR", star),
    // TSC_AUX is for RDTSCP and RDPID; RDMSR does not show it.
    {0xc0000103, 0xc0000103, "TSC_AUX", READS(0),
     [](CPUX86State *env, uint32_t, uint64_t v) {
         env->tsc_aux = v;
         return true;
     }},
    {0xc0010117, 0xc0010117, "VM_HSAVE_PA", READS(env->vm_hsave),
     [](CPUX86State *env, uint32_t, uint64_t v) {
         uint32_t bits = cpu_of(env)->phys_bits;
         // The address must be 4 KiB aligned and fit the physical width: with 36 bits,
         // 0x1000000000 is refused. Testing bits < 64 first avoids a shift by the full width,
         // which C++ leaves undefined.
         if ((v & 0xfff) || (bits < 64 && (v >> bits))) {
             return false;
         }
         env->vm_hsave = v;
         return true;
     }},
};

// The header declares the array without a bound, so its length can be computed only here, where
// the initializer is visible.
const size_t x86_msr_table_size = ARRAY_SIZE(x86_msr_table);

// Linear scan with both ends of a range inclusive. Null means no row matches, which the callers
// treat as a register that reads 0 and ignores writes, not as a fault.
const X86MsrRow *x86_msr_lookup(uint32_t index)
{
    for (const X86MsrRow &row : x86_msr_table) {
        if (index >= row.first && index <= row.last) {
            return &row;
        }
    }
    return nullptr;
}

void target_i386_helper_rdmsr(CPUX86State *env)
{
    // Taken in the helper itself, since GETPC yields the return address of the function it is used
    // in; the intercept check and the #GP both need it.
    uintptr_t ra = GETPC();
    cpu_svm_check_intercept_param(env, SVM_EXIT_MSR, 0, ra);
    uint32_t index = env->regs[R_ECX];
    uint64_t val = 0;
    const X86MsrRow *row = x86_msr_lookup(index);
    // With no row, val keeps its initial 0. A refusal raises before EAX and EDX are written, so
    // the guest's registers stay as they were.
    if (row && !row->read(env, index, &val)) {
        raise_exception_err_ra(env, EXCP0D_GPF, 0, ra);
    }
    // IA32_PERF_STATUS, for example, returns 1000 in EAX and 0x400 in EDX.
    env->regs[R_EAX] = uint32_t(val);
    env->regs[R_EDX] = uint32_t(val >> 32);
}

void target_i386_helper_wrmsr(CPUX86State *env)
{
    uintptr_t ra = GETPC();
    cpu_svm_check_intercept_param(env, SVM_EXIT_MSR, 1, ra);
    uint32_t index = env->regs[R_ECX];
    // EDX is widened before the shift so that its bits land in the high half instead of being
    // lost.
    uint64_t val = (uint64_t(env->regs[R_EDX]) << 32) | env->regs[R_EAX];
    const X86MsrRow *row = x86_msr_lookup(index);
    // Only a writer that returns false faults; a missing row or a null writer drops the value
    // silently.
    if (row && row->write && !row->write(env, index, val)) {
        raise_exception_err_ra(env, EXCP0D_GPF, 0, ra);
    }
}
