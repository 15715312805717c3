// The layer's own check of a Direct3D 9 shader token stream (vs/ps 1.1 to
// 3.0), run on every guest stream before anything else reads it.  Streams
// written for the 1.0 runtime (version 1.0, 1.x instructions carrying a
// length field, vertex inputs read without a dcl) are refused, as the
// Direct3D 9 runtime refuses them; callers that want them rewrite first.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <span>

namespace zuvo_d3d
{

// Why a stream was refused.  The names are printed in diagnostics.
enum class Sm3Reason : uint8_t {
    OK,
    TOO_SHORT,
    BAD_VERSION,
    VERSION_1_0,
    COMMENT_OVERRUN,
    NO_END,
    TRUNCATED,
    UNKNOWN_OPCODE,
    OPCODE_VERSION,
    BAD_LENGTH,
    BAD_TOKEN,
    REGISTER_TYPE,
    REGISTER_INDEX,
    RELATIVE_ADDRESSING,
    WRITE_MASK,
    MODIFIER,
    PREDICATION,
    CONTROL_FLOW,
    LOOP_DEPTH,
    UNDEFINED_LABEL,
    DUPLICATE_LABEL,
    RECURSIVE_CALL,
    CALL_DEPTH,
    INLINE_SIZE,
    BAD_DCL,
    DUPLICATE_DCL,
    UNDECLARED_INPUT,
    DEF_RANGE,
    TEXTURE_SEQUENCE,
};
const char *sm3_reason_name(Sm3Reason reason);

// Register types of the parameter tokens (bits 28..30 with bits 11..12 as
// bits 3..4).  Type 3 is a0 in vertex shaders and t# in pixel shaders;
// type 6 is oT# below vs_3_0 and o# at 3.0.
enum Sm3RegisterType : uint8_t {
    SM3_REG_TEMP = 0,
    SM3_REG_INPUT = 1,
    SM3_REG_CONST = 2,
    SM3_REG_ADDR = 3,
    SM3_REG_RASTOUT = 4,
    SM3_REG_ATTROUT = 5,
    SM3_REG_OUTPUT = 6,
    SM3_REG_CONSTINT = 7,
    SM3_REG_COLOROUT = 8,
    SM3_REG_DEPTHOUT = 9,
    SM3_REG_SAMPLER = 10,
    SM3_REG_CONSTBOOL = 14,
    SM3_REG_LOOP = 15,
    SM3_REG_MISC = 17,
    SM3_REG_LABEL = 18,
    SM3_REG_PREDICATE = 19,
};

// Opcodes the up-converter gives names to.
enum Sm3Opcode : uint16_t {
    SM3_OP_CALL = 25,
    SM3_OP_CALLNZ = 26,
    SM3_OP_LOOP = 27,
    SM3_OP_RET = 28,
    SM3_OP_ENDLOOP = 29,
    SM3_OP_LABEL = 30,
    SM3_OP_DCL = 31,
    SM3_OP_REP = 38,
    SM3_OP_ENDREP = 39,
    SM3_OP_IF = 40,
    SM3_OP_IFC = 41,
    SM3_OP_ELSE = 42,
    SM3_OP_ENDIF = 43,
    SM3_OP_BREAK = 44,
    SM3_OP_BREAKC = 45,
    SM3_OP_DEFB = 47,
    SM3_OP_DEFI = 48,
    SM3_OP_DEF = 81,
    SM3_OP_BREAKP = 96,
    SM3_OP_PHASE = 0xfffd,
    SM3_OP_COMMENT = 0xfffe,
    SM3_OP_END = 0xffff,
};

// Instruction slots a stream may take once its subroutines are inlined.
constexpr uint32_t sm3_inline_cap = 32768;
// Nesting of loop and rep blocks, and of calls.
constexpr uint32_t sm3_max_loop_depth = 4, sm3_max_call_depth = 4;
// Nesting of if blocks.
constexpr uint32_t sm3_max_if_depth = 24;

struct Sm3Program {
    bool pixel = false;
    uint8_t major = 0, minor = 0;
    uint32_t instructions = 0;         // instruction tokens, comments excluded
    uint32_t inlined_instructions = 0; // after every call is expanded
    uint32_t end_offset = 0;           // token index of the end token
    uint32_t labels = 0;               // bit per label 0..31 defined
    bool declares_samplers = false;
};

struct Sm3Verdict {
    Sm3Reason reason = Sm3Reason::OK;
    uint32_t offset = 0; // token index of the offending token
    bool ok() const { return reason == Sm3Reason::OK; }
};

// Checks TOKENS (the guest's stream, which may run on past the end token:
// nothing after it is read).  OUT may be null.
[[nodiscard]] Sm3Verdict sm3_validate(std::span<const uint32_t> tokens, Sm3Program *out);

// One row of the opcode table.  VS and PS give the first and last version
// (major << 8 | minor) allowed, 0 when the stage has no such instruction.
struct Sm3OpcodeInfo {
    uint16_t opcode;
    const char *name;
    const char *operands; // one letter per operand, see the source
    uint16_t vs_min, vs_max, ps_min, ps_max;
};
std::span<const Sm3OpcodeInfo> sm3_opcodes();

} // namespace zuvo_d3d
