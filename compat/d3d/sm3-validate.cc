// The Direct3D 9 token-stream check: one walk over the stream with the
// opcode table below, then the call graph.  Nothing outside the stream is
// read, every index is checked against its version's register file, and
// subroutines must form a call tree no deeper than 4 whose inlined size
// fits the cap, so that the up-converter can expand them without limits
// of its own.
#include "compat/d3d/sm3-validate.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <vector>

namespace zuvo_d3d
{

namespace
{

// Versions are packed as major << 8 | minor, so plain integer comparison orders them: 0x104 <
// 0x200 < 0x300. Walker::run builds v_ the same way, and the range tests below rely on it.
constexpr uint16_t v11 = 0x101, v12 = 0x102, v13 = 0x103, v14 = 0x104, v20 = 0x200, v21 = 0x201,
                   v30 = 0x300;

// Operand letters:
//   D  destination (temps and outputs of the version)
//   A  a0 as destination (mova)
//   T  t# as destination (ps 1.1-1.3 texture instructions)
//   K  texkill's register (r# or t#)
//   P  p0 as destination (setp)
//   S  source (temps, inputs, constants of the version)
//   t  t# as source (ps 1.1-1.3 texture instructions)
//   Z  sampler source
//   I  integer constant source (loop, rep)
//   B  boolean constant or predicate source (if, callnz)
//   p  predicate source (breakp)
//   l  aL (loop)
//   L  label
// dcl, def, defi and defb have their own layouts and an empty string.
constexpr Sm3OpcodeInfo opcode_table[] = {
    {0, "nop", "", v11, v30, v11, v30},         {1, "mov", "DS", v11, v30, v11, v30},
    {2, "add", "DSS", v11, v30, v11, v30},      {3, "sub", "DSS", v11, v30, v11, v30},
    {4, "mad", "DSSS", v11, v30, v11, v30},     {5, "mul", "DSS", v11, v30, v11, v30},
    {6, "rcp", "DS", v11, v30, v20, v30},       {7, "rsq", "DS", v11, v30, v20, v30},
    {8, "dp3", "DSS", v11, v30, v11, v30},      {9, "dp4", "DSS", v11, v30, v12, v30},
    {10, "min", "DSS", v11, v30, v20, v30},     {11, "max", "DSS", v11, v30, v20, v30},
    {12, "slt", "DSS", v11, v30, 0, 0},         {13, "sge", "DSS", v11, v30, 0, 0},
    {14, "exp", "DS", v11, v30, v20, v30},      {15, "log", "DS", v11, v30, v20, v30},
    {16, "lit", "DS", v11, v30, 0, 0},          {17, "dst", "DSS", v11, v30, 0, 0},
    {18, "lrp", "DSSS", v20, v30, v11, v30},    {19, "frc", "DS", v11, v30, v20, v30},
    {20, "m4x4", "DSS", v11, v30, v20, v30},    {21, "m4x3", "DSS", v11, v30, v20, v30},
    {22, "m3x4", "DSS", v11, v30, v20, v30},    {23, "m3x3", "DSS", v11, v30, v20, v30},
    {24, "m3x2", "DSS", v11, v30, v20, v30},    {25, "call", "L", v20, v30, v21, v30},
    {26, "callnz", "LB", v20, v30, v21, v30},   {27, "loop", "lI", v20, v30, v30, v30},
    {28, "ret", "", v20, v30, v21, v30},        {29, "endloop", "", v20, v30, v30, v30},
    {30, "label", "L", v20, v30, v21, v30},     {31, "dcl", "", v11, v30, v20, v30},
    {32, "pow", "DSS", v20, v30, v20, v30},     {33, "crs", "DSS", v20, v30, v20, v30},
    {34, "sgn", "DSSS", v20, v30, 0, 0},        {35, "abs", "DS", v20, v30, v20, v30},
    {36, "nrm", "DS", v20, v30, v20, v30},      {37, "sincos", "DSSS", v20, v21, v20, v21},
    {37, "sincos", "DS", v30, v30, v30, v30},   {38, "rep", "I", v20, v30, v21, v30},
    {39, "endrep", "", v20, v30, v21, v30},     {40, "if", "B", v20, v30, v21, v30},
    {41, "ifc", "SS", v21, v30, v21, v30},      {42, "else", "", v20, v30, v21, v30},
    {43, "endif", "", v20, v30, v21, v30},      {44, "break", "", v21, v30, v21, v30},
    {45, "breakc", "SS", v21, v30, v21, v30},   {46, "mova", "AS", v20, v30, 0, 0},
    {47, "defb", "", v20, v30, v21, v30},       {48, "defi", "", v20, v30, v21, v30},
    {64, "texcoord", "T", 0, 0, v11, v13},      {64, "texcrd", "DS", 0, 0, v14, v14},
    {65, "texkill", "K", 0, 0, v11, v30},       {66, "tex", "T", 0, 0, v11, v13},
    {66, "texld", "DS", 0, 0, v14, v14},        {66, "texld", "DSZ", 0, 0, v20, v30},
    {67, "texbem", "Tt", 0, 0, v11, v13},       {68, "texbeml", "Tt", 0, 0, v11, v13},
    {69, "texreg2ar", "Tt", 0, 0, v11, v13},    {70, "texreg2gb", "Tt", 0, 0, v11, v13},
    {71, "texm3x2pad", "Tt", 0, 0, v11, v13},   {72, "texm3x2tex", "Tt", 0, 0, v11, v13},
    {73, "texm3x3pad", "Tt", 0, 0, v11, v13},   {74, "texm3x3tex", "Tt", 0, 0, v11, v13},
    {76, "texm3x3spec", "TtS", 0, 0, v11, v13}, {77, "texm3x3vspec", "Tt", 0, 0, v11, v13},
    {78, "expp", "DS", v11, v30, 0, 0},         {79, "logp", "DS", v11, v30, 0, 0},
    {80, "cnd", "DSSS", 0, 0, v11, v14},        {81, "def", "", v11, v30, v11, v30},
    {82, "texreg2rgb", "Tt", 0, 0, v12, v13},   {83, "texdp3tex", "Tt", 0, 0, v12, v13},
    {84, "texm3x2depth", "Tt", 0, 0, v13, v13}, {85, "texdp3", "Tt", 0, 0, v12, v13},
    {86, "texm3x3", "Tt", 0, 0, v12, v13},      {87, "texdepth", "D", 0, 0, v14, v14},
    {88, "cmp", "DSSS", 0, 0, v12, v30},        {89, "bem", "DSS", 0, 0, v14, v14},
    {90, "dp2add", "DSSS", 0, 0, v20, v30},     {91, "dsx", "DS", 0, 0, v21, v30},
    {92, "dsy", "DS", 0, 0, v21, v30},          {93, "texldd", "DSZSS", 0, 0, v21, v30},
    {94, "setp", "PSS", v21, v30, v21, v30},    {95, "texldl", "DSZ", v30, v30, v30, v30},
    {96, "breakp", "p", v21, v30, v21, v30},    {SM3_OP_PHASE, "phase", "", 0, 0, v14, v14},
};

// Indexed by the numeric value of Sm3Reason, so a new reason needs its name at the same position
// as its enumerator.
constexpr const char *reason_names[] = {
    "ok",
    "too-short",
    "bad-version",
    "version-1.0",
    "comment-overrun",
    "no-end",
    "truncated",
    "unknown-opcode",
    "opcode-version",
    "bad-length",
    "bad-token",
    "register-type",
    "register-index",
    "relative-addressing",
    "write-mask",
    "modifier",
    "predication",
    "control-flow",
    "loop-depth",
    "undefined-label",
    "duplicate-label",
    "recursive-call",
    "call-depth",
    "inline-size",
    "bad-dcl",
    "duplicate-dcl",
    "undeclared-input",
    "def-range",
    "texture-sequence",
};
// Ties the table to the last enumerator. It compares only the count, so two names swapped by
// mistake would still compile.
static_assert(std::size(reason_names) == size_t(Sm3Reason::TEXTURE_SEQUENCE) + 1);

// Equals the number of values reg_index can return (0 to 2047), so a label number from any token
// is a valid index into label_section_.
constexpr uint32_t max_labels = 2048;

// The register type is split over the token: bits 28-30 hold its low three bits and bits 11-12 its
// high two. For 0xa0000800 the first part gives 2 and the second 8, so the type is 10.
uint32_t reg_type(uint32_t t)
{
    return ((t >> 28) & 7) | ((t >> 8) & 0x18);
}
// Just the low 11 bits. Bits 11 and 12 belong to the type, so a wider mask would mix the two.
uint32_t reg_index(uint32_t t)
{
    return t & 0x7ff;
}

// Registers of TYPE the version has (0: none).
uint32_t register_count(uint32_t type, bool pixel, uint16_t v)
{
    // Zero means that the version lacks the type altogether, which callers report as
    // REGISTER_TYPE. An index at or past a nonzero count is REGISTER_INDEX instead.
    switch (type) {
    case SM3_REG_TEMP:
        if (!pixel) {
            return v < v30 ? 12 : 32;
        }
        return v <= v13 ? 2 : v == v14 ? 6 : v < v30 ? 12 : 32;
    case SM3_REG_INPUT:
        return !pixel ? 16 : v < v30 ? 2 : 10;
    case SM3_REG_CONST:
        return !pixel ? 256 : v < v20 ? 8 : v < v30 ? 32 : 224;
    case SM3_REG_ADDR: // a0, or t# in pixel shaders
        if (!pixel) {
            return 1;
        }
        // The same type number is a0 for vertex shaders and t# for pixel shaders. ps_3_0 gets 0,
        // so every use of t# there fails as a wrong register type.
        return v <= v13 ? 4 : v == v14 ? 6 : v < v30 ? 8 : 0;
    case SM3_REG_RASTOUT:
        return !pixel && v < v30 ? 3 : 0;
    case SM3_REG_ATTROUT:
        return !pixel && v < v30 ? 2 : 0;
    case SM3_REG_OUTPUT:
        return pixel ? 0 : v < v30 ? 8 : 12;
    case SM3_REG_CONSTINT:
    case SM3_REG_CONSTBOOL:
        return (!pixel && v >= v20) || (pixel && v >= v21) ? 16 : 0;
    case SM3_REG_COLOROUT:
        return pixel && v >= v20 ? 4 : 0;
    case SM3_REG_DEPTHOUT:
        return pixel && v >= v20 ? 1 : 0;
    case SM3_REG_SAMPLER:
        return pixel ? (v >= v20 ? 16 : 0) : (v >= v30 ? 4 : 0);
    case SM3_REG_LOOP:
        return (!pixel && v >= v20) || (pixel && v >= v30) ? 1 : 0;
    case SM3_REG_MISC:
        return pixel && v >= v30 ? 2 : 0;
    case SM3_REG_LABEL:
        // The full range of label numbers. Whether a label is really defined is decided in
        // Walker::calls, once the walk has seen the whole stream.
        return (!pixel && v >= v20) || (pixel && v >= v21) ? max_labels : 0;
    case SM3_REG_PREDICATE:
        return v >= v21 ? 1 : 0;
    default:
        return 0;
    }
}

// Answers for the kind of operand, not fully for the version: a colour output passes here even in
// ps_1_1, and register_ok then refuses it because register_count gives 0. Use the two together.
bool is_destination_type(uint32_t type, bool pixel, uint16_t v)
{
    if (type == SM3_REG_TEMP) {
        return true;
    }
    if (pixel) {
        return type == SM3_REG_COLOROUT || type == SM3_REG_DEPTHOUT ||
               (type == SM3_REG_ADDR && v <= v13);
    }
    // vs 1.x sets a0 with mov; later versions use mova.
    return type == SM3_REG_RASTOUT || type == SM3_REG_ATTROUT || type == SM3_REG_OUTPUT ||
           (type == SM3_REG_ADDR && v < v20);
}

// Covers the plain S operand. Samplers, integer and boolean constants, predicates, aL and labels
// have role letters of their own and so are refused here, as is a0 in vertex shaders, which is
// read only through relative addressing.
bool is_source_type(uint32_t type, bool pixel, uint16_t v)
{
    switch (type) {
    case SM3_REG_TEMP:
    case SM3_REG_INPUT:
    case SM3_REG_CONST:
        return true;
    case SM3_REG_ADDR:
        return pixel && v < v30;
    case SM3_REG_MISC:
        return pixel && v >= v30;
    default:
        return false;
    }
}

// Returns the row that fits both opcode and version, or null. KNOWN is set as soon as any row has
// the opcode, which lets the caller tell an opcode of another version from one that does not
// exist.
const Sm3OpcodeInfo *find_opcode(uint32_t opcode, bool pixel, uint16_t v, bool *known)
{
    *known = false;
    for (const auto &row : opcode_table) {
        if (row.opcode != opcode) {
            continue;
        }
        *known = true;
        // An opcode may have several rows with separate version ranges, so a miss goes on to the
        // next row. Opcode 66 takes "T" up to ps_1_3, "DS" in ps_1_4 and "DSZ" from ps_2_0. A
        // minimum of 0 marks a shader kind that lacks the instruction.
        uint16_t lo = pixel ? row.ps_min : row.vs_min, hi = pixel ? row.ps_max : row.vs_max;
        if (lo && v >= lo && v <= hi) {
            return &row;
        }
    }
    return nullptr;
}

// A call seen during the walk. Its label may be defined further on, so it is only resolved in
// Walker::calls; the offset of the call instruction is kept for the verdict.
struct Call {
    uint32_t label, offset;
};

// A straight piece of the program: section 0 is main, and each label opens the next one. The label
// itself is not counted in the instructions, while calls and ret are.
struct Section {
    uint32_t instructions = 0;
    std::vector<Call> calls;
};

// An else block has a kind of its own so that a second else on the same if is refused. Loop and
// rep differ because each has its own end instruction and only loop provides aL.
enum class Block : uint8_t { if_block, else_block, loop, rep };

// Holds the state of one walk. Everything starts from the member initialisers and nothing is
// reset, so a Walker serves for a single run. The operand checkers move a shared position forward
// past what they consume, and the first failed verdict ends the walk.
class Walker
{
  public:
    // Keeps a view, not a copy: the tokens must outlive the Walker.
    Walker(std::span<const uint32_t> tokens) : t_(tokens) {}
    Sm3Verdict run(Sm3Program *out);

  private:
    // AT is an offset in tokens from the start of the stream, counting the version token as 0.
    Sm3Verdict fail(Sm3Reason r, uint32_t at) { return {r, at}; }
    Sm3Verdict instruction(uint32_t at, uint32_t *next);
    Sm3Verdict dcl(uint32_t at, uint32_t *pos);
    Sm3Verdict def(uint32_t at, uint32_t opcode, uint32_t *pos);
    Sm3Verdict destination(char role, uint32_t at, uint32_t *pos, uint32_t opcode);
    Sm3Verdict source(char role, uint32_t at, uint32_t *pos);
    Sm3Verdict relative_token(uint32_t at, uint32_t *pos);
    Sm3Verdict register_ok(bool type_ok, uint32_t token, uint32_t at);
    Sm3Verdict flow(uint32_t opcode, uint32_t at);
    Sm3Verdict texture_sequence(uint32_t opcode, uint32_t at);
    Sm3Verdict ps1_modifiers(uint32_t opcode, bool coissue, uint32_t at, uint32_t end);
    Sm3Verdict calls();
    bool in_loop() const;
    uint32_t loop_depth() const;
    // Shader model 1 instructions carry no length, so their parameters are found by bit 31 alone;
    // later models state a length that must match.
    bool sm1() const { return major_ < 2; }
    // The next parameter token at *POS, or false at the end of the stream.
    bool param(uint32_t *pos, uint32_t *token) const
    {
        // Parameter tokens have bit 31 set and instruction tokens have it clear. In shader model 1
        // this is what keeps an instruction short of operands from swallowing the next one. On
        // failure *POS stays where it was.
        if (*pos >= limit_ || !(t_[*pos] >> 31)) {
            return false;
        }
        *token = t_[(*pos)++];
        return true;
    }

    std::span<const uint32_t> t_;
    uint32_t limit_ = 0; // tokens of this instruction (SM2+) or of the stream
    bool pixel_ = false;
    uint8_t major_ = 0, minor_ = 0;
    uint16_t v_ = 0;
    std::vector<Block> blocks_;
    // Starts with one section, main, so sections_.back() is valid from the first instruction on.
    std::vector<Section> sections_{1};
    // Section index by label number, -1 while undefined. The parentheses matter: braces would make
    // a vector of just two elements.
    std::vector<int32_t> label_section_ = std::vector<int32_t>(max_labels, -1);
    // Set by ret and cleared by label. While it is set, only a label may follow.
    bool section_closed_ = false;
    bool phase_seen_ = false;
    // ps 1.1-1.3 texture matrices: pads seen of the open 3x2 or 3x3 one.
    uint32_t pads_ = 0, pad_rows_ = 0;
    // ps_1_x co-issue: the previous instruction was arithmetic (and not
    // itself co-issued), and the components it wrote.
    bool prev_arithmetic_ = false, prev_coissued_ = false;
    uint32_t prev_mask_ = 0;
    // Counts every accepted instruction, labels included, so it can exceed the sum of the
    // sections' counts.
    uint32_t instructions_ = 0;
    uint64_t inlined_ = 0;
    // One bit per defined label, for labels 0 to 31 only. Higher labels work the same but leave no
    // bit here.
    uint32_t labels_ = 0;
    bool declares_samplers_ = false;
    // Declarations: bit per register of each checked type.
    uint32_t declared_inputs_ = 0, declared_textures_ = 0, declared_outputs_ = 0;
    uint32_t declared_samplers_ = 0, declared_misc_ = 0;
    // Indexed by usage, with one bit per usage index, to catch two registers that declare the same
    // semantic.
    std::array<uint16_t, 16> input_semantics_ = {}, output_semantics_ = {};
    // First read of each input (v#) and, in pixel shaders, texture (t#)
    // register, as a token offset + 1.
    std::array<uint32_t, 16> input_reads_ = {}, texture_reads_ = {};
};

// True inside a loop block at any level of the current section. A rep does not count, because it
// repeats without providing aL.
bool Walker::in_loop() const
{
    for (Block b : blocks_) {
        if (b == Block::loop) {
            return true;
        }
    }
    return false;
}

// Unlike in_loop this counts both loop and rep, since they share one nesting limit and break may
// leave either.
uint32_t Walker::loop_depth() const
{
    uint32_t n = 0;
    for (Block b : blocks_) {
        n += b == Block::loop || b == Block::rep;
    }
    return n;
}

// Reads the extra token that names the address register of a relative operand. It must be a0
// (vertex shaders only) or aL, with index 0, no modifier, no relative flag of its own and a
// swizzle that selects a single component.
Sm3Verdict Walker::relative_token(uint32_t at, uint32_t *pos)
{
    uint32_t r;
    if (!param(pos, &r)) {
        return fail(Sm3Reason::TRUNCATED, at);
    }
    uint32_t type = reg_type(r), swizzle = (r >> 16) & 0xff;
    // The swizzle has two bits per component, and all four fields must agree. 0x55 selects y four
    // times and passes; 0xe4 selects x, y, z, w and fails.
    bool one_component = (swizzle & 3) == ((swizzle >> 2) & 3) &&
                         (swizzle & 3) == ((swizzle >> 4) & 3) &&
                         (swizzle & 3) == ((swizzle >> 6) & 3);
    if ((type != SM3_REG_ADDR && type != SM3_REG_LOOP) || (type == SM3_REG_ADDR && pixel_) ||
        reg_index(r) != 0 || (r & 0x0f00e000) || !one_component) {
        // param has already stepped past the token, so *pos - 1 points back at it.
        return fail(Sm3Reason::RELATIVE_ADDRESSING, *pos - 1);
    }
    // aL has a value only inside a loop block, so a use outside one, or inside a rep alone, is
    // refused.
    if (type == SM3_REG_LOOP && !in_loop()) {
        return fail(Sm3Reason::RELATIVE_ADDRESSING, *pos - 1);
    }
    if (type == SM3_REG_LOOP && register_count(SM3_REG_LOOP, pixel_, v_) == 0) {
        return fail(Sm3Reason::RELATIVE_ADDRESSING, *pos - 1);
    }
    return {};
}

// The parameter's register exists in the version and is of a type the
// operand takes.
Sm3Verdict Walker::register_ok(bool type_ok, uint32_t token, uint32_t at)
{
    // The type is tested before the index, so a register the version lacks is reported as a wrong
    // type and not as an index out of range.
    uint32_t count = register_count(reg_type(token), pixel_, v_);
    if (!type_ok || count == 0) {
        return fail(Sm3Reason::REGISTER_TYPE, at);
    }
    if (reg_index(token) >= count) {
        return fail(Sm3Reason::REGISTER_INDEX, at);
    }
    // Bits 14 and 15 must be zero. Bit 13 is left to the callers, because it marks relative
    // addressing and what is allowed there depends on the operand.
    if (token & 0xc000) {
        return fail(Sm3Reason::BAD_TOKEN, at);
    }
    return {};
}

// Checks one destination token and, for o[aL], the address token after it. Register, addressing,
// write mask, result modifier and shift are tested in that order, so the first rule broken decides
// the reason.
Sm3Verdict Walker::destination(char role, uint32_t at, uint32_t *pos, uint32_t opcode)
{
    uint32_t d;
    // Saved before param moves on, so that later failures still point at the destination token
    // itself.
    uint32_t here = *pos;
    if (!param(pos, &d)) {
        return fail(Sm3Reason::TRUNCATED, here);
    }
    uint32_t type = reg_type(d), index = reg_index(d), mask = (d >> 16) & 0xf;
    uint32_t result_mod = (d >> 20) & 0xf, shift = (d >> 24) & 0xf;
    bool type_ok = false;
    switch (role) {
    case 'D':
        type_ok = is_destination_type(type, pixel_, v_);
        break;
    case 'A':
        type_ok = !pixel_ && type == SM3_REG_ADDR;
        break;
    case 'T':
        type_ok = pixel_ && type == SM3_REG_ADDR;
        break;
    case 'K':
        type_ok = type == SM3_REG_TEMP || (pixel_ && type == SM3_REG_ADDR);
        break;
    case 'P':
        type_ok = type == SM3_REG_PREDICATE;
        break;
    }
    if (Sm3Verdict r = register_ok(type_ok, d, here); !r.ok()) {
        return r;
    }
    if (d & 0x2000) {
        // o[aL] in vs_3_0 is the only relative destination.
        if (pixel_ || v_ < v30 || type != SM3_REG_OUTPUT) {
            return fail(Sm3Reason::RELATIVE_ADDRESSING, here);
        }
        // Consumes the address token here; left in place, it would be taken for the next operand.
        Sm3Verdict r = relative_token(at, pos);
        if (!r.ok()) {
            return r;
        }
    }
    // A destination that writes no component is refused for every role, the K register of texkill
    // included.
    if (mask == 0) {
        return fail(Sm3Reason::WRITE_MASK, here);
    }
    // ps 1.1-1.3 can write only all four components, rgb or alpha. A mask of 0x3 fails here but is
    // accepted in ps_1_4.
    if (pixel_ && v_ <= v13 && mask != 0xf && mask != 0x7 && mask != 0x8) {
        return fail(Sm3Reason::WRITE_MASK, here);
    }
    // Opcode 1 is mov, the one instruction that may load a0 in vs 1.x. is_destination_type accepts
    // a0 for every D operand of these versions, so add or mul into a0 has to be stopped here.
    if (!pixel_ && type == SM3_REG_ADDR && v_ < v20 && opcode != 1) {
        return fail(Sm3Reason::REGISTER_TYPE, here);
    }
    // In vs 1.x a0 has just its x component.
    if (!pixel_ && type == SM3_REG_ADDR && v_ < v20 && mask != 0x1) {
        return fail(Sm3Reason::WRITE_MASK, here);
    }
    // Index 0 may take any non-empty mask. The other registers of this type must be written as .x
    // alone or with all four components.
    if (!pixel_ && type == SM3_REG_RASTOUT && index > 0 && mask != 0x1 && mask != 0xf) {
        return fail(Sm3Reason::WRITE_MASK, here);
    }
    // Saturate in every pixel version and vs_3_0; partial precision from
    // ps_2_0; centroid only on declarations.
    uint32_t allowed_mods = (pixel_ || v_ >= v30) ? 1 : 0;
    if (pixel_ && v_ >= v20) {
        allowed_mods |= 2;
    }
    if (opcode == SM3_OP_DCL && pixel_ && v_ >= v20) {
        allowed_mods |= 4;
    }
    if (result_mod & ~allowed_mods) {
        return fail(Sm3Reason::MODIFIER, here);
    }
    if (shift) {
        // The shift is a four-bit two's complement power of two: 1 and 2 multiply by 2 and 4, and
        // 15 (-1) divides by 2. ps_1_4 adds 3 (times 8), 14 (a quarter) and 13 (an eighth). From
        // ps_2_0 on, and in vertex shaders, the field must be 0.
        bool ok = pixel_ && v_ < v20 &&
                  (shift == 1 || shift == 2 || shift == 15 ||
                   (v_ == v14 && (shift == 3 || shift == 14 || shift == 13)));
        if (!ok) {
            return fail(Sm3Reason::MODIFIER, here);
        }
    }
    return {};
}

// Checks one source token by its role letter and, from shader model 2, the address token of a
// relative operand. A role without a case leaves type_ok false and so fails. Reads of v# and t#
// are noted for the declaration check at the end of run.
Sm3Verdict Walker::source(char role, uint32_t at, uint32_t *pos)
{
    uint32_t s;
    uint32_t here = *pos;
    if (!param(pos, &s)) {
        return fail(Sm3Reason::TRUNCATED, here);
    }
    uint32_t type = reg_type(s), index = reg_index(s), mod = (s >> 24) & 0xf;
    bool type_ok = false;
    switch (role) {
    case 'S':
        type_ok = is_source_type(type, pixel_, v_);
        break;
    case 't':
        type_ok = pixel_ && type == SM3_REG_ADDR;
        break;
    case 'Z':
        type_ok = type == SM3_REG_SAMPLER;
        break;
    case 'I':
        type_ok = type == SM3_REG_CONSTINT;
        break;
    case 'B':
        type_ok = type == SM3_REG_CONSTBOOL || type == SM3_REG_PREDICATE;
        break;
    case 'p':
        type_ok = type == SM3_REG_PREDICATE;
        break;
    case 'l':
        type_ok = type == SM3_REG_LOOP;
        break;
    case 'L':
        type_ok = type == SM3_REG_LABEL;
        break;
    }
    if (Sm3Verdict r = register_ok(type_ok, s, here); !r.ok()) {
        return r;
    }
    // A label operand is just a number: swizzle, modifier and relative flag must all be zero.
    if (role == 'L' && (s & 0x0fff2000)) {
        return fail(Sm3Reason::BAD_TOKEN, here);
    }
    if (s & 0x2000) {
        bool allowed = false;
        if (!pixel_) {
            // Vertex shaders may index constants in every version and inputs from vs_3_0; pixel
            // shaders may index either only from ps_3_0.
            allowed = type == SM3_REG_CONST || (v_ >= v30 && type == SM3_REG_INPUT);
        } else if (v_ >= v30) {
            allowed = type == SM3_REG_CONST || type == SM3_REG_INPUT;
        }
        // Just the plain S operands can be relative; samplers, loop constants, booleans and
        // predicates must name their register directly.
        if (!allowed || role != 'S') {
            return fail(Sm3Reason::RELATIVE_ADDRESSING, here);
        }
        // vs 1.x addresses through a0.x without a token of its own.
        if (!sm1()) {
            Sm3Verdict r = relative_token(at, pos);
            if (!r.ok()) {
                return r;
            }
        } else if (pixel_) {
            return fail(Sm3Reason::RELATIVE_ADDRESSING, here);
        }
    }
    // Source modifiers of the version.
    bool mod_ok;
    if (pixel_ && v_ < v20) {
        // Modifiers 0 to 6 are valid throughout ps_1_x, and 7 to 10 in ps_1_4 only. Of those, 9
        // and 10 are narrowed further by ps1_modifiers, which knows the opcode.
        mod_ok = mod <= 6 || (v_ == v14 && mod <= 10);
    } else {
        // Modifier 13 is accepted only on a predicate register. A boolean constant fills the same
        // B role in if and callnz but may not carry it.
        mod_ok = mod <= 1 || (v_ >= v30 && (mod == 11 || mod == 12)) ||
                 (mod == 13 && (role == 'B' || role == 'p') && type == SM3_REG_PREDICATE);
    }
    if (!mod_ok) {
        return fail(Sm3Reason::MODIFIER, here);
    }
    // Keeps the first read only, stored as offset + 1 so that 0 can mean never read. It is
    // compared with the declarations when the walk is over and the declared sets are complete.
    if (type == SM3_REG_INPUT && index < 16 && !input_reads_[index]) {
        input_reads_[index] = here + 1;
    }
    if (pixel_ && type == SM3_REG_ADDR && index < 16 && !texture_reads_[index]) {
        texture_reads_[index] = here + 1;
    }
    return {};
}

// A declaration is two parameter tokens, usage first and register second. What the usage token may
// hold depends on the register type, and a type with no branch below cannot be declared in this
// version.
Sm3Verdict Walker::dcl(uint32_t at, uint32_t *pos)
{
    uint32_t usage_token;
    if (!param(pos, &usage_token)) {
        return fail(Sm3Reason::TRUNCATED, *pos);
    }
    uint32_t dst_at = *pos, d;
    if (!param(pos, &d)) {
        return fail(Sm3Reason::TRUNCATED, dst_at);
    }
    uint32_t type = reg_type(d), index = reg_index(d);
    uint32_t usage = usage_token & 0x1f, usage_index = (usage_token >> 16) & 0xf;
    uint32_t count = register_count(type, pixel_, v_);
    if (count == 0) {
        return fail(Sm3Reason::REGISTER_TYPE, dst_at);
    }
    if (index >= count) {
        return fail(Sm3Reason::REGISTER_INDEX, dst_at);
    }
    if ((d & 0x0f00e000) || ((d >> 16) & 0xf) == 0) {
        return fail(Sm3Reason::BAD_DCL, dst_at);
    }
    uint32_t mods = (d >> 20) & 0xf;
    // Pixel shaders from ps_2_0 may set partial precision (2) and centroid (4), hence the 6.
    // Saturate has no meaning on a declaration and is refused, as is every modifier in vertex
    // shaders.
    if (mods & ~uint32_t(pixel_ && v_ >= v20 ? 6 : 0)) {
        return fail(Sm3Reason::MODIFIER, dst_at);
    }
    // Marks the register as declared, or returns false if it already was. The types that reach it
    // have at most 16 registers, so the shift stays within the 32-bit set.
    auto once = [&](uint32_t *set) -> bool {
        if (*set & (1u << index)) {
            return false;
        }
        *set |= 1u << index;
        return true;
    };
    auto semantic = [&](std::array<uint16_t, 16> *used) -> Sm3Reason {
        // The usage is range-checked before it indexes the 16-entry array. The mask covers all
        // bits except the usage (0-4), its index (16-19) and the parameter flag (31), and these
        // must be zero.
        if (usage > 13 || (usage_token & 0x7ff0ffe0)) {
            return Sm3Reason::BAD_DCL;
        }
        // Two registers may not share a semantic: if v0 declares usage 5 index 0, a later v1 with
        // the same pair finds bit 0 of entry 5 set and fails.
        if ((*used)[usage] & (1u << usage_index)) {
            return Sm3Reason::DUPLICATE_DCL;
        }
        (*used)[usage] |= 1u << usage_index;
        return Sm3Reason::OK;
    };
    Sm3Reason r = Sm3Reason::OK;
    // Handled before the rest because samplers are declared alike in both shader kinds and use
    // another layout: the texture kind sits in bits 27-30, the other bits are zero, and the write
    // mask must be full.
    if (type == SM3_REG_SAMPLER) {
        uint32_t kind = (usage_token >> 27) & 0xf;
        if ((usage_token & 0x07ffffff) || (kind != 2 && kind != 3 && kind != 4) ||
            ((d >> 16) & 0xf) != 0xf) {
            return fail(Sm3Reason::BAD_DCL, at);
        }
        declares_samplers_ = true;
        return once(&declared_samplers_) ? Sm3Verdict{} : fail(Sm3Reason::DUPLICATE_DCL, at);
    }
    if (!pixel_ && type == SM3_REG_INPUT) {
        r = semantic(&input_semantics_);
        if (r == Sm3Reason::OK && !once(&declared_inputs_)) {
            r = Sm3Reason::DUPLICATE_DCL;
        }
    } else if (!pixel_ && type == SM3_REG_OUTPUT && v_ >= v30) {
        r = semantic(&output_semantics_);
        if (r == Sm3Reason::OK && !once(&declared_outputs_)) {
            r = Sm3Reason::DUPLICATE_DCL;
        }
    } else if (pixel_ && v_ >= v30 && type == SM3_REG_INPUT) {
        r = semantic(&input_semantics_);
        if (r == Sm3Reason::OK && !once(&declared_inputs_)) {
            r = Sm3Reason::DUPLICATE_DCL;
        }
    } else if (pixel_ && v_ >= v30 && type == SM3_REG_MISC) {
        if (usage_token & 0x7fffffff) {
            r = Sm3Reason::BAD_DCL;
        } else if (!once(&declared_misc_)) {
            r = Sm3Reason::DUPLICATE_DCL;
        }
    } else if (pixel_ && v_ < v30 && (type == SM3_REG_INPUT || type == SM3_REG_ADDR)) {
        // ps_2_x declares v# and t# without a usage.
        if (usage_token & 0x7fffffff) {
            r = Sm3Reason::BAD_DCL;
        } else if (!once(type == SM3_REG_INPUT ? &declared_inputs_ : &declared_textures_)) {
            r = Sm3Reason::DUPLICATE_DCL;
        }
    } else {
        r = Sm3Reason::REGISTER_TYPE;
    }
    // A wrong register type is reported at the register token, other faults at the dcl
    // instruction.
    return r == Sm3Reason::OK ? Sm3Verdict{} : fail(r, r == Sm3Reason::REGISTER_TYPE ? dst_at : at);
}

// Handles def, defi and defb: one register token, then raw literal words. The constant file must
// match the opcode, and an index past its end has a reason of its own, DEF_RANGE.
Sm3Verdict Walker::def(uint32_t at, uint32_t opcode, uint32_t *pos)
{
    uint32_t dst_at = *pos, d;
    if (!param(pos, &d)) {
        return fail(Sm3Reason::TRUNCATED, dst_at);
    }
    uint32_t want = opcode == SM3_OP_DEF    ? SM3_REG_CONST
                    : opcode == SM3_OP_DEFI ? SM3_REG_CONSTINT
                                            : SM3_REG_CONSTBOOL;
    uint32_t type = reg_type(d);
    if (type != want || register_count(type, pixel_, v_) == 0) {
        return fail(Sm3Reason::REGISTER_TYPE, dst_at);
    }
    if (reg_index(d) >= register_count(type, pixel_, v_)) {
        return fail(Sm3Reason::DEF_RANGE, dst_at);
    }
    if (d & 0x0ff0e000) {
        return fail(Sm3Reason::BAD_TOKEN, dst_at);
    }
    // The literals are raw words (bit 31 free); they must be in the stream.
    uint32_t literals = opcode == SM3_OP_DEFB ? 1 : 4;
    // The literals are skipped without param, which demands bit 31: 1.0 is 0x3f800000 and would be
    // refused. Stepping over them also keeps the walk from reading a literal as the next
    // instruction in shader model 1, where no length tells where it starts.
    if (*pos + literals > limit_) {
        return fail(Sm3Reason::TRUNCATED, at);
    }
    *pos += literals;
    return {};
}

// ps_1_x: texture instructions take no result or source modifiers but
// ps_1_4's _dz and _dw on texld and texcrd coordinates, which nothing else
// takes; a co-issued instruction follows an arithmetic one that is not
// co-issued itself, and the two write different components.
Sm3Verdict Walker::ps1_modifiers(uint32_t opcode, bool coissue, uint32_t at, uint32_t end)
{
    const bool ps14 = v_ == v14;
    // Splits the opcodes by number. ps_1_4 has four texture instructions; earlier versions use two
    // number ranges with 75 left out, as it is not in the opcode table.
    const bool texture =
        ps14 ? opcode == 64 || opcode == 65 || opcode == 66 || opcode == 87
             : (opcode >= 64 && opcode <= 77 && opcode != 75) || (opcode >= 82 && opcode <= 86);
    const bool coordinates = ps14 && (opcode == 64 || opcode == 66);
    // nop, phase and def are neither texture nor arithmetic. Their tokens are not scanned, and no
    // instruction can be co-issued with them.
    const bool arithmetic =
        !texture && opcode != 0 && opcode != SM3_OP_PHASE && opcode != SM3_OP_DEF;
    uint32_t mask = 0;
    // Goes over the operand tokens again, after destination and source have accepted them one by
    // one, to apply the rules that depend on the opcode as a whole.
    for (uint32_t i = at + 1; i < end && arithmetic | texture; i++) {
        const uint32_t t = t_[i];
        if (i == at + 1) {
            mask = (t >> 16) & 0xf;
            // The first operand is the destination, and bits 20-27 are its result modifier and
            // shift together.
            if (texture && ((t >> 20) & 0xff)) {
                return fail(Sm3Reason::MODIFIER, i);
            }
            continue;
        }
        const uint32_t m = (t >> 24) & 0xf;
        const bool divide = m == 9 || m == 10;
        // Modifiers 9 and 10 belong only on ps_1_4 texld and texcrd coordinates, where they are
        // also the only ones allowed. So 9 passes on the source of texld and fails on that of mov,
        // and modifier 1 does the reverse.
        if ((divide && !coordinates) || (texture && m && !(coordinates && divide))) {
            return fail(Sm3Reason::MODIFIER, i);
        }
    }
    // A pair writing 0x7 and then 0x8 shares no component and passes; 0x7 followed by 0xf fails.
    // The first instruction of a shader can never be co-issued, because prev_arithmetic_ starts
    // out false.
    if (coissue && (!arithmetic || !prev_arithmetic_ || prev_coissued_ || (prev_mask_ & mask))) {
        return fail(Sm3Reason::MODIFIER, at);
    }
    // Recorded after the test and for every instruction, so a texture instruction, nop or def
    // between the two halves breaks the pair.
    prev_arithmetic_ = arithmetic;
    prev_coissued_ = coissue;
    prev_mask_ = mask;
    return {};
}

// ps 1.1-1.3 texture matrices are one pad per row but the last, then the
// instruction that uses them, with nothing in between.
Sm3Verdict Walker::texture_sequence(uint32_t opcode, uint32_t at)
{
    uint32_t rows = 0;
    bool pad = false;
    switch (opcode) {
    case 71: // texm3x2pad
        rows = 2, pad = true;
        break;
    case 73: // texm3x3pad
        rows = 3, pad = true;
        break;
    case 72: // texm3x2tex
    case 84: // texm3x2depth
        rows = 2;
        break;
    case 74: // texm3x3tex
    case 76: // texm3x3spec
    case 77: // texm3x3vspec
    case 86: // texm3x3
        rows = 3;
        break;
    }
    if (pad) {
        // At most rows - 1 pads may be open. For a 3x2 matrix the first pad gives 0 + 1 < 2 and
        // passes, the second gives 1 + 1 >= 2 and fails. Mixing 3x2 and 3x3 pads fails too.
        if ((pads_ && pad_rows_ != rows) || pads_ + 1 >= rows) {
            return fail(Sm3Reason::TEXTURE_SEQUENCE, at);
        }
        pad_rows_ = rows;
        pads_++;
        return {};
    }
    // A closing instruction needs exactly the pads of its own size: texm3x3tex wants two 3x3 pads.
    // For any other instruction rows is 0 and no pad may be open.
    if (rows ? (pads_ + 1 != rows || pad_rows_ != rows) : pads_ != 0) {
        return fail(Sm3Reason::TEXTURE_SEQUENCE, at);
    }
    // pad_rows_ can keep its old value, since it is only consulted while pads are open or a
    // closing instruction has found the right number of them.
    pads_ = 0;
    return {};
}

// Keeps the stack of open blocks. It is called once the operands have passed, and opcodes without
// a case leave the stack untouched.
Sm3Verdict Walker::flow(uint32_t opcode, uint32_t at)
{
    switch (opcode) {
    case SM3_OP_IF:
    case SM3_OP_IFC:
        // The stack holds ifs and loops together, so its bound is the sum of the two limits. Loops
        // are also held to their own limit below.
        if (blocks_.size() >= sm3_max_if_depth + sm3_max_loop_depth) {
            return fail(Sm3Reason::CONTROL_FLOW, at);
        }
        blocks_.push_back(Block::if_block);
        return {};
    case SM3_OP_ELSE:
        if (blocks_.empty() || blocks_.back() != Block::if_block) {
            return fail(Sm3Reason::CONTROL_FLOW, at);
        }
        // Replaces the entry instead of pushing one: if, else and endif are one level, and a
        // second else no longer finds an if_block on top.
        blocks_.back() = Block::else_block;
        return {};
    case SM3_OP_ENDIF:
        if (blocks_.empty() ||
            (blocks_.back() != Block::if_block && blocks_.back() != Block::else_block)) {
            return fail(Sm3Reason::CONTROL_FLOW, at);
        }
        blocks_.pop_back();
        return {};
    case SM3_OP_LOOP:
    case SM3_OP_REP:
        if (loop_depth() >= sm3_max_loop_depth) {
            return fail(Sm3Reason::LOOP_DEPTH, at);
        }
        blocks_.push_back(opcode == SM3_OP_LOOP ? Block::loop : Block::rep);
        return {};
    case SM3_OP_ENDLOOP:
    case SM3_OP_ENDREP:
        // The end must match the kind that was opened: endrep does not close a loop, nor does it
        // reach past an open if.
        if (blocks_.empty() ||
            blocks_.back() != (opcode == SM3_OP_ENDLOOP ? Block::loop : Block::rep)) {
            return fail(Sm3Reason::CONTROL_FLOW, at);
        }
        blocks_.pop_back();
        return {};
    case SM3_OP_BREAK:
    case SM3_OP_BREAKC:
    case SM3_OP_BREAKP:
        // The whole stack is searched, so a break within an if is fine as long as some loop or rep
        // encloses it.
        return loop_depth() ? Sm3Verdict{} : fail(Sm3Reason::CONTROL_FLOW, at);
    case SM3_OP_RET:
        // ret is only accepted outside all blocks. Each section therefore starts with an empty
        // stack, and nesting is never carried from one into the next.
        if (!blocks_.empty()) {
            return fail(Sm3Reason::CONTROL_FLOW, at);
        }
        section_closed_ = true;
        return {};
    default:
        return {};
    }
}

// Checks the instruction token against its table row, then walks the operand string, each letter
// consuming its token or tokens, and last applies the rules on flow and on neighbouring
// instructions. *NEXT is set only on success, to the token after the last operand.
Sm3Verdict Walker::instruction(uint32_t at, uint32_t *next)
{
    uint32_t tok = t_[at];
    uint32_t opcode = tok & 0xffff, control = (tok >> 16) & 0xff, length = (tok >> 24) & 0xf;
    bool predicated = tok & (1u << 28), coissue = tok & (1u << 30);
    // Bit 31 marks a parameter. In shader model 1, surplus operands of the previous instruction
    // turn up here and are refused, because no length field could reveal them.
    if (tok >> 31 || (tok & (1u << 29))) {
        return fail(Sm3Reason::BAD_TOKEN, at);
    }
    bool known;
    const Sm3OpcodeInfo *info = find_opcode(opcode, pixel_, v_, &known);
    if (!info) {
        return fail(known ? Sm3Reason::OPCODE_VERSION : Sm3Reason::UNKNOWN_OPCODE, at);
    }
    if (sm1() && length) {
        return fail(Sm3Reason::BAD_LENGTH, at);
    }
    if (coissue && !(pixel_ && v_ < v20)) {
        return fail(Sm3Reason::MODIFIER, at);
    }
    // Only instructions whose first operand is an ordinary destination can be predicated. This
    // leaves out setp, mova, texkill and all flow control, and the feature starts with version
    // 2.1.
    if (predicated && (v_ < v21 || info->operands[0] != 'D')) {
        return fail(Sm3Reason::PREDICATION, at);
    }
    // Comparison functions (1..6) of ifc, breakc and setp; texld's
    // project (1) and bias (2) forms from ps_2_0.
    bool compares = opcode == SM3_OP_IFC || opcode == SM3_OP_BREAKC || opcode == 94;
    // The control byte must be a comparison from 1 to 6 for ifc, breakc and setp, and 0 elsewhere,
    // apart from texld from ps_2_0, which also takes 1 and 2.
    if (compares ? (control < 1 || control > 6)
                 : (control && !(opcode == 66 && pixel_ && v_ >= v20 && control <= 2))) {
        return fail(Sm3Reason::BAD_TOKEN, at);
    }
    uint32_t pos = at + 1;
    // With a length field, operands cannot run past their own instruction. Without one the whole
    // stream is the limit, and param stops at the first token with bit 31 clear.
    limit_ = sm1() ? uint32_t(t_.size()) : at + 1 + length;
    if (limit_ > t_.size()) {
        return fail(Sm3Reason::TRUNCATED, at);
    }
    // After ret the code is unreachable until a label opens a new section, so anything else is
    // refused, even a nop.
    if (section_closed_ && opcode != SM3_OP_LABEL) {
        return fail(Sm3Reason::CONTROL_FLOW, at);
    }
    Sm3Verdict v;
    if (opcode == SM3_OP_DCL) {
        v = dcl(at, &pos);
    } else if (opcode == SM3_OP_DEF || opcode == SM3_OP_DEFI || opcode == SM3_OP_DEFB) {
        v = def(at, opcode, &pos);
    } else {
        // The string drives the parse: one letter per operand, stopping at the first that fails.
        for (const char *role = info->operands; *role && v.ok(); role++) {
            if (strchr("DATKP", *role)) {
                v = destination(*role, at, &pos, opcode);
                // The predicate token stands right after the destination, ahead of the sources, so
                // it has to be consumed here.
                if (v.ok() && predicated) {
                    v = source('p', at, &pos);
                }
            } else {
                v = source(*role, at, &pos);
            }
            // The matrix macros read rows from consecutive registers.
            if (v.ok() && opcode >= 20 && opcode <= 24 && role - info->operands == 2) {
                uint32_t rows = opcode == 20 || opcode == 22 ? 4 : opcode == 24 ? 2 : 3;
                uint32_t s = t_[pos - 1];
                // The last row must exist as well. In a vertex shader m4x4 from c252 gives 252 + 4
                // = 256 and passes; from c253 it gives 257 and fails, though c253 itself is valid.
                if (reg_index(s) + rows > register_count(reg_type(s), pixel_, v_)) {
                    v = fail(Sm3Reason::REGISTER_INDEX, pos - 1);
                }
            }
            if (v.ok() && *role == 'L') {
                uint32_t label = reg_index(t_[pos - 1]);
                if (opcode == SM3_OP_LABEL) {
                    // A subroutine starts where main or the previous one
                    // returned.
                    if (!blocks_.empty() || !section_closed_) {
                        v = fail(Sm3Reason::CONTROL_FLOW, at);
                    } else if (label_section_[label] >= 0) {
                        v = fail(Sm3Reason::DUPLICATE_LABEL, at);
                    } else {
                        // The index is taken before the section is appended, so it is that of the
                        // new one. Instructions and calls that follow are added to it through
                        // sections_.back().
                        label_section_[label] = int32_t(sections_.size());
                        sections_.emplace_back();
                        section_closed_ = false;
                        if (label < 32) {
                            labels_ |= 1u << label;
                        }
                    }
                } else {
                    // Covers call and callnz. The label may not be defined yet, so only its number
                    // is kept.
                    sections_.back().calls.push_back({label, at});
                }
            }
            if (v.ok() && *role == 'l' && !in_loop() && opcode != SM3_OP_LOOP) {
                v = fail(Sm3Reason::CONTROL_FLOW, at);
            }
        }
    }
    if (!v.ok()) {
        return v;
    }
    if (opcode == SM3_OP_PHASE) {
        if (phase_seen_) {
            return fail(Sm3Reason::CONTROL_FLOW, at);
        }
        phase_seen_ = true;
    }
    // SM2+: the length field must cover exactly the parameters.
    if (!sm1() && pos != limit_) {
        return fail(Sm3Reason::BAD_LENGTH, at);
    }
    v = flow(opcode, at);
    if (v.ok() && pixel_ && v_ <= v13) {
        v = texture_sequence(opcode, at);
    }
    if (v.ok() && pixel_ && v_ < v20) {
        // pos is the end of the operands just accepted, so the second scan sees exactly this
        // instruction.
        v = ps1_modifiers(opcode, coissue, at, pos);
    }
    if (!v.ok()) {
        return v;
    }
    // A label disappears once its body is expanded at the call, so it does not count towards the
    // inlined size.
    if (opcode != SM3_OP_LABEL) {
        sections_.back().instructions++;
    }
    instructions_++;
    *next = pos;
    return {};
}

// Every call names a defined label; the call graph is a tree of depth at
// most 4 and the program, inlined, fits the cap.
Sm3Verdict Walker::calls()
{
    // Labels are resolved for all sections first, so the walk below can use label_section_ without
    // testing for -1.
    for (const Section &s : sections_) {
        for (const Call &c : s.calls) {
            if (label_section_[c.label] < 0) {
                return fail(Sm3Reason::UNDEFINED_LABEL, c.offset);
            }
        }
    }
    // Sections in post order (callees first); a call back into a section
    // still on the stack is recursion.
    size_t n = sections_.size();
    std::vector<uint8_t> state(n, 0); // 0 new, 1 on the stack, 2 done
    std::vector<uint64_t> size(n, 0);
    std::vector<uint32_t> depth(n, 0);
    struct Frame {
        uint32_t section, next_call;
    };
    // Depth-first from main with a stack of its own instead of C++ recursion. Sizes and depths are
    // worked out for the sections main can reach.
    std::vector<Frame> stack{{0, 0}};
    state[0] = 1;
    while (!stack.empty()) {
        Frame &f = stack.back();
        const Section &s = sections_[f.section];
        if (f.next_call < s.calls.size()) {
            // next_call moves on before anything is pushed: push_back may reallocate the stack and
            // leave f dangling, and f is not used again before the loop comes round.
            const Call &c = s.calls[f.next_call++];
            uint32_t callee = uint32_t(label_section_[c.label]);
            // The callee is still on the stack, so it is the current section or one of its
            // callers, and expanding it would never end.
            if (state[callee] == 1) {
                return fail(Sm3Reason::RECURSIVE_CALL, c.offset);
            }
            if (state[callee] == 0) {
                // The stack includes main, so with a limit of 4 it may grow to 5 frames, and a new
                // callee beyond that fails.
                if (stack.size() > sm3_max_call_depth) {
                    return fail(Sm3Reason::CALL_DEPTH, c.offset);
                }
                state[callee] = 1;
                stack.push_back({callee, 0});
            }
            continue;
        }
        uint64_t total = s.instructions;
        uint32_t d = 0;
        // Reached once all callees are done. Size is added per call, not per callee: a
        // 10-instruction main that calls a 5-instruction subroutine twice comes to 10 + 5 + 5 =
        // 20.
        for (const Call &c : s.calls) {
            uint32_t callee = uint32_t(label_section_[c.label]);
            total += size[callee];
            d = std::max(d, depth[callee] + 1);
            // Tested as each callee is added, so the offset reported is that of the call that
            // crosses the cap.
            if (total > sm3_inline_cap) {
                return fail(Sm3Reason::INLINE_SIZE, c.offset);
            }
        }
        // Needed besides the stack test, because a finished callee is not pushed again. If main
        // calls A, A nests three deeper, and main then calls X, X calls Y and Y calls A, the stack
        // stays short but A, Y and X have depths 3, 4 and 5.
        if (d > sm3_max_call_depth) {
            return fail(Sm3Reason::CALL_DEPTH, s.calls.empty() ? 0 : s.calls[0].offset);
        }
        size[f.section] = total;
        depth[f.section] = d;
        state[f.section] = 2;
        stack.pop_back();
    }
    inlined_ = size[0];
    return {};
}

// Checks the version, walks the stream up to the end token, then applies the rules that need the
// whole stream. OUT may be null and is written only on success, so a failed run leaves it
// untouched.
Sm3Verdict Walker::run(Sm3Program *out)
{
    // The shortest valid stream is a version token and an end token.
    if (t_.size() < 2) {
        return fail(Sm3Reason::TOO_SHORT, 0);
    }
    uint32_t version = t_[0];
    uint32_t kind = version >> 16;
    if (kind != 0xfffe && kind != 0xffff) {
        return fail(Sm3Reason::BAD_VERSION, 0);
    }
    pixel_ = kind == 0xffff;
    major_ = (version >> 8) & 0xff;
    minor_ = version & 0xff;
    // Set before any instruction is looked at, since each check below depends on pixel_ and v_.
    // Major 3 and minor 0 give 0x300.
    v_ = uint16_t(major_ << 8 | minor_);
    if (v_ == 0x100) {
        return fail(Sm3Reason::VERSION_1_0, 0);
    }
    bool known = pixel_ ? (v_ >= v11 && v_ <= v14) || v_ == v20 || v_ == v21 || v_ == v30
                        : v_ == v11 || v_ == v20 || v_ == v21 || v_ == v30;
    if (!known) {
        return fail(Sm3Reason::BAD_VERSION, 0);
    }
    uint32_t pos = 1;
    for (;;) {
        if (pos >= t_.size()) {
            return fail(Sm3Reason::NO_END, uint32_t(t_.size()));
        }
        uint32_t tok = t_[pos];
        // The whole token is compared, not just its opcode bits. Nothing after it is read.
        if (tok == SM3_OP_END) {
            break;
        }
        if ((tok & 0xffff) == SM3_OP_COMMENT && !(tok >> 31)) {
            uint32_t words = (tok >> 16) & 0x7fff;
            // Added in 64 bits so that the sum cannot wrap. A comment of 3 words at offset 5 needs
            // 5 + 1 + 3 = 9 tokens; with exactly 9 it passes, and the next round reports NO_END.
            if (uint64_t(pos) + 1 + words > t_.size()) {
                return fail(Sm3Reason::COMMENT_OVERRUN, pos);
            }
            pos += 1 + words;
            continue;
        }
        uint32_t next = pos;
        Sm3Verdict v = instruction(pos, &next);
        if (!v.ok()) {
            return v;
        }
        pos = next;
    }
    uint32_t end = pos;
    // These three tests catch what is still open at the end token; the walk itself only notices a
    // fault when a later instruction conflicts with it.
    if (pads_) {
        return fail(Sm3Reason::TEXTURE_SEQUENCE, end);
    }
    if (!blocks_.empty()) {
        return fail(Sm3Reason::CONTROL_FLOW, end);
    }
    // A subroutine ends with ret.
    if (sections_.size() > 1 && !section_closed_) {
        return fail(Sm3Reason::CONTROL_FLOW, end);
    }
    // Inputs are read only once declared: vertex shaders, ps_2_x (v#, t#)
    // and ps_3_0 (v#).
    for (uint32_t r = 0; r < 16; r++) {
        // ps_1_x has no dcl, so its reads of v# and t# are not held against the declared sets.
        bool check_inputs = !pixel_ || v_ >= v20;
        if (check_inputs && input_reads_[r] && !(declared_inputs_ & (1u << r))) {
            return fail(Sm3Reason::UNDECLARED_INPUT, input_reads_[r] - 1);
        }
        if (pixel_ && v_ >= v20 && texture_reads_[r] && !(declared_textures_ & (1u << r))) {
            return fail(Sm3Reason::UNDECLARED_INPUT, texture_reads_[r] - 1);
        }
    }
    // Comes last because it needs every label and section to be known.
    Sm3Verdict v = calls();
    if (!v.ok()) {
        return v;
    }
    if (out) {
        *out = {};
        out->pixel = pixel_;
        out->major = major_;
        out->minor = minor_;
        out->instructions = instructions_;
        out->inlined_instructions = uint32_t(inlined_);
        // Offset of the end token itself, so the checked stream is end + 1 tokens long.
        out->end_offset = end;
        out->labels = labels_;
        out->declares_samplers = declares_samplers_;
    }
    return {};
}

} // namespace

// A value outside the enumeration gives "?" and never null, so the result can be printed directly.
const char *sm3_reason_name(Sm3Reason reason)
{
    size_t i = size_t(reason);
    return i < std::size(reason_names) ? reason_names[i] : "?";
}

// A view of the constant table, valid for as long as the program runs.
std::span<const Sm3OpcodeInfo> sm3_opcodes()
{
    return opcode_table;
}

// Uses a new Walker for each call, so no state passes from one stream to the next.
Sm3Verdict sm3_validate(std::span<const uint32_t> tokens, Sm3Program *out)
{
    Walker w(tokens);
    return w.run(out);
}

} // namespace zuvo_d3d
