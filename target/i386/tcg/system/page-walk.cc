// The guest page-table walk and the software TLB's fill hook.  Entries in
// RAM are read through a host pointer and their accessed and dirty bits set
// by a 32-bit compare-and-swap; when it finds the entry changed, the whole
// walk starts again, so a translation is never built from a stale entry.
// Entries outside RAM (a device region) are read through the device and
// updated inside an exclusive section.
#include "util/osdep.h"
#include "util/log.h"
#include "util/host-utils.h"
#include "util/rcu.h"
#include "system/memory.h"
#include "system/memory-access.h"
#include "exec/mmu-helpers.h"
#include "exec/tlb-common.h"
#include "target/i386/cpu-arch.h"
#include "target/i386/tcg/excp-helper.h"
#include "target/i386/tcg/mmu-helper.h"
#include "accel/tcg/cpu-work.h"
#include "target/i386/tcg/system/page-walk.h"
#include "target/i386/tcg/system/svm-helper.h"
#include "target/i386/tcg/system/tlb-install-seam.h"

#include <algorithm>
#include <cstring>

#define SVM_EXIT_NPF 0x400
// Offset of exit information 2 in the VMCB's control area.
#define VMCB_EXIT_INFO_2 0x80

int get_pg_mode(const CPUX86State *env)
{
    if (!(env->cr[0] & CR0_PG_MASK)) {
        return 0;
    }
    int pg_mode = PG_MODE_PG;
    if (env->cr[0] & CR0_WP_MASK) {
        pg_mode |= PG_MODE_WP;
    }
    if (env->cr[4] & CR4_PAE_MASK) {
        pg_mode |= PG_MODE_PAE;
        if (env->efer & MSR_EFER_NXE) {
            pg_mode |= PG_MODE_NXE;
        }
    }
    if (env->cr[4] & CR4_PSE_MASK) {
        pg_mode |= PG_MODE_PSE;
    }
    if (env->cr[4] & CR4_PGE_MASK) {
        pg_mode |= PG_MODE_PGE;
    }
    if (env->cr[4] & CR4_SMEP_MASK) {
        pg_mode |= PG_MODE_SMEP;
    }
    // The long-mode bits (LMA, PKE, PKS, LA57) never apply to this guest.
    return pg_mode;
}

namespace
{

// One page-table entry being read and updated.
struct PTETranslate {
    CPUX86State *env;
    TranslateFault *err;
    int ptw_idx;
    // Host address of the entry when it lies in writable RAM, else null.
    uint8_t *haddr;
    hwaddr gaddr;
    MemoryRegion *mr;
    hwaddr mr_offset;
};

X86CPU *cpu_of(const PTETranslate *in)
{
    return env_archcpu(in->env);
}

bool ptw_translate(PTETranslate *inout, hwaddr addr)
{
    inout->gaddr = addr;
    hwaddr paddr;
    if (inout->ptw_idx == MMU_NESTED_IDX) {
        // Under nested paging the entry's address is a nested-guest
        // physical address: the nested tables give the real one (a guest
        // page-table access counts as a write there).
        CPUTLBEntryFull *full = nullptr;
        int flags = probe_access_full_mmu(inout->env, addr, 0, MMU_DATA_STORE, MMU_NESTED_IDX,
                                          nullptr, &full);
        if (unlikely(flags & TLBF_INVALID)) {
            TranslateFault *err = inout->err;
            err->exception_index = EXCP0E_PAGE;
            err->error_code = inout->env->error_code;
            err->cr2 = uint32_t(addr);
            err->stage2 = S2_GPT;
            return false;
        }
        paddr = (full->phys_addr & TARGET_PAGE_MASK) | (addr & ~TARGET_PAGE_MASK);
    } else {
        assert(inout->ptw_idx == MMU_PHYS_IDX);
        // The physical index sees the A20 gate, as every physical access
        // does.
        paddr = addr & x86_get_a20_mask(inout->env);
    }
    inout->gaddr = paddr;
    inout->haddr = nullptr;
    inout->mr = nullptr;

    X86CPU *cpu = cpu_of(inout);
    bool smm = inout->env->hflags & HF_SMM_MASK;
    MemTxAttrs attrs = {};
    attrs.secure = smm;
    AddressSpace *as = cpu_get_address_space(&cpu->parent_obj, smm ? 1 : 0);
    hwaddr xlat, len = 8;
    MemoryRegion *mr =
        flatview_translate(address_space_to_flatview(as), paddr, &xlat, &len, true, attrs);
    if (mr && memory_region_is_ram(mr) && !mr->readonly && !memory_region_is_ram_device(mr) &&
        len >= 8) {
        inout->haddr = static_cast<uint8_t *>(memory_region_get_ram_ptr(mr)) + xlat;
        inout->mr = mr;
        inout->mr_offset = xlat;
    }
    return true;
}

uint32_t ptw_ldl(const PTETranslate *in)
{
    if (likely(in->haddr)) {
        uint32_t v;
        memcpy(&v, in->haddr, 4);
        return v;
    }
    return x86_ldl_phys(cpu_of(in), in->gaddr);
}

uint64_t ptw_ldq(const PTETranslate *in)
{
    if (likely(in->haddr)) {
        uint64_t v;
        memcpy(&v, in->haddr, 8);
        return v;
    }
    return x86_ldq_phys(cpu_of(in), in->gaddr);
}

bool ptw_setl_slow(const PTETranslate *in, uint32_t old, uint32_t new_)
{
    CPUState *cs = env_cpu(in->env);
    // Stop every other vCPU around the read-compare-write.
    assert(cs->running);
    cpu_exec_end(cs);
    start_exclusive();
    uint32_t now = x86_ldl_phys(cpu_of(in), in->gaddr);
    bool same = now == old;
    if (same) {
        x86_stl_phys(cpu_of(in), in->gaddr, new_);
    }
    end_exclusive();
    cpu_exec_start(cs);
    return same;
}

// Sets SET in the low word of the entry, which was read as OLD; false when
// the entry changed meanwhile.  Only the low 32 bits are ever written.
bool ptw_setl(const PTETranslate *in, uint32_t old, uint32_t set)
{
    if (!(set & ~old)) {
        return true;
    }
    uint32_t new_ = old | set;
    if (likely(in->haddr)) {
        if (!__atomic_compare_exchange_n(reinterpret_cast<uint32_t *>(in->haddr), &old, new_, false,
                                         __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
            return false;
        }
        memory_region_set_dirty(in->mr, in->mr_offset, 4);
        return true;
    }
    return ptw_setl_slow(in, old, new_);
}

} // namespace

bool mmu_translate(CPUX86State *env, const TranslateParams *in, TranslateResult *out,
                   TranslateFault *err, uintptr_t)
{
    const uint32_t addr = in->addr;
    const int pg_mode = in->pg_mode;
    const MMUAccessType access_type = in->access_type;
    const bool is_user = is_mmu_index_user(in->mmu_idx);
    PTETranslate pte_trans = {env, err, in->ptw_idx, nullptr, 0, nullptr, 0};
    uint64_t pte, ptep, rsvd_mask;
    int page_size;
    int error_code;

restart_all:
    rsvd_mask = ~((uint64_t(1) << env_archcpu(env)->phys_bits) - 1) & PG_ADDRESS_MASK;
    if (!(pg_mode & PG_MODE_NXE)) {
        rsvd_mask |= PG_NX_MASK;
    }

    if (pg_mode & PG_MODE_PAE) {
        // Page-directory-pointer entry.
        hwaddr pte_addr = (in->cr3 & ~0x1fu) + ((addr >> 27) & 0x18);
        if (!ptw_translate(&pte_trans, pte_addr)) {
            return false;
        }
    restart_3:
        pte = ptw_ldq(&pte_trans);
        if (!(pte & PG_PRESENT_MASK)) {
            goto do_fault;
        }
        if (pte & (rsvd_mask | 0xfff0000000000000ULL)) {
            goto do_fault_rsvd;
        }
        if (!ptw_setl(&pte_trans, uint32_t(pte), PG_ACCESSED_MASK)) {
            goto restart_3;
        }
        ptep = PG_NX_MASK | PG_USER_MASK | PG_RW_MASK;

        // Page-directory entry.
        pte_addr = (pte & PG_ADDRESS_MASK) + (((addr >> 21) & 0x1ff) << 3);
        if (!ptw_translate(&pte_trans, pte_addr)) {
            return false;
        }
    restart_2_pae:
        pte = ptw_ldq(&pte_trans);
        if (!(pte & PG_PRESENT_MASK)) {
            goto do_fault;
        }
        if (pte & (rsvd_mask | 0x7ff0000000000000ULL)) {
            goto do_fault_rsvd;
        }
        if (pte & PG_PSE_MASK) {
            page_size = 2048 * 1024;
            ptep &= pte ^ PG_NX_MASK;
            // Bits 13-20 of a 2 MiB entry are below its frame: reserved.
            rsvd_mask |= (page_size - 1) & PG_ADDRESS_MASK & ~uint64_t(0x1000);
            if (pte & rsvd_mask) {
                goto do_fault_rsvd;
            }
            goto do_check_protect;
        }
        if (!ptw_setl(&pte_trans, uint32_t(pte), PG_ACCESSED_MASK)) {
            goto restart_2_pae;
        }
        ptep &= pte ^ PG_NX_MASK;

        // Page-table entry.
        pte_addr = (pte & PG_ADDRESS_MASK) + (((addr >> 12) & 0x1ff) << 3);
        if (!ptw_translate(&pte_trans, pte_addr)) {
            return false;
        }
        pte = ptw_ldq(&pte_trans);
        if (!(pte & PG_PRESENT_MASK)) {
            goto do_fault;
        }
        if (pte & (rsvd_mask | 0x7ff0000000000000ULL)) {
            goto do_fault_rsvd;
        }
        ptep &= pte ^ PG_NX_MASK;
        page_size = 4096;
    } else if (pg_mode) {
        // Page-directory entry.
        hwaddr pte_addr = (in->cr3 & 0xfffff000u) + ((addr >> 20) & 0xffc);
        if (!ptw_translate(&pte_trans, pte_addr)) {
            return false;
        }
    restart_2_nopae:
        pte = ptw_ldl(&pte_trans);
        if (!(pte & PG_PRESENT_MASK)) {
            goto do_fault;
        }
        ptep = pte | PG_NX_MASK;

        if ((pte & PG_PSE_MASK) && (pg_mode & PG_MODE_PSE)) {
            page_size = 4096 * 1024;
            // Bits 13-20 are physical-address bits 32-39; bit 21 is reserved.
            if (pte & 0x200000) {
                goto do_fault_rsvd;
            }
            pte += (pte & 0x1fe000) << (32 - 13);
            goto do_check_protect;
        }
        if (!ptw_setl(&pte_trans, uint32_t(pte), PG_ACCESSED_MASK)) {
            goto restart_2_nopae;
        }

        // Page-table entry.
        pte_addr = (pte & 0xfffff000u) + ((addr >> 10) & 0xffc);
        if (!ptw_translate(&pte_trans, pte_addr)) {
            return false;
        }
        pte = ptw_ldl(&pte_trans);
        if (!(pte & PG_PRESENT_MASK)) {
            goto do_fault;
        }
        ptep &= pte | PG_NX_MASK;
        page_size = 4096;
    } else {
        // Paging off under nested paging: the nested step below does it all.
        out->paddr = addr;
        out->prot = PAGE_READ | PAGE_WRITE | PAGE_EXEC;
        out->page_size = 1 << 30;
        out->global = false;
        goto do_nested;
    }

do_check_protect : {
    // NX was kept inverted so that ANDing combined the levels; undo that.
    ptep ^= PG_NX_MASK;

    if (is_user && !(ptep & PG_USER_MASK)) {
        goto do_fault_protect;
    }
    int prot = 0;
    if (!is_mmu_index_smap(in->mmu_idx) || !(ptep & PG_USER_MASK)) {
        prot |= PAGE_READ;
        if ((ptep & PG_RW_MASK) || !(is_user || (pg_mode & PG_MODE_WP))) {
            prot |= PAGE_WRITE;
        }
    }
    if (!(ptep & PG_NX_MASK) && (is_user || !((pg_mode & PG_MODE_SMEP) && (ptep & PG_USER_MASK)))) {
        prot |= PAGE_EXEC;
    }
    if (!(prot & (1 << access_type))) {
        goto do_fault_protect;
    }

    // The first write to a clean page comes back here to set D: until then
    // the page is installed without write permission.
    uint32_t set = PG_ACCESSED_MASK;
    if (access_type == MMU_DATA_STORE) {
        set |= PG_DIRTY_MASK;
    } else if (!(pte & PG_DIRTY_MASK)) {
        prot &= ~PAGE_WRITE;
    }
    if (!ptw_setl(&pte_trans, uint32_t(pte), set)) {
        goto restart_all;
    }

    hwaddr frame = pte & PG_ADDRESS_MASK & ~hwaddr(page_size - 1);
    out->paddr = frame | (addr & (page_size - 1));
    out->prot = prot;
    out->page_size = page_size;
    out->global = (pg_mode & PG_MODE_PGE) && (pte & PG_GLOBAL_MASK);
}

do_nested:
    if (in->ptw_idx == MMU_NESTED_IDX) {
        // The guest-physical result through the nested tables.
        CPUTLBEntryFull *full = nullptr;
        int flags =
            probe_access_full_mmu(env, out->paddr, 0, access_type, MMU_NESTED_IDX, nullptr, &full);
        if (unlikely(flags & TLBF_INVALID)) {
            err->exception_index = EXCP0E_PAGE;
            err->error_code = env->error_code;
            err->cr2 = uint32_t(out->paddr);
            err->stage2 = S2_GPA;
            return false;
        }
        out->prot &= full->prot;
        if (!(out->prot & (1 << access_type))) {
            goto do_fault_protect;
        }
        hwaddr nested_size = hwaddr(1) << full->lg_page_size;
        out->paddr = (full->phys_addr & ~(nested_size - 1)) | (out->paddr & (nested_size - 1));
        // The TLB maps one page either way; the larger size makes a flush
        // of either mapping's range take it.
        out->page_size = std::max(out->page_size, int(nested_size));
        out->global = false;
    }
    out->paddr &= x86_get_a20_mask(env);
    return true;

    int error_code_bits;
do_fault_rsvd:
    error_code_bits = PG_ERROR_RSVD_MASK | PG_ERROR_P_MASK;
    goto do_fault_common;
do_fault_protect:
    error_code_bits = PG_ERROR_P_MASK;
    goto do_fault_common;
do_fault:
    error_code_bits = 0;
do_fault_common:
    error_code = error_code_bits;
    if (is_user) {
        error_code |= PG_ERROR_U_MASK;
    }
    if (access_type == MMU_DATA_STORE) {
        error_code |= PG_ERROR_W_MASK;
    } else if (access_type == MMU_INST_FETCH && (pg_mode & (PG_MODE_NXE | PG_MODE_SMEP))) {
        error_code |= PG_ERROR_I_D_MASK;
    }
    err->exception_index = EXCP0E_PAGE;
    err->error_code = error_code;
    err->cr2 = addr;
    err->stage2 = S2_NONE;
    return false;
}

bool x86_tlb_fill_entry(CPUX86State *env, vaddr addr, MMUAccessType access_type, int mmu_idx,
                        X86TLBFill *fill, TranslateFault *err, uintptr_t ra)
{
    TranslateParams in;
    TranslateResult out;
    bool nested = env->hflags2 & HF2_NPT_MASK;

    in.access_type = access_type;
    switch (mmu_idx) {
    case MMU_PHYS_IDX:
        break;
    case MMU_NESTED_IDX:
        if (nested) {
            // The nested tables, in the host's paging format, read as user
            // accesses.  They are walked whatever the host's PG bit said.
            in.addr = uint32_t(addr);
            in.cr3 = uint32_t(env->nested_cr3);
            in.pg_mode = int(env->nested_pg_mode) | PG_MODE_PG;
            in.mmu_idx = (env->nested_pg_mode & PG_MODE_LMA) ? MMU_USER64_IDX : MMU_USER32_IDX;
            in.ptw_idx = MMU_PHYS_IDX;
            bool ok;
            {
                RCU_READ_LOCK_GUARD();
                ok = mmu_translate(env, &in, &out, err, ra);
            }
            if (!ok) {
                err->stage2 = S2_GPA;
                return false;
            }
            goto done;
        }
        break;
    default:
        assert(mmu_idx < MMU_PHYS_IDX);
        if (is_mmu_index_32(mmu_idx)) {
            addr = uint32_t(addr);
        }
        if (!(env->cr[0] & CR0_PG_MASK) && !nested) {
            break;
        }
        in.addr = uint32_t(addr);
        in.cr3 = env->cr[3];
        in.pg_mode = get_pg_mode(env);
        in.mmu_idx = mmu_idx;
        in.ptw_idx = nested ? MMU_NESTED_IDX : MMU_PHYS_IDX;
        bool ok;
        {
            RCU_READ_LOCK_GUARD();
            ok = mmu_translate(env, &in, &out, err, ra);
        }
        if (!ok) {
            return false;
        }
        goto done;
    }
    // Physical: 1:1 under the A20 gate, every right, one 4 KiB page.
    out.paddr = addr & x86_get_a20_mask(env);
    out.prot = PAGE_READ | PAGE_WRITE | PAGE_EXEC;
    out.page_size = TARGET_PAGE_SIZE;
    out.global = false;

done:
    assert(out.prot & (1 << access_type));
    assert(out.page_size && !(out.page_size & (out.page_size - 1)));
    *fill = X86TLBFill{};
    fill->page = addr & TARGET_PAGE_MASK;
    fill->mmu_idx = mmu_idx;
    fill->phys_addr = out.paddr & TARGET_PAGE_MASK;
    fill->attrs.secure = (env->hflags & HF_SMM_MASK) != 0;
    fill->prot = out.prot;
    fill->lg_page_size = ctz32(uint32_t(out.page_size));
    fill->global = out.global;
    return true;
}

void x86_raise_translate_fault(CPUX86State *env, const TranslateFault *err, uintptr_t ra)
{
    if (err->stage2 != S2_NONE) {
        uint64_t exit_info_1 = uint64_t(int64_t(err->error_code)) |
                               (err->stage2 == S2_GPA ? (uint64_t(1) << 32) : (uint64_t(1) << 33));
        x86_stq_phys(env_archcpu(env), env->vm_vmcb + VMCB_EXIT_INFO_2, err->cr2);
        cpu_vmexit(env, SVM_EXIT_NPF, exit_info_1, ra);
    }
    if (env->intercept_exceptions & (1u << err->exception_index)) {
        x86_stq_phys(env_archcpu(env), env->vm_vmcb + VMCB_EXIT_INFO_2, err->cr2);
    } else {
        env->cr[2] = err->cr2;
    }
    raise_exception_err_ra(env, err->exception_index, err->error_code, ra);
}

bool x86_cpu_tlb_fill(CPUState *cs, vaddr addr, int, MMUAccessType access_type, int mmu_idx,
                      bool probe, uintptr_t retaddr)
{
    CPUX86State *env = &X86_CPU(cs)->env;
    X86TLBFill fill;
    TranslateFault err;

    if (x86_tlb_fill_entry(env, addr, access_type, mmu_idx, &fill, &err, retaddr)) {
        x86_tlb_install(cs, &fill);
        return true;
    }
    if (probe) {
        env->error_code = err.error_code;
        return false;
    }
    x86_raise_translate_fault(env, &err, retaddr);
}
