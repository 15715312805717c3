// SVM: the nested guest that a hypervisor in the guest runs with VMRUN, the
// #VMEXIT world switch back to it, the intercept tests every interceptable
// operation runs, the I/O and MSR permission maps, VMLOAD/VMSAVE, STGI/CLGI
// and VMMCALL.
//
// The VMCB, the host save area and the permission maps live in guest
// memory at addresses the guest chose: every access goes through the
// memory API (a translation of the page that is plain RAM, the physical
// accessors or the soft MMU otherwise), so an address outside RAM reads
// what the bus answers there and never reaches host memory.
#include "util/osdep.h"
#include "util/log.h"
#include "util/bitops.h"
#include "util/host-utils.h"
#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/icount.h"
#include "exec/cputlb.h"
#include "system/cpus.h"
#include "target/i386/cpu-arch.h"
#include "target/i386/gdbstub.h"
#include "target/i386/tcg/bpt-helper.h"
#include "target/i386/tcg/cc-helper.h"
#include "target/i386/tcg/excp-helper.h"
#include "target/i386/tcg/linear-seam.h"
#include "target/i386/tcg/misc-helper.h"
#include "target/i386/tcg/seg-helper.h"
#include "target/i386/tcg/system/page-walk.h"
#include "target/i386/tcg/system/svm-helper.h"
#include "target/i386/tcg/helper-proto.h"
#include "system/memory-access.h"
#include "exec/mmu-helpers.h"
#include "target/i386/tcg/mmu-helper.h"

#include <cstring>

namespace
{

// Where each VMCB field lies, in bytes from the VMCB (the host save area
// uses the save-area offsets, 0x400 and up).
constexpr struct VmcbLayout {
    // Control area.
    uint32_t intercept_cr_read = 0x000;
    uint32_t intercept_cr_write = 0x002;
    uint32_t intercept_dr_read = 0x004;
    uint32_t intercept_dr_write = 0x006;
    uint32_t intercept_exceptions = 0x008;
    uint32_t intercept = 0x00c;
    uint32_t iopm_base_pa = 0x040;
    uint32_t msrpm_base_pa = 0x048;
    uint32_t tsc_offset = 0x050;
    uint32_t asid = 0x058;
    uint32_t tlb_ctl = 0x05c;
    uint32_t int_ctl = 0x060;
    uint32_t int_state = 0x068;
    uint32_t exit_code = 0x070;
    uint32_t exit_info_1 = 0x078;
    uint32_t exit_info_2 = 0x080;
    uint32_t exit_int_info = 0x088;
    uint32_t exit_int_info_err = 0x08c;
    uint32_t nested_ctl = 0x090;
    uint32_t event_inj = SVM_VMCB_EVENT_INJ;
    uint32_t event_inj_err = SVM_VMCB_EVENT_INJ_ERR;
    uint32_t nested_cr3 = 0x0b0;
    uint32_t lbr_ctl = 0x0b8;
    // Save area.
    uint32_t es = 0x400;
    uint32_t cs = 0x410;
    uint32_t ss = 0x420;
    uint32_t ds = 0x430;
    uint32_t fs = 0x440;
    uint32_t gs = 0x450;
    uint32_t gdtr = 0x460;
    uint32_t ldtr = 0x470;
    uint32_t idtr = 0x480;
    uint32_t tr = 0x490;
    uint32_t cpl = 0x4cb;
    uint32_t efer = 0x4d0;
    uint32_t cr4 = 0x548;
    uint32_t cr3 = 0x550;
    uint32_t cr0 = 0x558;
    uint32_t dr7 = 0x560;
    uint32_t dr6 = 0x568;
    uint32_t rflags = 0x570;
    uint32_t rip = 0x578;
    uint32_t rsp = 0x5d8;
    uint32_t rax = 0x5f8;
    uint32_t star = 0x600;
    uint32_t sysenter_cs = 0x628;
    uint32_t sysenter_esp = 0x630;
    uint32_t sysenter_eip = 0x638;
    uint32_t cr2 = 0x640;
} vmcb;

// Within one segment record, and a descriptor-table register's record.
constexpr uint32_t SEG_SELECTOR = 0, SEG_ATTRIB = 2, SEG_LIMIT = 4, SEG_BASE = 8;

// Exit codes (the rest are named where they are tested).
constexpr uint32_t SVM_EXIT_ERR = 0xffffffffu;
constexpr uint32_t SVM_EXIT_MSR = 0x07c;
constexpr uint32_t SVM_EXIT_INVLPGA = 0x07a;
constexpr uint32_t SVM_EXIT_VMRUN = 0x080;
constexpr uint32_t SVM_EXIT_VMLOAD = 0x082;
constexpr uint32_t SVM_EXIT_VMSAVE = 0x083;
constexpr uint32_t SVM_EXIT_STGI = 0x084;
constexpr uint32_t SVM_EXIT_CLGI = 0x085;
constexpr uint32_t SVM_EXIT_SKINIT = 0x086;

// int_ctl.
constexpr uint32_t V_TPR_MASK = 0x0f;
constexpr uint32_t V_IRQ_MASK = 1u << 8;
constexpr uint32_t V_GIF_MASK = 1u << 9;
constexpr int V_INTR_PRIO_SHIFT = 16;
constexpr uint32_t V_IGN_TPR_MASK = 1u << 20;
constexpr uint32_t V_INTR_MASKING_MASK = 1u << 24;
constexpr uint32_t V_GIF_ENABLED_MASK = 1u << 25;

// Event injection types (bits 8-10).
constexpr uint32_t SVM_EVTINJ_TYPE_MASK = 7u << 8;
constexpr uint32_t SVM_EVTINJ_TYPE_INTR = 0u << 8;
constexpr uint32_t SVM_EVTINJ_TYPE_NMI = 2u << 8;

constexpr uint64_t SVM_NPT_ENABLED = 1;
constexpr uint64_t SVM_LBRV_VIRT_VMLOAD_VMSAVE = 1u << 1;
constexpr uint8_t TLB_CONTROL_FLUSH_ALL = 1;

// CPUID 0x8000000A EDX.
constexpr uint32_t CPUID_SVM_V_VMSAVE_VMLOAD = 1u << 15;
constexpr uint32_t CPUID_SVM_VGIF = 1u << 16;

// The paging-mode bits the nested walk keeps from the host's mode.
constexpr int PG_MODE_SVM_MASK = (1 << 15) - 1;

// EFER bits a nested guest may have besides SVME.
constexpr uint64_t EFER_SVM_ALLOWED = 0x4d01; // SCE, LME, LMA, NXE, FFXSR
constexpr uint64_t EFER_LME = 1u << 8;

X86CPU *cpu_of(CPUX86State *env)
{
    return env_archcpu(env);
}

uint64_t ld_vmcb_q(CPUX86State *env, uint32_t off)
{
    return x86_ldq_phys(cpu_of(env), env->vm_vmcb + off);
}

void st_vmcb_q(CPUX86State *env, uint32_t off, uint64_t v)
{
    x86_stq_phys(cpu_of(env), env->vm_vmcb + off, v);
}

// The segment cache's flag bits 8-15 (access byte) and 20-23 (AVL, L, D/B,
// G) as the VMCB's 12-bit attribute word, and back.
uint16_t svm_attrib_from_flags(uint32_t flags)
{
    return uint16_t(((flags >> 8) & 0xff) | ((flags >> 12) & 0x0f00));
}

uint32_t svm_flags_from_attrib(uint16_t attrib)
{
    return (uint32_t(attrib & 0xff) << 8) | (uint32_t(attrib & 0x0f00) << 12);
}

bool virtual_gif_enabled(const CPUX86State *env)
{
    return (env->hflags & HF_GUEST_MASK) && (env->features[FEAT_SVM] & CPUID_SVM_VGIF) &&
           (env->int_ctl & V_GIF_ENABLED_MASK);
}

// The #GP of VMRUN, VMLOAD and VMSAVE for an address that is not a
// page-aligned physical address.
uint32_t svm_operand_address(CPUX86State *env, uintptr_t ra)
{
    uint64_t addr = env->regs[R_EAX];
    if ((addr & 0xfff) || (addr >> cpu_of(env)->phys_bits)) {
        raise_exception_err_ra(env, EXCP0D_GPF, 0, ra);
    }
    return uint32_t(addr);
}

// CR4 at a world switch, which mostly leaves it as it was: an unchanged
// value changes no TLB entry and no flag derived from it (the SS load that
// follows brings the MPX flags up to date).
void svm_update_cr4(CPUX86State *env, uint32_t new_cr4)
{
    if (new_cr4 != env->cr[4]) {
        cpu_x86_update_cr4(env, new_cr4);
    }
}

// A segment record's words as the cache holds them: the base sign-extended
// from the virtual-address width.
SegmentCache svm_seg_from_record(int va_width, uint32_t selector, uint32_t attrib, uint32_t limit,
                                 uint64_t base)
{
    SegmentCache sc = {};
    sc.selector = selector;
    sc.flags = svm_flags_from_attrib(uint16_t(attrib));
    sc.limit = limit;
    sc.base = target_ulong(sextract64(base, 0, va_width));
    return sc;
}

// The VMCB or the host save area during one world switch, translated once:
// when its page is plain RAM the fields are read and written in place
// through a host pointer, otherwise (MMIO, ROM, no memory at all) each
// field goes through the physical accessors as the bus answers it.  The
// pointer comes from the physical index of the TLB when that holds the
// page as RAM already dirty with no code and no watchpoint (the entry
// stays across world switches: a round trip then costs no translation);
// else from one translation through the memory API, and the span written
// is marked dirty (for the migration and the translated code on the page)
// when the page is closed.  A page must be closed before
// anything that may leave the helper by a long jump (it has no destructor:
// the jump would skip it).
constexpr uint32_t SVM_PAGE_SIZE = 0x1000;
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the VMCB is little-endian in place");
static_assert(vmcb.cs == vmcb.es + 0x10 * R_CS && vmcb.ss == vmcb.es + 0x10 * R_SS &&
                  vmcb.ds == vmcb.es + 0x10 * R_DS,
              "ES, CS, SS and DS records in register order");

struct SvmPage {
    X86CPU *cpu = nullptr;
    hwaddr base = 0;
    MemoryRegionCache cache;
    uint8_t *ptr = nullptr;              // the page in place, or null
    uint32_t lo = SVM_PAGE_SIZE, hi = 0; // what was written through the cache
    bool track = false;                  // whether to mark that dirty

    SvmPage(X86CPU *c, hwaddr b) : cpu(c), base(b)
    {
        // The physical index maps under the A20 gate, the accessors do not:
        // only where both give the same page.
        CPUX86State *env = &cpu->env;
        if (!(base & (SVM_PAGE_SIZE - 1)) && base <= 0xffffffffu &&
            !(base & ~x86_get_a20_mask(env))) {
            ptr =
                static_cast<uint8_t *>(tlb_vaddr_to_host(env, base, MMU_DATA_STORE, MMU_PHYS_IDX));
            if (ptr) {
                return;
            }
        }
        MemTxAttrs attrs;
        AddressSpace *as = x86_phys_as(cpu, &attrs);
        if (address_space_cache_init(&cache, as, base, SVM_PAGE_SIZE, true) < SVM_PAGE_SIZE ||
            !cache.ptr) {
            address_space_cache_destroy(&cache);
            cache.ptr = nullptr;
        }
        ptr = cache.ptr;
        track = ptr != nullptr;
    }
    SvmPage(const SvmPage &) = delete;
    SvmPage &operator=(const SvmPage &) = delete;

    void close()
    {
        if (cache.ptr && hi > lo) {
            address_space_cache_invalidate(&cache, lo, hi - lo);
        }
        address_space_cache_destroy(&cache);
        cache.ptr = nullptr;
        ptr = nullptr;
        track = false;
        lo = SVM_PAGE_SIZE;
        hi = 0;
    }

    __attribute__((always_inline)) uint64_t ld(uint32_t off, unsigned size)
    {
        if (ptr) {
            uint64_t v = 0;
            memcpy(&v, ptr + off, size);
            return v;
        }
        switch (size) {
        case 1:
            return x86_ldub_phys(cpu, base + off);
        case 2:
            return x86_lduw_phys(cpu, base + off);
        case 4:
            return x86_ldl_phys(cpu, base + off);
        default:
            return x86_ldq_phys(cpu, base + off);
        }
    }
    __attribute__((always_inline)) void st(uint32_t off, unsigned size, uint64_t v)
    {
        if (ptr) {
            memcpy(ptr + off, &v, size);
            if (unlikely(track)) {
                lo = MIN(lo, off);
                hi = MAX(hi, off + size);
            }
            return;
        }
        switch (size) {
        case 1:
            x86_stb_phys(cpu, base + off, uint32_t(v));
            break;
        case 2:
            x86_stw_phys(cpu, base + off, uint32_t(v));
            break;
        case 4:
            x86_stl_phys(cpu, base + off, uint32_t(v));
            break;
        default:
            x86_stq_phys(cpu, base + off, v);
        }
    }
    uint64_t ldq(uint32_t off) { return ld(off, 8); }
    uint32_t ldl(uint32_t off) { return uint32_t(ld(off, 4)); }
    void stq(uint32_t off, uint64_t v) { st(off, 8, v); }
    void stl(uint32_t off, uint32_t v) { st(off, 4, v); }

    void save_seg(uint32_t off, const SegmentCache *sc)
    {
        if (ptr && !track) {
            // The record in one piece.
            const uint16_t words[2] = {uint16_t(sc->selector), svm_attrib_from_flags(sc->flags)};
            const uint32_t limit = sc->limit;
            const uint64_t base64 = sc->base;
            memcpy(ptr + off + SEG_SELECTOR, words, 4);
            memcpy(ptr + off + SEG_LIMIT, &limit, 4);
            memcpy(ptr + off + SEG_BASE, &base64, 8);
            return;
        }
        st(off + SEG_SELECTOR, 2, sc->selector);
        st(off + SEG_ATTRIB, 2, svm_attrib_from_flags(sc->flags));
        st(off + SEG_LIMIT, 4, sc->limit);
        st(off + SEG_BASE, 8, sc->base);
    }
    SegmentCache load_seg(CPUX86State *env, uint32_t off)
    {
        return svm_seg_from_record(
            cpu_x86_virtual_addr_width(env), uint32_t(ld(off + SEG_SELECTOR, 2)),
            uint32_t(ld(off + SEG_ATTRIB, 2)), ldl(off + SEG_LIMIT), ldq(off + SEG_BASE));
    }
    // ES, CS, SS and DS, whose records follow one another as the
    // registers' numbers do.
    void save_segs(const CPUX86State *env)
    {
        save_seg(vmcb.es, &env->segs[R_ES]);
        save_seg(vmcb.cs, &env->segs[R_CS]);
        save_seg(vmcb.ss, &env->segs[R_SS]);
        save_seg(vmcb.ds, &env->segs[R_DS]);
    }
    void load_segs(CPUX86State *env)
    {
        const int width = cpu_x86_virtual_addr_width(env);
        for (int r : {R_ES, R_CS, R_SS, R_DS}) {
            const uint32_t off = vmcb.es + 0x10 * r;
            SegmentCache sc = svm_seg_from_record(width, uint32_t(ld(off + SEG_SELECTOR, 2)),
                                                  uint32_t(ld(off + SEG_ATTRIB, 2)),
                                                  ldl(off + SEG_LIMIT), ldq(off + SEG_BASE));
            cpu_x86_load_seg_cache(env, r, sc.selector, sc.base, sc.limit, sc.flags);
        }
    }
    void save_dt(uint32_t off, const SegmentCache *dt)
    {
        st(off + SEG_LIMIT, 4, dt->limit);
        st(off + SEG_BASE, 8, dt->base);
    }
    void load_dt(uint32_t off, SegmentCache *dt)
    {
        dt->base = target_ulong(ldq(off + SEG_BASE));
        dt->limit = ldl(off + SEG_LIMIT);
    }
};

} // namespace

// The VMCB's own words go through the physical accessors (any 64-bit
// address); those of a nested guest through the nested index.
namespace
{

uint32_t svm_lduw(CPUX86State *env, int mmu_idx, hwaddr addr)
{
    if (mmu_idx == MMU_PHYS_IDX) {
        return x86_lduw_phys(cpu_of(env), addr);
    }
    return x86_linear_lduw(env, target_ulong(addr), mmu_idx, 0);
}

uint32_t svm_ldl(CPUX86State *env, int mmu_idx, hwaddr addr)
{
    if (mmu_idx == MMU_PHYS_IDX) {
        return x86_ldl_phys(cpu_of(env), addr);
    }
    return x86_linear_ldl(env, target_ulong(addr), mmu_idx, 0);
}

uint64_t svm_ldq(CPUX86State *env, int mmu_idx, hwaddr addr)
{
    if (mmu_idx == MMU_PHYS_IDX) {
        return x86_ldq_phys(cpu_of(env), addr);
    }
    return x86_linear_ldq(env, target_ulong(addr), mmu_idx, 0);
}

void svm_stw(CPUX86State *env, int mmu_idx, hwaddr addr, uint32_t v)
{
    if (mmu_idx == MMU_PHYS_IDX) {
        x86_stw_phys(cpu_of(env), addr, v);
    } else {
        x86_linear_stw(env, target_ulong(addr), v, mmu_idx, 0);
    }
}

void svm_stl(CPUX86State *env, int mmu_idx, hwaddr addr, uint32_t v)
{
    if (mmu_idx == MMU_PHYS_IDX) {
        x86_stl_phys(cpu_of(env), addr, v);
    } else {
        x86_linear_stl(env, target_ulong(addr), v, mmu_idx, 0);
    }
}

void svm_stq(CPUX86State *env, int mmu_idx, hwaddr addr, uint64_t v)
{
    if (mmu_idx == MMU_PHYS_IDX) {
        x86_stq_phys(cpu_of(env), addr, v);
    } else {
        x86_linear_stq(env, target_ulong(addr), v, mmu_idx, 0);
    }
}

} // namespace

void svm_save_seg(CPUX86State *env, int mmu_idx, hwaddr addr, const SegmentCache *sc)
{
    svm_stw(env, mmu_idx, addr + SEG_SELECTOR, sc->selector);
    svm_stw(env, mmu_idx, addr + SEG_ATTRIB, svm_attrib_from_flags(sc->flags));
    svm_stl(env, mmu_idx, addr + SEG_LIMIT, sc->limit);
    svm_stq(env, mmu_idx, addr + SEG_BASE, sc->base);
}

void svm_load_seg(CPUX86State *env, int mmu_idx, hwaddr addr, SegmentCache *sc)
{
    uint32_t selector = svm_lduw(env, mmu_idx, addr + SEG_SELECTOR);
    uint32_t attrib = svm_lduw(env, mmu_idx, addr + SEG_ATTRIB);
    uint32_t limit = svm_ldl(env, mmu_idx, addr + SEG_LIMIT);
    *sc = svm_seg_from_record(cpu_x86_virtual_addr_width(env), selector, attrib, limit,
                              svm_ldq(env, mmu_idx, addr + SEG_BASE));
}

void svm_load_seg_cache(CPUX86State *env, int mmu_idx, hwaddr addr, int seg_reg)
{
    SegmentCache sc;
    svm_load_seg(env, mmu_idx, addr, &sc);
    cpu_x86_load_seg_cache(env, seg_reg, sc.selector, sc.base, sc.limit, sc.flags);
}

bool cpu_svm_has_intercept(CPUX86State *env, uint32_t type)
{
    switch (type) {
    case 0x00 ... 0x08:
        return env->intercept_cr_read & (1u << type);
    case 0x10 ... 0x18:
        return env->intercept_cr_write & (1u << (type - 0x10));
    case 0x20 ... 0x27:
        return env->intercept_dr_read & (1u << (type - 0x20));
    case 0x30 ... 0x37:
        return env->intercept_dr_write & (1u << (type - 0x30));
    case 0x40 ... 0x5f:
        return env->intercept_exceptions & (1u << (type - 0x40));
    case SVM_EXIT_INTR ... SVM_EXIT_INTR + 63:
        return env->intercept & (uint64_t(1) << (type - SVM_EXIT_INTR));
    default:
        // Codes no map holds (the unused CR and DR numbers, the nested
        // page fault, -1) are never intercepted by a test.
        return false;
    }
}

void cpu_svm_check_intercept_param(CPUX86State *env, uint32_t type, uint64_t param,
                                   uintptr_t retaddr)
{
    if (likely(!(env->hflags & HF_GUEST_MASK)) || !cpu_svm_has_intercept(env, type)) {
        return;
    }
    if (type != SVM_EXIT_MSR) {
        cpu_vmexit(env, type, param, retaddr);
    }
    // Two bits a MSR (read, write) in three ranges; any other MSR exits.
    uint32_t msr = env->regs[R_ECX];
    uint32_t bit;
    if (msr <= 0x1fff) {
        bit = msr * 2;
    } else if (msr - 0xc0000000u <= 0x1fff) {
        bit = (msr - 0xc0000000u) * 2 + 0x4000;
    } else if (msr - 0xc0010000u <= 0x1fff) {
        bit = (msr - 0xc0010000u) * 2 + 0x8000;
    } else {
        cpu_vmexit(env, type, param, retaddr);
    }
    uint64_t map = ld_vmcb_q(env, vmcb.msrpm_base_pa);
    if (x86_ldub_phys(cpu_of(env), map + bit / 8) & (1u << ((bit & 7) + (param & 1)))) {
        cpu_vmexit(env, type, param, retaddr);
    }
}

void target_i386_helper_svm_check_intercept(CPUX86State *env, uint32_t type)
{
    cpu_svm_check_intercept_param(env, type, 0, GETPC());
}

void target_i386_helper_svm_check_io(CPUX86State *env, uint32_t port, uint32_t param,
                                     uint32_t next_eip_addend)
{
    if (likely(!(env->intercept & (uint64_t(1) << (SVM_EXIT_IOIO - SVM_EXIT_INTR))))) {
        return;
    }
    port &= 0xffff;
    // One bit a byte of the access, from the port's bit on.
    uint32_t mask = (1u << ((param >> 4) & 7)) - 1;
    uint64_t map = ld_vmcb_q(env, vmcb.iopm_base_pa);
    if (x86_lduw_phys(cpu_of(env), map + port / 8) & (mask << (port & 7))) {
        st_vmcb_q(env, vmcb.exit_info_2, uint32_t(env->eip + next_eip_addend));
        cpu_vmexit(env, SVM_EXIT_IOIO, param | (uint64_t(port) << 16), GETPC());
    }
}

void cpu_vmexit(CPUX86State *env, uint32_t exit_code, uint64_t exit_info_1, uintptr_t retaddr)
{
    CPUState *cs = env_cpu(env);
    cpu_restore_state(cs, retaddr);
    zuvo_log_mask(CPU_LOG_TB_IN_ASM, "vmexit(%08x, %016" PRIx64 ", %016" PRIx64 ", %08x)!\n",
                  exit_code, exit_info_1, ld_vmcb_q(env, vmcb.exit_info_2), uint32_t(env->eip));
    cs->exception_index = EXCP_VMEXIT;
    // -1 is 64 bits of ones in the VMCB.
    SvmPage vm(cpu_of(env), env->vm_vmcb);
    vm.stq(vmcb.exit_code, uint64_t(int64_t(int32_t(exit_code))));
    vm.stq(vmcb.exit_info_1, exit_info_1);
    vm.close();
    env->old_exception = -1;
    cpu_loop_exit(cs);
}

void do_vmexit(CPUX86State *env)
{
    X86CPU *cpu = cpu_of(env);
    CPUState *cs = env_cpu(env);
    SvmPage vm(cpu, env->vm_vmcb);

    if (env->hflags & HF_INHIBIT_IRQ_MASK) {
        vm.stl(vmcb.int_state, 1);
        env->hflags &= ~HF_INHIBIT_IRQ_MASK;
    } else {
        vm.stl(vmcb.int_state, 0);
    }
    // Under nested paging the guest indexes hold translations through the
    // nested tables: none may outlive the nested guest (a host with paging
    // off flushes nothing when its CR3 returns).  Without it the nested
    // index was never filled (VMRUN flushed it when nested paging last
    // ran, and only nested paging fills it).
    if (env->hflags2 & HF2_NPT_MASK) {
        env->hflags2 &= ~HF2_NPT_MASK;
        tlb_flush_by_mmuidx(cs, (1 << MMU_NESTED_IDX) | MMU_GUEST_IDXMAP);
    }

    // The nested guest's state into its VMCB.
    vm.save_segs(env);
    vm.save_dt(vmcb.gdtr, &env->gdt);
    vm.save_dt(vmcb.idtr, &env->idt);
    vm.stq(vmcb.efer, env->efer);
    vm.stq(vmcb.cr0, env->cr[0]);
    vm.stq(vmcb.cr2, env->cr[2]);
    vm.stq(vmcb.cr3, env->cr[3]);
    vm.stq(vmcb.cr4, env->cr[4]);
    vm.stl(vmcb.int_ctl, env->int_ctl);
    vm.stq(vmcb.rflags, cpu_compute_eflags(env));
    vm.stq(vmcb.rip, env->eip);
    vm.stq(vmcb.rsp, env->regs[R_ESP]);
    vm.stq(vmcb.rax, env->regs[R_EAX]);
    vm.stq(vmcb.dr7, env->dr[7]);
    vm.stq(vmcb.dr6, env->dr[6]);
    vm.st(vmcb.cpl, 1, env->hflags & HF_CPL_MASK);

    // Out of guest mode: no intercepts, no virtual interrupt.
    env->hflags &= ~HF_GUEST_MASK;
    env->hflags2 &= ~(HF2_HIF_MASK | HF2_VINTR_MASK);
    env->intercept = 0;
    env->intercept_exceptions = 0;
    env->intercept_cr_read = env->intercept_cr_write = 0;
    env->intercept_dr_read = env->intercept_dr_write = 0;
    cpu_reset_interrupt(cs, CPU_INTERRUPT_VIRQ);
    env->int_ctl = 0;
    env->tsc_offset = 0;

    // The host's state from the host save area.
    SvmPage hs(cpu, env->vm_hsave);
    hs.load_dt(vmcb.gdtr, &env->gdt);
    hs.load_dt(vmcb.idtr, &env->idt);
    cpu_x86_update_cr0(env, uint32_t(hs.ldq(vmcb.cr0)) | CR0_PE_MASK);
    svm_update_cr4(env, uint32_t(hs.ldq(vmcb.cr4)));
    cpu_x86_update_cr3(env, target_ulong(hs.ldq(vmcb.cr3)));
    cpu_load_efer(env, hs.ldq(vmcb.efer));
    env->eflags = 0;
    cpu_load_eflags(env, int(hs.ldq(vmcb.rflags)),
                    ~(CC_O | CC_S | CC_Z | CC_A | CC_P | CC_C | DF_MASK | RF_MASK | VM_MASK));
    hs.load_segs(env);
    env->eip = target_ulong(hs.ldq(vmcb.rip));
    env->regs[R_ESP] = target_ulong(hs.ldq(vmcb.rsp));
    env->regs[R_EAX] = target_ulong(hs.ldq(vmcb.rax));
    env->dr[6] = target_ulong(hs.ldq(vmcb.dr6));
    // Every breakpoint off.
    cpu_x86_update_dr7(env, uint32_t(hs.ldq(vmcb.dr7)) & ~0xffu);
    hs.close();

    // The event that was being injected, for the hypervisor to re-inject.
    vm.stl(vmcb.exit_int_info, vm.ldl(vmcb.event_inj));
    vm.stl(vmcb.exit_int_info_err, vm.ldl(vmcb.event_inj_err));
    vm.stl(vmcb.event_inj, 0);
    vm.close();

    env->hflags2 &= ~(HF2_GIF_MASK | HF2_VGIF_MASK);

    if (env->eflags & TF_MASK) {
        env->dr[6] |= DR6_BS;
        do_interrupt_all(cpu, EXCP01_DB, 0, 0, env->eip, 0);
    }
}

void target_i386_helper_vmrun(CPUX86State *env, int, int next_eip_addend)
{
    uintptr_t ra = GETPC();
    X86CPU *cpu = cpu_of(env);
    CPUState *cs = env_cpu(env);
    uint32_t addr = svm_operand_address(env, ra);

    cpu_svm_check_intercept_param(env, SVM_EXIT_VMRUN, 0, ra);
    zuvo_log_mask(CPU_LOG_TB_IN_ASM, "vmrun! %08x\n", addr);
    env->vm_vmcb = addr;

    // The host's state to the host save area; it resumes after VMRUN.
    SvmPage hs(cpu, env->vm_hsave);
    hs.save_dt(vmcb.gdtr, &env->gdt);
    hs.save_dt(vmcb.idtr, &env->idt);
    hs.stq(vmcb.cr0, env->cr[0]);
    hs.stq(vmcb.cr2, env->cr[2]);
    hs.stq(vmcb.cr3, env->cr[3]);
    hs.stq(vmcb.cr4, env->cr[4]);
    hs.stq(vmcb.dr6, env->dr[6]);
    hs.stq(vmcb.dr7, env->dr[7]);
    hs.stq(vmcb.efer, env->efer);
    hs.stq(vmcb.rflags, cpu_compute_eflags(env));
    hs.save_segs(env);
    hs.stq(vmcb.rip, uint32_t(env->eip + next_eip_addend));
    hs.stq(vmcb.rsp, env->regs[R_ESP]);
    hs.stq(vmcb.rax, env->regs[R_EAX]);
    hs.close();

    SvmPage vm(cpu, addr);
    env->intercept = vm.ldq(vmcb.intercept);
    env->intercept_cr_read = uint16_t(vm.ld(vmcb.intercept_cr_read, 2));
    env->intercept_cr_write = uint16_t(vm.ld(vmcb.intercept_cr_write, 2));
    env->intercept_dr_read = uint16_t(vm.ld(vmcb.intercept_dr_read, 2));
    env->intercept_dr_write = uint16_t(vm.ld(vmcb.intercept_dr_write, 2));
    env->intercept_exceptions = vm.ldl(vmcb.intercept_exceptions);
    env->hflags &= ~HF_INHIBIT_IRQ_MASK;
    if (vm.ldl(vmcb.int_state) & 1) {
        env->hflags |= HF_INHIBIT_IRQ_MASK;
    }

    // A failed check ends the nested guest at once (exit code -1).
    uint64_t phys_limit = uint64_t(1) << cpu->phys_bits;
    if ((vm.ldq(vmcb.msrpm_base_pa) & ~uint64_t(0xfff)) >= phys_limit - 0x2000 ||
        (vm.ldq(vmcb.iopm_base_pa) & ~uint64_t(0xfff)) >= phys_limit - 0x2001 ||
        !(env->intercept & (uint64_t(1) << (SVM_EXIT_VMRUN - SVM_EXIT_INTR))) ||
        !vm.ldl(vmcb.asid)) {
        vm.close();
        cpu_vmexit(env, SVM_EXIT_ERR, 0, ra);
    }

    env->nested_pg_mode = 0;
    if (vm.ldq(vmcb.nested_ctl) & SVM_NPT_ENABLED) {
        env->hflags2 |= HF2_NPT_MASK;
        env->nested_cr3 = vm.ldq(vmcb.nested_cr3);
        env->nested_pg_mode = uint32_t(get_pg_mode(env) & PG_MODE_SVM_MASK);
        // The nested tables may have changed since the last run, and the
        // TLB keeps no address-space numbers.
        tlb_flush_by_mmuidx(cs, (1 << MMU_NESTED_IDX) | MMU_GUEST_IDXMAP);
    }

    env->hflags |= HF_GUEST_MASK;
    env->tsc_offset = vm.ldq(vmcb.tsc_offset);

    uint64_t new_cr0 = vm.ldq(vmcb.cr0);
    uint64_t new_cr3 = vm.ldq(vmcb.cr3);
    uint64_t new_cr4 = vm.ldq(vmcb.cr4);
    if ((new_cr0 >> 32) || ((new_cr0 & CR0_NW_MASK) && !(new_cr0 & CR0_CD_MASK)) ||
        ((env->efer & MSR_EFER_LMA) && (new_cr3 >> cpu->phys_bits)) || (new_cr4 >> 32) ||
        (uint32_t(new_cr4) & cr4_reserved_bits(env))) {
        vm.close();
        cpu_vmexit(env, SVM_EXIT_ERR, 0, ra);
    }
    vm.stq(vmcb.exit_info_2, 0);
    cpu_x86_update_cr0(env, uint32_t(new_cr0));
    svm_update_cr4(env, uint32_t(new_cr4));
    cpu_x86_update_cr3(env, target_ulong(new_cr3));
    env->cr[2] = target_ulong(vm.ldq(vmcb.cr2));

    env->int_ctl = vm.ldl(vmcb.int_ctl);
    env->hflags2 &= ~(HF2_HIF_MASK | HF2_VINTR_MASK);
    if (env->int_ctl & V_INTR_MASKING_MASK) {
        env->hflags2 |= HF2_VINTR_MASK;
        if (env->eflags & IF_MASK) {
            env->hflags2 |= HF2_HIF_MASK;
        }
    }

    uint64_t new_efer = vm.ldq(vmcb.efer);
    cpu_load_efer(env, new_efer);
    env->eflags = 0;
    cpu_load_eflags(env, int(vm.ldq(vmcb.rflags)),
                    ~(CC_O | CC_S | CC_Z | CC_A | CC_P | CC_C | DF_MASK));
    vm.load_segs(env);
    env->idt = vm.load_seg(env, vmcb.idtr);
    env->gdt = vm.load_seg(env, vmcb.gdtr);
    env->eip = target_ulong(vm.ldq(vmcb.rip));
    env->regs[R_ESP] = target_ulong(vm.ldq(vmcb.rsp));
    env->regs[R_EAX] = target_ulong(vm.ldq(vmcb.rax));
    cpu_x86_update_dr7(env, uint32_t(vm.ldq(vmcb.dr7)));
    env->dr[6] = target_ulong(vm.ldq(vmcb.dr6));

    bool long_mode = env->features[FEAT_8000_0001_EDX] & CPUID_EXT2_LM;
    if (!(new_efer & MSR_EFER_SVME) || (new_efer & ~(EFER_SVM_ALLOWED | MSR_EFER_SVME)) ||
        ((new_efer & (EFER_LME | MSR_EFER_LMA)) && !long_mode)) {
        vm.close();
        cpu_vmexit(env, SVM_EXIT_ERR, 0, ra);
    }
    if ((new_efer & EFER_LME) && (env->cr[0] & CR0_PG_MASK) &&
        (!(env->cr[4] & CR4_PAE_MASK) || !(env->cr[0] & CR0_PE_MASK) ||
         ((env->segs[R_CS].flags & DESC_L_MASK) && (env->segs[R_CS].flags & DESC_B_MASK)))) {
        vm.close();
        cpu_vmexit(env, SVM_EXIT_ERR, 0, ra);
    }

    if (vm.ld(vmcb.tlb_ctl, 1) == TLB_CONTROL_FLUSH_ALL) {
        tlb_flush(cs);
    }

    env->hflags2 |= HF2_GIF_MASK;
    if (env->int_ctl & V_IRQ_MASK) {
        uint32_t prio = (env->int_ctl >> V_INTR_PRIO_SHIFT) & 0xf;
        if ((env->int_ctl & V_IGN_TPR_MASK) || prio >= (env->int_ctl & V_TPR_MASK)) {
            cpu_set_interrupt(cs, CPU_INTERRUPT_VIRQ);
        }
    }
    if (virtual_gif_enabled(env) && !(env->int_ctl & V_GIF_MASK)) {
        env->hflags2 &= ~HF2_VGIF_MASK;
    } else {
        env->hflags2 |= HF2_VGIF_MASK;
    }

    uint32_t event_inj = vm.ldl(vmcb.event_inj);
    uint32_t event_inj_err = vm.ldl(vmcb.event_inj_err);
    vm.close();
    if (!(event_inj & SVM_EVTINJ_VALID)) {
        return;
    }
    int vector = int(event_inj & SVM_EVTINJ_VEC_MASK);
    zuvo_log_mask(CPU_LOG_TB_IN_ASM,
                  "Injecting(%#hx): ", (unsigned short)(event_inj & SVM_EVTINJ_VALID_ERR));
    // The error code is taken whatever the error-code-valid bit says; the
    // delivery pushes one only for the vectors that have one.
    env->error_code = int32_t(event_inj_err);
    switch (event_inj & SVM_EVTINJ_TYPE_MASK) {
    case SVM_EVTINJ_TYPE_INTR:
        cs->exception_index = vector;
        env->exception_is_int = 0;
        env->exception_next_eip = target_ulong(-1);
        zuvo_log_mask(CPU_LOG_TB_IN_ASM, "INTR");
        do_interrupt_x86_hardirq(env, vector, 1);
        zuvo_log_mask(CPU_LOG_TB_IN_ASM, " %#x %#x\n", cs->exception_index, env->error_code);
        return;
    case SVM_EVTINJ_TYPE_NMI:
        cs->exception_index = EXCP02_NMI;
        env->exception_is_int = 0;
        env->exception_next_eip = env->eip;
        zuvo_log_mask(CPU_LOG_TB_IN_ASM, "NMI");
        break;
    case SVM_EVTINJ_TYPE_EXEPT:
        if (vector == EXCP02_NMI || vector > 30) {
            cpu_vmexit(env, SVM_EXIT_ERR, 0, ra);
        }
        cs->exception_index = vector;
        env->exception_is_int = 0;
        env->exception_next_eip = target_ulong(-1);
        zuvo_log_mask(CPU_LOG_TB_IN_ASM, "EXEPT");
        break;
    case SVM_EVTINJ_TYPE_SOFT:
        cs->exception_index = vector;
        env->exception_is_int = 1;
        env->exception_next_eip = env->eip;
        zuvo_log_mask(CPU_LOG_TB_IN_ASM, "SOFT");
        break;
    default:
        cpu_vmexit(env, SVM_EXIT_ERR, 0, ra);
    }
    zuvo_log_mask(CPU_LOG_TB_IN_ASM, " %#x %#x\n", cs->exception_index, env->error_code);
    env->old_exception = -1;
    cpu_loop_exit(cs);
}

// The MMU index VMLOAD and VMSAVE reach their operand through, after their
// exits: in a nested guest both always exit unless nested paging runs in
// long mode, where virtual VMLOAD/VMSAVE reads nested-guest memory.
static int svm_vmload_vmsave_index(CPUX86State *env, uint32_t exit_code, uintptr_t ra)
{
    if (!(env->hflags & HF_GUEST_MASK)) {
        return MMU_PHYS_IDX;
    }
    cpu_svm_check_intercept_param(env, exit_code, 0, ra);
    if (!(env->hflags2 & HF2_NPT_MASK) || !(env->efer & MSR_EFER_LMA)) {
        cpu_vmexit(env, exit_code, 0, ra);
    }
    if ((ld_vmcb_q(env, vmcb.lbr_ctl) & SVM_LBRV_VIRT_VMLOAD_VMSAVE) &&
        (env->features[FEAT_SVM] & CPUID_SVM_V_VMSAVE_VMLOAD)) {
        return MMU_NESTED_IDX;
    }
    return MMU_PHYS_IDX;
}

void target_i386_helper_vmload(CPUX86State *env, int)
{
    uintptr_t ra = GETPC();
    uint32_t addr = svm_operand_address(env, ra);
    int mmu_idx = svm_vmload_vmsave_index(env, SVM_EXIT_VMLOAD, ra);

    svm_load_seg_cache(env, mmu_idx, addr + vmcb.fs, R_FS);
    svm_load_seg_cache(env, mmu_idx, addr + vmcb.gs, R_GS);
    svm_load_seg(env, mmu_idx, addr + vmcb.tr, &env->tr);
    svm_load_seg(env, mmu_idx, addr + vmcb.ldtr, &env->ldt);
    env->star = svm_ldq(env, mmu_idx, addr + vmcb.star);
    env->sysenter_cs = uint32_t(svm_ldq(env, mmu_idx, addr + vmcb.sysenter_cs));
    env->sysenter_esp = target_ulong(svm_ldq(env, mmu_idx, addr + vmcb.sysenter_esp));
    env->sysenter_eip = target_ulong(svm_ldq(env, mmu_idx, addr + vmcb.sysenter_eip));
}

void target_i386_helper_vmsave(CPUX86State *env, int)
{
    uintptr_t ra = GETPC();
    uint32_t addr = svm_operand_address(env, ra);
    int mmu_idx = svm_vmload_vmsave_index(env, SVM_EXIT_VMSAVE, ra);

    svm_save_seg(env, mmu_idx, addr + vmcb.fs, &env->segs[R_FS]);
    svm_save_seg(env, mmu_idx, addr + vmcb.gs, &env->segs[R_GS]);
    svm_save_seg(env, mmu_idx, addr + vmcb.tr, &env->tr);
    svm_save_seg(env, mmu_idx, addr + vmcb.ldtr, &env->ldt);
    svm_stq(env, mmu_idx, addr + vmcb.star, env->star);
    svm_stq(env, mmu_idx, addr + vmcb.sysenter_cs, env->sysenter_cs);
    svm_stq(env, mmu_idx, addr + vmcb.sysenter_esp, env->sysenter_esp);
    svm_stq(env, mmu_idx, addr + vmcb.sysenter_eip, env->sysenter_eip);
}

void target_i386_helper_stgi(CPUX86State *env)
{
    cpu_svm_check_intercept_param(env, SVM_EXIT_STGI, 0, GETPC());
    if (virtual_gif_enabled(env)) {
        env->int_ctl |= V_GIF_MASK;
        env->hflags2 |= HF2_VGIF_MASK;
    } else {
        env->hflags2 |= HF2_GIF_MASK;
    }
}

void target_i386_helper_clgi(CPUX86State *env)
{
    cpu_svm_check_intercept_param(env, SVM_EXIT_CLGI, 0, GETPC());
    if (virtual_gif_enabled(env)) {
        env->int_ctl &= ~V_GIF_MASK;
        env->hflags2 &= ~HF2_VGIF_MASK;
    } else {
        env->hflags2 &= ~HF2_GIF_MASK;
    }
}

void target_i386_helper_skinit(CPUX86State *env)
{
    uintptr_t ra = GETPC();
    cpu_svm_check_intercept_param(env, SVM_EXIT_SKINIT, 0, ra);
    // The secure-init sequence is not part of this CPU.
    raise_exception_ra(env, EXCP06_ILLOP, ra);
}

void target_i386_helper_invlpga(CPUX86State *env, int)
{
    cpu_svm_check_intercept_param(env, SVM_EXIT_INVLPGA, 0, GETPC());
    // The page goes from every ASID: this TLB keeps no ASIDs.
    target_i386_helper_flush_page(env, env->regs[R_EAX]);
}

void target_i386_helper_vmmcall(CPUX86State *env)
{
    // The translator stored EIP and the flags state before the call: only a
    // counted instruction budget needs the unwinding of the block (a
    // hypercall is the hot exit of a hypervisor).
    cpu_svm_check_intercept_param(env, SVM_EXIT_VMMCALL, 0, use_icount ? GETPC() : 0);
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
