// The guest shader token decoder.  One instruction at a time: its operands
// are read inside the instruction's own length, every extended-token chain
// is followed to its end, all indices of a three-dimensional operand are
// decoded, and the cursor is then set to the instruction's start plus its
// length, so that no operand token is ever read as an instruction.
#include "hw/display/svga3d/dx/shader.h"

#include <string.h>

// Indexed by opcode type, which must be checked against vmsvga3d_shader_max_opcode first. 255
// means no fixed count: shader_parse_opcode() has its own branches for 53 and 107 and refuses 112.
const uint8_t shader_opcode_operand_count[218] = {
    3, 3, 0,   1,   1, 2, 1, 0,   1, 0, // 0-9
    0, 2, 2,   1,   3, 3, 3, 3,   0, 0, // 10-19
    0, 0, 0,   0,   3, 2, 2, 2,   2, 3, // 20-29
    3, 1, 3,   3,   3, 4, 3, 3,   4, 3, // 30-39
    2, 3, 3,   2,   1, 3, 4, 2,   0, 3, // 40-49
    4, 3, 3,   255, 2, 4, 3, 3,   0, 2, // 50-59
    3, 3, 0,   1,   2, 2, 2, 2,   2, 4, // 60-69
    5, 5, 5,   6,   5, 2, 1, 3,   4, 3, // 70-79
    3, 4, 4,   3,   3, 3, 2, 3,   1, 1, // 80-89
    1, 1, 0,   0,   0, 1, 1, 1,   1, 1, // 90-99
    1, 1, 1,   1,   0, 0, 0, 255, 4, 4, // 100-109
    3, 2, 255, 0,   0, 0, 0, 1,   1, 1, // 110-119
    1, 2, 2,   2,   2, 2, 5, 5,   6, 2, // 120-129
    2, 2, 4,   4,   2, 2, 2, 2,   4, 4, // 130-139
    5, 2, 5,   1,   0, 0, 0, 0,   0, 0, // 140-149
    0, 0, 0,   0,   0, 0, 1, 1,   1, 1, // 150-159
    1, 1, 1,   3,   3, 3, 3, 4,   4, 3, // 160-169
    3, 3, 4,   3,   3, 3, 3, 3,   2, 2, // 170-179
    4, 4, 4,   4,   4, 5, 4, 4,   4, 4, // 180-189
    0, 3, 3,   3,   3, 3, 3, 3,   3, 2, // 190-199
    4, 2, 2,   3,   3, 2, 0, 0,   0, 0, // 200-209
    3, 4, 2,   4,   2, 2, 2, 2,         // 210-217
};

namespace
{

// The offset counts tokens from r->base, so at must point into the same token array. The constant
// false result lets callers return the call directly.
bool fail(ShaderError *err, ShaderRefusal why, const ShaderTokenReader *r, const uint32_t *at)
{
    if (err) {
        err->reason = why;
        err->offset = uint32_t(at - r->base);
    }
    return false;
}

// Reads one token; false when none is left.
bool take(ShaderTokenReader *r, uint32_t *v)
{
    if (r->remaining == 0) {
        return false;
    }
    *v = *r->token++;
    r->remaining--;
    return true;
}

// Moves by all n tokens or not at all.
bool skip(ShaderTokenReader *r, uint32_t n)
{
    if (r->remaining < n) {
        return false;
    }
    r->token += n;
    r->remaining -= n;
    return true;
}

// Decodes one operand and, by recursion, the operands nested in its relative indices. They all go
// into op->operands, with *used as the next free slot across the whole instruction, so the 16
// slots are a limit per instruction and not per operand.
bool parse_operand(ShaderTokenReader *r, ShaderOpcode *op, uint32_t *used, uint32_t *slot_out,
                   ShaderError *err, int depth)
{
    const uint32_t *start = r->token;
    if (*used >= 16) {
        return fail(err, ShaderRefusal::BAD_INDEX, r, start);
    }
    uint32_t tok;
    if (!take(r, &tok)) {
        return fail(err, ShaderRefusal::TRUNCATED, r, start);
    }
    // The slot is claimed before the indices are read, so an operand comes before those nested in
    // it: for x0[r1.x], x0 takes slot 0 and r1 slot 1.
    uint32_t slot = (*used)++;
    *slot_out = slot;
    ShaderOperand *o = &op->operands[slot];
    memset(o, 0, sizeof(*o));
    // 0xff marks an index without a nested operand; 0 would be a valid slot number.
    memset(o->relative, 0xff, sizeof(o->relative));
    o->tokens = start;
    o->num_components = tok & 3;
    o->selection_mode = (tok >> 2) & 3;
    o->mask = (tok >> 4) & 0xf;
    o->operand_type = (tok >> 12) & 0xff;
    o->index_dimension = (tok >> 20) & 3;
    if (o->num_components == 3 || o->operand_type > 40) {
        return fail(err, ShaderRefusal::BAD_OPERAND, r, start);
    }
    if (o->num_components == 2 && o->selection_mode == 3) {
        return fail(err, ShaderRefusal::BAD_OPERAND, r, start);
    }
    // The whole extended-operand chain.
    uint32_t ext = tok;
    // Bit 31 of each token says that another one follows. A chain that does not end runs out of
    // tokens and is refused, so the loop is bounded by the cursor.
    while (ext & 0x80000000u) {
        const uint32_t *at = r->token;
        if (!take(r, &ext)) {
            return fail(err, ShaderRefusal::EXTENDED_CHAIN, r, at);
        }
    }
    // Immediate values follow the operand token directly and have no indices. A type 4 operand
    // with num_components 2 has four values, five tokens in all.
    if (o->operand_type == 4 || o->operand_type == 5) {
        uint32_t n = o->num_components == 2 ? 4 : o->num_components == 1 ? 1 : 0;
        if (o->operand_type == 5) {
            n *= 2;
        }
        if (o->index_dimension != 0) {
            return fail(err, ShaderRefusal::BAD_OPERAND, r, start);
        }
        if (!skip(r, n)) {
            return fail(err, ShaderRefusal::TRUNCATED, r, r->token);
        }
        o->token_count = uint32_t(r->token - start);
        return true;
    }
    for (uint32_t i = 0; i < o->index_dimension; i++) {
        // Each index has a 3-bit representation field, at bits 22, 25 and 28; the third one ends
        // at bit 30, just below the extended flag.
        uint32_t rep = (tok >> (22 + 3 * i)) & 7;
        ShaderOperandIndex *ix = &o->index[i];
        ix->representation = rep;
        const uint32_t *at = r->token;
        uint32_t lo = 0, hi = 0;
        switch (rep) {
        case 0:
        case 3:
            if (!take(r, &lo)) {
                return fail(err, ShaderRefusal::TRUNCATED, r, at);
            }
            ix->immediate = lo;
            break;
        case 1:
        case 4:
            if (!take(r, &lo) || !take(r, &hi)) {
                return fail(err, ShaderRefusal::TRUNCATED, r, at);
            }
            ix->immediate = uint64_t(hi) << 32 | lo;
            break;
        // No immediate token here: the nested operand is the whole index, and immediate stays 0
        // from the memset.
        case 2:
            break;
        default:
            return fail(err, ShaderRefusal::BAD_INDEX, r, at);
        }
        // Forms 2 to 4 carry a nested operand after the immediate part, if there is one. cb0[r1.x
        // + 4] has form 3 for its second index: the token 4, then the operand r1.
        if (rep >= 2) {
            // A relative index nests one operand; a chain of them deeper
            // than the slot array can hold fails on the slot count.
            uint32_t nested;
            if (depth >= 16) {
                return fail(err, ShaderRefusal::BAD_INDEX, r, at);
            }
            if (!parse_operand(r, op, used, &nested, err, depth + 1)) {
                return false;
            }
            o->relative[i] = uint8_t(nested);
        }
    }
    // Includes the nested operands' tokens, so tokens + token_count is where the next operand
    // starts; the rewriter relies on this to find the end of the last operand.
    o->token_count = uint32_t(r->token - start);
    return true;
}

} // namespace

// Decodes the instruction at the cursor. On success the cursor stands on the next instruction; on
// failure it may have moved partway, so the caller has to stop. op keeps pointers into the token
// array and is valid only as long as that array.
bool shader_parse_opcode(ShaderTokenReader *r, ShaderOpcode *op, ShaderError *err)
{
    memset(op, 0, sizeof(*op));
    const uint32_t *start = r->token;
    if (err) {
        *err = {};
    }
    uint32_t tok;
    if (!take(r, &tok)) {
        return fail(err, ShaderRefusal::TRUNCATED, r, start);
    }
    op->tokens = start;
    op->opcode_type = tok & 0x7ff;
    // Must come before the table lookup, because an 11-bit opcode reaches 2047 and the table has
    // 218 entries.
    if (op->opcode_type > vmsvga3d_shader_max_opcode) {
        return fail(err, ShaderRefusal::BAD_OPCODE, r, start);
    }
    uint32_t count = shader_opcode_operand_count[op->opcode_type];
    // Tokens of this instruction after the opcode token; the operands are
    // read from a cursor limited to them.
    uint32_t length;
    uint32_t consumed = 1;
    // Opcode 53 holds its length in the second token, with both leading tokens counted: a length
    // of 18 skips 16 more. A value below 2 is taken as 2, so the cursor still moves past both. Its
    // contents are not decoded.
    if (count == 255 && op->opcode_type == 53) {
        uint32_t n;
        if (!take(r, &n)) {
            return fail(err, ShaderRefusal::TRUNCATED, r, start);
        }
        length = n < 2 ? 2 : n;
        if (!skip(r, length - 2)) {
            return fail(err, ShaderRefusal::BAD_LENGTH, r, start);
        }
        op->token_count = length;
        return true;
    }
    // The private opcode keeps a subtype in bits 11 to 14, and that decides the operand count:
    // four for subtype 0, two for 1 and 2. The rewriter replaces it with standard instructions of
    // equal length.
    if (count == 255 && op->opcode_type == 107) {
        length = (tok >> 24) & 0x7f;
        if (length <= 2 || r->remaining < length - 1) {
            return fail(err, ShaderRefusal::BAD_LENGTH, r, start);
        }
        op->opcode_subtype = (tok >> 11) & 0xf;
        if (op->opcode_subtype > 2) {
            return fail(err, ShaderRefusal::BAD_OPCODE, r, start);
        }
        count = op->opcode_subtype == 0 ? 4 : 2;
    } else if (count == 255) {
        return fail(err, ShaderRefusal::BAD_OPCODE, r, start);
    } else {
        length = (tok >> 24) & 0x7f;
        if (tok & 0x80000000u) {
            uint32_t t = op->opcode_type;
            // These opcodes use bit 31 differently: the next token is the full instruction length
            // and replaces the 7-bit field. consumed becomes 2 because that length counts both
            // tokens.
            if (t == 120 || t == 144 || t == 145 || t == 146 || t == 155) {
                if (!take(r, &length)) {
                    return fail(err, ShaderRefusal::TRUNCATED, r, start);
                }
                consumed = 2;
            } else {
                uint32_t ext = tok;
                while (ext & 0x80000000u) {
                    const uint32_t *at = r->token;
                    if (!take(r, &ext)) {
                        return fail(err, ShaderRefusal::EXTENDED_CHAIN, r, at);
                    }
                    consumed++;
                }
            }
        }
        // A length of 0 would leave the cursor where it is, and the caller's loop would not
        // advance.
        if (length == 0 || length > 255) {
            return fail(err, ShaderRefusal::BAD_LENGTH, r, start);
        }
        // Keeps the unsigned subtraction below from wrapping: a length of 2 with three tokens
        // consumed would otherwise look like a huge remainder.
        if (length < consumed) {
            return fail(err, ShaderRefusal::EXTENDED_CHAIN, r, start);
        }
    }
    if (length - consumed > r->remaining) {
        return fail(err, ShaderRefusal::BAD_LENGTH, r, start);
    }
    if (count > 7) {
        return fail(err, ShaderRefusal::BAD_OPCODE, r, start);
    }
    op->token_count = length;
    // The operands never read past the instruction.
    ShaderTokenReader in = *r;
    // Operands are read through this copy, so r does not move while they are decoded and a bad
    // operand cannot reach into the next instruction.
    in.remaining = length - consumed;
    // Opcode 120 has one more token before its operands.
    if (op->opcode_type == 120 && !skip(&in, 1)) {
        return fail(err, ShaderRefusal::BAD_LENGTH, r, start);
    }
    uint32_t used = 0;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t slot;
        if (!parse_operand(&in, op, &used, &slot, err, 0)) {
            if (err && err->reason == ShaderRefusal::TRUNCATED) {
                // The operand ran past the instruction's own length.
                err->reason = ShaderRefusal::BAD_LENGTH;
            }
            return false;
        }
        // Operand number and slot differ once an index is relative: if operand 0 is x0[r1.x],
        // operand 1 starts at slot 2. Readers therefore go through operand_index.
        op->operand_index[i] = slot;
    }
    op->operand_count = count;
    uint32_t trailing = 0;
    // Some declarations have plain tokens after their operands. The first group carries the
    // system-value code in the low 16 bits, which record_signature() stores in the entry.
    switch (op->opcode_type) {
    case 96:
    case 97:
    case 99:
    case 100:
    case 102:
    case 103: {
        uint32_t name;
        if (!take(&in, &name)) {
            return fail(err, ShaderRefusal::BAD_LENGTH, r, start);
        }
        op->semantic_name = name & 0xffff;
        break;
    }
    case 88:
    case 91:
    case 94:
    case 104:
    case 152:
    case 153:
    case 154:
    case 156:
    case 158:
    case 159:
    case 162:
    case 206:
        trailing = 1;
        break;
    case 160:
        trailing = 2;
        break;
    // Only the presence of the tokens is checked here. The rewriter reads the three tokens of
    // opcode 105 straight from op->tokens and checks their ranges itself.
    case 105:
    case 155:
        trailing = 3;
        break;
    default:
        break;
    }
    if (!skip(&in, trailing)) {
        return fail(err, ShaderRefusal::BAD_LENGTH, r, start);
    }
    // Back in step with the instruction's length.
    r->token = start + length;
    // take() has already subtracted the consumed tokens, so only the rest is removed: with length
    // 5 and 2 consumed, 3 more go. Instruction tokens left unread are stepped over.
    r->remaining -= length - consumed;
    return true;
}

// Returns the components an operand touches as bits 0 to 3, which check_operand() compares with
// the declared ones. It reads the operand token again, so the token array must still exist.
uint32_t shader_operand_component_mask(const ShaderOperand &o)
{
    if (o.num_components == 1) {
        return 1;
    }
    if (o.num_components != 2) {
        return 0;
    }
    switch (o.selection_mode) {
    case 0:
        return o.mask;
    case 1: {
        // The swizzle is bits 4-11 of the operand token.
        uint32_t sw = (o.tokens[0] >> 4) & 0xff, m = 0;
        // Each 2-bit field names a source component, and repeats fall together: xyxx is 0x04 and
        // gives 0x3.
        for (int i = 0; i < 4; i++) {
            m |= 1u << ((sw >> (2 * i)) & 3);
        }
        return m;
    }
    case 2:
        // A single selected component: selector 2 gives 0x4.
        return 1u << ((o.tokens[0] >> 4) & 3);
    default:
        return 0;
    }
}

// The macro builds each case and its text from one name, so the two cannot drift apart. A new
// ShaderRefusal value needs a line in this list, or it is reported as "?".
const char *shader_refusal_name(ShaderRefusal r)
{
    switch (r) {
#define R(x)                                                                                       \
    case ShaderRefusal::x:                                                                         \
        return #x;
        R(NONE)
        R(BLOB_SIZE)
        R(BAD_HEADER)
        R(TRUNCATED)
        R(BAD_LENGTH)
        R(EXTENDED_CHAIN)
        R(BAD_OPCODE)
        R(BAD_OPERAND)
        R(BAD_INDEX)
        R(BAD_DECLARATION)
        R(INDEX_RANGE)
        R(CONTROL_FLOW)
        R(TOO_MANY_SIGNATURES)
        R(BAD_APPENDIX)
        R(WRITER_CAP)
        R(SIGNATURE_TYPE)
#undef R
    }
    return "?";
}
