// Decoder edge cases: which entry an encoding selects, which exception a
// failed check raises (the order of the checks decides), the prefix rules,
// the VEX and EVEX give-back, and the fetch rule's 15-byte and page limits.
#include <gtest/gtest.h>

#include <string>

#include "decode-fixture.h"

namespace
{

// Picks the one CPU feature a row runs without. The fixture's constructor turns every feature bit
// on, so ALL changes nothing and each other value clears a single bit in the switch of the test
// below.
enum Feat { ALL, NO_BMI1, NO_ABM, NO_CR8LEG, NO_POPCNT };

// Rows are brace-initialized in member order. The last two members have defaults, so most rows
// stop at the length, but a row that sets feat must also write extra_flags, as in the rows that
// end in -1, 0, NO_CR8LEG.
struct Case {
    const char *what;
    // The instruction from its first prefix on. The fixture returns 0x90 for a read past the end,
    // so a row that is too short does not fault: the decoder sees 0x90 bytes instead, and the
    // length check can show the mistake.
    std::vector<uint8_t> bytes;
    TestMode mode;
    // Compared exactly. Rows described as #UD expect either X86_DECODE_UD or X86_DECODE_ILLOPC:
    // MOV CR1 gives the first, C6 /1 the second. A new row has to name the right one.
    X86DecodeResult result;
    // Must not be null in a row that expects X86_DECODE_OK, because the test builds a std::string
    // from it. Rows that expect a failure pass nullptr and it is never read.
    const char *name; // entry chosen, when decoding succeeds
    int length;       // -1: not checked
    // ORed into the flags of the mode, so it can add bits but not remove them. The virtual-8086
    // row is therefore Prot32 with HF_VM_MASK on top, and the 32-bit code bit stays set.
    uint32_t extra_flags = 0;
    Feat feat = ALL;
};

// Lengths count all bytes of the instruction, prefixes included. For 66 C7 /0 that is one prefix,
// one opcode byte, one ModRM byte and two immediate bytes, 5 in all; without the 66 the immediate
// has four bytes and the total is 6.
const Case cases[] = {
    {"F3 0F 58 is ADDSS", {0xf3, 0x0f, 0x58, 0xc1}, TestMode::Prot32, X86_DECODE_OK, "VADD", 4},
    {"66 F3 0F 58 is ADDSS too",
     {0x66, 0xf3, 0x0f, 0x58, 0xc1},
     TestMode::Prot32,
     X86_DECODE_OK,
     "VADD",
     5},
    {"F2 after F3 keeps F2",
     {0xf3, 0xf2, 0x0f, 0x58, 0xc1},
     TestMode::Prot32,
     X86_DECODE_OK,
     "VADD",
     5},
    {"F2 0F 38 F0 is CRC32 even with 66",
     {0x66, 0xf2, 0x0f, 0x38, 0xf0, 0xc1},
     TestMode::Prot32,
     X86_DECODE_OK,
     "CRC32",
     6},
    {"0F 38 F0 is MOVBE", {0x0f, 0x38, 0xf0, 0x01}, TestMode::Prot32, X86_DECODE_OK, "MOVBE", 4},
    {"MOVBE register form is #UD",
     {0x0f, 0x38, 0xf0, 0xc1},
     TestMode::Prot32,
     X86_DECODE_UD,
     nullptr,
     -1},
    {"LOCK MOV CR0 reads CR8 with CR8-legacy",
     {0xf0, 0x0f, 0x20, 0xc0},
     TestMode::Prot32,
     X86_DECODE_OK,
     "MOV",
     4},
    {"LOCK MOV CR0 without CR8-legacy is #UD",
     {0xf0, 0x0f, 0x20, 0xc0},
     TestMode::Prot32,
     X86_DECODE_UD,
     nullptr,
     -1,
     0,
     NO_CR8LEG},
    {"MOV CR ignores the mod field", {0x0f, 0x20, 0x00}, TestMode::Prot32, X86_DECODE_OK, "MOV", 3},
    {"MOV CR1 is #UD", {0x0f, 0x20, 0xc8}, TestMode::Prot32, X86_DECODE_UD, nullptr, -1},
    {"MOV CS, r/m16 is #UD", {0x8e, 0xc8}, TestMode::Prot32, X86_DECODE_UD, nullptr, -1},
    {"MOV r/m16, CS is valid", {0x8c, 0xc8}, TestMode::Prot32, X86_DECODE_OK, "MOV", 2},
    {"MOV Sreg 6 is #UD", {0x8e, 0xf0}, TestMode::Prot32, X86_DECODE_UD, nullptr, -1},
    {"TS makes an SSE instruction #NM",
     {0x0f, 0x58, 0xc1},
     TestMode::Prot32,
     X86_DECODE_NM,
     nullptr,
     -1,
     HF_TS_MASK},
    {"TS makes an MMX form #NM",
     {0x0f, 0xfc, 0xc1},
     TestMode::Prot32,
     X86_DECODE_NM,
     nullptr,
     -1,
     HF_TS_MASK},
    {"TS makes a VEX form #NM",
     {0xc5, 0xf8, 0x58, 0xc1},
     TestMode::Prot32,
     X86_DECODE_NM,
     nullptr,
     -1,
     HF_TS_MASK},
    {"TS leaves integer instructions",
     {0x01, 0xc8},
     TestMode::Prot32,
     X86_DECODE_OK,
     "ADD",
     2,
     HF_TS_MASK},
    {"TS leaves class 13 (ANDN)",
     {0xc4, 0xe2, 0x70, 0xf2, 0xc2},
     TestMode::Prot32,
     X86_DECODE_OK,
     "ANDN",
     5,
     HF_TS_MASK},
    {"EM makes an SSE instruction #UD",
     {0x0f, 0x58, 0xc1},
     TestMode::Prot32,
     X86_DECODE_UD,
     nullptr,
     -1,
     HF_EM_MASK},
    {"VEX with vvvv and no vvvv operand is #UD",
     {0xc5, 0xf0, 0x28, 0xc1},
     TestMode::Prot32,
     X86_DECODE_UD,
     nullptr,
     -1},
    {"VEX MOVAPS with vvvv 1111",
     {0xc5, 0xf8, 0x28, 0xc1},
     TestMode::Prot32,
     X86_DECODE_OK,
     "MOVDQ",
     4},
    {"class 13 skips the vvvv check (BEXTR)",
     {0xc4, 0xe2, 0x70, 0xf7, 0xc2},
     TestMode::Prot32,
     X86_DECODE_OK,
     "BEXTR",
     5},
    {"class 13 needs VEX.L = 0",
     {0xc4, 0xe2, 0x74, 0xf2, 0xc2},
     TestMode::Prot32,
     X86_DECODE_UD,
     nullptr,
     -1},
    {"VEX after 66 is #UD",
     {0x66, 0xc5, 0xf8, 0x28, 0xc1},
     TestMode::Prot32,
     X86_DECODE_UD,
     nullptr,
     -1},
    {"VEX map 4 is unimplemented",
     {0xc4, 0xe4, 0x78, 0x00, 0xc1},
     TestMode::Prot32,
     X86_DECODE_ILLOPC,
     nullptr,
     -1},
    {"VEX map 1 has no 0F 38 escape",
     {0xc4, 0xe1, 0x79, 0x38, 0x00, 0xc1},
     TestMode::Prot32,
     X86_DECODE_ILLOPC,
     nullptr,
     -1},
    {"C5 in real mode is LDS", {0xc5, 0xf8}, TestMode::Real16, X86_DECODE_UD, nullptr, -1},
    {"C5 in real mode with memory is LDS", {0xc5, 0x07}, TestMode::Real16, X86_DECODE_OK, "LDS", 2},
    {"C4 in virtual-8086 mode is LES",
     {0xc4, 0x07},
     TestMode::Prot32,
     X86_DECODE_OK,
     "LES",
     2,
     HF_VM_MASK},
    {"C4 with a memory ModRM is LES", {0xc4, 0x07}, TestMode::Prot32, X86_DECODE_OK, "LES", 2},
    {"EVEX is #UD",
     {0x62, 0xf1, 0x7c, 0x48, 0x58, 0xc1},
     TestMode::Prot32,
     X86_DECODE_UD,
     nullptr,
     -1},
    {"62 in 16-bit code is BOUND", {0x62, 0xc1}, TestMode::Prot16, X86_DECODE_UD, nullptr, -1},
    {"62 in 16-bit code with memory is BOUND",
     {0x62, 0x07},
     TestMode::Prot16,
     X86_DECODE_OK,
     "BOUND",
     2},
    {"62 with a memory ModRM is BOUND", {0x62, 0x07}, TestMode::Prot32, X86_DECODE_OK, "BOUND", 2},
    {"82 decodes as 80", {0x82, 0xc0, 0x05}, TestMode::Prot32, X86_DECODE_OK, "ADD", 3},
    {"83 /7 is CMP", {0x83, 0xf8, 0x05}, TestMode::Prot32, X86_DECODE_OK, "CMP", 3},
    {"F3 90 is PAUSE", {0xf3, 0x90}, TestMode::Prot32, X86_DECODE_OK, "PAUSE", 2},
    {"66 90 is NOP", {0x66, 0x90}, TestMode::Prot32, X86_DECODE_OK, "MOV", 2},
    {"C6 /1 is #UD", {0xc6, 0xc8, 0x01}, TestMode::Prot32, X86_DECODE_ILLOPC, nullptr, -1},
    {"C7 /0 is MOV Iz", {0xc7, 0x00, 1, 2, 3, 4}, TestMode::Prot32, X86_DECODE_OK, "MOV", 6},
    {"66 C7 /0 has a 16-bit immediate",
     {0x66, 0xc7, 0x00, 1, 2},
     TestMode::Prot32,
     X86_DECODE_OK,
     "MOV",
     5},
    {"8F /1 is #UD", {0x8f, 0xc8}, TestMode::Prot32, X86_DECODE_ILLOPC, nullptr, -1},
    {"FE /2 is #UD", {0xfe, 0xd0}, TestMode::Prot32, X86_DECODE_ILLOPC, nullptr, -1},
    {"FF /7 is #UD", {0xff, 0xf8}, TestMode::Prot32, X86_DECODE_ILLOPC, nullptr, -1},
    {"FF /2 is CALL_m", {0xff, 0xd0}, TestMode::Prot32, X86_DECODE_OK, "CALL_m", 2},
    {"0F BC without BMI1 is BSF",
     {0xf3, 0x0f, 0xbc, 0xc1},
     TestMode::Prot32,
     X86_DECODE_OK,
     "BSF",
     4,
     0,
     NO_BMI1},
    {"F3 0F BC with BMI1 is TZCNT",
     {0xf3, 0x0f, 0xbc, 0xc1},
     TestMode::Prot32,
     X86_DECODE_OK,
     "TZCNT",
     4},
    {"F3 0F BD with ABM is LZCNT",
     {0xf3, 0x0f, 0xbd, 0xc1},
     TestMode::Prot32,
     X86_DECODE_OK,
     "LZCNT",
     4},
    {"F3 0F BD without ABM is BSR",
     {0xf3, 0x0f, 0xbd, 0xc1},
     TestMode::Prot32,
     X86_DECODE_OK,
     "BSR",
     4,
     0,
     NO_ABM},
    {"0F B8 without F3 is #UD",
     {0x0f, 0xb8, 0xc1},
     TestMode::Prot32,
     X86_DECODE_ILLOPC,
     nullptr,
     -1},
    {"F3 0F B8 is POPCNT", {0xf3, 0x0f, 0xb8, 0xc1}, TestMode::Prot32, X86_DECODE_OK, "POPCNT", 4},
    {"POPCNT needs its feature",
     {0xf3, 0x0f, 0xb8, 0xc1},
     TestMode::Prot32,
     X86_DECODE_UD,
     nullptr,
     -1,
     0,
     NO_POPCNT},
    {"0F 78 without 66 or F2 is #UD",
     {0x0f, 0x78, 0xc1},
     TestMode::Prot32,
     X86_DECODE_ILLOPC,
     nullptr,
     -1},
    {"0F 79 without 66 or F2 is #UD",
     {0x0f, 0x79, 0xc1},
     TestMode::Prot32,
     X86_DECODE_ILLOPC,
     nullptr,
     -1},
    {"66 F3 0F 78 is #UD",
     {0x66, 0xf3, 0x0f, 0x78, 0xc1, 1, 2},
     TestMode::Prot32,
     X86_DECODE_ILLOPC,
     nullptr,
     -1},
    {"66 0F AE /6 memory is CLWB",
     {0x66, 0x0f, 0xae, 0x30},
     TestMode::Prot32,
     X86_DECODE_OK,
     "MOV",
     4},
    {"0F AE /6 memory is XSAVEOPT",
     {0x0f, 0xae, 0x30},
     TestMode::Prot32,
     X86_DECODE_OK,
     "XSAVEOPT",
     3},
    {"0F AE /5 register is LFENCE",
     {0x0f, 0xae, 0xe8},
     TestMode::Prot32,
     X86_DECODE_OK,
     "LFENCE",
     3},
    {"0F AE /6 register is MFENCE",
     {0x0f, 0xae, 0xf0},
     TestMode::Prot32,
     X86_DECODE_OK,
     "MFENCE",
     3},
    {"0F AE /7 register is SFENCE",
     {0x0f, 0xae, 0xf8},
     TestMode::Prot32,
     X86_DECODE_OK,
     "SFENCE",
     3},
    {"0F AE /4 register is #UD",
     {0x0f, 0xae, 0xe0},
     TestMode::Prot32,
     X86_DECODE_ILLOPC,
     nullptr,
     -1},
    {"RDFSBASE is 64-bit only",
     {0xf3, 0x0f, 0xae, 0xc0},
     TestMode::Prot32,
     X86_DECODE_UD,
     nullptr,
     -1},
    {"LOCK ADD to memory", {0xf0, 0x01, 0x08}, TestMode::Prot32, X86_DECODE_OK, "ADD", 3},
    {"LOCK ADD to a register is #UD",
     {0xf0, 0x01, 0xc8},
     TestMode::Prot32,
     X86_DECODE_UD,
     nullptr,
     -1},
    {"LOCK MOV is #UD", {0xf0, 0x89, 0x08}, TestMode::Prot32, X86_DECODE_UD, nullptr, -1},
    {"LOCK BT is #UD", {0xf0, 0x0f, 0xa3, 0x08}, TestMode::Prot32, X86_DECODE_UD, nullptr, -1},
    {"LOCK BTS to memory", {0xf0, 0x0f, 0xab, 0x08}, TestMode::Prot32, X86_DECODE_OK, "BTS", 4},
    {"LOCK CMP is #UD", {0xf0, 0x39, 0x08}, TestMode::Prot32, X86_DECODE_UD, nullptr, -1},
    {"LOCK 83 /7 is #UD", {0xf0, 0x83, 0x38, 1}, TestMode::Prot32, X86_DECODE_UD, nullptr, -1},
    {"LEA of a register is #UD", {0x8d, 0xc0}, TestMode::Prot32, X86_DECODE_UD, nullptr, -1},
    {"ARPL in real mode is #UD", {0x63, 0xc8}, TestMode::Real16, X86_DECODE_UD, nullptr, -1},
    {"ARPL in protected mode", {0x63, 0xc8}, TestMode::Prot16, X86_DECODE_OK, "ARPL", 2},
    {"LAR in real mode is #UD", {0x0f, 0x02, 0xc8}, TestMode::Real16, X86_DECODE_UD, nullptr, -1},
    {"SYSEXIT in real mode is #UD", {0x0f, 0x35}, TestMode::Real16, X86_DECODE_UD, nullptr, -1},
    {"RSM decodes; SMM is checked later", {0x0f, 0xaa}, TestMode::Prot32, X86_DECODE_OK, "RSM", 2},
    {"16-bit [BP+SI+disp8]", {0x8b, 0x42, 0x10}, TestMode::Real16, X86_DECODE_OK, "MOV", 3},
    {"16-bit disp16 alone", {0x8b, 0x06, 0x34, 0x12}, TestMode::Real16, X86_DECODE_OK, "MOV", 4},
    {"32-bit SIB with no base",
     {0x8b, 0x04, 0x25, 1, 2, 3, 4},
     TestMode::Prot32,
     X86_DECODE_OK,
     "MOV",
     7},
    {"67 in 32-bit code gives 16-bit addressing",
     {0x67, 0x8b, 0x06, 0x34, 0x12},
     TestMode::Prot32,
     X86_DECODE_OK,
     "MOV",
     5},
    {"A1 moffs of address size", {0xa1, 1, 2, 3, 4}, TestMode::Prot32, X86_DECODE_OK, "MOV", 5},
    {"67 A1 moffs16", {0x67, 0xa1, 1, 2}, TestMode::Prot32, X86_DECODE_OK, "MOV", 4},
    {"ENTER Iw Ib", {0xc8, 1, 2, 3}, TestMode::Prot32, X86_DECODE_OK, "ENTER", 4},
    {"far CALL ptr16:32", {0x9a, 1, 2, 3, 4, 5, 6}, TestMode::Prot32, X86_DECODE_OK, "CALLF", 7},
    {"far CALL ptr16:16 in 16-bit code",
     {0x9a, 1, 2, 3, 4},
     TestMode::Real16,
     X86_DECODE_OK,
     "CALLF",
     5},
    {"66 E9 has a 16-bit displacement",
     {0x66, 0xe9, 1, 2},
     TestMode::Prot32,
     X86_DECODE_OK,
     "JMP",
     4},
    {"HLT at any CPL decodes (CPL is the driver's)",
     {0xf4},
     TestMode::Prot32,
     X86_DECODE_OK,
     "HLT",
     1},
    {"undefined one-byte opcode D6 is SALC", {0xd6}, TestMode::Prot32, X86_DECODE_OK, "SALC", 1},
    {"0F 04 is undefined", {0x0f, 0x04}, TestMode::Prot32, X86_DECODE_ILLOPC, nullptr, -1},
    {"0F 0B is UD2 (a defined #UD)", {0x0f, 0x0b}, TestMode::Prot32, X86_DECODE_OK, "UD", 2},
};

// Has no state of its own and only gives TEST_P its parameter type. The decoder state lives in a
// DecodeFixture local to the test body, so no row can affect another.
class DecodeCase : public ::testing::TestWithParam<Case>
{
};

// Decodes one row of the table. The order of the setup matters: the constructor assigns the mode
// flags and all feature words, so the extra flags and the missing feature have to be applied after
// it and before decode().
TEST_P(DecodeCase, Decodes)
{
    const Case &c = GetParam();
    DecodeFixture f(c.mode);
    f.s.flags |= c.extra_flags;
    // Each case clears one CPUID bit and leaves its neighbours set. ABM and CR8-legacy share a
    // feature word, bits 5 and 4, so the row without ABM still has CR8-legacy.
    switch (c.feat) {
    case NO_BMI1:
        f.s.cpuid_7_0_ebx_features &= ~(1 << 3);
        break;
    case NO_ABM:
        f.s.cpuid_ext3_features &= ~(1 << 5);
        break;
    case NO_CR8LEG:
        f.s.cpuid_ext3_features &= ~(1 << 4);
        break;
    case NO_POPCNT:
        f.s.cpuid_ext_features &= ~(1 << 23);
        break;
    case ALL:
        break;
    }
    X86DecodedInsn d;
    // An EXPECT, so a wrong result is reported and the checks of the name and length still run for
    // a row that should have decoded.
    EXPECT_EQ(c.result, f.decode(c.bytes, &d)) << c.what;
    if (c.result == X86_DECODE_OK) {
        // Has to be an ASSERT: comparing a std::string with a null char pointer is undefined, so
        // the test must stop here if the entry has no name.
        ASSERT_NE(nullptr, d.e.name) << c.what;
        EXPECT_EQ(std::string(c.name), d.e.name) << c.what;
        if (c.length >= 0) {
            EXPECT_EQ(c.length, f.length()) << c.what;
        }
    }
}

// Makes a separate test of each row, numbered by its position from 0. A row inserted in the middle
// renumbers those after it, so the text in what is the stable way to find a failing row.
INSTANTIATE_TEST_SUITE_P(Table, DecodeCase, ::testing::ValuesIn(cases));

// The table only checks the name and length of 66 F3 0F 58; this looks at what is left in the
// context. ModRM 01 selects memory at [ECX], which makes the size of the memory operand visible.
TEST(Decode, MandatoryPrefixDropsDataForGood)
{
    DecodeFixture f;
    X86DecodedInsn d;
    ASSERT_EQ(X86_DECODE_OK, f.decode({0x66, 0xf3, 0x0f, 0x58, 0x01}, &d));
    // Compares the whole prefix word and not just one bit, so it fails if the 66 is still recorded
    // beside the F3.
    EXPECT_EQ(PFX_REPZ, f.s.prefix);
    // The memory operand of the scalar form is one single.
    EXPECT_EQ(X86_SIZE_ss, d.e.s2);
    EXPECT_EQ(MO_32, d.op[2].ot);
}

// ModRM C0 has 0 in its reg field, which names CR0. With LOCK and the CR8-legacy feature the
// number becomes 0 + 8 = 8. The prefix has then done its work and must not remain as a request for
// a locked access.
TEST(Decode, CR8ViaLockDropsTheLock)
{
    DecodeFixture f;
    X86DecodedInsn d;
    ASSERT_EQ(X86_DECODE_OK, f.decode({0xf0, 0x0f, 0x20, 0xc0}, &d));
    EXPECT_EQ(8, d.op[1].n);
    EXPECT_FALSE(f.s.prefix & PFX_LOCK);
    // Holds only when the intercept is 8, that is, when it was formed from the substituted
    // register number and not from the 0 in the encoding.
    EXPECT_EQ(0, d.e.intercept - 8); // the CR number joins the intercept
}

// 26 is the ES prefix and 64 the FS prefix. Two overrides are no error: the later one replaces the
// earlier. ModRM 00 is [EAX], so without a prefix the segment would be DS.
TEST(Decode, SegmentOverrideLastWins)
{
    DecodeFixture f;
    X86DecodedInsn d;
    ASSERT_EQ(X86_DECODE_OK, f.decode({0x26, 0x64, 0x8b, 0x00}, &d));
    EXPECT_EQ(R_FS, f.s.override);
}

// Address parts: base, index, scale, displacement and default segment.
struct AddrCase {
    std::vector<uint8_t> bytes;
    TestMode mode;
    // Register numbers, or -1 where the address has no base or no index. The scale is a shift
    // count, so 2 means the index times 4. The displacement is the sign-extended value, and seg is
    // the default segment before any override.
    int base, index, scale, disp, seg;
};

// Each row is opcode 8B, a load whose source is the memory operand, so that only the address bytes
// differ between rows.
TEST(Decode, AddressParts)
{
    // For 8B 44 B3 08, ModRM 44 asks for a SIB byte and an 8-bit displacement. SIB B3 splits into
    // scale 2, index 6 (ESI) and base 3 (EBX), giving EBX + ESI * 4 + 8. For SIB 65 the index
    // field is 4, meaning none, and base 5 with mod 0 means only a 32-bit displacement; the scale
    // field is still reported as 1.
    const AddrCase cases[] = {
        {{0x8b, 0x00}, TestMode::Prot32, R_EAX, -1, 0, 0, R_DS},
        {{0x8b, 0x45, 0xfc}, TestMode::Prot32, R_EBP, -1, 0, -4, R_SS},
        {{0x8b, 0x04, 0x24}, TestMode::Prot32, R_ESP, -1, 0, 0, R_SS},
        {{0x8b, 0x44, 0xb3, 0x08}, TestMode::Prot32, R_EBX, R_ESI, 2, 8, R_DS},
        {{0x8b, 0x05, 0x78, 0x56, 0x34, 0x12}, TestMode::Prot32, -1, -1, 0, 0x12345678, R_DS},
        {{0x8b, 0x04, 0x65, 4, 0, 0, 0}, TestMode::Prot32, -1, -1, 1, 4, R_DS},
        {{0x8b, 0x02}, TestMode::Real16, R_EBP, R_ESI, 0, 0, R_SS},
        {{0x8b, 0x46, 0x02}, TestMode::Real16, R_EBP, -1, 0, 2, R_SS},
        {{0x8b, 0x87, 0xfe, 0xff}, TestMode::Real16, R_EBX, -1, 0, -2, R_DS},
        {{0x8b, 0x06, 0xfe, 0xff}, TestMode::Real16, -1, -1, 0, -2, R_DS},
    };
    for (const AddrCase &c : cases) {
        // A new fixture for each row, since the rows change between 32-bit protected and 16-bit
        // real mode.
        DecodeFixture f(c.mode);
        X86DecodedInsn d;
        ASSERT_EQ(X86_DECODE_OK, f.decode(c.bytes, &d));
        EXPECT_EQ(c.base, d.mem.base);
        EXPECT_EQ(c.index, d.mem.index);
        EXPECT_EQ(c.scale, d.mem.scale);
        EXPECT_EQ(c.disp, d.mem.disp);
        // In these rows SS is the default when the base is EBP or ESP, and DS otherwise, also when
        // there is no base at all. The 16-bit form 8B 06 is a bare displacement, not [BP], and so
        // gets DS.
        EXPECT_EQ(c.seg, d.mem.def_seg);
        // Operand 1 is the source of the load, the one that must be marked as having an address.
        EXPECT_TRUE(d.op[1].has_ea);
    }
}

// POP forms the address of a memory destination after it has incremented ESP. The decoder accounts
// for this by adding the operand size to the displacement: 8 + 4 = 12 for a 32-bit pop and 8 + 2 =
// 10 with a 66 prefix. If this were lost, the value would be stored one slot too low.
TEST(Decode, PopToESPBasedMemorySeesTheIncrementedESP)
{
    DecodeFixture f;
    X86DecodedInsn d;
    ASSERT_EQ(X86_DECODE_OK, f.decode({0x8f, 0x44, 0x24, 0x08}, &d));
    EXPECT_EQ(12, d.mem.disp);
    ASSERT_EQ(X86_DECODE_OK, f.decode({0x66, 0x8f, 0x44, 0x24, 0x08}, &d));
    EXPECT_EQ(10, d.mem.disp);
    // ModRM 43 uses EBX as the base. The increment of ESP does not move this address, so the
    // displacement stays 8.
    ASSERT_EQ(X86_DECODE_OK, f.decode({0x8f, 0x43, 0x08}, &d));
    EXPECT_EQ(8, d.mem.disp);
}

// The same kind of byte is widened differently by different instructions: FF becomes 0xffffffff as
// an arithmetic operand but stays 0xff as a port number, where sign extension would name another
// port.
TEST(Decode, ImmediatesAreExtendedByKind)
{
    DecodeFixture f;
    X86DecodedInsn d;
    ASSERT_EQ(X86_DECODE_OK, f.decode({0x83, 0xc0, 0xff}, &d)); // ADD EAX, -1
    EXPECT_EQ(0xffffffffu, d.op[2].imm);
    ASSERT_EQ(X86_DECODE_OK, f.decode({0xe4, 0xff}, &d)); // IN AL, 0xff
    EXPECT_EQ(0xffu, d.op[1].imm);
    // The count of SHLD is looked up in d.immediate and not in an operand. It is sign-extended, so
    // 80 becomes 0xffffff80, and the low byte still holds the encoded value.
    ASSERT_EQ(X86_DECODE_OK, f.decode({0x0f, 0xa4, 0xc1, 0x80}, &d)); // SHLD with imm8
    EXPECT_EQ(0xffffff80u, d.immediate);
}

// The privilege checks after decoding, in their order: CPL 0 first (#GP),
// then SMM (#UD), then IOPL (#GP).
struct PrivCase {
    const char *what;
    std::vector<uint8_t> bytes;
    // Stored directly in the context before decoding. The fixture's mode flags say nothing about
    // either, so each row gives both.
    int cpl, iopl;
    uint32_t flags;
    // The results of x86_check_cpl0 and x86_check_smm_iopl, in that order. Each is what its
    // function returns alone: HLT at CPL 3 has X86_DECODE_GP in the first and X86_DECODE_OK in the
    // second.
    X86DecodeResult cpl0, later;
};

// Every row must decode first, whatever its privilege, because decoding leaves these checks to the
// two functions called afterwards. RSM outside SMM, for instance, decodes and is refused only by
// the second one.
TEST(Decode, PrivilegeChecks)
{
    // CLI outside vm86 depends on CPL against IOPL: 3 against 0 is refused, 3 against 3 passes. In
    // vm86 an IOPL of 2 is still too low. PUSHF and INT n have vm86 rows with IOPL 0 that fail,
    // while PUSHF at the same CPL and IOPL outside vm86 passes.
    const PrivCase cases[] = {
        {"HLT at CPL 0", {0xf4}, 0, 0, 0, X86_DECODE_OK, X86_DECODE_OK},
        {"HLT at CPL 3", {0xf4}, 3, 0, 0, X86_DECODE_GP, X86_DECODE_OK},
        {"MOV CR0 at CPL 1", {0x0f, 0x20, 0xc0}, 1, 3, 0, X86_DECODE_GP, X86_DECODE_OK},
        {"RSM outside SMM", {0x0f, 0xaa}, 0, 0, 0, X86_DECODE_OK, X86_DECODE_UD},
        {"RSM in SMM", {0x0f, 0xaa}, 0, 0, HF_SMM_MASK, X86_DECODE_OK, X86_DECODE_OK},
        {"CLI at CPL 3, IOPL 0", {0xfa}, 3, 0, 0, X86_DECODE_OK, X86_DECODE_GP},
        {"CLI at CPL 3, IOPL 3", {0xfa}, 3, 3, 0, X86_DECODE_OK, X86_DECODE_OK},
        {"CLI in vm86, IOPL 2", {0xfa}, 3, 2, HF_VM_MASK, X86_DECODE_OK, X86_DECODE_GP},
        {"PUSHF in vm86, IOPL 3", {0x9c}, 3, 3, HF_VM_MASK, X86_DECODE_OK, X86_DECODE_OK},
        {"PUSHF in vm86, IOPL 0", {0x9c}, 3, 0, HF_VM_MASK, X86_DECODE_OK, X86_DECODE_GP},
        {"PUSHF at CPL 3, IOPL 0 (no check outside vm86)",
         {0x9c},
         3,
         0,
         0,
         X86_DECODE_OK,
         X86_DECODE_OK},
        {"INT n in vm86, IOPL 0", {0xcd, 0x21}, 3, 0, HF_VM_MASK, X86_DECODE_OK, X86_DECODE_GP},
    };
    for (const PrivCase &c : cases) {
        DecodeFixture f;
        f.s.flags |= c.flags;
        f.s.cpl = c.cpl;
        f.s.iopl = c.iopl;
        X86DecodedInsn d;
        ASSERT_EQ(X86_DECODE_OK, f.decode(c.bytes, &d)) << c.what;
        EXPECT_EQ(c.cpl0, x86_check_cpl0(&f.s, &d)) << c.what;
        // Called even when the first check has failed, so that a row pins down both functions
        // independently.
        EXPECT_EQ(c.later, x86_check_smm_iopl(&f.s, &d)) << c.what;
    }
}

// The fetch rule: the 16th byte raises #GP, unless reading it faults first.
TEST(Decode, SixteenBytesAreTooLong)
{
    DecodeFixture f;
    X86DecodedInsn d;
    // Fifteen prefixes use up the whole limit, which makes the 90 opcode the 16th byte. Repeating
    // a prefix is allowed, so the length is the only thing wrong here.
    std::vector<uint8_t> b(15, 0x66);
    b.push_back(0x90);
    EXPECT_EQ(X86_DECODE_TOO_LONG, f.decode(b, &d));
    // One prefix fewer: 14 + 1 = 15 bytes, the longest instruction that is accepted.
    std::vector<uint8_t> ok(14, 0x66);
    ok.push_back(0x90);
    EXPECT_EQ(X86_DECODE_OK, f.decode(ok, &d));
    EXPECT_EQ(15, f.length());
}

// Shows the order of the two events when the 16th byte is on a page that cannot be read. The
// fixture's reader only records a fault and still returns a byte, so decoding goes on to its
// result and both can be checked in one run.
TEST(Decode, TooLongAcrossAPageProbesThePageFirst)
{
    DecodeFixture f;
    X86DecodedInsn d;
    // Bytes 0..14 at the end of one page, the 16th at the start of the next.
    f.start = 0x1ff1;
    // The 15th byte is at 0x1ff1 + 14 = 0x1fff, still readable, and the 16th at 0x2000 is the
    // first address that faults.
    f.unmapped_from = 0x2000;
    std::vector<uint8_t> b(15, 0x66);
    b.push_back(0x90);
    EXPECT_EQ(X86_DECODE_TOO_LONG, f.decode(b, &d));
    EXPECT_TRUE(f.faulted);
    // Must stop the test if nothing was read, because back() on an empty vector is undefined.
    ASSERT_FALSE(f.reads.empty());
    // The probe is the last read: after touching the new page the decoder fetches nothing more.
    EXPECT_EQ(0x2000u, f.reads.back());

    // Entirely within one page: no probe of the next one.
    f.start = 0x1000;
    // The 16th byte is now at 0x100f, far below unmapped_from, which is still 0x2000. decode()
    // clears faulted and reads at its start, so the fault of the first run does not carry over.
    EXPECT_EQ(X86_DECODE_TOO_LONG, f.decode(b, &d));
    EXPECT_FALSE(f.faulted);
}

// The last argument of decode() is the instruction's number in its block. The same bytes at the
// same address are decoded as number 2 and then as number 1, so that number alone accounts for the
// different results.
TEST(Decode, ALaterInstructionMayNotCrossThePage)
{
    DecodeFixture f;
    X86DecodedInsn d;
    // Only B8 and the first immediate byte fit, at 0x1ffe and 0x1fff; the other three start at
    // 0x2000. unmapped_from keeps its default, so nothing faults and the page-cross result comes
    // from the addresses alone.
    f.start = 0x1ffe;
    // B8 imm32 from 0x1ffe runs into the next page.
    std::vector<uint8_t> b = {0xb8, 1, 2, 3, 4};
    EXPECT_EQ(X86_DECODE_PAGE_CROSS, f.decode(b, &d, 2));
    // As the first instruction of its block it decodes.
    EXPECT_EQ(X86_DECODE_OK, f.decode(b, &d, 1));
    // All five bytes were consumed, which puts the end at 0x2003, on the second page.
    EXPECT_EQ(5, f.length());
}

} // namespace
