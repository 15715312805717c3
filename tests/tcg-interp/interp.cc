// The reference interpreter of the IR, written from the ops' meaning and
// nothing of the back end, so that it can judge the generated code.
#include "tcg-interp/interp.h"
#include "tcg-interp/host-units.h"

#include <algorithm>
#include <vector>

#include "tcg/helper-info.h"
#include "tcg/x86-fpop.h"

namespace
{

// Runs one block of ops directly on host memory. run() walks the op list and dispatches on each
// opcode, reading operands through get and getv and writing results through set and setv.
// Temporaries live in v, while globals have no copy here and go straight to and from memory at
// env, so helpers and later ops see each write at once. Branches move the walk to a label's op,
// and exit_tb ends it. Whatever the interpreter cannot carry out aborts through fail, so a test
// stops at the offending op.
struct Interp {
    TCGContext *s;
    uint8_t *env;
    const TcgInterpMemory *mem;
    // Four 64-bit words for each temporary, indexed by its place in s->temps. Integers use word 0
    // only, and set stores an I32 there zero-extended. Vectors fill words from 0 up to their
    // width, with the rest zero.
    uint64_t v[TCG_MAX_TEMPS][4] = {};
    // Set by the first write to a temporary and kept for the rest of the run. It lets get and getv
    // stop on a read before any write instead of handing back the initial zero.
    bool defined[TCG_MAX_TEMPS] = {};
    // The one carry bit that links ops of an add or subtract chain. After a subtraction it holds
    // the borrow, with 1 meaning that a borrow happened.
    bool carry = false;

    // Being noreturn, it can end a switch branch in a function that must produce a value, as in
    // get and label_op.
    [[noreturn]] void fail(const char *why, const TCGOp *op)
    {
        fprintf(stderr, "tcg interpreter: %s at op %s\n", why, tcg_op_defs[op->opc].name);
        abort();
    }

    size_t idx(TCGArg a) { return arg_temp(a) - s->temps; }

    // Reads an integer operand whatever its kind. An I32 comes back zero-extended from constants,
    // globals and temporaries alike, so callers that need the signed value must extend it
    // themselves.
    uint64_t get(TCGArg a, const TCGOp *op)
    {
        TCGTemp *ts = arg_temp(a);
        size_t i = idx(a);
        switch (ts->kind) {
        case TEMP_CONST:
            // An I32 constant of -1 reads as 0xffffffff, not as 64 one bits, which matches how set
            // stores an I32.
            return ts->type == TCG_TYPE_I32 ? (uint32_t)ts->val : (uint64_t)ts->val;
        case TEMP_FIXED:
            // env is handed out as a real host address, so ld and st ops that use it as their base
            // touch the caller's structure itself.
            if (ts == tcgv_ptr_temp(tcg_env)) {
                return (uintptr_t)env;
            }
            fail("read of a fixed temporary other than env", op);
        case TEMP_GLOBAL: {
            // A global's base is itself a temporary, so get calls itself to find it. The recursion
            // ends at env, or passes through another global that holds the pointer.
            uint8_t *p = (uint8_t *)(uintptr_t)get(temp_arg(ts->mem_base), op) + ts->mem_offset;
            if (ts->type == TCG_TYPE_I32) {
                uint32_t x;
                memcpy(&x, p, 4);
                return x;
            }
            uint64_t x;
            memcpy(&x, p, 8);
            return x;
        }
        default:
            if (!defined[i]) {
                fail("read of an undefined temporary", op);
            }
            return v[i][0];
        }
    }

    // Writes an integer result, cut to the destination's own type rather than the op's. Constants
    // and fixed temporaries are refused, so an op cannot change env.
    void set(TCGArg a, uint64_t x, const TCGOp *op)
    {
        TCGTemp *ts = arg_temp(a);
        if (ts->type == TCG_TYPE_I32) {
            x = (uint32_t)x;
        }
        switch (ts->kind) {
        case TEMP_GLOBAL: {
            uint8_t *p = (uint8_t *)(uintptr_t)get(temp_arg(ts->mem_base), op) + ts->mem_offset;
            // Copying 4 bytes from a 64-bit variable takes its low half only on a little-endian
            // host, which the x86 ops here already presume. An I32 global must not be written 8
            // bytes wide, or its neighbour in env would be overwritten.
            memcpy(p, &x, ts->type == TCG_TYPE_I32 ? 4 : 8);
            return;
        }
        case TEMP_EBB:
        case TEMP_TB:
            v[idx(a)][0] = x;
            defined[idx(a)] = true;
            return;
        default:
            fail("write of a read-only temporary", op);
        }
    }

    // Vectors: up to four 64-bit lanes.
    void getv(TCGArg a, uint64_t out[4], const TCGOp *op)
    {
        TCGTemp *ts = arg_temp(a);
        // The same 64-bit value goes into each word, so a vector constant must already hold its
        // element repeated across 64 bits.
        if (ts->kind == TEMP_CONST) {
            for (int i = 0; i < 4; i++) {
                out[i] = ts->val;
            }
            return;
        }
        if (ts->kind != TEMP_EBB && ts->kind != TEMP_TB) {
            fail("vector global", op);
        }
        if (!defined[idx(a)]) {
            fail("read of an undefined vector", op);
        }
        // Copies 32 bytes whatever the vector's width, so out needs room for four words even for a
        // 64-bit vector. The words above the width are zero because setv cleared them.
        memcpy(out, v[idx(a)], 32);
    }

    // Stores a vector of the given type and zeroes the rest of the slot, so callers may pass
    // rubbish above the width. This is where results are trimmed.
    void setv(TCGArg a, const uint64_t in[4], TCGType type)
    {
        size_t i = idx(a);
        memset(v[i], 0, 32);
        // Gives 8, 16 or 32 bytes for V64, V128 and V256, and so relies on the three types being
        // consecutive in the enum. For V128 it is 8 << 1 = 16.
        memcpy(v[i], in, 8 << (type - TCG_TYPE_V64));
        defined[i] = true;
    }

    // A 16-byte guest access as the memory callbacks see it: two 8-byte
    // halves, the first carrying the whole access's alignment demand, the
    // second at ADDR + 8 wrapped to the guest's address width (an access
    // at the top of a 32-bit space continues at address 0).
    void vec_halves(uint64_t addr, MemOpIdx oi, uint64_t out[2], MemOpIdx half[2])
    {
        MemOp mo = get_memop(oi);
        unsigned idx = get_mmuidx(oi);
        out[0] = addr;
        // With 32-bit guest addresses, 0xfffffff8 + 8 is 0x100000000, which the cast turns into 0.
        // Without it the callback would get an address outside the guest's space.
        out[1] = s->addr_type == TCG_TYPE_I32 ? uint32_t(addr + 8) : addr + 8;
        // The alignment is taken from the original access before its size is replaced by 8 bytes.
        // Otherwise a 16-byte access that demands 16-byte alignment would be checked only as an
        // 8-byte one.
        half[0] = make_memop_idx(MemOp(MO_LEUQ | (memop_alignment_bits(mo) << MO_ASHIFT)), idx);
        half[1] = make_memop_idx(MO_LEUQ, idx);
    }

    // mask, width and sext treat each type other than I32 as 64 bits wide. run computes the mask
    // and width for vector ops too, where they are merely not used.
    static uint64_t mask(TCGType t) { return t == TCG_TYPE_I32 ? 0xffffffffull : ~0ull; }
    static int width(TCGType t) { return t == TCG_TYPE_I32 ? 32 : 64; }
    static int64_t sext(uint64_t x, TCGType t)
    {
        return t == TCG_TYPE_I32 ? (int32_t)x : (int64_t)x;
    }

    // Compares in the width of t, ignoring bits above it. The signed copies must be made from the
    // raw operands first, then a and b are masked for the unsigned and equality tests. For I32
    // with a = 0xffffffff and b = 1, sa is -1, so LT holds while LTU does not.
    static bool cond(TCGCond c, uint64_t a, uint64_t b, TCGType t)
    {
        int64_t sa = sext(a, t), sb = sext(b, t);
        a &= mask(t);
        b &= mask(t);
        switch (c) {
        case TCG_COND_NEVER:
            return false;
        case TCG_COND_ALWAYS:
            return true;
        case TCG_COND_EQ:
            return a == b;
        case TCG_COND_NE:
            return a != b;
        case TCG_COND_LT:
            return sa < sb;
        case TCG_COND_GE:
            return sa >= sb;
        case TCG_COND_LE:
            return sa <= sb;
        case TCG_COND_GT:
            return sa > sb;
        case TCG_COND_LTU:
            return a < b;
        case TCG_COND_GEU:
            return a >= b;
        case TCG_COND_LEU:
            return a <= b;
        case TCG_COND_GTU:
            return a > b;
        // The test conditions compare the AND of both operands with zero: a = 6 and b = 1 give
        // TSTEQ true, a = 6 and b = 2 give TSTNE true.
        case TCG_COND_TSTEQ:
            return (a & b) == 0;
        case TCG_COND_TSTNE:
            return (a & b) != 0;
        }
        abort();
    }

    // Reverses the low bytes of x and ignores those above them. Two bytes of 0x1234 become 0x3412.
    // The result is zero-extended unless the flags ask for sign extension.
    static uint64_t bswap(uint64_t x, int bytes, unsigned flags, TCGType t)
    {
        uint64_t r = 0;
        for (int i = 0; i < bytes; i++) {
            r |= ((x >> (8 * i)) & 0xff) << (8 * (bytes - 1 - i));
        }
        // Shifts the swapped value's top bit up to bit 63 and back down. For two bytes, 0x0080
        // swaps to 0x8000, sh is 48, and the result is 0xffffffffffff8000 before the final mask.
        if (bytes < 8 && (flags & TCG_BSWAP_OS)) {
            int sh = 64 - 8 * bytes;
            r = (uint64_t)((int64_t)(r << sh) >> sh);
        }
        return r & mask(t);
    }

    // Takes len bits from bit ofs up: x = 0xabcd, ofs = 4, len = 8 gives 0xbc. A length of 64
    // needs its own mask because 1ull << 64 is undefined.
    static uint64_t extract(uint64_t x, unsigned ofs, unsigned len)
    {
        return (x >> ofs) & (len == 64 ? ~0ull : (1ull << len) - 1);
    }
    // Pushes the field's top bit to bit 63, then shifts back arithmetically. For x = 0xabcd, ofs =
    // 4, len = 8 the shifts are 52 and 56, and 0xbc comes out as -68. len must be at least 1 and
    // ofs + len at most 64, or a shift count goes out of range.
    static int64_t sextract(uint64_t x, unsigned ofs, unsigned len)
    {
        return (int64_t)(x << (64 - len - ofs)) >> (64 - len);
    }

    // Calls the helper named by a call op. The op's arguments are laid out as outputs, inputs,
    // function pointer, then helper info, which is why both pointers are found at no + ni. The low
    // 64 bits of the result are returned and the high ones go to *hi.
    uint64_t call(const TCGOp *op, uint64_t *hi)
    {
        int no = TCGOP_CALLO(op), ni = TCGOP_CALLI(op);
        void *func = (void *)op->args[no + ni];
        const TCGHelperInfo *info = (const TCGHelperInfo *)op->args[no + ni + 1];
        uint64_t a[TCG_MAX_CALL_IN] = {};
        for (int i = 0; i < ni; i++) {
            a[i] = get(op->args[no + i], op);
        }
        // Rebuild the typed arguments: 128-bit ones from their two pieces.
        unsigned ret = info->typemask & 7;
        std::vector<std::pair<int, unsigned __int128>> args;
        for (int i = 0; i < ni; i++) {
            const TCGCallArgumentLoc &loc = info->in[i];
            // typemask packs a 3-bit type code for each position, with the return type lowest, so
            // argument k sits at bit 3 * (k + 1). Argument 1, for example, is read from bit 6.
            unsigned code = (info->typemask >> (3 * (loc.arg_idx + 1))) & 7;
            // Subindex 0 starts a new argument and any other piece is the upper half of the one
            // just pushed, so the two pieces must come next to each other, low half first.
            if (loc.tmp_subindex == 0) {
                args.push_back({(int)code, a[i]});
            } else {
                args.back().second |= (unsigned __int128)a[i] << 64;
            }
        }
        return invoke(func, ret, args, hi, op);
    }

    // The test helpers take up to seven arguments, each a 64-bit or
    // 128-bit integer; 32-bit values travel in 64-bit slots.
    uint64_t invoke(void *func, unsigned ret, std::vector<std::pair<int, unsigned __int128>> &args,
                    uint64_t *hi, const TCGOp *op)
    {
        typedef unsigned __int128 u128;
        bool any128 = false;
        for (auto &a : args) {
            any128 |= a.first == dh_typecode_i128;
        }
        // Such an argument would take two of the 64-bit slots in the call below, which gives one
        // slot to each argument, so it is refused instead of shifting the ones after it.
        if (any128) {
            fail("128-bit helper arguments are not interpreted", op);
        }
        // The call passes seven integers whatever the helper declares. Slots without an argument
        // stay zero, and a helper with fewer parameters does not look at them.
        uint64_t x[7] = {};
        for (size_t i = 0; i < args.size(); i++) {
            unsigned code = args[i].first;
            uint64_t w = (uint64_t)args[i].second;
            // get returned the value zero-extended, so a signed 32-bit argument has to be widened
            // here: 0xffffffff becomes 64 one bits. Other codes pass unchanged.
            if (code == dh_typecode_s32) {
                w = (uint64_t)(int64_t)(int32_t)w;
            }
            x[i] = w;
        }
        u128 r;
        typedef u128 (*F7)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
        typedef uint64_t (*G7)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t);
        // The function type must match where the result comes back: a 128-bit one uses two
        // registers, a 64-bit one only the first. With the 64-bit type, r's upper half is zero, so
        // *hi is written on both paths.
        if (ret == dh_typecode_i128) {
            r = ((F7)func)(x[0], x[1], x[2], x[3], x[4], x[5], x[6]);
        } else {
            r = ((G7)func)(x[0], x[1], x[2], x[3], x[4], x[5], x[6]);
        }
        *hi = (uint64_t)(r >> 64);
        switch (ret) {
        case dh_typecode_i32:
            return (uint32_t)r;
        case dh_typecode_s32:
            // The result is sign-extended to 64 bits, and set cuts it again if the destination is
            // an I32.
            return (uint64_t)(int64_t)(int32_t)r;
        default:
            return (uint64_t)r;
        }
    }

    // One 128-bit lane of the x86 back end's own vector operations, from
    // the instructions' definitions: interleaves, saturating packs (VECE is
    // the narrow result's size) and the immediate shuffles.
    static void x86_lane(TCGOpcode opc, unsigned vece, unsigned imm, const uint8_t *a,
                         const uint8_t *b, uint8_t *r)
    {
        // Works on one 16-byte lane at a time, since these instructions do not move data across
        // lanes. r must not overlap a or b, because sources are still read after parts of r are
        // written.
        auto sat = [](int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; };
        auto get = [](const uint8_t *p, int size, int i) {
            int64_t v = 0;
            memcpy(&v, p + i * size, size);
            // Elements are always read as signed, which the packs need: both forms take signed
            // wide input and differ only in their bounds.
            return (v << (64 - 8 * size)) >> (64 - 8 * size); // signed
        };
        auto put = [](uint8_t *p, int size, int i, int64_t v) { memcpy(p + i * size, &v, size); };
        int e = 1 << vece;
        switch (opc) {
        case INDEX_op_x86_punpckl_vec:
        case INDEX_op_x86_punpckh_vec: {
            // The high form starts at the first element of the upper half. With 2-byte elements
            // base is 4, and the result is a4, b4, a5, b5, a6, b6, a7, b7.
            int base = opc == INDEX_op_x86_punpckh_vec ? 8 / e : 0;
            for (int i = 0; i < 8 / e; i++) {
                memcpy(r + 2 * i * e, a + (base + i) * e, e);
                memcpy(r + (2 * i + 1) * e, b + (base + i) * e, e);
            }
            break;
        }
        case INDEX_op_x86_packss_vec:
        case INDEX_op_x86_packus_vec: {
            bool us = opc == INDEX_op_x86_packus_vec;
            // For a 1-byte result the signed pack clamps to -128..127 and the unsigned one to
            // 0..255, so an input of -5 becomes 0 and 300 becomes 255 in the unsigned form.
            int64_t lo = us ? 0 : -(int64_t(1) << (8 * e - 1));
            int64_t hi = us ? (int64_t(1) << (8 * e)) - 1 : (int64_t(1) << (8 * e - 1)) - 1;
            int n = 16 / (2 * e);
            for (int i = 0; i < n; i++) {
                // The narrowed elements of a fill the low half of the lane and those of b the high
                // half, n from each. For 1-byte results n is 8.
                put(r, e, i, sat(get(a, 2 * e, i), lo, hi));
                put(r, e, n + i, sat(get(b, 2 * e, i), lo, hi));
            }
            break;
        }
        case INDEX_op_x86_pshufd_vec:
            for (int i = 0; i < 4; i++) {
                // Each 2-bit field of imm picks the source element for one result position, lowest
                // field first. An imm of 0x1b has fields 3, 2, 1, 0 and so reverses the four
                // elements.
                memcpy(r + 4 * i, a + 4 * ((imm >> (2 * i)) & 3), 4);
            }
            break;
        case INDEX_op_x86_pshuflw_vec:
        case INDEX_op_x86_pshufhw_vec: {
            int half = opc == INDEX_op_x86_pshufhw_vec ? 8 : 0;
            // The half that is not shuffled must pass through unchanged, so the whole lane is
            // copied first. The picks then read from a, not r, and so do not see words already
            // replaced.
            memcpy(r, a, 16);
            for (int i = 0; i < 4; i++) {
                memcpy(r + half + 2 * i, a + half + 2 * ((imm >> (2 * i)) & 3), 2);
            }
            break;
        }
        default: // shufps
            for (int i = 0; i < 4; i++) {
                // The two low elements come from a and the two high ones from b, each chosen by
                // its own 2-bit field.
                memcpy(r + 4 * i, (i < 2 ? a : b) + 4 * ((imm >> (2 * i)) & 3), 4);
            }
            break;
        }
    }

    // Handles the element-by-element vector ops, including compares and compare-selects. It cuts
    // each element out of its 64-bit word, keeps an unsigned and a signed view of it, computes z,
    // and puts it back at the same position. An opcode or condition it does not list ends in fail.
    void vec_binary(const TCGOp *op, TCGType type, unsigned vece)
    {
        uint64_t a[4], b[4], r[4] = {}, c3[4] = {}, c4[4] = {};
        getv(op->args[1], a, op);
        getv(op->args[2], b, op);
        if (op->opc == INDEX_op_cmpsel_vec) {
            getv(op->args[3], c3, op);
            getv(op->args[4], c4, op);
        }
        // Number of elements: a V128 with vece 2 has 16 >> 2 = 4 elements of 32 bits.
        int lanes = (8 << (type - TCG_TYPE_V64)) >> vece;
        int bits = 8 << vece;
        for (int i = 0; i < lanes; i++) {
            // Word and bit position of element i. Element 3 of 32 bits starts at bit 96, so w = 1
            // and sh = 32. No element crosses a word, because element sizes divide 64.
            int w = (i * bits) / 64, sh = (i * bits) % 64;
            uint64_t m = bits == 64 ? ~0ull : (1ull << bits) - 1;
            uint64_t x = (a[w] >> sh) & m, y = (b[w] >> sh) & m, z;
            int64_t sx = (int64_t)(x << (64 - bits)) >> (64 - bits);
            int64_t sy = (int64_t)(y << (64 - bits)) >> (64 - bits);
            switch (op->opc) {
            case INDEX_op_add_vec:
                z = x + y;
                break;
            case INDEX_op_sub_vec:
                z = x - y;
                break;
            case INDEX_op_mul_vec:
                z = x * y;
                break;
            case INDEX_op_and_vec:
                z = x & y;
                break;
            case INDEX_op_or_vec:
                z = x | y;
                break;
            case INDEX_op_xor_vec:
                z = x ^ y;
                break;
            case INDEX_op_andc_vec:
                z = x & ~y;
                break;
            case INDEX_op_smin_vec:
                z = sx < sy ? x : y;
                break;
            case INDEX_op_smax_vec:
                z = sx > sy ? x : y;
                break;
            case INDEX_op_umin_vec:
                z = x < y ? x : y;
                break;
            case INDEX_op_umax_vec:
                z = x > y ? x : y;
                break;
            case INDEX_op_ssadd_vec:
            case INDEX_op_sssub_vec: {
                // Bounds of the signed element. For 8 bits they are -128 and 127, so 100 + 100 =
                // 200 is clamped to 127.
                int64_t lo = -(int64_t)(1ull << (bits - 1)), hi = (int64_t)(1ull << (bits - 1)) - 1;
                int64_t r = op->opc == INDEX_op_ssadd_vec ? sx + sy : sx - sy;
                z = (uint64_t)(r < lo ? lo : r > hi ? hi : r);
                break;
            }
            case INDEX_op_shlv_vec:
                // A count of the element width or more gives zero. The test is also needed because
                // C++ leaves a shift by 64 or more undefined.
                z = y < (uint64_t)bits ? x << y : 0;
                break;
            case INDEX_op_shrv_vec:
                z = y < (uint64_t)bits ? x >> y : 0;
                break;
            case INDEX_op_sarv_vec:
                // Too large a count is limited to bits - 1, which fills the element with copies of
                // its sign bit.
                z = (uint64_t)(sx >> (y < (uint64_t)bits ? y : bits - 1));
                break;
            case INDEX_op_rotlv_vec:
            case INDEX_op_rotrv_vec: {
                unsigned c = y % bits;
                if (op->opc == INDEX_op_rotrv_vec) {
                    // A right rotation by c becomes a left one by bits - c, so 3 in an 8-bit
                    // element becomes 5. The second modulo keeps a count of 0 at 0 rather than
                    // turning it into bits.
                    c = (bits - c) % bits;
                }
                // A count of 0 is handled apart, since x >> bits would be undefined for 64-bit
                // elements. Bits pushed above the element are cut when z is masked into r.
                z = c ? (x << c) | (x >> (bits - c)) : x;
                break;
            }
            case INDEX_op_usadd_vec:
                // For 8-bit elements 200 + 100 = 300 exceeds m = 255, so the result stays at 255.
                z = x + y > m ? m : x + y;
                break;
            case INDEX_op_ussub_vec:
                z = x < y ? 0 : x - y;
                break;
            case INDEX_op_cmpsel_vec:
            case INDEX_op_cmp_vec: {
                // The condition follows the inputs: after two of them for a plain compare, after
                // four for a compare-select.
                TCGCond c = (TCGCond)op->args[op->opc == INDEX_op_cmp_vec ? 3 : 5];
                bool t;
                switch (c) {
                case TCG_COND_EQ:
                    t = x == y;
                    break;
                case TCG_COND_NE:
                    t = x != y;
                    break;
                case TCG_COND_TSTEQ:
                    t = (x & y) == 0;
                    break;
                case TCG_COND_TSTNE:
                    t = (x & y) != 0;
                    break;
                case TCG_COND_LT:
                    t = sx < sy;
                    break;
                case TCG_COND_GE:
                    t = sx >= sy;
                    break;
                case TCG_COND_GT:
                    t = sx > sy;
                    break;
                case TCG_COND_LE:
                    t = sx <= sy;
                    break;
                case TCG_COND_LTU:
                    t = x < y;
                    break;
                case TCG_COND_GEU:
                    t = x >= y;
                    break;
                case TCG_COND_GTU:
                    t = x > y;
                    break;
                case TCG_COND_LEU:
                    t = x <= y;
                    break;
                default:
                    fail("vector condition", op);
                }
                if (op->opc == INDEX_op_cmp_vec) {
                    // A true compare sets each bit of the element, so the result can serve as a
                    // mask for the bitwise ops.
                    z = t ? m : 0;
                } else {
                    z = ((t ? c3[w] : c4[w]) >> sh) & m;
                }
                break;
            }
            default:
                fail("vector op not interpreted", op);
            }
            // r starts at zero and each element is ORed into its own bits. The mask is what makes
            // add, sub and mul wrap at the element width and stops a carry from spilling into the
            // next element.
            r[w] |= (z & m) << sh;
        }
        setv(op->args[0], r, type);
    }

    // Executes ops from the first one until exit_tb, whose constant argument is the return value.
    // The successor is picked before an op runs, and a taken branch replaces it. Leaving through
    // exit_tb is the only normal way out.
    uintptr_t run()
    {
        TCGOp *op = ZTAILQ_FIRST(&s->ops);
        while (op) {
            TCGOp *next = ZTAILQ_NEXT(op, link);
            TCGType t = (TCGType)TCGOP_TYPE(op);
            const TCGArg *A = op->args;
            uint64_t x, y, m = mask(t);
            int W = width(t);

            // in and out cut operands and results to the op's width, so the arithmetic below can
            // be done in 64 bits and still wrap correctly for I32: 0xffffffff + 1 is stored as 0.
            auto in = [&](int i) { return get(A[i], op) & m; };
            auto out = [&](uint64_t val) { set(A[0], val & m, op); };

            switch (op->opc) {
            case INDEX_op_insn_start:
            case INDEX_op_mb:
            case INDEX_op_discard:
            case INDEX_op_set_label:
                break;
            case INDEX_op_br:
                // Execution goes on at the set_label op itself, which does nothing and falls into
                // the op after it.
                next = label_op(arg_label(A[0]), op);
                break;
            case INDEX_op_brcond:
                if (cond((TCGCond)A[2], get(A[0], op), get(A[1], op), t)) {
                    next = label_op(arg_label(A[3]), op);
                }
                break;
            case INDEX_op_exit_tb:
                return A[0];
            case INDEX_op_goto_tb:
                // Unchained: falls through to the block's exit.
                break;
            case INDEX_op_mov:
                out(in(1));
                break;
            case INDEX_op_add:
                out(in(1) + in(2));
                break;
            case INDEX_op_sub:
                out(in(1) - in(2));
                break;
            case INDEX_op_mul:
                out(in(1) * in(2));
                break;
            case INDEX_op_and:
                out(in(1) & in(2));
                break;
            case INDEX_op_or:
                out(in(1) | in(2));
                break;
            case INDEX_op_xor:
                out(in(1) ^ in(2));
                break;
            case INDEX_op_andc:
                out(in(1) & ~in(2));
                break;
            case INDEX_op_orc:
                out(in(1) | ~in(2));
                break;
            case INDEX_op_eqv:
                out(~(in(1) ^ in(2)));
                break;
            case INDEX_op_nand:
                out(~(in(1) & in(2)));
                break;
            case INDEX_op_nor:
                out(~(in(1) | in(2)));
                break;
            case INDEX_op_not:
                out(~in(1));
                break;
            case INDEX_op_neg:
                out(-in(1));
                break;
            case INDEX_op_shl:
                // The count is taken modulo the width, so an I32 shift by 33 moves one bit. The
                // rotates do the same.
                out(in(1) << (in(2) % W));
                break;
            case INDEX_op_shr:
                out(in(1) >> (in(2) % W));
                break;
            case INDEX_op_sar:
                out((uint64_t)(sext(in(1), t) >> (in(2) % W)));
                break;
            case INDEX_op_rotl:
                y = in(2) % W;
                // A count of 0 returns the input unchanged, because the other expression would
                // shift by the full width, which is undefined for 64 bits.
                out(y ? (in(1) << y) | (in(1) >> (W - y)) : in(1));
                break;
            case INDEX_op_rotr:
                y = in(2) % W;
                out(y ? (in(1) >> y) | (in(1) << (W - y)) : in(1));
                break;
            case INDEX_op_clz:
                x = in(1);
                // A zero input yields the second operand, and the builtins are undefined for zero
                // anyway. I32 needs the 32-bit builtin: the 64-bit one would also count the 32
                // zero bits above the value. ctz and ctpop have no such problem.
                out(x ? (t == TCG_TYPE_I32 ? __builtin_clz(x) : __builtin_clzll(x)) : in(2));
                break;
            case INDEX_op_ctz:
                x = in(1);
                out(x ? __builtin_ctzll(x) : in(2));
                break;
            case INDEX_op_ctpop:
                out(__builtin_popcountll(in(1)));
                break;
            case INDEX_op_smin:
                out(sext(in(1), t) < sext(in(2), t) ? in(1) : in(2));
                break;
            case INDEX_op_smax:
                out(sext(in(1), t) > sext(in(2), t) ? in(1) : in(2));
                break;
            case INDEX_op_umin:
                out(in(1) < in(2) ? in(1) : in(2));
                break;
            case INDEX_op_umax:
                out(in(1) > in(2) ? in(1) : in(2));
                break;
            case INDEX_op_mulu2:
            // The low half goes to the first output and the high half to the second. For I32,
            // 0xffffffff * 2 = 0x1fffffffe gives 0xfffffffe and 1 unsigned. Signed it is -1 * 2 =
            // -2, so the high half is 0xffffffff. The product is complete before either output is
            // written, so an output may reuse an input.
            case INDEX_op_muls2: {
                unsigned __int128 p;
                if (op->opc == INDEX_op_mulu2) {
                    p = (unsigned __int128)in(2) * in(3);
                } else {
                    p = (unsigned __int128)((__int128)sext(in(2), t) * sext(in(3), t));
                }
                set(A[0], (uint64_t)p & m, op);
                set(A[1], (uint64_t)(p >> W) & m, op);
                break;
            }
            case INDEX_op_muluh:
                out((uint64_t)(((unsigned __int128)in(1) * in(2)) >> W));
                break;
            case INDEX_op_mulsh:
                out((uint64_t)(((__int128)sext(in(1), t) * sext(in(2), t)) >> W));
                break;
            case INDEX_op_divu2:
            case INDEX_op_divs2: {
                // The dividend is twice the op's width: input 2 is its low half and input 3 its
                // high half. Quotient and remainder go to outputs 0 and 1. The dividend and
                // divisor are copied before the first write, so outputs may share temporaries with
                // them.
                unsigned __int128 n = ((unsigned __int128)in(3) << W) | in(2);
                uint64_t d = in(4);
                if (d == 0) {
                    fail("division by zero", op);
                }
                if (op->opc == INDEX_op_divu2) {
                    unsigned __int128 q = n / d;
                    // The quotient must fit the op's width. For I32, high 1 and low 0 divided by 1
                    // would give 0x100000000, which fails here, as the x86 instruction would trap.
                    if (q >> W) {
                        fail("quotient overflow", op);
                    }
                    set(A[0], (uint64_t)q, op);
                    set(A[1], (uint64_t)(n % d), op);
                } else {
                    // For I32 the dividend's sign is bit 63, so it must pass through int64_t
                    // before widening. A high half of 0xffffffff with a low half of 0xfffffff9 is
                    // -7, and dividing by 2 gives quotient -3 and remainder -1, rounding towards
                    // zero.
                    __int128 sn = W == 64 ? (__int128)n : (__int128)(int64_t)(uint64_t)n;
                    __int128 sd = sext(d, t);
                    __int128 q = sn / sd;
                    // Narrowing the signed quotient to the op's width and widening it again must
                    // give the same number, otherwise it does not fit.
                    if (q != (W == 64 ? (__int128)(int64_t)q : (__int128)(int32_t)q)) {
                        fail("quotient overflow", op);
                    }
                    set(A[0], (uint64_t)q & m, op);
                    set(A[1], (uint64_t)(sn % sd) & m, op);
                }
                break;
            }
            case INDEX_op_bswap16:
                out(bswap(in(1), 2, A[2], t));
                break;
            case INDEX_op_bswap32:
                out(bswap(in(1), 4, A[2], t));
                break;
            case INDEX_op_bswap64:
                out(bswap(in(1), 8, 0, t));
                break;
            case INDEX_op_extract:
                out(extract(in(1), A[2], A[3]));
                break;
            case INDEX_op_sextract:
                out((uint64_t)sextract(in(1), A[2], A[3]));
                break;
            case INDEX_op_deposit: {
                unsigned ofs = A[3], len = A[4];
                // fm covers the field being replaced. With ofs = 8 and len = 8 it is 0xff00, so
                // putting 0xab into 0x12345678 gives 0x1234ab78. As in extract, a length of 64
                // needs its own mask.
                uint64_t fm = (len == 64 ? ~0ull : ((1ull << len) - 1)) << ofs;
                out((in(1) & ~fm) | ((in(2) << ofs) & fm));
                break;
            }
            case INDEX_op_extract2: {
                unsigned c = A[3];
                // Takes one word from the pair in(2):in(1), starting at bit c. For I32 with c = 8,
                // 0x11223344 and 0x55667788 give 0x88112233. A zero c is split off to avoid a
                // shift by the full width.
                out(c ? (in(1) >> c) | (in(2) << (W - c)) : in(1));
                break;
            }
            case INDEX_op_lea:
                // Base plus scaled index plus displacement. The displacement is sign-extended, so
                // negative ones work, and the sum wraps at the op's width.
                out(in(1) + (in(2) << A[3]) + (uint64_t)(int64_t)(intptr_t)A[4]);
                break;
            case INDEX_op_setcond:
                out(cond((TCGCond)A[3], in(1), in(2), t));
                break;
            case INDEX_op_negsetcond:
                out(cond((TCGCond)A[3], in(1), in(2), t) ? ~0ull : 0);
                break;
            case INDEX_op_movcond:
                out(cond((TCGCond)A[5], in(1), in(2), t) ? in(3) : in(4));
                break;
            // The conversions call set directly instead of out, because input and output differ in
            // width and the mask of the op's type should not decide how much is kept.
            case INDEX_op_ext_i32_i64:
                set(A[0], (uint64_t)(int64_t)(int32_t)get(A[1], op), op);
                break;
            case INDEX_op_extu_i32_i64:
                set(A[0], (uint32_t)get(A[1], op), op);
                break;
            case INDEX_op_extrl_i64_i32:
                set(A[0], (uint32_t)get(A[1], op), op);
                break;
            case INDEX_op_extrh_i64_i32:
                set(A[0], get(A[1], op) >> 32, op);
                break;

            case INDEX_op_addco:
            case INDEX_op_addcio:
            case INDEX_op_addc1o:
            case INDEX_op_addci: {
                // Four ops share this code and differ in carry use. addco starts a chain with 0
                // and addc1o with 1, while addcio and addci take the bit left by the op before.
                // Only addci leaves that bit as it was.
                unsigned ci = op->opc == INDEX_op_addco    ? 0
                              : op->opc == INDEX_op_addc1o ? 1
                                                           : carry;
                // Adding in 128 bits keeps the carry-out visible at bit W even for 64-bit
                // operands. For I32, 0xffffffff + 1 gives 0x100000000: bit 32 becomes the carry
                // and the result is 0.
                unsigned __int128 r = (unsigned __int128)in(1) + in(2) + ci;
                if (op->opc != INDEX_op_addci) {
                    carry = (r >> W) & 1;
                }
                out((uint64_t)r);
                break;
            }
            case INDEX_op_subbo:
            case INDEX_op_subbio:
            case INDEX_op_subb1o:
            case INDEX_op_subbi: {
                unsigned bi = op->opc == INDEX_op_subbo    ? 0
                              : op->opc == INDEX_op_subb1o ? 1
                                                           : carry;
                uint64_t a = in(1), b = in(2);
                // The comparison is made in 128 bits because b + bi can overflow 64. With b all
                // ones and bi = 1 the sum must count as 2^64, so that a borrow is seen for any a,
                // not as 0.
                bool bo = (unsigned __int128)a < (unsigned __int128)b + bi;
                if (op->opc != INDEX_op_subbi) {
                    carry = bo;
                }
                out(a - b - bi);
                break;
            }

            case INDEX_op_ld8u:
                load(op, 1, false);
                break;
            case INDEX_op_ld8s:
                load(op, 1, true);
                break;
            case INDEX_op_ld16u:
                load(op, 2, false);
                break;
            case INDEX_op_ld16s:
                load(op, 2, true);
                break;
            case INDEX_op_ld32u:
                load(op, 4, false);
                break;
            case INDEX_op_ld32s:
                load(op, 4, true);
                break;
            case INDEX_op_ld:
                load(op, t == TCG_TYPE_I32 ? 4 : 8, false);
                break;
            case INDEX_op_st8:
                store(op, 1);
                break;
            case INDEX_op_st16:
                store(op, 2);
                break;
            case INDEX_op_st32:
                store(op, 4);
                break;
            case INDEX_op_st:
                store(op, t == TCG_TYPE_I32 ? 4 : 8);
                break;

            case INDEX_op_zuvo_ld: {
                if (!mem) {
                    fail("guest load without guest memory", op);
                }
                MemOpIdx oi = A[2];
                MemOp mo = get_memop(oi);
                x = mem->load(get(A[1], op), oi);
                // The callback's value is sign-extended from the access size. A 2-byte load shifts
                // by 48, and out then cuts the result to the op's width.
                if (mo & MO_SIGN) {
                    int sh = 64 - (8 << (mo & MO_SIZE));
                    x = (uint64_t)((int64_t)(x << sh) >> sh);
                }
                out(x);
                break;
            }
            case INDEX_op_zuvo_st:
                if (!mem) {
                    fail("guest store without guest memory", op);
                }
                mem->store(get(A[1], op), get(A[0], op), A[2]);
                break;

            case INDEX_op_zuvo_ld_vec:
            case INDEX_op_zuvo_st_vec: {
                if (!mem) {
                    fail("guest vector access without guest memory", op);
                }
                // The halves are built as plain little-endian 8-byte accesses, so another size or
                // a byte-swapped order could not be expressed and is refused.
                if ((get_memop(A[2]) & (MO_SIZE | MO_BSWAP)) != MO_128) {
                    fail("guest vector access other than 16 little-endian bytes", op);
                }
                uint64_t addr[2];
                MemOpIdx half[2];
                vec_halves(get(A[1], op), A[2], addr, half);
                uint64_t r[4] = {};
                if (op->opc == INDEX_op_zuvo_ld_vec) {
                    // The first half must go first, as it alone carries the alignment demand. An
                    // access that fails it is thus met before the second half is touched. The
                    // stores below keep the same order.
                    r[0] = mem->load(addr[0], half[0]);
                    r[1] = mem->load(addr[1], half[1]);
                    setv(A[0], r, t);
                } else {
                    getv(A[0], r, op);
                    mem->store(addr[0], r[0], half[0]);
                    mem->store(addr[1], r[1], half[1]);
                }
                break;
            }

            case INDEX_op_call: {
                uint64_t hi;
                uint64_t r = call(op, &hi);
                int no = TCGOP_CALLO(op);
                // A helper may have no output, one, or two. Two are the low and high halves of a
                // 128-bit result.
                if (no >= 1) {
                    set(A[0], r, op);
                }
                if (no == 2) {
                    set(A[1], hi, op);
                }
                break;
            }

            case INDEX_op_dup_vec: {
                uint64_t r[4];
                // dup_const repeats the low element across 64 bits, so a byte 0x7f becomes
                // 0x7f7f7f7f7f7f7f7f. All four words are filled and setv keeps those the type has.
                uint64_t e = dup_const(TCGOP_VECE(op), get(A[1], op));
                for (auto &w : r) {
                    w = e;
                }
                setv(A[0], r, t);
                break;
            }
            case INDEX_op_mov_vec: {
                uint64_t r[4];
                getv(A[1], r, op);
                setv(A[0], r, t);
                break;
            }
            case INDEX_op_ld_vec: {
                uint64_t r[4] = {};
                memcpy(r, (uint8_t *)(uintptr_t)get(A[1], op) + (intptr_t)A[2],
                       8 << (t - TCG_TYPE_V64));
                setv(A[0], r, t);
                break;
            }
            case INDEX_op_st_vec: {
                uint64_t r[4];
                getv(A[0], r, op);
                // Writes exactly the vector's width, so memory past a 64-bit or 128-bit vector is
                // left alone.
                memcpy((uint8_t *)(uintptr_t)get(A[1], op) + (intptr_t)A[2], r,
                       8 << (t - TCG_TYPE_V64));
                break;
            }
            case INDEX_op_not_vec:
            case INDEX_op_orc_vec:
            case INDEX_op_eqv_vec:
            case INDEX_op_nand_vec:
            case INDEX_op_nor_vec:
            case INDEX_op_bitsel_vec: {
                // Bitwise: the element size does not matter.
                uint64_t a[4], b[4] = {}, c[4] = {}, r[4] = {};
                getv(A[1], a, op);
                if (op->opc != INDEX_op_not_vec) {
                    getv(A[2], b, op);
                }
                if (op->opc == INDEX_op_bitsel_vec) {
                    getv(A[3], c, op);
                }
                // All four words are computed even for narrow vectors. Inverting the zero words
                // above the width yields ones there, which setv drops.
                for (int w = 0; w < 4; w++) {
                    switch (op->opc) {
                    case INDEX_op_not_vec:
                        r[w] = ~a[w];
                        break;
                    case INDEX_op_orc_vec:
                        r[w] = a[w] | ~b[w];
                        break;
                    case INDEX_op_eqv_vec:
                        r[w] = ~(a[w] ^ b[w]);
                        break;
                    case INDEX_op_nand_vec:
                        r[w] = ~(a[w] & b[w]);
                        break;
                    case INDEX_op_nor_vec:
                        r[w] = ~(a[w] | b[w]);
                        break;
                    default:
                        // bitsel takes each bit from b where a has a 1 and from c where it has a
                        // 0.
                        r[w] = (a[w] & b[w]) | (~a[w] & c[w]);
                        break;
                    }
                }
                setv(A[0], r, t);
                break;
            }
            case INDEX_op_dupm_vec: {
                uint64_t r[4], e = 0;
                // Only one element is read from memory. e must start at zero because the copy
                // fills just its low bytes.
                memcpy(&e, (uint8_t *)(uintptr_t)get(A[1], op) + (intptr_t)A[2],
                       1 << TCGOP_VECE(op));
                e = dup_const(TCGOP_VECE(op), e);
                for (auto &w : r) {
                    w = e;
                }
                setv(A[0], r, t);
                break;
            }
            case INDEX_op_abs_vec:
            case INDEX_op_rotli_vec:
            case INDEX_op_shli_vec:
            case INDEX_op_shri_vec:
            case INDEX_op_sari_vec:
            case INDEX_op_rotls_vec:
            case INDEX_op_shls_vec:
            case INDEX_op_shrs_vec:
            case INDEX_op_sars_vec: {
                uint64_t a[4], r[4] = {};
                getv(A[1], a, op);
                unsigned vece = TCGOP_VECE(op), bits = 8 << vece;
                // The scalar-count forms take the count from a 32-bit value,
                // below the element width.
                bool scalar = op->opc == INDEX_op_rotls_vec || op->opc == INDEX_op_shls_vec ||
                              op->opc == INDEX_op_shrs_vec || op->opc == INDEX_op_sars_vec;
                // abs has no count, so it takes 0, which passes the range check below. For
                // immediate forms the argument is the count itself, for scalar forms it names a
                // temporary to read.
                unsigned c = op->opc == INDEX_op_abs_vec ? 0
                             : scalar                    ? (unsigned)get(A[2], op)
                                                         : A[2];
                if (c >= bits) {
                    fail("vector shift count of the element width or more", op);
                }
                int lanes = (8 << (t - TCG_TYPE_V64)) >> vece;
                uint64_t em = bits == 64 ? ~0ull : (1ull << bits) - 1;
                for (int i = 0; i < lanes; i++) {
                    int w = (i * bits) / 64, sh = (i * bits) % 64;
                    uint64_t e = (a[w] >> sh) & em, z;
                    int64_t se = (int64_t)(e << (64 - bits)) >> (64 - bits);
                    if (op->opc == INDEX_op_abs_vec) {
                        // Negating as unsigned avoids signed overflow. The most negative element
                        // has no positive counterpart and stays as it is: an 8-bit 0x80 gives 128,
                        // which is 0x80 again.
                        z = se < 0 ? -(uint64_t)se : e;
                    } else if (op->opc == INDEX_op_rotli_vec || op->opc == INDEX_op_rotls_vec) {
                        z = c ? (e << c) | (e >> (bits - c)) : e;
                    } else {
                        bool left = op->opc == INDEX_op_shli_vec || op->opc == INDEX_op_shls_vec;
                        bool right = op->opc == INDEX_op_shri_vec || op->opc == INDEX_op_shrs_vec;
                        // The two logical shifts use the unsigned element, the arithmetic one the
                        // sign-extended copy, so that sign bits move in from the top.
                        z = left ? e << c : right ? e >> c : (uint64_t)(se >> c);
                    }
                    r[w] |= (z & em) << sh;
                }
                setv(A[0], r, t);
                break;
            }
            case INDEX_op_x86_punpckl_vec:
            case INDEX_op_x86_punpckh_vec:
            case INDEX_op_x86_packss_vec:
            case INDEX_op_x86_packus_vec:
            case INDEX_op_x86_pshufd_vec:
            case INDEX_op_x86_pshuflw_vec:
            case INDEX_op_x86_pshufhw_vec:
            case INDEX_op_x86_shufps_vec: {
                uint64_t a[4] = {}, b[4] = {}, r[4] = {};
                getv(A[1], a, op);
                bool one_source = op->opc == INDEX_op_x86_pshufd_vec ||
                                  op->opc == INDEX_op_x86_pshuflw_vec ||
                                  op->opc == INDEX_op_x86_pshufhw_vec;
                if (!one_source) {
                    getv(A[2], b, op);
                }
                // A 64-bit vector: the low 8 bytes of the 128-bit operation,
                // with a pattern in the undefined high half.
                if (t == TCG_TYPE_V64) {
                    a[1] = 0x5a5a5a5a5a5a5a5aull;
                    b[1] = 0xa5a5a5a5a5a5a5a5ull;
                }
                // The immediate follows the vector inputs, so its place depends on whether the op
                // has one or two. The interleaves and packs have none.
                unsigned imm = one_source                           ? unsigned(A[2])
                               : op->opc == INDEX_op_x86_shufps_vec ? unsigned(A[3])
                                                                    : 0;
                // For V64 the division gives 0, and max turns that into one lane. V256 gives two,
                // each working on its own 16 bytes with the same immediate.
                for (int lane = 0; lane < std::max(1, (8 << (t - TCG_TYPE_V64)) / 16); lane++) {
                    x86_lane(TCGOpcode(op->opc), TCGOP_VECE(op), imm,
                             (const uint8_t *)a + 16 * lane, (const uint8_t *)b + 16 * lane,
                             (uint8_t *)r + 16 * lane);
                }
                setv(A[0], r, t);
                break;
            }
            // The float arithmetic: its helper, the authority its host path
            // must equal (the engine rows test that path).
            case INDEX_op_x86_fpop_vec: {
                // The op carries a pointer to its description as a constant argument. Its outputs
                // are a vector and a 32-bit value, and both are written on each path below.
                const TCGX86FpOp *f = (const TCGX86FpOp *)A[4];
                uint64_t a[8] = {}, b[8] = {}, r[8] = {};
                if (x86_fpop_watch_end(f)) {
                    // The helpers record their own flags.
                    setv(A[0], r, TCG_TYPE_V128);
                    set(A[1], 0, op);
                    break;
                }
                getv(A[2], a, op);
                getv(A[3], b, op);
                // A helper of this kind gives no vector. It leaves its flags in env, so they can
                // be read only after the call, and the vector output is set to zero.
                if (x86_fpop_writes_eflags(f)) {
                    reinterpret_cast<void (*)(void *, void *, void *)>(
                        reinterpret_cast<void (*)()>(f->helper))(env, a, b);
                    uint32_t flags;
                    memcpy(&flags, reinterpret_cast<const char *>(env) + f->eflags_ofs, 4);
                    setv(A[0], r, TCG_TYPE_V128);
                    set(A[1], flags, op);
                    break;
                }
                // A one-source helper takes three parameters instead of four, so its pointer is
                // cast to that type before the call. Its source is the op's second vector input,
                // b.
                if (x86_fpop_one_source(f)) {
                    reinterpret_cast<void (*)(void *, void *, void *)>(
                        reinterpret_cast<void (*)()>(f->helper))(env, r, b);
                } else {
                    f->helper(env, r, a, b);
                }
                // The second output repeats the low 32 bits of the result when the op asks for
                // lane 0, and is 0 otherwise. The op's VECE field serves here as a set of flags,
                // not as an element size.
                setv(A[0], r, TCG_TYPE_V128);
                set(A[1], (TCGOP_VECE(op) & X86_FP_LANE0) ? uint32_t(r[0]) : 0, op);
                break;
            }
            case INDEX_op_x86_intop_vec: {
                // A 64-bit vector's high half is undefined: a pattern there
                // shows an op that reads it.
                uint64_t a[4], b[4], r[4] = {};
                getv(A[1], a, op);
                getv(A[2], b, op);
                if (t == TCG_TYPE_V64) {
                    a[1] = 0x5a5a5a5a5a5a5a5aull;
                    b[1] = 0xa5a5a5a5a5a5a5a5ull;
                }
                // 256 bits: each lane on its own, the shifts by a register
                // with the low lane's count.
                unsigned which = unsigned(A[3]);
                bool count = (which >= 0xd1 && which <= 0xd3) || which == 0xe1 || which == 0xe2 ||
                             (which >= 0xf1 && which <= 0xf3);
                // The 64-bit and 128-bit forms run one 16-byte operation. For 64 bits, setv then
                // keeps the low 8 bytes.
                for (int lane = 0; lane < (t == TCG_TYPE_V256 ? 2 : 1); lane++) {
                    tcg_interp_intop(which, (const uint8_t *)a + 16 * lane,
                                     (const uint8_t *)b + (count ? 0 : 16 * lane),
                                     (uint8_t *)r + 16 * lane);
                }
                setv(A[0], r, t);
                break;
            }
            default:
                // Host units are asked for first, because one that also carries the vector flag
                // would otherwise go to vec_binary, which does not know it.
                if (tcg_interp_is_host_unit(TCGOpcode(op->opc))) {
                    host_unit(op);
                    break;
                }
                if (tcg_op_defs[op->opc].flags & TCG_OPF_VECTOR) {
                    vec_binary(op, t, TCGOP_VECE(op));
                    break;
                }
                fail("op not interpreted", op);
            }
            op = next;
        }
        // A block must leave through exit_tb. Reaching the end of the list means there is no
        // return value to give, so the run stops.
        fprintf(stderr, "tcg interpreter: the block ran off its end\n");
        abort();
    }

    // The host-unit ops: vector inputs, then PCMPESTRI's two lengths, then
    // the immediate; a vector result, or PCMPxSTRI's index and flags.
    void host_unit(const TCGOp *op)
    {
        // The op's definition tells where its operands are: outputs first, then inputs, then
        // constants. One routine can therefore serve ops with different operand counts.
        const TCGOpDef &def = tcg_op_defs[op->opc];
        const TCGArg *A = op->args;
        HostUnitArgs in{};
        uint8_t *vin[3] = {in.a, in.b, in.c};
        bool lengths =
            op->opc == INDEX_op_x86_pcmpestri_vec || op->opc == INDEX_op_x86_pcmpestri_index_vec;
        // The two length inputs are integers and must not be read as vectors. In the other ops
        // each input is a vector, and vin has room for three.
        int nvec = lengths ? 2 : def.nb_iargs;
        for (int k = 0; k < nvec; k++) {
            uint64_t w[4];
            getv(A[def.nb_oargs + k], w, op);
            memcpy(vin[k], w, 16);
        }
        if (lengths) {
            in.eax = uint32_t(get(A[def.nb_oargs + 2], op));
            in.edx = uint32_t(get(A[def.nb_oargs + 3], op));
        }
        if (def.nb_cargs) {
            in.imm = unsigned(A[def.nb_oargs + def.nb_iargs]);
        }
        HostUnitResult out = tcg_interp_host_unit(TCGOpcode(op->opc), in);
        // The outputs tell the result forms apart. Two mean index and flags, the index ops write
        // only the index, and the remaining ops fall through to the 16-byte vector result.
        if (def.nb_oargs == 2) {
            set(A[0], out.ecx, op);
            set(A[1], out.flags, op);
            return;
        }
        if (op->opc == INDEX_op_x86_pcmpistri_index_vec ||
            op->opc == INDEX_op_x86_pcmpestri_index_vec) {
            set(A[0], out.ecx, op);
            return;
        }
        uint64_t r[4] = {};
        memcpy(r, out.r, 16);
        setv(A[0], r, TCG_TYPE_V128);
    }

    // Finds the set_label op of label l by scanning the whole list from its start, so branches
    // work both forwards and backwards. The cost is one scan for each branch taken.
    TCGOp *label_op(TCGLabel *l, const TCGOp *from)
    {
        TCGOp *op;
        ZTAILQ_FOREACH(op, &s->ops, link)
        {
            if (op->opc == INDEX_op_set_label && arg_label(op->args[0]) == l) {
                return op;
            }
        }
        fail("branch to a label that is not in the block", from);
    }

    // Reads host memory at a base temporary plus a constant signed offset. x starts at zero and
    // the copy fills its low bytes, which gives zero extension. With sign set, a byte 0x80 is
    // shifted by 56 both ways and becomes 0xffffffffffffff80.
    void load(const TCGOp *op, int size, bool sign)
    {
        uint8_t *p = (uint8_t *)(uintptr_t)get(op->args[1], op) + (intptr_t)op->args[2];
        uint64_t x = 0;
        memcpy(&x, p, size);
        if (sign && size < 8) {
            int sh = 64 - 8 * size;
            x = (uint64_t)((int64_t)(x << sh) >> sh);
        }
        set(op->args[0], x, op);
    }

    // The value stored is argument 0, which is an input here, not an output as in load. Only its
    // low size bytes are written.
    void store(const TCGOp *op, int size)
    {
        uint8_t *p = (uint8_t *)(uintptr_t)get(op->args[1], op) + (intptr_t)op->args[2];
        uint64_t x = get(op->args[0], op);
        memcpy(p, &x, size);
    }
};

} // namespace

// Runs one block against env, which it changes in place, and returns the argument of the exit_tb
// it reached. mem may be null as long as the block makes no guest memory access.
uintptr_t tcg_interp_run(TCGContext *s, void *env, const TcgInterpMemory *mem)
{
    // The object holds a 32-byte slot for each possible temporary, so it is put on the heap and
    // not on the stack. A new one for each run means that no temporary or carry survives from an
    // earlier block.
    auto *in = new Interp{.s = s, .env = (uint8_t *)env, .mem = mem};
    uintptr_t r = in->run();
    delete in;
    return r;
}
