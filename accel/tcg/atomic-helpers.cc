// The guest atomic helpers that generated code calls for locked operations:
// every member of the list in both forms.  Each finds the writable host
// bytes through the soft MMU's atomic lookup (which leaves for the
// exclusive step when the access cannot be done atomically on RAM, or in a
// serial context has the helper make it as a plain load and store),
// performs the operation with the host's atomic primitives and reports the
// access to memory plug-ins.
#include "exec/atomic-helpers.h"

#include "accel/tcg/atomic-core.h"
#include "accel/tcg/cpu-neg.h"
#include "accel/tcg/softmmu-internal.h"
#include "exec/mmu-helpers.h"
#include "exec/cputlb.h"

using atomic_core::HostType;
using atomic_core::Op;

namespace
{

template <unsigned Size, typename U>
void report(CPUState *cpu, vaddr addr, U old, bool sgn, uint64_t w_lo, uint64_t w_hi, MemOpIdx oi)
{
    if (!cpu_neg(cpu)->plugin_mem_cbs) {
        return;
    }
    uint64_t r_lo, r_hi = 0;
    if constexpr (Size == 16) {
        r_lo = (uint64_t)old;
        r_hi = (uint64_t)(old >> 64);
    } else if (sgn) {
        r_lo = (uint64_t)(int64_t)(typename HostType<Size>::S)old;
    } else {
        r_lo = (uint64_t)old;
    }
    zuvo_plugin_vcpu_mem_cb(cpu, addr, r_lo, r_hi, oi, 1);
    zuvo_plugin_vcpu_mem_cb(cpu, addr, w_lo, w_hi, oi, 2);
}

template <typename T> uint64_t low64(T v)
{
    return (uint64_t)v;
}
template <typename T> uint64_t high64(T v)
{
    if constexpr (sizeof(T) == 16) {
        return (uint64_t)((unsigned __int128)v >> 64);
    } else {
        return 0;
    }
}

// The host bytes of an atomic access that hits plain RAM: writable and
// readable, no flag on either comparator (so no slow flags either),
// aligned as the MemOp asks and inside one host cache line.  Everything else goes
// through the soft MMU's atomic lookup, which faults, fills or leaves for
// the exclusive step.
template <unsigned Size> void *atomic_lookup(CPUState *cpu, vaddr addr, MemOpIdx oi, uintptr_t ra)
{
    MemOp memop = get_memop(oi);
    const CPUTLBDescFast *fast = tlb_fast_desc(cpu_tlb(cpu), get_mmuidx(oi));
    const CPUTLBEntry *e =
        &fast->table[(addr >> TARGET_PAGE_BITS) & (fast->mask >> CPU_TLB_ENTRY_BITS)];
    uint64_t w = __atomic_load_n(&e->addr_write, __ATOMIC_RELAXED);
    uint64_t r = __atomic_load_n(&e->addr_read, __ATOMIC_RELAXED);
    vaddr align_mask = (vaddr(1) << memop_alignment_bits(memop)) - 1;
    if ((w & ((uint64_t)TARGET_PAGE_MASK | TLBF_INVALID)) == (addr & TARGET_PAGE_MASK) &&
        !((w | r) & TLBF_COMPARE_MASK) && !(addr & align_mask) &&
        !atomic_operand_splits(addr, Size)) {
        return (void *)((uintptr_t)addr + e->addend);
    }
    return atomic_mmu_lookup(cpu, addr, oi, Size, ra);
}

// The plain load and store of an access the lookup found no host bytes
// for in a serial context (a device's register, an operand that splits a
// host cache line or crosses a page end, discarded writes): each is the soft MMU's ordinary
// access, read once and written once, with its own faults, watchpoints and
// plug-in reports, as the plain form in generated code makes them.  The
// fence after the store is the locked instruction's full barrier, which
// the host's atomic operation gives on the other path; generated code
// counts on one of the two (it emits none of its own around the call).
template <unsigned Size>
typename HostType<Size>::U plain_load(void *env, vaddr addr, MemOpIdx oi, uintptr_t ra)
{
    // Checked as the write that follows (see MO_RMW): the lookup only
    // checked the first page.
    oi = make_memop_idx(get_memop(oi) | MO_RMW, get_mmuidx(oi));
    if constexpr (Size == 1) {
        return cpu_ldb_mmu(env, addr, oi, ra);
    } else if constexpr (Size == 2) {
        return cpu_ldw_mmu(env, addr, oi, ra);
    } else if constexpr (Size == 4) {
        return cpu_ldl_mmu(env, addr, oi, ra);
    } else {
        static_assert(Size == 8, "no plain form above 64 bits");
        return cpu_ldq_mmu(env, addr, oi, ra);
    }
}

template <unsigned Size>
void plain_store(void *env, vaddr addr, typename HostType<Size>::U v, MemOpIdx oi, uintptr_t ra)
{
    if constexpr (Size == 1) {
        cpu_stb_mmu(env, addr, v, oi, ra);
    } else if constexpr (Size == 2) {
        cpu_stw_mmu(env, addr, v, oi, ra);
    } else if constexpr (Size == 4) {
        cpu_stl_mmu(env, addr, v, oi, ra);
    } else {
        cpu_stq_mmu(env, addr, v, oi, ra);
    }
}

// The result in the helper's type, as atomic_core::member gives it.
template <Op O, unsigned Size, typename T> T widen(typename HostType<Size>::U res)
{
    if constexpr (O == Op::smin || O == Op::smax) {
        return (T)(typename HostType<Size>::S)res;
    }
    return (T)res;
}

template <Op O, bool New, unsigned Size, bool BE, typename T>
T do_rmw(void *env, vaddr addr, T val, MemOpIdx oi, uintptr_t ra)
{
    CPUState *cpu = env_cpu_any(env);
    void *haddr = atomic_lookup<Size>(cpu, addr, oi, ra);
    typename HostType<Size>::U old;
    if constexpr (Size <= 8) {
        if (!haddr) {
            old = plain_load<Size>(env, addr, oi, ra);
            auto nv = atomic_core::apply<O, Size>(old, (typename HostType<Size>::U)val);
            plain_store<Size>(env, addr, nv, oi, ra);
            __atomic_thread_fence(__ATOMIC_SEQ_CST);
            return widen<O, Size, T>(New ? nv : old);
        }
    } else {
        assert(haddr && "a 16-byte atomic without host bytes in a serial context");
    }
    T res = atomic_core::member<O, New, Size, BE, T>(haddr, val, &old);
    // The value written, as a plain store of the serial form reports it.
    auto nv = atomic_core::apply<O, Size>(old, (typename HostType<Size>::U)val);
    report<Size>(cpu, addr, old, O == Op::smin || O == Op::smax, low64(nv), high64(nv), oi);
    return res;
}

template <unsigned Size, bool BE, typename T>
T do_cmpxchg(void *env, vaddr addr, T cmpv, T newv, MemOpIdx oi, uintptr_t ra)
{
    CPUState *cpu = env_cpu_any(env);
    void *haddr = atomic_lookup<Size>(cpu, addr, oi, ra);
    typename HostType<Size>::U old;
    if constexpr (Size <= 8) {
        if (!haddr) {
            // A failed compare writes the old value back, as the guest's
            // locked compare-exchange does.
            old = plain_load<Size>(env, addr, oi, ra);
            bool equal = old == (typename HostType<Size>::U)cmpv;
            plain_store<Size>(env, addr, equal ? (typename HostType<Size>::U)newv : old, oi, ra);
            __atomic_thread_fence(__ATOMIC_SEQ_CST);
            return (T)old;
        }
    } else {
        assert(haddr && "a 16-byte atomic without host bytes in a serial context");
    }
    T res = atomic_core::member_cmpxchg<Size, BE, T>(haddr, cmpv, newv, &old);
    // A failed compare writes the old value back.
    using U = typename HostType<Size>::U;
    U written = old == (U)cmpv ? (U)newv : old;
    report<Size>(cpu, addr, old, false, low64(written), high64(written), oi);
    return res;
}

} // namespace

#define ATOMIC_DEF_CX(NAME, SUF, SIZE, BSW, T)                                                     \
    T cpu_atomic_##NAME##SUF##_mmu(void *env, vaddr addr, T cmpv, T newv, MemOpIdx oi,             \
                                   uintptr_t retaddr)                                              \
    {                                                                                              \
        return do_cmpxchg<1u << SIZE, BSW, T>(env, addr, cmpv, newv, oi, retaddr);                 \
    }                                                                                              \
    T helper_atomic_##NAME##SUF(void *env, uint64_t addr, T oldv, T newv, uint32_t oi)             \
    {                                                                                              \
        return do_cmpxchg<1u << SIZE, BSW, T>(env, addr, oldv, newv, oi, MMU_GETPC());             \
    }
#define ATOMIC_DEF_OP(NAME, SUF, SIZE, BSW, T)                                                     \
    T cpu_atomic_##NAME##SUF##_mmu(void *env, vaddr addr, T val, MemOpIdx oi, uintptr_t retaddr)   \
    {                                                                                              \
        return do_rmw<ATOMIC_CORE_OP_##NAME, 1u << SIZE, BSW, T>(env, addr, val, oi, retaddr);     \
    }                                                                                              \
    T helper_atomic_##NAME##SUF(void *env, uint64_t addr, T val, uint32_t oi)                      \
    {                                                                                              \
        return do_rmw<ATOMIC_CORE_OP_##NAME, 1u << SIZE, BSW, T>(env, addr, val, oi, MMU_GETPC()); \
    }
ATOMIC_HELPER_LIST(ATOMIC_DEF_CX, ATOMIC_DEF_OP)
