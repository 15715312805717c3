// Generic vector expansion and the operation catalogue: the descriptor, the
// choice between host vectors, integer lanes and an out-of-line helper, the
// record expanders, broadcasts with tail clearing, the move, and the
// concrete operations with their records, identities, the run-time-count
// shift engine and the two compare engines.
//
// At most four host operations per operand are emitted inline (vector
// chunks or integer lanes); anything larger becomes one helper call, so no
// expansion puts a loop into generated code.
#include "tcg/tcg-op-gvec.h"

#include <cstring>
#include <type_traits>
#include <initializer_list>
#include <utility>

#include "accel/tcg/tcg-runtime-gvec.h"
#include "tcg/tcg-internal.h"

// A misused interface ends here, naming the missing piece.
#define GVEC_REQUIRE(P)                                                                            \
    do {                                                                                           \
        if (!(P)) {                                                                                \
            tcg_abort_internal(#P " != ((void *)0)", __FILE__, __func__);                          \
        }                                                                                          \
    } while (0)

// Packs the two sizes and a data value into the word a helper receives. For oprsz 16 and maxsz 32
// the size field is 32 / 8 - 1 = 3 and the operation field is 16 / 8 - 1 = 1. Helpers called with
// it get both sizes, so they can handle the bytes between oprsz and maxsz themselves.
uint32_t simd_desc(uint32_t oprsz, uint32_t maxsz, int32_t data)
{
    // Counted in units of 8 bytes less one, so the eight bits reach from 8 bytes (0) to 2048 bytes
    // (255).
    uint32_t desc = (maxsz / 8 - 1) & 0xff;
    // Two bits hold 0 for 8 bytes, 1 for 16 and 3 for 32; the value 2 stands for an operation as
    // long as maxsz. An operation shorter than maxsz therefore has to be 8, 16 or 32 bytes,
    // because 24 would also come out as 2.
    uint32_t f = oprsz / 8 == maxsz / 8 ? 2 : (oprsz / 8 - 1) & 3;
    // The cast makes the shift of a negative value well defined; the high bits of data that do not
    // fit above the size fields are shifted out.
    return desc | f << SIMD_OPRSZ_SHIFT | (uint32_t)data << SIMD_DATA_SHIFT;
}

namespace
{

// One vector operand in memory: a host pointer and a byte offset from it. The fixed entry points
// use tcg_env as the base, the _var forms a base given by the caller.
struct Opnd {
    TCGv_ptr base;
    uint32_t ofs;
};

// The units of SIZE bytes in chunks of W: whole chunks plus the set bits of
// the rest.
bool check_size_impl(uint32_t size, uint32_t w)
{
    // With w = 32, a size of 80 counts 2 chunks and one set bit (16), so 3 operations, which
    // passes; 160 counts 5 and fails. With w = 16, 64 gives 4 and passes, 80 gives 5 and fails.
    return size / w + __builtin_popcount(size % w) <= 4;
}

} // namespace

// The lists built by VECOP_LIST hold one opcode and a closing zero. The broadcasts, the move and
// the bitwise records pass a null list.
static bool can_list(const TCGOpcode *list, TCGType type, unsigned vece)
{
    return tcg_can_emit_vecop_list(list, type, vece);
}

// Tries the widest host vector first. The result TCG_TYPE_I32 means that no vector type fits;
// callers test the type as a truth value, so they depend on that enumerator being zero and on the
// vector types not being zero.
static TCGType choose_vector_type(const TCGOpcode *list, unsigned vece, uint32_t size,
                                  bool prefer_i64)
{
    // The rest after the 32-byte chunks is done in narrower vectors, so the opcodes must exist at
    // those widths too: a size of 48 needs V256 and V128, while 64 needs V256 alone.
    if (size >= 32 && check_size_impl(size, 32) && can_list(list, TCG_TYPE_V256, vece) &&
        (!(size & 16) || can_list(list, TCG_TYPE_V128, vece)) &&
        (!(size & 8) || can_list(list, TCG_TYPE_V64, vece))) {
        // Only the main width is returned; for_each_chunk finds the narrower one for the rest by
        // itself.
        return TCG_TYPE_V256;
    }
    // Also reached by sizes of 32 and more when the host lacks the opcode at 256 bits: 64 bytes
    // then take four 16-byte chunks, while 80 bytes would take five and fall through.
    if (size >= 16 && check_size_impl(size, 16) && can_list(list, TCG_TYPE_V128, vece) &&
        (!(size & 8) || can_list(list, TCG_TYPE_V64, vece))) {
        return TCG_TYPE_V128;
    }
    // An operation that would fit one 8-byte vector is as cheap in an integer register, so
    // prefer_i64 turns this choice off; it has no effect on the two wider ones.
    if (!prefer_i64 && size >= 8 && size / 8 <= 4 && can_list(list, TCG_TYPE_V64, vece)) {
        return TCG_TYPE_V64;
    }
    // No vector form: the caller goes on to integer lanes or to the helper.
    return TCG_TYPE_I32;
}

// Calls FN(type, i) for every chunk: 32-byte chunks and a 16-byte rest for
// V256, else 16- or 8-byte chunks.
template <typename F> static void for_each_chunk(TCGType type, uint32_t oprsz, F fn)
{
    // The offset carries over from the 32-byte loop to the narrower one. For V256 and 80 bytes the
    // calls are (V256, 0), (V256, 32) and (V128, 64).
    uint32_t i = 0;
    if (type == TCG_TYPE_V256) {
        for (; i + 32 <= oprsz; i += 32) {
            fn(TCG_TYPE_V256, i);
        }
        // What remains after the 32-byte chunks is walked in 16-byte steps, so an operation done
        // in V256 must leave a rest that is a multiple of 16.
        type = TCG_TYPE_V128;
    }
    // This loop always takes whole steps, so oprsz has to be reached exactly; a partial last chunk
    // would touch bytes past the operation.
    uint32_t step = type == TCG_TYPE_V128 ? 16 : 8;
    for (; i < oprsz; i += step) {
        fn(type, i);
    }
}

// Host vector chunks: fresh temporaries for the destination (v[0]) and the
// N sources, released after each chunk so that long blocks of vector
// instructions do not run out of temporaries.
template <typename F>
static void vec_chunks(TCGType type, uint32_t oprsz, Opnd d, const Opnd *s, int n, bool load_dest,
                       bool write_aofs, F fn)
{
    // The lambda runs at translation time, once for each chunk, and emits that chunk's loads,
    // operation and stores. The array has four entries, so a record can have at most three
    // sources.
    for_each_chunk(type, oprsz, [&](TCGType t, uint32_t i) {
        TCGv_vec v[4];
        for (int k = 0; k <= n; k++) {
            v[k] = tcg_temp_new_vec(t);
        }
        // The sources of a chunk are in temporaries before anything is stored, so the destination
        // may be the very same operand as a source. Operands that overlap at different offsets are
        // not covered by this, since a later chunk would load bytes already overwritten.
        for (int k = 0; k < n; k++) {
            tcg_gen_ld_vec(v[k + 1], s[k].base, s[k].ofs + i);
        }
        // For emitters that read their destination as well, such as an accumulation. Without the
        // flag v[0] holds nothing defined when the emitter runs.
        if (load_dest) {
            tcg_gen_ld_vec(v[0], d.base, d.ofs + i);
        }
        fn(v);
        tcg_gen_st_vec(v[0], d.base, d.ofs + i);
        // For emitters that also change their first source. This store comes after that of the
        // destination, so if both name the same memory the source's new value is what stays.
        if (write_aofs) {
            tcg_gen_st_vec(v[1], s[0].base, s[0].ofs + i);
        }
        // Frees the destination and the n sources, the same n + 1 that were made for this chunk.
        for (int k = 0; k <= n; k++) {
            tcg_temp_free_vec(v[k]);
        }
    });
}

// Integer lanes of 64 or 32 bits.
static void lane_new(TCGv_i64 *v)
{
    *v = tcg_temp_ebb_new_i64();
}
// The overloads on the handle type let int_lanes be written once and compiled for both lane
// widths.
static void lane_new(TCGv_i32 *v)
{
    *v = tcg_temp_ebb_new_i32();
}
// The index i counts bytes from the operand's start, not lanes.
static void lane_ld(TCGv_i64 v, Opnd o, uint32_t i)
{
    tcg_gen_ld_i64(v, o.base, o.ofs + i);
}
static void lane_ld(TCGv_i32 v, Opnd o, uint32_t i)
{
    tcg_gen_ld_i32(v, o.base, o.ofs + i);
}
static void lane_st(TCGv_i64 v, Opnd o, uint32_t i)
{
    tcg_gen_st_i64(v, o.base, o.ofs + i);
}
static void lane_st(TCGv_i32 v, Opnd o, uint32_t i)
{
    tcg_gen_st_i32(v, o.base, o.ofs + i);
}
static void lane_free(TCGv_i64 v)
{
    tcg_temp_free_i64(v);
}
static void lane_free(TCGv_i32 v)
{
    tcg_temp_free_i32(v);
}

// The lane temporaries are allocated once for the whole loop.
template <typename V, typename F>
static void int_lanes(uint32_t oprsz, Opnd d, const Opnd *s, int n, bool load_dest, bool write_aofs,
                      F fn)
{
    // The handle type alone decides the lane width, so the template argument and the emitter
    // passed as fn must agree.
    const uint32_t step = std::is_same_v<V, TCGv_i64> ? 8 : 4;
    // Index 0 is the destination and 1 to n are the sources, as in vec_chunks, so the record
    // expanders hand both the same kind of lambda.
    V v[4];
    for (int k = 0; k <= n; k++) {
        lane_new(&v[k]);
    }
    // For 24 bytes in 64-bit lanes this emits three rounds, at offsets 0, 8 and 16. The loop
    // unrolls at translation time; choose_path and the other callers keep it to four rounds.
    for (uint32_t i = 0; i < oprsz; i += step) {
        // Reloaded for each lane, so an emitter may use its source temporaries as scratch.
        for (int k = 0; k < n; k++) {
            lane_ld(v[k + 1], s[k], i);
        }
        if (load_dest) {
            lane_ld(v[0], d, i);
        }
        fn(v);
        lane_st(v[0], d, i);
        // Same order as in vec_chunks: the changed first source is stored last.
        if (write_aofs) {
            lane_st(v[1], s[0], i);
        }
    }
    for (int k = 0; k <= n; k++) {
        lane_free(v[k]);
    }
}

// ---- Out-of-line calls ------------------------------------------------------

static TCGv_ptr ptr_at(Opnd o)
{
    // The caller owns the new temporary and must free it after the call that uses it.
    TCGv_ptr p = tcg_temp_ebb_new_ptr();
    tcg_gen_addi_ptr(p, o.base, o.ofs);
    return p;
}

// Both sizes are known at translation time, so the descriptor is a constant and takes no code to
// build. Only the shifts by a run-time count have to assemble theirs in generated code.
static TCGv_i32 desc_of(uint32_t oprsz, uint32_t maxsz, int32_t data)
{
    return tcg_constant_i32((int32_t)simd_desc(oprsz, maxsz, data));
}

// The descriptor carries maxsz, so callers return after this without clear_tail. The helper gets
// plain host pointers and does not need to know whether they lie in the CPU state.
static void expand_2_ool(TCGv_ptr dbase, uint32_t dofs, TCGv_ptr abase, uint32_t aofs,
                         uint32_t oprsz, uint32_t maxsz, int32_t data, gen_helper_gvec_2 *fn)
{
    TCGv_ptr d = ptr_at({dbase, dofs}), a = ptr_at({abase, aofs});
    fn(d, a, desc_of(oprsz, maxsz, data));
    tcg_temp_free_ptr(d);
    tcg_temp_free_ptr(a);
}

// Like expand_2_ool with one 64-bit scalar more, which travels as an argument of its own because
// it may be a run-time value and need not fit the data field. It stays the caller's to free.
static void expand_2i_ool(TCGv_ptr dbase, uint32_t dofs, TCGv_ptr abase, uint32_t aofs, TCGv_i64 c,
                          uint32_t oprsz, uint32_t maxsz, int32_t data, gen_helper_gvec_2i *fn)
{
    TCGv_ptr d = ptr_at({dbase, dofs}), a = ptr_at({abase, aofs});
    fn(d, a, c, desc_of(oprsz, maxsz, data));
    tcg_temp_free_ptr(d);
    tcg_temp_free_ptr(a);
}

// The b operand has its own base, so the three vectors may be in different objects.
static void expand_3_ool(TCGv_ptr dbase, uint32_t dofs, TCGv_ptr abase, uint32_t aofs,
                         TCGv_ptr bbase, uint32_t bofs, uint32_t oprsz, uint32_t maxsz,
                         int32_t data, gen_helper_gvec_3 *fn)
{
    // Three separate temporaries are built even when two operands are the same, so the frees below
    // need no special case.
    TCGv_ptr d = ptr_at({dbase, dofs}), a = ptr_at({abase, aofs}), b = ptr_at({bbase, bofs});
    fn(d, a, b, desc_of(oprsz, maxsz, data));
    tcg_temp_free_ptr(d);
    tcg_temp_free_ptr(a);
    tcg_temp_free_ptr(b);
}

// Pointers to the CPU-state offsets OFS, for the direct calls.  Plain
// data: a translation restart may long-jump out of these frames.
static void env_ptrs(TCGv_ptr *p, std::initializer_list<uint32_t> ofs)
{
    // Fills p in the order of the list; the caller's array must have at least as many entries.
    for (uint32_t o : ofs) {
        *p++ = ptr_at({tcg_env, o});
    }
}

// The counterpart of env_ptrs; n must be the number of offsets given there.
static void free_ptrs(TCGv_ptr *p, int n)
{
    for (int i = 0; i < n; i++) {
        tcg_temp_free_ptr(p[i]);
    }
}

// The _ool functions are for operations that have no inline form: they go straight to the helper
// whatever the size, with operands given as offsets into the CPU state.
void tcg_gen_gvec_2_ool(uint32_t dofs, uint32_t aofs, uint32_t oprsz, uint32_t maxsz, int32_t data,
                        gen_helper_gvec_2 *fn)
{
    expand_2_ool(tcg_env, dofs, tcg_env, aofs, oprsz, maxsz, data, fn);
}

void tcg_gen_gvec_2i_ool(uint32_t dofs, uint32_t aofs, TCGv_i64 c, uint32_t oprsz, uint32_t maxsz,
                         int32_t data, gen_helper_gvec_2i *fn)
{
    expand_2i_ool(tcg_env, dofs, tcg_env, aofs, c, oprsz, maxsz, data, fn);
}

void tcg_gen_gvec_3_ool(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t oprsz, uint32_t maxsz,
                        int32_t data, gen_helper_gvec_3 *fn)
{
    expand_3_ool(tcg_env, dofs, tcg_env, aofs, tcg_env, bofs, oprsz, maxsz, data, fn);
}

// From four operands on, the pointers are kept in an array so that env_ptrs and free_ptrs can make
// and release them together.
void tcg_gen_gvec_4_ool(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t cofs, uint32_t oprsz,
                        uint32_t maxsz, int32_t data, gen_helper_gvec_4 *fn)
{
    TCGv_ptr e[4];
    env_ptrs(e, {dofs, aofs, bofs, cofs});
    fn(e[0], e[1], e[2], e[3], desc_of(oprsz, maxsz, data));
    free_ptrs(e, 4);
}

void tcg_gen_gvec_5_ool(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t cofs, uint32_t xofs,
                        uint32_t oprsz, uint32_t maxsz, int32_t data, gen_helper_gvec_5 *fn)
{
    TCGv_ptr e[5];
    env_ptrs(e, {dofs, aofs, bofs, cofs, xofs});
    fn(e[0], e[1], e[2], e[3], e[4], desc_of(oprsz, maxsz, data));
    free_ptrs(e, 5);
}

// The _ptr forms pass one extra host pointer through to the helper, between the vector operands
// and the descriptor. It belongs to the caller and is not freed here.
void tcg_gen_gvec_2_ptr(uint32_t dofs, uint32_t aofs, TCGv_ptr ptr, uint32_t oprsz, uint32_t maxsz,
                        int32_t data, gen_helper_gvec_2_ptr *fn)
{
    TCGv_ptr e[2];
    env_ptrs(e, {dofs, aofs});
    fn(e[0], e[1], ptr, desc_of(oprsz, maxsz, data));
    free_ptrs(e, 2);
}

void tcg_gen_gvec_3_ptr(uint32_t dofs, uint32_t aofs, uint32_t bofs, TCGv_ptr ptr, uint32_t oprsz,
                        uint32_t maxsz, int32_t data, gen_helper_gvec_3_ptr *fn)
{
    TCGv_ptr e[3];
    env_ptrs(e, {dofs, aofs, bofs});
    fn(e[0], e[1], e[2], ptr, desc_of(oprsz, maxsz, data));
    free_ptrs(e, 3);
}

void tcg_gen_gvec_4_ptr(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t cofs, TCGv_ptr ptr,
                        uint32_t oprsz, uint32_t maxsz, int32_t data, gen_helper_gvec_4_ptr *fn)
{
    TCGv_ptr e[4];
    env_ptrs(e, {dofs, aofs, bofs, cofs});
    fn(e[0], e[1], e[2], e[3], ptr, desc_of(oprsz, maxsz, data));
    free_ptrs(e, 4);
}

// The largest form: five vector pointers, the caller's pointer and the descriptor make seven
// helper arguments.
void tcg_gen_gvec_5_ptr(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t cofs, uint32_t eofs,
                        TCGv_ptr ptr, uint32_t oprsz, uint32_t maxsz, int32_t data,
                        gen_helper_gvec_5_ptr *fn)
{
    TCGv_ptr e[5];
    env_ptrs(e, {dofs, aofs, bofs, cofs, eofs});
    fn(e[0], e[1], e[2], e[3], e[4], ptr, desc_of(oprsz, maxsz, data));
    free_ptrs(e, 5);
}

// ---- Broadcasts and tail clearing -------------------------------------------

// The C library's memset, called for byte broadcasts that go out of line:
// (pointer, byte, size) returning the pointer.
static TCGHelperInfo helper_info_memset = {
    (void *)memset,
    "memset",
    0,
    tcg_typemask(dh_typecode_ptr, dh_typecode_ptr, dh_typecode_i32, dh_typecode_ptr),
    TCG_CALL_NO_RWG,
    0,
    0,
    0,
    {}};

// Declared ahead because the two are mutually recursive: do_dup clears its tail through
// clear_tail, which is itself a broadcast of zero.
static void do_dup(unsigned vece, TCGv_ptr dbase, uint32_t dofs, uint32_t oprsz, uint32_t maxsz,
                   TCGv_i32 in_32, TCGv_i64 in_64, uint64_t in_c);

// Passing the same size twice leaves the inner broadcast without a tail, which is what ends the
// recursion.
static void expand_clr(TCGv_ptr dbase, uint32_t dofs, uint32_t maxsz)
{
    do_dup(MO_8, dbase, dofs, maxsz, maxsz, nullptr, nullptr, 0);
}

// Zeroes the bytes from oprsz up to maxsz: with 16 and 32, the 16 bytes at dofs + 16. Inline paths
// call it after their last store; paths that call a helper with a descriptor do not.
static void clear_tail(TCGv_ptr dbase, uint32_t dofs, uint32_t oprsz, uint32_t maxsz)
{
    if (oprsz < maxsz) {
        expand_clr(dbase, dofs + oprsz, maxsz - oprsz);
    }
}

// Stores an already replicated vector over the destination. A value of the widest type serves the
// narrower stores too, since its low part has the same repeating pattern.
static void do_dup_store(TCGType type, TCGv_ptr dbase, uint32_t dofs, uint32_t oprsz,
                         uint32_t maxsz, TCGv_vec t_vec)
{
    uint32_t i = 0;
    // A destination at 8 modulo 16 starts with its odd 8 bytes.
    if (dofs & 8) {
        // This arises when a tail is cleared: an 8-byte operation with maxsz 32 zeroes 24 bytes
        // from offset 8, done as 8 bytes here and then 16 bytes at a 16-byte boundary. The bytes
        // after this store must be a multiple of 16 for the V128 loop to cover them.
        tcg_gen_stl_vec(t_vec, dbase, dofs, TCG_TYPE_V64);
        i = 8;
    }
    switch (type) {
    // The fall-through covers a 16-byte rest: 48 bytes become one 32-byte and one 16-byte store.
    case TCG_TYPE_V256:
        for (; i + 32 <= oprsz; i += 32) {
            tcg_gen_stl_vec(t_vec, dbase, dofs + i, TCG_TYPE_V256);
        }
        [[fallthrough]];
    case TCG_TYPE_V128:
        for (; i + 16 <= oprsz; i += 16) {
            tcg_gen_stl_vec(t_vec, dbase, dofs + i, TCG_TYPE_V128);
        }
        break;
    case TCG_TYPE_V64:
        for (; i < oprsz; i += 8) {
            tcg_gen_stl_vec(t_vec, dbase, dofs + i, TCG_TYPE_V64);
        }
        break;
    // choose_vector_type returns nothing else that passes the callers' test, so another type here
    // is an internal error.
    default:
        tcg_unreachable("vector type of a broadcast");
    }
    // When the broadcast is itself a clearing of zero bytes the two sizes are equal and this emits
    // nothing.
    clear_tail(dbase, dofs, oprsz, maxsz);
}

// One of the two values is null and the other sets the width of the stores. The value must already
// be replicated to its full width, as it is stored unchanged.
static void dup_store_ints(TCGv_ptr dbase, uint32_t dofs, uint32_t oprsz, TCGv_i64 t64,
                           TCGv_i32 t32)
{
    // A non-null t64 also picks the step, so 16 bytes take two 64-bit or four 32-bit stores.
    for (uint32_t i = 0; i < oprsz; i += t64 ? 8 : 4) {
        if (t64) {
            tcg_gen_st_i64(t64, dbase, dofs + i);
        } else {
            tcg_gen_st_i32(t32, dbase, dofs + i);
        }
    }
}

// The out-of-line broadcast, with three ways out: memset, the 64-bit helper and the helpers of 8,
// 16 and 32 bits. When both in_32 and in_64 are null the value is the constant in_c.
static void do_dup_ool(unsigned vece, TCGv_ptr dbase, uint32_t dofs, uint32_t oprsz, uint32_t maxsz,
                       TCGv_i32 in_32, TCGv_i64 in_64, uint64_t in_c)
{
    TCGv_ptr p = ptr_at({dbase, dofs});
    TCGv_i32 v32 = nullptr, own32 = nullptr;
    // Whatever is not a 64-bit broadcast takes its value as a 32-bit argument. The low half of a
    // 64-bit input is enough, since the element has at most 32 bits. For a constant, v32 stays
    // null and the value is built further down.
    if (vece != MO_64 || (oprsz == maxsz && vece == MO_8)) {
        if (in_32) {
            v32 = in_32;
        } else if (in_64) {
            // own32 remembers that the temporary was made here, so that the end frees it but never
            // the caller's in_32.
            v32 = own32 = tcg_temp_ebb_new_i32();
            tcg_gen_extrl_i64_i32(v32, in_64);
        }
    }
    // Only with equal sizes: memset knows nothing of a descriptor, so a tail would be left as it
    // was.
    if (oprsz == maxsz && vece == MO_8) {
        // One memset; it also serves every tail, a byte broadcast of 0.
        TCGv_i32 byte = v32 ? v32 : tcg_constant_i32((int32_t)in_c);
        // The first p after the helper's description receives the returned pointer and the second
        // is the argument. As memset returns its first argument, p keeps its value.
        tcg_gen_call3((void *)memset, &helper_info_memset, tcgv_ptr_temp(p), tcgv_ptr_temp(p),
                      tcgv_i32_temp(byte), tcgv_ptr_temp(tcg_constant_ptr_int(oprsz)));
    } else if (vece == MO_64) {
        // A 64-bit element does not fit the 32-bit argument of the other helpers, so it has a
        // helper with a 64-bit one.
        TCGv_i64 v = in_64 ? in_64 : tcg_constant_i64((int64_t)in_c);
        tcg_gen_call3((void *)helper_gvec_dup64, &helper_info_gvec_dup64, nullptr, tcgv_ptr_temp(p),
                      tcgv_i32_temp(desc_of(oprsz, maxsz, 0)), tcgv_i64_temp(v));
    } else {
        // Indexed by vece, which is 0 to 2 here because the branch before took the 64-bit
        // elements.
        static void (*const fns[3])(GVEC_STUB_ARGS_DUP) = {
            gen_helper_gvec_dup8, gen_helper_gvec_dup16, gen_helper_gvec_dup32};
        // The constant was replicated over 64 bits by do_dup, and the helpers take a single
        // element: for 16-bit elements 0x1234123412341234 is cut back to 0x1234.
        static const uint64_t masks[3] = {0xff, 0xffff, 0xffffffff};
        TCGv_i32 v = v32 ? v32 : tcg_constant_i32((int32_t)(in_c & masks[vece]));
        fns[vece](p, desc_of(oprsz, maxsz, 0), v);
    }
    if (own32) {
        tcg_temp_free_i32(own32);
    }
    tcg_temp_free_ptr(p);
}

// The one place where broadcasts are decided. At most one of in_32 and in_64 is given; with
// neither, in_c is the value. It tries host vectors, then up to four integer stores, then
// do_dup_ool, and on the inline ways the tail is cleared separately.
static void do_dup(unsigned vece, TCGv_ptr dbase, uint32_t dofs, uint32_t oprsz, uint32_t maxsz,
                   TCGv_i32 in_32, TCGv_i64 in_64, uint64_t in_c)
{
    // A 32-bit input cannot fill 64-bit elements, so that combination is refused instead of being
    // extended in one way or another.
    if (!(vece <= (in_32 ? MO_32 : MO_64))) {
        tcg_abort_internal("vece <= (in_32 ? MO_32 : MO_64)", __FILE__, __func__);
    }
    // With both inputs given, the paths below would not agree on which one counts.
    if (!(in_32 == nullptr || in_64 == nullptr)) {
        tcg_abort_internal("in_32 == ((void *)0) || in_64 == ((void *)0)", __FILE__, __func__);
    }
    // Only a constant can be examined at translation time, so the simplifications below do not
    // apply to run-time values, even one that turns out to be zero.
    if (!in_32 && !in_64) {
        // Repeats the low element over 64 bits, which makes the tests below independent of the
        // element size: 0x05 as a byte becomes 0x0505050505050505.
        in_c = dup_const(vece, in_c);
        if (in_c == 0) {
            // Zero: the whole destination at once, no separate tail.
            oprsz = maxsz;
            // As bytes, and with equal sizes now, a large clearing reaches the single memset of
            // do_dup_ool.
            vece = MO_8;
        } else if (in_c == dup_const(MO_8, in_c)) {
            // A wider element whose bytes are all equal, such as the 32-bit 0x01010101, is the
            // same memory as a byte broadcast and can use the byte forms.
            vece = MO_8;
        }
    }

    // The value is stored and not computed with, so no optional opcode is asked for. A 64-bit
    // input with 64-bit elements is already in the right form in an integer register, so an 8-byte
    // destination is left to the integer stores below.
    TCGType type = choose_vector_type(nullptr, vece, oprsz, in_64 && vece == MO_64);
    if (type) {
        TCGv_vec t = tcg_temp_new_vec(type);
        if (in_32) {
            tcg_gen_dup_i32_vec(vece, t, in_32);
        } else if (in_64) {
            tcg_gen_dup_i64_vec(vece, t, in_64);
        } else {
            // The full replicated constant is passed; with the element size lowered to bytes
            // above, its bytes are all the same.
            tcg_gen_dupi_vec(vece, t, in_c);
        }
        do_dup_store(type, dbase, dofs, oprsz, maxsz, t);
        tcg_temp_free_vec(t);
        return;
    }

    // The bounds keep this to four 64-bit stores: 39 / 8 is still 4, and 40 would make a fifth.
    if (oprsz >= 8 && oprsz <= 39) {
        // Up to 19 bytes means at most four 32-bit stores, so a 32-bit input can be stored as it
        // is without widening it first.
        if (in_32 && vece == MO_32 && oprsz <= 19) {
            TCGv_i32 t = tcg_temp_ebb_new_i32();
            tcg_gen_dup_i32(vece, t, in_32);
            dup_store_ints(dbase, dofs, oprsz, nullptr, t);
            tcg_temp_free_i32(t);
        } else if (in_32 || in_64) {
            TCGv_i64 t = tcg_temp_ebb_new_i64();
            if (in_32) {
                // What the extension puts in the upper half does not matter, as the replication
                // that follows takes only the low element.
                tcg_gen_extu_i32_i64(t, in_32);
                tcg_gen_dup_i64(vece, t, t);
            } else {
                tcg_gen_dup_i64(vece, t, in_64);
            }
            dup_store_ints(dbase, dofs, oprsz, t, nullptr);
            tcg_temp_free_i64(t);
        } else if (vece == MO_64 || in_c == 0 || in_c == ~0ull || oprsz > 19) {
            // 64-bit constants where the pattern needs 64 bits, where the constant is 0 or -1, or
            // where 32-bit stores would be more than four.
            dup_store_ints(dbase, dofs, oprsz, tcg_constant_i64((int64_t)in_c), nullptr);
        } else {
            // Elements are at most 32 bits here, so the low half of the constant already repeats
            // the whole pattern. For 16 bytes this is four stores.
            dup_store_ints(dbase, dofs, oprsz, nullptr, tcg_constant_i32((int32_t)in_c));
        }
        // May come back into do_dup for the tail, which is then expanded on its own merits by its
        // own size.
        clear_tail(dbase, dofs, oprsz, maxsz);
        return;
    }

    // The helpers clear their own tail; the memset has none.
    do_dup_ool(vece, dbase, dofs, oprsz, maxsz, in_32, in_64, in_c);
}

// The _var forms take the destination's base pointer; the forms without the suffix below use the
// CPU state.
void tcg_gen_gvec_dup_i32_var(unsigned vece, TCGv_ptr dbase, uint32_t dofs, uint32_t oprsz,
                              uint32_t maxsz, TCGv_i32 in)
{
    do_dup(vece, dbase, dofs, oprsz, maxsz, in, nullptr, 0);
}

void tcg_gen_gvec_dup_i32(unsigned vece, uint32_t dofs, uint32_t oprsz, uint32_t maxsz, TCGv_i32 in)
{
    tcg_gen_gvec_dup_i32_var(vece, tcg_env, dofs, oprsz, maxsz, in);
}

// The only form that can fill 64-bit elements from a run-time value, since the 32-bit input is
// refused for them. For narrower elements the low bits of IN are used.
void tcg_gen_gvec_dup_i64(unsigned vece, uint32_t dofs, uint32_t oprsz, uint32_t maxsz, TCGv_i64 in)
{
    do_dup(vece, tcg_env, dofs, oprsz, maxsz, nullptr, in, 0);
}

void tcg_gen_gvec_dup_imm_var(unsigned vece, TCGv_ptr dbase, uint32_t dofs, uint32_t oprsz,
                              uint32_t maxsz, uint64_t x)
{
    do_dup(vece, dbase, dofs, oprsz, maxsz, nullptr, nullptr, x);
}

// Bits of x above the element size are ignored, because do_dup replicates the low element first.
void tcg_gen_gvec_dup_imm(unsigned vece, uint32_t dofs, uint32_t oprsz, uint32_t maxsz, uint64_t x)
{
    tcg_gen_gvec_dup_imm_var(vece, tcg_env, dofs, oprsz, maxsz, x);
}

// Broadcasts one element read from the CPU state at aofs. Elements up to 64 bits go through the
// ordinary broadcast; those of 16 and 32 bytes are copied whole.
void tcg_gen_gvec_dup_mem(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t oprsz,
                          uint32_t maxsz)
{
    if (vece <= MO_64) {
        TCGType type = choose_vector_type(nullptr, vece, oprsz, false);
        if (type) {
            TCGv_vec t = tcg_temp_new_vec(type);
            // Loads and replicates in one step, so the element never passes through an integer
            // register.
            tcg_gen_dup_mem_vec(vece, t, tcg_env, aofs);
            do_dup_store(type, tcg_env, dofs, oprsz, maxsz, t);
            tcg_temp_free_vec(t);
        } else if (vece == MO_64) {
            // Without a usable vector type the element is loaded as an integer and do_dup picks
            // between integer stores and the helper.
            TCGv_i64 in = tcg_temp_ebb_new_i64();
            tcg_gen_ld_i64(in, tcg_env, aofs);
            do_dup(vece, tcg_env, dofs, oprsz, maxsz, nullptr, in, 0);
            tcg_temp_free_i64(in);
        } else {
            TCGv_i32 in = tcg_temp_ebb_new_i32();
            // The load reads exactly one element, so nothing beyond the element at aofs is
            // touched.
            if (vece == MO_8) {
                tcg_gen_ld8u_i32(in, tcg_env, aofs);
            } else if (vece == MO_16) {
                tcg_gen_ld16u_i32(in, tcg_env, aofs);
            } else {
                tcg_gen_ld_i32(in, tcg_env, aofs);
            }
            do_dup(vece, tcg_env, dofs, oprsz, maxsz, in, nullptr, 0);
            tcg_temp_free_i32(in);
        }
        return;
    }
    // 128 and 256 bits are the only element sizes beyond 64 bits.
    if (vece != MO_128 && vece != MO_256) {
        tcg_unreachable("vece <= MO_256");
    }
    // A whole 16- or 32-byte element, stored over the operation; a
    // destination equal to the source already holds the first one.
    TCGType type = vece == MO_128 ? TCG_TYPE_V128 : TCG_TYPE_V256;
    uint32_t step = vece == MO_128 ? 16 : 32;
    TCGv_vec in = tcg_temp_new_vec(type);
    // Held in a temporary before the first store, so a destination that overlaps the source still
    // gets the original element throughout.
    tcg_gen_ld_vec(in, tcg_env, aofs);
    // With 16-byte elements, 32 bytes and equal offsets, the loop starts at 16 and emits one
    // store.
    for (uint32_t i = dofs == aofs ? step : 0; i < oprsz; i += step) {
        tcg_gen_st_vec(in, tcg_env, dofs + i);
    }
    tcg_temp_free_vec(in);
    clear_tail(tcg_env, dofs, oprsz, maxsz);
}

// ---- Expansion by record ----------------------------------------------------

namespace
{

// The four ways an operation can be emitted, in the order choose_path prefers them: host vectors,
// 64-bit lanes, 32-bit lanes, a helper call.
enum class Path { VEC, I64, I32, OOL };

// What the expansion needs to know of a record, whatever its kind.
struct Shape {
    // Opcodes the vector emitter needs from the host; null when the record names none.
    const TCGOpcode *list;
    unsigned vece;
    // Matters only for 8-byte vectors: when set, such an operation goes to the integer lanes if
    // the record has them.
    bool prefer_i64;
    // The emitter reads the old destination, which must be loaded first.
    bool load_dest;
    // The emitter also changes its first source, which must be stored back.
    bool write_aofs;
    // Which of the vector, 64-bit and 32-bit emitters the record supplies. A missing one removes
    // that path, and with none of them the operation is always a call.
    bool has_v, has_8, has_4;
};

// Reduces the different record types to what the choice of a path needs, so that choose_path is an
// ordinary function and not a template.
template <typename G> Shape shape_of(const G *g)
{
    Shape sh = {
        g->opt_opc,         g->vece,           g->prefer_i64, false, false, g->fniv != nullptr,
        g->fni8 != nullptr, g->fni4 != nullptr};
    // Some record types do not have this member; the requires test lets one template compile for
    // them, and the flag stays false.
    if constexpr (requires { g->load_dest; }) {
        sh.load_dest = g->load_dest;
    }
    if constexpr (requires { g->write_aofs; }) {
        sh.write_aofs = g->write_aofs;
    }
    return sh;
}

} // namespace

// A pure decision that emits nothing. TYPE is set to the vector type for VEC and to TCG_TYPE_I32
// on the other paths.
static Path choose_path(const Shape &sh, uint32_t oprsz, TCGType *type)
{
    *type = sh.has_v ? choose_vector_type(sh.list, sh.vece, oprsz, sh.prefer_i64) : TCG_TYPE_I32;
    if (*type) {
        return Path::VEC;
    }
    // At most four lanes of 8 bytes. A record of bytes or halfwords can come here as well, as its
    // fni8 then works on several elements in one 64-bit word.
    if (sh.has_8 && oprsz >= 8 && oprsz <= 39) {
        return Path::I64;
    }
    // At most four lanes of 4 bytes. A record with only fni4 does 16 bytes inline, while 32 bytes
    // go to the helper if no vector type fits.
    if (sh.has_4 && oprsz >= 4 && oprsz <= 19) {
        return Path::I32;
    }
    return Path::OOL;
}

// The pattern shared by the record expanders below: reduce the record, choose a path, wrap the
// record's emitter in a lambda over v[0] for the destination and v[1] onwards for the sources, and
// clear the tail on the inline paths.
void tcg_gen_gvec_2_var(TCGv_ptr dbase, uint32_t dofs, TCGv_ptr abase, uint32_t aofs,
                        uint32_t oprsz, uint32_t maxsz, const GVecGen2 *g)
{
    Shape sh = shape_of(g);
    Opnd d = {dbase, dofs}, s[] = {{abase, aofs}};
    TCGType type;
    switch (choose_path(sh, oprsz, &type)) {
    case Path::VEC:
        vec_chunks(type, oprsz, d, s, 1, sh.load_dest, false,
                   [&](TCGv_vec *v) { g->fniv(g->vece, v[0], v[1]); });
        break;
    case Path::I64:
        int_lanes<TCGv_i64>(oprsz, d, s, 1, sh.load_dest, false,
                            [&](TCGv_i64 *v) { g->fni8(v[0], v[1]); });
        break;
    case Path::I32:
        int_lanes<TCGv_i32>(oprsz, d, s, 1, sh.load_dest, false,
                            [&](TCGv_i32 *v) { g->fni4(v[0], v[1]); });
        break;
    case Path::OOL:
        // A record may leave out its helper if its inline paths cover the sizes it is used with;
        // arriving here without one ends translation.
        GVEC_REQUIRE(g->fno);
        expand_2_ool(dbase, dofs, abase, aofs, oprsz, maxsz, g->data, g->fno);
        // The helper has maxsz in its descriptor, so the clearing below must be skipped.
        return;
    }
    clear_tail(dbase, dofs, oprsz, maxsz);
}

void tcg_gen_gvec_2(uint32_t dofs, uint32_t aofs, uint32_t oprsz, uint32_t maxsz, const GVecGen2 *g)
{
    tcg_gen_gvec_2_var(tcg_env, dofs, tcg_env, aofs, oprsz, maxsz, g);
}

// One source and a count or constant known at translation time, which the emitters take as a plain
// number and can fold into their instructions.
void tcg_gen_gvec_2i_var(TCGv_ptr dbase, uint32_t dofs, TCGv_ptr abase, uint32_t aofs,
                         uint32_t oprsz, uint32_t maxsz, int64_t c, const GVecGen2i *g)
{
    Shape sh = shape_of(g);
    Opnd d = {dbase, dofs}, s[] = {{abase, aofs}};
    TCGType type;
    switch (choose_path(sh, oprsz, &type)) {
    case Path::VEC:
        vec_chunks(type, oprsz, d, s, 1, sh.load_dest, false,
                   [&](TCGv_vec *v) { g->fniv(g->vece, v[0], v[1], c); });
        break;
    case Path::I64:
        int_lanes<TCGv_i64>(oprsz, d, s, 1, sh.load_dest, false,
                            [&](TCGv_i64 *v) { g->fni8(v[0], v[1], c); });
        break;
    case Path::I32:
        // The immediate is cut to 32 bits because a 32-bit lane emitter takes no more.
        int_lanes<TCGv_i32>(oprsz, d, s, 1, sh.load_dest, false,
                            [&](TCGv_i32 *v) { g->fni4(v[0], v[1], (int32_t)c); });
        break;
    case Path::OOL:
        // Two kinds of helper: fno reads the constant from the data field of the descriptor, so it
        // suits small values such as shift counts; fnoi also gets it as a full 64-bit argument.
        if (g->fno) {
            expand_2_ool(dbase, dofs, abase, aofs, oprsz, maxsz, (int32_t)c, g->fno);
        } else {
            GVEC_REQUIRE(g->fnoi);
            expand_2i_ool(dbase, dofs, abase, aofs, tcg_constant_i64(c), oprsz, maxsz, (int32_t)c,
                          g->fnoi);
        }
        return;
    }
    clear_tail(dbase, dofs, oprsz, maxsz);
}

void tcg_gen_gvec_2i(uint32_t dofs, uint32_t aofs, uint32_t oprsz, uint32_t maxsz, int64_t c,
                     const GVecGen2i *g)
{
    tcg_gen_gvec_2i_var(tcg_env, dofs, tcg_env, aofs, oprsz, maxsz, c, g);
}

// One source and a scalar that may be a run-time value. The scalar is spread over a register of
// the lane type once, before the chunks, so that the record can use the emitters of the two-vector
// operation.
void tcg_gen_gvec_2s_var(TCGv_ptr dbase, uint32_t dofs, TCGv_ptr abase, uint32_t aofs,
                         uint32_t oprsz, uint32_t maxsz, TCGv_i64 c, const GVecGen2s *g)
{
    Shape sh = shape_of(g);
    Opnd d = {dbase, dofs}, s[] = {{abase, aofs}};
    TCGType type;
    switch (choose_path(sh, oprsz, &type)) {
    case Path::VEC: {
        // The scalar replicated once, shared by every chunk.
        TCGv_vec t = tcg_temp_new_vec(type);
        tcg_gen_dup_i64_vec(g->vece, t, c);
        vec_chunks(type, oprsz, d, s, 1, false, false, [&](TCGv_vec *v) {
            // Puts the scalar on the left for operations where the order matters, such as scalar
            // minus vector.
            if (g->scalar_first) {
                g->fniv(g->vece, v[0], t, v[1]);
            } else {
                g->fniv(g->vece, v[0], v[1], t);
            }
        });
        tcg_temp_free_vec(t);
        break;
    }
    case Path::I64: {
        TCGv_i64 t = tcg_temp_ebb_new_i64();
        // Replicated at the element size, since fni8 may treat the word as eight bytes or four
        // halfwords and needs the scalar in every one of them.
        tcg_gen_dup_i64(g->vece, t, c);
        int_lanes<TCGv_i64>(oprsz, d, s, 1, false, false, [&](TCGv_i64 *v) {
            if (g->scalar_first) {
                g->fni8(v[0], t, v[1]);
            } else {
                g->fni8(v[0], v[1], t);
            }
        });
        tcg_temp_free_i64(t);
        break;
    }
    case Path::I32: {
        TCGv_i32 t = tcg_temp_ebb_new_i32();
        // The elements on this path fit in 32 bits, so the upper half of the scalar is not used.
        tcg_gen_extrl_i64_i32(t, c);
        tcg_gen_dup_i32(g->vece, t, t);
        int_lanes<TCGv_i32>(oprsz, d, s, 1, false, false, [&](TCGv_i32 *v) {
            if (g->scalar_first) {
                g->fni4(v[0], t, v[1]);
            } else {
                g->fni4(v[0], v[1], t);
            }
        });
        tcg_temp_free_i32(t);
        break;
    }
    case Path::OOL:
        GVEC_REQUIRE(g->fno);
        // The helper is given the scalar as it came, not replicated. The data field is 0, so
        // g->scalar_first is not passed on to the helper.
        expand_2i_ool(dbase, dofs, abase, aofs, c, oprsz, maxsz, 0, g->fno);
        return;
    }
    clear_tail(dbase, dofs, oprsz, maxsz);
}

void tcg_gen_gvec_2s(uint32_t dofs, uint32_t aofs, uint32_t oprsz, uint32_t maxsz, TCGv_i64 c,
                     const GVecGen2s *g)
{
    tcg_gen_gvec_2s_var(tcg_env, dofs, tcg_env, aofs, oprsz, maxsz, c, g);
}

// Two sources, the form most element-wise operations take. Each operand has its own base.
void tcg_gen_gvec_3_var(TCGv_ptr dbase, uint32_t dofs, TCGv_ptr abase, uint32_t aofs,
                        TCGv_ptr bbase, uint32_t bofs, uint32_t oprsz, uint32_t maxsz,
                        const GVecGen3 *g)
{
    Shape sh = shape_of(g);
    // The order of this array fixes the order of the emitter's arguments: v[1] comes from a and
    // v[2] from b.
    Opnd d = {dbase, dofs}, s[] = {{abase, aofs}, {bbase, bofs}};
    TCGType type;
    switch (choose_path(sh, oprsz, &type)) {
    case Path::VEC:
        vec_chunks(type, oprsz, d, s, 2, sh.load_dest, false,
                   [&](TCGv_vec *v) { g->fniv(g->vece, v[0], v[1], v[2]); });
        break;
    case Path::I64:
        int_lanes<TCGv_i64>(oprsz, d, s, 2, sh.load_dest, false,
                            [&](TCGv_i64 *v) { g->fni8(v[0], v[1], v[2]); });
        break;
    case Path::I32:
        int_lanes<TCGv_i32>(oprsz, d, s, 2, sh.load_dest, false,
                            [&](TCGv_i32 *v) { g->fni4(v[0], v[1], v[2]); });
        break;
    case Path::OOL:
        GVEC_REQUIRE(g->fno);
        expand_3_ool(dbase, dofs, abase, aofs, bbase, bofs, oprsz, maxsz, g->data, g->fno);
        return;
    }
    clear_tail(dbase, dofs, oprsz, maxsz);
}

void tcg_gen_gvec_3(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t oprsz, uint32_t maxsz,
                    const GVecGen3 *g)
{
    tcg_gen_gvec_3_var(tcg_env, dofs, tcg_env, aofs, tcg_env, bofs, oprsz, maxsz, g);
}

// Two sources and an immediate, with operands in the CPU state only. This and tcg_gen_gvec_4 are
// the expanders that honour write_aofs, for operations with two results.
void tcg_gen_gvec_3i(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t oprsz, uint32_t maxsz,
                     int64_t c, const GVecGen3i *g)
{
    Shape sh = shape_of(g);
    Opnd d = {tcg_env, dofs}, s[] = {{tcg_env, aofs}, {tcg_env, bofs}};
    TCGType type;
    switch (choose_path(sh, oprsz, &type)) {
    case Path::VEC:
        vec_chunks(type, oprsz, d, s, 2, sh.load_dest, sh.write_aofs,
                   [&](TCGv_vec *v) { g->fniv(g->vece, v[0], v[1], v[2], c); });
        break;
    case Path::I64:
        int_lanes<TCGv_i64>(oprsz, d, s, 2, sh.load_dest, sh.write_aofs,
                            [&](TCGv_i64 *v) { g->fni8(v[0], v[1], v[2], c); });
        break;
    case Path::I32:
        int_lanes<TCGv_i32>(oprsz, d, s, 2, sh.load_dest, sh.write_aofs,
                            [&](TCGv_i32 *v) { g->fni4(v[0], v[1], v[2], (int32_t)c); });
        break;
    case Path::OOL:
        GVEC_REQUIRE(g->fno);
        // The immediate goes out in the data field, so the helper sees only as many of its bits as
        // fit there.
        tcg_gen_gvec_3_ool(dofs, aofs, bofs, oprsz, maxsz, (int32_t)c, g->fno);
        return;
    }
    clear_tail(tcg_env, dofs, oprsz, maxsz);
}

// Three sources, which fills the four temporaries that vec_chunks and int_lanes provide. The
// destination is never loaded here, so an emitter must not read v[0].
void tcg_gen_gvec_4(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t cofs, uint32_t oprsz,
                    uint32_t maxsz, const GVecGen4 *g)
{
    Shape sh = shape_of(g);
    Opnd d = {tcg_env, dofs}, s[] = {{tcg_env, aofs}, {tcg_env, bofs}, {tcg_env, cofs}};
    TCGType type;
    switch (choose_path(sh, oprsz, &type)) {
    case Path::VEC:
        vec_chunks(type, oprsz, d, s, 3, false, sh.write_aofs,
                   [&](TCGv_vec *v) { g->fniv(g->vece, v[0], v[1], v[2], v[3]); });
        break;
    case Path::I64:
        int_lanes<TCGv_i64>(oprsz, d, s, 3, false, sh.write_aofs,
                            [&](TCGv_i64 *v) { g->fni8(v[0], v[1], v[2], v[3]); });
        break;
    case Path::I32:
        int_lanes<TCGv_i32>(oprsz, d, s, 3, false, sh.write_aofs,
                            [&](TCGv_i32 *v) { g->fni4(v[0], v[1], v[2], v[3]); });
        break;
    case Path::OOL:
        GVEC_REQUIRE(g->fno);
        tcg_gen_gvec_4_ool(dofs, aofs, bofs, cofs, oprsz, maxsz, g->data, g->fno);
        return;
    }
    clear_tail(tcg_env, dofs, oprsz, maxsz);
}

// Three sources and an immediate; neither loading the destination nor writing back the first
// source is supported.
void tcg_gen_gvec_4i(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t cofs, uint32_t oprsz,
                     uint32_t maxsz, int64_t c, const GVecGen4i *g)
{
    Shape sh = shape_of(g);
    Opnd d = {tcg_env, dofs}, s[] = {{tcg_env, aofs}, {tcg_env, bofs}, {tcg_env, cofs}};
    TCGType type;
    switch (choose_path(sh, oprsz, &type)) {
    case Path::VEC:
        vec_chunks(type, oprsz, d, s, 3, false, false,
                   [&](TCGv_vec *v) { g->fniv(g->vece, v[0], v[1], v[2], v[3], c); });
        break;
    case Path::I64:
        int_lanes<TCGv_i64>(oprsz, d, s, 3, false, false,
                            [&](TCGv_i64 *v) { g->fni8(v[0], v[1], v[2], v[3], c); });
        break;
    case Path::I32:
        int_lanes<TCGv_i32>(oprsz, d, s, 3, false, false,
                            [&](TCGv_i32 *v) { g->fni4(v[0], v[1], v[2], v[3], (int32_t)c); });
        break;
    case Path::OOL:
        GVEC_REQUIRE(g->fno);
        // The constant takes the place of the record's own data value in the descriptor.
        tcg_gen_gvec_4_ool(dofs, aofs, bofs, cofs, oprsz, maxsz, (int32_t)c, g->fno);
        return;
    }
    clear_tail(tcg_env, dofs, oprsz, maxsz);
}

// ---- The move ----------------------------------------------------------------

static void vec_mov2(unsigned, TCGv_vec d, TCGv_vec a)
{
    // Drops the element size, which a move does not need, so that the function fits the record's
    // vector emitter type.
    tcg_gen_mov_vec(d, a);
}

// The element size is left at zero because bytes are copied unchanged. With prefer_i64 an 8-byte
// move goes through an integer register.
static const GVecGen2 g_mov = {
    .fni8 = tcg_gen_mov_i64, .fniv = vec_mov2, .fno = gen_helper_gvec_mov, .prefer_i64 = true};

// Compares the handle of the base and the offset, not addresses. Two handles that happen to hold
// the same pointer count as different, which costs a shortcut but does not change the result.
static bool same_operand(TCGv_ptr abase, uint32_t aofs, TCGv_ptr bbase, uint32_t bofs)
{
    return abase == bbase && aofs == bofs;
}

// Copies oprsz bytes and clears the rest up to maxsz.
void tcg_gen_gvec_mov_var(unsigned, TCGv_ptr dbase, uint32_t dofs, TCGv_ptr abase, uint32_t aofs,
                          uint32_t oprsz, uint32_t maxsz)
{
    // A move onto itself has nothing to copy, but the bytes above oprsz must still become zero, so
    // it cannot simply be dropped.
    if (same_operand(dbase, dofs, abase, aofs)) {
        clear_tail(dbase, dofs, oprsz, maxsz);
        return;
    }
    tcg_gen_gvec_2_var(dbase, dofs, abase, aofs, oprsz, maxsz, &g_mov);
}

void tcg_gen_gvec_mov(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t oprsz, uint32_t maxsz)
{
    tcg_gen_gvec_mov_var(vece, tcg_env, dofs, tcg_env, aofs, oprsz, maxsz);
}

// ---- Integer lane emitters ----------------------------------------------------
//
// 8- and 16-bit lanes inside one integer: m is the lane sign mask, rep(x) x
// in every lane.  The low bits of each lane are added without a carry into
// the next lane; the top bit is fixed up by an exclusive or.

static TCGTemp *lane_temp(TCGType type)
{
    // These temporaries do not outlive the extended basic block, which is enough for the
    // straight-line code of the lane emitters.
    return tcg_temp_new_internal(type, TEMP_EBB);
}

// The lane emitters on either integer width, through the type-generic ops.
// Per-lane add: ((a & ~m) + (b & ~m)) ^ ((a ^ b) & m); subtract:
// ((a | m) - (b & ~m)) ^ (~(a ^ b) & m).
static void gen_addsubv_mask(TCGType type, bool sub, TCGTemp *d, TCGTemp *a, TCGTemp *b, int64_t m)
{
    // In byte lanes 0xff + 0x01 gives 0x7f + 0x01 = 0x80, and the exclusive or with (0xff ^ 0x01)
    // & 0x80 = 0x80 makes it 0x00, with no carry out. For 0x00 - 0x01 it is 0x80 - 0x01 = 0x7f,
    // then ^ 0x80 = 0xff.
    TCGTemp *t1 = lane_temp(type), *t2 = lane_temp(type), *t3 = lane_temp(type);
    if (sub) {
        // Setting the top bit of each lane of a gives the lane something to borrow from: it is at
        // least 0x80 and at most 0x7f is taken away, so no borrow reaches the next lane.
        tcg_gen_ori(type, t1, a, m);
        tcg_gen_eqv(type, t3, a, b);
    } else {
        // With both top bits cleared, a byte lane's sum is at most 0x7f + 0x7f = 0xfe and stays in
        // its lane.
        tcg_gen_andi(type, t1, a, ~m);
        tcg_gen_xor(type, t3, a, b);
    }
    // Both inputs have been read for the last time after this line, so d may be the same temporary
    // as a or b.
    tcg_gen_andi(type, t2, b, ~m);
    if (sub) {
        tcg_gen_sub(type, d, t1, t2);
    } else {
        tcg_gen_add(type, d, t1, t2);
    }
    // Leaves only the correction of the top bits; the lower bits of the sum or difference are
    // already right.
    tcg_gen_andi(type, t3, t3, m);
    tcg_gen_xor(type, d, d, t3);
    tcg_temp_free_internal(t1);
    tcg_temp_free_internal(t2);
    tcg_temp_free_internal(t3);
}

// Zero minus each lane: (m - (b & ~m)) ^ (~b & m). A byte of 0x01 gives 0x80 - 0x01 = 0x7f, then ^
// 0x80 = 0xff; a byte of 0 gives 0x80 ^ 0x80 = 0.
static void gen_negv_mask_i64(TCGv_i64 d, TCGv_i64 b, int64_t m)
{
    TCGv_i64 t1 = tcg_temp_ebb_new_i64(), t2 = tcg_temp_ebb_new_i64();
    tcg_gen_andi_i64(t1, b, ~m);
    tcg_gen_not_i64(t2, b);
    tcg_gen_andi_i64(t2, t2, m);
    // In each lane the mask's 0x80 (or 0x8000) is larger than what is subtracted, so the lanes do
    // not borrow from each other.
    tcg_gen_subfi_i64(d, m, t1);
    tcg_gen_xor_i64(d, d, t2);
    tcg_temp_free_i64(t1);
    tcg_temp_free_i64(t2);
}

// For example rep64(MO_8, 0x80) is 0x8080808080808080, the sign mask of eight byte lanes.
static int64_t rep64(unsigned vece, uint64_t x)
{
    return (int64_t)dup_const(vece, x);
}

// The immediates of a 32-bit lane are its low half, sign-extended.
static int64_t lane_imm(TCGType type, int64_t v)
{
    // The type-generic ops take their immediate as 64 bits; for the 32-bit type it is brought to
    // the sign-extended form of its low half.
    return type == TCG_TYPE_I32 ? (int32_t)v : v;
}

static int64_t lane_rep(TCGType type, unsigned vece, uint64_t x)
{
    return lane_imm(type, rep64(vece, x));
}

// Short conversions from typed handles to the untyped temporaries, overloaded so that the macros
// below can write the same call for both widths.
static TCGTemp *T(TCGv_i64 v)
{
    return tcgv_i64_temp(v);
}

static TCGTemp *T(TCGv_i32 v)
{
    return tcgv_i32_temp(v);
}

// Eight byte additions in one 64-bit register. These functions serve as the fni8 and fni4 emitters
// of the records and keep the signature those need.
void tcg_gen_vec_add8_i64(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b)
{
    gen_addsubv_mask(TCG_TYPE_I64, false, T(d), T(a), T(b), rep64(MO_8, 0x80));
}

void tcg_gen_vec_add16_i64(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b)
{
    gen_addsubv_mask(TCG_TYPE_I64, false, T(d), T(a), T(b), rep64(MO_16, 0x8000));
}

// The same on four bytes in a 32-bit register; the mask is cut to its low half to match.
void tcg_gen_vec_add8_i32(TCGv_i32 d, TCGv_i32 a, TCGv_i32 b)
{
    gen_addsubv_mask(TCG_TYPE_I32, false, T(d), T(a), T(b), (int32_t)rep64(MO_8, 0x80));
}

void tcg_gen_vec_sub8_i64(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b)
{
    gen_addsubv_mask(TCG_TYPE_I64, true, T(d), T(a), T(b), rep64(MO_8, 0x80));
}

void tcg_gen_vec_sub16_i64(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b)
{
    gen_addsubv_mask(TCG_TYPE_I64, true, T(d), T(a), T(b), rep64(MO_16, 0x8000));
}

void tcg_gen_vec_sub8_i32(TCGv_i32 d, TCGv_i32 a, TCGv_i32 b)
{
    gen_addsubv_mask(TCG_TYPE_I32, true, T(d), T(a), T(b), (int32_t)rep64(MO_8, 0x80));
}

void tcg_gen_vec_neg8_i64(TCGv_i64 d, TCGv_i64 b)
{
    gen_negv_mask_i64(d, b, rep64(MO_8, 0x80));
}

void tcg_gen_vec_neg16_i64(TCGv_i64 d, TCGv_i64 b)
{
    gen_negv_mask_i64(d, b, rep64(MO_16, 0x8000));
}

// Two lanes: the high one computed with the low lane of an operand
// cleared, the low one deposited from the full-width result.  A null A is
// a negation.
static void gen_split_lanes(TCGType type, bool sub, unsigned w, TCGTemp *d, TCGTemp *a, TCGTemp *b)
{
    // For 32 bits and w = 16, 0x0001ffff + 0x00010001: the high part is 0x00010000 + 0x00010001 =
    // 0x00020001, the full sum is 0x00030000, and depositing its low 16 bits gives 0x00020000. The
    // carry out of the low lane is gone.
    TCGTemp *t1 = lane_temp(type), *t2 = lane_temp(type);
    // For w = 16 in 32 bits this is 0xffff0000, for w = 32 in 64 bits 0xffffffff00000000.
    int64_t high = lane_imm(type, (int64_t)(~0ull << w));
    if (!a) {
        a = tcg_constant_internal(type, 0);
    }
    if (sub) {
        // With b's low lane zero, the subtraction cannot borrow from the high lane.
        tcg_gen_andi(type, t1, b, high);
        tcg_gen_sub(type, t1, a, t1);
        // Only the low w bits of this are used. The borrow it may have taken from the high lane is
        // thrown away by the deposit.
        tcg_gen_sub(type, t2, a, b);
    } else {
        // With a's low lane zero, the low sum is b's low lane alone and cannot carry upwards.
        tcg_gen_andi(type, t1, a, high);
        tcg_gen_add(type, t1, t1, b);
        tcg_gen_add(type, t2, a, b);
    }
    // The only write to d, after both inputs were read, so d may be one of them.
    tcg_gen_deposit(type, d, t1, t2, 0, w);
    tcg_temp_free_internal(t1);
    tcg_temp_free_internal(t2);
}

void tcg_gen_vec_add16_i32(TCGv_i32 d, TCGv_i32 a, TCGv_i32 b)
{
    gen_split_lanes(TCG_TYPE_I32, false, 16, T(d), T(a), T(b));
}

void tcg_gen_vec_sub16_i32(TCGv_i32 d, TCGv_i32 a, TCGv_i32 b)
{
    gen_split_lanes(TCG_TYPE_I32, true, 16, T(d), T(a), T(b));
}

void tcg_gen_vec_add32_i64(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b)
{
    gen_split_lanes(TCG_TYPE_I64, false, 32, T(d), T(a), T(b));
}

void tcg_gen_vec_sub32_i64(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b)
{
    gen_split_lanes(TCG_TYPE_I64, true, 32, T(d), T(a), T(b));
}

void tcg_gen_vec_neg32_i64(TCGv_i64 d, TCGv_i64 b)
{
    // The null first operand stands for zero, so this is 0 - b in both 32-bit lanes.
    gen_split_lanes(TCG_TYPE_I64, true, 32, T(d), nullptr, T(b));
}

// t = all ones in the negative lanes; d = (b ^ t) + (t & rep(1)).
static void gen_absv_mask_i64(TCGv_i64 d, TCGv_i64 b, unsigned vece)
{
    // A byte of 0xfe (-2) has sign bit 1, is inverted to 0x01 and becomes 0x02 after adding 1. The
    // most negative value 0x80 is inverted to 0x7f and returns to 0x80, so it stays as it is.
    unsigned n = 8 << vece;
    TCGv_i64 t1 = tcg_temp_ebb_new_i64(), t2 = tcg_temp_ebb_new_i64();
    // Brings each lane's sign bit down to its lowest bit; the mask then removes the other bits
    // shifted in from neighbouring lanes.
    tcg_gen_shri_i64(t1, b, n - 1);
    tcg_gen_andi_i64(t1, t1, rep64(vece, 1));
    // Multiplying a lane of 1 by 0xff (or 0xffff) fills that lane with ones and leaves a lane of 0
    // empty, with no carry between lanes.
    tcg_gen_muli_i64(t2, t1, (1 << n) - 1);
    tcg_gen_xor_i64(d, b, t2);
    // An inverted negative lane is at most 0x7f (or 0x7fff), so adding 1 stays inside the lane.
    tcg_gen_add_i64(d, d, t1);
    tcg_temp_free_i64(t1);
    tcg_temp_free_i64(t2);
}

void tcg_gen_vec_abs8_i64(TCGv_i64 d, TCGv_i64 b)
{
    gen_absv_mask_i64(d, b, MO_8);
}

void tcg_gen_vec_abs16_i64(TCGv_i64 d, TCGv_i64 b)
{
    gen_absv_mask_i64(d, b, MO_16);
}

// Shifts of 8- or 16-bit lanes by an immediate: the whole word shifted,
// then the bits that crossed a lane boundary masked off.
static uint64_t lane_mask(unsigned vece)
{
    // Knows two sizes only: anything other than MO_8 is treated as halfwords.
    return vece == MO_8 ? 0xff : 0xffff;
}

static void gen_shli_lanes(TCGType type, unsigned vece, TCGTemp *d, TCGTemp *a, int64_t c)
{
    // For bytes and c = 3 the lane mask is 0xf8: the low three bits of each byte came from the
    // byte below and are cleared.
    int64_t mask = lane_rep(type, vece, (lane_mask(vece) << c) & lane_mask(vece));
    tcg_gen_shli(type, d, a, c);
    tcg_gen_andi(type, d, d, mask);
}

static void gen_shri_lanes(TCGType type, unsigned vece, TCGTemp *d, TCGTemp *a, int64_t c)
{
    // For bytes and c = 3 the lane mask is 0x1f: the top three bits of each byte came from the
    // byte above.
    int64_t mask = lane_rep(type, vece, lane_mask(vece) >> c);
    tcg_gen_shri(type, d, a, c);
    tcg_gen_andi(type, d, d, mask);
}

// The logical shift, then each lane's shifted sign bit copied into the c
// bits above it by a multiply by (2 << c) - 2.
static void gen_sari_lanes(TCGType type, unsigned vece, TCGTemp *d, TCGTemp *a, int64_t c)
{
    // The place of the sign bit after the shift: for bytes and c = 3 it is 0x80 >> 3 = 0x10.
    // Tracing 0x90 (-112): shifted 0x12, sign part 0x10 * 14 = 0xe0, together 0xf2, which is -14.
    int64_t sign = lane_rep(type, vece, (lane_mask(vece) ^ (lane_mask(vece) >> 1)) >> c);
    int64_t mask = lane_rep(type, vece, lane_mask(vece) >> c);
    TCGTemp *s = lane_temp(type);
    tcg_gen_shri(type, d, a, c);
    // Taken before d is masked; from here on a is not read, so d may be the same temporary as a.
    tcg_gen_andi(type, s, d, sign);
    // With c = 3 the factor is 14, that is 2 + 4 + 8: three copies of the sign bit, one to three
    // places higher, ending at the top of the lane.
    tcg_gen_muli(type, s, s, (2 << c) - 2);
    tcg_gen_andi(type, d, d, mask);
    tcg_gen_or(type, d, d, s);
    tcg_temp_free_internal(s);
}

static void gen_rotli_lanes(TCGType type, unsigned vece, TCGTemp *d, TCGTemp *a, int64_t c)
{
    // For bytes, c = 3 and 0x81: the left part is 0x08, the right part 0x81 >> 5 = 0x04, together
    // 0x0c. The two masks, 0xf8 and its complement 0x07, share no bits, so an or joins the parts.
    unsigned n = 8 << vece;
    int64_t mask = lane_rep(type, vece, (lane_mask(vece) << c) & lane_mask(vece));
    TCGTemp *t = lane_temp(type);
    // Computed before d is written, because d may be the same temporary as a.
    tcg_gen_shri(type, t, a, n - c);
    tcg_gen_shli(type, d, a, c);
    tcg_gen_andi(type, d, d, mask);
    tcg_gen_andi(type, t, t, lane_imm(type, ~mask));
    tcg_gen_or(type, d, d, t);
    tcg_temp_free_internal(t);
}

// Makes the byte and the halfword function of one shift for one register width, from the
// type-generic emitter of the same name.
#define LANE_SHIFT_FORMS(OP, W, V, IMM, TYPE)                                                      \
    void tcg_gen_vec_##OP##8i_##W(V d, V a, IMM c)                                                 \
    {                                                                                              \
        gen_##OP##i_lanes(TYPE, MO_8, T(d), T(a), c);                                              \
    }                                                                                              \
    void tcg_gen_vec_##OP##16i_##W(V d, V a, IMM c)                                                \
    {                                                                                              \
        gen_##OP##i_lanes(TYPE, MO_16, T(d), T(a), c);                                             \
    }
// The 64-bit forms are the emitters of the shli, shri, sari and rotli records; rotation has no
// 32-bit form.
LANE_SHIFT_FORMS(shl, i64, TCGv_i64, int64_t, TCG_TYPE_I64)
LANE_SHIFT_FORMS(shr, i64, TCGv_i64, int64_t, TCG_TYPE_I64)
LANE_SHIFT_FORMS(sar, i64, TCGv_i64, int64_t, TCG_TYPE_I64)
LANE_SHIFT_FORMS(rotl, i64, TCGv_i64, int64_t, TCG_TYPE_I64)
LANE_SHIFT_FORMS(shl, i32, TCGv_i32, int32_t, TCG_TYPE_I32)
LANE_SHIFT_FORMS(shr, i32, TCGv_i32, int32_t, TCG_TYPE_I32)
LANE_SHIFT_FORMS(sar, i32, TCGv_i32, int32_t, TCG_TYPE_I32)

void tcg_gen_bitsel_i64(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b, TCGv_i64 c)
{
    // Bits of b where a is 1 and of c where a is 0. The part from b is put aside first, so d may
    // be the same temporary as b.
    TCGv_i64 t = tcg_temp_ebb_new_i64();
    tcg_gen_and_i64(t, b, a);
    tcg_gen_andc_i64(d, c, a);
    tcg_gen_or_i64(d, d, t);
    tcg_temp_free_i64(t);
}

// The wrapped sum, or all ones where it is below an operand.
void tcg_gen_usadd_i32(TCGv_i32 d, TCGv_i32 a, TCGv_i32 b)
{
    TCGv_i32 t = tcg_temp_ebb_new_i32();
    tcg_gen_add_i32(t, a, b);
    // For 0xfffffff0 + 0x20 the wrapped sum is 0x10, below a, so the result is 0xffffffff.
    // Comparing with one operand is enough, since a wrapped sum is below both.
    tcg_gen_movcond_i32(TCG_COND_LTU, d, t, a, tcg_constant_i32(-1), t);
    tcg_temp_free_i32(t);
}

void tcg_gen_usadd_i64(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b)
{
    // The temporary keeps a intact for the comparison even when d and a are the same.
    TCGv_i64 t = tcg_temp_ebb_new_i64();
    tcg_gen_add_i64(t, a, b);
    tcg_gen_movcond_i64(TCG_COND_LTU, d, t, a, tcg_constant_i64(-1), t);
    tcg_temp_free_i64(t);
}

// Shifts and rotates by a count modulo the lane width.
#define MOD_SHIFT(OP, W, V, BITS)                                                                  \
    void tcg_gen_##OP##_mod_##W(V d, V a, V b)                                                     \
    {                                                                                              \
        V t = tcg_temp_ebb_new_##W();                                                              \
        tcg_gen_andi_##W(t, b, BITS - 1);                                                          \
        tcg_gen_##OP##_##W(d, a, t);                                                               \
        tcg_temp_free_##W(t);                                                                      \
    }
// The ops themselves leave a count of the lane width or more unspecified, so it is masked first: a
// 32-bit shift by 33 becomes a shift by 1. The masked count is in its own temporary, so b is not
// changed.
MOD_SHIFT(shl, i32, TCGv_i32, 32)
MOD_SHIFT(shr, i32, TCGv_i32, 32)
MOD_SHIFT(sar, i32, TCGv_i32, 32)
MOD_SHIFT(rotl, i32, TCGv_i32, 32)
MOD_SHIFT(rotr, i32, TCGv_i32, 32)
MOD_SHIFT(shl, i64, TCGv_i64, 64)
MOD_SHIFT(shr, i64, TCGv_i64, 64)
MOD_SHIFT(sar, i64, TCGv_i64, 64)
MOD_SHIFT(rotl, i64, TCGv_i64, 64)
MOD_SHIFT(rotr, i64, TCGv_i64, 64)

#define MOD_SHIFT_VEC(OP)                                                                          \
    void tcg_gen_##OP##_mod_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b)                 \
    {                                                                                              \
        TCGv_vec t = tcg_temp_new_vec_matching(d);                                                 \
        tcg_gen_and_vec(vece, t, b, tcg_constant_vec_matching(d, vece, (8 << vece) - 1));          \
        tcg_gen_##OP##_vec(vece, d, a, t);                                                         \
        tcg_temp_free_vec(t);                                                                      \
    }
MOD_SHIFT_VEC(shlv)
MOD_SHIFT_VEC(shrv)
MOD_SHIFT_VEC(sarv)
MOD_SHIFT_VEC(rotlv)
MOD_SHIFT_VEC(rotrv)

// ---- Expansion records --------------------------------------------------------

#define VECOP_LIST(NAME, OP) static const TCGOpcode NAME[] = {INDEX_op_##OP##_vec, (TCGOpcode)0}
VECOP_LIST(vecop_list_add, add);
// These lists tell choose_vector_type which opcode the host must have at the chosen width and
// element size. Their names follow the operation, because GVEC_TABLE builds the name from it.
VECOP_LIST(vecop_list_sub, sub);
VECOP_LIST(vecop_list_mul, mul);
VECOP_LIST(vecop_list_ssadd, ssadd);
VECOP_LIST(vecop_list_sssub, sssub);
VECOP_LIST(vecop_list_usadd, usadd);
VECOP_LIST(vecop_list_ussub, ussub);
VECOP_LIST(vecop_list_smin, smin);
VECOP_LIST(vecop_list_umin, umin);
VECOP_LIST(vecop_list_smax, smax);
VECOP_LIST(vecop_list_umax, umax);
VECOP_LIST(vecop_list_neg, neg);
VECOP_LIST(vecop_list_abs, abs);
VECOP_LIST(vecop_list_shli, shli);
VECOP_LIST(vecop_list_shri, shri);
VECOP_LIST(vecop_list_sari, sari);
VECOP_LIST(vecop_list_rotli, rotli);
VECOP_LIST(vecop_list_shlv, shlv);
VECOP_LIST(vecop_list_shrv, shrv);
VECOP_LIST(vecop_list_sarv, sarv);
VECOP_LIST(vecop_list_rotlv, rotlv);
VECOP_LIST(vecop_list_rotrv, rotrv);
// Belongs to no table; the compare functions pass it to choose_vector_type directly.
VECOP_LIST(vecop_list_cmp, cmp);

// A table of four records indexed by the element size.  F8 and F16 are
// 64-bit lane emitters of bytes and halfwords, F32 a 32-bit and F64 a
// 64-bit lane emitter (null: no integer path); P64 sets prefer_i64 for the
// 64-bit elements.
#define GVEC_TABLE(KIND, NAME, F8, F16, F32, F64, FV, P64)                                         \
    static const KIND g_##NAME[4] = {                                                              \
        {.fni8 = F8,                                                                               \
         .fniv = FV,                                                                               \
         .fno = gen_helper_gvec_##NAME##8,                                                         \
         .opt_opc = vecop_list_##NAME,                                                             \
         .vece = MO_8},                                                                            \
        {.fni8 = F16,                                                                              \
         .fniv = FV,                                                                               \
         .fno = gen_helper_gvec_##NAME##16,                                                        \
         .opt_opc = vecop_list_##NAME,                                                             \
         .vece = MO_16},                                                                           \
        {.fni4 = F32,                                                                              \
         .fniv = FV,                                                                               \
         .fno = gen_helper_gvec_##NAME##32,                                                        \
         .opt_opc = vecop_list_##NAME,                                                             \
         .vece = MO_32},                                                                           \
        {.fni8 = F64,                                                                              \
         .fniv = FV,                                                                               \
         .fno = gen_helper_gvec_##NAME##64,                                                        \
         .opt_opc = vecop_list_##NAME,                                                             \
         .vece = MO_64,                                                                            \
         .prefer_i64 = P64},                                                                       \
    }

// The scalar forms share the vector list of their two-vector operation.
#define vecop_list_adds vecop_list_add
#define vecop_list_subs vecop_list_sub
#define vecop_list_muls vecop_list_mul

// Addition has an integer path for every element size: bytes and halfwords go eight or four to a
// 64-bit word, words use the 32-bit op.
GVEC_TABLE(GVecGen3, add, tcg_gen_vec_add8_i64, tcg_gen_vec_add16_i64, tcg_gen_add_i32,
           tcg_gen_add_i64, tcg_gen_add_vec, true);
// The same emitters as add, since the scalar is replicated before they see it; only the helpers
// differ.
GVEC_TABLE(GVecGen2s, adds, tcg_gen_vec_add8_i64, tcg_gen_vec_add16_i64, tcg_gen_add_i32,
           tcg_gen_add_i64, tcg_gen_add_vec, true);
GVEC_TABLE(GVecGen3, sub, tcg_gen_vec_sub8_i64, tcg_gen_vec_sub16_i64, tcg_gen_sub_i32,
           tcg_gen_sub_i64, tcg_gen_sub_vec, true);
GVEC_TABLE(GVecGen2s, subs, tcg_gen_vec_sub8_i64, tcg_gen_vec_sub16_i64, tcg_gen_sub_i32,
           tcg_gen_sub_i64, tcg_gen_sub_vec, true);
// There is no lane emitter for products of bytes and halfwords, so without a vector opcode these
// sizes are always a helper call.
GVEC_TABLE(GVecGen3, mul, nullptr, nullptr, tcg_gen_mul_i32, tcg_gen_mul_i64, tcg_gen_mul_vec,
           true);
GVEC_TABLE(GVecGen2s, muls, nullptr, nullptr, tcg_gen_mul_i32, tcg_gen_mul_i64, tcg_gen_mul_vec,
           true);
// Signed saturation has no integer emitter of any size: host vectors or the helper.
GVEC_TABLE(GVecGen3, ssadd, nullptr, nullptr, nullptr, nullptr, tcg_gen_ssadd_vec, false);
GVEC_TABLE(GVecGen3, sssub, nullptr, nullptr, nullptr, nullptr, tcg_gen_sssub_vec, false);
// Saturation is done inline for 32- and 64-bit elements by a compare and select. prefer_i64 is
// off, so even a single 64-bit element tries a vector first.
GVEC_TABLE(GVecGen3, usadd, nullptr, nullptr, tcg_gen_usadd_i32, tcg_gen_usadd_i64,
           tcg_gen_usadd_vec, false);
GVEC_TABLE(GVecGen3, ussub, nullptr, nullptr, tcg_gen_ussub_i32, tcg_gen_ussub_i64,
           tcg_gen_ussub_vec, false);
GVEC_TABLE(GVecGen3, smin, nullptr, nullptr, tcg_gen_smin_i32, tcg_gen_smin_i64, tcg_gen_smin_vec,
           false);
GVEC_TABLE(GVecGen3, umin, nullptr, nullptr, tcg_gen_umin_i32, tcg_gen_umin_i64, tcg_gen_umin_vec,
           false);
GVEC_TABLE(GVecGen3, smax, nullptr, nullptr, tcg_gen_smax_i32, tcg_gen_smax_i64, tcg_gen_smax_vec,
           false);
GVEC_TABLE(GVecGen3, umax, nullptr, nullptr, tcg_gen_umax_i32, tcg_gen_umax_i64, tcg_gen_umax_vec,
           false);
// Only the 64-bit entries of these tables set prefer_i64, so narrower elements in 8 bytes use a
// V64 vector when the host has one.
GVEC_TABLE(GVecGen2, neg, tcg_gen_vec_neg8_i64, tcg_gen_vec_neg16_i64, tcg_gen_neg_i32,
           tcg_gen_neg_i64, tcg_gen_neg_vec, true);
GVEC_TABLE(GVecGen2, abs, tcg_gen_vec_abs8_i64, tcg_gen_vec_abs16_i64, tcg_gen_abs_i32,
           tcg_gen_abs_i64, tcg_gen_abs_vec, true);

// The immediate rotates of one 32- or 64-bit lane, in the records' shape.
static void gen_rotli_i32(TCGv_i32 d, TCGv_i32 a, int32_t c)
{
    tcg_gen_rotli_i32(d, a, c);
}
static void gen_rotli_i64(TCGv_i64 d, TCGv_i64 a, int64_t c)
{
    tcg_gen_rotli_i64(d, a, c);
}

// The helpers of the immediate shifts carry an i suffix.
#define gen_helper_gvec_shli8 gen_helper_gvec_shl8i
#define gen_helper_gvec_shli16 gen_helper_gvec_shl16i
#define gen_helper_gvec_shli32 gen_helper_gvec_shl32i
#define gen_helper_gvec_shli64 gen_helper_gvec_shl64i
#define gen_helper_gvec_shri8 gen_helper_gvec_shr8i
#define gen_helper_gvec_shri16 gen_helper_gvec_shr16i
#define gen_helper_gvec_shri32 gen_helper_gvec_shr32i
#define gen_helper_gvec_shri64 gen_helper_gvec_shr64i
#define gen_helper_gvec_sari8 gen_helper_gvec_sar8i
#define gen_helper_gvec_sari16 gen_helper_gvec_sar16i
#define gen_helper_gvec_sari32 gen_helper_gvec_sar32i
#define gen_helper_gvec_sari64 gen_helper_gvec_sar64i
#define gen_helper_gvec_rotli8 gen_helper_gvec_rotl8i
#define gen_helper_gvec_rotli16 gen_helper_gvec_rotl16i
#define gen_helper_gvec_rotli32 gen_helper_gvec_rotl32i
#define gen_helper_gvec_rotli64 gen_helper_gvec_rotl64i
// And the per-element ones a v.
#define gen_helper_gvec_shlv8 gen_helper_gvec_shl8v
#define gen_helper_gvec_shlv16 gen_helper_gvec_shl16v
#define gen_helper_gvec_shlv32 gen_helper_gvec_shl32v
#define gen_helper_gvec_shlv64 gen_helper_gvec_shl64v
#define gen_helper_gvec_shrv8 gen_helper_gvec_shr8v
#define gen_helper_gvec_shrv16 gen_helper_gvec_shr16v
#define gen_helper_gvec_shrv32 gen_helper_gvec_shr32v
#define gen_helper_gvec_shrv64 gen_helper_gvec_shr64v
#define gen_helper_gvec_sarv8 gen_helper_gvec_sar8v
#define gen_helper_gvec_sarv16 gen_helper_gvec_sar16v
#define gen_helper_gvec_sarv32 gen_helper_gvec_sar32v
#define gen_helper_gvec_sarv64 gen_helper_gvec_sar64v
#define gen_helper_gvec_rotlv8 gen_helper_gvec_rotl8v
#define gen_helper_gvec_rotlv16 gen_helper_gvec_rotl16v
#define gen_helper_gvec_rotlv32 gen_helper_gvec_rotl32v
#define gen_helper_gvec_rotlv64 gen_helper_gvec_rotl64v
#define gen_helper_gvec_rotrv8 gen_helper_gvec_rotr8v
#define gen_helper_gvec_rotrv16 gen_helper_gvec_rotr16v
#define gen_helper_gvec_rotrv32 gen_helper_gvec_rotr32v
#define gen_helper_gvec_rotrv64 gen_helper_gvec_rotr64v

// Rows of the immediate shifts. The helper gets its count through the data field, as the records
// set fno and not fnoi.
GVEC_TABLE(GVecGen2i, shli, tcg_gen_vec_shl8i_i64, tcg_gen_vec_shl16i_i64, tcg_gen_shli_i32,
           tcg_gen_shli_i64, tcg_gen_shli_vec, true);
GVEC_TABLE(GVecGen2i, shri, tcg_gen_vec_shr8i_i64, tcg_gen_vec_shr16i_i64, tcg_gen_shri_i32,
           tcg_gen_shri_i64, tcg_gen_shri_vec, true);
GVEC_TABLE(GVecGen2i, sari, tcg_gen_vec_sar8i_i64, tcg_gen_vec_sar16i_i64, tcg_gen_sari_i32,
           tcg_gen_sari_i64, tcg_gen_sari_vec, true);
GVEC_TABLE(GVecGen2i, rotli, tcg_gen_vec_rotl8i_i64, tcg_gen_vec_rotl16i_i64, gen_rotli_i32,
           gen_rotli_i64, tcg_gen_rotli_vec, true);
// The counts come from the elements of b and are reduced modulo the element width by the _mod
// emitters. Bytes and halfwords have no integer path.
GVEC_TABLE(GVecGen3, shlv, nullptr, nullptr, tcg_gen_shl_mod_i32, tcg_gen_shl_mod_i64,
           tcg_gen_shlv_mod_vec, true);
GVEC_TABLE(GVecGen3, shrv, nullptr, nullptr, tcg_gen_shr_mod_i32, tcg_gen_shr_mod_i64,
           tcg_gen_shrv_mod_vec, true);
GVEC_TABLE(GVecGen3, sarv, nullptr, nullptr, tcg_gen_sar_mod_i32, tcg_gen_sar_mod_i64,
           tcg_gen_sarv_mod_vec, true);
GVEC_TABLE(GVecGen3, rotlv, nullptr, nullptr, tcg_gen_rotl_mod_i32, tcg_gen_rotl_mod_i64,
           tcg_gen_rotlv_mod_vec, true);
GVEC_TABLE(GVecGen3, rotrv, nullptr, nullptr, tcg_gen_rotr_mod_i32, tcg_gen_rotr_mod_i64,
           tcg_gen_rotrv_mod_vec, true);

// Bitwise operations: one record each, whole 64-bit words.
#define GVEC_LOGIC(KIND, NAME, F8, FV, VECE)                                                       \
    static const KIND g_##NAME = {                                                                 \
        .fni8 = F8, .fniv = FV, .fno = gen_helper_gvec_##NAME, .vece = VECE, .prefer_i64 = true}
// A bitwise result does not depend on where elements begin, so one record serves all element sizes
// and needs no 32-bit emitter.
GVEC_LOGIC(GVecGen3, and, tcg_gen_and_i64, tcg_gen_and_vec, MO_8);
GVEC_LOGIC(GVecGen3, or, tcg_gen_or_i64, tcg_gen_or_vec, MO_8);
GVEC_LOGIC(GVecGen3, xor, tcg_gen_xor_i64, tcg_gen_xor_vec, MO_8);
GVEC_LOGIC(GVecGen3, andc, tcg_gen_andc_i64, tcg_gen_andc_vec, MO_8);
GVEC_LOGIC(GVecGen3, orc, tcg_gen_orc_i64, tcg_gen_orc_vec, MO_8);
GVEC_LOGIC(GVecGen3, nand, tcg_gen_nand_i64, tcg_gen_nand_vec, MO_8);
GVEC_LOGIC(GVecGen3, nor, tcg_gen_nor_i64, tcg_gen_nor_vec, MO_8);
GVEC_LOGIC(GVecGen3, eqv, tcg_gen_eqv_i64, tcg_gen_eqv_vec, MO_8);
GVEC_LOGIC(GVecGen2, not, tcg_gen_not_i64, tcg_gen_not_vec, MO_8);
// The scalar forms use 64-bit elements because the callers have already spread the scalar over 64
// bits; replicating it again at a smaller size would lose its upper part.
GVEC_LOGIC(GVecGen2s, ands, tcg_gen_and_i64, tcg_gen_and_vec, MO_64);
GVEC_LOGIC(GVecGen2s, andcs, tcg_gen_andc_i64, tcg_gen_andc_vec, MO_64);
GVEC_LOGIC(GVecGen2s, ors, tcg_gen_or_i64, tcg_gen_or_vec, MO_64);
GVEC_LOGIC(GVecGen2s, xors, tcg_gen_xor_i64, tcg_gen_xor_vec, MO_64);

// The first source is the selector, the second supplies the bits where it is 1 and the third those
// where it is 0.
static const GVecGen4 g_bitsel = {.fni8 = tcg_gen_bitsel_i64,
                                  .fniv = tcg_gen_bitsel_vec,
                                  .fno = gen_helper_gvec_bitsel,
                                  .vece = MO_8};

// ---- Entry points ----------------------------------------------------------------

#define GVEC_CHECK_VECE(V) tcg_debug_assert((V) <= MO_64)

// Two vectors: the record for the element size, fixed and _var forms.
#define GVEC_OP3_VAR(NAME, TABLE)                                                                  \
    void tcg_gen_gvec_##NAME##_var(unsigned vece, TCGv_ptr dbase, uint32_t dofs, TCGv_ptr abase,   \
                                   uint32_t aofs, TCGv_ptr bbase, uint32_t bofs, uint32_t oprsz,   \
                                   uint32_t maxsz)                                                 \
    {                                                                                              \
        GVEC_CHECK_VECE(vece);                                                                     \
        tcg_gen_gvec_3_var(dbase, dofs, abase, aofs, bbase, bofs, oprsz, maxsz, &TABLE[vece]);     \
    }
// Defines the form on CPU-state offsets by calling the _var form, so a shortcut in the latter
// holds for both.
#define GVEC_OP3_FIXED(NAME)                                                                       \
    void tcg_gen_gvec_##NAME(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t bofs,           \
                             uint32_t oprsz, uint32_t maxsz)                                       \
    {                                                                                              \
        tcg_gen_gvec_##NAME##_var(vece, tcg_env, dofs, tcg_env, aofs, tcg_env, bofs, oprsz,        \
                                  maxsz);                                                          \
    }
#define GVEC_OP3(NAME) GVEC_OP3_VAR(NAME, g_##NAME) GVEC_OP3_FIXED(NAME)
// For each name here, defines the _var and the fixed function, both indexing the table by the
// element size. vece must be at most MO_64, since the tables have four entries.
GVEC_OP3(add)
GVEC_OP3(sub)
GVEC_OP3(mul)
GVEC_OP3(ssadd)
GVEC_OP3(sssub)
GVEC_OP3(usadd)
GVEC_OP3(ussub)
GVEC_OP3(smin)
GVEC_OP3(umin)
GVEC_OP3(smax)
GVEC_OP3(umax)

// Per-element shifts: fixed forms only.
#define GVEC_OP3_ONLY_FIXED(NAME)                                                                  \
    void tcg_gen_gvec_##NAME(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t bofs,           \
                             uint32_t oprsz, uint32_t maxsz)                                       \
    {                                                                                              \
        GVEC_CHECK_VECE(vece);                                                                     \
        tcg_gen_gvec_3(dofs, aofs, bofs, oprsz, maxsz, &g_##NAME[vece]);                           \
    }
GVEC_OP3_ONLY_FIXED(shlv)
GVEC_OP3_ONLY_FIXED(shrv)
GVEC_OP3_ONLY_FIXED(sarv)
GVEC_OP3_ONLY_FIXED(rotlv)
GVEC_OP3_ONLY_FIXED(rotrv)

// x op x: a move, a constant or a not, decided here.
void tcg_gen_gvec_and_var(unsigned vece, TCGv_ptr dbase, uint32_t dofs, TCGv_ptr abase,
                          uint32_t aofs, TCGv_ptr bbase, uint32_t bofs, uint32_t oprsz,
                          uint32_t maxsz)
{
    // x & x is x. If the destination is that operand too, the move shrinks to clearing the tail.
    if (same_operand(abase, aofs, bbase, bofs)) {
        tcg_gen_gvec_mov_var(vece, dbase, dofs, abase, aofs, oprsz, maxsz);
        return;
    }
    tcg_gen_gvec_3_var(dbase, dofs, abase, aofs, bbase, bofs, oprsz, maxsz, &g_and);
}

void tcg_gen_gvec_or_var(unsigned vece, TCGv_ptr dbase, uint32_t dofs, TCGv_ptr abase,
                         uint32_t aofs, TCGv_ptr bbase, uint32_t bofs, uint32_t oprsz,
                         uint32_t maxsz)
{
    // x | x is x, so a translator's register copy written as an or costs no more than a move.
    if (same_operand(abase, aofs, bbase, bofs)) {
        tcg_gen_gvec_mov_var(vece, dbase, dofs, abase, aofs, oprsz, maxsz);
        return;
    }
    tcg_gen_gvec_3_var(dbase, dofs, abase, aofs, bbase, bofs, oprsz, maxsz, &g_or);
}

// x op x as a constant (0 or all ones) over the destination.
#define GVEC_LOGIC_CONST_VAR(NAME, VALUE)                                                          \
    void tcg_gen_gvec_##NAME##_var(unsigned, TCGv_ptr dbase, uint32_t dofs, TCGv_ptr abase,        \
                                   uint32_t aofs, TCGv_ptr bbase, uint32_t bofs, uint32_t oprsz,   \
                                   uint32_t maxsz)                                                 \
    {                                                                                              \
        if (same_operand(abase, aofs, bbase, bofs)) {                                              \
            tcg_gen_gvec_dup_imm_var(MO_64, dbase, dofs, oprsz, maxsz, VALUE);                     \
            return;                                                                                \
        }                                                                                          \
        tcg_gen_gvec_3_var(dbase, dofs, abase, aofs, bbase, bofs, oprsz, maxsz, &g_##NAME);        \
    }
// x ^ x and x & ~x are 0 and x | ~x is all ones, whatever x holds, so the operand is not even
// loaded. The 64-bit element size is arbitrary for such values.
GVEC_LOGIC_CONST_VAR(xor, 0)
GVEC_LOGIC_CONST_VAR(andc, 0)
GVEC_LOGIC_CONST_VAR(orc, ~0ull)
GVEC_OP3_FIXED(and)
GVEC_OP3_FIXED(or)
GVEC_OP3_FIXED(xor)
GVEC_OP3_FIXED(andc)
GVEC_OP3_FIXED(orc)

void tcg_gen_gvec_nand(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t oprsz,
                       uint32_t maxsz)
{
    // ~(x & x) is ~x. Both operands are relative to the CPU state, so comparing the offsets is
    // enough.
    if (aofs == bofs) {
        tcg_gen_gvec_not(vece, dofs, aofs, oprsz, maxsz);
        return;
    }
    tcg_gen_gvec_3(dofs, aofs, bofs, oprsz, maxsz, &g_nand);
}

void tcg_gen_gvec_nor(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t oprsz,
                      uint32_t maxsz)
{
    // ~(x | x) is ~x, the same shortcut as for nand.
    if (aofs == bofs) {
        tcg_gen_gvec_not(vece, dofs, aofs, oprsz, maxsz);
        return;
    }
    tcg_gen_gvec_3(dofs, aofs, bofs, oprsz, maxsz, &g_nor);
}

void tcg_gen_gvec_eqv(unsigned, uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t oprsz,
                      uint32_t maxsz)
{
    // A value agrees with itself in every bit, so the result is all ones without reading x.
    if (aofs == bofs) {
        tcg_gen_gvec_dup_imm(MO_64, dofs, oprsz, maxsz, ~0ull);
        return;
    }
    tcg_gen_gvec_3(dofs, aofs, bofs, oprsz, maxsz, &g_eqv);
}

// One vector.
void tcg_gen_gvec_neg(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t oprsz, uint32_t maxsz)
{
    // The element size is used as an index into a table of four, so it is checked first.
    GVEC_CHECK_VECE(vece);
    tcg_gen_gvec_2_var(tcg_env, dofs, tcg_env, aofs, oprsz, maxsz, &g_neg[vece]);
}

void tcg_gen_gvec_abs_var(unsigned vece, TCGv_ptr dbase, uint32_t dofs, TCGv_ptr abase,
                          uint32_t aofs, uint32_t oprsz, uint32_t maxsz)
{
    GVEC_CHECK_VECE(vece);
    tcg_gen_gvec_2_var(dbase, dofs, abase, aofs, oprsz, maxsz, &g_abs[vece]);
}

void tcg_gen_gvec_abs(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t oprsz, uint32_t maxsz)
{
    tcg_gen_gvec_abs_var(vece, tcg_env, dofs, tcg_env, aofs, oprsz, maxsz);
}

void tcg_gen_gvec_not_var(unsigned, TCGv_ptr dbase, uint32_t dofs, TCGv_ptr abase, uint32_t aofs,
                          uint32_t oprsz, uint32_t maxsz)
{
    // The element size is ignored, as inverting bits is the same for any.
    tcg_gen_gvec_2_var(dbase, dofs, abase, aofs, oprsz, maxsz, &g_not);
}

void tcg_gen_gvec_not(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t oprsz, uint32_t maxsz)
{
    tcg_gen_gvec_not_var(vece, tcg_env, dofs, tcg_env, aofs, oprsz, maxsz);
}

// Vector and scalar.
#define GVEC_OP2S(NAME)                                                                            \
    void tcg_gen_gvec_##NAME(unsigned vece, uint32_t dofs, uint32_t aofs, TCGv_i64 c,              \
                             uint32_t oprsz, uint32_t maxsz)                                       \
    {                                                                                              \
        GVEC_CHECK_VECE(vece);                                                                     \
        tcg_gen_gvec_2s_var(tcg_env, dofs, tcg_env, aofs, oprsz, maxsz, c, &g_##NAME[vece]);       \
    }
// Defines the arithmetic with one scalar, given as 64 bits of which each element uses its low
// part.
GVEC_OP2S(adds)
GVEC_OP2S(subs)
GVEC_OP2S(muls)

void tcg_gen_gvec_addi(unsigned vece, uint32_t dofs, uint32_t aofs, int64_t c, uint32_t oprsz,
                       uint32_t maxsz)
{
    // There is no separate subtraction of an immediate: a negative c does it, as -1 becomes 0xff
    // in a byte lane and wraps there.
    tcg_gen_gvec_adds(vece, dofs, aofs, tcg_constant_i64(c), oprsz, maxsz);
}

void tcg_gen_gvec_muli(unsigned vece, uint32_t dofs, uint32_t aofs, int64_t c, uint32_t oprsz,
                       uint32_t maxsz)
{
    // The constant is handed over as if it were a run-time scalar, so both go through the same
    // record.
    tcg_gen_gvec_muls(vece, dofs, aofs, tcg_constant_i64(c), oprsz, maxsz);
}

// The bitwise scalar forms replicate the scalar at the element size and
// then work on whole 64-bit words.
#define GVEC_LOGIC_SCALAR(NAME, IMM_NAME)                                                          \
    void tcg_gen_gvec_##NAME(unsigned vece, uint32_t dofs, uint32_t aofs, TCGv_i64 c,              \
                             uint32_t oprsz, uint32_t maxsz)                                       \
    {                                                                                              \
        TCGv_i64 t = tcg_temp_ebb_new_i64();                                                       \
        tcg_gen_dup_i64(vece, t, c);                                                               \
        tcg_gen_gvec_2s(dofs, aofs, oprsz, maxsz, t, &g_##NAME);                                   \
        tcg_temp_free_i64(t);                                                                      \
    }                                                                                              \
    void tcg_gen_gvec_##IMM_NAME(unsigned vece, uint32_t dofs, uint32_t aofs, int64_t c,           \
                                 uint32_t oprsz, uint32_t maxsz)                                   \
    {                                                                                              \
        TCGv_i64 t = tcg_constant_i64((int64_t)dup_const(vece, c));                                \
        tcg_gen_gvec_2s(dofs, aofs, oprsz, maxsz, t, &g_##NAME);                                   \
    }
// Each line defines a run-time and an immediate form. The first emits the replication of the
// scalar; the second does it at translation time, so 0x0f on bytes becomes the constant
// 0x0f0f0f0f0f0f0f0f.
GVEC_LOGIC_SCALAR(ands, andi)
GVEC_LOGIC_SCALAR(ors, ori)
GVEC_LOGIC_SCALAR(xors, xori)

void tcg_gen_gvec_andcs(unsigned vece, uint32_t dofs, uint32_t aofs, TCGv_i64 c, uint32_t oprsz,
                        uint32_t maxsz)
{
    // Clears in each element the bits set in the scalar. The replicated copy is a temporary, so c
    // is left unchanged.
    TCGv_i64 t = tcg_temp_ebb_new_i64();
    tcg_gen_dup_i64(vece, t, c);
    tcg_gen_gvec_2s(dofs, aofs, oprsz, maxsz, t, &g_andcs);
    tcg_temp_free_i64(t);
}

// Immediate shifts: a count of 0 is a move.
#define GVEC_SHIFTI(NAME)                                                                          \
    static void gvec_##NAME##_var(unsigned vece, TCGv_ptr dbase, uint32_t dofs, TCGv_ptr abase,    \
                                  uint32_t aofs, int64_t shift, uint32_t oprsz, uint32_t maxsz)    \
    {                                                                                              \
        GVEC_CHECK_VECE(vece);                                                                     \
        if (shift == 0) {                                                                          \
            tcg_gen_gvec_mov_var(vece, dbase, dofs, abase, aofs, oprsz, maxsz);                    \
            return;                                                                                \
        }                                                                                          \
        tcg_gen_gvec_2i_var(dbase, dofs, abase, aofs, oprsz, maxsz, shift, &g_##NAME[vece]);       \
    }                                                                                              \
    void tcg_gen_gvec_##NAME(unsigned vece, uint32_t dofs, uint32_t aofs, int64_t shift,           \
                             uint32_t oprsz, uint32_t maxsz)                                       \
    {                                                                                              \
        gvec_##NAME##_var(vece, tcg_env, dofs, tcg_env, aofs, shift, oprsz, maxsz);                \
    }
// Each line defines a static function with base pointers and a public one on CPU-state offsets. A
// zero count never reaches the records, so their lane emitters see real shifts only.
GVEC_SHIFTI(shli)
GVEC_SHIFTI(shri)
GVEC_SHIFTI(sari)
GVEC_SHIFTI(rotli)

void tcg_gen_gvec_shri_var(unsigned vece, TCGv_ptr dbase, uint32_t dofs, TCGv_ptr abase,
                           uint32_t aofs, int64_t shift, uint32_t oprsz, uint32_t maxsz)
{
    // Makes the static form public under the usual name; only shri and sari have this.
    gvec_shri_var(vece, dbase, dofs, abase, aofs, shift, oprsz, maxsz);
}

void tcg_gen_gvec_sari_var(unsigned vece, TCGv_ptr dbase, uint32_t dofs, TCGv_ptr abase,
                           uint32_t aofs, int64_t shift, uint32_t oprsz, uint32_t maxsz)
{
    gvec_sari_var(vece, dbase, dofs, abase, aofs, shift, oprsz, maxsz);
}

void tcg_gen_gvec_rotri(unsigned vece, uint32_t dofs, uint32_t aofs, int64_t shift, uint32_t oprsz,
                        uint32_t maxsz)
{
    // A right rotation is a left rotation by the opposite count modulo the element width: on
    // bytes, right by 3 is left by 5. A count of 0 stays 0 and ends as a move.
    tcg_gen_gvec_rotli(vece, dofs, aofs, (int64_t)(-(uint64_t)shift & ((8u << vece) - 1)), oprsz,
                       maxsz);
}

// ---- Shifts and rotates by one run-time count -------------------------------------

namespace
{

// The record of a shift whose one count is in a register at run time. Unlike the other records it
// covers all element sizes at once; the size is an argument of do_gvec_shifts.
struct GVecGen2sh {
    // Used for 32-bit elements only, and fni8 for 64-bit ones only: they shift a whole register
    // and would move bits between narrower lanes.
    void (*fni4)(TCGv_i32, TCGv_i32, TCGv_i32);
    void (*fni8)(TCGv_i64, TCGv_i64, TCGv_i64);
    // Vector shift by one count in an integer register, tried first.
    void (*fniv_s)(unsigned, TCGv_vec, TCGv_vec, TCGv_i32);
    // Vector shift with a count in each element, used with the count replicated when the host
    // lacks the other.
    void (*fniv_v)(unsigned, TCGv_vec, TCGv_vec, TCGv_vec);
    // By element size; these are the helpers of the immediate shifts, which read the count from
    // the descriptor.
    gen_helper_gvec_2 *fno[4];
    // The opcode fniv_s needs, and below it the one fniv_v needs; each ends with a zero.
    TCGOpcode s_list[2];
    TCGOpcode v_list[2];
};

} // namespace

// Builds the record from the operation's root name: shl gives the emitters for shl, shls and shlv
// and the helpers for shl8i to shl64i.
#define GVEC_SHIFTS_RECORD(NAME, OP)                                                               \
    static const GVecGen2sh NAME##_record = {                                                      \
        .fni4 = tcg_gen_##OP##_i32,                                                                \
        .fni8 = tcg_gen_##OP##_i64,                                                                \
        .fniv_s = tcg_gen_##OP##s_vec,                                                             \
        .fniv_v = tcg_gen_##OP##v_vec,                                                             \
        .fno = {gen_helper_gvec_##OP##8i, gen_helper_gvec_##OP##16i, gen_helper_gvec_##OP##32i,    \
                gen_helper_gvec_##OP##64i},                                                        \
        .s_list = {INDEX_op_##OP##s_vec, (TCGOpcode)0},                                            \
        .v_list = {INDEX_op_##OP##v_vec, (TCGOpcode)0},                                            \
    };
// The rotation record serves rotations to the right as well, with the count negated.
GVEC_SHIFTS_RECORD(shls, shl)
GVEC_SHIFTS_RECORD(shrs, shr)
GVEC_SHIFTS_RECORD(sars, sar)
GVEC_SHIFTS_RECORD(rotls, rotl)

static void do_gvec_shifts(unsigned vece, TCGv_ptr dbase, uint32_t dofs, TCGv_ptr abase,
                           uint32_t aofs, TCGv_i32 shift, uint32_t oprsz, uint32_t maxsz,
                           const GVecGen2sh *g)
{
    // Tries in turn a vector shift by a scalar count, a vector shift by replicated counts, integer
    // lanes for 32- and 64-bit elements, and the helper. The count is used as given, so it must
    // already be below the element width.
    GVEC_CHECK_VECE(vece);
    bool prefer_i64 = vece == MO_64;
    Opnd d = {dbase, dofs}, s[] = {{abase, aofs}};
    // Each of the two vector attempts has its own opcode list, and the width is chosen anew for
    // the second.
    TCGType type = choose_vector_type(g->s_list, vece, oprsz, prefer_i64);
    if (type) {
        vec_chunks(type, oprsz, d, s, 1, false, false,
                   [&](TCGv_vec *v) { g->fniv_s(vece, v[0], v[1], shift); });
    } else if ((type = choose_vector_type(g->v_list, vece, oprsz, prefer_i64))) {
        // The count in every element, built once.
        TCGv_vec counts = tcg_temp_new_vec(type);
        // A 32-bit input cannot be replicated into 64-bit elements, so the count is widened first;
        // the narrower sizes take its low bits.
        if (vece == MO_64) {
            TCGv_i64 t = tcg_temp_ebb_new_i64();
            tcg_gen_extu_i32_i64(t, shift);
            tcg_gen_dup_i64_vec(MO_64, counts, t);
            tcg_temp_free_i64(t);
        } else {
            tcg_gen_dup_i32_vec(vece, counts, shift);
        }
        // The replicated counts are made at the main width and shared by all chunks, and freed
        // only after the last one.
        vec_chunks(type, oprsz, d, s, 1, false, false,
                   [&](TCGv_vec *v) { g->fniv_v(vece, v[0], v[1], counts); });
        tcg_temp_free_vec(counts);
    } else if (vece == MO_32 && oprsz >= 4 && oprsz <= 19) {
        // The count is already a 32-bit value and is shared by the lanes without a copy.
        int_lanes<TCGv_i32>(oprsz, d, s, 1, false, false,
                            [&](TCGv_i32 *v) { g->fni4(v[0], v[1], shift); });
    } else if (vece == MO_64 && oprsz >= 8 && oprsz <= 39) {
        // The 64-bit op needs a 64-bit count, widened once ahead of the lanes.
        TCGv_i64 t = tcg_temp_ebb_new_i64();
        tcg_gen_extu_i32_i64(t, shift);
        int_lanes<TCGv_i64>(oprsz, d, s, 1, false, false,
                            [&](TCGv_i64 *v) { g->fni8(v[0], v[1], t); });
        tcg_temp_free_i64(t);
    } else {
        // The immediate-shift helper with the count put into the data
        // field at run time.
        TCGv_i32 desc = tcg_temp_ebb_new_i32();
        // After this shift the bits below the data field are zero, so the sizes can be put in with
        // an or. A count of 5 then looks to the helper just like an immediate shift by 5.
        tcg_gen_shli_i32(desc, shift, SIMD_DATA_SHIFT);
        tcg_gen_ori_i32(desc, desc, (int32_t)simd_desc(oprsz, maxsz, 0));
        // Made only on this path; the inline paths address memory by base and offset and need no
        // pointers.
        TCGv_ptr pd = ptr_at(d), pa = ptr_at(s[0]);
        g->fno[vece](pd, pa, desc);
        tcg_temp_free_ptr(pd);
        tcg_temp_free_ptr(pa);
        tcg_temp_free_i32(desc);
        // The descriptor holds maxsz, so the helper deals with the tail.
        return;
    }
    clear_tail(dbase, dofs, oprsz, maxsz);
}

#define GVEC_SHIFTS(NAME)                                                                          \
    void tcg_gen_gvec_##NAME##_var(unsigned vece, TCGv_ptr dbase, uint32_t dofs, TCGv_ptr abase,   \
                                   uint32_t aofs, TCGv_i32 shift, uint32_t oprsz, uint32_t maxsz)  \
    {                                                                                              \
        do_gvec_shifts(vece, dbase, dofs, abase, aofs, shift, oprsz, maxsz, &NAME##_record);       \
    }                                                                                              \
    void tcg_gen_gvec_##NAME(unsigned vece, uint32_t dofs, uint32_t aofs, TCGv_i32 shift,          \
                             uint32_t oprsz, uint32_t maxsz)                                       \
    {                                                                                              \
        tcg_gen_gvec_##NAME##_var(vece, tcg_env, dofs, tcg_env, aofs, shift, oprsz, maxsz);        \
    }
// Defines both forms of the three shifts. The rotations below exist only on CPU-state offsets.
GVEC_SHIFTS(shls)
GVEC_SHIFTS(shrs)
GVEC_SHIFTS(sars)

void tcg_gen_gvec_rotls(unsigned vece, uint32_t dofs, uint32_t aofs, TCGv_i32 shift, uint32_t oprsz,
                        uint32_t maxsz)
{
    do_gvec_shifts(vece, tcg_env, dofs, tcg_env, aofs, shift, oprsz, maxsz, &rotls_record);
}

void tcg_gen_gvec_rotrs(unsigned vece, uint32_t dofs, uint32_t aofs, TCGv_i32 shift, uint32_t oprsz,
                        uint32_t maxsz)
{
    TCGv_i32 t = tcg_temp_ebb_new_i32();
    // Right by n is left by -n modulo the element width: on halfwords a count of 3 becomes 13. The
    // mask is needed also because the negated value would otherwise be far above the width.
    tcg_gen_neg_i32(t, shift);
    tcg_gen_andi_i32(t, t, (8 << vece) - 1);
    do_gvec_shifts(vece, tcg_env, dofs, tcg_env, aofs, t, oprsz, maxsz, &rotls_record);
    tcg_temp_free_i32(t);
}

// ---- Compares -------------------------------------------------------------------------

// Out-of-line compare helpers by condition; null where the condition needs
// its operands exchanged (vector compares) or its result inverted (scalar
// compares).
static gen_helper_gvec_3 *const *cmp_helpers(TCGCond cond)
{
// Expands to the four helpers of one condition, in the order of the element sizes, so that the
// rows can be indexed by vece.
#define ROW(OP)                                                                                    \
    {                                                                                              \
        gen_helper_gvec_##OP##8, gen_helper_gvec_##OP##16, gen_helper_gvec_##OP##32,               \
            gen_helper_gvec_##OP##64                                                               \
    }
    static gen_helper_gvec_3 *const lt[4] = ROW(lt), *const le[4] = ROW(le), *const eq[4] = ROW(eq),
                                    *const ne[4] = ROW(ne), *const ltu[4] = ROW(ltu),
                                    *const leu[4] = ROW(leu);
    // The greater-than conditions are absent, because a > b is had from the less-than row with the
    // operands exchanged.
    switch (cond) {
    case TCG_COND_LT:
        return lt;
    case TCG_COND_LE:
        return le;
    case TCG_COND_EQ:
        return eq;
    case TCG_COND_NE:
        return ne;
    case TCG_COND_LTU:
        return ltu;
    case TCG_COND_LEU:
        return leu;
    default:
        return nullptr;
    }
}

// With a scalar on the right the operands cannot be exchanged, so here the missing conditions are
// the inverses of those present: not equal as well as the greater-than ones.
static gen_helper_gvec_2i *const *cmps_helpers(TCGCond cond)
{
    static gen_helper_gvec_2i *const lt[4] = ROW(lts), *const le[4] = ROW(les),
                                     *const eq[4] = ROW(eqs), *const ltu[4] = ROW(ltus),
                                     *const leu[4] = ROW(leus);
#undef ROW
    switch (cond) {
    case TCG_COND_LT:
        return lt;
    case TCG_COND_LE:
        return le;
    case TCG_COND_EQ:
        return eq;
    case TCG_COND_LTU:
        return ltu;
    case TCG_COND_LEU:
        return leu;
    // The caller retries with the inverted condition.
    default:
        return nullptr;
    }
}

// NEVER and ALWAYS need no operand: true when COND was one of them.
static bool cmp_constant(TCGCond cond, TCGv_ptr dbase, uint32_t dofs, uint32_t oprsz,
                         uint32_t maxsz)
{
    // An element of a compare result is all zeros or all ones, so these two conditions are plain
    // broadcasts; as bytes, they fit any element size. The broadcast clears the tail too.
    if (cond == TCG_COND_NEVER) {
        tcg_gen_gvec_dup_imm_var(MO_8, dbase, dofs, oprsz, maxsz, 0);
        return true;
    }
    if (cond == TCG_COND_ALWAYS) {
        tcg_gen_gvec_dup_imm_var(MO_8, dbase, dofs, oprsz, maxsz, ~0ull);
        return true;
    }
    return false;
}

void tcg_gen_gvec_cmp_var(TCGCond cond, unsigned vece, TCGv_ptr dbase, uint32_t dofs,
                          TCGv_ptr abase, uint32_t aofs, TCGv_ptr bbase, uint32_t bofs,
                          uint32_t oprsz, uint32_t maxsz)
{
    // Writes all ones into an element where the condition holds and zero where it does not. The
    // vector, integer and helper paths must agree on that form.
    GVEC_CHECK_VECE(vece);
    if (cmp_constant(cond, dbase, dofs, oprsz, maxsz)) {
        return;
    }
    Opnd d = {dbase, dofs}, s[] = {{abase, aofs}, {bbase, bofs}};
    TCGType type = choose_vector_type(vecop_list_cmp, vece, oprsz, vece == MO_64);
    if (type) {
        vec_chunks(type, oprsz, d, s, 2, false, false,
                   [&](TCGv_vec *v) { tcg_gen_cmp_vec(cond, vece, v[0], v[1], v[2]); });
    } else if (vece == MO_64 && oprsz >= 8 && oprsz <= 39) {
        // Negating the 0 or 1 of a comparison gives 0 or -1, the same bits a vector compare
        // produces.
        int_lanes<TCGv_i64>(oprsz, d, s, 2, false, false,
                            [&](TCGv_i64 *v) { tcg_gen_negsetcond_i64(cond, v[0], v[1], v[2]); });
    } else if (vece == MO_32 && oprsz >= 4 && oprsz <= 19) {
        int_lanes<TCGv_i32>(oprsz, d, s, 2, false, false,
                            [&](TCGv_i32 *v) { tcg_gen_negsetcond_i32(cond, v[0], v[1], v[2]); });
    } else {
        // The inline paths above take the condition as it is; only the helpers exist for some
        // conditions and not for others.
        gen_helper_gvec_3 *const *row = cmp_helpers(cond);
        if (!row) {
            // a > b is b < a: the swapped condition on exchanged operands.
            cond = tcg_swap_cond(cond);
            // Condition and operands must change together. s[] is local, so the caller's operands
            // are untouched, and the call below reads both from it.
            std::swap(s[0], s[1]);
            row = cmp_helpers(cond);
        }
        // A condition that has no row even after the exchange leaves fn null and ends translation
        // here.
        gen_helper_gvec_3 *fn = row ? row[vece] : nullptr;
        GVEC_REQUIRE(fn);
        expand_3_ool(dbase, dofs, s[0].base, s[0].ofs, s[1].base, s[1].ofs, oprsz, maxsz, 0, fn);
        return;
    }
    clear_tail(dbase, dofs, oprsz, maxsz);
}

void tcg_gen_gvec_cmp(TCGCond cond, unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t bofs,
                      uint32_t oprsz, uint32_t maxsz)
{
    tcg_gen_gvec_cmp_var(cond, vece, tcg_env, dofs, tcg_env, aofs, tcg_env, bofs, oprsz, maxsz);
}

// Compares each element with one scalar, with the vector as the left operand. It emits its own
// chunk loop, since the replicated scalar can be used in place as the right operand.
void tcg_gen_gvec_cmps(TCGCond cond, unsigned vece, uint32_t dofs, uint32_t aofs, TCGv_i64 c,
                       uint32_t oprsz, uint32_t maxsz)
{
    GVEC_CHECK_VECE(vece);
    if (cmp_constant(cond, tcg_env, dofs, oprsz, maxsz)) {
        return;
    }
    Opnd d = {tcg_env, dofs}, s[] = {{tcg_env, aofs}};
    TCGType type = choose_vector_type(vecop_list_cmp, vece, oprsz, vece == MO_64);
    if (type) {
        // The scalar replicated once; one destination and one source
        // temporary per width.
        TCGv_vec rep = tcg_temp_new_vec(type);
        tcg_gen_dup_i64_vec(vece, rep, c);
        // Index 0 is for chunks of the main width and 1 for the narrower rest. Zeroed, so that a
        // null entry means not made yet.
        TCGv_vec t[2] = {}, a[2] = {};
        for_each_chunk(type, oprsz, [&](TCGType ct, uint32_t i) {
            // Only a V256 operation with a 16-byte rest ever uses 1: 48 bytes take index 0 at
            // offset 0 and index 1 at offset 32.
            int k = ct == type ? 0 : 1;
            // Made at the first chunk of that width and kept for the following ones, in contrast
            // to vec_chunks, which makes new ones for each chunk.
            if (!t[k]) {
                t[k] = tcg_temp_new_vec(ct);
                a[k] = tcg_temp_new_vec(ct);
            }
            tcg_gen_ld_vec(a[k], tcg_env, aofs + i);
            tcg_gen_cmp_vec(cond, vece, t[k], a[k], rep);
            tcg_gen_st_vec(t[k], tcg_env, dofs + i);
        });
        for (int k = 0; k < 2; k++) {
            // The narrower pair exists only if there was a rest, so the frees must test for it.
            if (t[k]) {
                tcg_temp_free_vec(t[k]);
                tcg_temp_free_vec(a[k]);
            }
        }
        tcg_temp_free_vec(rep);
    } else if (vece == MO_64 && oprsz >= 8 && oprsz <= 39) {
        // The 64-bit scalar is the right operand as it is, so nothing has to be replicated.
        int_lanes<TCGv_i64>(oprsz, d, s, 1, false, false,
                            [&](TCGv_i64 *v) { tcg_gen_negsetcond_i64(cond, v[0], v[1], c); });
    } else if (vece == MO_32 && oprsz >= 4 && oprsz <= 19) {
        TCGv_i32 c32 = tcg_temp_ebb_new_i32();
        // Elements are 32 bits wide here and are compared with the low half of the scalar.
        tcg_gen_extrl_i64_i32(c32, c);
        int_lanes<TCGv_i32>(oprsz, d, s, 1, false, false,
                            [&](TCGv_i32 *v) { tcg_gen_negsetcond_i32(cond, v[0], v[1], c32); });
        tcg_temp_free_i32(c32);
    } else {
        // The helpers take the scalar as an argument and the inversion flag in the data field.
        gen_helper_gvec_2i *const *row = cmps_helpers(cond);
        bool inv = false;
        if (!row) {
            // a != c is not (a == c): the helper inverts its result.
            cond = tcg_invert_cond(cond);
            // The flag has to go with the inverted condition: a > c becomes a <= c with its result
            // inverted.
            inv = true;
            row = cmps_helpers(cond);
        }
        gen_helper_gvec_2i *fn = row ? row[vece] : nullptr;
        GVEC_REQUIRE(fn);
        // inv becomes 0 or 1 in the data field. The scalar is passed unreplicated.
        expand_2i_ool(tcg_env, dofs, tcg_env, aofs, c, oprsz, maxsz, inv, fn);
        return;
    }
    clear_tail(tcg_env, dofs, oprsz, maxsz);
}

void tcg_gen_gvec_cmpi(TCGCond cond, unsigned vece, uint32_t dofs, uint32_t aofs, int64_t c,
                       uint32_t oprsz, uint32_t maxsz)
{
    // The immediate is treated as a constant scalar, so the shortcuts for NEVER and ALWAYS and the
    // choice of path are the same.
    tcg_gen_gvec_cmps(cond, vece, dofs, aofs, tcg_constant_i64(c), oprsz, maxsz);
}

// For each bit, b where a is 1 and c where a is 0. The element size plays no part, as the
// selection is by bit.
void tcg_gen_gvec_bitsel(unsigned, uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t cofs,
                         uint32_t oprsz, uint32_t maxsz)
{
    tcg_gen_gvec_4(dofs, aofs, bofs, cofs, oprsz, maxsz, &g_bitsel);
}
