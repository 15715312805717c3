// Guest atomic op emission: the exclusive step's blocks expand each
// operation inline and run on host code with the results of a reference
// model; the faster shape's other blocks have the inline host atomic
// (zuvo_atomic), run on host code against the same model and leaving every
// case it cannot make to the helpers; the reference shape's call the
// helper the tables choose, with the MemOpIdx, extensions and widened
// address the helpers expect; 128-bit forms without a helper exit to the
// exclusive step.
#include "emit-util.h"

#include <string>

#include "accel/tcg/tcg-runtime.h"
#include "exec/plugin-insn.h"
#include "exec/mmu-helpers.h"
#include "tcg/tcg-ldst.h"

namespace
{

// Arguments in order: value type, result, guest address, operand, MMU index, MemOp and address
// type. The rows below all fit this one signature, so a single loop can drive every operation.
typedef void (*EmitRmw)(TCGType, TCGTemp *, TCGTemp *, TCGTemp *, TCGArg, MemOp, TCGType);

// One read-modify-write operation under test. new_val tells which value the guest gets back: the
// one after the operation (add_fetch) or the one found in memory (fetch_add).
struct RmwOp {
    const char *name;
    EmitRmw emit;
    bool new_val;
};

// The name is turned into a string here, and reference_op(), has_inline_form() and kind_of() all
// choose by matching parts of it. A new operation in the list needs a name that these matches sort
// correctly.
#define RMW_ROW(NAME, NEW, O) {#NAME, tcg_gen_atomic_##NAME##_chk, NEW},
const RmwOp rmw_ops[] = {TCG_ATOMIC_RMW_LIST(RMW_ROW)};
#undef RMW_ROW

// The model's extension rule: keep the low bits that the MemOp's size covers, extend them by its
// sign flag, then cut to the value type. For MO_SB, 0x80 becomes 0xffffffffffffff80, and
// 0xffffff80 for a 32-bit value.
uint64_t ext(uint64_t v, MemOp mop, TCGType type)
{
    unsigned bits = 8u << (mop & MO_SIZE);
    unsigned width = type == TCG_TYPE_I32 ? 32 : 64;
    // A full quad skips the masking, since 1ull << 64 would be undefined.
    if (bits < 64) {
        uint64_t m = (1ull << bits) - 1;
        v = (mop & MO_SIGN) ? (uint64_t)(((int64_t)(v << (64 - bits))) >> (64 - bits)) : (v & m);
    }
    return width == 32 ? (uint32_t)v : v;
}

// The serial semantics: operands extended as the MemOp says, compared at
// the value type's width.
uint64_t reference_op(const std::string &name, uint64_t a, uint64_t b, TCGType type)
{
    bool w32 = type == TCG_TYPE_I32;
    // A 32-bit operand arrives zero-extended in 64 bits, so it is narrowed before a signed
    // comparison. 0xffffff80 has to count as -128 for smin, not as a large positive number.
    int64_t sa = w32 ? (int32_t)a : (int64_t)a, sb = w32 ? (int32_t)b : (int64_t)b;
    uint64_t r;
    // The order of these tests matters. "fetch_xor" also contains "or", so xor has to be tried
    // first, and fetch_rsub is matched whole because its operands are swapped. Whatever falls
    // through to the end is treated as an unsigned maximum.
    if (name == "xchg") {
        r = b;
    } else if (name == "fetch_rsub") {
        r = b - a;
    } else if (name.find("add") != std::string::npos) {
        r = a + b;
    } else if (name.find("and") != std::string::npos) {
        r = a & b;
    } else if (name.find("xor") != std::string::npos) {
        r = a ^ b;
    } else if (name.find("or") != std::string::npos) {
        r = a | b;
    } else if (name.find("smin") != std::string::npos) {
        r = sa < sb ? a : b;
    } else if (name.find("umin") != std::string::npos) {
        r = a < b ? a : b;
    } else if (name.find("smax") != std::string::npos) {
        r = sa > sb ? a : b;
    } else {
        r = a > b ? a : b;
    }
    // A 32-bit sum may carry into bit 32, so the result is cut to the value type's width here.
    // Cutting to the memory size is left to ext() and mem_write().
    return w32 ? (uint32_t)r : r;
}

// Puts the value together byte by byte, so the expected result does not rest on the code under
// test. With bytes 88 87 in memory, MO_LEUW gives 0x8788 and MO_BESW gives 0x8887. The result is
// not sign-extended; callers pass it through ext().
uint64_t mem_read(const uint8_t *p, MemOp mop)
{
    unsigned n = memop_size(mop);
    uint64_t v = 0;
    for (unsigned i = 0; i < n; i++) {
        unsigned k = (mop & MO_BSWAP) ? n - 1 - i : i;
        v |= (uint64_t)p[k] << (8 * i);
    }
    return v;
}

// The inverse of mem_read(). It touches just the bytes of the access, and value bits above that
// size are dropped, so a carry out of a narrow addition does not reach the neighbouring bytes.
void mem_write(uint8_t *p, uint64_t v, MemOp mop)
{
    unsigned n = memop_size(mop);
    for (unsigned i = 0; i < n; i++) {
        unsigned k = (mop & MO_BSWAP) ? n - 1 - i : i;
        p[k] = v >> (8 * i);
    }
}

// Both byte orders, signed and unsigned, in every size up to a quad. A byte has no byte order, so
// it appears once for each signedness.
const MemOp serial_mops[] = {MO_UB,   MO_SB,   MO_LEUW, MO_BESW, MO_LESW,
                             MO_LEUL, MO_BEUL, MO_LESL, MO_LEUQ, MO_BEUQ};
// Values on either side of the sign bit of a byte, halfword and word, where signed and unsigned
// minimum and maximum part ways and where additions carry out.
const uint64_t edge_values[] = {
    0, 1, 0x7f, 0x80, 0xffff8000, 0x7fffffff, 0x80000001, 0xfedcba9876543210ull, ~0ull};

// The code shape for a scope.
struct Shape {
    // The member initializer runs before the constructor's body, so this holds the earlier
    // setting. The destructor puts it back even when an ASSERT leaves the test early, and nested
    // scopes unwind in reverse order.
    bool was = tcg_reference_shape;
    explicit Shape(bool reference) { tcg_reference_shape = reference; }
    ~Shape() { tcg_reference_shape = was; }
};

// The members the host has one locked instruction or a compare-exchange
// loop for: the guest's (no minimum or maximum).
bool has_inline_form(const std::string &name)
{
    return name.find("min") == std::string::npos && name.find("max") == std::string::npos;
}

} // namespace

// Serial blocks make the operation one host atomic as parallel ones do
// (other host threads change guest RAM too): the inline zuvo_atomic in the
// faster shape, the helper call in the reference shape and for the members
// with no inline form.  Only the exclusive step's block has the plain load,
// operation and store, which the rows after this check.
TEST(SoftmmuAtomicEmit, OnlyTheExclusiveStepHasThePlainForm)
{
    for (bool reference : {false, true}) {
        Shape shape(reference);
        for (const RmwOp &op : rmw_ops) {
            for (uint32_t cflags : {0u, unsigned(CF_ICOUNT), unsigned(CF_EXCLUSIVE_STEP),
                                    unsigned(CF_MULTI_THREADED)}) {
                start_block(false, 13, cflags);
                tcg_gen_insn_start(0, 0, 0);
                op.emit(TCG_TYPE_I32, tcgv_i32_temp(tcg_test_e[1]), tcgv_i32_temp(tcg_test_e[0]),
                        tcgv_i32_temp(tcg_test_e[2]), 1, MO_UL, TCG_TYPE_I32);
                // Each pass expects exactly one of three outcomes: a plain store, one zuvo_atomic,
                // or one helper call. The three counts below are checked together, so an operation
                // emitted twice or in two forms fails too.
                bool plain = cflags == CF_EXCLUSIVE_STEP;
                bool inl = !plain && !reference && has_inline_form(op.name);
                EXPECT_EQ(ops_of(INDEX_op_call).size(), plain || inl ? 0u : 1u)
                    << op.name << " " << cflags << " " << reference;
                EXPECT_EQ(ops_of(INDEX_op_zuvo_atomic).size(), inl ? 1u : 0u)
                    << op.name << " " << cflags << " " << reference;
                EXPECT_EQ(ops_of(INDEX_op_zuvo_st).size(), plain ? 1u : 0u)
                    << op.name << " " << cflags << " " << reference;
            }
        }
        for (uint32_t cflags : {0u, unsigned(CF_EXCLUSIVE_STEP)}) {
            start_block(false, 13, cflags);
            tcg_gen_insn_start(0, 0, 0);
            tcg_gen_atomic_cmpxchg_chk(TCG_TYPE_I32, tcgv_i32_temp(tcg_test_e[1]),
                                       tcgv_i32_temp(tcg_test_e[0]), tcgv_i32_temp(tcg_test_e[3]),
                                       tcgv_i32_temp(tcg_test_e[2]), 1, MO_UL, TCG_TYPE_I32);
            // Here the flags are either zero or the exclusive step, so nonzero flags mean the
            // plain form, in which neither a call nor a zuvo_atomic may appear.
            bool inl = !cflags && !reference;
            EXPECT_EQ(ops_of(INDEX_op_call).size(), cflags || inl ? 0u : 1u)
                << "cmpxchg " << cflags << " " << reference;
            EXPECT_EQ(ops_of(INDEX_op_zuvo_atomic).size(), inl ? 1u : 0u)
                << "cmpxchg " << cflags << " " << reference;
        }
    }
    // Under plug-ins the ops are the same, and the instruction counts as
    // one calling the helpers (which report its access to them).
    Shape shape(false);
    start_block(false);
    static zuvo_plugin_insn insn;
    // Cleared first, so that finding it set after the emission shows that the emitter set it. The
    // object is static and would otherwise keep its value from an earlier run.
    insn.calls_helpers = false;
    tcg_ctx->plugin_insn = &insn;
    tcg_gen_atomic_fetch_add_chk(TCG_TYPE_I32, tcgv_i32_temp(tcg_test_e[1]),
                                 tcgv_i32_temp(tcg_test_e[0]), tcgv_i32_temp(tcg_test_e[2]), 1,
                                 MO_UL, TCG_TYPE_I32);
    // Detached before the checks, so that blocks built later do not report to this test's
    // instruction.
    tcg_ctx->plugin_insn = nullptr;
    EXPECT_EQ(ops_of(INDEX_op_zuvo_atomic).size(), 1u);
    EXPECT_TRUE(insn.calls_helpers);
}

// For each operation, MemOp, value type and edge value, builds an exclusive-step block, runs it on
// a fake CPU and TLB page, and compares both the returned value and the memory bytes with the
// model.
TEST(SoftmmuAtomicEmit, SerialFormsAgreeWithTheReferenceOnHostCode)
{
    trap_slow_paths();
    static EmitTLB tlb;
    for (const RmwOp &op : rmw_ops) {
        for (MemOp mop : serial_mops) {
            for (TCGType type : {TCG_TYPE_I32, TCG_TYPE_I64}) {
                // A quad does not fit a 32-bit value, so that pairing is left out.
                if (type == TCG_TYPE_I32 && (mop & MO_SIZE) == MO_64) {
                    continue;
                }
                for (uint64_t m : edge_values) {
                    // The operand is picked by the memory value itself, which gives varied pairs
                    // without trying all of them. Memory 0 takes index 3, so 0x80 ^ 0x5a = 0xda.
                    // For ~0 the sum wraps to 2, so 0x7f ^ 0x5a = 0x25.
                    uint64_t v = edge_values[(m + 3) % ARRAY_SIZE(edge_values)] ^ 0x5a;
                    start_block(false, 13, CF_EXCLUSIVE_STEP);
                    tcg_gen_insn_start(0, 0, 0);
                    // The result and operand are globals of the value type, the 32-bit set or the
                    // 64-bit set, while the guest address is the 32-bit global 0 in both cases.
                    TCGTemp *ret = type == TCG_TYPE_I32 ? tcgv_i32_temp(tcg_test_e[1])
                                                        : tcgv_i64_temp(tcg_test_r[1]);
                    TCGTemp *val = type == TCG_TYPE_I32 ? tcgv_i32_temp(tcg_test_e[2])
                                                        : tcgv_i64_temp(tcg_test_r[2]);
                    op.emit(type, ret, tcgv_i32_temp(tcg_test_e[0]), val, 1, mop, TCG_TYPE_I32);
                    // This holds for minimum and maximum as well: in the exclusive step they too
                    // are expanded in the block.
                    EXPECT_TRUE(ops_of(INDEX_op_call).empty()) << op.name;
                    tcg_gen_exit_tb(1);

                    FakeCPU cpu = {};
                    tlb.install(&cpu, 1);
                    memcpy(tlb.page + 0x40, &m, 8);
                    memset(tlb.page + 0x48, 0xcc, 8);
                    // The 32-bit globals live in registers 16 and up and the 64-bit ones in
                    // registers 0 and up, so global 0 of the 32-bit set, the address, is register
                    // 16.
                    cpu.regs[16] = EMIT_GUEST_PAGE + 0x40;
                    // The operand goes into both sets, so the same setup serves either value type.
                    // Its bits above the access size are left in place, and the emitted code has
                    // to ignore them.
                    cpu.regs[2] = cpu.regs[18] = v;
                    // A marker in both result registers, so a block that never writes its result
                    // does not pass on a leftover zero.
                    cpu.regs[1] = cpu.regs[17] = 0xdeadbeefdeadbeefull;
                    tcg_test_run(&cpu);

                    // Expected values in the block's own order: extend what memory held, operate,
                    // then extend again. With MO_UB, memory ~0 and operand 0x25, the old value is
                    // 0xff and the sum 0x124. add_fetch then returns 0x24, fetch_add returns 0xff,
                    // and the byte stored is 0x24.
                    uint64_t old = ext(mem_read((uint8_t *)&m, mop), mop, type);
                    uint64_t nv = reference_op(op.name, old, ext(v, mop, type), type);
                    uint64_t want = ext(op.new_val ? nv : old, mop, type);
                    // For a 32-bit value just the low half of the register slot is compared;
                    // nothing is claimed about its upper half.
                    uint64_t got = type == TCG_TYPE_I32 ? (uint32_t)cpu.regs[17] : cpu.regs[1];
                    uint8_t want_mem[8];
                    memcpy(want_mem, &m, 8);
                    mem_write(want_mem, nv, mop);
                    EXPECT_EQ(got, want) << op.name << " mop " << mop << " type " << type << " mem "
                                         << std::hex << m << " val " << v;
                    // All eight bytes are compared, so a narrow store that spills into the bytes
                    // after it is caught.
                    EXPECT_EQ(memcmp(tlb.page + 0x40, want_mem, 8), 0)
                        << op.name << " mop " << mop << " mem " << std::hex << m;
                }
            }
        }
    }
}

// In the exclusive step the block picks the new or the old value with a movcond and then stores it
// in either case. A mismatch therefore writes back what was there, and memory looks unchanged
// although a store was emitted.
TEST(SoftmmuAtomicEmit, SerialCompareAndExchangeStoresEvenOnAMismatch)
{
    trap_slow_paths();
    static EmitTLB tlb;
    for (bool match : {true, false}) {
        for (MemOp mop : serial_mops) {
            TCGType type = (mop & MO_SIZE) == MO_64 ? TCG_TYPE_I64 : TCG_TYPE_I32;
            uint64_t m = 0x8182838485868788ull;
            // The matching value is the raw memory content without sign extension, so a signed
            // MemOp must still match: MO_SB with 0x88 in memory and 0x88 to compare. 0x1234
            // differs from memory at every size tested, its low byte being 0x34 against 0x88.
            uint64_t cmp = match ? mem_read((uint8_t *)&m, mop) : 0x1234;
            // High garbage in the compare value must not matter.
            if (match && type == TCG_TYPE_I64 && (mop & MO_SIZE) < MO_64) {
                cmp |= 0xabcd000000000000ull;
            }
            start_block(false, 13, CF_EXCLUSIVE_STEP);
            tcg_gen_insn_start(0, 0, 0);
            bool w32 = type == TCG_TYPE_I32;
            TCGTemp *ret = w32 ? tcgv_i32_temp(tcg_test_e[1]) : tcgv_i64_temp(tcg_test_r[1]);
            TCGTemp *c = w32 ? tcgv_i32_temp(tcg_test_e[3]) : tcgv_i64_temp(tcg_test_r[3]);
            TCGTemp *n = w32 ? tcgv_i32_temp(tcg_test_e[2]) : tcgv_i64_temp(tcg_test_r[2]);
            tcg_gen_atomic_cmpxchg_chk(type, ret, tcgv_i32_temp(tcg_test_e[0]), c, n, 1, mop,
                                       TCG_TYPE_I32);
            // ASSERT rather than EXPECT: a block of another shape is not worth running. One store
            // and one movcond together mean that the choice is made on the value and not by a
            // branch.
            ASSERT_EQ(ops_of(INDEX_op_zuvo_st).size(), 1u) << "the store is unconditional";
            ASSERT_EQ(ops_of(INDEX_op_movcond).size(), 1u);
            tcg_gen_exit_tb(1);

            FakeCPU cpu = {};
            tlb.install(&cpu, 1);
            memcpy(tlb.page + 0x40, &m, 8);
            cpu.regs[16] = EMIT_GUEST_PAGE + 0x40;
            cpu.regs[2] = cpu.regs[18] = 0x0102030405060708ull;
            cpu.regs[3] = cpu.regs[19] = cmp;
            tcg_test_run(&cpu);
            uint64_t got = w32 ? (uint32_t)cpu.regs[17] : cpu.regs[1];
            // The guest gets the extended old value whether or not the comparison matched.
            EXPECT_EQ(got, ext(mem_read((uint8_t *)&m, mop), mop, type)) << "mop " << mop;
            uint8_t want_mem[8];
            memcpy(want_mem, &m, 8);
            if (match) {
                mem_write(want_mem, 0x0102030405060708ull, mop);
            }
            EXPECT_EQ(memcmp(tlb.page + 0x40, want_mem, 8), 0) << "mop " << mop << " " << match;
        }
    }
}

namespace
{

// Little-endian forms alone, because run_inline() insists on a zuvo_atomic op and byte-swapped
// operands take the helper call instead. ParallelFormsCallTheTableHelper covers those.
const MemOp inline_mops[] = {MO_UB, MO_SB, MO_LEUW, MO_LESW, MO_LEUL, MO_LESL, MO_LEUQ};

// What the slow path of zuvo_atomic called: a fake of each helper records
// its kind, size and arguments and returns OLD as the value it found.
struct AtomicCall {
    // kind and size come from the table slot that was called, not from the arguments, so they show
    // which slot the host code picked. For a compare-exchange a is the value compared and b the
    // new one; for the other kinds a is the operand and b stays 0.
    int calls, kind, size;
    uint64_t addr, a, b;
    MemOpIdx oi;
    uintptr_t ra;
    void *env;
};
// A global, because the fakes are entered from generated host code and have the helpers' fixed
// signature, with no room for a test pointer.
AtomicCall atomic_call;
// Differs from the page's content at every size in the slow-path rows (low byte 0x11 against
// 0x88), so the result shows whether it came from the helper or from the page.
constexpr uint64_t SLOW_OLD = 0x8877665544332211ull;

// Cuts a value to an access size given as a power of two: size 1 turns SLOW_OLD into 0x2211. MO_64
// is kept apart because a shift by 64 is undefined.
uint64_t sized(uint64_t v, unsigned size)
{
    return size == MO_64 ? v : v & ((1ull << (8 << size)) - 1);
}

// One instance per kind and size, so every slot of the table gets a function of its own. It does
// not write to the page, and it returns the old value zero-extended; any further work on that
// value is the emitted code's.
template <int K, int S>
uint64_t fake_op(void *env, uint64_t addr, uint64_t val, MemOpIdx oi, uintptr_t ra)
{
    atomic_call = {atomic_call.calls + 1, K, S, addr, val, 0, oi, ra, env};
    return sized(SLOW_OLD, S);
}

// A compare-exchange takes one more value before the MemOpIdx, so its slots need a function of
// this signature; with fake_op() the later arguments would be read from the wrong places.
template <int S>
uint64_t fake_cx(void *env, uint64_t addr, uint64_t cmpv, uint64_t newv, MemOpIdx oi, uintptr_t ra)
{
    atomic_call = {atomic_call.calls + 1, TCG_ATOMIC_CMPXCHG, S, addr, cmpv, newv, oi, ra, env};
    return sized(SLOW_OLD, S);
}

// Fills the four sizes of one kind, byte to quad. The choice is made at compile time, so fake_op()
// is not instantiated for the compare-exchange kind.
template <int K> void install_fake_kind()
{
    if constexpr (K == TCG_ATOMIC_CMPXCHG) {
        zuvo_atomic_helpers[K][0] = (void *)fake_cx<0>;
        zuvo_atomic_helpers[K][1] = (void *)fake_cx<1>;
        zuvo_atomic_helpers[K][2] = (void *)fake_cx<2>;
        zuvo_atomic_helpers[K][3] = (void *)fake_cx<3>;
    } else {
        zuvo_atomic_helpers[K][0] = (void *)fake_op<K, 0>;
        zuvo_atomic_helpers[K][1] = (void *)fake_op<K, 1>;
        zuvo_atomic_helpers[K][2] = (void *)fake_op<K, 2>;
        zuvo_atomic_helpers[K][3] = (void *)fake_op<K, 3>;
    }
}

// Puts the recording fakes in zuvo_atomic's helper table for a scope.
struct FakeAtomicHelpers {
    // Has to match zuvo_atomic_helpers in size, as whole-table copies of sizeof(saved) go both
    // ways.
    void *saved[TCG_ATOMIC_NB_KINDS][MO_64 + 1];
    FakeAtomicHelpers()
    {
        memcpy(saved, zuvo_atomic_helpers, sizeof(saved));
        install_fake_kind<0>();
        install_fake_kind<1>();
        install_fake_kind<2>();
        install_fake_kind<3>();
        install_fake_kind<4>();
        install_fake_kind<5>();
        install_fake_kind<6>();
        // A new kind stops the build here until a line is added above; without one its slots would
        // keep the real helpers.
        static_assert(TCG_ATOMIC_NB_KINDS == 7);
        // Every scope starts from a count of zero, which lets the tests below check a total at
        // their end.
        atomic_call = {};
    }
    // Put back even after a failed ASSERT, so that later tests find the real helpers in the table.
    ~FakeAtomicHelpers() { memcpy(zuvo_atomic_helpers, saved, sizeof(saved)); }
};

// Two names can share a kind: fetch_add and add_fetch both map to ADD, as the helper returns the
// old value and the block works out the new one. Call it just for names has_inline_form() accepts,
// since anything unmatched comes out as OR. As in reference_op(), xor is tried before or.
int kind_of(const std::string &name)
{
    if (name == "xchg") {
        return TCG_ATOMIC_XCHG;
    } else if (name == "fetch_rsub") {
        return TCG_ATOMIC_RSUB;
    } else if (name.find("add") != std::string::npos) {
        return TCG_ATOMIC_ADD;
    } else if (name.find("and") != std::string::npos) {
        return TCG_ATOMIC_AND;
    } else if (name.find("xor") != std::string::npos) {
        return TCG_ATOMIC_XOR;
    }
    return TCG_ATOMIC_OR;
}

// One locked operation (or with CMP a compare-exchange) in a faster-shape
// block of CFLAGS on the fake TLB's page at OFS; returns the result.
uint64_t run_inline(EmitTLB &tlb, const RmwOp *op, TCGType type, MemOp mop, uint32_t cflags,
                    unsigned ofs, uint64_t mem, uint64_t val, uint64_t cmp,
                    void (*edit)(EmitTLB &) = nullptr)
{
    // Emission comes first, then the CPU and TLB are set up, then the code runs. A null op selects
    // the compare-exchange, which takes cmp as well; for the other operations cmp is loaded but
    // not used.
    start_block(false, 13, cflags);
    tcg_gen_insn_start(0, 0, 0);
    // Result, operand and compare value in globals 1, 2 and 3 of the type.
    auto g = [type](int i) {
        return type == TCG_TYPE_I32 ? tcgv_i32_temp(tcg_test_e[i]) : tcgv_i64_temp(tcg_test_r[i]);
    };
    TCGTemp *ret = g(1), *v = g(2), *c = g(3);
    if (op) {
        op->emit(type, ret, tcgv_i32_temp(tcg_test_e[0]), v, 1, mop, TCG_TYPE_I32);
    } else {
        tcg_gen_atomic_cmpxchg_chk(type, ret, tcgv_i32_temp(tcg_test_e[0]), c, v, 1, mop,
                                   TCG_TYPE_I32);
    }
    // The slow path belongs to the host code of zuvo_atomic itself, so even a block that ends up
    // in a helper shows no call op here.
    EXPECT_EQ(ops_of(INDEX_op_zuvo_atomic).size(), 1u);
    EXPECT_TRUE(ops_of(INDEX_op_call).empty());
    tcg_gen_exit_tb(1);

    FakeCPU cpu = {};
    tlb.install(&cpu, 1);
    // The edit has to follow install(), which sets up the TLB that it changes. The callers share
    // one static TLB between rows, so install() also runs anew for each call.
    if (edit) {
        edit(tlb);
    }
    // The whole page is filled, not just the surroundings of the operand, which is what page_is()
    // relies on to notice a stray write anywhere.
    memset(tlb.page, 0xcc, sizeof(tlb.page));
    memcpy(tlb.page + ofs, &mem, 8);
    cpu.regs[16] = EMIT_GUEST_PAGE + ofs;
    cpu.regs[2] = cpu.regs[18] = val;
    // The compare value is global 3 of either set: register 3, or 16 + 3 = 19.
    cpu.regs[3] = cpu.regs[19] = cmp;
    cpu.regs[1] = cpu.regs[17] = 0xdeadbeefdeadbeefull;
    tcg_test_run(&cpu);
    return type == TCG_TYPE_I32 ? (uint32_t)cpu.regs[17] : cpu.regs[1];
}

// The host bytes the run left, against MEM at OFS with the rest 0xcc.
bool page_is(const EmitTLB &tlb, unsigned ofs, uint64_t mem)
{
    // Rebuilds the whole page as run_inline() laid it out, with the eight expected bytes in place.
    // The fill byte has to stay the same in both functions.
    uint8_t want[sizeof(tlb.page)];
    memset(want, 0xcc, sizeof(want));
    memcpy(want + ofs, &mem, 8);
    return memcmp(tlb.page, want, sizeof(want)) == 0;
}

} // namespace

// The faster shape's inline form on a plain RAM page, in serial and
// parallel blocks: every member with a host form, every little-endian
// size and extension, both value types, edge values, aligned and
// unaligned inside one host cache line, against the reference model; the
// slow path must not run.
TEST(SoftmmuAtomicEmit, InlineFormsAgreeWithTheReferenceOnHostCode)
{
    // The order of these scopes matters little, but all of them must outlive the loop, because
    // every pass emits in this shape and may reach the table's fakes.
    Shape shape(false);
    FakeAtomicHelpers fakes;
    trap_slow_paths();
    static EmitTLB tlb;
    for (const RmwOp &op : rmw_ops) {
        if (!has_inline_form(op.name)) {
            continue;
        }
        for (MemOp mop : inline_mops) {
            for (TCGType type : {TCG_TYPE_I32, TCG_TYPE_I64}) {
                if (type == TCG_TYPE_I32 && (mop & MO_SIZE) == MO_64) {
                    continue;
                }
                for (uint32_t cflags : {0u, unsigned(CF_MULTI_THREADED)}) {
                    // The last offset puts the access right at the end of a 64-byte line: 0x7f for
                    // a byte, 0x7e for a halfword, 0x7c for a word and 0x78 for a quad. 0x41 and
                    // 0x46 are unaligned for the larger sizes but still end before 0x80.
                    for (unsigned ofs :
                         {0x40u, 0x41u, 0x46u, 0x7fu - (1u << (mop & MO_SIZE)) + 1}) {
                        for (uint64_t m : edge_values) {
                            uint64_t v = edge_values[(m + 3) % ARRAY_SIZE(edge_values)] ^ 0x5a;
                            uint64_t got = run_inline(tlb, &op, type, mop, cflags, ofs, m, v, 0);
                            uint64_t old = ext(mem_read((uint8_t *)&m, mop), mop, type);
                            uint64_t nv = reference_op(op.name, old, ext(v, mop, type), type);
                            uint64_t want = ext(op.new_val ? nv : old, mop, type);
                            // Starts from all eight bytes, so those beyond a narrow access are
                            // expected to survive.
                            uint64_t want_mem = m;
                            mem_write((uint8_t *)&want_mem, nv, mop);
                            EXPECT_EQ(got, want)
                                << op.name << " mop " << mop << " type " << type << " ofs " << ofs
                                << std::hex << " mem " << m << " val " << v;
                            EXPECT_TRUE(page_is(tlb, ofs, want_mem))
                                << op.name << " mop " << mop << " ofs " << ofs;
                        }
                    }
                }
            }
        }
    }
    // One check for the whole test, as nothing resets the count after the fakes are installed: a
    // single trip to a helper in any pass shows here.
    EXPECT_EQ(atomic_call.calls, 0);
}

// The inline counterpart of the serial compare-exchange test. It also tries narrow accesses with
// 64-bit values, and checks the whole page instead of eight bytes.
TEST(SoftmmuAtomicEmit, InlineCompareAndExchangeStoresOnlyOnAMatch)
{
    Shape shape(false);
    FakeAtomicHelpers fakes;
    trap_slow_paths();
    static EmitTLB tlb;
    for (bool match : {true, false}) {
        for (MemOp mop : inline_mops) {
            for (TCGType type : {TCG_TYPE_I32, TCG_TYPE_I64}) {
                if (type == TCG_TYPE_I32 && (mop & MO_SIZE) == MO_64) {
                    continue;
                }
                for (unsigned ofs : {0x40u, 0x43u}) {
                    uint64_t m = 0x8182838485868788ull;
                    uint64_t cmp = match ? mem_read((uint8_t *)&m, mop) : 0x1234;
                    // High garbage in the compare value must not matter.
                    if (match && (mop & MO_SIZE) < MO_64) {
                        // The shift binds before the mask. A 64-bit value gets 0xabcd000000000000,
                        // and a 32-bit one 0xabcd0000 for a byte or halfword. For a word in a
                        // 32-bit value the mask leaves nothing, since every bit there takes part
                        // in the comparison.
                        cmp |= 0xabcd0000ull << (type == TCG_TYPE_I64 ? 32 : 0) &
                               ~((1ull << (8 << (mop & MO_SIZE))) - 1);
                    }
                    uint64_t nv = 0x0102030405060708ull;
                    uint64_t got = run_inline(tlb, nullptr, type, mop, 0, ofs, m, nv, cmp);
                    EXPECT_EQ(got, ext(mem_read((uint8_t *)&m, mop), mop, type))
                        << "mop " << mop << " type " << type;
                    uint64_t want_mem = m;
                    // After a mismatch the page must be byte for byte what it was, and the result
                    // is still the extended old value.
                    if (match) {
                        mem_write((uint8_t *)&want_mem, nv, mop);
                    }
                    EXPECT_TRUE(page_is(tlb, ofs, want_mem))
                        << "mop " << mop << " type " << type << " " << match;
                }
            }
        }
    }
    EXPECT_EQ(atomic_call.calls, 0);
}

// Each case the helpers treat apart goes to them, with the operands, the
// MemOpIdx and env, and the result is theirs; the page keeps its bytes.
TEST(SoftmmuAtomicEmit, InlineFormsLeaveEveryOtherCaseToTheHelpers)
{
    static EmitTLB tlb;
    static void (*const none)(EmitTLB &) = nullptr;
    // Each row runs on a freshly installed TLB, changed by edit when it is not null. The entry
    // edited is the one for the test page, found by the low eight bits of its page number. slow
    // says whether a helper has to be called.
    const struct {
        const char *what;
        MemOp mop;
        unsigned ofs;
        void (*edit)(EmitTLB &);
        bool slow;
    } rows[] = {
        {"plain RAM", MO_LEUL, 0x40, none, false},
        {"a write watchpoint (write comparator)", MO_LEUL, 0x40,
         [](EmitTLB &t) { t.entries[(EMIT_GUEST_PAGE >> 12) & 255].addr_write |= TLBF_WATCHPOINT; },
         true},
        {"a read watchpoint (read comparator only)", MO_LEUL, 0x40,
         [](EmitTLB &t) { t.entries[(EMIT_GUEST_PAGE >> 12) & 255].addr_read |= TLBF_WATCHPOINT; },
         true},
        {"a clean or code page (not-dirty)", MO_UB, 0x40,
         [](EmitTLB &t) { t.entries[(EMIT_GUEST_PAGE >> 12) & 255].addr_write |= TLBF_NOTDIRTY; },
         true},
        {"a page read through the slow path only", MO_LEUQ, 0x40,
         [](EmitTLB &t) { t.entries[(EMIT_GUEST_PAGE >> 12) & 255].addr_read = ~0ull; }, true},
        {"a device's page", MO_LEUW, 0x40,
         [](EmitTLB &t) {
             // Both comparators carry the flag, unlike the watchpoint rows, which set it in one of
             // them to show that the read and the write side are each looked at.
             t.entries[(EMIT_GUEST_PAGE >> 12) & 255].addr_read |= TLBF_MMIO;
             t.entries[(EMIT_GUEST_PAGE >> 12) & 255].addr_write |= TLBF_MMIO;
         },
         true},
        {"across a host cache line", MO_LEUL, 0x7e, none, true},
        {"a word across a host cache line", MO_LEUW, 0xbf, none, true},
        {"a quad across a host cache line", MO_LEUQ, 0x79, none, true},
        {"across the page end", MO_LEUL, 0xffe, none, true},
        {"alignment asked beyond the size", MemOp(MO_LEUL | MO_ALIGN_8), 0x44, none, true},
        {"the alignment asked, met", MemOp(MO_LEUL | MO_ALIGN_8), 0x48, none, false},
    };
    Shape shape(false);
    FakeAtomicHelpers fakes;
    trap_slow_paths();
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        unsigned size = r.mop & MO_SIZE;
        TCGType type = size == MO_64 ? TCG_TYPE_I64 : TCG_TYPE_I32;
        // Memory, operand and compare value differ at every size, so swapped arguments show up. In
        // the rows that stay inline the compare-exchange does not match: for a word, 0x44332211
        // against 0x55667788.
        uint64_t m = 0x1122334455667788ull, v = 0x0a0b0c0d0e0f1011ull, c = 0x8877665544332211ull;
        // Every member and the compare-exchange.
        for (int k = -1; k < (int)ARRAY_SIZE(rmw_ops); k++) {
            // An index of -1 stands for the compare-exchange, which has no row in rmw_ops; the
            // null pointer makes run_inline() emit it.
            const RmwOp *op = k < 0 ? nullptr : &rmw_ops[k];
            if (op && !has_inline_form(op->name)) {
                continue;
            }
            std::string name = op ? op->name : "cmpxchg";
            // Reset for each member, so that the count below means one call for this run and not a
            // running total.
            atomic_call = {};
            uint64_t got = run_inline(tlb, op, type, r.mop, 0, r.ofs, m, v, c, r.edit);
            uint64_t page_old = ext(mem_read((uint8_t *)&m, r.mop), r.mop, type);
            // On the slow path the old value is the fake's, not the page's. The new value has to
            // be worked out from it: for the MO_UB row the fake returns 0x11 and the operand's low
            // byte is 0x11, so add_fetch gives 0x22 and fetch_add 0x11.
            uint64_t old = r.slow ? ext(sized(SLOW_OLD, size), r.mop, type) : page_old;
            uint64_t want = old;
            if (op && op->new_val) {
                want = ext(reference_op(name, old, ext(v, r.mop, type), type), r.mop, type);
            }
            EXPECT_EQ(got, want) << name;
            EXPECT_EQ(atomic_call.calls, r.slow ? 1 : 0) << name;
            if (!r.slow) {
                continue;
            }
            // The fakes leave memory alone, so a changed byte can only come from the inline
            // operation having run before, or as well as, the helper.
            EXPECT_TRUE(page_is(tlb, r.ofs, m)) << name << ": the fast path wrote";
            EXPECT_EQ(atomic_call.kind, op ? kind_of(name) : (int)TCG_ATOMIC_CMPXCHG) << name;
            EXPECT_EQ(atomic_call.size, (int)size) << name;
            EXPECT_EQ(atomic_call.addr, EMIT_GUEST_PAGE + r.ofs) << name;
            // The operand as the value type holds it; the helper reads its size.
            uint64_t vt = type == TCG_TYPE_I32 ? (uint32_t)v : v;
            uint64_t ct = type == TCG_TYPE_I32 ? (uint32_t)c : c;
            if (op) {
                EXPECT_EQ(sized(atomic_call.a, size), sized(vt, size)) << name;
            } else {
                // For a compare-exchange the value compared comes first and the new value second.
                // Both are cut to the access size, as the bits above it are not part of what is
                // promised.
                EXPECT_EQ(sized(atomic_call.a, size), sized(ct, size)) << name;
                EXPECT_EQ(sized(atomic_call.b, size), sized(vt, size)) << name;
            }
            EXPECT_EQ(get_mmuidx(atomic_call.oi), 1u) << name;
            // Equal to the bare size means that neither the sign nor the byte-swap flag is set in
            // the MemOp handed over.
            EXPECT_EQ(get_memop(atomic_call.oi) & (MO_SIZE | MO_BSWAP | MO_SIGN), size) << name;
            // Alignment is compared by what it amounts to in bits, not by flags. For MO_ALIGN_8 on
            // a word, the helper has to learn of the stricter demand to be able to enforce it.
            EXPECT_EQ(memop_alignment_bits(get_memop(atomic_call.oi)), memop_alignment_bits(r.mop))
                << name;
            // The helper needs the host return address to find the guest instruction again if the
            // access faults, so a zero would not do.
            EXPECT_NE(atomic_call.ra, 0u) << name;
            EXPECT_NE(atomic_call.env, nullptr) << name;
        }
    }
}

namespace
{

// One guest operation and the call it should become. helper_mop is kept apart from mop because the
// two can differ: the signed rows expect an unsigned MemOp in the call, with the sign extension
// done afterwards in the block.
struct ParallelCase {
    const char *what;
    TCGType type;
    MemOp mop;
    const char *helper;
    MemOp helper_mop; // the MemOp of the MemOpIdx passed
    TCGOpcode after;  // the op after the call (the extension), or the call itself
    bool cmpxchg;
};

} // namespace

TEST(SoftmmuAtomicEmit, ParallelFormsCallTheTableHelper)
{
    const ParallelCase cases[] = {
        {"signed halfword cmpxchg into 32 bits", TCG_TYPE_I32, MO_SW, "atomic_cmpxchgw_le", MO_UW,
         INDEX_op_sextract, true},
        {"big-endian word cmpxchg", TCG_TYPE_I32, MO_BEUL, "atomic_cmpxchgl_be", MO_BEUL,
         INDEX_op_call, true},
        {"quad cmpxchg by byte order", TCG_TYPE_I64, MO_BEUQ, "atomic_cmpxchgq_be", MO_BEUQ,
         INDEX_op_call, true},
        {"MO_SL fetch_add into 64 bits", TCG_TYPE_I64, MO_SL, "atomic_fetch_addl_le", MO_UL,
         INDEX_op_ext_i32_i64, false},
        {"MO_UL fetch_add into 64 bits", TCG_TYPE_I64, MO_UL, "atomic_fetch_addl_le", MO_UL,
         INDEX_op_extu_i32_i64, false},
        {"signed byte fetch_add", TCG_TYPE_I32, MO_SB, "atomic_fetch_addb", MO_UB | MO_ALIGN,
         INDEX_op_sextract, false},
        {"little-endian quad xchg", TCG_TYPE_I64, MO_LEUQ, "atomic_xchgq_le", MO_LEUQ,
         INDEX_op_call, false},
        {"big-endian quad xchg", TCG_TYPE_I64, MO_BEUQ, "atomic_xchgq_be", MO_BEUQ, INDEX_op_call,
         false},
    };
    // The reference shape's form, and the faster shape's where it has no
    // inline one (a byte-swapped operand).
    for (bool reference : {true, false})
        for (const ParallelCase &c : cases) {
            // In the faster shape the remaining rows would become a zuvo_atomic and have no call
            // to look at.
            if (!reference && !(c.mop & MO_BSWAP)) {
                continue;
            }
            Shape shape(reference);
            start_block(true);
            bool w32 = c.type == TCG_TYPE_I32;
            TCGTemp *ret = w32 ? tcgv_i32_temp(tcg_test_e[1]) : tcgv_i64_temp(tcg_test_r[1]);
            TCGTemp *v = w32 ? tcgv_i32_temp(tcg_test_e[2]) : tcgv_i64_temp(tcg_test_r[2]);
            TCGTemp *addr = tcgv_i32_temp(tcg_test_e[0]);
            if (c.cmpxchg) {
                // The same temp serves as compare and new value, which does no harm here because
                // the block is inspected and never run.
                tcg_gen_atomic_cmpxchg_chk(c.type, ret, addr, v, v, 5, c.mop, TCG_TYPE_I32);
            } else if (std::string(c.helper).find("xchg") != std::string::npos) {
                tcg_gen_atomic_xchg_chk(c.type, ret, addr, v, 5, c.mop, TCG_TYPE_I32);
            } else {
                tcg_gen_atomic_fetch_add_chk(c.type, ret, addr, v, 5, c.mop, TCG_TYPE_I32);
            }
            std::vector<TCGOp *> ops = emitted_ops();
            std::vector<TCGOp *> calls = ops_of(INDEX_op_call);
            ASSERT_EQ(calls.size(), 1u) << c.what;
            const TCGOp *call = calls[0];
            EXPECT_STREQ(tcg_call_info(call)->name, c.helper) << c.what;
            EXPECT_TRUE(ops_of(INDEX_op_zuvo_ld).empty()) << c.what;

            // The address: zero-extended from the 32-bit guest address.
            TCGTemp *a64 = call_in(call, 1);
            EXPECT_EQ(a64->base_type, TCG_TYPE_I64) << c.what;
            bool widened = false;
            // Looks for the op that writes this very temp from the 32-bit address. Its type alone
            // would not show that the upper half was zeroed rather than sign-extended.
            for (TCGOp *op : ops) {
                widened |= op->opc == INDEX_op_extu_i32_i64 && arg_temp(op->args[0]) == a64 &&
                           arg_temp(op->args[1]) == addr;
            }
            EXPECT_TRUE(widened) << c.what;

            // A compare-exchange has two value operands and the others one, so the MemOpIdx is
            // input 4 or input 3.
            TCGTemp *oi = call_in(call, c.cmpxchg ? 4 : 3);
            ASSERT_EQ(oi->kind, TEMP_CONST) << c.what;
            EXPECT_EQ((MemOpIdx)oi->val, make_memop_idx(c.helper_mop, 5)) << c.what;

            size_t at = 0;
            // This ends because the call was taken from the same block, so it is somewhere in ops.
            while (ops[at] != call) {
                at++;
            }
            if (c.after == INDEX_op_call) {
                EXPECT_EQ(at, ops.size() - 1) << c.what << ": nothing after the call";
            } else {
                // Checked with ASSERT, as the next line reads the op after the call.
                ASSERT_LT(at + 1, ops.size()) << c.what;
                EXPECT_EQ(ops[at + 1]->opc, c.after) << c.what;
                if (c.after == INDEX_op_sextract) {
                    // Argument 3 is the width of the field extracted: 8 << 1 = 16 for the halfword
                    // row and 8 for the byte row.
                    EXPECT_EQ(ops[at + 1]->args[3], 8u << (c.mop & MO_SIZE)) << c.what;
                }
            }
        }
}

TEST(SoftmmuAtomicEmit, SixteenBytesWithoutAHelperExitToTheExclusiveStep)
{
    start_block(true);
    TCGv_i128 ret = tcg_temp_new_i128(), val = tcg_temp_new_i128();
    TCGTemp *addr = tcgv_i32_temp(tcg_test_e[0]);
    // MO_256 selects a slot that table_xchg leaves empty; the 128-bit slots themselves are filled,
    // as TablesAndRecords checks.
    tcg_gen_atomic_xchg_chk_i128(ret, addr, val, 0, MO_256, TCG_TYPE_I32);
    std::vector<TCGOp *> ops = emitted_ops();
    // The exit call and one move for each half of the result. Zeroing the result keeps it defined
    // for whatever the translator emits after this point.
    ASSERT_EQ(ops.size(), 3u);
    EXPECT_EQ(tcg_call_info(ops[0]), &helper_info_exit_atomic);
    EXPECT_EQ(helper_info_exit_atomic.flags, 0xa);
    for (int h = 0; h < 2; h++) {
        EXPECT_EQ(ops[1 + h]->opc, INDEX_op_mov);
        EXPECT_EQ(ops[1 + h]->args[0], tcgv_i64_arg(h ? tcg_i128_high(ret) : tcg_i128_low(ret)));
        TCGTemp *src = arg_temp(ops[1 + h]->args[1]);
        EXPECT_EQ(src->kind, TEMP_CONST);
        EXPECT_EQ(src->val, 0);
    }

    // With a helper the same call carries the 128-bit value.
    start_block(true);
    // New temps after each start_block(), since those made earlier belong to the block before.
    ret = tcg_temp_new_i128();
    val = tcg_temp_new_i128();
    tcg_gen_atomic_fetch_or_chk_i128(ret, addr, val, 0, MO_BE | MO_128, TCG_TYPE_I32);
    std::vector<TCGOp *> calls = ops_of(INDEX_op_call);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_STREQ(tcg_call_info(calls[0])->name, "atomic_fetch_oro_be");
    start_block(true);
    ret = tcg_temp_new_i128();
    val = tcg_temp_new_i128();
    tcg_gen_atomic_cmpxchg_chk_i128(ret, addr, val, val, 0, MO_LEUO, TCG_TYPE_I32);
    calls = ops_of(INDEX_op_call);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_STREQ(tcg_call_info(calls[0])->name, "atomic_cmpxchgo_le");

    // A serial block expands them inline.
    start_block(false);
    ret = tcg_temp_new_i128();
    val = tcg_temp_new_i128();
    tcg_gen_atomic_cmpxchg_chk_i128(ret, addr, val, val, 0, MO_LEUO, TCG_TYPE_I32);
    // A 128-bit load may itself be done by a helper, so that call is accepted as the first one; an
    // atomic helper is not.
    EXPECT_TRUE(ops_of(INDEX_op_call).empty() ||
                tcg_call_info(ops_of(INDEX_op_call)[0]) == &helper_info_ld_i128);
    // One for each 64-bit half of the value to be stored.
    EXPECT_EQ(ops_of(INDEX_op_movcond).size(), 2u);
}

// Which slots each table fills, and that every record names its helper
// with the type mask of its width.
TEST(SoftmmuAtomicEmit, TablesAndRecords)
{
    // Lists the filled slots as text, each number followed by a space, so the expected strings end
    // in one too. A slot is the size, plus 16 when the bytes are swapped: 2 is a word and 18 a
    // swapped word. Slot 16 stays empty because a byte has nothing to swap.
    auto slots = [](auto *table) {
        std::string s;
        for (int i = 0; i < 24; i++) {
            if (table[i]) {
                s += std::to_string(i) + " ";
            }
        }
        return s;
    };
    // Sizes up to a word only. The quad and 16-byte compare-exchanges have helpers too, as the
    // tests above show, but are not chosen through this table.
    EXPECT_EQ(slots(table_cmpxchg), "0 1 2 17 18 ");
    // These three go up to 16 bytes, which adds slots 4 and 20; the tables in the next loop stop
    // at the quad.
    for (auto *t : {table_xchg, table_fetch_and, table_fetch_or}) {
        EXPECT_EQ(slots(t), "0 1 2 3 4 17 18 19 20 ");
    }
    for (auto *t : {table_fetch_add, table_fetch_xor, table_fetch_smin, table_fetch_umin,
                    table_fetch_smax, table_fetch_umax, table_add_fetch, table_and_fetch,
                    table_or_fetch, table_xor_fetch, table_smin_fetch, table_umin_fetch,
                    table_smax_fetch, table_umax_fetch, table_fetch_rsub}) {
        EXPECT_EQ(slots(t), "0 1 2 3 17 18 19 ");
    }

    // Type masks by width: the values the call layer decodes.
    struct Rec {
        const TCGHelperInfo *info;
        const char *name;
        bool cx;
        unsigned bytes;
    };
// Turns one entry of the helper list into a Rec, with the record and the expected name built from
// the same NAME and SUF. The list supplies SIZE and BSW as well, which are not needed here.
#define REC_CX(NAME, SUF, SIZE, BSW, T)                                                            \
    {&helper_info_atomic_##NAME##SUF, "atomic_" #NAME #SUF, true, sizeof(T)},
#define REC_OP(NAME, SUF, SIZE, BSW, T)                                                            \
    {&helper_info_atomic_##NAME##SUF, "atomic_" #NAME #SUF, false, sizeof(T)},
    const Rec recs[] = {ATOMIC_HELPER_LIST(REC_CX, REC_OP)};
#undef REC_CX
#undef REC_OP
    // Agrees with the slots above: three tables of nine make 27 and fifteen of seven make 105,
    // which leaves nine for the compare-exchange, four more than its table holds.
    ASSERT_EQ(ARRAY_SIZE(recs), 141u);
    // Read from the low bits, 0x2532 is 2, 6, 4, 2, 2: result, env, address, operand, MemOpIdx. A
    // compare-exchange has one more operand and so one more group, 0x12532. For 8 bytes the result
    // and operand become 4, and for 16 they become 7. Any width other than 4 or 8 takes the last
    // row.
    for (const Rec &r : recs) {
        // Result, env, address, operand(s), MemOpIdx: 3 bits each.
        uint32_t want = r.bytes == 4   ? (r.cx ? 0x12532 : 0x2532)
                        : r.bytes == 8 ? (r.cx ? 0x14934 : 0x2934)
                                       : (r.cx ? 0x17f37 : 0x2f37);
        EXPECT_EQ(r.info->typemask, want) << r.name;
        EXPECT_STREQ(r.info->name, r.name);
        EXPECT_EQ(r.info->flags, TCG_CALL_NO_WG) << r.name;
    }
}
