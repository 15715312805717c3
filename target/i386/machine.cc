// The x86 CPU on the device-state stream: the "cpu" description with its
// fixed rows and optional subsections, the steps that fold the CPU's
// working state into the stream-only fields before a save, and those that
// rebuild it after a load.  A stream is outside input: the loaded control
// registers, EFER, XCR0 and the machine-check bank count are checked
// against what the guest itself could have set, and the hidden flags are
// derived from the loaded state rather than taken from the stream.
#include "util/osdep.h"
#include "migration/vmstate.h"
#include "exec/cpu-common.h"
#include "hw/core/cpu.h"
#include "target/i386/cpu.h"
#include "target/i386/cpu-arch.h"
#include "target/i386/cpu-glue.h"
#include "target/i386/fpu-seam.h"
#include "target/i386/machine.h"
#include "target/i386/mxcsr-xcr0.h"
#include "target/i386/tcg/bpt-helper.h"
#include "target/i386/tcg/misc-helper.h"
#include "target/i386/tcg/system/msr-helper.h"
#include "util/error-report.h"

namespace
{

// Vector numbers as exception_nr holds them. cpu_pre_save needs just these two, because a debug
// exception's payload belongs in DR6 and a page fault's in CR2.
constexpr int kExcpDebug = 1;
constexpr int kExcpPageFault = 14;
constexpr uint32_t kHypervRuntimeFeature = 1u << 6;
constexpr uint64_t kReenlightenmentEnable = 1ull << 16;

// The opaque pointer is the X86CPU itself, as the field offsets below are taken from X86CPU; env
// is a member of it, so casting opaque straight to CPUX86State would be wrong.
CPUX86State *env_of(void *opaque)
{
    return &static_cast<X86CPU *>(opaque)->env;
}

// Here n counts 64-bit words, not bytes, and n = 0 gives false. The subsection conditions use it
// to leave out register banks that are entirely zero.
bool any_set(const uint64_t *v, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (v[i]) {
            return true;
        }
    }
    return false;
}

// ---- Nested descriptions -------------------------------------------------------

// One x87 register as its 64-bit mantissa and its sign and exponent.
struct FPRegTmp {
    // VMSTATE_WITH_TMP points this at the register being transferred before it runs the nested
    // description, and expects it to be the first member. The temporary lives for one register
    // only, so nothing may keep a pointer to it.
    FPReg *parent;
    uint64_t tmp_mant;
    uint16_t tmp_exp;
};

// Runs before the temporary's rows are written, so the two rows carry the register's current
// halves. For the value 1.0 these are mantissa 0x8000000000000000 and exponent word 0x3fff.
int fpreg_pre_save(void *opaque)
{
    auto *t = static_cast<FPRegTmp *>(opaque);
    t->tmp_mant = t->parent->d.low;
    t->tmp_exp = t->parent->d.high;
    return 0;
}

// Runs once both rows have been read and puts the halves back through parent. Without it the
// loaded value would vanish with the temporary.
int fpreg_post_load(void *opaque, int)
{
    auto *t = static_cast<FPRegTmp *>(opaque);
    t->parent->d.low = t->tmp_mant;
    t->parent->d.high = t->tmp_exp;
    return 0;
}

// Its rows are offsets into FPRegTmp, not FPReg, so it works only through VMSTATE_WITH_TMP in
// vmstate_fpreg.
const VMStateDescription vmstate_fpreg_tmp = {
    .name = "fpreg_tmp",
    .post_load = fpreg_post_load,
    .pre_save = fpreg_pre_save,
    .fields =
        (const VMStateField[]){
            VMSTATE_UINT64(tmp_mant, FPRegTmp),
            VMSTATE_UINT16(tmp_exp, FPRegTmp),
            VMSTATE_END_OF_LIST(),
        },
};

// Going through a temporary fixes the stream layout at 64 plus 16 bits, whatever the in-memory
// layout of FPReg is.
const VMStateDescription vmstate_fpreg = {
    .name = "fpreg",
    .fields =
        (const VMStateField[]){
            VMSTATE_WITH_TMP(FPReg, FPRegTmp, vmstate_fpreg_tmp),
            VMSTATE_END_OF_LIST(),
        },
};

// Shared by the six segment registers, LDT, TR, GDT and IDT. The flags row matters beyond the
// segment itself: cpu_post_load takes the privilege level from the DPL bits in the flags of SS.
const VMStateDescription vmstate_segment = {
    .name = "segment",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields =
        (const VMStateField[]){
            VMSTATE_UINT32(selector, SegmentCache),
            VMSTATE_UINT32(base, SegmentCache),
            VMSTATE_UINT32(limit, SegmentCache),
            VMSTATE_UINT32(flags, SegmentCache),
            VMSTATE_END_OF_LIST(),
        },
};

// Quadwords FIRST.. of a vector register, one description per slice.
#define ZMM_SLICE(name_, ...)                                                                      \
    const VMStateDescription vmstate_##name_ = {                                                   \
        .name = #name_,                                                                            \
        .version_id = 1,                                                                           \
        .minimum_version_id = 1,                                                                   \
        .fields = (const VMStateField[]){__VA_ARGS__, VMSTATE_END_OF_LIST()},                      \
    }

// Three slices cover one ZMMReg: bits 0-127 here, 128-255 in ymmh_reg and 256-511 in zmmh_reg.
// Each is applied to the same env.xmm_regs array and touches only its own quadwords, so loading
// one slice leaves the others as they are.
ZMM_SLICE(xmm_reg, VMSTATE_UINT64(ZMM_Q(0), ZMMReg), VMSTATE_UINT64(ZMM_Q(1), ZMMReg));
// Used by the rows that exist from version 12 on; a version 11 stream leaves quadwords 2 and 3
// untouched.
ZMM_SLICE(ymmh_reg, VMSTATE_UINT64(ZMM_Q(2), ZMMReg), VMSTATE_UINT64(ZMM_Q(3), ZMMReg));
// Sent by the avx512 subsection only, so a CPU with clear upper halves doesn't spend 32 bytes per
// register on them.
ZMM_SLICE(zmmh_reg, VMSTATE_UINT64(ZMM_Q(4), ZMMReg), VMSTATE_UINT64(ZMM_Q(5), ZMMReg),
          VMSTATE_UINT64(ZMM_Q(6), ZMMReg), VMSTATE_UINT64(ZMM_Q(7), ZMMReg));

// Base and mask are carried raw, and cpu_post_load does not check them.
const VMStateDescription vmstate_mtrr_var = {
    .name = "mtrr_var",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields =
        (const VMStateField[]){
            VMSTATE_UINT64(base, MTRRVar),
            VMSTATE_UINT64(mask, MTRRVar),
            VMSTATE_END_OF_LIST(),
        },
};

const VMStateDescription vmstate_bnd_regs = {
    .name = "bnd_regs",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields =
        (const VMStateField[]){
            VMSTATE_UINT64(lb, BNDReg),
            VMSTATE_UINT64(ub, BNDReg),
            VMSTATE_END_OF_LIST(),
        },
};

// One branch record; the arch_lbr subsection sends all MAX_LBR_RECORDS of them, whatever depth
// msr_lbr_depth holds.
const VMStateDescription vmstate_lbr_records_var = {
    .name = "lbr_records_var",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields =
        (const VMStateField[]){
            VMSTATE_UINT64(from, LBRRecord),
            VMSTATE_UINT64(to, LBRRecord),
            VMSTATE_UINT64(info, LBRRecord),
            VMSTATE_END_OF_LIST(),
        },
};

// ---- Subsections ---------------------------------------------------------------

// One subsection "cpu/NAME_": written when COND_ (over cpu and env) holds.
#define CPU_SUBSECTION_FULL(name_, post_load_, subsections_, cond_, ...)                           \
    bool name_##_needed(void *opaque)                                                              \
    {                                                                                              \
        X86CPU *cpu = static_cast<X86CPU *>(opaque);                                               \
        CPUX86State *env = &cpu->env;                                                              \
        (void)cpu;                                                                                 \
        (void)env;                                                                                 \
        return (cond_);                                                                            \
    }                                                                                              \
    const VMStateDescription vmstate_##name_ = {                                                   \
        .name = "cpu/" #name_,                                                                     \
        .version_id = 1,                                                                           \
        .minimum_version_id = 1,                                                                   \
        .post_load = (post_load_),                                                                 \
        .needed = name_##_needed,                                                                  \
        .fields = (const VMStateField[]){__VA_ARGS__, VMSTATE_END_OF_LIST()},                      \
        .subsections = (subsections_),                                                             \
    }
// The plain form, with neither a load step nor nested subsections. The condition is evaluated with
// cpu and env in scope, after cpu_pre_save has already changed env.
#define CPU_SUBSECTION(name_, cond_, ...)                                                          \
    CPU_SUBSECTION_FULL(name_, nullptr, nullptr, cond_, __VA_ARGS__)

// Shorthands for rows inside env; the number in the name is the width on the stream, so changing
// one changes the format.
#define U64(f_) VMSTATE_UINT64(env.f_, X86CPU)
#define U32(f_) VMSTATE_UINT32(env.f_, X86CPU)
#define U16(f_) VMSTATE_UINT16(env.f_, X86CPU)
#define U8(f_) VMSTATE_UINT8(env.f_, X86CPU)
#define U64_ARRAY(f_, n_) VMSTATE_UINT64_ARRAY(env.f_, X86CPU, n_)

// The bit is taken as 64 bits wide and the result is turned into a bool, so a bit in the upper
// half of a feature word would not be cut off.
bool feature(const CPUX86State *env, FeatureWord w, uint64_t bit)
{
    return env->features[w] & bit;
}

// Loading writes the SynIC registers straight into env, past the path of a guest MSR write, so the
// update has to be requested here. If the subsection is absent, this step does not run.
int hyperv_synic_post_load(void *opaque, int)
{
    hyperv_x86_synic_update(static_cast<X86CPU *>(opaque));
    return 0;
}

int hyperv_reenlightenment_post_load(void *opaque, int)
{
    CPUX86State *env = env_of(opaque);
    // Bit 16 of the control register is the enable bit. With it set and no user-given TSC
    // frequency the load fails; with it clear, or with a frequency such as 2400000 kHz given, the
    // load goes on.
    if ((env->msr_hv_reenlightenment_control & kReenlightenmentEnable) && !env->user_tsc_khz) {
        error_report("Guest enabled re-enlightenment notifications, "
                     "'tsc-frequency=' has to be specified");
        return -EINVAL;
    }
    return 0;
}

int pdptrs_post_load(void *opaque, int)
{
    // The flag has no row of its own. The subsection is written only while the flag is set, so its
    // arrival is what tells the destination that the four PDPTRs are valid.
    env_of(opaque)->pdptrs_valid = true;
    return 0;
}

// Only an exception pending while the CPU runs a nested guest travels this way. Outside a nested
// guest, cpu_pre_save has already turned pending into injected, so this condition is false by the
// time it is tested.
CPU_SUBSECTION(exception_info, env->exception_pending && (env->hflags & HF_GUEST_MASK),
               U8(exception_pending), U8(exception_injected), U8(exception_has_payload),
               U64(exception_payload));
// An exception_nr of -1 means there is no exception. Both the number and has_error_code are fixed
// rows, so the destination knows from them whether an error code belongs to the exception.
CPU_SUBSECTION(error_code, env->exception_nr != -1 && env->has_error_code,
               VMSTATE_INT32(env.error_code, X86CPU));
// Leaving a subsection out keeps the destination's own value. The value each condition treats as
// uninteresting must therefore be the one a fresh CPU starts with, or a skipped field would differ
// after the load.
CPU_SUBSECTION(async_pf_msr, env->async_pf_en_msr != 0, U64(async_pf_en_msr));
CPU_SUBSECTION(async_pf_int_msr, env->async_pf_int_msr != 0, U64(async_pf_int_msr));
CPU_SUBSECTION(async_pv_eoi_msr, env->pv_eoi_en_msr != 0, U64(pv_eoi_en_msr));
CPU_SUBSECTION(steal_time_msr, env->steal_time_msr != 0, U64(steal_time_msr));
// Compared with 1 rather than 0: a guest that has cleared this register must have the zero sent,
// while the value 1 is left out.
CPU_SUBSECTION(poll_control_msr, env->poll_control_msr != 1, U64(poll_control_msr));
// One non-zero value sends all three, so the opcode, instruction pointer and data pointer stay
// together as a set.
CPU_SUBSECTION(fpop_ip_dp, env->fpop || env->fpip || env->fpdp, U16(fpop), U64(fpip), U64(fpdp));
CPU_SUBSECTION(msr_tsc_adjust, env->tsc_adjust != 0, U64(tsc_adjust));
CPU_SUBSECTION(msr_tscdeadline, env->tsc_deadline != 0, U64(tsc_deadline));
CPU_SUBSECTION(msr_ia32_misc_enable, env->msr_ia32_misc_enable != 1, U64(msr_ia32_misc_enable));
CPU_SUBSECTION(msr_ia32_feature_control, env->msr_ia32_feature_control != 0,
               U64(msr_ia32_feature_control));
// A single non-zero counter or control sends the whole block. Both arrays are sent at their
// maximum size, so the layout does not depend on how many counters this CPU reports.
CPU_SUBSECTION(msr_architectural_pmu,
               env->msr_fixed_ctr_ctrl || env->msr_global_ctrl || env->msr_global_status ||
                   env->msr_global_ovf_ctrl ||
                   any_set(env->msr_fixed_counters, MAX_FIXED_COUNTERS) ||
                   any_set(env->msr_gp_counters, MAX_GP_COUNTERS) ||
                   any_set(env->msr_gp_evtsel, MAX_GP_COUNTERS),
               U64(msr_fixed_ctr_ctrl), U64(msr_global_ctrl), U64(msr_global_status),
               U64(msr_global_ovf_ctrl), U64_ARRAY(msr_fixed_counters, MAX_FIXED_COUNTERS),
               U64_ARRAY(msr_gp_counters, MAX_GP_COUNTERS),
               U64_ARRAY(msr_gp_evtsel, MAX_GP_COUNTERS));
// The scan reads the four registers as 2 * 4 = 8 consecutive quadwords starting at the first lower
// bound. That depends on BNDReg being exactly lb followed by ub; a new member there would make the
// scan miss the last bounds.
CPU_SUBSECTION(mpx,
               any_set(&env->bnd_regs[0].lb, 2 * 4) || env->bndcs_regs.cfgu ||
                   env->bndcs_regs.sts || env->msr_bndcfgs,
               VMSTATE_STRUCT_ARRAY(env.bnd_regs, X86CPU, 4, 1, vmstate_bnd_regs, BNDReg),
               U64(bndcs_regs.cfgu), U64(bndcs_regs.sts), U64(msr_bndcfgs));
// The guest OS id is sent with the hypercall register, and either one being non-zero is enough.
CPU_SUBSECTION(msr_hyperv_hypercall, env->msr_hv_hypercall || env->msr_hv_guest_os_id,
               U64(msr_hv_guest_os_id), U64(msr_hv_hypercall));
CPU_SUBSECTION(msr_hyperv_vapic, env->msr_hv_vapic != 0, U64(msr_hv_vapic));
CPU_SUBSECTION(msr_hyperv_time, env->msr_hv_tsc != 0, U64(msr_hv_tsc));
CPU_SUBSECTION(msr_hyperv_crash, any_set(env->msr_hv_crash_params, HV_CRASH_PARAMS),
               U64_ARRAY(msr_hv_crash_params, HV_CRASH_PARAMS));
// Needs the feature bit as well as a non-zero value, so a CPU configured without the runtime
// register never puts this subsection on the stream.
CPU_SUBSECTION(msr_hyperv_runtime,
               (cpu->hyperv_features & kHypervRuntimeFeature) && env->msr_hv_runtime,
               U64(msr_hv_runtime));
// Carries a load step of its own, since restoring these registers in env alone does not bring the
// SynIC up to date.
CPU_SUBSECTION_FULL(msr_hyperv_synic, hyperv_synic_post_load, nullptr,
                    env->msr_hv_synic_control || env->msr_hv_synic_evt_page ||
                        env->msr_hv_synic_msg_page ||
                        any_set(env->msr_hv_synic_sint, HV_SINT_COUNT),
                    U64(msr_hv_synic_control), U64(msr_hv_synic_evt_page),
                    U64(msr_hv_synic_msg_page), U64_ARRAY(msr_hv_synic_sint, HV_SINT_COUNT));
CPU_SUBSECTION(msr_hyperv_stimer,
               any_set(env->msr_hv_stimer_config, HV_STIMER_COUNT) ||
                   any_set(env->msr_hv_stimer_count, HV_STIMER_COUNT),
               U64_ARRAY(msr_hv_stimer_config, HV_STIMER_COUNT),
               U64_ARRAY(msr_hv_stimer_count, HV_STIMER_COUNT));
// Its load step can refuse the stream; any of the three registers being non-zero is enough to have
// it run on the destination.
CPU_SUBSECTION_FULL(msr_hyperv_reenlightenment, hyperv_reenlightenment_post_load, nullptr,
                    env->msr_hv_reenlightenment_control || env->msr_hv_tsc_emulation_control ||
                        env->msr_hv_tsc_emulation_status,
                    U64(msr_hv_reenlightenment_control), U64(msr_hv_tsc_emulation_control),
                    U64(msr_hv_tsc_emulation_status));

// Looks for state that no other row carries: the opmask registers and quadwords 4 to 7 of each
// vector register. A guest that uses only the lower 256 bits gets false, as those travel in the
// fixed rows.
bool avx512_in_use(const CPUX86State *env)
{
    if (any_set(env->opmask_regs, 8)) {
        return true;
    }
    for (const ZMMReg &r : env->xmm_regs) {
        if (any_set(&r.ZMM_Q(4), 4)) {
            return true;
        }
    }
    return false;
}

CPU_SUBSECTION(avx512, avx512_in_use(env), U64_ARRAY(opmask_regs, 8),
               VMSTATE_STRUCT_ARRAY(env.xmm_regs, X86CPU, CPU_NB_REGS, 0, vmstate_zmmh_reg,
                                    ZMMReg));
CPU_SUBSECTION(xss, env->xss != 0, U64(xss));
CPU_SUBSECTION(umwait, env->umwait != 0, U32(umwait));
// Zero stands for an unknown frequency and is not sent. A value that is sent is compared with the
// user's setting in cpu_post_load.
CPU_SUBSECTION(tsc_khz, env->tsc_khz != 0, VMSTATE_INT64(env.tsc_khz, X86CPU));
// Sent only if the CPU's migrate_smi_count setting allows it, so a count can be non-zero and still
// stay behind.
CPU_SUBSECTION(msr_smi_count, cpu->migrate_smi_count && env->msr_smi_count, U64(msr_smi_count));
CPU_SUBSECTION(pkru, env->pkru != 0, U32(pkru));
CPU_SUBSECTION(pkrs, env->pkrs != 0, U32(pkrs));
CPU_SUBSECTION(spec_ctrl, env->spec_ctrl != 0, U64(spec_ctrl));
// Depends on the CPU model, not on the value: with the feature present the register is sent even
// when it is zero, so the destination need not share a default.
CPU_SUBSECTION(amd_tsc_scale_msr, feature(env, FEAT_SVM, 1u << 4), U64(amd_tsc_scale_msr));
CPU_SUBSECTION(mcg_ext_ctl, cpu->enable_lmce && env->mcg_ext_ctl, U64(mcg_ext_ctl));
CPU_SUBSECTION(intel_pt,
               env->msr_rtit_ctrl || env->msr_rtit_status || env->msr_rtit_output_base ||
                   env->msr_rtit_output_mask || env->msr_rtit_cr3_match ||
                   any_set(env->msr_rtit_addrs, MAX_RTIT_ADDRS),
               U64(msr_rtit_ctrl), U64(msr_rtit_status), U64(msr_rtit_output_base),
               U64(msr_rtit_output_mask), U64(msr_rtit_cr3_match),
               U64_ARRAY(msr_rtit_addrs, MAX_RTIT_ADDRS));
CPU_SUBSECTION(virt_ssbd, env->virt_ssbd != 0, U64(virt_ssbd));
// The nested page-table root and its paging mode matter only while nested paging is active, which
// hflags2 records; hflags2 itself is a fixed row.
CPU_SUBSECTION(svn_npt, (env->hflags2 & HF2_NPT_MASK) != 0, U64(nested_cr3), U32(nested_pg_mode));
CPU_SUBSECTION(svm_guest, tcg_allowed && env->int_ctl != 0, U32(int_ctl));
// EFER is absent from the fixed rows. Subsections are loaded before cpu_post_load runs, so the
// value is in place when check_loaded_registers tests it and x86_update_hflags derives flags from
// it.
CPU_SUBSECTION(efer32, env->efer != 0, U64(efer));
CPU_SUBSECTION(msr_tsx_ctrl, feature(env, FEAT_ARCH_CAPABILITIES, 1u << 7), U32(tsx_ctrl));
CPU_SUBSECTION(intel_sgx, feature(env, FEAT_7_0_ECX, 1u << 30),
               U64_ARRAY(msr_ia32_sgxlepubkeyhash, 4));
// The load step sets pdptrs_valid, which the condition tests on the saving side.
CPU_SUBSECTION_FULL(pdptrs, pdptrs_post_load, nullptr, env->pdptrs_valid, U64_ARRAY(pdptrs, 4));
CPU_SUBSECTION(msr_xfd, feature(env, FEAT_XSAVE, 1u << 4), U64(msr_xfd), U64(msr_xfd_err));
CPU_SUBSECTION(msr_hwcr, env->msr_hwcr != 0, U64(msr_hwcr));
CPU_SUBSECTION(arch_lbr, feature(env, FEAT_7_0_EDX, 1u << 19), U64(msr_lbr_ctl), U64(msr_lbr_depth),
               VMSTATE_STRUCT_ARRAY(env.lbr_records, X86CPU, MAX_LBR_RECORDS, 1,
                                    vmstate_lbr_records_var, LBRRecord));
CPU_SUBSECTION(triple_fault, env->triple_fault_pending != 0, U8(triple_fault_pending));
CPU_SUBSECTION(msr_pl0_ssp, env->pl0_ssp != 0, U64(pl0_ssp));
// Nested under cet, not listed in cpu_subsections, so it is considered only when cpu/cet is itself
// written.
CPU_SUBSECTION(cet_shstk, feature(env, FEAT_7_0_ECX, 1u << 7), U64(pl1_ssp), U64(pl2_ssp),
               U64(pl3_ssp), U64(guest_ssp));

const VMStateDescription *const cet_subsections[] = {&vmstate_cet_shstk, nullptr};

// Either feature bit is enough for u_cet and s_cet. A CPU with only the FEAT_7_0_EDX bit sends
// those two and no shadow-stack pointers, because cet_shstk tests the FEAT_7_0_ECX bit on its own.
CPU_SUBSECTION_FULL(cet, nullptr, cet_subsections,
                    feature(env, FEAT_7_0_ECX, 1u << 7) || feature(env, FEAT_7_0_EDX, 1u << 20),
                    U64(u_cet), U64(s_cet));

// A subsection that is defined above but missing here is neither written nor accepted. The list
// order is the order on the stream, and the final nullptr ends the walk.
const VMStateDescription *const cpu_subsections[] = {
    &vmstate_exception_info,
    &vmstate_error_code,
    &vmstate_async_pf_msr,
    &vmstate_async_pf_int_msr,
    &vmstate_async_pv_eoi_msr,
    &vmstate_steal_time_msr,
    &vmstate_poll_control_msr,
    &vmstate_fpop_ip_dp,
    &vmstate_msr_tsc_adjust,
    &vmstate_msr_tscdeadline,
    &vmstate_msr_ia32_misc_enable,
    &vmstate_msr_ia32_feature_control,
    &vmstate_msr_architectural_pmu,
    &vmstate_mpx,
    &vmstate_msr_hyperv_hypercall,
    &vmstate_msr_hyperv_vapic,
    &vmstate_msr_hyperv_time,
    &vmstate_msr_hyperv_crash,
    &vmstate_msr_hyperv_runtime,
    &vmstate_msr_hyperv_synic,
    &vmstate_msr_hyperv_stimer,
    &vmstate_msr_hyperv_reenlightenment,
    &vmstate_avx512,
    &vmstate_xss,
    &vmstate_umwait,
    &vmstate_tsc_khz,
    &vmstate_msr_smi_count,
    &vmstate_pkru,
    &vmstate_pkrs,
    &vmstate_spec_ctrl,
    &vmstate_amd_tsc_scale_msr,
    &vmstate_mcg_ext_ctl,
    &vmstate_intel_pt,
    &vmstate_virt_ssbd,
    &vmstate_svn_npt,
    &vmstate_svm_guest,
    &vmstate_efer32,
    &vmstate_msr_tsx_ctrl,
    &vmstate_intel_sgx,
    &vmstate_pdptrs,
    &vmstate_msr_xfd,
    &vmstate_msr_hwcr,
    &vmstate_arch_lbr,
    &vmstate_triple_fault,
    &vmstate_msr_pl0_ssp,
    &vmstate_cet,
    nullptr,
};

// ---- Save and load steps -------------------------------------------------------

// In real mode a non-zero DPL in CS can only be a leftover of the mode
// switch: clear it in every data and code segment.
void repair_real_mode_dpl(CPUX86State *env)
{
    // CS alone decides, and only with CR0.PE clear; then all six segments are cleared together. In
    // protected mode nothing changes, since the DPL there is real. CS flags with DPL 3 (0x6000)
    // lose just those two bits.
    if (!(env->cr[0] & CR0_PE_MASK) && (env->segs[R_CS].flags & DESC_DPL_MASK)) {
        for (int r : {R_CS, R_DS, R_ES, R_FS, R_GS, R_SS}) {
            env->segs[r].flags &= ~DESC_DPL_MASK;
        }
    }
}

// Folds the state in the live env, not in a copy, so its changes remain after the save. It runs
// before any row is written or any subsection condition is tested, which lets those conditions
// rely on its result.
int cpu_pre_save(void *opaque)
{
    X86CPU *cpu = static_cast<X86CPU *>(opaque);
    CPUX86State *env = &cpu->env;

    // The v_tpr row is 8 bits wide and takes just the low four bits of int_ctl; the full int_ctl
    // travels in the svm_guest subsection.
    env->v_tpr = env->int_ctl & 0xf;
    if (tcg_allowed) {
        // Must come before fpus is read below, so that whatever the sync stores there reaches the
        // stream.
        x86_hx87_sync_sw(env);
    }
    // Bits 11-13 of the x87 status word are the stack top, which env keeps apart in fpstt. With
    // fpus 0x0041 and fpstt 5 the result is 0x0041 | 0x2800 = 0x2841.
    env->fpus_vmstate = (env->fpus & ~0x3800) | ((env->fpstt & 7) << 11);
    env->fptag_vmstate = 0;
    // The sense is inverted: fptags holds 1 for an empty register, while the stream sets a bit for
    // one in use. With only entries 6 and 7 in use, the mask becomes 0xc0.
    for (int i = 0; i < 8; i++) {
        env->fptag_vmstate |= (uint16_t)((!env->fptags[i]) << i);
    }
    // Zero announces the mantissa-and-exponent layout that vmstate_fpreg writes; cpu_post_load
    // refuses anything else.
    env->fpregs_format_vmstate = 0;
    repair_real_mode_dpl(env);

    // An exception still to be delivered travels as an injected one, its
    // payload already in the register the delivery would have set.
    if (env->exception_pending && !(env->hflags & HF_GUEST_MASK)) {
        env->exception_pending = 0;
        env->exception_injected = 1;
        // The payload is moved only for the two vectors that have a register for it. It has to
        // happen here, because exception_payload is sent only by exception_info, which is skipped
        // once the exception is no longer pending.
        if (env->exception_has_payload) {
            if (env->exception_nr == kExcpDebug) {
                env->dr[6] = (target_ulong)env->exception_payload;
            } else if (env->exception_nr == kExcpPageFault) {
                env->cr[2] = (target_ulong)env->exception_payload;
            }
        }
    }
    return 0;
}

// The loaded registers that select the translator's paths and the sizes
// of the guest's MSR windows, checked against what this CPU lets the guest
// set.  A refused value is replaced by the nearest one the guest could
// have set, so that the CPU stays consistent although the load fails.
bool check_loaded_registers(CPUX86State *env)
{
    bool ok = true;
    // Reports and records the refusal but does not return from the function, so one load reports
    // every bad register and corrects each of them. It must be called before the register is
    // overwritten, or the message would show the corrected value.
    auto refuse = [&](const char *what, uint64_t value) {
        error_report("cpu: loaded %s %#llx is not valid for this CPU", what,
                     (unsigned long long)value);
        ok = false;
    };
    uint64_t efer_allowed = efer_writable(env);
    // Only the bits outside the mask are dropped. If efer_writable gave 0x801, a loaded 0xd01
    // would be reported and become 0x801.
    if (env->efer & ~efer_allowed) {
        refuse("EFER", env->efer);
        env->efer &= efer_allowed;
    }
    // MOV to CR0 always sets ET.
    if (!(env->cr[0] & CR0_ET_MASK)) {
        refuse("CR0", env->cr[0]);
        env->cr[0] |= CR0_ET_MASK;
    }
    // The reserved set is computed for this CPU, so a CR4 that was valid on a source with more
    // features can still be refused here.
    uint32_t cr4_reserved = cr4_reserved_bits(env);
    if (env->cr[4] & cr4_reserved) {
        refuse("CR4", env->cr[4]);
        env->cr[4] &= ~cr4_reserved;
    }
    // Plain x87 state is accepted without asking CPUID: a CPU whose leaf 0xD reports no components
    // would otherwise fail with the one value it can hold. It is also the replacement value. A
    // version 11 stream has no XCR0 row, so the destination's own value is tested then.
    if (env->xcr0 != XSTATE_FP_MASK && !x86_xcr0_settable(env, env->xcr0)) {
        refuse("XCR0", env->xcr0);
        env->xcr0 = XSTATE_FP_MASK;
    }
    // The low field of MCG_CAP counts banks, and mce_banks has room for MCE_BANKS_DEF banks of
    // four quadwords. A larger count would let an MSR number inside the guest's window index past
    // that array.
    unsigned banks = (unsigned)(env->mcg_cap & MCG_CAP_BANKS_MASK);
    if (banks > MCE_BANKS_DEF) {
        error_report("cpu: loaded MCG_CAP %#llx has %u banks, at most %d",
                     (unsigned long long)env->mcg_cap, banks, MCE_BANKS_DEF);
        // Only the count is lowered; the capability bits above it keep their loaded values.
        env->mcg_cap = (env->mcg_cap & ~(uint64_t)MCG_CAP_BANKS_MASK) | MCE_BANKS_DEF;
        ok = false;
    }
    return ok;
}

// Runs after the fixed rows and all subsections are in env. The order inside matters: segments are
// repaired before the privilege level is taken from SS, registers are checked before the hidden
// flags are derived, and the debug registers are armed last.
int cpu_post_load(void *opaque, int)
{
    X86CPU *cpu = static_cast<X86CPU *>(opaque);
    CPUState *cs = &cpu->parent_obj;
    CPUX86State *env = &cpu->env;

    // Zero on either side means no frequency is known and skips the test. A stream with 2400000
    // kHz is refused if the user asked for 2600000, and accepted if the user gave none.
    if (env->tsc_khz && env->user_tsc_khz && env->tsc_khz != env->user_tsc_khz) {
        error_report("Mismatch between user-specified TSC frequency and "
                     "migrated TSC frequency");
        return -EINVAL;
    }
    // A non-zero value marks another register layout, which the fpregs rows would misread as
    // mantissa and exponent.
    if (env->fpregs_format_vmstate) {
        error_report("Unsupported old non-softfloat CPU state");
        return -EINVAL;
    }
    // Repeated on load because the stream may come from a writer that did not do it. It has to
    // precede the next step, or a leftover DPL of 3 in SS would become the privilege level.
    repair_real_mode_dpl(env);
    // The privilege level in the loaded hflags is discarded and taken from SS. Flags of 0xf300
    // shifted right by 13 give 7, and the two-bit mask leaves 3, user mode.
    env->hflags &= ~HF_CPL_MASK;
    env->hflags |= (env->segs[R_SS].flags >> DESC_DPL_SHIFT) & HF_CPL_MASK;

    // The hidden flags follow from the loaded registers, never from the
    // stream: a crafted LMA or CS64 bit would select 64-bit paths this
    // CPU does not have.
    bool registers_ok = check_loaded_registers(env);
    // Has to follow the check, so that the flags are derived from the corrected registers. It runs
    // even after a refusal, which keeps flags and registers in agreement.
    x86_update_hflags(env);

    // This is the usual way an exception arrives: exception_injected is sent only by the
    // exception_info subsection, so outside a nested guest the number comes alone. Setting the
    // flag here restores what cpu_pre_save had decided; without it the exception would be lost.
    if (env->exception_nr != -1 && !env->exception_pending && !env->exception_injected) {
        env->exception_injected = 1;
    }
    // Undoes the folding of the save: 0x2841 gives fpus 0x0041 and a stack top of 5.
    env->fpus = env->fpus_vmstate & ~0x3800;
    env->fpstt = (env->fpus_vmstate >> 11) & 7;
    // Called after fpus has been replaced, since any x87 flags derived from the former value no
    // longer apply.
    x86_hx87_flags_changed();
    // Flips the mask back to 1 for empty: 0xc0 becomes 0x3f, so entries 0 to 5 are empty and 6 and
    // 7 in use. The field is changed in place, which is harmless to a later save because
    // cpu_pre_save builds it again from zero.
    env->fptag_vmstate ^= 0xff;
    for (int i = 0; i < 8; i++) {
        env->fptags[i] = (env->fptag_vmstate >> i) & 1;
    }

    if (tcg_allowed) {
        // The softfloat status words have no rows, so rounding and precision must be recomputed
        // from the loaded control word and MXCSR before any guest arithmetic runs.
        update_fp_status(env);
        update_mxcsr_status(env);
        // The debug registers' engine objects belong to the state just
        // replaced: drop them, then arm the loaded DR7 afresh.
        cpu_breakpoint_remove_all(cs, BP_CPU);
        cpu_watchpoint_remove_all(cs, BP_CPU);
        // The removals above free the engine's objects, so these pointers would dangle and the DR7
        // update could try to remove them a second time.
        memset(env->cpu_breakpoint, 0, sizeof(env->cpu_breakpoint));
        uint32_t dr7 = env->dr[7];
        // The low eight bits of DR7 are the enable bits. Clearing them first makes the old value
        // say that nothing is armed, as is now true. With DR7 0x401, dr[7] becomes 0x400 and the
        // update then sees breakpoint 0 newly enabled; with equal values it would see no change.
        env->dr[7] = dr7 & ~0xffu;
        cpu_x86_update_dr7(env, dr7);
    }
    // A refused register fails the load only here, after everything has been rebuilt from the
    // corrected values.
    return registers_ok ? 0 : -EINVAL;
}

} // namespace

// Accepts versions 11 and 12. The three rows marked 12 (XCR0, xstate_bv and the upper YMM halves)
// are skipped for a version 11 stream and keep the destination's values.
const VMStateDescription vmstate_x86_cpu = {
    .name = "cpu",
    .version_id = 12,
    .minimum_version_id = 11,
    .post_load = cpu_post_load,
    .pre_save = cpu_pre_save,
    .fields =
        (const VMStateField[]){
            // Rows carry no names on the stream, so their order and widths are the format:
            // inserting or resizing one shifts everything after it. New state fits better in a
            // subsection, which is recognised by name.
            VMSTATE_UINT32_ARRAY(env.regs, X86CPU, CPU_NB_REGS),
            U32(eip),
            U32(eflags),
            U32(hflags),
            U16(fpuc),
            U16(fpus_vmstate),
            U16(fptag_vmstate),
            U16(fpregs_format_vmstate),
            VMSTATE_STRUCT_ARRAY(env.fpregs, X86CPU, 8, 0, vmstate_fpreg, FPReg),
            VMSTATE_STRUCT_ARRAY(env.segs, X86CPU, 6, 0, vmstate_segment, SegmentCache),
            VMSTATE_STRUCT(env.ldt, X86CPU, 0, vmstate_segment, SegmentCache),
            VMSTATE_STRUCT(env.tr, X86CPU, 0, vmstate_segment, SegmentCache),
            VMSTATE_STRUCT(env.gdt, X86CPU, 0, vmstate_segment, SegmentCache),
            VMSTATE_STRUCT(env.idt, X86CPU, 0, vmstate_segment, SegmentCache),
            U32(sysenter_cs),
            U32(sysenter_esp),
            U32(sysenter_eip),
            U32(cr[0]),
            U32(cr[2]),
            U32(cr[3]),
            U32(cr[4]),
            VMSTATE_UINT32_ARRAY(env.dr, X86CPU, 8),
            VMSTATE_INT32(env.a20_mask, X86CPU),
            U32(mxcsr),
            VMSTATE_STRUCT_ARRAY(env.xmm_regs, X86CPU, CPU_NB_REGS, 0, vmstate_xmm_reg, ZMMReg),
            U32(smbase),
            U64(pat),
            U32(hflags2),
            U64(vm_hsave),
            U64(vm_vmcb),
            U64(tsc_offset),
            U64(intercept),
            U16(intercept_cr_read),
            U16(intercept_cr_write),
            U16(intercept_dr_read),
            U16(intercept_dr_write),
            U32(intercept_exceptions),
            U8(v_tpr),
            U64_ARRAY(mtrr_fixed, 11),
            U64(mtrr_deftype),
            VMSTATE_STRUCT_ARRAY(env.mtrr_var, X86CPU, 8, 0, vmstate_mtrr_var, MTRRVar),
            VMSTATE_INT32(env.interrupt_injected, X86CPU),
            U32(mp_state),
            U64(tsc),
            VMSTATE_INT32(env.exception_nr, X86CPU),
            U8(soft_interrupt),
            U8(nmi_injected),
            U8(nmi_pending),
            U8(has_error_code),
            U32(sipi_vector),
            U64(mcg_cap),
            U64(mcg_status),
            U64(mcg_ctl),
            U64_ARRAY(mce_banks, MCE_BANKS_DEF * 4),
            U64(tsc_aux),
            U64(system_time_msr),
            U64(wall_clock_msr),
            VMSTATE_UINT64_V(env.xcr0, X86CPU, 12),
            VMSTATE_UINT64_V(env.xstate_bv, X86CPU, 12),
            VMSTATE_STRUCT_ARRAY(env.xmm_regs, X86CPU, CPU_NB_REGS, 12, vmstate_ymmh_reg, ZMMReg),
            VMSTATE_END_OF_LIST(),
        },
    .subsections = cpu_subsections,
};
