// Guest shader header check and rewrite: every instruction is copied at its
// own position; the private opcode is replaced in place by a standard
// instruction of the same length, buffer resources of pixel shaders become
// 2D textures, and the declarations are checked against what the program
// uses (registers in range, blocks balanced) before anything reaches the
// host compiler.
#include "util/osdep.h"
#include "hw/display/svga3d/dx/shader.h"
#include "util/log.h"

#include <string.h>

namespace
{

constexpr uint32_t op_nop_token = 0x0100003A;
constexpr uint32_t op_break_token = 0x01000002, op_endif_token = 0x01000015;

bool refuse(ShaderError *err, ShaderRefusal why, uint32_t offset)
{
    if (err) {
        err->reason = why;
        err->offset = offset;
    }
    return false;
}

uint32_t level_of(uint32_t program_type)
{
    return program_type <= VMSVGA3D_GS ? 1 : 3;
}

// What the program declares, for the range checks of later instructions.
struct Declared {
    uint32_t temps = 0;
    uint32_t indexable_size[4096 / 32] = {};           // x0-x127 sizes; 0 = none
    uint32_t inputs = 0, outputs = 0;                  // bit per register
    uint8_t input_mask[32] = {}, output_mask[32] = {}; // components declared
    uint64_t resources[2] = {}, uavs = 0;              // bit per t# and u#
    uint16_t samplers = 0;                             // bit per s#
    uint32_t cb_size[16] = {};                         // vec4s per cb#; 0 = undeclared
    bool index_ranges = false;                         // relative input/output allowed
    bool patch_phase = false;                          // inside a hull shader's fork or join phase
    // Open blocks: 'i' if, 'l' loop, 's' switch.
    char blocks[64];
    uint32_t depth = 0;
};

bool immediate(const ShaderOperandIndex &ix)
{
    return ix.representation == 0 || ix.representation == 1;
}

// Register ranges of one operand of an ordinary instruction.
bool check_operand(const ShaderOperand &o, uint32_t program_type, const Declared &d)
{
    if (o.num_components == 2 && o.selection_mode == 0 && o.mask == 0 && o.operand_type != 4 &&
        o.operand_type != 5) {
        return false; // an empty write mask (immediates carry no mask)
    }
    switch (o.operand_type) {
    case 0: // r#
        return o.index_dimension == 1 && immediate(o.index[0]) && o.index[0].immediate < d.temps;
    case 3: // x#[i]
        return o.index_dimension == 2 && immediate(o.index[0]) && o.index[0].immediate < 128 &&
               d.indexable_size[o.index[0].immediate] != 0 &&
               (!immediate(o.index[1]) ||
                o.index[1].immediate < d.indexable_size[o.index[0].immediate]);
    case 1: // v#
    case 2: // o#
    {
        bool in = o.operand_type == 1;
        uint32_t declared = in ? d.inputs : d.outputs;
        const uint8_t *masks = in ? d.input_mask : d.output_mask;
        // Inputs of geometry, hull and domain shaders carry a vertex index
        // first.
        bool two = in && (program_type == VMSVGA3D_GS || program_type == VMSVGA3D_HS ||
                          program_type == VMSVGA3D_DS);
        if (o.index_dimension != (two ? 2u : 1u)) {
            return false;
        }
        const ShaderOperandIndex &reg = o.index[o.index_dimension - 1];
        if (!immediate(reg)) {
            return d.index_ranges;
        }
        // Only declared registers, and only their declared components.
        return reg.immediate < 32 && (declared >> reg.immediate & 1) &&
               (shader_operand_component_mask(o) & ~masks[reg.immediate]) == 0;
    }
    case 6:  // s#
    case 7:  // t#
    case 30: // u#
    {
        if (o.index_dimension != 1 || !immediate(o.index[0])) {
            return false;
        }
        uint64_t r = o.index[0].immediate;
        return o.operand_type == 6   ? r < 16 && (d.samplers >> r & 1)
               : o.operand_type == 7 ? r < 128 && (d.resources[r / 64] >> (r % 64) & 1)
                                     : r < 64 && (d.uavs >> r & 1);
    }
    case 8: // cb#[i]
        if (o.index_dimension != 2 || !immediate(o.index[0]) || o.index[0].immediate >= 16 ||
            d.cb_size[o.index[0].immediate] == 0) {
            return false;
        }
        return !immediate(o.index[1]) || o.index[1].immediate < d.cb_size[o.index[0].immediate];
    default:
        return true;
    }
}

// Records the slot a resource, sampler, UAV or constant-buffer
// declaration declares; false for a malformed one.
bool record_slot(const ShaderOpcode &op, Declared *d)
{
    if (op.operand_count == 0) {
        return false;
    }
    const ShaderOperand &o = op.operands[op.operand_index[0]];
    if (o.index_dimension < 1 || !immediate(o.index[0])) {
        return false;
    }
    uint64_t r = o.index[0].immediate;
    switch (o.operand_type) {
    case 6:
        if (r >= 16) {
            return false;
        }
        d->samplers |= uint16_t(1u << r);
        return true;
    case 7:
        if (r >= 128) {
            return false;
        }
        d->resources[r / 64] |= 1ull << (r % 64);
        return true;
    case 30:
        if (r >= 64) {
            return false;
        }
        d->uavs |= 1ull << r;
        return true;
    case 8:
        // cb#[size]: at most 4096 vectors.
        if (r >= 16 || o.index_dimension != 2 || !immediate(o.index[1]) ||
            o.index[1].immediate == 0 || o.index[1].immediate > 4096) {
            return false;
        }
        d->cb_size[r] = uint32_t(o.index[1].immediate);
        return true;
    default:
        return false;
    }
}

bool is_declaration(uint32_t t)
{
    return (t >= 88 && t <= 106) || (t >= 143 && t <= 162) || t == 206;
}

// Block structure: false when a block closes that is not open, or a
// break/continue has no block to leave.
bool control_flow(Declared *d, uint32_t t)
{
    auto open = [d](char c) {
        if (d->depth >= sizeof(d->blocks)) {
            return false;
        }
        d->blocks[d->depth++] = c;
        return true;
    };
    auto inside = [d](char c) {
        for (uint32_t i = d->depth; i > 0; i--) {
            if (d->blocks[i - 1] == c) {
                return true;
            }
        }
        return false;
    };
    switch (t) {
    case 31: // if
        return open('i');
    case 48: // loop
        return open('l');
    case 76: // switch
        return open('s');
    case 18: // else
        return d->depth && d->blocks[d->depth - 1] == 'i';
    case 21: // endif
    case 22: // endloop
    case 23: // endswitch
    {
        char want = t == 21 ? 'i' : t == 22 ? 'l' : 's';
        if (!d->depth || d->blocks[d->depth - 1] != want) {
            return false;
        }
        d->depth--;
        return true;
    }
    case 6:  // case
    case 10: // default
        return d->depth && d->blocks[d->depth - 1] == 's';
    case 2: // break
    case 3: // breakc
        return inside('l') || inside('s');
    case 7: // continue
    case 8: // continuec
        return inside('l');
    case 44: // label: a subroutine starts outside every block
    case 113:
    case 114:
    case 115:
    case 116: // hull shader phases
        return d->depth == 0;
    default:
        return true;
    }
}

bool writer_ensure(ShaderByteWriter *w, uint32_t bytes)
{
    if (w->failed) {
        return false;
    }
    if (bytes > vmsvga3d_shader_writer_cap || w->offset > vmsvga3d_shader_writer_cap - bytes) {
        w->failed = true;
        return false;
    }
    if (w->data.size() < w->offset + bytes) {
        uint32_t grow = (w->offset + bytes + 4095) & ~4095u;
        w->data.resize(grow > vmsvga3d_shader_writer_cap ? vmsvga3d_shader_writer_cap : grow, 0);
    }
    return true;
}

// Whether a system value may be declared where it is: by stage, direction
// and (patch constant or not); the scalar ones on one component only.
bool system_value_allowed(uint32_t program_type, bool input, bool patch, uint32_t name,
                          uint32_t mask)
{
    if (name == 0) {
        return true;
    }
    if (name > 22) {
        return false;
    }
    if (name >= 4 && __builtin_popcount(mask) != 1) {
        return false;
    }
    bool tess = name >= 11;
    if (patch) {
        return tess;
    }
    if (tess) {
        return false;
    }
    switch (program_type) {
    case VMSVGA3D_VS:
        return input ? name == 6 || name == 8 : name <= 5;
    case VMSVGA3D_PS:
        return input && name != 6 && name != 8;
    case VMSVGA3D_GS:
    case VMSVGA3D_HS:
    case VMSVGA3D_DS:
        return input ? name <= 3 : name <= 5;
    default:
        return false;
    }
}

// The mask a pixel shader's front-face input is declared with: Mesa's
// svga driver declares it with all four components; the value has only
// its first, the one the shader reads.
uint32_t system_value_mask(uint32_t program_type, bool input, uint32_t name, uint32_t mask)
{
    if (program_type == VMSVGA3D_PS && input && name == 9 && __builtin_popcount(mask) > 1) {
        return mask & -mask;
    }
    return mask;
}

// A DCL_INPUT/DCL_OUTPUT of PROGRAM_TYPE whose system value is declared
// with more components than it has (system_value_mask), narrowed into *OUT
// to the component its signature has; false when it stays as it is.
bool narrowed_declaration(uint32_t program_type, const ShaderOpcode &op,
                          std::vector<uint32_t> *out)
{
    if (op.operand_count == 0) {
        return false;
    }
    const ShaderOperand &o = op.operands[op.operand_index[0]];
    uint32_t mask = system_value_mask(program_type, op.opcode_type <= 100, op.semantic_name, o.mask);
    if (o.index_dimension == 0 || o.num_components != 2 || o.selection_mode != 0 ||
        mask == o.mask) {
        return false;
    }
    out->assign(op.tokens, op.tokens + op.token_count);
    uint32_t &token = (*out)[size_t(o.tokens - op.tokens)];
    token = (token & ~0xf0u) | mask << 4;
    return true;
}

// Records a DCL_INPUT/DCL_OUTPUT declaration in the signature lists.
bool record_signature(VMSVGA3DD3D10ShaderInfo *info, const ShaderOpcode &op, Declared *d)
{
    bool input = op.opcode_type <= 100;
    if (op.operand_count == 0) {
        return false;
    }
    const ShaderOperand &o = op.operands[op.operand_index[0]];
    SVGA3dDXShaderSignatureEntry e = {};
    uint32_t register_less = 0;
    e.mask = o.mask;
    if (o.index_dimension == 0) {
        // Registers of their own kind have no signature element, except the
        // pixel shader's outputs that have no register number.
        switch (o.operand_type) {
        case 12:
            register_less = 65; // depth
            break;
        case 15:
            register_less = 66; // coverage
            break;
        case 38:
            register_less = 67; // conservative depth, greater or equal
            break;
        case 39:
            register_less = 68; // conservative depth, less or equal
            break;
        default:
            return true;
        }
        if (input || info->program_type != VMSVGA3D_PS) {
            return false;
        }
        e.registerIndex = vmsvga3d_shader_no_register;
        e.mask = 1;
    } else {
        const ShaderOperandIndex &last = o.index[o.index_dimension - 1];
        if (!immediate(last) || last.immediate >= 32) {
            return false;
        }
        e.registerIndex = uint32_t(last.immediate);
        e.semanticName = op.semantic_name;
        e.mask = system_value_mask(info->program_type, input, e.semanticName, e.mask);
        if (o.operand_type == 1 || o.operand_type == 25) {
            d->inputs |= 1u << e.registerIndex;
            d->input_mask[e.registerIndex] |= uint8_t(shader_operand_component_mask(o));
        } else if (o.operand_type == 2 || o.operand_type == 26) {
            d->outputs |= 1u << e.registerIndex;
            d->output_mask[e.registerIndex] |= uint8_t(shader_operand_component_mask(o));
        } else if (o.operand_type != 27) {
            return true; // other register kinds declared with an index
        }
    }
    uint32_t *count = input ? &info->input_signature_count : &info->output_signature_count;
    SVGA3dDXShaderSignatureEntry *list = input ? info->input_signature : info->output_signature;
    VMSVGA3DD3D10ShaderSemantic *sem = input ? info->input_semantic : info->output_semantic;
    // Patch constants: a hull shader's outputs in its fork and join phases,
    // a domain shader's patch-constant inputs.
    if ((!input && info->program_type == VMSVGA3D_HS && d->patch_phase) ||
        (input && o.operand_type == 27)) {
        count = &info->patch_signature_count;
        list = info->patch_signature;
        sem = info->patch_semantic;
    }
    // The same register declared again with more components (a system
    // value next to a generic one) keeps one entry per declaration.
    if (!system_value_allowed(info->program_type, input, list == info->patch_signature,
                              e.semanticName, e.mask)) {
        return false;
    }
    if (*count >= vmsvga3d_shader_max_signatures) {
        return false;
    }
    sem[*count] = {};
    sem[*count].register_less = register_less;
    list[(*count)++] = e;
    return true;
}

} // namespace

bool shader_writer_add_tokens(ShaderByteWriter *w, const uint32_t *tokens, uint32_t count)
{
    if (count > vmsvga3d_shader_writer_cap / 4 || !writer_ensure(w, count * 4)) {
        w->failed = true;
        return false;
    }
    memcpy(w->data.data() + w->offset, tokens, size_t(count) * 4);
    w->offset += count * 4;
    if (w->offset > w->written) {
        w->written = w->offset;
    }
    return true;
}

uint32_t vmsvga3d_d3d10_shader_blob_info(const void *blob, uint32_t size,
                                         VMSVGA3DD3D10ShaderInfo *info, ShaderError *err)
{
    *info = VMSVGA3DD3D10ShaderInfo{};
    if (!blob || size < 8 || size > vmsvga3d_shader_max_blob || size % 4) {
        refuse(err, ShaderRefusal::BLOB_SIZE, 0);
        return 0;
    }
    uint32_t version, length;
    memcpy(&version, blob, 4);
    memcpy(&length, static_cast<const uint8_t *>(blob) + 4, 4);
    uint32_t type = version >> 16;
    if ((version & 0xc0) == 0 || type > 5) {
        refuse(err, ShaderRefusal::BAD_HEADER, 0);
        return 0;
    }
    if (length > size / 4) {
        refuse(err, ShaderRefusal::BAD_HEADER, 1);
        return 0;
    }
    info->program_type = type;
    info->major_version = (version >> 4) & 0xf;
    info->minor_version = version & 0xf;
    info->token_count = length;
    info->bytecode_size = length * 4;
    return level_of(type);
}

bool shader_parse_and_rewrite(const uint32_t *tokens, uint32_t size, VMSVGA3DD3D10ShaderInfo *info,
                              ShaderError *err)
{
    if (info->token_count < 2 || size < info->token_count * 4) {
        return refuse(err, ShaderRefusal::BAD_HEADER, 1);
    }
    ShaderByteWriter w;
    if (!shader_writer_add_tokens(&w, tokens, 2)) {
        return refuse(err, ShaderRefusal::WRITER_CAP, 0);
    }
    ShaderTokenReader r;
    r.base = tokens;
    r.token = tokens + 2;
    r.total = info->token_count - 2;
    r.remaining = r.total;
    bool pixel = info->program_type == VMSVGA3D_PS;
    // About 5 KiB; kept off the stack of the command thread.
    std::vector<Declared> dstore(1);
    Declared &d = dstore[0];
    ShaderOpcode op;
    std::vector<uint32_t> narrowed;
    while (r.remaining) {
        uint32_t at = uint32_t(r.token - tokens);
        uint32_t position = w.offset;
        ShaderError e;
        if (!shader_parse_opcode(&r, &op, &e)) {
            if (err) {
                *err = e;
            }
            return false;
        }
        uint32_t t = op.opcode_type;
        if (!control_flow(&d, t)) {
            return refuse(err, ShaderRefusal::CONTROL_FLOW, at);
        }
        if (t == 104) { // dcl_temps
            uint32_t n = op.tokens[1];
            if (op.token_count != 2 || n > 4096) {
                return refuse(err, ShaderRefusal::BAD_DECLARATION, at);
            }
            d.temps = n;
        } else if (t == 105) { // dcl_indexable_temp x#, size, components
            uint32_t reg = op.tokens[1], n = op.tokens[2];
            if (op.token_count != 4 || reg >= 128 || n == 0 || n > 4096 || op.tokens[3] > 4 ||
                op.tokens[3] == 0) {
                return refuse(err, ShaderRefusal::BAD_DECLARATION, at);
            }
            d.indexable_size[reg] = n;
        } else if (t == 88 || t == 89 || t == 90 || (t >= 156 && t <= 158) || t == 161 ||
                   t == 162) {
            if (!record_slot(op, &d)) {
                return refuse(err, ShaderRefusal::BAD_DECLARATION, at);
            }
        } else if (t == 91) {
            d.index_ranges = true;
        } else if (t >= 113 && t <= 116) {
            d.patch_phase = t >= 115;
        } else if (!is_declaration(t)) {
            for (uint32_t i = 0; i < op.operand_count; i++) {
                const ShaderOperand &o = op.operands[op.operand_index[i]];
                if (!check_operand(o, info->program_type, d)) {
                    return refuse(err, ShaderRefusal::INDEX_RANGE, uint32_t(o.tokens - tokens));
                }
            }
        }
        if (pixel && t == 88) {
            if (op.token_count != 4) {
                return refuse(err, ShaderRefusal::BAD_DECLARATION, at);
            }
            uint32_t dcl[4];
            memcpy(dcl, op.tokens, sizeof(dcl));
            if (((dcl[0] >> 11) & 0x1f) == 1) {
                dcl[0] = (dcl[0] & ~(0x1fu << 11)) | 3u << 11;
                dcl[3] = 0x5555;
            }
            shader_writer_add_tokens(&w, dcl, 4);
        } else if (t == 107) {
            // Integer divide becomes UDIV over the same four operands;
            // double fraction and double reciprocal square root become a
            // move of their source to their destination. Padded with NOPs
            // to the instruction's length, so every position is kept.
            const ShaderOperand &last = op.operands[op.operand_index[op.operand_count - 1]];
            uint32_t used = uint32_t(last.tokens + last.token_count - op.tokens);
            uint32_t head = (op.opcode_subtype == 0 ? 78u : 54u) | used << 24;
            shader_writer_add_tokens(&w, &head, 1);
            shader_writer_add_tokens(&w, op.tokens + 1, used - 1);
            for (uint32_t i = used; i < op.token_count; i++) {
                shader_writer_add_tokens(&w, &op_nop_token, 1);
            }
        } else if (t == 31 && d.depth >= 2 && d.blocks[d.depth - 2] == 'l' && r.remaining >= 2 &&
                   r.token[0] == op_break_token && r.token[1] == op_endif_token) {
            // if c / break / endif as the innermost statement of a loop:
            // the conditional break on the same test, padded with NOPs,
            // which the host compiler places in a block of its own.
            uint32_t head = (op.tokens[0] & ~0x7FFu) | 3u;
            shader_writer_add_tokens(&w, &head, 1);
            shader_writer_add_tokens(&w, op.tokens + 1, op.token_count - 1);
            shader_writer_add_tokens(&w, &op_nop_token, 1);
            shader_writer_add_tokens(&w, &op_nop_token, 1);
            r.token += 2;
            r.remaining -= 2;
            control_flow(&d, 21);
        } else if ((t == 81 && op.operand_count == 4 &&
                    op.operands[op.operand_index[0]].operand_type == 13) ||
                   t == 82) {
            // Unsigned multiply (low half only) and multiply-add: the low
            // 32 bits are those of the signed forms, which the host
            // compiler takes.
            uint32_t head = (op.tokens[0] & ~0x7FFu) | (t == 81 ? 38u : 35u);
            shader_writer_add_tokens(&w, &head, 1);
            shader_writer_add_tokens(&w, op.tokens + 1, op.token_count - 1);
        } else if (t >= 95 && t <= 103 && narrowed_declaration(info->program_type, op, &narrowed)) {
            shader_writer_add_tokens(&w, narrowed.data(), op.token_count);
        } else {
            shader_writer_add_tokens(&w, op.tokens, op.token_count);
        }
        if (w.failed) {
            return refuse(err, ShaderRefusal::WRITER_CAP, at);
        }
        if (pixel && t == 88 && op.operand_count == 1) {
            const ShaderOperand &o = op.operands[op.operand_index[0]];
            if (o.index_dimension == 1 && o.index[0].representation == 0 &&
                o.index[0].immediate <= 127) {
                uint32_t reg = uint32_t(o.index[0].immediate);
                info->resource_declaration_offsets[reg] = position;
                if (reg + 1 > info->resource_declaration_count) {
                    info->resource_declaration_count = reg + 1;
                }
            }
        }
        if (t >= 95 && t <= 103 && !record_signature(info, op, &d)) {
            bool full = info->input_signature_count >= 32 || info->output_signature_count >= 32 ||
                        info->patch_signature_count >= 32;
            return refuse(
                err, full ? ShaderRefusal::TOO_MANY_SIGNATURES : ShaderRefusal::BAD_DECLARATION,
                at);
        }
    }
    if (d.depth) {
        return refuse(err, ShaderRefusal::CONTROL_FLOW, info->token_count);
    }
    if (w.written <= 7 || w.written % 4) {
        return refuse(err, ShaderRefusal::BAD_LENGTH, 0);
    }
    info->rewritten_bytecode.resize(w.written / 4);
    memcpy(info->rewritten_bytecode.data(), w.data.data(), w.written);
    info->rewritten_bytecode[1] = w.written / 4;
    return true;
}

void vmsvga3d_d3d10_shader_release(VMSVGA3DD3D10ShaderInfo *info)
{
    *info = VMSVGA3DD3D10ShaderInfo{};
}

uint32_t vmsvga3d_d3d10_shader_parse(const void *blob, uint32_t size, VMSVGA3DD3D10ShaderInfo *info,
                                     ShaderError *err)
{
    ShaderError local;
    ShaderError *e = err ? err : &local;
    *e = {};
    uint32_t level = vmsvga3d_d3d10_shader_blob_info(blob, size, info, e);
    if (level && !shader_parse_and_rewrite(static_cast<const uint32_t *>(blob), size, info, e)) {
        level = 0;
    }
    if (level && !vmsvga3d_d3d10_shader_finalize_signatures(info)) {
        level = 0;
    }
    if (level) {
        level = vmsvga3d_d3d10_shader_guest_signatures(blob, size, info, e);
    }
    if (!level) {
        zuvo_log_mask(LOG_GUEST_ERROR, "vmvga: DX shader of %u bytes refused (%s at token %u)\n",
                      size, shader_refusal_name(e->reason), e->offset);
        vmsvga3d_d3d10_shader_release(info);
    }
    return level;
}

uint32_t vmsvga3d_d3d10_shader_update_resources(const VMSVGA3DD3D10ShaderInfo *info,
                                                std::vector<uint32_t> *program,
                                                const VMSVGA3DD3D10ShaderResourceBinding *bindings,
                                                uint32_t count)
{
    if (!info || info->rewritten_bytecode.empty() || count > 128 || (count && !bindings) ||
        !program || program->size() != info->rewritten_bytecode.size()) {
        return 0;
    }
    for (uint32_t i = 0; i < info->resource_declaration_count; i++) {
        uint32_t dim = 3, ret = 5;
        if (i < count) {
            if (bindings[i].resource_dimension > 10 || bindings[i].return_type > 6) {
                continue;
            }
            dim = bindings[i].resource_dimension;
            ret = bindings[i].return_type;
        }
        uint32_t off = info->resource_declaration_offsets[i];
        if (off == 0 || off % 4 || off / 4 + 4 > program->size()) {
            continue;
        }
        uint32_t *dcl = program->data() + off / 4;
        if (dim) {
            dcl[0] = (dcl[0] & ~(0x1fu << 11)) | dim << 11;
        }
        if (ret) {
            dcl[3] = (dcl[3] & 0xffff0000u) | ret * 0x1111;
        }
    }
    return level_of(info->program_type);
}
