// Guest memory and atomic op emission: canonical MemOps, the barrier rule,
// loads and stores of 8 to 128 bits and of host vectors with the plug-in
// notification, the serial and parallel forms of atomic operations, the
// atomic helpers' emitter stubs, records and tables, and the per-width
// forms of all of them.
#include "tcg/tcg-op-ldst.h"

#include "accel/tcg/cpu-neg.h"
#include "accel/tcg/tcg-runtime.h"
#include "exec/mmu-helpers.h"
#include "tcg/tcg-internal.h"
#include "tcg/tcg-op.h"
#include "util/cpuinfo.h"

// ---- Block properties ----------------------------------------------------------------

// A block that may run beside other vCPUs keeps the atomicity its accesses
// ask for; a serial one (and a context with no block) needs none.
static bool block_is_parallel(void)
{
    const TranslationBlock *tb = tcg_ctx->gen_tb;
    // The null test comes first because gen_tb may be unset, and such a context counts as serial.
    // The flag alone decides the rest.
    return tb && (tb->cflags & CF_MULTI_THREADED);
}

// A locked read-modify-write is one host atomic operation everywhere but
// in the exclusive step (zuvo_atomic in the faster shape, with the helpers
// as its slow path; the helpers' call in the reference shape).  In the
// exclusive step it is a plain load, operation and store: no other vCPU
// runs there, and it is where a parallel block's access the helpers cannot
// make atomic (a device's register, an operand that splits a host cache
// line) comes to be run alone.  Serial blocks are atomic too: device
// models, DMA and the debugger stub change guest RAM from other host
// threads, and a change of theirs falling between a plain load and store
// would be lost.  In a serial context the helpers make the accesses they
// cannot make atomic themselves, as that load and store, without leaving
// the block.
bool tcg_atomic_ops_are_plain(void)
{
    // This is not the opposite of block_is_parallel(). A serial block outside the exclusive step
    // answers false to both: its accesses drop their atomicity through serial_atomicity(), yet its
    // read-modify-writes of up to 64 bits still go to the inline op or a helper. A context with no
    // block answers true here.
    const TranslationBlock *tb = tcg_ctx->gen_tb;
    return !tb || (tb->cflags & CF_EXCLUSIVE_STEP);
}

// Replaces the whole MO_ATOM field, so the mask has to clear it before the new value goes in.
// Size, sign, swap and alignment bits pass through. Applying it twice gives the same MemOp, which
// matters because some paths canonicalize more than once on their way to the final op.
static MemOp serial_atomicity(MemOp op)
{
    if (!block_is_parallel()) {
        op = (op & ~MO_ATOM_MASK) | MO_ATOM_NONE;
    }
    return op;
}

// Orders earlier guest stores before the access that follows, so it has to be emitted ahead of
// that access. Loads call it, and so do the 128-bit and vector paths in both directions.
// tcg_gen_zuvo_st_int() does not, as a store-to-load rule constrains the later load.
static void gen_ldst_barrier(void)
{
    if (tcg_ctx->guest_mo & TCG_MO_ST_LD) {
        tcg_gen_mb((TCGBar)(TCG_BAR_SC | TCG_MO_ST_LD));
    }
}

// Folds MemOps that mean the same access into one spelling, so that later comparisons, table
// lookups and ops see a single form. IS64 is the width of the value temporary, not of the access,
// and ST says that the access is a store. The result can be passed in again without changing.
MemOp tcg_canonicalize_memop(MemOp op, bool is64, bool st)
{
    // An alignment equal to the access size is spelled MO_ALIGN: a 4-byte access that asks for 2
    // alignment bits matches MO_32, which is 2. With MO_ALIGN_TLB_ONLY the count is taken as 0, so
    // wider accesses keep their special bits instead of being turned into plainly aligned ones.
    unsigned a_bits = (op & MO_ALIGN_TLB_ONLY) ? 0 : memop_alignment_bits(op);
    if (a_bits == (unsigned)(op & MO_SIZE)) {
        op |= MO_ALIGN;
    }
    switch (op & MO_SIZE) {
    case MO_8:
        // One byte has no order. With the swap bit left in, a byte operation would index slot 16
        // of the helper tables, which is empty.
        op &= ~MO_BSWAP;
        break;
    case MO_16:
        break;
    case MO_32:
        // A 32-bit access fills a 32-bit value, so there is nothing to extend. In a 64-bit value
        // the sign still decides the upper half and has to stay.
        if (!is64) {
            op &= ~MO_SIGN;
        }
        break;
    case MO_64:
        assert(is64 && "tcg_canonicalize_memop: a 64-bit access into a 32-bit value");
        op &= ~MO_SIGN;
        break;
    default:
        // Accesses of 16 bytes do not come through here; gen_i128_access() and gen_v128_access()
        // apply serial_atomicity() on their own.
        assert(!"tcg_canonicalize_memop: an access size above 64 bits");
    }
    // A store writes just the low bytes of its value, so a signed and an unsigned store are the
    // same. Callers such as do_nonatomic_op() can therefore hand over the MemOp of their load
    // unchanged.
    if (st) {
        op &= ~MO_SIGN;
    }
    return serial_atomicity(op);
}

// ---- Small IR pieces -------------------------------------------------------------------

static TCGTemp *env_temp(void)
{
    return tcgv_ptr_temp(tcg_env);
}

// The caller owns the temporary and gives it back with tcg_temp_free_internal(). It is meant for
// use inside one extended basic block, so its value must not be relied on past the end of that
// block.
static TCGTemp *new_temp(TCGType type)
{
    return tcg_temp_new_internal(type, TEMP_EBB);
}

// Packs the MemOp and the MMU index into the one 32-bit constant that helpers take as their last
// argument. Constants are shared by the context, so callers do not free it.
static TCGTemp *oi_const(MemOp op, TCGArg idx)
{
    return tcgv_i32_temp(tcg_constant_i32(make_memop_idx(op, idx)));
}

// The width swapped comes from MEMOP, not from TYPE: a 16-bit swap may sit in a 64-bit temporary,
// and FLAGS then say what the bits above it hold before and after. DST and SRC may be the same
// temporary, as in the load path.
void tcg_gen_bswap(TCGType type, TCGTemp *dst, TCGTemp *src, int flags, MemOp memop)
{
    switch (memop & MO_SIZE) {
    case MO_16:
        tcg_gen_op3(INDEX_op_bswap16, type, temp_arg(dst), temp_arg(src), flags);
        break;
    case MO_32:
        // In a 32-bit temporary the swap covers every bit, so no input or output extension is left
        // to describe and the flags are cleared.
        tcg_gen_op3(INDEX_op_bswap32, type, temp_arg(dst), temp_arg(src),
                    type == TCG_TYPE_I64 ? flags : 0);
        break;
    case MO_64:
        tcg_gen_op3(INDEX_op_bswap64, TCG_TYPE_I64, temp_arg(dst), temp_arg(src), 0);
        break;
    default:
        assert(!"tcg_gen_bswap: a swap of 16, 32 or 64 bits");
    }
}

// RET = VAL extended from the access size as OPC says (sign or zero).
static void gen_ext_memop(TCGType type, TCGTemp *ret, TCGTemp *val, MemOp opc)
{
    // The size field is a power of two in bytes: MO_16 is 1 and gives 8 << 1 = 16 bits.
    unsigned bits = 8u << (opc & MO_SIZE);
    // A field as wide as the temporary has nothing above it to fill, so a move does. This also
    // lets callers pass any size without testing for it first.
    if (bits >= (type == TCG_TYPE_I32 ? 32u : 64u)) {
        tcg_gen_mov(type, ret, val);
        return;
    }
    // Takes BITS bits from bit 0. For a byte of 0x80 in a 32-bit temporary, the signed form gives
    // 0xffffff80 and the unsigned one 0x80. Only the size and sign bits of OPC are read, so swap,
    // alignment and MO_RMW bits do no harm.
    tcg_gen_op4((opc & MO_SIGN) ? INDEX_op_sextract : INDEX_op_extract, type, temp_arg(ret),
                temp_arg(val), 0, bits);
}

// RET becomes V1 when C1 COND C2 holds and V2 otherwise. RET may also be one of the inputs, as it
// is in gen_atomic_apply(); the condition is the op's last argument although it comes second here.
static void gen_movcond(TCGType type, TCGCond cond, TCGTemp *ret, TCGTemp *c1, TCGTemp *c2,
                        TCGTemp *v1, TCGTemp *v2)
{
    tcg_gen_op6(INDEX_op_movcond, type, temp_arg(ret), temp_arg(c1), temp_arg(c2), temp_arg(v1),
                temp_arg(v2), cond);
}

// The guest address as the 64-bit value helpers take; null when the
// address temporary already is one.
static TCGv_i64 widen_addr(TCGTemp *addr)
{
    // A null result tells the caller both to use ADDR itself and that there is nothing to free.
    // Otherwise the new temporary belongs to the caller. The extension is unsigned because guest
    // addresses are: 0x80000000 must not become 0xffffffff80000000.
    if (tcg_ctx->addr_type != TCG_TYPE_I32) {
        return nullptr;
    }
    TCGv_i64 a64 = tcg_temp_ebb_new_i64();
    tcg_gen_extu_i32_i64(a64, temp_tcgv_i32(addr));
    return a64;
}

// ---- Plug-in memory notification ----------------------------------------------------

static intptr_t plugin_value_ofs(bool high)
{
    // The negative-offset state ends where env begins, so a field is reached by a negative offset
    // from env. In a structure of 64 bytes, a field at 16 would be at -48. Both terms are made
    // signed before the subtraction, since size_t arithmetic would wrap to a huge positive number.
    size_t f = high ? offsetof(CPUNegativeOffsetState, plugin_mem_value_high)
                    : offsetof(CPUNegativeOffsetState, plugin_mem_value_low);
    return (intptr_t)f - (intptr_t)sizeof(CPUNegativeOffsetState);
}

// A load may overwrite its own address temporary: keep a copy to report.
static TCGv_i64 plugin_maybe_preserve_addr(TCGTemp *addr)
{
    // Null means that no instruction is being watched. The load tests the same pointer before it
    // reports, so a copy that was made is also handed on and released.
    if (!tcg_ctx->plugin_insn) {
        return nullptr;
    }
    // The copy is 64 bits wide whatever the guest's address width, which is the form the callback
    // takes. plugin_gen_mem_callbacks() frees it.
    TCGv_i64 copy = tcg_temp_ebb_new_i64();
    if (tcg_ctx->addr_type == TCG_TYPE_I32) {
        tcg_gen_extu_i32_i64(copy, temp_tcgv_i32(addr));
    } else {
        tcg_gen_mov_i64(copy, temp_tcgv_i64(addr));
    }
    return copy;
}

// Emits the report of one access after the access itself. COPY_ADDR, when given, is used instead
// of ORIG_ADDR and is freed here, so the caller must not touch it afterwards. Without it ORIG_ADDR
// must still hold the address at this point, which is true after a store.
void plugin_gen_mem_callbacks(TCGv_i64 copy_addr, TCGTemp *orig_addr, MemOpIdx oi, int rw)
{
    // The MemOpIdx takes the low 16 bits and the read or write kind starts at bit 16, so a
    // MemOpIdx that needed more than 16 bits would run into the kind. For example, 0x0025 with a
    // kind of 2 gives 0x20025.
    unsigned info = oi | ((unsigned)rw << 16);
    if (copy_addr) {
        tcg_gen_plugin_mem_cb(copy_addr, info);
        tcg_temp_free_i64(copy_addr);
        return;
    }
    if (tcg_ctx->addr_type != TCG_TYPE_I32) {
        tcg_gen_plugin_mem_cb(temp_tcgv_i64(orig_addr), info);
        return;
    }
    TCGv_i64 a64 = tcg_temp_ebb_new_i64();
    tcg_gen_extu_i32_i64(a64, temp_tcgv_i32(orig_addr));
    tcg_gen_plugin_mem_cb(a64, info);
    tcg_temp_free_i64(a64);
}

// ---- Loads and stores of 8 to 64 bits --------------------------------------------------

void tcg_gen_zuvo_ld_int(TCGType type, TCGTemp *val, TCGTemp *addr, TCGArg idx, MemOp memop)
{
    // The barrier goes in front of the load op, as it orders this load after earlier stores. The
    // rest emits the load, then a swap if the host needs one, then the plug-in report.
    gen_ldst_barrier();
    memop = tcg_canonicalize_memop(memop, type != TCG_TYPE_I32, false);
    MemOpIdx orig_oi = make_memop_idx(memop, idx), oi = orig_oi;
    // Some hosts can swap as part of the memory access. For the others the load is done in host
    // order and a separate swap op follows.
    bool swap = (memop & MO_BSWAP) && !tcg_target_has_memory_bswap(memop);
    if (swap) {
        // The sign is dropped along with the swap because the top bit of an unswapped value is in
        // the wrong byte. Big-endian bytes 80 01 load as 0x0180, whose sign bit is clear, while
        // the real value 0x8001 is negative. The swap op does the extension instead.
        oi = make_memop_idx(memop & ~(MO_BSWAP | MO_SIGN), idx);
    }
    // This has to come before the load, which may write VAL over the address.
    TCGv_i64 copy = plugin_maybe_preserve_addr(addr);
    tcg_gen_op3(INDEX_op_zuvo_ld, type, temp_arg(val), temp_arg(addr), oi);
    if (swap) {
        // The input flag holds because the load above was made unsigned. The output flag restores
        // the extension the caller asked for: 0x0180 becomes 0xffff8001 if signed and 0x00008001
        // if not, in a 32-bit value.
        int flags = TCG_BSWAP_IZ | ((memop & MO_SIGN) ? TCG_BSWAP_OS : TCG_BSWAP_OZ);
        tcg_gen_bswap(type, val, val, flags, memop);
    }
    // The value is recorded after the swap, so the plug-in sees what the guest sees. The report is
    // built from the canonical MemOp and not from the one given to the load op, which may have
    // lost its swap and sign bits.
    if (tcg_ctx->plugin_insn) {
        // A read-modify-write's load is reported as the read it is; its
        // store reports the write.
        tcg_gen_st(type, val, env_temp(), plugin_value_ofs(false));
        plugin_gen_mem_callbacks(copy, addr, make_memop_idx(memop & ~MO_RMW, idx),
                                 ZUVO_PLUGIN_MEM_R);
    }
}

void tcg_gen_zuvo_st_int(TCGType type, TCGTemp *val, TCGTemp *addr, TCGArg idx, MemOp memop)
{
    // Unlike the load, this emits no barrier. The store flag drops the sign, which has no effect
    // on the bytes written.
    memop = tcg_canonicalize_memop(memop, type != TCG_TYPE_I32, true);
    MemOpIdx oi = make_memop_idx(memop, idx);
    TCGTemp *swapped = nullptr;
    if ((memop & MO_BSWAP) && !tcg_target_has_memory_bswap(memop)) {
        // The swap needs a temporary of its own: VAL belongs to the caller, who may go on using
        // it, and the plug-in report below records it unswapped.
        swapped = new_temp(type);
        // No extension flags are needed, as the store writes just the swapped low bytes and
        // ignores what lies above them.
        tcg_gen_bswap(type, swapped, val, 0, memop);
        tcg_gen_op3(INDEX_op_zuvo_st, type, temp_arg(swapped), temp_arg(addr),
                    make_memop_idx(memop & ~MO_BSWAP, idx));
    } else {
        tcg_gen_op3(INDEX_op_zuvo_st, type, temp_arg(val), temp_arg(addr), oi);
    }
    // No copy of the address is needed, because a store writes no temporary and ADDR still holds
    // its value. OI keeps the guest's byte order even when the op itself was given the swapped
    // value.
    if (tcg_ctx->plugin_insn) {
        tcg_gen_st(type, val, env_temp(), plugin_value_ofs(false));
        plugin_gen_mem_callbacks(nullptr, addr, oi, ZUVO_PLUGIN_MEM_W);
    }
    if (swapped) {
        tcg_temp_free_internal(swapped);
    }
}

void tcg_gen_zuvo_ld_chk(TCGType val_type, TCGTemp *val, TCGTemp *addr, TCGArg idx, MemOp memop,
                         TCGType addr_type)
{
    (void)addr_type;
    // The address width is read from tcg_ctx->addr_type where it is needed, so the parameter has
    // no effect here or in the other forms that ignore it.
    tcg_gen_zuvo_ld_int(val_type, val, addr, idx, memop);
}

void tcg_gen_zuvo_st_chk(TCGType val_type, TCGTemp *val, TCGTemp *addr, TCGArg idx, MemOp memop,
                         TCGType addr_type)
{
    (void)addr_type;
    tcg_gen_zuvo_st_int(val_type, val, addr, idx, memop);
}

// ---- 128-bit and vector accesses -------------------------------------------------------

static void gen_i128_access(bool is_ld, TCGv_i128 val, TCGTemp *addr, TCGArg idx, MemOp memop)
{
    gen_ldst_barrier();
    // tcg_canonicalize_memop() cannot be used, as it rejects sizes above 64 bits. Just the
    // atomicity is adjusted, and the other bits reach the op or the helper as the caller gave
    // them.
    memop = serial_atomicity(memop);
    MemOpIdx orig_oi = make_memop_idx(memop, idx);
    TCGv_i64 lo = tcg_i128_low(val), hi = tcg_i128_high(val);
    TCGv_i64 a64 = nullptr;

    // The access is emitted inline where the CPU performs aligned 16-byte vector moves atomically.
    // Elsewhere a helper does the whole access.
    if (cpuinfo & CPUINFO_ATOMIC_VMOVDQA) {
        bool swap = (memop & MO_BSWAP) && !tcg_target_has_memory_bswap(memop);
        MemOpIdx oi = swap ? make_memop_idx(memop & ~MO_BSWAP, idx) : orig_oi;
        TCGOp *op;
        if (is_ld) {
            // Swapped: the high memory word lands in the low half, and each
            // half is reversed, which reverses all 16 bytes.
            op = tcg_gen_op4(INDEX_op_zuvo_ld2, TCG_TYPE_I128, tcgv_i64_arg(swap ? hi : lo),
                             tcgv_i64_arg(swap ? lo : hi), temp_arg(addr), oi);
            // With bytes 00 to 0f in memory, the first word arrives in HI as 0x0706050403020100
            // and is reversed to 0x0001020304050607, the upper half of the big-endian value.
            if (swap) {
                tcg_gen_bswap(TCG_TYPE_I64, tcgv_i64_temp(lo), tcgv_i64_temp(lo), 0, MO_64);
                tcg_gen_bswap(TCG_TYPE_I64, tcgv_i64_temp(hi), tcgv_i64_temp(hi), 0, MO_64);
            }
        } else if (swap) {
            // The halves trade places as well as being reversed: the swapped high half goes first,
            // to the lower address. Temporaries hold them so that the caller's VAL stays intact
            // for later use and for the plug-in report.
            TCGv_i64 t0 = tcg_temp_ebb_new_i64(), t1 = tcg_temp_ebb_new_i64();
            tcg_gen_bswap(TCG_TYPE_I64, tcgv_i64_temp(t0), tcgv_i64_temp(hi), 0, MO_64);
            tcg_gen_bswap(TCG_TYPE_I64, tcgv_i64_temp(t1), tcgv_i64_temp(lo), 0, MO_64);
            op = tcg_gen_op4(INDEX_op_zuvo_st2, TCG_TYPE_I128, tcgv_i64_arg(t0), tcgv_i64_arg(t1),
                             temp_arg(addr), oi);
            tcg_temp_free_i64(t0);
            tcg_temp_free_i64(t1);
        } else {
            op = tcg_gen_op4(INDEX_op_zuvo_st2, TCG_TYPE_I128, tcgv_i64_arg(lo), tcgv_i64_arg(hi),
                             temp_arg(addr), oi);
        }
        TCGOP_FLAGS(op) = memop & MO_SIZE;
    } else {
        // The helper takes a 64-bit address, so a 32-bit one is widened first. No swap is emitted
        // on this path: the MemOpIdx still carries MO_BSWAP, which leaves the byte order to the
        // helper.
        a64 = widen_addr(addr);
        TCGTemp *at = a64 ? tcgv_i64_temp(a64) : addr;
        TCGTemp *oit = tcgv_i32_temp(tcg_constant_i32(orig_oi));
        if (is_ld) {
            tcg_gen_call3((void *)helper_ld_i128, &helper_info_ld_i128, tcgv_i128_temp(val),
                          env_temp(), at, oit);
        } else {
            tcg_gen_call4((void *)helper_st_i128, &helper_info_st_i128, nullptr, env_temp(), at,
                          tcgv_i128_temp(val), oit);
        }
    }

    // By now both halves of a load are in guest order, so they can be recorded as they stand. The
    // two fields together hold the 16 bytes.
    if (tcg_ctx->plugin_insn) {
        tcg_gen_st_i64(lo, tcg_env, plugin_value_ofs(false));
        tcg_gen_st_i64(hi, tcg_env, plugin_value_ofs(true));
        // When A64 exists it is passed as the address copy and released by the callee. The branch
        // below frees it just when no report was made, so it is freed once on either path. On the
        // inline path it is null and ADDR is used.
        plugin_gen_mem_callbacks(a64, addr, orig_oi, is_ld ? ZUVO_PLUGIN_MEM_R : ZUVO_PLUGIN_MEM_W);
    } else if (a64) {
        tcg_temp_free_i64(a64);
    }
}

void tcg_gen_zuvo_ld_i128_int(TCGv_i128 val, TCGTemp *addr, TCGArg idx, MemOp memop)
{
    gen_i128_access(true, val, addr, idx, memop);
}

void tcg_gen_zuvo_st_i128_int(TCGv_i128 val, TCGTemp *addr, TCGArg idx, MemOp memop)
{
    gen_i128_access(false, val, addr, idx, memop);
}

void tcg_gen_zuvo_ld_chk_i128(TCGv_i128 val, TCGTemp *addr, TCGArg idx, MemOp memop,
                              TCGType addr_type)
{
    (void)addr_type;
    tcg_gen_zuvo_ld_i128_int(val, addr, idx, memop);
}

void tcg_gen_zuvo_st_chk_i128(TCGv_i128 val, TCGTemp *addr, TCGArg idx, MemOp memop,
                              TCGType addr_type)
{
    (void)addr_type;
    tcg_gen_zuvo_st_i128_int(val, addr, idx, memop);
}

static void gen_v128_access(TCGOpcode opc, TCGv_vec val, TCGTemp *addr, TCGArg idx, MemOp memop)
{
    // Loads and stores share this path, and both get the barrier. No swap op is emitted here, so a
    // swap bit in MEMOP reaches the vector op unchanged.
    gen_ldst_barrier();
    memop = serial_atomicity(memop);
    TCGOp *op = tcg_gen_op3(opc, TCG_TYPE_V128, tcgv_vec_arg(val), temp_arg(addr),
                            make_memop_idx(memop, idx));
    // The access size is recorded on the op itself too, besides being part of its MemOpIdx.
    TCGOP_FLAGS(op) = memop & MO_SIZE;
}

void tcg_gen_zuvo_ld_chk_v128(TCGv_vec val, TCGTemp *addr, TCGArg idx, MemOp memop,
                              TCGType addr_type)
{
    (void)addr_type;
    gen_v128_access(INDEX_op_zuvo_ld_vec, val, addr, idx, memop);
}

void tcg_gen_zuvo_st_chk_v128(TCGv_vec val, TCGTemp *addr, TCGArg idx, MemOp memop,
                              TCGType addr_type)
{
    (void)addr_type;
    gen_v128_access(INDEX_op_zuvo_st_vec, val, addr, idx, memop);
}

// ---- Atomic helpers: records, emitter stubs, tables ------------------------------------

template <typename T> constexpr unsigned atomic_typecode()
{
    // T is the type in which the helper passes its values, not the size of the guest access. It
    // has to be 4, 8 or 16 bytes wide: a 1- or 2-byte type would fall through to the last branch
    // and be described as 128 bits.
    if constexpr (sizeof(T) == 4) {
        return dh_typecode_i32;
    } else if constexpr (sizeof(T) == 8) {
        return dh_typecode_i64;
    } else {
        return dh_typecode_i128;
    }
}

// Defines the call record and the emitter stub of one compare-exchange helper. The type mask lists
// the result, env, a 64-bit address, the compare value, the new value and the 32-bit MemOpIdx, and
// must follow the same order as the arguments of tcg_gen_call5(). The fixed 64-bit address is why
// callers go through widen_addr(). SIZE and BSW are accepted for the list's sake and not used.
#define GEN_ATOMIC_DEF_CX(NAME, SUF, SIZE, BSW, T)                                                 \
    TCGHelperInfo helper_info_atomic_##NAME##SUF = {                                               \
        (void *)helper_atomic_##NAME##SUF,                                                         \
        "atomic_" #NAME #SUF,                                                                      \
        0,                                                                                         \
        tcg_typemask(atomic_typecode<T>(), dh_typecode_ptr, dh_typecode_i64, atomic_typecode<T>(), \
                     atomic_typecode<T>(), dh_typecode_i32),                                       \
        TCG_CALL_NO_WG,                                                                            \
        0,                                                                                         \
        0,                                                                                         \
        0,                                                                                         \
        {}};                                                                                       \
    void gen_helper_atomic_##NAME##SUF(TCGTemp *ret, TCGTemp *env, TCGTemp *addr, TCGTemp *cmpv,   \
                                       TCGTemp *newv, TCGTemp *oi)                                 \
    {                                                                                              \
        tcg_gen_call5((void *)helper_atomic_##NAME##SUF, &helper_info_atomic_##NAME##SUF, ret,     \
                      env, addr, cmpv, newv, oi);                                                  \
    }
// The same for operations with a single operand: one value type fewer in the mask and four
// arguments instead of five. The two stub shapes differ, so compare-exchange stubs need a table
// type of their own.
#define GEN_ATOMIC_DEF_OP(NAME, SUF, SIZE, BSW, T)                                                 \
    TCGHelperInfo helper_info_atomic_##NAME##SUF = {                                               \
        (void *)helper_atomic_##NAME##SUF,                                                         \
        "atomic_" #NAME #SUF,                                                                      \
        0,                                                                                         \
        tcg_typemask(atomic_typecode<T>(), dh_typecode_ptr, dh_typecode_i64, atomic_typecode<T>(), \
                     dh_typecode_i32),                                                             \
        TCG_CALL_NO_WG,                                                                            \
        0,                                                                                         \
        0,                                                                                         \
        0,                                                                                         \
        {}};                                                                                       \
    void gen_helper_atomic_##NAME##SUF(TCGTemp *ret, TCGTemp *env, TCGTemp *addr, TCGTemp *val,    \
                                       TCGTemp *oi)                                                \
    {                                                                                              \
        tcg_gen_call4((void *)helper_atomic_##NAME##SUF, &helper_info_atomic_##NAME##SUF, ret,     \
                      env, addr, val, oi);                                                         \
    }
// Expands to a record and a stub for each helper in the list. The tables below name these stubs,
// so a helper taken off the list while a table still refers to it breaks the build.
ATOMIC_HELPER_LIST(GEN_ATOMIC_DEF_CX, GEN_ATOMIC_DEF_OP)

// Slots 0-4 little-endian sizes, 16-20 big-endian; the byte has no
// big-endian slot because canonical byte accesses carry no swap.
#define ATOMIC_NULL4 nullptr, nullptr, nullptr, nullptr
#define ATOMIC_NULL11 ATOMIC_NULL4, ATOMIC_NULL4, nullptr, nullptr, nullptr
#define ATOMIC_TABLE_Q(NAME)                                                                       \
    {                                                                                              \
        gen_helper_atomic_##NAME##b, gen_helper_atomic_##NAME##w_le,                               \
            gen_helper_atomic_##NAME##l_le, gen_helper_atomic_##NAME##q_le, ATOMIC_NULL11,         \
            nullptr, nullptr, gen_helper_atomic_##NAME##w_be, gen_helper_atomic_##NAME##l_be,      \
            gen_helper_atomic_##NAME##q_be, ATOMIC_NULL4                                           \
    }
#define ATOMIC_TABLE_O(NAME)                                                                       \
    {                                                                                              \
        gen_helper_atomic_##NAME##b, gen_helper_atomic_##NAME##w_le,                               \
            gen_helper_atomic_##NAME##l_le, gen_helper_atomic_##NAME##q_le,                        \
            gen_helper_atomic_##NAME##o_le, ATOMIC_NULL11, nullptr,                                \
            gen_helper_atomic_##NAME##w_be, gen_helper_atomic_##NAME##l_be,                        \
            gen_helper_atomic_##NAME##q_be, gen_helper_atomic_##NAME##o_be, nullptr, nullptr,      \
            nullptr                                                                                \
    }

const gen_atomic_cx_fn table_cmpxchg[(MO_SIZE | MO_BSWAP) + 1] = {
    gen_helper_atomic_cmpxchgb,
    gen_helper_atomic_cmpxchgw_le,
    gen_helper_atomic_cmpxchgl_le,
    ATOMIC_NULL11,
    nullptr,
    nullptr,
    nullptr,
    gen_helper_atomic_cmpxchgw_be,
    gen_helper_atomic_cmpxchgl_be,
    ATOMIC_NULL4,
    nullptr,
};
// A table is indexed by size and swap bits together, so it has 24 entries and a big-endian 16-bit
// access is at 16 + 1 = 17. The null runs keep that position: 4 stubs and 13 nulls without 16-byte
// helpers, 5 stubs and 12 nulls with them. Adding a stub means taking out a null in the right run.
#define ATOMIC_TABLE_DEF(NAME, NEW, O)                                                             \
    const gen_atomic_op_fn table_##NAME[(MO_SIZE | MO_BSWAP) + 1] = ATOMIC_TABLE_##O(NAME);
// The list's third argument is pasted onto this prefix, so the literal word false or true picks
// the layout. With false, slots 4 and 20 stay null, and do_atomic_op_i128() tests for that.
#define ATOMIC_TABLE_false ATOMIC_TABLE_Q
#define ATOMIC_TABLE_true ATOMIC_TABLE_O
TCG_ATOMIC_RMW_LIST(ATOMIC_TABLE_DEF)

// ---- Atomic operations -----------------------------------------------------------------

// The serial form's operation on T1 (memory) and T2 (operand) into T2.
enum class AtomicOp { xchg, add, and_, or_, xor_, smin, umin, smax, umax, rsub };

// T1 keeps the old value, so a caller can still return it after this. Both inputs must already be
// extended from the access size in the same way, since the minimum and maximum compare the full
// temporaries. Bits carried above the access size are left in T2 for the store or a later
// extension to cut off.
static void gen_atomic_apply(AtomicOp op, TCGType type, TCGTemp *t1, TCGTemp *t2)
{
    switch (op) {
    // T2 already holds the operand, which is the new value of an exchange.
    case AtomicOp::xchg:
        break;
    case AtomicOp::add:
        tcg_gen_add(type, t2, t1, t2);
        break;
    case AtomicOp::and_:
        tcg_gen_and(type, t2, t1, t2);
        break;
    case AtomicOp::or_:
        tcg_gen_or(type, t2, t1, t2);
        break;
    case AtomicOp::xor_:
        tcg_gen_xor(type, t2, t1, t2);
        break;
    case AtomicOp::smin:
        // With T1 = -3 and T2 = 5 the condition holds and T2 becomes -3. If a byte of -3 had been
        // zero-extended to 253, the result would wrongly be 5. On equal values either choice is
        // the same.
        gen_movcond(type, TCG_COND_LT, t2, t1, t2, t1, t2);
        break;
    case AtomicOp::umin:
        gen_movcond(type, TCG_COND_LTU, t2, t1, t2, t1, t2);
        break;
    case AtomicOp::smax:
        gen_movcond(type, TCG_COND_GT, t2, t1, t2, t1, t2);
        break;
    case AtomicOp::umax:
        gen_movcond(type, TCG_COND_GTU, t2, t1, t2, t1, t2);
        break;
    case AtomicOp::rsub:
        // The operand is the minuend: memory 3 and operand 10 give 7. Both the old and the new
        // value can still be told apart, as T1 is not written.
        tcg_gen_sub(type, t2, t2, t1);
        break;
    }
}

static void do_nonatomic_op(TCGType type, TCGTemp *ret, TCGTemp *addr, TCGTemp *val, TCGArg idx,
                            MemOp memop, bool new_val, AtomicOp op)
{
    // Plain load, operation and store. The result is worked out in temporaries and RET is written
    // last, so RET may be the same temporary as ADDR or VAL.
    TCGTemp *t1 = new_temp(type), *t2 = new_temp(type);
    // Canonicalized as a load to keep the sign, which the operand and the result below still need.
    // The store drops it by itself.
    memop = tcg_canonicalize_memop(memop, type != TCG_TYPE_I32, false);
    // The load of a read-modify-write is checked as its write (see MO_RMW).
    tcg_gen_zuvo_ld_int(type, t1, addr, idx, memop | MO_RMW);
    // The operand gets the same extension as the loaded value, so the signed and unsigned
    // comparisons see matching numbers whatever the caller left in the upper bits.
    gen_ext_memop(type, t2, val, memop);
    gen_atomic_apply(op, type, t1, t2);
    tcg_gen_zuvo_st_int(type, t2, addr, idx, memop);
    // The new value may have carried past the access size: a byte of 0xff plus 1 leaves 0x100 in
    // T2, and the extension returns 0, the same as what was stored.
    gen_ext_memop(type, ret, new_val ? t2 : t1, memop);
    tcg_temp_free_internal(t1);
    tcg_temp_free_internal(t2);
}

// The helper form for 8 to 64 bits; CALL emits the chosen stub with the
// 32- or 64-bit result, address, operand(s) and MemOpIdx temporaries.
template <typename Call>
static void do_atomic_helper(TCGType type, TCGTemp *ret, TCGTemp *addr, TCGTemp *const *vals,
                             int nvals, TCGArg idx, MemOp memop, Call call)
{
    TCGv_i64 a64 = widen_addr(addr);
    TCGTemp *at = a64 ? tcgv_i64_temp(a64) : addr;
    // The requested sign is kept apart because the canonical form for a 32-bit value loses it at
    // MO_32, and the final widening to 64 bits still depends on it.
    MemOp orig = memop;

    // Here the helper's value is as wide as the guest's, so operands and result are passed
    // straight through and need no extension.
    if ((memop & MO_SIZE) == MO_64) {
        assert(type == TCG_TYPE_I64 && "atomic operation: a 64-bit access into a 32-bit value");
        memop = tcg_canonicalize_memop(memop, true, false);
        call(memop, ret, at, vals, oi_const(memop & ~MO_SIGN, idx));
    } else {
        // Helpers for 8 to 32 bits work on 32-bit values. If the guest's values are 32 bits wide
        // too, its own temporaries are used and nothing is allocated.
        TCGTemp *v32[2] = {vals[0], nvals > 1 ? vals[1] : nullptr};
        TCGTemp *r32 = ret;
        if (type == TCG_TYPE_I64) {
            for (int i = 0; i < nvals; i++) {
                v32[i] = new_temp(TCG_TYPE_I32);
                // The upper half can be dropped, since an access of at most 32 bits does not look
                // at it.
                tcg_gen_extrl_i64_i32(temp_tcgv_i32(v32[i]), temp_tcgv_i64(vals[i]));
            }
            r32 = new_temp(TCG_TYPE_I32);
        }
        // The value width is given as 32 bits because that is what the helper takes, even for a
        // 64-bit guest value.
        memop = tcg_canonicalize_memop(memop, false, false);
        call(memop, r32, at, v32, oi_const(memop & ~MO_SIGN, idx));
        // The sign bit was withheld from the helper's MemOpIdx, so 8- and 16-bit results are
        // sign-extended here.
        if (memop & MO_SIGN) {
            gen_ext_memop(TCG_TYPE_I32, r32, r32, memop);
        }
        if (type == TCG_TYPE_I64) {
            // Completes the extension to 64 bits. A signed byte 0x80 was made 0xffffff80 above and
            // now becomes 0xffffffffffffff80. A signed 32-bit 0x80000000 was left alone above and
            // becomes 0xffffffff80000000 here, from ORIG.
            if (orig & MO_SIGN) {
                tcg_gen_ext_i32_i64(temp_tcgv_i64(ret), temp_tcgv_i32(r32));
            } else {
                tcg_gen_extu_i32_i64(temp_tcgv_i64(ret), temp_tcgv_i32(r32));
            }
            // These are the temporaries made above for a 64-bit value. In the 32-bit case the same
            // variables name the caller's own temporaries, which must not be freed.
            for (int i = 0; i < nvals; i++) {
                tcg_temp_free_internal(v32[i]);
            }
            tcg_temp_free_internal(r32);
        }
    }
    if (a64) {
        tcg_temp_free_i64(a64);
    }
}

// The inline form (zuvo_atomic) of a locked operation in the faster shape:
// the reference shape keeps the helper call, which is what differential
// tests compare against, and so does a byte-swapped or 16-byte operand,
// which the guest never has.
static bool atomic_inline_ok(MemOp memop)
{
    return !tcg_reference_shape && !(memop & MO_BSWAP) && (memop & MO_SIZE) <= MO_64;
}

// The inline form's kind for OP, if it has one and MEMOP may take it.
static bool atomic_inline_kind(MemOp memop, AtomicOp op, TCGAtomicKind *kind)
{
    // KIND is written just when the result is true, so the caller has to test the result before
    // using it.
    if (!atomic_inline_ok(memop)) {
        return false;
    }
    switch (op) {
    case AtomicOp::xchg:
        *kind = TCG_ATOMIC_XCHG;
        return true;
    case AtomicOp::add:
        *kind = TCG_ATOMIC_ADD;
        return true;
    case AtomicOp::and_:
        *kind = TCG_ATOMIC_AND;
        return true;
    case AtomicOp::or_:
        *kind = TCG_ATOMIC_OR;
        return true;
    case AtomicOp::xor_:
        *kind = TCG_ATOMIC_XOR;
        return true;
    case AtomicOp::rsub:
        *kind = TCG_ATOMIC_RSUB;
        return true;
    // The four minimum and maximum operations have no inline kind and go on to the helper.
    default:
        return false;
    }
}

// zuvo_atomic into OLD (the old value, zero-extended from the size); CMPV
// is the compare value of CMPXCHG, and for the other kinds the operand
// again (the op reads it nowhere else).
static void gen_zuvo_atomic(TCGType type, TCGTemp *old, TCGTemp *addr, TCGTemp *val, TCGTemp *cmpv,
                            TCGArg idx, MemOp memop, TCGAtomicKind kind)
{
    // Some callers have canonicalized already; doing it again changes nothing and covers the
    // compare-exchange, which has not.
    memop = tcg_canonicalize_memop(memop, type != TCG_TYPE_I32, false);
    // Plug-ins see the access as the helpers report it: the instruction
    // counts as one that calls them, so that its memory callbacks are set
    // while it runs, and the fast path leaves for the helper then.  The ops
    // are the same whether a plug-in watches or not.
    if (tcg_ctx->plugin_insn) {
        tcg_ctx->plugin_insn->calls_helpers = true;
    }
    // OLD comes back zero-extended whatever the caller asked, so the sign is kept out of the
    // MemOpIdx and the callers apply it afterwards.
    tcg_gen_op6(INDEX_op_zuvo_atomic, type, temp_arg(old), temp_arg(addr), temp_arg(val),
                temp_arg(cmpv), make_memop_idx(memop & ~MO_SIGN, idx), kind);
}

static void do_atomic_op(TCGType type, TCGTemp *ret, TCGTemp *addr, TCGTemp *val, TCGArg idx,
                         MemOp memop, const gen_atomic_op_fn *table, bool new_val, AtomicOp op)
{
    // Three forms are tried in order: the plain one where nothing else runs, the inline op where
    // there is a kind for it, and the helper for the rest. All three must give the same RET.
    if (tcg_atomic_ops_are_plain()) {
        do_nonatomic_op(type, ret, addr, val, idx, memop, new_val, op);
        return;
    }
    TCGAtomicKind kind;
    if (atomic_inline_kind(memop, op, &kind)) {
        // The new value from the old, as the plain form computes it.
        TCGTemp *t1 = new_temp(type), *t2 = new_temp(type);
        memop = tcg_canonicalize_memop(memop, type != TCG_TYPE_I32, false);
        gen_ext_memop(type, t2, val, memop);
        // T2 fills the compare slot as well, since these kinds have no compare value.
        gen_zuvo_atomic(type, t1, addr, t2, t2, idx, memop, kind);
        // Memory has already been changed, and the op returns the old value alone. The new value
        // is recomputed from that old value and the operand; reading memory again could pick up
        // another vCPU's later write.
        if (new_val) {
            gen_atomic_apply(op, type, t1, t2);
        }
        // The old value arrives zero-extended and the new one may have carried past the size, so
        // either is brought to the requested extension here.
        gen_ext_memop(type, ret, new_val ? t2 : t1, memop);
        tcg_temp_free_internal(t1);
        tcg_temp_free_internal(t2);
        return;
    }
    // NEW_VAL is not passed on: the table belongs to the named operation, so its helpers already
    // return the old or the new value as that name requires.
    do_atomic_helper(type, ret, addr, &val, 1, idx, memop,
                     [table](MemOp m, TCGTemp *r, TCGTemp *a, TCGTemp *const *v, TCGTemp *oi) {
                         // The MemOp is canonical by now, so a byte access is at slot 0 and does
                         // not reach the empty slot 16.
                         table[m & (MO_SIZE | MO_BSWAP)](r, env_temp(), a, v[0], oi);
                     });
}

// A compare-exchange's result: the old value, sign-extended if asked.
static void gen_cmpxchg_result(TCGType val_type, TCGTemp *retv, TCGTemp *old, MemOp memop)
{
    // OLD has to be zero-extended on entry, as both callers provide it. That makes a move enough
    // for the unsigned case.
    if (memop & MO_SIGN) {
        gen_ext_memop(val_type, retv, old, memop);
    } else {
        tcg_gen_mov(val_type, retv, old);
    }
}

void tcg_gen_nonatomic_cmpxchg_chk(TCGType val_type, TCGTemp *retv, TCGTemp *addr, TCGTemp *cmpv,
                                   TCGTemp *newv, TCGArg idx, MemOp memop, TCGType addr_type)
{
    (void)addr_type;
    TCGTemp *t1 = new_temp(val_type), *t2 = new_temp(val_type);
    // The compare value is zero-extended to match the load below, which has its sign removed. With
    // a byte of 0xff in memory and a compare value of 0xffffffff, both sides become 0xff and
    // match; without this they would differ.
    gen_ext_memop(val_type, t2, cmpv, memop & MO_SIZE);
    tcg_gen_zuvo_ld_int(val_type, t1, addr, idx, (memop & ~MO_SIGN) | MO_RMW);
    // T2 changes from the compare value to the value to store: NEWV on a match, the old value
    // otherwise. T1 is left alone for the result.
    gen_movcond(val_type, TCG_COND_EQ, t2, t1, t2, newv, t1);
    // The store happens on a mismatch too, writing the old value back.
    tcg_gen_zuvo_st_int(val_type, t2, addr, idx, memop);
    // Written after the store, so RETV may share a temporary with the address or the new value.
    gen_cmpxchg_result(val_type, retv, t1, memop);
    tcg_temp_free_internal(t1);
    tcg_temp_free_internal(t2);
}

void tcg_gen_atomic_cmpxchg_chk(TCGType val_type, TCGTemp *retv, TCGTemp *addr, TCGTemp *cmpv,
                                TCGTemp *newv, TCGArg idx, MemOp memop, TCGType addr_type)
{
    if (tcg_atomic_ops_are_plain()) {
        tcg_gen_nonatomic_cmpxchg_chk(val_type, retv, addr, cmpv, newv, idx, memop, addr_type);
        return;
    }
    if (atomic_inline_ok(memop)) {
        // The host instruction compares at the operand's size, as the
        // helper does: the compare value's higher bits do not matter.
        TCGTemp *o = new_temp(val_type);
        // The new value goes in the operand slot and the compare value after it, the reverse of
        // the order the helper stubs use.
        gen_zuvo_atomic(val_type, o, addr, newv, cmpv, idx, memop, TCG_ATOMIC_CMPXCHG);
        gen_cmpxchg_result(val_type, retv, o, memop);
        tcg_temp_free_internal(o);
        return;
    }
    // Compare value first, then new value: the stub call below takes them by position.
    TCGTemp *vals[2] = {cmpv, newv};
    do_atomic_helper(val_type, retv, addr, vals, 2, idx, memop,
                     [](MemOp m, TCGTemp *r, TCGTemp *a, TCGTemp *const *v, TCGTemp *oi) {
                         gen_atomic_cx_fn fn;
                         // table_cmpxchg stops at 32 bits and has null at the 64-bit slots 3 and
                         // 19, so the 64-bit stubs are chosen by name.
                         if ((m & MO_SIZE) == MO_64) {
                             fn = (m & MO_BSWAP) ? gen_helper_atomic_cmpxchgq_be
                                                 : gen_helper_atomic_cmpxchgq_le;
                         } else {
                             fn = table_cmpxchg[m & (MO_SIZE | MO_BSWAP)];
                         }
                         fn(r, env_temp(), a, v[0], v[1], oi);
                     });
}

// Ties each name in the read-modify-write list to the operation used by the plain and inline
// forms. An operation added to that list needs a line here as well, or the functions generated
// from it do not compile.
#define ATOMIC_OP_SEL_xchg AtomicOp::xchg
#define ATOMIC_OP_SEL_fetch_add AtomicOp::add
#define ATOMIC_OP_SEL_fetch_and AtomicOp::and_
#define ATOMIC_OP_SEL_fetch_or AtomicOp::or_
#define ATOMIC_OP_SEL_fetch_xor AtomicOp::xor_
#define ATOMIC_OP_SEL_fetch_smin AtomicOp::smin
#define ATOMIC_OP_SEL_fetch_umin AtomicOp::umin
#define ATOMIC_OP_SEL_fetch_smax AtomicOp::smax
#define ATOMIC_OP_SEL_fetch_umax AtomicOp::umax
#define ATOMIC_OP_SEL_fetch_rsub AtomicOp::rsub
// The forms that return the new value use the same operations as their fetch counterparts. The
// list's NEW argument is what tells them apart.
#define ATOMIC_OP_SEL_add_fetch AtomicOp::add
#define ATOMIC_OP_SEL_and_fetch AtomicOp::and_
#define ATOMIC_OP_SEL_or_fetch AtomicOp::or_
#define ATOMIC_OP_SEL_xor_fetch AtomicOp::xor_
#define ATOMIC_OP_SEL_smin_fetch AtomicOp::smin
#define ATOMIC_OP_SEL_umin_fetch AtomicOp::umin
#define ATOMIC_OP_SEL_smax_fetch AtomicOp::smax
#define ATOMIC_OP_SEL_umax_fetch AtomicOp::umax

// Pairs the helper table, the NEW flag and the operation for one name. The helper form relies on
// the table alone, while the plain and inline forms rely on the flag and the operation, so all
// three have to describe the same thing or the result would depend on which form was chosen.
#define ATOMIC_RMW_DEF(NAME, NEW, O)                                                               \
    void tcg_gen_atomic_##NAME##_chk(TCGType val_type, TCGTemp *ret, TCGTemp *addr, TCGTemp *val,  \
                                     TCGArg idx, MemOp memop, TCGType addr_type)                   \
    {                                                                                              \
        (void)addr_type;                                                                           \
        do_atomic_op(val_type, ret, addr, val, idx, memop, table_##NAME, NEW,                      \
                     ATOMIC_OP_SEL_##NAME);                                                        \
    }
TCG_ATOMIC_RMW_LIST(ATOMIC_RMW_DEF)

// ---- 128-bit atomic operations ---------------------------------------------------------

void tcg_gen_nonatomic_cmpxchg_chk_i128(TCGv_i128 retv, TCGTemp *addr, TCGv_i128 cmpv,
                                        TCGv_i128 newv, TCGArg idx, MemOp memop, TCGType addr_type)
{
    (void)addr_type;
    TCGv_i128 old = tcg_temp_ebb_new_i128(), nv = tcg_temp_ebb_new_i128();
    TCGv_i64 t0 = tcg_temp_ebb_new_i64(), t1 = tcg_temp_ebb_new_i64();
    TCGTemp *zero = tcgv_i64_temp(tcg_constant_i64(0));

    tcg_gen_zuvo_ld_i128_int(old, addr, idx, memop);
    // Each exclusive-or is zero just when its halves are equal, and the OR of the two is zero just
    // when all 128 bits are. If the low halves match and the high ones differ in bit 0, T0 ends as
    // 1 and the compare fails.
    tcg_gen_xor_i64(t0, tcg_i128_low(old), tcg_i128_low(cmpv));
    tcg_gen_xor_i64(t1, tcg_i128_high(old), tcg_i128_high(cmpv));
    tcg_gen_or_i64(t0, t0, t1);
    // Both halves are selected by the same test, so the value stored is wholly NEWV or wholly the
    // old one and not a mix.
    gen_movcond(TCG_TYPE_I64, TCG_COND_EQ, tcgv_i64_temp(tcg_i128_low(nv)), tcgv_i64_temp(t0), zero,
                tcgv_i64_temp(tcg_i128_low(newv)), tcgv_i64_temp(tcg_i128_low(old)));
    gen_movcond(TCG_TYPE_I64, TCG_COND_EQ, tcgv_i64_temp(tcg_i128_high(nv)), tcgv_i64_temp(t0),
                zero, tcgv_i64_temp(tcg_i128_high(newv)), tcgv_i64_temp(tcg_i128_high(old)));
    tcg_gen_zuvo_st_i128_int(nv, addr, idx, memop);
    // RETV is written last, as it may share halves with the address or the new value, which are
    // read up to the store.
    tcg_gen_mov_i128(retv, old);

    tcg_temp_free_i64(t0);
    tcg_temp_free_i64(t1);
    tcg_temp_free_i128(old);
    tcg_temp_free_i128(nv);
}

void tcg_gen_atomic_cmpxchg_chk_i128(TCGv_i128 retv, TCGTemp *addr, TCGv_i128 cmpv, TCGv_i128 newv,
                                     TCGArg idx, MemOp memop, TCGType addr_type)
{
    if (!block_is_parallel()) {
        tcg_gen_nonatomic_cmpxchg_chk_i128(retv, addr, cmpv, newv, idx, memop, addr_type);
        return;
    }
    TCGv_i64 a64 = widen_addr(addr);
    // table_cmpxchg has no 16-byte stubs, so the two byte orders are picked by name here.
    gen_atomic_cx_fn fn =
        (memop & MO_BSWAP) ? gen_helper_atomic_cmpxchgo_be : gen_helper_atomic_cmpxchgo_le;
    fn(tcgv_i128_temp(retv), env_temp(), a64 ? tcgv_i64_temp(a64) : addr, tcgv_i128_temp(cmpv),
       tcgv_i128_temp(newv), oi_const(memop, idx));
    if (a64) {
        tcg_temp_free_i64(a64);
    }
}

static void do_atomic_op_i128(TCGv_i128 ret, TCGTemp *addr, TCGv_i128 val, TCGArg idx, MemOp memop,
                              const gen_atomic_op_fn *table, AtomicOp op)
{
    if (!block_is_parallel()) {
        TCGv_i128 old = tcg_temp_ebb_new_i128(), nv = tcg_temp_ebb_new_i128();
        tcg_gen_zuvo_ld_i128_int(old, addr, idx, memop);
        // Working on each half alone is right for exchange, AND and OR, the operations the callers
        // pass, since no bit affects another. An addition would need a carry from the low half to
        // the high one, and a minimum or maximum a comparison of the whole value.
        for (int h = 0; h < 2; h++) {
            TCGTemp *o = tcgv_i64_temp(h ? tcg_i128_high(old) : tcg_i128_low(old));
            TCGTemp *v = tcgv_i64_temp(h ? tcg_i128_high(val) : tcg_i128_low(val));
            TCGTemp *n = tcgv_i64_temp(h ? tcg_i128_high(nv) : tcg_i128_low(nv));
            // mov2: the operand replaces the old half.
            tcg_gen_mov(TCG_TYPE_I64, n, v);
            // N holds the operand and receives the result, so VAL itself is not changed. For an
            // exchange this adds nothing and N stays the operand.
            gen_atomic_apply(op, TCG_TYPE_I64, o, n);
        }
        tcg_gen_zuvo_st_i128_int(nv, addr, idx, memop);
        tcg_gen_mov_i128(ret, old);
        tcg_temp_free_i128(old);
        tcg_temp_free_i128(nv);
        return;
    }

    // A 16-byte access is at slot 4, or at 20 when swapped. Both are null in tables of operations
    // without 16-byte helpers.
    gen_atomic_op_fn fn = table[memop & (MO_SIZE | MO_BSWAP)];
    if (!fn) {
        // No helper for this size: run the instruction alone in the
        // exclusive step; the zero moves keep the op stream well formed.
        tcg_gen_call1((void *)helper_exit_atomic, &helper_info_exit_atomic, nullptr, env_temp());
        tcg_gen_movi_i64(tcg_i128_low(ret), 0);
        tcg_gen_movi_i64(tcg_i128_high(ret), 0);
        return;
    }
    TCGv_i64 a64 = widen_addr(addr);
    // The stub expects a 64-bit address and a MemOpIdx without the sign, which has no meaning for
    // a value that fills all 128 bits.
    fn(tcgv_i128_temp(ret), env_temp(), a64 ? tcgv_i64_temp(a64) : addr, tcgv_i128_temp(val),
       oi_const(memop & ~MO_SIGN, idx));
    if (a64) {
        tcg_temp_free_i64(a64);
    }
}

void tcg_gen_atomic_xchg_chk_i128(TCGv_i128 ret, TCGTemp *addr, TCGv_i128 val, TCGArg idx,
                                  MemOp memop, TCGType addr_type)
{
    (void)addr_type;
    do_atomic_op_i128(ret, addr, val, idx, memop, table_xchg, AtomicOp::xchg);
}

void tcg_gen_atomic_fetch_and_chk_i128(TCGv_i128 ret, TCGTemp *addr, TCGv_i128 val, TCGArg idx,
                                       MemOp memop, TCGType addr_type)
{
    (void)addr_type;
    do_atomic_op_i128(ret, addr, val, idx, memop, table_fetch_and, AtomicOp::and_);
}

void tcg_gen_atomic_fetch_or_chk_i128(TCGv_i128 ret, TCGTemp *addr, TCGv_i128 val, TCGArg idx,
                                      MemOp memop, TCGType addr_type)
{
    (void)addr_type;
    do_atomic_op_i128(ret, addr, val, idx, memop, table_fetch_or, AtomicOp::or_);
}

// ---- Per-width forms -------------------------------------------------------------------

#define TCG_MEM_WIDTH_DEF(W, V, TYPE)                                                              \
    void tcg_gen_zuvo_ld_chk_##W(V val, TCGTemp *addr, TCGArg idx, MemOp memop, TCGType addr_type) \
    {                                                                                              \
        tcg_gen_zuvo_ld_chk(TYPE, tcgv_##W##_temp(val), addr, idx, memop, addr_type);              \
    }                                                                                              \
    void tcg_gen_zuvo_st_chk_##W(V val, TCGTemp *addr, TCGArg idx, MemOp memop, TCGType addr_type) \
    {                                                                                              \
        tcg_gen_zuvo_st_chk(TYPE, tcgv_##W##_temp(val), addr, idx, memop, addr_type);              \
    }                                                                                              \
    void tcg_gen_atomic_cmpxchg_chk_##W(V retv, TCGTemp *addr, V cmpv, V newv, TCGArg idx,         \
                                        MemOp memop, TCGType addr_type)                            \
    {                                                                                              \
        tcg_gen_atomic_cmpxchg_chk(TYPE, tcgv_##W##_temp(retv), addr, tcgv_##W##_temp(cmpv),       \
                                   tcgv_##W##_temp(newv), idx, memop, addr_type);                  \
    }                                                                                              \
    void tcg_gen_nonatomic_cmpxchg_chk_##W(V retv, TCGTemp *addr, V cmpv, V newv, TCGArg idx,      \
                                           MemOp memop, TCGType addr_type)                         \
    {                                                                                              \
        tcg_gen_nonatomic_cmpxchg_chk(TYPE, tcgv_##W##_temp(retv), addr, tcgv_##W##_temp(cmpv),    \
                                      tcgv_##W##_temp(newv), idx, memop, addr_type);               \
    }
// Typed front for one operation at one width: it unwraps the temporaries and supplies TYPE, which
// is how the shared code learns the value width. The access size still comes from MEMOP and may be
// smaller.
#define TCG_ATOMIC_WIDTH_DEF(W, V, TYPE, NAME)                                                     \
    void tcg_gen_atomic_##NAME##_chk_##W(V ret, TCGTemp *addr, V val, TCGArg idx, MemOp memop,     \
                                         TCGType addr_type)                                        \
    {                                                                                              \
        tcg_gen_atomic_##NAME##_chk(TYPE, tcgv_##W##_temp(ret), addr, tcgv_##W##_temp(val), idx,   \
                                    memop, addr_type);                                             \
    }
// The list calls its macro with three arguments, so this adapter fixes the width and passes on the
// name alone. NEW and O are already built into the function of that name.
#define TCG_ATOMIC_WIDTH_DEF_I32(NAME, NEW, O)                                                     \
    TCG_ATOMIC_WIDTH_DEF(i32, TCGv_i32, TCG_TYPE_I32, NAME)
#define TCG_ATOMIC_WIDTH_DEF_I64(NAME, NEW, O)                                                     \
    TCG_ATOMIC_WIDTH_DEF(i64, TCGv_i64, TCG_TYPE_I64, NAME)
// The memory and compare-exchange forms are expanded once for each width, and the lists after them
// do the same for the read-modify-write operations.
TCG_MEM_WIDTH_DEF(i32, TCGv_i32, TCG_TYPE_I32)
TCG_MEM_WIDTH_DEF(i64, TCGv_i64, TCG_TYPE_I64)
TCG_ATOMIC_RMW_LIST(TCG_ATOMIC_WIDTH_DEF_I32)
TCG_ATOMIC_RMW_LIST(TCG_ATOMIC_WIDTH_DEF_I64)
