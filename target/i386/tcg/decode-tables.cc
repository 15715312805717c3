// The x86 opcode tables as constant data, and the special decoders that
// choose an entry by mandatory prefix, ModRM byte or CPU feature.  Rows
// not listed are undefined opcodes and decode as #UD.
#include <array>

#include "target/i386/tcg/emit.h"
#include "target/i386/tcg/translate.h"

namespace
{

// Operand notation: kind letter and size code, as in the opcode maps.
#define O(k, s) X86_TYPE_##k, X86_SIZE_##s
// Expands to two arguments, a type and a size, just as O does, so an absent operand still fills
// its slot. E(CMP, NONE_, O(E, b), O(G, b)) leaves op0 empty and puts E in op1 and G in op2.
// Dropping NONE_ would shift each later operand down by one slot.
#define NONE_ X86_TYPE_None, X86_SIZE_None
// The name is used twice, pasted onto gen_ and turned into a string, so generator and printed name
// stay in step. E(DAA) becomes x86_op(gen_DAA, "DAA"); __VA_OPT__ drops the comma when no operands
// follow. The operands then come in pairs of type and size, in the order op0, op1, op2, immediate
// where an instruction has that many.
#define E(name, ...) x86_op(gen_##name, #name __VA_OPT__(, ) __VA_ARGS__)
// An entry that holds a decoder instead of a generator. Operands and attributes given here reach
// the decoder in *entry. A decoder built on set_gen keeps them and fills in gen and name, while
// one that assigns *entry replaces them all, so the operands written beside such a decoder have no
// effect on the final entry.
#define D(dec, ...) x86_dec(dec __VA_OPT__(, ) __VA_ARGS__)

constexpr X86InsnSpecial HasLock = X86_SPECIAL_HasLock;
constexpr X86InsnSpecial Locked = X86_SPECIAL_Locked;
constexpr X86InsnSpecial BitTest = X86_SPECIAL_BitTest;
constexpr X86InsnSpecial NoLoadEA = X86_SPECIAL_NoLoadEA;
constexpr X86InsnSpecial MMX = X86_SPECIAL_MMX;
constexpr X86OpExt Sgn = X86_EXT_Signed;
constexpr X86OpExt Uns = X86_EXT_Unsigned;
// Masks of accepted mandatory prefixes for pfx(). P_N66 fits rows where 66 picks another form of
// the same operation, such as MMX against XMM or single against double. P_ALL4 fits rows where F3
// and F2 add the two scalar forms.
constexpr uint16_t P_N66 = P_00 | P_66;
constexpr uint16_t P_ALL4 = P_00 | P_66 | P_F3 | P_F2;

using Table256 = std::array<X86OpEntry, 256>;

} // namespace

// ---- Special decoders, first declared so the tables can name them --------

static void decode_63(DisasContext *, CPUX86State *, X86OpEntry *, uint8_t *);
// These decoders share one signature because the table entries store them as function pointers.
// The last parameter points at the current opcode byte, which lets one decoder serve several
// opcodes, as decode_group3 does for F6 and F7.
static void decode_90(DisasContext *, CPUX86State *, X86OpEntry *, uint8_t *);
static void decode_group1(DisasContext *, CPUX86State *, X86OpEntry *, uint8_t *);
static void decode_group1A(DisasContext *, CPUX86State *, X86OpEntry *, uint8_t *);
static void decode_group2(DisasContext *, CPUX86State *, X86OpEntry *, uint8_t *);
static void decode_group3(DisasContext *, CPUX86State *, X86OpEntry *, uint8_t *);
static void decode_group4_5(DisasContext *, CPUX86State *, X86OpEntry *, uint8_t *);
static void decode_group11(DisasContext *, CPUX86State *, X86OpEntry *, uint8_t *);
static void decode_0F10(DisasContext *, CPUX86State *, X86OpEntry *, uint8_t *);
static void decode_0F11(DisasContext *, CPUX86State *, X86OpEntry *, uint8_t *);
static void decode_0F12(DisasContext *, CPUX86State *, X86OpEntry *, uint8_t *);
static void decode_0F16(DisasContext *, CPUX86State *, X86OpEntry *, uint8_t *);
static void decode_0F2A(DisasContext *, CPUX86State *, X86OpEntry *, uint8_t *);
static void decode_0F2B(DisasContext *, CPUX86State *, X86OpEntry *, uint8_t *);
static void decode_0F2C(DisasContext *, CPUX86State *, X86OpEntry *, uint8_t *);
static void decode_0F2D(DisasContext *, CPUX86State *, X86OpEntry *, uint8_t *);
static void decode_0F5A(DisasContext *, CPUX86State *, X86OpEntry *, uint8_t *);
static void decode_0F5B(DisasContext *, CPUX86State *, X86OpEntry *, uint8_t *);
static void decode_0F6F(DisasContext *, CPUX86State *, X86OpEntry *, uint8_t *);
static void decode_0F70(DisasContext *, CPUX86State *, X86OpEntry *, uint8_t *);
static void decode_0F7E(DisasContext *, CPUX86State *, X86OpEntry *, uint8_t *);
static void decode_0F7F(DisasContext *, CPUX86State *, X86OpEntry *, uint8_t *);
static void decode_0FD6(DisasContext *, CPUX86State *, X86OpEntry *, uint8_t *);
static void decode_0FE6(DisasContext *, CPUX86State *, X86OpEntry *, uint8_t *);
static void decode_VxCOMISx(DisasContext *, CPUX86State *, X86OpEntry *, uint8_t *);
static void decode_sse_unary(DisasContext *, CPUX86State *, X86OpEntry *, uint8_t *);
static void decode_group12(DisasContext *, CPUX86State *, X86OpEntry *, uint8_t *);
static void decode_group13(DisasContext *, CPUX86State *, X86OpEntry *, uint8_t *);
static void decode_group14(DisasContext *, CPUX86State *, X86OpEntry *, uint8_t *);
static void decode_0F77(DisasContext *, CPUX86State *, X86OpEntry *, uint8_t *);
static void decode_0F78(DisasContext *, CPUX86State *, X86OpEntry *, uint8_t *);
static void decode_0F79(DisasContext *, CPUX86State *, X86OpEntry *, uint8_t *);
static void decode_MOV_CR_DR(DisasContext *, CPUX86State *, X86OpEntry *, uint8_t *);
static void decode_group15(DisasContext *, CPUX86State *, X86OpEntry *, uint8_t *);
static void decode_0FB8(DisasContext *, CPUX86State *, X86OpEntry *, uint8_t *);
static void decode_0FBC(DisasContext *, CPUX86State *, X86OpEntry *, uint8_t *);
static void decode_0FBD(DisasContext *, CPUX86State *, X86OpEntry *, uint8_t *);
static void decode_group8(DisasContext *, CPUX86State *, X86OpEntry *, uint8_t *);
static void decode_group9(DisasContext *, CPUX86State *, X86OpEntry *, uint8_t *);
static void decode_VINSERTPS(DisasContext *, CPUX86State *, X86OpEntry *, uint8_t *);
static void decode_VFMAScalar(DisasContext *, CPUX86State *, X86OpEntry *, uint8_t *);
static void decode_group17(DisasContext *, CPUX86State *, X86OpEntry *, uint8_t *);

// ---- The one-byte map ------------------------------------------------------

static constexpr Table256 opcodes_root = [] {
    // Value initialisation leaves each row empty, so an opcode with no assignment below, such as
    // 0x26, keeps a null generator. The table is built by a constexpr lambda, so all of it is
    // computed at compile time and nothing here can depend on the CPU being emulated; such choices
    // belong in a decoder.
    Table256 t{};
    // One row for each operation, in opcode order, and one column for each value 0 to 5 of the low
    // three opcode bits: E,G in byte and full size, G,E in byte and full size, then the
    // accumulator with an immediate. The two columns that write E carry HasLock, because LOCK
    // needs a memory destination.
    constexpr X86OpEntry alu[7][6] = {
#define ALU_ROW(N)                                                                                 \
    {                                                                                              \
        E(N, O(E, b), O(2op, b), O(G, b)).sp(HasLock),                                             \
            E(N, O(E, v), O(2op, v), O(G, v)).sp(HasLock), E(N, O(G, b), O(2op, b), O(E, b)),      \
            E(N, O(G, v), O(2op, v), O(E, v)), E(N, O(0, b), O(2op, b), O(I, b)),                  \
            E(N, O(0, v), O(2op, v), O(I, z))                                                      \
    }
        ALU_ROW(ADD), ALU_ROW(OR),  ALU_ROW(ADC), ALU_ROW(SBB),
        ALU_ROW(AND), ALU_ROW(SUB), ALU_ROW(XOR),
#undef ALU_ROW
    };
    // Each operation owns a block of eight opcodes. SUB is row 5, so its G,E full-size form in
    // column 3 lands at 5 * 8 + 3 = 43 = 0x2B. Columns 6 and 7 of a block are not written here;
    // 0x06 and 0x27, for example, get their own rows below.
    for (int g = 0; g < 7; g++) {
        for (int i = 0; i < 6; i++) {
            t[g * 8 + i] = alu[g][i];
        }
    }
    // CMP follows the same six-column layout but stands outside the loop, since it has no
    // destination: op0 is empty and both inputs are plain sources. For the same reason it has no
    // LOCK form.
    t[0x38] = E(CMP, NONE_, O(E, b), O(G, b));
    t[0x39] = E(CMP, NONE_, O(E, v), O(G, v));
    t[0x3A] = E(CMP, NONE_, O(G, b), O(E, b));
    t[0x3B] = E(CMP, NONE_, O(G, v), O(E, v));
    t[0x3C] = E(CMP, NONE_, O(0, b), O(I, b));
    t[0x3D] = E(CMP, NONE_, O(0, v), O(I, z));

    // X86_CHECK_i64 marks encodings that are invalid in 64-bit mode, here the pushes and pops of
    // ES, CS, SS and DS. The FS and GS forms in the 0F map lack the check because they stay valid
    // there.
    t[0x06] = E(PUSH, NONE_, O(ES, w)).chk(X86_CHECK_i64);
    t[0x0E] = E(PUSH, NONE_, O(CS, w)).chk(X86_CHECK_i64);
    t[0x16] = E(PUSH, NONE_, O(SS, w)).chk(X86_CHECK_i64);
    t[0x1E] = E(PUSH, NONE_, O(DS, w)).chk(X86_CHECK_i64);
    t[0x07] = E(POP, O(ES, w)).chk(X86_CHECK_i64);
    t[0x17] = E(POP, O(SS, w)).chk(X86_CHECK_i64);
    t[0x1F] = E(POP, O(DS, w)).chk(X86_CHECK_i64);
    t[0x27] = E(DAA).chk(X86_CHECK_i64);
    t[0x2F] = E(DAS).chk(X86_CHECK_i64);
    t[0x37] = E(AAA).chk(X86_CHECK_i64);
    t[0x3F] = E(AAS).chk(X86_CHECK_i64);
    // Opcodes that name a register or a condition in their low three bits get eight equal rows.
    // The entry does not record r, so whoever uses it has to take the register or the condition
    // from the opcode byte again. The 0x40 to 0x4F rows are barred from 64-bit mode, where those
    // bytes are REX prefixes.
    for (int r = 0; r < 8; r++) {
        t[0x40 + r] = E(INC, O(LoBits, v), O(2op, v)).chk(X86_CHECK_i64);
        t[0x48 + r] = E(DEC, O(LoBits, v), O(2op, v)).chk(X86_CHECK_i64);
        t[0x50 + r] = E(PUSH, NONE_, O(LoBits, d64));
        t[0x58 + r] = E(POP, O(LoBits, d64));
        t[0x70 + r] = E(Jcc, NONE_, O(J, b));
        t[0x78 + r] = E(Jcc, NONE_, O(J, b));
        t[0xB0 + r] = E(MOV, O(LoBits, b), O(I, b));
        t[0xB8 + r] = E(MOV, O(LoBits, v), O(I, v));
    }
    t[0x60] = E(PUSHA).chk(X86_CHECK_i64);
    t[0x61] = E(POPA).chk(X86_CHECK_i64);
    t[0x62] = E(BOUND, NONE_, O(G, v), O(M, a)).chk(X86_CHECK_i64);
    t[0x63] = D(decode_63);
    t[0x68] = E(PUSH, NONE_, O(I, z));
    t[0x69] = E(IMUL3, O(G, v), O(E, v), O(I, z)).x1(Sgn);
    t[0x6A] = E(PUSH, NONE_, O(I, b));
    t[0x6B] = E(IMUL3, O(G, v), O(E, v), O(I, b)).x1(Sgn);
    // The byte form and the wider form have equal entries, which list no more than the port in DX.
    // The element size cannot be learned from the entry and has to come from the opcode's low bit.
    // The same holds for MOVS, CMPS and LODS below.
    t[0x6C] = E(INS, NONE_, O(2, w));
    t[0x6D] = E(INS, NONE_, O(2, w));
    t[0x6E] = E(OUTS, NONE_, O(2, w));
    t[0x6F] = E(OUTS, NONE_, O(2, w));
    // Group 1 names B as destination and E as first source, unlike the rows 0x00 to 0x35, which
    // use E with 2op. decode_group1 picks the operation from ModRM.reg and keeps these operands,
    // except that it clears op0 for CMP.
    t[0x80] = D(decode_group1, O(B, b), O(E, b), O(I, b));
    t[0x81] = D(decode_group1, O(B, v), O(E, v), O(I, z));
    t[0x82] = D(decode_group1, O(B, b), O(E, b), O(I, b)).chk(X86_CHECK_i64);
    t[0x83] = D(decode_group1, O(B, v), O(E, v), O(I, b));
    t[0x84] = E(TEST, NONE_, O(E, b), O(G, b));
    t[0x85] = E(TEST, NONE_, O(E, v), O(G, v));
    // XCHG with a memory operand is atomic on x86 even without a LOCK prefix, so these rows use
    // Locked instead of HasLock, which covers instructions that accept the prefix.
    t[0x86] = E(XCHG, O(E, b), O(2op, b), O(G, b)).sp(Locked);
    t[0x87] = E(XCHG, O(E, v), O(2op, v), O(G, v)).sp(Locked);
    t[0x88] = E(MOV, O(E, b), O(G, b));
    t[0x89] = E(MOV, O(E, v), O(G, v));
    t[0x8A] = E(MOV, O(G, b), O(E, b));
    t[0x8B] = E(MOV, O(G, v), O(E, v));
    t[0x8C] = E(MOV, O(E, v), O(S, w)).sp(X86_SPECIAL_Op0_Mw);
    // LEA needs the address itself and not the data it points to. NoLoadEA keeps the M operand
    // from turning into a memory read, which could fault on an address that LEA may compute
    // freely.
    t[0x8D] = E(LEA, O(G, v), O(M, v)).sp(NoLoadEA);
    t[0x8E] = E(MOV, O(S, w), O(E, w));
    t[0x8F] = D(decode_group1A, O(E, d64));
    t[0x90] = D(decode_90);
    // Starts at 1 so that 0x90 keeps the special decoder set just above.
    for (int r = 1; r < 8; r++) {
        t[0x90 + r] = E(XCHG, O(0, v), O(2op, v), O(LoBits, v));
    }
    t[0x98] = E(CBW, O(0, v), O(2op, v));
    t[0x99] = E(CWD, O(2, v), O(0, v));
    t[0x9A] = E(CALLF, NONE_, O(I_unsigned, p), O(I_unsigned, w)).chk(X86_CHECK_i64);
    t[0x9B] = E(WAIT);
    t[0x9C] = E(PUSHF).chk(X86_CHECK_vm86_iopl).svm(112);
    t[0x9D] = E(POPF).chk(X86_CHECK_vm86_iopl).svm(113);
    t[0x9E] = E(SAHF);
    t[0x9F] = E(LAHF);
    t[0xA0] = E(MOV, O(0, b), O(O, b));
    t[0xA1] = E(MOV, O(0, v), O(O, v));
    t[0xA2] = E(MOV, O(O, b), O(0, b));
    t[0xA3] = E(MOV, O(O, v), O(0, v));
    t[0xA4] = E(MOVS);
    t[0xA5] = E(MOVS);
    t[0xA6] = E(CMPS);
    t[0xA7] = E(CMPS);
    t[0xA8] = E(TEST, NONE_, O(0, b), O(I, b));
    t[0xA9] = E(TEST, NONE_, O(0, v), O(I, z));
    t[0xAA] = E(STOS, NONE_, O(0, b));
    t[0xAB] = E(STOS, NONE_, O(0, v));
    t[0xAC] = E(LODS);
    t[0xAD] = E(LODS);
    t[0xAE] = E(SCAS, NONE_, O(0, b));
    t[0xAF] = E(SCAS, NONE_, O(0, v));
    // Six opcodes share decode_group2 and differ in where the count comes from: an immediate for
    // C0 and C1, no third operand for D0 and D1, which shift by one, and register 1, that is CL,
    // for D2 and D3. The decoder leaves op2 alone, so the generators have to treat an absent op2
    // as a count of one.
    t[0xC0] = D(decode_group2, O(B, b), O(E, b), O(I, b));
    t[0xC1] = D(decode_group2, O(B, v), O(E, v), O(I, b));
    t[0xC2] = E(RET, NONE_, O(I, w));
    t[0xC3] = E(RET);
    t[0xC4] = E(LES, O(G, z), O(EM, p)).chk(X86_CHECK_i64);
    t[0xC5] = E(LDS, O(G, z), O(EM, p)).chk(X86_CHECK_i64);
    t[0xC6] = D(decode_group11, O(E, b), O(I, b));
    t[0xC7] = D(decode_group11, O(E, v), O(I, z));
    t[0xC8] = E(ENTER, NONE_, O(I, w), O(I, b));
    t[0xC9] = E(LEAVE);
    t[0xCA] = E(RETF, NONE_, O(I, w));
    t[0xCB] = E(RETF);
    t[0xCC] = E(INT3);
    t[0xCD] = E(INT, NONE_, O(I, b)).chk(X86_CHECK_vm86_iopl);
    t[0xCE] = E(INTO).chk(X86_CHECK_i64);
    t[0xCF] = E(IRET).chk(X86_CHECK_vm86_iopl).svm(116);
    t[0xD0] = D(decode_group2, O(B, b), O(E, b));
    t[0xD1] = D(decode_group2, O(B, v), O(E, v));
    t[0xD2] = D(decode_group2, O(B, b), O(E, b), O(1, b));
    t[0xD3] = D(decode_group2, O(B, v), O(E, v), O(1, b));
    t[0xD4] = E(AAM, O(0, w), O(2op, w), O(I, b)).chk(X86_CHECK_i64);
    t[0xD5] = E(AAD, O(0, w), O(2op, w), O(I, b)).chk(X86_CHECK_i64);
    t[0xD6] = E(SALC, O(0, b)).chk(X86_CHECK_i64);
    t[0xD7] = E(XLAT, O(0, b), O(2op, b)).x1(Uns);
    // The eight x87 escape bytes share one entry. Which operation is meant, and whether memory is
    // read and in what size, depends on the opcode together with ModRM, so the entry loads nothing
    // itself.
    for (int r = 0; r < 8; r++) {
        t[0xD8 + r] = E(x87, O(nop, v), O(2op, v)).sp(NoLoadEA);
    }
    t[0xE0] = E(LOOPNE, NONE_, O(J, b));
    t[0xE1] = E(LOOPE, NONE_, O(J, b));
    t[0xE2] = E(LOOP, NONE_, O(J, b));
    t[0xE3] = E(JCXZ, NONE_, O(J, b));
    // A port number is unsigned: sign extension would turn port 0x80 into 0xFF80. The wide forms
    // use size z, a word or a doubleword, because port I/O has no 64-bit form.
    t[0xE4] = E(IN, O(0, b), O(I_unsigned, b));
    t[0xE5] = E(IN, O(0, z), O(I_unsigned, b));
    t[0xE6] = E(OUT, NONE_, O(0, b), O(I_unsigned, b));
    t[0xE7] = E(OUT, NONE_, O(0, z), O(I_unsigned, b));
    // Near calls and jumps use the size z_f64, where operand size is forced to 64 bits in long
    // mode. The short jumps take a byte displacement instead.
    t[0xE8] = E(CALL, NONE_, O(J, z_f64));
    t[0xE9] = E(JMP, NONE_, O(J, z_f64));
    t[0xEA] = E(JMPF, NONE_, O(I_unsigned, p), O(I_unsigned, w)).chk(X86_CHECK_i64);
    t[0xEB] = E(JMP, NONE_, O(J, b));
    t[0xEC] = E(IN, O(0, b), O(2, w));
    t[0xED] = E(IN, O(0, z), O(2, w));
    t[0xEE] = E(OUT, NONE_, O(0, b), O(2, w));
    t[0xEF] = E(OUT, NONE_, O(0, z), O(2, w));
    t[0xF1] = E(INT1).svm(136);
    t[0xF4] = E(HLT).chk(X86_CHECK_cpl0).svm(120);
    t[0xF5] = E(CMC);
    // The operands given here do not survive: decode_group3 replaces the entire entry with a row
    // of opcodes_grp3, and decode_group4_5 does likewise for FE and FF.
    t[0xF6] = D(decode_group3, O(E, b), O(2op, b));
    t[0xF7] = D(decode_group3, O(E, v), O(2op, v));
    t[0xF8] = E(CLC);
    t[0xF9] = E(STC);
    t[0xFA] = E(CLI).chk(X86_CHECK_iopl);
    t[0xFB] = E(STI).chk(X86_CHECK_iopl);
    t[0xFC] = E(CLD);
    t[0xFD] = E(STD);
    t[0xFE] = D(decode_group4_5, O(E, b), O(2op, b));
    t[0xFF] = D(decode_group4_5, O(E, v), O(2op, v));
    return t;
}();

// Index (opcode & 1) * 8 + ModRM.reg.
static constexpr std::array<X86OpEntry, 16> opcodes_grp3 = [] {
    std::array<X86OpEntry, 16> t{};
    constexpr uint16_t pb = P_00, pv = P_N66;
    t[0] = E(TEST, NONE_, O(E, b), O(I, b)).vex(X86_EVEX_APX_cmp).pfx(pb);
    t[1] = t[0];
    // ModRM.reg 1 is a second encoding of TEST, so it shares the row of reg 0 in both the byte and
    // the full-size half.
    t[2] = E(NOT, O(B, b), O(E, b)).sp(HasLock).chk(X86_CHECK_nf0).vex(X86_EVEX_APX).pfx(pb);
    t[3] = E(NEG, O(B, b), O(E, b)).sp(HasLock).vex(X86_EVEX_APX).pfx(pb);
    // The products go to fixed registers, AX for the byte form and rDX:rAX for the wider ones, so
    // no destination is listed and the generator has to store both halves. ext1 sets how the
    // inputs are widened: zero extension for MUL, sign extension for IMUL.
    t[4] = E(MUL, NONE_, O(E, b), O(0, b)).x1(Uns).vex(X86_EVEX_APX).pfx(pb);
    t[5] = E(IMUL, NONE_, O(E, b), O(0, b)).x1(Sgn).vex(X86_EVEX_APX).pfx(pb);
    // The divisor is the sole operand listed. The dividend, the quotient and the remainder live in
    // fixed registers that the generator has to handle itself, along with the divide error.
    t[6] = E(DIV, NONE_, O(E, b)).vex(X86_EVEX_APX).pfx(pb);
    t[7] = E(IDIV, NONE_, O(E, b)).vex(X86_EVEX_APX).pfx(pb);
    t[8] = E(TEST, NONE_, O(E, v), O(I, z)).vex(X86_EVEX_APX_cmp).pfx(pv);
    t[9] = t[8];
    t[10] = E(NOT, O(B, v), O(E, v)).sp(HasLock).chk(X86_CHECK_nf0).vex(X86_EVEX_APX).pfx(pv);
    t[11] = E(NEG, O(B, v), O(E, v)).sp(HasLock).vex(X86_EVEX_APX).pfx(pv);
    t[12] = E(MUL, NONE_, O(E, v), O(0, v)).x1(Uns).vex(X86_EVEX_APX).pfx(pv);
    t[13] = E(IMUL, NONE_, O(E, v), O(0, v)).x1(Sgn).vex(X86_EVEX_APX).pfx(pv);
    t[14] = E(DIV, NONE_, O(E, v)).vex(X86_EVEX_APX).pfx(pv);
    t[15] = E(IDIV, NONE_, O(E, v)).vex(X86_EVEX_APX).pfx(pv);
    return t;
}();

static constexpr std::array<X86OpEntry, 16> opcodes_grp4_5 = [] {
    // Rows 0 to 7 serve FE and rows 8 to 15 serve FF. FE defines no more than INC and DEC, so rows
    // 2 to 7 stay empty, as does row 15. FF /6, for example, gives 1 * 8 + 6 = 14, the PUSH row.
    std::array<X86OpEntry, 16> t{};
    t[0] = E(INC, O(B, b), O(E, b)).sp(HasLock).vex(X86_EVEX_APX).pfx(P_00);
    t[1] = E(DEC, O(B, b), O(E, b)).sp(HasLock).vex(X86_EVEX_APX).pfx(P_00);
    t[8] = E(INC, O(B, v), O(E, v)).sp(HasLock).vex(X86_EVEX_APX).pfx(P_N66);
    t[9] = E(DEC, O(B, v), O(E, v)).sp(HasLock).vex(X86_EVEX_APX).pfx(P_N66);
    t[10] = E(CALL_m, NONE_, O(E, f64)).x1(Uns);
    // A far target is a selector with an offset and has to come from memory. Operand type M
    // therefore stands where the near forms use E, which also accepts a register.
    t[11] = E(CALLF_m, NONE_, O(M, p));
    t[12] = E(JMP_m, NONE_, O(E, f64)).x1(Uns);
    t[13] = E(JMPF_m, NONE_, O(M, p));
    t[14] = E(PUSH, NONE_, O(E, d64));
    return t;
}();

// These generator and name arrays come in pairs indexed by ModRM.reg. A change to one has to be
// made in the other at the same index, since set_gen takes one element from each.
static constexpr X86GenFunc group1_gen[8] = {gen_ADD, gen_OR,  gen_ADC, gen_SBB,
                                             gen_AND, gen_SUB, gen_XOR, gen_CMP};
static constexpr const char *group1_name[8] = {"ADD", "OR",  "ADC", "SBB",
                                               "AND", "SUB", "XOR", "CMP"};
// Index 6 repeats SHL, because ModRM.reg 6 is a second encoding of the left shift at index 4.
static constexpr X86GenFunc group2_gen[8] = {gen_ROL, gen_ROR, gen_RCL, gen_RCR,
                                             gen_SHL, gen_SHR, gen_SHL, gen_SAR};
static constexpr const char *group2_name[8] = {"ROL", "ROR", "RCL", "RCR",
                                               "SHL", "SHR", "SHL", "SAR"};
// The null elements mark undefined values of ModRM.reg. decode_group8 stores them in the entry as
// they are, so a null gen is what tells the caller that the encoding is undefined.
static constexpr X86GenFunc group8_gen[8] = {nullptr, nullptr, nullptr, nullptr,
                                             gen_BT,  gen_BTS, gen_BTR, gen_BTC};
static constexpr const char *group8_name[8] = {nullptr, nullptr, nullptr, nullptr,
                                               "BT",    "BTS",   "BTR",   "BTC"};
static constexpr X86GenFunc group17_gen[8] = {nullptr, gen_BLSR, gen_BLSMSK, gen_BLSI,
                                              nullptr, nullptr,  nullptr,    nullptr};
static constexpr const char *group17_name[8] = {nullptr, "BLSR",  "BLSMSK", "BLSI",
                                                nullptr, nullptr, nullptr,  nullptr};

// The middle field of ModRM, bits 5 to 3, which selects the operation in opcode groups. For a
// ModRM byte of 0xD8 the shift gives 0x1B and the mask leaves 3. Several decoders call this and
// modrm_is_reg for the same instruction, so get_modrm has to return the same byte each time and
// not fetch another.
static int modrm_reg(DisasContext *s, CPUX86State *env)
{
    return (get_modrm(s, env) >> 3) & 7;
}

// A mod field of 3 means that r/m names a register; the values 0 to 2 mean a memory operand. 0xD8
// >> 6 is 3, a register, and 0x58 >> 6 is 1, memory.
static bool modrm_is_reg(DisasContext *s, CPUX86State *env)
{
    return (get_modrm(s, env) >> 6) == 3;
}

// The column of a four-entry prefix table: F2 wins over F3, F3 over 66.
static int prefix_column(const DisasContext *s)
{
    // The order of the tests sets the priority when several prefixes are present. With 66 F2 0F 38
    // F1 both bits are set and the result is 3, which reaches the CRC32 row; the 66 then still
    // takes effect as operand size. Testing PFX_DATA first would pick MOVBE instead.
    if (s->prefix & PFX_REPNZ) {
        return 3;
    }
    if (s->prefix & PFX_REPZ) {
        return 2;
    }
    if (s->prefix & PFX_DATA) {
        return 1;
    }
    return 0;
}

// Replaces the generator and its name and leaves everything else in the entry alone: operands,
// sizes, checks, features, VEX class, and also decode and is_decode. Decoders use it when the
// opcodes of a group share the operands given in the main table.
static void set_gen(X86OpEntry *entry, X86GenFunc gen, const char *name)
{
    entry->gen = gen;
    entry->name = name;
}

static void decode_63(DisasContext *, CPUX86State *, X86OpEntry *entry, uint8_t *)
{
    *entry = E(ARPL, O(E, w), O(2op, w), O(G, w)).chk(X86_CHECK_prot);
}

static void decode_90(DisasContext *s, CPUX86State *, X86OpEntry *entry, uint8_t *)
{
    static constexpr X86OpEntry pause = E(PAUSE).svm(119);
    static constexpr X86OpEntry nop = E(MOV);
    *entry = (s->prefix & PFX_REPZ) ? pause : nop;
}

// Completes one of the four rows 80 to 83. The row has already set operand sizes and the
// immediate, so the decoder needs no opcode byte: ModRM.reg picks the operation, and whatever the
// row says about size stays valid.
static void decode_group1(DisasContext *s, CPUX86State *env, X86OpEntry *entry, uint8_t *)
{
    int reg = modrm_reg(s, env);
    set_gen(entry, group1_gen[reg], group1_name[reg]);
    // CMP writes no result, so its destination is taken away and it gets the compare flavour of
    // the EVEX class. It also gets no HasLock, as a LOCK prefix needs an instruction that writes
    // memory.
    if (reg == 7) {
        entry->op0 = X86_TYPE_None;
        entry->s0 = X86_SIZE_None;
        entry->vex_class = X86_EVEX_APX_cmp;
    } else {
        entry->special = HasLock;
    }
}

// Only ModRM.reg 0 is POP. The other seven values clear the whole entry, operands included, which
// makes them undefined opcodes.
static void decode_group1A(DisasContext *s, CPUX86State *env, X86OpEntry *entry, uint8_t *)
{
    if (modrm_reg(s, env) == 0) {
        set_gen(entry, gen_POP, "POP");
        // When the destination address of a POP uses ESP as its base, x86 computes that address
        // after the stack pointer has been raised. The flag marks the entry for this case.
        entry->special = X86_SPECIAL_PopESP;
    } else {
        *entry = X86OpEntry{};
    }
}

static void decode_group2(DisasContext *s, CPUX86State *env, X86OpEntry *entry, uint8_t *)
{
    int reg = modrm_reg(s, env);
    set_gen(entry, group2_gen[reg], group2_name[reg]);
    // The value shifted is widened before the operation. SAR copies the sign bit into the vacated
    // places and so needs a sign-extended input, while the other operations work on a
    // zero-extended one.
    entry->ext1 = reg == 7 ? Sgn : Uns;
    // Indices 2 and 3 are RCL and RCR, which rotate through the carry flag. They take an extra
    // check, added with |= so that checks already present in the row are kept.
    if (reg == 2 || reg == 3) {
        entry->check |= X86_CHECK_nf0;
    }
}

// Builds the index from the opcode's low bit and ModRM.reg. F7 /3 gives 1 * 8 + 3 = 11, the
// full-size NEG, and F6 /3 gives 3, the byte form. The index cannot exceed 15, so the 16 rows
// cover every case.
static void decode_group3(DisasContext *s, CPUX86State *env, X86OpEntry *entry, uint8_t *b)
{
    *entry = opcodes_grp3[(*b & 1) * 8 + modrm_reg(s, env)];
}

static void decode_group4_5(DisasContext *s, CPUX86State *env, X86OpEntry *entry, uint8_t *b)
{
    *entry = opcodes_grp4_5[(*b & 1) * 8 + modrm_reg(s, env)];
}

static void decode_group11(DisasContext *s, CPUX86State *env, X86OpEntry *entry, uint8_t *)
{
    if (modrm_reg(s, env) == 0) {
        set_gen(entry, gen_MOV, "MOV");
    } else {
        *entry = X86OpEntry{};
    }
}

// ---- The two-byte map: prefix tables and groups -----------------------------

using Table4 = std::array<X86OpEntry, 4>;

// In these four-entry tables the position is the value of prefix_column: none, 66, F3, F2. An
// empty entry means that the combination is undefined. This is the memory side of 0F 10: the first
// two forms move a whole vector and the last two load one scalar.
static constexpr Table4 opcodes_0F10_mem = {
    E(MOVDQ, O(V, x), NONE_, O(W, x)).vex(4, X86_VEX_SSEUnaligned),
    E(MOVDQ, O(V, x), NONE_, O(W, x)).vex(4, X86_VEX_SSEUnaligned),
    E(VMOVSS_ld, O(V, x), O(H, x), O(M, ss)).vex(5, X86_VEX_LIG),
    E(VMOVSD_ld, O(V, x), O(H, x), O(M, sd)).vex(5, X86_VEX_LIG),
};
// With a register source the scalar forms merge: the low element comes from W and the rest from H.
// A scalar load from memory clears the rest instead, which is why the memory table has separate
// _ld generators.
static constexpr Table4 opcodes_0F10_reg = {
    E(MOVDQ, O(V, x), NONE_, O(W, x)).vex(4, X86_VEX_SSEUnaligned),
    E(MOVDQ, O(V, x), NONE_, O(W, x)).vex(4, X86_VEX_SSEUnaligned),
    E(VMOVSS, O(V, x), O(H, x), O(W, x)).vex(5),
    E(VMOVLPx, O(V, x), O(H, x), O(W, x)).vex(5),
};
// Stores of a scalar touch just 4 or 8 bytes of memory, so the destination is M with size ss or sd
// and there is no H operand, as nothing is merged.
static constexpr Table4 opcodes_0F11_mem = {
    E(MOVDQ, O(W, x), NONE_, O(V, x)).vex(4, X86_VEX_SSEUnaligned),
    E(MOVDQ, O(W, x), NONE_, O(V, x)).vex(4, X86_VEX_SSEUnaligned),
    E(VMOVSS_st, O(M, ss), NONE_, O(V, x)).vex(5, X86_VEX_LIG),
    E(VMOVLPx_st, O(M, sd), NONE_, O(V, x)).vex(5, X86_VEX_LIG),
};
// The register form of 0F 11 is the mirror image of 0F 10: W is the destination and V supplies the
// low element, with the rest again taken from H.
static constexpr Table4 opcodes_0F11_reg = {
    E(MOVDQ, O(W, x), NONE_, O(V, x)).vex(4, X86_VEX_SSEUnaligned),
    E(MOVDQ, O(W, x), NONE_, O(V, x)).vex(4, X86_VEX_SSEUnaligned),
    E(VMOVSS, O(W, x), O(H, x), O(V, x)).vex(5),
    E(VMOVLPx, O(W, x), O(H, x), O(V, q)).vex(5),
};
// The first two forms load eight bytes into the low half and keep the high half of H. The F2 form
// reads eight bytes as well, a size that decode_0F12 widens for 256-bit vectors.
static constexpr Table4 opcodes_0F12_mem = {
    E(VMOVLPx_ld, O(V, dq), O(H, dq), O(M, q)).vex(5),
    E(VMOVLPx_ld, O(V, dq), O(H, dq), O(M, q)).vex(5),
    E(VMOVSLDUP, O(V, x), NONE_, O(W, x)).feat(X86_FEAT_SSE3).vex(4),
    E(VMOVDDUP, O(V, x), NONE_, O(WM, q)).feat(X86_FEAT_SSE3).vex(5),
};
// The same opcode without a prefix means MOVHLPS when the source is a register, which is a
// different operation from the memory form. That is why mod has to be tested before the table is
// chosen.
static constexpr Table4 opcodes_0F12_reg = {
    E(VMOVHLPS, O(V, dq), O(H, dq), O(U, dq)).vex(7),
    E(VMOVLPx, O(W, dq), O(H, dq), O(U, q)).vex(5),
    E(VMOVSLDUP, O(V, x), NONE_, O(U, x)).feat(X86_FEAT_SSE3).vex(4),
    E(VMOVDDUP, O(V, x), NONE_, O(U, x)).feat(X86_FEAT_SSE3).vex(5),
};
// The load into the high half, with the low half coming from H. There is no F2 form, so the last
// column is empty here and in the register table.
static constexpr Table4 opcodes_0F16_mem = {
    E(VMOVHPx_ld, O(V, dq), O(H, dq), O(M, q)).vex(5),
    E(VMOVHPx_ld, O(V, dq), O(H, dq), O(M, q)).vex(5),
    E(VMOVSHDUP, O(V, x), NONE_, O(W, x)).feat(X86_FEAT_SSE3).vex(4),
    X86OpEntry{},
};
static constexpr Table4 opcodes_0F16_reg = {
    E(VMOVLHPS, O(V, dq), O(H, dq), O(U, q)).vex(7),
    E(VMOVHPx, O(V, x), O(H, x), O(U, x)).vex(5),
    E(VMOVSHDUP, O(V, x), NONE_, O(U, x)).feat(X86_FEAT_SSE3).vex(4),
    X86OpEntry{},
};
// The first two forms read an MMX register or memory and have no VEX encoding, hence no vex()
// call. The F3 and F2 forms convert one general register or memory integer, whose size y follows
// the operand size, and take the upper elements from H.
static constexpr Table4 opcodes_0F2A = {
    E(CVTPI2Px, O(V, x), NONE_, O(Q, q)),
    E(CVTPI2Px, O(V, x), NONE_, O(Q, q)),
    E(VCVTSI2Sx, O(V, x), O(H, x), O(E, y)).vex(3),
    E(VCVTSI2Sx, O(V, x), O(H, x), O(E, y)).vex(3),
};
// The stores without a prefix or with 66 are aligned non-temporal stores and are treated as plain
// vector stores. The two scalar forms belong to SSE4A and therefore carry their own feature test.
static constexpr Table4 opcodes_0F2B = {
    E(MOVDQ, O(M, x), NONE_, O(V, x)).vex(1),
    E(MOVDQ, O(M, x), NONE_, O(V, x)).vex(1),
    E(VMOVSS_st, O(M, ss), NONE_, O(V, x)).feat(X86_FEAT_SSE4A).vex(4),
    E(VMOVLPx_st, O(M, sd), NONE_, O(V, x)).feat(X86_FEAT_SSE4A).vex(4),
};
// The source size follows the element type. Two packed singles fill eight bytes, so the first form
// reads q, while two packed doubles need sixteen and the 66 form reads dq. Both give two 32-bit
// integers in an MMX register.
static constexpr Table4 opcodes_0F2C = {
    E(CVTTPx2PI, O(P, q), NONE_, O(W, q)),
    E(CVTTPx2PI, O(P, q), NONE_, O(W, dq)),
    E(VCVTTSx2SI, O(G, y), NONE_, O(W, ss)).vex(3),
    E(VCVTTSx2SI, O(G, y), NONE_, O(W, sd)).vex(3),
};
static constexpr Table4 opcodes_0F2D = {
    E(CVTPx2PI, O(P, q), NONE_, O(W, q)),
    E(CVTPx2PI, O(P, q), NONE_, O(W, dq)),
    E(VCVTSx2SI, O(G, y), NONE_, O(W, ss)).vex(3),
    E(VCVTSx2SI, O(G, y), NONE_, O(W, sd)).vex(3),
};
// Widening singles to doubles doubles the vector, so the source is xh, half the destination: a
// 128-bit result of two doubles comes from 64 bits holding two singles. The F3 and F2 forms
// convert one element and merge the rest from H.
static constexpr Table4 opcodes_0F5A = {
    E(VCVTPS2PD, O(V, x), O(2op, x), O(W, xh)).vex(2),
    E(VCVTPD2PS, O(V, x), O(2op, x), O(W, x)).vex(2),
    E(VCVTSS2SD, O(V, x), O(H, x), O(W, x)).vex(2, X86_VEX_REPScalar),
    E(VCVTSD2SS, O(V, x), O(H, x), O(W, x)).vex(2, X86_VEX_REPScalar),
};
static constexpr Table4 opcodes_0F5B = {
    E(VCVTDQ2PS, O(V, x), O(2op, x), O(W, x)).vex(2),
    E(VCVTPS2DQ, O(V, x), O(2op, x), O(W, x)).vex(2),
    E(VCVTTPS2DQ, O(V, x), O(2op, x), O(W, x)).vex(2),
    X86OpEntry{},
};
// The form without a prefix works on MMX registers, P and Q, and is marked MMX. The 66 form is the
// aligned load and the F3 form the unaligned one; they differ in VEX class and not in generator.
static constexpr Table4 opcodes_0F6F = {
    E(MOVDQ, O(P, q), NONE_, O(Q, q)).sp(MMX).vex(5),
    E(MOVDQ, O(V, x), NONE_, O(W, x)).vex(1),
    E(MOVDQ, O(V, x), NONE_, O(W, x)).vex(4, X86_VEX_SSEUnaligned),
    X86OpEntry{},
};
static constexpr Table4 pshufw = {
    E(PSHUFW, O(P, q), O(Q, q), O(I, b)).sp(MMX).vex(4),
    E(PSHUFD, O(V, x), O(W, x), O(I, b)).vex(4, X86_VEX_AVX2_256),
    E(PSHUFHW, O(V, x), O(W, x), O(I, b)).vex(4, X86_VEX_AVX2_256),
    E(PSHUFLW, O(V, x), O(W, x), O(I, b)).vex(4, X86_VEX_AVX2_256),
};
// The direction changes with the prefix. Without one or with 66 the instruction stores from an MMX
// or XMM register into E, but with F3 it loads a quadword into V. A reader who expects all of 0F
// 7E to be stores would mishandle the third row.
static constexpr Table4 opcodes_0F7E = {
    E(MOVD_from, O(E, y), NONE_, O(P, y)).sp(MMX).vex(5),
    E(MOVD_from, O(E, y), NONE_, O(V, y)).vex(5).chk(X86_CHECK_VEX128),
    E(MOVQ, O(V, dq), NONE_, O(W, q)).vex(5),
    X86OpEntry{},
};
static constexpr Table4 opcodes_0F7F = {
    E(MOVDQ, O(W, x), NONE_, O(V, x)).sp(MMX).vex(5),
    E(MOVDQ, O(W, x), NONE_, O(V, x)).vex(1),
    E(MOVDQ, O(W, x), NONE_, O(V, x)).vex(4, X86_VEX_SSEUnaligned),
    X86OpEntry{},
};
// The 66 form stores the low quadword of V. The F3 and F2 forms move a quadword between the MMX
// and XMM register files, so their source types N and U name registers and not memory.
static constexpr Table4 movq = {
    X86OpEntry{},
    E(MOVQ, O(W, dq), NONE_, O(V, q)).vex(5),
    E(MOVq_dq, O(V, dq), NONE_, O(N, q)),
    E(MOVq_dq, O(P, q), NONE_, O(U, q)),
};
// The F3 form widens 32-bit integers to doubles and so reads a source of half size, xh. The two
// narrowing forms read a full vector.
static constexpr Table4 opcodes_0FE6 = {
    X86OpEntry{},
    E(VCVTTPD2DQ, O(V, x), O(2op, x), O(W, x)).vex(2),
    E(VCVTDQ2PD, O(V, x), O(2op, x), O(W, xh)).vex(5),
    E(VCVTPD2DQ, O(V, x), O(2op, x), O(W, x)).vex(2),
};
// BSF lists its destination as a source too, because with a zero input x86 processors leave the
// old destination value in place. TZCNT gives the operand size for a zero input and has no need of
// the old value. F2 has no meaning here, so its column repeats BSF.
static constexpr Table4 opcodes_0FBC = {
    E(BSF, O(G, v), O(2op, v), O(E, v)).x2(Uns),
    E(BSF, O(G, v), O(2op, v), O(E, v)).x2(Uns),
    E(TZCNT, O(G, v), O(E, v)).x1(Uns),
    E(BSF, O(G, v), O(2op, v), O(E, v)).x2(Uns),
};
static constexpr Table4 opcodes_0FBD = {
    E(BSR, O(G, v), O(2op, v), O(E, v)).x2(Uns),
    E(BSR, O(G, v), O(2op, v), O(E, v)).x2(Uns),
    E(LZCNT, O(G, v), O(E, v)).x1(Uns),
    E(BSR, O(G, v), O(2op, v), O(E, v)).x2(Uns),
};

// Replaces the whole entry with the column for the prefixes seen. Operands and checks written in
// the main table do not survive, so each column has to carry its own features, VEX class and
// checks. An empty column turns the instruction into an undefined opcode.
static void by_prefix(DisasContext *s, X86OpEntry *entry, const Table4 &t)
{
    *entry = t[prefix_column(s)];
}

static void decode_0F10(DisasContext *s, CPUX86State *env, X86OpEntry *entry, uint8_t *)
{
    by_prefix(s, entry, modrm_is_reg(s, env) ? opcodes_0F10_reg : opcodes_0F10_mem);
}
static void decode_0F11(DisasContext *s, CPUX86State *env, X86OpEntry *entry, uint8_t *)
{
    by_prefix(s, entry, modrm_is_reg(s, env) ? opcodes_0F11_reg : opcodes_0F11_mem);
}
// Picks the table by mod and then corrects one size. The correction has to come after by_prefix,
// which would overwrite it.
static void decode_0F12(DisasContext *s, CPUX86State *env, X86OpEntry *entry, uint8_t *)
{
    bool reg = modrm_is_reg(s, env);
    by_prefix(s, entry, reg ? opcodes_0F12_reg : opcodes_0F12_mem);
    // MOVDDUP from memory reads eight bytes for a 128-bit result, but the 256-bit form duplicates
    // elements 0 and 2 and needs all 32 bytes. The register form already has a size that follows
    // the vector length and is left alone.
    if (!reg && (s->prefix & PFX_REPNZ) && s->vex_l) {
        entry->s2 = X86_SIZE_qq;
    }
}
static void decode_0F16(DisasContext *s, CPUX86State *env, X86OpEntry *entry, uint8_t *)
{
    by_prefix(s, entry, modrm_is_reg(s, env) ? opcodes_0F16_reg : opcodes_0F16_mem);
}
// Defines a decoder for opcodes whose meaning depends on the prefix alone. ModRM is not looked at,
// so an opcode with different register and memory tables needs a decoder of its own, like
// decode_0F10.
#define BY_PREFIX(fn, table)                                                                       \
    static void fn(DisasContext *s, CPUX86State *, X86OpEntry *entry, uint8_t *)                   \
    {                                                                                              \
        by_prefix(s, entry, table);                                                                \
    }
BY_PREFIX(decode_0F2A, opcodes_0F2A)
BY_PREFIX(decode_0F2B, opcodes_0F2B)
BY_PREFIX(decode_0F2C, opcodes_0F2C)
BY_PREFIX(decode_0F2D, opcodes_0F2D)
BY_PREFIX(decode_0F5A, opcodes_0F5A)
BY_PREFIX(decode_0F5B, opcodes_0F5B)
BY_PREFIX(decode_0F6F, opcodes_0F6F)
BY_PREFIX(decode_0F70, pshufw)
BY_PREFIX(decode_0F7E, opcodes_0F7E)
BY_PREFIX(decode_0F7F, opcodes_0F7F)
BY_PREFIX(decode_0FD6, movq)
BY_PREFIX(decode_0FE6, opcodes_0FE6)
#undef BY_PREFIX

static void decode_VxCOMISx(DisasContext *s, CPUX86State *, X86OpEntry *entry, uint8_t *b)
{
    // The table row for 2E and 2F gives full vector sizes, but these compares read one scalar
    // element: a double with 66, a single without. Setting both sizes keeps a memory operand from
    // being read past its 4 or 8 bytes.
    X86OpSize size = (s->prefix & PFX_DATA) ? X86_SIZE_sd : X86_SIZE_ss;
    entry->s1 = entry->s2 = size;
    if (*b == 0x2e) {
        set_gen(entry, gen_VUCOMI, "VUCOMI");
    } else {
        set_gen(entry, gen_VCOMI, "VCOMI");
    }
}

static void decode_sse_unary(DisasContext *s, CPUX86State *, X86OpEntry *entry, uint8_t *b)
{
    // The packed square root and reciprocals take one source, so the H operand is removed. The F3
    // and F2 forms are scalar and keep it, as the upper elements of the result come from there.
    if (!(s->prefix & (PFX_REPZ | PFX_REPNZ))) {
        entry->op1 = X86_TYPE_None;
        entry->s1 = X86_SIZE_None;
    }
    switch (*b) {
    case 0x51:
        set_gen(entry, gen_VSQRT, "VSQRT");
        break;
    case 0x52:
        set_gen(entry, gen_VRSQRT, "VRSQRT");
        break;
    // The remaining opcode is 0x53, whose row in opcodes_0F is a copy of the 0x52 row.
    default:
        set_gen(entry, gen_VRCP, "VRCP");
        break;
    }
}

// Builds a row for a vector shift by an immediate. The destination is H and the source is U,
// because ModRM.reg is taken up by the group number; U also limits the source to a register. With
// mmx false the row accepts 66 alone and drops the MMX flag, as the whole-register byte shifts
// have no MMX form.
static constexpr X86OpEntry grp_shift(X86GenFunc gen, const char *name, bool mmx = true)
{
    X86OpEntry e = x86_op(gen, name, O(H, x), O(U, x), O(I, b))
                       .vex(7, X86_VEX_AVX2_256)
                       .pfx(mmx ? P_N66 : (uint16_t)P_66);
    return mmx ? e.sp(MMX) : e;
}

// Indexed by ModRM.reg: 2 is the logical right shift, 4 the arithmetic right shift and 6 the left
// shift. The other values are undefined. Group 13 has the same layout for doublewords.
static constexpr std::array<X86OpEntry, 8> opcodes_group12 = {
    X86OpEntry{},
    X86OpEntry{},
    grp_shift(gen_PSRLW_i, "PSRLW_i"),
    X86OpEntry{},
    grp_shift(gen_PSRAW_i, "PSRAW_i"),
    X86OpEntry{},
    grp_shift(gen_PSLLW_i, "PSLLW_i"),
    X86OpEntry{},
};
static constexpr std::array<X86OpEntry, 8> opcodes_group13 = {
    X86OpEntry{},
    X86OpEntry{},
    grp_shift(gen_PSRLD_i, "PSRLD_i"),
    X86OpEntry{},
    grp_shift(gen_PSRAD_i, "PSRAD_i"),
    X86OpEntry{},
    grp_shift(gen_PSLLD_i, "PSLLD_i"),
    X86OpEntry{},
};
// Quadwords have no arithmetic shift here, so index 4 is empty. Indices 3 and 7 hold the shifts of
// a whole 128-bit register by bytes, which pass false to grp_shift and so need the 66 prefix.
static constexpr std::array<X86OpEntry, 8> opcodes_group14 = {
    X86OpEntry{},
    X86OpEntry{},
    grp_shift(gen_PSRLQ_i, "PSRLQ_i"),
    grp_shift(gen_PSRLDQ_i, "PSRLDQ_i", false),
    X86OpEntry{},
    X86OpEntry{},
    grp_shift(gen_PSLLQ_i, "PSLLQ_i"),
    grp_shift(gen_PSLLDQ_i, "PSLLDQ_i", false),
};

static void decode_group12(DisasContext *s, CPUX86State *env, X86OpEntry *entry, uint8_t *)
{
    *entry = opcodes_group12[modrm_reg(s, env)];
}
static void decode_group13(DisasContext *s, CPUX86State *env, X86OpEntry *entry, uint8_t *)
{
    *entry = opcodes_group13[modrm_reg(s, env)];
}
static void decode_group14(DisasContext *s, CPUX86State *env, X86OpEntry *entry, uint8_t *)
{
    *entry = opcodes_group14[modrm_reg(s, env)];
}

static void decode_0F77(DisasContext *s, CPUX86State *, X86OpEntry *entry, uint8_t *)
{
    // The same opcode byte has three meanings. Under VEX the vector length chooses between
    // clearing whole registers and clearing just their upper halves; without VEX it is EMMS, which
    // ends MMX use.
    if (s->prefix & PFX_VEX) {
        *entry = s->vex_l ? E(VZEROALL).vex(8).pfx(P_00) : E(VZEROUPPER).vex(8).pfx(P_00);
    } else {
        *entry = E(EMMS);
    }
}

static void decode_0F78(DisasContext *s, CPUX86State *env, X86OpEntry *entry, uint8_t *)
{
    // F2 is tested first and wins over 66, in line with prefix_column. The EXTRQ form also
    // requires that F3 be absent and ModRM.reg be 0, because there the reg field extends the
    // opcode and is not an operand.
    if (s->prefix & PFX_REPNZ) {
        *entry = E(INSERTQ_i, O(V, x), O(U, x), O(I, w)).feat(X86_FEAT_SSE4A);
    } else if ((s->prefix & PFX_DATA) && !(s->prefix & PFX_REPZ) && modrm_reg(s, env) == 0) {
        *entry = E(EXTRQ_i, O(U, x), NONE_, O(I, w)).feat(X86_FEAT_SSE4A);
    } else {
        *entry = X86OpEntry{};
    }
}

// The register forms share the operands and the SSE4A feature test from the row at 0x79, so only
// the generator is set. With neither prefix, or with F3 alone or beside 66, the entry is cleared.
static void decode_0F79(DisasContext *s, CPUX86State *, X86OpEntry *entry, uint8_t *)
{
    if (s->prefix & PFX_REPNZ) {
        set_gen(entry, gen_INSERTQ_r, "INSERTQ_r");
    } else if ((s->prefix & PFX_DATA) && !(s->prefix & PFX_REPZ)) {
        set_gen(entry, gen_EXTRQ_r, "EXTRQ_r");
    } else {
        *entry = X86OpEntry{};
    }
}

static void decode_MOV_CR_DR(DisasContext *s, CPUX86State *env, X86OpEntry *entry, uint8_t *)
{
    // The r/m field always names a register, whatever the mod field says.
    get_modrm(s, env);
    // get_modrm is called first so that s->modrm holds the byte; its return value is not needed.
    // Forcing mod to 3 then makes the later operand decoding see a register: a ModRM byte of 0x18
    // becomes 0xD8, with reg 3 and r/m 0 unchanged. Without it a mod of 0 would be decoded as a
    // memory address.
    s->modrm |= 0xc0;
    set_gen(entry, gen_MOV, "MOV");
}

// The register side of 0F AE. Reading and writing the FS and GS bases takes F3 and is limited to
// 64-bit mode, while the fences accept no prefix. The writes take their operand as op1 with an
// empty op0.
static constexpr std::array<X86OpEntry, 8> group15_reg = {
    E(RDxxBASE, O(R, y)).feat(X86_FEAT_FSGSBASE).pfx(P_F3).chk(X86_CHECK_o64),
    E(RDxxBASE, O(R, y)).feat(X86_FEAT_FSGSBASE).pfx(P_F3).chk(X86_CHECK_o64),
    E(WRxxBASE, NONE_, O(R, y)).x1(Uns).feat(X86_FEAT_FSGSBASE).pfx(P_F3).chk(X86_CHECK_o64),
    E(WRxxBASE, NONE_, O(R, y)).x1(Uns).feat(X86_FEAT_FSGSBASE).pfx(P_F3).chk(X86_CHECK_o64),
    X86OpEntry{},
    E(LFENCE).feat(X86_FEAT_SSE).pfx(P_00),
    E(MFENCE).feat(X86_FEAT_SSE2).pfx(P_00),
    E(SFENCE).feat(X86_FEAT_SSE).pfx(P_00),
};
static constexpr std::array<X86OpEntry, 8> group15_mem = {
    E(FXSAVE, O(M, y)).feat(X86_FEAT_FXSR).pfx(P_00),
    E(FXRSTOR, NONE_, O(M, y)).feat(X86_FEAT_FXSR).pfx(P_00),
    E(LDMXCSR, NONE_, O(E, d)).vex(5).pfx(P_00).chk(X86_CHECK_VEX128),
    E(STMXCSR, O(E, d)).vex(5).pfx(P_00).chk(X86_CHECK_VEX128),
    E(XSAVE, O(M, y)).feat(X86_FEAT_XSAVE).pfx(P_00).chk(X86_CHECK_no_rex2),
    E(XRSTOR, NONE_, O(M, y)).feat(X86_FEAT_XSAVE).pfx(P_00).chk(X86_CHECK_no_rex2),
    E(XSAVEOPT, O(M, b)).feat(X86_FEAT_XSAVEOPT).pfx(P_00).chk(X86_CHECK_no_rex2),
    E(MOV, O(M, b)).feat(X86_FEAT_CLFLUSH).pfx(P_00),
};
// With 66 and a memory operand, just two values of ModRM.reg are defined, both cache-line
// operations with a feature test of their own.
static constexpr std::array<X86OpEntry, 8> group15_mem_66 = {
    X86OpEntry{},
    X86OpEntry{},
    X86OpEntry{},
    X86OpEntry{},
    X86OpEntry{},
    X86OpEntry{},
    E(MOV, O(M, b)).feat(X86_FEAT_CLWB).pfx(P_66),
    E(MOV, O(M, b)).feat(X86_FEAT_CLFLUSHOPT).pfx(P_66),
};

static void decode_group15(DisasContext *s, CPUX86State *env, X86OpEntry *entry, uint8_t *)
{
    int reg = modrm_reg(s, env);
    // The register test comes first, so a 66 prefix on a register form reaches group15_reg, where
    // the rows' prefix masks do not list it. An F3 prefix on a memory form goes to group15_mem,
    // whose masks list P_00 alone.
    if (modrm_is_reg(s, env)) {
        *entry = group15_reg[reg];
    } else if (s->prefix & PFX_DATA) {
        *entry = group15_mem_66[reg];
    } else {
        *entry = group15_mem[reg];
    }
}

static void decode_0FB8(DisasContext *s, CPUX86State *, X86OpEntry *entry, uint8_t *)
{
    // The encoding exists with F3 alone. Any other prefix state clears the entry.
    if (s->prefix & PFX_REPZ) {
        *entry = E(POPCNT, O(G, v), O(E, v)).x1(Uns).feat(X86_FEAT_POPCNT);
    } else {
        *entry = X86OpEntry{};
    }
}

static void decode_0FBC(DisasContext *s, CPUX86State *, X86OpEntry *entry, uint8_t *)
{
    // Without this CPUID bit an F3 prefix is ignored and F3 0F BC has to run as BSF, as older
    // processors do, and must not raise an undefined opcode. Column 0 is therefore used whatever
    // the prefixes are. A feature test on the TZCNT row could not give that fallback.
    if ((s->cpuid_7_0_ebx_features >> 3) & 1) {
        by_prefix(s, entry, opcodes_0FBC);
    } else {
        *entry = opcodes_0FBC[0];
    }
}

static void decode_0FBD(DisasContext *s, CPUX86State *, X86OpEntry *entry, uint8_t *)
{
    // The same fallback for 0F BD: without the CPUID bit F3 0F BD runs as BSR. The two differ in
    // result, not just in flags: for an input of 1 in 32 bits BSR gives 0 and LZCNT gives 31.
    if ((s->cpuid_ext3_features >> 5) & 1) {
        by_prefix(s, entry, opcodes_0FBD);
    } else {
        *entry = opcodes_0FBD[0];
    }
}

static void decode_group8(DisasContext *s, CPUX86State *env, X86OpEntry *entry, uint8_t *)
{
    // The row at 0xBA lists E, 2op and a byte immediate. Values 0 to 3 of ModRM.reg store a null
    // generator and name but leave these operands in place, so gen is the field that shows the
    // encoding to be undefined.
    int reg = modrm_reg(s, env);
    set_gen(entry, group8_gen[reg], group8_name[reg]);
    if (reg == 4) {
        // BT has no destination: the operand moves to op1.
        entry->op1 = entry->op0;
        // The size has to move along with the type. Once op0 is emptied, op1 no longer says 2op,
        // which would refer to a destination that is gone, but names E directly.
        entry->s1 = entry->s0;
        entry->op0 = X86_TYPE_None;
        entry->s0 = X86_SIZE_None;
    } else if (reg > 4) {
        // The forms that write the bit back may take a LOCK prefix. BT is left out because it
        // writes nothing.
        entry->special = HasLock;
    }
}

static void decode_group9(DisasContext *s, CPUX86State *env, X86OpEntry *entry, uint8_t *)
{
    // With a register operand the opcode stands for other instructions, which are handed to
    // multi0F. With memory, ModRM.reg 1 is the one value accepted: the compare and exchange of
    // eight bytes.
    if (modrm_is_reg(s, env)) {
        *entry = E(multi0F);
    } else if (modrm_reg(s, env) == 1) {
        *entry = E(CMPXCHG8B, O(M, q), O(2op, q)).sp(HasLock).feat(X86_FEAT_CX8).pfx(P_00);
    } else {
        *entry = X86OpEntry{};
    }
}

// The scalar fused multiply-adds: a single or a double by VEX.W.
static void decode_VFMAScalar(DisasContext *s, CPUX86State *, X86OpEntry *entry, uint8_t *)
{
    // Narrows the third operand, W, so that a memory form reads 4 or 8 bytes and not a full
    // vector. The entry keeps its generator from the table, as this decoder changes nothing else.
    entry->s2 = s->vex_w ? X86_SIZE_sd : X86_SIZE_ss;
}

static void decode_VINSERTPS(DisasContext *s, CPUX86State *env, X86OpEntry *entry, uint8_t *)
{
    // A register source is given whole, because the immediate selects which of its four elements
    // to insert. From memory there is just one doubleword to read and nothing to select, so the
    // memory form has its own generator and size.
    if (modrm_is_reg(s, env)) {
        *entry = E(VINSERTPS_r, O(V, dq), O(H, dq), O(U, dq), O(I, b))
                     .feat(X86_FEAT_SSE41)
                     .vex(5)
                     .pfx(P_66);
    } else {
        *entry = E(VINSERTPS_m, O(V, dq), O(H, dq), O(M, d), O(I, b))
                     .feat(X86_FEAT_SSE41)
                     .vex(5)
                     .pfx(P_66);
    }
}

static void decode_group17(DisasContext *s, CPUX86State *env, X86OpEntry *entry, uint8_t *)
{
    // Values 1 to 3 are defined; 0 and 4 to 7 store a null generator. The destination B and the
    // source E come from the row, since all three instructions share them.
    int reg = modrm_reg(s, env);
    set_gen(entry, group17_gen[reg], group17_name[reg]);
}

static constexpr Table256 opcodes_0F = [] {
    Table256 t{};
    // The MMX/SSE integer family: Vx Hx Wx, MMX, AVX2_256, prefix none/66.
    struct IntOp {
        uint8_t opcode;
        X86GenFunc gen;
        const char *name;
    };
    constexpr IntOp family[] = {
#define F(op, n)                                                                                   \
    {                                                                                              \
        op, gen_##n, #n                                                                            \
    }
        F(0x60, PUNPCKLBW), F(0x61, PUNPCKLWD), F(0x62, PUNPCKLDQ), F(0x63, PACKSSWB),
        F(0x64, PCMPGTB),   F(0x65, PCMPGTW),   F(0x66, PCMPGTD),   F(0x67, PACKUSWB),
        F(0x68, PUNPCKHBW), F(0x69, PUNPCKHWD), F(0x6A, PUNPCKHDQ), F(0x6B, PACKSSDW),
        F(0x74, PCMPEQB),   F(0x75, PCMPEQW),   F(0x76, PCMPEQD),   F(0xD1, PSRLW_r),
        F(0xD2, PSRLD_r),   F(0xD3, PSRLQ_r),   F(0xD4, PADDQ),     F(0xD5, PMULLW),
        F(0xD8, PSUBUSB),   F(0xD9, PSUBUSW),   F(0xDA, PMINUB),    F(0xDB, PAND),
        F(0xDC, PADDUSB),   F(0xDD, PADDUSW),   F(0xDE, PMAXUB),    F(0xDF, PANDN),
        F(0xE0, PAVGB),     F(0xE1, PSRAW_r),   F(0xE2, PSRAD_r),   F(0xE3, PAVGW),
        F(0xE4, PMULHUW),   F(0xE5, PMULHW),    F(0xE8, PSUBSB),    F(0xE9, PSUBSW),
        F(0xEA, PMINSW),    F(0xEB, POR),       F(0xEC, PADDSB),    F(0xED, PADDSW),
        F(0xEE, PMAXSW),    F(0xEF, PXOR),      F(0xF1, PSLLW_r),   F(0xF2, PSLLD_r),
        F(0xF3, PSLLQ_r),   F(0xF4, PMULUDQ),   F(0xF5, PMADDWD),   F(0xF6, PSADBW),
        F(0xF8, PSUBB),     F(0xF9, PSUBW),     F(0xFA, PSUBD),     F(0xFB, PSUBQ),
        F(0xFC, PADDB),     F(0xFD, PADDW),     F(0xFE, PADDD),
#undef F
    };
    // Each row serves both the MMX and the XMM or YMM form: without a prefix the generic V, H and
    // W operands stand for MMX registers, which is what the MMX flag is for. Operations with a
    // different shape, such as the 66-only ones at 6C and 6D, are written out further down.
    for (const IntOp &f : family) {
        bool shift = f.opcode == 0xE1 || f.opcode == 0xE2 || f.opcode == 0xF1 || f.opcode == 0xF2 ||
                     f.opcode == 0xF3;
        t[f.opcode] = x86_op(f.gen, f.name, O(V, x), O(H, x), O(W, x))
                          .sp(MMX)
                          .vex(shift ? 7 : 4, X86_VEX_AVX2_256)
                          .pfx(P_N66);
    }

    t[0x00] = E(multi0F, O(nop, v), O(2op, v)).sp(NoLoadEA);
    t[0x01] = E(multi0F, O(nop, v), O(2op, v)).sp(NoLoadEA);
    t[0x02] = E(LAR, O(G, v), O(E, w)).chk(X86_CHECK_prot);
    t[0x03] = E(LSL, O(G, v), O(E, w)).chk(X86_CHECK_prot);
    // Intel processors accept SYSCALL in 64-bit mode alone, while AMD ones also accept it in
    // 32-bit code, so the check depends on the vendor. SYSENTER and SYSEXIT below have the
    // opposite case, with AMD refusing them in long mode.
    t[0x05] = E(SYSCALL).chk(X86_CHECK_o64_intel);
    t[0x06] = E(CLTS).chk(X86_CHECK_cpl0).svm(16);
    t[0x07] = E(SYSRET).chk(X86_CHECK_prot | X86_CHECK_cpl0 | X86_CHECK_o64_intel);
    t[0x08] = E(MOV).svm(118);
    t[0x09] = E(MOV).svm(137);
    t[0x0B] = E(UD);
    t[0x0D] = E(MOV, O(M, v), O(2op, v));
    t[0x0E] = E(EMMS).feat(X86_FEAT_3DNOW);
    t[0x0F] = E(3dnow, O(P, q), O(Q, q), O(I, b)).feat(X86_FEAT_3DNOW);
    t[0x10] = D(decode_0F10);
    t[0x11] = D(decode_0F11);
    t[0x12] = D(decode_0F12);
    t[0x13] = E(VMOVLPx_st, O(M, q), NONE_, O(V, q)).vex(5).pfx(P_N66).chk(X86_CHECK_VEX128);
    t[0x14] = E(VUNPCKLPx, O(V, x), O(H, x), O(W, x)).vex(4).pfx(P_N66);
    t[0x15] = E(VUNPCKHPx, O(V, x), O(H, x), O(W, x)).vex(4).pfx(P_N66);
    t[0x16] = D(decode_0F16);
    t[0x17] = E(VMOVHPx_st, O(M, q), NONE_, O(V, dq)).vex(5).pfx(P_N66);
    // A list and not a range, since 0x1A and 0x1B in the middle go to multi0F.
    for (int r : {0x18, 0x19, 0x1C, 0x1D, 0x1E, 0x1F}) {
        t[r] = E(MOV, O(nop, v), O(2op, v));
    }
    t[0x1A] = E(multi0F, O(nop, v), O(2op, v)).sp(NoLoadEA);
    t[0x1B] = E(multi0F, O(nop, v), O(2op, v)).sp(NoLoadEA);
    // Here decode_MOV_CR_DR keeps the operands, so the four rows differ in direction and in the
    // type C or D. Opcodes 20 and 21 read the special register into R, and 22 and 23 write it.
    t[0x20] = D(decode_MOV_CR_DR, O(R, y_d64), O(C, y_d64)).chk(X86_CHECK_cpl0).svm(0);
    t[0x21] = D(decode_MOV_CR_DR, O(R, y_d64), O(D, y_d64)).chk(X86_CHECK_cpl0).svm(32);
    t[0x22] = D(decode_MOV_CR_DR, O(C, y_d64), O(R, y_d64)).x1(Uns).chk(X86_CHECK_cpl0).svm(16);
    t[0x23] = D(decode_MOV_CR_DR, O(D, y_d64), O(R, y_d64)).x1(Uns).chk(X86_CHECK_cpl0).svm(48);
    t[0x28] = E(MOVDQ, O(V, x), NONE_, O(W, x)).vex(1).pfx(P_N66);
    t[0x29] = E(MOVDQ, O(W, x), NONE_, O(V, x)).vex(1).pfx(P_N66);
    t[0x2A] = D(decode_0F2A);
    t[0x2B] = D(decode_0F2B);
    t[0x2C] = D(decode_0F2C);
    t[0x2D] = D(decode_0F2D);
    // The x sizes are placeholders that decode_VxCOMISx replaces with a scalar size. Both
    // instructions set flags and have no destination.
    t[0x2E] = D(decode_VxCOMISx, NONE_, O(V, x), O(W, x)).vex(3).pfx(P_N66);
    t[0x2F] = D(decode_VxCOMISx, NONE_, O(V, x), O(W, x)).vex(3).pfx(P_N66);
    t[0x30] = E(WRMSR).chk(X86_CHECK_cpl0);
    t[0x31] = E(RDTSC);
    t[0x32] = E(RDMSR).chk(X86_CHECK_cpl0);
    t[0x33] = E(RDPMC);
    t[0x34] = E(SYSENTER).chk(X86_CHECK_prot_or_vm86 | X86_CHECK_i64_amd);
    t[0x35] = E(SYSEXIT).chk(X86_CHECK_prot | X86_CHECK_cpl0 | X86_CHECK_i64_amd);
    t[0x38] = D(decode_0F38);
    t[0x3A] = D(decode_0F3A);
    // Sixteen conditions for each family, with the condition in the low four bits of the opcode.
    // The entry does not hold it, so the generators have to read it from the opcode byte. CMOVcc
    // lists 2op because the old destination value is kept when the condition is false.
    for (int r = 0; r < 16; r++) {
        t[0x40 + r] = E(CMOVcc, O(G, v), O(2op, v), O(E, v)).feat(X86_FEAT_CMOV);
        t[0x80 + r] = E(Jcc, NONE_, O(J, z_f64));
        t[0x90 + r] = E(SETcc, O(E, b));
    }
    t[0x50] = E(MOVMSK, O(G, y), NONE_, O(U, x)).vex(7).pfx(P_N66);
    t[0x51] = D(decode_sse_unary, O(V, x), O(H, x), O(W, x)).vex(2, X86_VEX_REPScalar).pfx(P_ALL4);
    // Prefixes none and F3 are accepted: the reciprocal approximations exist for singles and have
    // no double form. Square root just above has all four.
    t[0x52] =
        D(decode_sse_unary, O(V, x), O(H, x), O(W, x)).vex(4, X86_VEX_REPScalar).pfx(P_00 | P_F3);
    t[0x53] = t[0x52];
    // The floating-point logic instructions reuse the integer generators, as a bitwise operation
    // gives the same bits whatever the element type is.
    t[0x54] = E(PAND, O(V, x), O(H, x), O(W, x)).vex(4).pfx(P_N66);
    t[0x55] = E(PANDN, O(V, x), O(H, x), O(W, x)).vex(4).pfx(P_N66);
    t[0x56] = E(POR, O(V, x), O(H, x), O(W, x)).vex(4).pfx(P_N66);
    t[0x57] = E(PXOR, O(V, x), O(H, x), O(W, x)).vex(4).pfx(P_N66);
    // One row covers the PS, PD, SS and SD forms. The generator picks the element type from the
    // prefix, and X86_VEX_REPScalar marks that F3 and F2 make the instruction scalar.
    t[0x58] = E(VADD, O(V, x), O(H, x), O(W, x)).vex(2, X86_VEX_REPScalar).pfx(P_ALL4);
    t[0x59] = E(VMUL, O(V, x), O(H, x), O(W, x)).vex(2, X86_VEX_REPScalar).pfx(P_ALL4);
    t[0x5A] = D(decode_0F5A);
    t[0x5B] = D(decode_0F5B);
    t[0x5C] = E(VSUB, O(V, x), O(H, x), O(W, x)).vex(2, X86_VEX_REPScalar).pfx(P_ALL4);
    t[0x5D] = E(VMIN, O(V, x), O(H, x), O(W, x)).vex(2, X86_VEX_REPScalar).pfx(P_ALL4);
    t[0x5E] = E(VDIV, O(V, x), O(H, x), O(W, x)).vex(2, X86_VEX_REPScalar).pfx(P_ALL4);
    t[0x5F] = E(VMAX, O(V, x), O(H, x), O(W, x)).vex(2, X86_VEX_REPScalar).pfx(P_ALL4);
    // These work on 64-bit halves of a 128-bit register and have no MMX counterpart, so they need
    // 66 and stay out of the family table above.
    t[0x6C] = E(PUNPCKLQDQ, O(V, x), O(H, x), O(W, x)).vex(4, X86_VEX_AVX2_256).pfx(P_66);
    t[0x6D] = E(PUNPCKHQDQ, O(V, x), O(H, x), O(W, x)).vex(4, X86_VEX_AVX2_256).pfx(P_66);
    t[0x6E] = E(MOVD_to, O(V, dq), NONE_, O(E, y)).sp(MMX).vex(5).pfx(P_N66);
    t[0x6F] = D(decode_0F6F);
    t[0x70] = D(decode_0F70);
    t[0x71] = D(decode_group12);
    t[0x72] = D(decode_group13);
    t[0x73] = D(decode_group14);
    t[0x77] = D(decode_0F77);
    t[0x78] = D(decode_0F78);
    t[0x79] = D(decode_0F79, O(V, x), O(2op, x), O(U, x)).feat(X86_FEAT_SSE4A);
    // The horizontal operations use F2 for singles and 66 for doubles, and not the usual none and
    // 66. The same goes for VADDSUB at D0.
    t[0x7C] = E(VHADD, O(V, x), O(H, x), O(W, x)).feat(X86_FEAT_SSE3).vex(2).pfx(P_F2 | P_66);
    t[0x7D] = E(VHSUB, O(V, x), O(H, x), O(W, x)).feat(X86_FEAT_SSE3).vex(2).pfx(P_F2 | P_66);
    t[0x7E] = D(decode_0F7E);
    t[0x7F] = D(decode_0F7F);
    t[0xA0] = E(PUSH, NONE_, O(FS, w));
    t[0xA1] = E(POP, O(FS, w));
    t[0xA2] = E(CPUID);
    // With a register as bit index, a memory operand is treated as a bit string: the index may
    // reach beyond the addressed word, so the address has to be adjusted by the index. BitTest
    // marks this. The immediate forms in group 8 wrap the index within the operand and do not need
    // it.
    t[0xA3] = E(BT, NONE_, O(E, v), O(G, v)).sp(BitTest);
    t[0xA4] = E(SHLD, O(E, v), O(2op, v), O(G, v), O(I, b));
    // The count is CL but is not listed, so an empty immediate slot tells the generator to use it.
    // The same applies to SHRD at AD.
    t[0xA5] = E(SHLD, O(E, v), O(2op, v), O(G, v));
    t[0xA8] = E(PUSH, NONE_, O(GS, w));
    t[0xA9] = E(POP, O(GS, w));
    t[0xAA] = E(RSM).chk(X86_CHECK_smm).svm(115);
    t[0xAB] = E(BTS, O(E, v), O(2op, v), O(G, v)).sp(BitTest);
    t[0xAC] = E(SHRD, O(E, v), O(2op, v), O(G, v), O(I, b));
    t[0xAD] = E(SHRD, O(E, v), O(2op, v), O(G, v));
    t[0xAE] = D(decode_group15);
    // The two-operand multiply is expressed as the three-operand one, with the destination as
    // second source through 2op.
    t[0xAF] = E(IMUL3, O(G, v), O(E, v), O(2op, v)).x1(Sgn);
    // The accumulator is not listed, yet the instruction compares with it and may load it, so the
    // generator has to handle it. Either way LOCK is allowed.
    t[0xB0] = E(CMPXCHG, O(E, b), O(2op, b), O(G, b)).sp(HasLock).x2(Uns);
    t[0xB1] = E(CMPXCHG, O(E, v), O(2op, v), O(G, v)).sp(HasLock).x2(Uns);
    t[0xB2] = E(LSS, O(G, v), O(EM, p));
    t[0xB3] = E(BTR, O(E, v), O(2op, v), O(G, v)).sp(BitTest);
    t[0xB4] = E(LFS, O(G, v), O(EM, p));
    t[0xB5] = E(LGS, O(G, v), O(EM, p));
    // MOVZX is a plain MOV whose source is smaller than its destination; the extension kind fills
    // the gap. 0xBE and 0xBF are the sign-extending pair.
    t[0xB6] = E(MOV, O(G, v), O(E, b)).x1(Uns);
    t[0xB7] = E(MOV, O(G, v), O(E, w)).x1(Uns);
    t[0xB8] = D(decode_0FB8);
    t[0xB9] = E(UD, NONE_, O(nop, v));
    t[0xBA] = D(decode_group8, O(E, v), O(2op, v), O(I, b));
    t[0xBB] = E(BTC, O(E, v), O(2op, v), O(G, v)).sp(BitTest);
    t[0xBC] = D(decode_0FBC);
    t[0xBD] = D(decode_0FBD);
    t[0xBE] = E(MOV, O(G, v), O(E, b)).x1(Sgn);
    t[0xBF] = E(MOV, O(G, v), O(E, w)).x1(Sgn);
    t[0xC0] = E(XADD, O(E, b), O(2op, b), O(G, b)).sp(HasLock);
    t[0xC1] = E(XADD, O(E, v), O(2op, v), O(G, v)).sp(HasLock);
    t[0xC2] = E(VCMP, O(V, x), O(H, x), O(W, x), O(I, b)).vex(2, X86_VEX_REPScalar).pfx(P_ALL4);
    t[0xC3] = E(MOV, O(EM, y), O(G, y)).feat(X86_FEAT_SSE2).pfx(P_00);
    t[0xC4] = E(PINSRW, O(V, dq), O(H, dq), O(E, w), O(I, b)).sp(MMX).vex(5).pfx(P_N66);
    t[0xC5] = E(PEXTRW, O(G, d), O(U, dq), O(I, b)).sp(MMX).vex(5).pfx(P_N66);
    t[0xC6] = E(VSHUF, O(V, x), O(H, x), O(W, x), O(I, b)).vex(4).pfx(P_N66);
    t[0xC7] = D(decode_group9);
    // BSWAP is a byte-swapping move from a register to itself, so it borrows the MOVBE generator.
    // Size y limits it to 32 or 64 bits.
    for (int r = 0; r < 8; r++) {
        t[0xC8 + r] = E(MOVBE, O(LoBits, y), O(2op, y));
    }
    t[0xD0] = E(VADDSUB, O(V, x), O(H, x), O(W, x)).feat(X86_FEAT_SSE3).vex(2).pfx(P_F2 | P_66);
    t[0xD6] = D(decode_0FD6);
    t[0xD7] = E(PMOVMSKB, O(G, d), NONE_, O(U, x)).sp(MMX).vex(7, X86_VEX_AVX2_256).pfx(P_N66);
    t[0xE6] = D(decode_0FE6);
    t[0xE7] = E(MOVDQ, O(W, x), NONE_, O(V, x)).sp(MMX).vex(1).pfx(P_N66);
    t[0xF0] = E(MOVDQ, O(V, x), NONE_, O(WM, x))
                  .feat(X86_FEAT_SSE3)
                  .vex(4, X86_VEX_SSEUnaligned)
                  .pfx(P_F2);
    // Neither the destination nor its address is listed: the bytes selected by the mask in U go to
    // the address in rDI, which the generator has to form itself.
    t[0xF7] = E(MASKMOV, NONE_, O(V, dq), O(U, dq)).sp(MMX).vex(4, X86_VEX_AVX2_256).pfx(P_N66);
    t[0xFF] = E(UD, NONE_, O(nop, v));
    return t;
}();

// ---- The three-byte maps ----------------------------------------------------

static constexpr std::array<X86OpEntry, 240> opcodes_0F38_00toEF = [] {
    // Stops at 0xEF because the rows F0 to FF depend on the prefix and live in a table of their
    // own. decode_0F38 has to keep to that split, or the index would run past the 240 entries.
    std::array<X86OpEntry, 240> t{};
    struct Row {
        uint8_t opcode;
        X86GenFunc gen;
        const char *name;
    };
#define R(op, n)                                                                                   \
    Row                                                                                            \
    {                                                                                              \
        op, gen_##n, #n                                                                            \
    }
    constexpr Row ssse3[] = {
        R(0x00, PSHUFB),    R(0x01, PHADDW), R(0x02, PHADDD), R(0x03, PHADDSW),
        R(0x04, PMADDUBSW), R(0x05, PHSUBW), R(0x06, PHSUBD), R(0x07, PHSUBSW),
        R(0x08, PSIGNB),    R(0x09, PSIGNW), R(0x0A, PSIGND), R(0x0B, PMULHRSW),
    };
    for (const Row &r : ssse3) {
        t[r.opcode] = x86_op(r.gen, r.name, O(V, x), O(H, x), O(W, x))
                          .sp(MMX)
                          .feat(X86_FEAT_SSSE3)
                          .vex(4, X86_VEX_AVX2_256)
                          .pfx(P_N66);
    }
    // The absolute values have one source, so op1 is empty and W stays in op2, where the
    // two-source rows have it too.
    for (const Row &r : {R(0x1C, PABSB), R(0x1D, PABSW), R(0x1E, PABSD)}) {
        t[r.opcode] = x86_op(r.gen, r.name, O(V, x), NONE_, O(W, x))
                          .sp(MMX)
                          .feat(X86_FEAT_SSSE3)
                          .vex(4, X86_VEX_AVX2_256)
                          .pfx(P_N66);
    }
    constexpr Row sse41[] = {
        R(0x28, PMULDQ), R(0x29, PCMPEQQ), R(0x2B, VPACKUSDW), R(0x37, PCMPGTQ), R(0x38, PMINSB),
        R(0x39, PMINSD), R(0x3A, PMINUW),  R(0x3B, PMINUD),    R(0x3C, PMAXSB),  R(0x3D, PMAXSD),
        R(0x3E, PMAXUW), R(0x3F, PMAXUD),  R(0x40, PMULLD),
    };
    for (const Row &r : sse41) {
        t[r.opcode] = x86_op(r.gen, r.name, O(V, x), O(H, x), O(W, x))
                          .feat(r.opcode == 0x37 ? X86_FEAT_SSE42 : X86_FEAT_SSE41)
                          .vex(4, X86_VEX_AVX2_256)
                          .pfx(P_66);
    }
    constexpr Row ext[] = {
        R(0x20, VPMOVSXBW), R(0x21, VPMOVSXBD), R(0x22, VPMOVSXBQ), R(0x23, VPMOVSXWD),
        R(0x24, VPMOVSXWQ), R(0x25, VPMOVSXDQ), R(0x30, VPMOVZXBW), R(0x31, VPMOVZXBD),
        R(0x32, VPMOVZXBQ), R(0x33, VPMOVZXWD), R(0x34, VPMOVZXWQ), R(0x35, VPMOVZXDQ),
    };
    // Source sizes for a 128-bit result, indexed by the low three opcode bits, which are equal for
    // the sign-extending 2x and the zero-extending 3x rows. 0x22 gives index 2: two bytes widen to
    // two quadwords, so 16 bits are read. 0x35 gives index 5: two doublewords, 64 bits. The
    // opcodes listed never reach index 6 or 7.
    constexpr X86OpSize ext_size[6] = {X86_SIZE_q, X86_SIZE_d, X86_SIZE_w,
                                       X86_SIZE_q, X86_SIZE_d, X86_SIZE_q};
    for (const Row &r : ext) {
        t[r.opcode] = x86_op(r.gen, r.name, O(V, x), NONE_, X86_TYPE_W, ext_size[r.opcode & 7])
                          .sp(X86_SPECIAL_AVXExtMov)
                          .feat(X86_FEAT_SSE41)
                          .vex(5, X86_VEX_AVX2_256)
                          .pfx(P_66);
    }
    constexpr Row fma[] = {
        R(0x96, VFMADDSUB132Px), R(0x97, VFMSUBADD132Px), R(0x98, VFMADD132Px),
        R(0x99, VFMADD132Sx),    R(0x9A, VFMSUB132Px),    R(0x9B, VFMSUB132Sx),
        R(0x9C, VFNMADD132Px),   R(0x9D, VFNMADD132Sx),   R(0x9E, VFNMSUB132Px),
        R(0x9F, VFNMSUB132Sx),   R(0xA6, VFMADDSUB213Px), R(0xA7, VFMSUBADD213Px),
        R(0xA8, VFMADD213Px),    R(0xA9, VFMADD213Sx),    R(0xAA, VFMSUB213Px),
        R(0xAB, VFMSUB213Sx),    R(0xAC, VFNMADD213Px),   R(0xAD, VFNMADD213Sx),
        R(0xAE, VFNMSUB213Px),   R(0xAF, VFNMSUB213Sx),   R(0xB6, VFMADDSUB231Px),
        R(0xB7, VFMSUBADD231Px), R(0xB8, VFMADD231Px),    R(0xB9, VFMADD231Sx),
        R(0xBA, VFMSUB231Px),    R(0xBB, VFMSUB231Sx),    R(0xBC, VFNMADD231Px),
        R(0xBD, VFNMADD231Sx),   R(0xBE, VFNMSUB231Px),   R(0xBF, VFNMSUB231Sx),
    };
    for (const Row &r : fma) {
        // The scalar forms are the odd opcodes from 9 up in each block of sixteen. 0x97 is odd,
        // but its low digit is 7, so it is packed; 0x98 is even and packed; 0x9B is scalar.
        bool scalar = (r.opcode & 0xf) >= 9 && (r.opcode & 1);
        t[r.opcode] = x86_op(r.gen, r.name, O(V, x), O(H, x), O(W, x))
                          .feat(X86_FEAT_FMA)
                          .vex(6, scalar ? X86_VEX_LIG : X86_VEX_None)
                          .pfx(P_66);
        if (scalar) {
            // One element from memory: its size follows VEX.W.
            t[r.opcode].decode = decode_VFMAScalar;
            // x86_op makes an entry with a generator, so the decoder has to be switched on by
            // hand. The generator set above stays in place and is the one used after the size has
            // been fixed.
            t[r.opcode].is_decode = true;
        }
    }
    t[0xDB] = E(VAESIMC, O(V, dq), NONE_, O(W, dq)).feat(X86_FEAT_AES).vex(4).pfx(P_66);
    for (const Row &r :
         {R(0xDC, VAESENC), R(0xDD, VAESENCLAST), R(0xDE, VAESDEC), R(0xDF, VAESDECLAST)}) {
        t[r.opcode] =
            x86_op(r.gen, r.name, O(V, x), O(H, x), O(W, x)).feat(X86_FEAT_AES).vex(4).pfx(P_66);
    }
    // The SHA instructions exist in legacy encoding alone, hence X86_VEX_SSEOnly, and their
    // destination is also a source, hence 2op. No prefix mask is given. SHA256RNDS2 also reads
    // XMM0, which the entry does not show.
    for (const Row &r : {R(0xC8, SHA1NEXTE), R(0xC9, SHA1MSG1), R(0xCA, SHA1MSG2),
                         R(0xCB, SHA256RNDS2), R(0xCC, SHA256MSG1), R(0xCD, SHA256MSG2)}) {
        t[r.opcode] = x86_op(r.gen, r.name, O(V, dq), O(2op, dq), O(W, dq))
                          .feat(X86_FEAT_SHA_NI)
                          .vex(4, X86_VEX_SSEOnly);
    }
    // Sixteen conditions in the low four bits of the opcode, as for Jcc. The read, compare and add
    // is one atomic step without any LOCK prefix, so the rows are marked Locked.
    for (int r = 0xE0; r <= 0xEF; r++) {
        t[r] = E(CMPccXADD, O(M, y), O(G, y), O(B, y))
                   .sp(Locked)
                   .feat(X86_FEAT_CMPCCXADD)
                   .vex(13)
                   .pfx(P_66)
                   .chk(X86_CHECK_o64 | X86_CHECK_nf0);
    }
#undef R
    // X86_CHECK_W0 appears on rows where VEX.W has to be 0. Rows without a W check, such as the
    // variable shifts at 45 and 47, use W to choose between doublewords and quadwords.
    t[0x0C] = E(VPERMILPS, O(V, x), O(H, x), O(W, x))
                  .feat(X86_FEAT_AVX)
                  .vex(6)
                  .pfx(P_66)
                  .chk(X86_CHECK_W0);
    t[0x0D] = E(VPERMILPD, O(V, x), O(H, x), O(W, x))
                  .feat(X86_FEAT_AVX)
                  .vex(6)
                  .pfx(P_66)
                  .chk(X86_CHECK_W0);
    t[0x0E] =
        E(VTESTPS, NONE_, O(V, x), O(W, x)).feat(X86_FEAT_AVX).vex(6).pfx(P_66).chk(X86_CHECK_W0);
    t[0x0F] =
        E(VTESTPD, NONE_, O(V, x), O(W, x)).feat(X86_FEAT_AVX).vex(6).pfx(P_66).chk(X86_CHECK_W0);
    // The legacy blends take their mask from XMM0, which is not listed. The VEX forms with an
    // explicit mask register are separate opcodes, 4A to 4C of the 0F 3A map.
    t[0x10] = E(PBLENDVB, O(V, x), O(2op, x), O(W, x))
                  .feat(X86_FEAT_SSE41)
                  .vex(4, X86_VEX_AVX2_256)
                  .pfx(P_66);
    t[0x13] = E(VCVTPH2PS, O(V, x), O(2op, x), O(W, xh))
                  .feat(X86_FEAT_F16C)
                  .vex(11)
                  .pfx(P_66)
                  .chk(X86_CHECK_W0);
    t[0x14] = E(BLENDVPS, O(V, x), O(2op, x), O(W, x)).feat(X86_FEAT_SSE41).vex(4).pfx(P_66);
    t[0x15] = E(BLENDVPD, O(V, x), O(2op, x), O(W, x)).feat(X86_FEAT_SSE41).vex(4).pfx(P_66);
    t[0x16] = E(VPERMD, O(V, qq), O(H, qq), O(W, qq))
                  .feat(X86_FEAT_AVX2)
                  .vex(6)
                  .pfx(P_66)
                  .chk(X86_CHECK_W0);
    // The integer and the floating-point permute move the same 32-bit elements, so one entry
    // serves both. The gathers at 92 and 93 are copied from 90 and 91 for the same reason.
    t[0x36] = t[0x16];
    t[0x17] = E(VPTEST, NONE_, O(V, x), O(W, x)).feat(X86_FEAT_SSE41).vex(4).pfx(P_66);
    t[0x18] = E(VPBROADCASTD, O(V, x), NONE_, O(W, d))
                  .feat(X86_FEAT_AVX)
                  .vex(6)
                  .pfx(P_66)
                  .chk(X86_CHECK_W0);
    // The destination is qq because broadcasting a quadword with this opcode exists for 256-bit
    // vectors alone. The integer form at 0x59 allows both lengths and uses x.
    t[0x19] = E(VPBROADCASTQ, O(V, qq), NONE_, O(W, q))
                  .feat(X86_FEAT_AVX)
                  .vex(6)
                  .pfx(P_66)
                  .chk(X86_CHECK_W0);
    t[0x1A] = E(VBROADCASTx128, O(V, qq), NONE_, O(WM, dq))
                  .feat(X86_FEAT_AVX)
                  .vex(6)
                  .pfx(P_66)
                  .chk(X86_CHECK_W0);
    t[0x2A] =
        E(MOVDQ, O(V, x), NONE_, O(WM, x)).feat(X86_FEAT_SSE41).vex(1, X86_VEX_AVX2_256).pfx(P_66);
    t[0x2C] = E(VMASKMOVPS, O(V, x), O(H, x), O(WM, x))
                  .feat(X86_FEAT_AVX)
                  .vex(6)
                  .pfx(P_66)
                  .chk(X86_CHECK_W0);
    t[0x2D] = E(VMASKMOVPD, O(V, x), O(H, x), O(WM, x))
                  .feat(X86_FEAT_AVX)
                  .vex(6)
                  .pfx(P_66)
                  .chk(X86_CHECK_W0);
    // The load has its mask in op1 and its data in op2. The store lists its data V in op1 and its
    // mask H in op2, so the two generators must not be exchanged without swapping the operands.
    t[0x2E] = E(VMASKMOVPS_st, O(M, x), O(V, x), O(H, x))
                  .feat(X86_FEAT_AVX)
                  .vex(6)
                  .pfx(P_66)
                  .chk(X86_CHECK_W0);
    t[0x2F] = E(VMASKMOVPD_st, O(M, x), O(V, x), O(H, x))
                  .feat(X86_FEAT_AVX)
                  .vex(6)
                  .pfx(P_66)
                  .chk(X86_CHECK_W0);
    t[0x41] = E(VPHMINPOSUW, O(V, dq), NONE_, O(W, dq)).feat(X86_FEAT_SSE41).vex(4).pfx(P_66);
    t[0x45] = E(VPSRLV, O(V, x), O(H, x), O(W, x)).feat(X86_FEAT_AVX2).vex(6).pfx(P_66);
    // The arithmetic variable shift has just a doubleword form in AVX2, so unlike its two
    // neighbours it requires W to be 0.
    t[0x46] =
        E(VPSRAV, O(V, x), O(H, x), O(W, x)).feat(X86_FEAT_AVX2).vex(6).pfx(P_66).chk(X86_CHECK_W0);
    t[0x47] = E(VPSLLV, O(V, x), O(H, x), O(W, x)).feat(X86_FEAT_AVX2).vex(6).pfx(P_66);
    t[0x58] = E(VPBROADCASTD, O(V, x), NONE_, O(W, d))
                  .feat(X86_FEAT_AVX2)
                  .vex(6)
                  .pfx(P_66)
                  .chk(X86_CHECK_W0);
    t[0x59] = E(VPBROADCASTQ, O(V, x), NONE_, O(W, q))
                  .feat(X86_FEAT_AVX2)
                  .vex(6)
                  .pfx(P_66)
                  .chk(X86_CHECK_W0);
    t[0x5A] = E(VBROADCASTx128, O(V, qq), NONE_, O(WM, dq))
                  .feat(X86_FEAT_AVX2)
                  .vex(6)
                  .pfx(P_66)
                  .chk(X86_CHECK_W0);
    t[0x78] = E(VPBROADCASTB, O(V, x), NONE_, O(W, b))
                  .feat(X86_FEAT_AVX2)
                  .vex(6)
                  .pfx(P_66)
                  .chk(X86_CHECK_W0);
    t[0x79] = E(VPBROADCASTW, O(V, x), NONE_, O(W, w))
                  .feat(X86_FEAT_AVX2)
                  .vex(6)
                  .pfx(P_66)
                  .chk(X86_CHECK_W0);
    t[0x8C] = E(VPMASKMOV, O(V, x), O(H, x), O(WM, x)).feat(X86_FEAT_AVX2).vex(6).pfx(P_66);
    t[0x8E] = E(VPMASKMOV_st, O(M, x), O(V, x), O(H, x)).feat(X86_FEAT_AVX2).vex(6).pfx(P_66);
    t[0x90] = E(VPGATHERD, O(V, x), O(H, x), O(M, d)).feat(X86_FEAT_AVX2).vex(12).pfx(P_66);
    t[0x92] = t[0x90];
    t[0x91] = E(VPGATHERQ, O(V, x), O(H, x), O(M, q)).feat(X86_FEAT_AVX2).vex(12).pfx(P_66);
    t[0x93] = t[0x91];
    return t;
}();

using Row4 = std::array<X86OpEntry, 4>;
// Indexed by the low four opcode bits and then by prefix_column. Entries that are not set, such as
// the whole row F4, are undefined.
static constexpr std::array<Row4, 16> opcodes_0F38_F0toFF = [] {
    std::array<Row4, 16> t{};
    X86OpEntry movbe_ld = E(MOVBE, O(G, v), O(M, v)).feat(X86_FEAT_MOVBE);
    X86OpEntry movbe_st = E(MOVBE, O(M, v), O(G, v)).feat(X86_FEAT_MOVBE);
    // MOVBE fills the first two columns because 66 there is the operand-size prefix and not a
    // mandatory one. With F2 the opcode turns into CRC32, whose source is a byte at F0 and of
    // operand size at F1.
    t[0] = {movbe_ld, movbe_ld, X86OpEntry{},
            E(CRC32, O(G, d), O(2op, d), O(E, b)).feat(X86_FEAT_SSE42)};
    t[1] = {movbe_st, movbe_st, X86OpEntry{},
            E(CRC32, O(G, d), O(2op, d), O(E, v)).feat(X86_FEAT_SSE42)};
    t[2][0] = E(ANDN, O(G, y), O(B, y), O(E, y)).feat(X86_FEAT_BMI1).vex(13);
    // ModRM.reg selects the instruction, so the destination is B and decode_group17 supplies the
    // generator.
    t[3][0] = D(decode_group17, O(B, y), NONE_, O(E, y)).feat(X86_FEAT_BMI1).vex(13);
    t[5][0] = E(BZHI, O(G, y), O(E, y), O(B, y)).feat(X86_FEAT_BMI2).vex(13);
    // In rows F5 to F7 the prefix picks wholly different instructions, so each column names its
    // own feature, extension and checks. X86_CHECK_nf0 is on the ones that leave the flags alone.
    t[5][2] =
        E(PEXT, O(G, y), O(B, y), O(E, y)).x1(Uns).feat(X86_FEAT_BMI2).vex(13).chk(X86_CHECK_nf0);
    t[5][3] =
        E(PDEP, O(G, y), O(B, y), O(E, y)).x1(Uns).feat(X86_FEAT_BMI2).vex(13).chk(X86_CHECK_nf0);
    // Two add-with-carry forms that use separate flags, CF for ADCX and OF for ADOX, so that two
    // carry chains can run side by side.
    t[6][1] = E(ADCX, O(G, y), O(2op, y), O(E, y)).feat(X86_FEAT_ADX);
    t[6][2] = E(ADOX, O(G, y), O(2op, y), O(E, y)).feat(X86_FEAT_ADX);
    // One factor is fixed to rDX, given as operand type 2. The two halves of the product go to G
    // and to the register B, which is not listed here, so the generator has to find it.
    t[6][3] = E(MULX, O(G, y), O(E, y), O(2, y)).feat(X86_FEAT_BMI2).vex(13).chk(X86_CHECK_nf0);
    t[7][0] = E(BEXTR, O(G, y), O(E, y), O(B, y)).x1(Uns).feat(X86_FEAT_BMI1).vex(13);
    t[7][1] = E(SHLX, O(G, y), O(E, y), O(B, y)).feat(X86_FEAT_BMI2).vex(13).chk(X86_CHECK_nf0);
    // The arithmetic shift widens its input by sign and the logical right shift by zeros. SHLX
    // needs neither, as bits above the operand size do not reach the result of a left shift.
    t[7][2] =
        E(SARX, O(G, y), O(E, y), O(B, y)).x1(Sgn).feat(X86_FEAT_BMI2).vex(13).chk(X86_CHECK_nf0);
    t[7][3] =
        E(SHRX, O(G, y), O(E, y), O(B, y)).x1(Uns).feat(X86_FEAT_BMI2).vex(13).chk(X86_CHECK_nf0);
    return t;
}();

static constexpr Table256 opcodes_0F3A = [] {
    Table256 t{};
    // The quadword permutes need VEX.W to be 1, the reverse of most rows that check W in this map.
    t[0x00] = E(VPERMQ, O(V, qq), O(W, qq), O(I, b))
                  .feat(X86_FEAT_AVX2)
                  .vex(6)
                  .pfx(P_66)
                  .chk(X86_CHECK_W1);
    t[0x01] = t[0x00];
    // The AVX2 doubleword blend moves the same 32-bit elements as the floating-point one at 0x0C,
    // so it uses the same generator with another feature and a W check.
    t[0x02] = E(VBLENDPS, O(V, x), O(H, x), O(W, x), O(I, b))
                  .feat(X86_FEAT_AVX2)
                  .vex(6)
                  .pfx(P_66)
                  .chk(X86_CHECK_W0);
    t[0x04] = E(VPERMILPS_i, O(V, x), O(W, x), O(I, b))
                  .feat(X86_FEAT_AVX)
                  .vex(6)
                  .pfx(P_66)
                  .chk(X86_CHECK_W0);
    t[0x05] = E(VPERMILPD_i, O(V, x), O(W, x), O(I, b))
                  .feat(X86_FEAT_AVX)
                  .vex(6)
                  .pfx(P_66)
                  .chk(X86_CHECK_W0);
    t[0x06] = E(VPERM2x128, O(V, qq), O(H, qq), O(W, qq), O(I, b))
                  .feat(X86_FEAT_AVX)
                  .vex(6)
                  .pfx(P_66)
                  .chk(X86_CHECK_W0);
    // The integer twin of row 06, differing in the feature it needs. This depends on feat giving
    // back a changed copy; row 06 has to keep its AVX requirement. Rows 38 and 39 are derived the
    // same way.
    t[0x46] = t[0x06].feat(X86_FEAT_AVX2);
    t[0x08] = E(VROUNDPS, O(V, x), O(W, x), O(I, b)).feat(X86_FEAT_SSE41).vex(2).pfx(P_66);
    t[0x09] = E(VROUNDPD, O(V, x), O(W, x), O(I, b)).feat(X86_FEAT_SSE41).vex(2).pfx(P_66);
    // The scalar rounds read one element from W, of size ss or sd, and take the rest of the result
    // from H. The packed rows above have no H operand.
    t[0x0A] = E(VROUNDSS, O(V, x), O(H, x), O(W, ss), O(I, b))
                  .feat(X86_FEAT_SSE41)
                  .vex(3, X86_VEX_LIG)
                  .pfx(P_66);
    t[0x0B] = E(VROUNDSD, O(V, x), O(H, x), O(W, sd), O(I, b))
                  .feat(X86_FEAT_SSE41)
                  .vex(3, X86_VEX_LIG)
                  .pfx(P_66);
    t[0x0C] = E(VBLENDPS, O(V, x), O(H, x), O(W, x), O(I, b)).feat(X86_FEAT_SSE41).vex(4).pfx(P_66);
    t[0x0D] = E(VBLENDPD, O(V, x), O(H, x), O(W, x), O(I, b)).feat(X86_FEAT_SSE41).vex(4).pfx(P_66);
    t[0x0E] = E(VPBLENDW, O(V, x), O(H, x), O(W, x), O(I, b))
                  .feat(X86_FEAT_SSE41)
                  .vex(4, X86_VEX_AVX2_256)
                  .pfx(P_66);
    t[0x0F] = E(PALIGNR, O(V, x), O(H, x), O(W, x), O(I, b))
                  .sp(MMX)
                  .feat(X86_FEAT_SSSE3)
                  .vex(4, X86_VEX_AVX2_256)
                  .pfx(P_N66);
    // The memory form writes one byte, but a register destination gets the zero-extended value in
    // full. X86_SPECIAL_Op0_Rd marks this difference between the two forms of E.
    t[0x14] = E(PEXTRB, O(E, b), O(V, dq), O(I, b))
                  .sp(X86_SPECIAL_Op0_Rd)
                  .feat(X86_FEAT_SSE41)
                  .vex(5)
                  .pfx(P_66);
    t[0x15] = E(PEXTRW, O(E, w), O(V, dq), O(I, b))
                  .sp(X86_SPECIAL_Op0_Rd)
                  .feat(X86_FEAT_SSE41)
                  .vex(5)
                  .pfx(P_66);
    // Size y lets one row extract a doubleword or a quadword. PINSR at 0x22 does the same in the
    // other direction.
    t[0x16] = E(PEXTR, O(E, y), O(V, dq), O(I, b)).feat(X86_FEAT_SSE41).vex(5).pfx(P_66);
    t[0x17] = E(VEXTRACTPS, O(E, d), O(V, dq), O(I, b)).feat(X86_FEAT_SSE41).vex(5).pfx(P_66);
    t[0x18] = E(VINSERTx128, O(V, qq), O(H, qq), O(W, dq), O(I, b))
                  .feat(X86_FEAT_AVX)
                  .vex(6)
                  .pfx(P_66)
                  .chk(X86_CHECK_W0);
    t[0x38] = t[0x18].feat(X86_FEAT_AVX2);
    t[0x19] = E(VEXTRACTx128, O(W, dq), O(V, qq), O(I, b))
                  .feat(X86_FEAT_AVX)
                  .vex(6)
                  .pfx(P_66)
                  .chk(X86_CHECK_W0);
    t[0x39] = t[0x19].feat(X86_FEAT_AVX2);
    t[0x1D] = E(VCVTPS2PH, O(W, xh), O(V, x), O(I, b))
                  .feat(X86_FEAT_F16C)
                  .vex(11)
                  .pfx(P_66)
                  .chk(X86_CHECK_W0);
    t[0x20] = E(PINSRB, O(V, dq), O(H, dq), O(E, b), O(I, b))
                  .sp(X86_SPECIAL_Op2_Ry)
                  .feat(X86_FEAT_SSE41)
                  .vex(5)
                  .pfx(P_66);
    t[0x21] = D(decode_VINSERTPS);
    t[0x22] = E(PINSR, O(V, dq), O(H, dq), O(E, y), O(I, b)).feat(X86_FEAT_SSE41).vex(5).pfx(P_66);
    t[0x40] = E(VDPPS, O(V, x), O(H, x), O(W, x), O(I, b)).feat(X86_FEAT_SSE41).vex(2).pfx(P_66);
    t[0x41] = E(VDPPD, O(V, dq), O(H, dq), O(W, dq), O(I, b)).feat(X86_FEAT_SSE41).vex(2).pfx(P_66);
    t[0x42] = E(VMPSADBW, O(V, x), O(H, x), O(W, x), O(I, b))
                  .feat(X86_FEAT_SSE41)
                  .vex(2, X86_VEX_AVX2_256)
                  .pfx(P_66);
    // The immediate picks which quadword of each source is multiplied, so both sources are read
    // whole although each product uses half of them.
    t[0x44] = E(PCLMULQDQ, O(V, dq), O(H, dq), O(W, dq), O(I, b))
                  .feat(X86_FEAT_PCLMULQDQ)
                  .vex(4)
                  .pfx(P_66);
    // The mask is a fourth register, encoded in the upper four bits of the immediate byte. The
    // entry shows it as a plain byte immediate, and the generator has to take the register number
    // out of it.
    t[0x4A] = E(VBLENDVPS, O(V, x), O(H, x), O(W, x), O(I, b))
                  .feat(X86_FEAT_AVX)
                  .vex(6)
                  .pfx(P_66)
                  .chk(X86_CHECK_W0);
    t[0x4B] = E(VBLENDVPD, O(V, x), O(H, x), O(W, x), O(I, b))
                  .feat(X86_FEAT_AVX)
                  .vex(6)
                  .pfx(P_66)
                  .chk(X86_CHECK_W0);
    t[0x4C] = E(VPBLENDVB, O(V, x), O(H, x), O(W, x), O(I, b))
                  .feat(X86_FEAT_AVX)
                  .vex(6, X86_VEX_AVX2_256)
                  .pfx(P_66)
                  .chk(X86_CHECK_W0);
    // A template for the four string compares, which share operands and differ in generator. The
    // results go to ECX or XMM0 and to the flags, so no destination is listed. Row 60 uses the
    // template unchanged; the others replace gen and name, and both have to be changed together.
    X86OpEntry pcmpstr = E(PCMPESTRM, NONE_, O(V, dq), O(W, dq), O(I, b))
                             .feat(X86_FEAT_SSE42)
                             .vex(4, X86_VEX_SSEUnaligned)
                             .pfx(P_66);
    t[0x60] = pcmpstr;
    t[0x61] = pcmpstr;
    t[0x61].gen = gen_PCMPESTRI;
    t[0x61].name = "PCMPESTRI";
    t[0x62] = pcmpstr;
    t[0x62].gen = gen_PCMPISTRM;
    t[0x62].name = "PCMPISTRM";
    t[0x63] = pcmpstr;
    t[0x63].gen = gen_PCMPISTRI;
    t[0x63].name = "PCMPISTRI";
    t[0xCC] = E(SHA1RNDS4, O(V, dq), O(W, dq), O(I, b))
                  .feat(X86_FEAT_SHA_NI)
                  .vex(4, X86_VEX_SSEOnly);
    t[0xDF] = E(VAESKEYGEN, O(V, dq), O(W, dq), O(I, b)).feat(X86_FEAT_AES).vex(4).pfx(P_66);
    // The count is an immediate and the flags stay untouched, so unlike ROR this rotate has a free
    // choice of destination and source.
    t[0xF0] =
        E(RORX, O(G, y), O(E, y), O(I, b)).feat(X86_FEAT_BMI2).vex(13).pfx(P_F2).chk(X86_CHECK_nf0);
    return t;
}();

// ---- Map entry points -------------------------------------------------------

void decode_root(DisasContext *, CPUX86State *, X86OpEntry *entry, uint8_t *b)
{
    *entry = opcodes_root[*b];
}

// Fetches the byte after 0F and stores it through b, so that a second decoder run on the chosen
// entry sees this byte. decode_VxCOMISx, for instance, compares it with 0x2E. decode_root differs
// in this: its caller has already put the opcode in *b.
void decode_0F(DisasContext *s, CPUX86State *env, X86OpEntry *entry, uint8_t *b)
{
    *b = x86_ldub_code(env, s);
    // Under VEX and EVEX the map field names the three-byte maps; 38 and 3A
    // in map 1 are no escapes there.
    if ((s->prefix & (PFX_VEX | PFX_EVEX)) && (*b == 0x38 || *b == 0x3a)) {
        *entry = X86OpEntry{};
        return;
    }
    *entry = opcodes_0F[*b];
}

// Reached through row 38 of the 0F map. It reads one more byte and overwrites *b, which then no
// longer holds 0x38. The entry it picks may name a decoder in turn, such as decode_group17 or
// decode_VFMAScalar.
void decode_0F38(DisasContext *s, CPUX86State *env, X86OpEntry *entry, uint8_t *b)
{
    *b = x86_ldub_code(env, s);
    // The split follows the sizes of the two tables. F2 0F 38 F1 takes the second branch with row
    // 0xF1 - 0xF0 = 1 and column 3, the CRC32 entry. Below F0 the prefix does not change the row
    // and is left to the row's pfx mask.
    if (*b < 0xf0) {
        *entry = opcodes_0F38_00toEF[*b];
    } else {
        *entry = opcodes_0F38_F0toFF[*b - 0xf0][prefix_column(s)];
    }
}

// The same step for the 0F 3A map, where one table of 256 rows is enough because no opcode in it
// means different instructions under different prefixes. The trailing immediate is not read here.
void decode_0F3A(DisasContext *s, CPUX86State *env, X86OpEntry *entry, uint8_t *b)
{
    *b = x86_ldub_code(env, s);
    *entry = opcodes_0F3A[*b];
}
