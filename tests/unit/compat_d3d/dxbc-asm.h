// A small DXBC assembler for the tests: signature chunks, a token program
// built from operand helpers, and the container checksum.  Programs are
// written as token listings next to their assembly text.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <initializer_list>
#include <vector>

namespace dxbc_asm
{

struct Element {
    const char *name;
    uint32_t semantic_index, system_value, component_type, reg;
    uint8_t mask, rw_mask;
};

// Version tokens.
constexpr uint32_t ps_4_0 = 0x00000040, vs_4_0 = 0x00010040, gs_4_0 = 0x00020040,
                   ps_5_0 = 0x00000050, vs_5_0 = 0x00010050, gs_5_0 = 0x00020050,
                   cs_5_0 = 0x00050050, hs_5_0 = 0x00030050, ds_5_0 = 0x00040050;

using Tokens = std::vector<uint32_t>;

// An instruction: the opcode token (length filled in) and its operands.
Tokens ins(uint32_t opcode, std::initializer_list<Tokens> operands = {}, uint32_t controls = 0);
// Operands: four components, one immediate index each.
Tokens dst(uint32_t type, uint32_t reg, uint32_t mask = 0xf);
Tokens src(uint32_t type, uint32_t reg, uint32_t swizzle = 0xe4);
Tokens src2(uint32_t type, uint32_t i0, uint32_t i1, uint32_t swizzle = 0xe4);
Tokens sel1(uint32_t type, uint32_t reg, uint32_t component);
Tokens imm(uint32_t x, uint32_t y, uint32_t z, uint32_t w);
Tokens imm1(uint32_t x);
Tokens fimm(float x, float y, float z, float w);
Tokens raw(std::initializer_list<uint32_t> t);
uint32_t f2u(float f);

// The program: version token, length token, then the instructions.
Tokens program(uint32_t version, std::initializer_list<Tokens> instructions);
// The same of instructions gathered in a list.
Tokens program(uint32_t version, const std::vector<Tokens> &instructions);

// The container: ISGN, OSGN (and PCSG when given), then SHDR.
std::vector<uint8_t> container(const std::vector<Element> &in, const std::vector<Element> &out,
                               const Tokens &prog);
// The same with a PCSG chunk of PATCH elements before the program.
std::vector<uint8_t> container(const std::vector<Element> &in, const std::vector<Element> &out,
                               const std::vector<Element> &patch, const Tokens &prog);
// The 32-bit word at byte AT of container C, and its change.
uint32_t get32(const std::vector<uint8_t> &c, size_t at);
void set32(std::vector<uint8_t> *c, size_t at, uint32_t v);
// Recomputes the checksum after the container was changed.
void reseal(std::vector<uint8_t> *c);
// The byte offset of the program's first token inside a container.
size_t program_offset(const std::vector<uint8_t> &c);
// Replaces the program of C (the last chunk) by P, of the same length or
// not, and fixes the sizes; the checksum is left to reseal.
void replace_program(std::vector<uint8_t> *c, const Tokens &p);

// Operand types used by the fixtures.
enum : uint32_t {
    TEMP = 0,
    INPUT = 1,
    OUTPUT = 2,
    XTEMP = 3,
    SAMPLER = 6,
    RESOURCE = 7,
    CB = 8,
    ICB = 9,
    PATCH_CONSTANT = 27,
    UAV = 30,
    THREAD_ID = 32,
};

} // namespace dxbc_asm
