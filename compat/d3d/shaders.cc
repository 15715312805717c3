#include "compat/d3d/shaders.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <map>

#include <spirv-tools/libspirv.h>
#include <strings.h>
#include <vkd3d/vkd3d_shader.h>

#include "compat/d3d/sm4-tokens.h"
#include "util/dxbc.h"

namespace zuvo_d3d
{

namespace
{

#ifdef NDEBUG
std::atomic<bool> validate_spirv{false};
#else
std::atomic<bool> validate_spirv{true};
#endif

vkd3d_shader_visibility visibility_of(ShaderStage s)
{
    switch (s) {
    case ShaderStage::vertex:
        return VKD3D_SHADER_VISIBILITY_VERTEX;
    case ShaderStage::hull:
        return VKD3D_SHADER_VISIBILITY_HULL;
    case ShaderStage::domain:
        return VKD3D_SHADER_VISIBILITY_DOMAIN;
    case ShaderStage::geometry:
        return VKD3D_SHADER_VISIBILITY_GEOMETRY;
    case ShaderStage::pixel:
        return VKD3D_SHADER_VISIBILITY_PIXEL;
    case ShaderStage::compute:
        return VKD3D_SHADER_VISIBILITY_COMPUTE;
    }
    return VKD3D_SHADER_VISIBILITY_ALL;
}

void add_binding(std::vector<vkd3d_shader_resource_binding> *v, vkd3d_shader_descriptor_type type,
                 uint32_t slot, uint32_t set, uint32_t binding, vkd3d_shader_visibility vis,
                 uint32_t flags = VKD3D_SHADER_BINDING_FLAG_BUFFER |
                                  VKD3D_SHADER_BINDING_FLAG_IMAGE)
{
    vkd3d_shader_resource_binding b = {};
    b.type = type;
    b.register_space = 0;
    b.register_index = slot;
    b.shader_visibility = vis;
    b.flags = flags;
    b.binding.set = set;
    b.binding.binding = binding;
    b.binding.count = 1;
    v->push_back(b);
}

// The compiler places each streamed output after every element listed
// before it, whatever buffer those feed: an element of buffer 1 listed
// after one of buffer 0 lands past the first one's bytes.  Each output's
// byte offset is set again to what the elements before it in its own
// buffer take.  The compiler's offset of element I (the bytes of the
// elements before it) and its buffer pick it out, as those offsets rise
// through the list.
void place_stream_outputs(const StreamOutputDesc &so, std::vector<uint32_t> *spirv)
{
    constexpr uint32_t op_decorate = 71, op_member_decorate = 72;
    constexpr uint32_t offset_decoration = 35, buffer_decoration = 36;
    std::map<uint32_t, uint32_t> placed; // (buffer << 16 | compiler's offset) -> offset
    uint32_t listed = 0, in_buffer[4] = {};
    for (const StreamOutputElement &e : so.elements) {
        if (e.output_slot < 4) {
            placed[uint32_t(e.output_slot) << 16 | listed] = in_buffer[e.output_slot];
            in_buffer[e.output_slot] += 4u * e.component_count;
        }
        listed += 4u * e.component_count;
    }
    // The buffer of each decorated target (variable, or block member).
    std::map<uint64_t, uint32_t> buffer_of;
    std::vector<std::pair<uint64_t, size_t>> offsets; // target, word of the offset
    std::vector<uint32_t> &w = *spirv;
    for (size_t at = 5; at < w.size();) {
        const uint32_t count = w[at] >> 16, op = w[at] & 0xFFFF;
        if (count == 0 || at + count > w.size()) {
            return; // malformed: left as it is (validation catches it)
        }
        if (op == op_decorate && count == 4) {
            const uint64_t target = uint64_t(w[at + 1]) << 32 | 0xFFFFFFFFu;
            if (w[at + 2] == buffer_decoration) {
                buffer_of[target] = w[at + 3];
            } else if (w[at + 2] == offset_decoration) {
                offsets.emplace_back(target, at + 3);
            }
        } else if (op == op_member_decorate && count == 5) {
            const uint64_t target = uint64_t(w[at + 1]) << 32 | w[at + 2];
            if (w[at + 3] == buffer_decoration) {
                buffer_of[target] = w[at + 4];
            } else if (w[at + 3] == offset_decoration) {
                offsets.emplace_back(target, at + 4);
            }
        }
        at += count;
    }
    for (const auto &[target, word] : offsets) {
        auto b = buffer_of.find(target);
        if (b == buffer_of.end() || b->second >= 4 || w[word] >= 0x10000) {
            continue; // not a streamed output
        }
        auto p = placed.find(b->second << 16 | w[word]);
        if (p != placed.end()) {
            w[word] = p->second;
        }
    }
}

// ---- Streaming parts of a register ----
//
// The compiler captures one whole output variable for the first element of
// the declaration naming it, and nothing for an element from a component
// past x, a second element of the same output, or (captured whole) an
// element of fewer components than its output or of an output sharing its
// register with another.  Each such element is given an output register
// of its own before the program reaches the compiler: the register it
// reads is written to a temp instead, which is copied at each emit (or
// return) to the register and to the pieces, each piece holding the
// element's components from x.

constexpr const char *kStreamedPiece = "ZUVO_STREAMED";

// One token past the operand at W[AT] (and the operands of its relative
// indices), or 0 when it runs past END.
size_t operand_end(const uint32_t *w, size_t at, size_t end)
{
    if (at >= end) {
        return 0;
    }
    const uint32_t t = w[at];
    size_t next = at + 1;
    for (uint32_t ext = t; ext >> 31;) { // extended operand tokens
        if (next >= end) {
            return 0;
        }
        ext = w[next++];
    }
    const uint32_t type = (t >> 12) & 0xFF, comps = t & 3;
    if (type == sm4::T_IMM32 || type == sm4::T_IMM64) {
        const size_t words = (comps == 2 ? 4 : comps == 1 ? 1 : 0) * (type == sm4::T_IMM64 ? 2 : 1);
        return next + words <= end ? next + words : 0;
    }
    const uint32_t dims = (t >> 20) & 3;
    for (uint32_t d = 0; d < dims; d++) {
        const uint32_t rep = (t >> (22 + 3 * d)) & 7;
        if (rep > 4) {
            return 0;
        }
        next += rep == 1 || rep == 4 ? 2 : rep == 2 ? 0 : 1;
        if (rep >= 2 && (next = operand_end(w, next, end)) == 0) {
            return 0;
        }
    }
    return next <= end ? next : 0;
}

bool is_declaration(uint32_t opcode)
{
    static const std::vector<bool> table = [] {
        std::vector<bool> v(256);
        for (const DxbcOpcodeInfo &i : dxbc_supported_opcodes()) {
            if (i.declaration && i.opcode < v.size()) {
                v[i.opcode] = true;
            }
        }
        return v;
    }();
    return opcode < table.size() && table[opcode];
}

// The length in tokens of the instruction at W[AT], or 0 when it runs
// past END.
size_t instruction_length(const uint32_t *w, size_t at, size_t end)
{
    const size_t length = (w[at] & 0x7FF) == sm4::OP_CUSTOMDATA ? (at + 1 < end ? w[at + 1] : 0)
                                                                : (w[at] >> 24) & 0x7F;
    return length && at + length <= end ? length : 0;
}

// The place of instruction INS's first operand, past its extended opcode
// tokens.
size_t first_operand(const std::vector<uint32_t> &ins)
{
    size_t o = 1;
    while (o < ins.size() && (ins[o - 1] >> 31)) {
        o++;
    }
    return o;
}

constexpr uint32_t op_token(uint32_t opcode, uint32_t length)
{
    return opcode | length << 24;
}
// An output register, or a temp, as a destination with MASK.
constexpr uint32_t dst_token(uint32_t type, uint32_t mask)
{
    return 2 | mask << 4 | type << 12 | 1u << 20;
}
// Temp register as a source read through SWIZZLE.
constexpr uint32_t temp_src_token(uint32_t swizzle)
{
    return 2 | 1u << 2 | swizzle << 4 | uint32_t(sm4::T_TEMP) << 12 | 1u << 20;
}

// The container of P's signatures (with EXTRA after its outputs) and
// PROGRAM, as words.
// PATCH: the patch constants in place of P's, when set.
bool rewritten_container(const DxbcProgram &p, const std::vector<uint32_t> &program,
                         const std::vector<zuvo_dxbc::Element> &extra, std::vector<uint32_t> *out,
                         const std::vector<DxbcSignatureElement> *patch_constants = nullptr)
{
    auto elements = [](const std::vector<DxbcSignatureElement> &v) {
        std::vector<zuvo_dxbc::Element> out;
        for (const DxbcSignatureElement &e : v) {
            out.push_back({e.name, e.semantic_index, e.system_value, e.component_type,
                           e.register_index, e.mask, e.rw_mask});
        }
        return out;
    };
    std::vector<zuvo_dxbc::Element> in = elements(p.inputs), outs = elements(p.outputs),
                                    patch = elements(patch_constants ? *patch_constants
                                                                     : p.patch_constants);
    outs.insert(outs.end(), extra.begin(), extra.end());
    const zuvo_dxbc::Signature patch_sig{patch.data(), patch.size()};
    std::vector<uint8_t> bytes;
    if (!zuvo_dxbc::write_container({in.data(), in.size()}, {outs.data(), outs.size()},
                                    p.patch_constants.empty() ? nullptr : &patch_sig,
                                    program.data(), program.size(), &bytes)) {
        return false;
    }
    out->assign((bytes.size() + 3) / 4, 0);
    memcpy(out->data(), bytes.data(), bytes.size());
    return true;
}

struct StreamedPiece {
    uint32_t from_register, first, count, to_register;
};

// The container for PROGRAM with each streamed element the compiler cannot
// take given a register of its own, and SO's elements naming those
// registers; false (OUT and SO_OUT untouched) when no element needs one or
// the program is one this does not rewrite.
bool split_streamed_registers(const DxbcProgram &p, ShaderStage stage,
                              const StreamOutputDesc &so, std::vector<uint32_t> *out,
                              StreamOutputDesc *so_out)
{
    if ((stage != ShaderStage::vertex && stage != ShaderStage::geometry &&
         stage != ShaderStage::domain) ||
        p.uses_streams || !p.tokens || p.token_count < 2) {
        return false;
    }
    for (const DxbcSignatureElement &o : p.outputs) {
        if (!strcasecmp(o.name, kStreamedPiece)) {
            return false;
        }
    }
    StreamOutputDesc desc = so;
    std::vector<StreamedPiece> pieces;
    std::vector<bool> streamed(p.outputs.size());
    uint32_t taken = 0; // output registers of the program
    for (const DxbcSignatureElement &o : p.outputs) {
        taken |= o.register_index < 32 ? 1u << o.register_index : 0;
    }
    std::vector<uint32_t> new_outputs; // the pieces' elements, by piece
    for (StreamOutputElement &e : desc.elements) {
        if (e.semantic.empty() || e.stream != 0 || e.component_count == 0 ||
            e.start_component + e.component_count > 4) {
            continue;
        }
        const uint32_t want = ((1u << e.component_count) - 1) << e.start_component;
        size_t found = p.outputs.size();
        for (size_t i = 0; i < p.outputs.size() && found == p.outputs.size(); i++) {
            const DxbcSignatureElement &o = p.outputs[i];
            if (!strcasecmp(o.name, e.semantic.c_str()) && o.semantic_index == e.semantic_index &&
                (o.mask & want) == want && o.register_index < 32) {
                found = i;
            }
        }
        if (found == p.outputs.size()) {
            continue; // nothing the compiler can stream either
        }
        const DxbcSignatureElement &o = p.outputs[found];
        // The compiler's variable of an output sharing its register with
        // another is the whole register: it takes four components.
        bool shared = false;
        for (size_t i = 0; i < p.outputs.size(); i++) {
            shared |= i != found && p.outputs[i].register_index == o.register_index;
        }
        const bool whole = !shared && e.start_component == 0 &&
                           e.component_count == uint32_t(__builtin_popcount(o.mask));
        if (whole && !streamed[found]) {
            streamed[found] = true;
            continue;
        }
        uint32_t free_reg = 0;
        while (free_reg < 32 && (taken >> free_reg & 1)) {
            free_reg++;
        }
        if (free_reg == 32) {
            return false;
        }
        taken |= 1u << free_reg;
        pieces.push_back({o.register_index, e.start_component, e.component_count, free_reg});
        new_outputs.push_back(uint32_t(found));
        e.semantic = kStreamedPiece;
        e.semantic_index = uint32_t(pieces.size() - 1);
        e.start_component = 0;
    }
    if (pieces.empty() || p.outputs.size() + pieces.size() > 32) {
        return false;
    }
    // The registers read by pieces, each written to a temp of its own.
    std::vector<uint32_t> routed; // register -> at routed[i], temp p.temps + i
    for (const StreamedPiece &s : pieces) {
        if (std::find(routed.begin(), routed.end(), s.from_register) == routed.end()) {
            routed.push_back(s.from_register);
        }
    }
    auto temp_of = [&](uint32_t reg) -> int {
        auto it = std::find(routed.begin(), routed.end(), reg);
        return it == routed.end() ? -1 : int(p.temps + (it - routed.begin()));
    };
    uint8_t declared[32] = {}; // each output register's declared components
    const uint32_t *w = p.tokens;
    const size_t end = p.token_count;
    // The copies made before each emit and return.
    std::vector<uint32_t> copies;
    std::vector<uint32_t> program(w, w + 2);
    size_t last_output_dcl = 0; // where the pieces' declarations go
    bool temps_declared = false;
    for (size_t at = 2; at < end;) {
        const uint32_t opcode = w[at] & 0x7FF;
        size_t length = opcode == sm4::OP_CUSTOMDATA ? (at + 1 < end ? w[at + 1] : 0)
                                                     : (w[at] >> 24) & 0x7F;
        if (length == 0 || at + length > end) {
            return false;
        }
        const size_t first = program.size();
        program.insert(program.end(), w + at, w + at + length);
        if (is_declaration(opcode)) {
            if (opcode == sm4::OP_DCL_OUTPUT || opcode == sm4::OP_DCL_OUTPUT_SGV ||
                opcode == sm4::OP_DCL_OUTPUT_SIV) {
                const uint32_t t = length >= 3 ? w[at + 1] : 0;
                if (length < 3 || ((t >> 12) & 0xFF) != sm4::T_OUTPUT || ((t >> 20) & 3) != 1 ||
                    ((t >> 22) & 7) != 0 || w[at + 2] >= 32) {
                    return false;
                }
                declared[w[at + 2]] |= (t >> 4) & 0xF;
                last_output_dcl = program.size();
            } else if (opcode == sm4::OP_DCL_TEMPS && length == 2) {
                program[first + 1] += uint32_t(routed.size());
                temps_declared = true;
            }
            at += length;
            continue;
        }
        if (copies.empty()) {
            for (uint32_t reg : routed) {
                if (!declared[reg]) {
                    return false;
                }
                copies.insert(copies.end(), {op_token(sm4::OP_MOV, 5),
                                             dst_token(sm4::T_OUTPUT, declared[reg]), reg,
                                             temp_src_token(0xE4), uint32_t(temp_of(reg))});
            }
            for (const StreamedPiece &s : pieces) {
                uint32_t swizzle = 0;
                for (uint32_t c = 0; c < 4; c++) {
                    swizzle |= (s.first + (c < s.count ? c : s.count - 1)) << (2 * c);
                }
                copies.insert(copies.end(),
                              {op_token(sm4::OP_MOV, 5), dst_token(sm4::T_OUTPUT, (1u << s.count) - 1),
                               s.to_register, temp_src_token(swizzle),
                               uint32_t(temp_of(s.from_register))});
            }
        }
        if (opcode == sm4::OP_EMIT || opcode == sm4::OP_EMIT_STREAM || opcode == sm4::OP_RET) {
            program.insert(program.begin() + first, copies.begin(), copies.end());
        }
        // Writes to a routed register go to its temp.
        const size_t base = program.size() - length;
        size_t o = 1;
        while (o < length && (program[base + o - 1] >> 31)) {
            o++; // extended opcode tokens
        }
        while (o < length) {
            const size_t next = operand_end(program.data() + base, o, length);
            if (!next) {
                return false;
            }
            uint32_t &t = program[base + o];
            if (((t >> 12) & 0xFF) == sm4::T_OUTPUT) {
                const uint32_t dims = (t >> 20) & 3, rep = (t >> 22) & 7;
                size_t index = o + 1;
                while (program[base + index - 1] >> 31 && index < next) {
                    index++; // extended operand tokens
                }
                if (dims != 1 || rep != 0) {
                    return false;
                }
                const int temp = temp_of(program[base + index]);
                if (temp >= 0) {
                    t = (t & ~(0xFFu << 12)) | uint32_t(sm4::T_TEMP) << 12;
                    program[base + index] = uint32_t(temp);
                }
            }
            o = next;
        }
        at += length;
    }
    if (!last_output_dcl) {
        return false;
    }
    std::vector<uint32_t> dcls;
    for (const StreamedPiece &s : pieces) {
        dcls.insert(dcls.end(), {op_token(sm4::OP_DCL_OUTPUT, 3),
                                 dst_token(sm4::T_OUTPUT, (1u << s.count) - 1), s.to_register});
    }
    if (!temps_declared) {
        dcls.insert(dcls.end(), {op_token(sm4::OP_DCL_TEMPS, 2), uint32_t(routed.size())});
    }
    program.insert(program.begin() + last_output_dcl, dcls.begin(), dcls.end());
    program[1] = uint32_t(program.size());

    std::vector<zuvo_dxbc::Element> extra;
    for (size_t i = 0; i < pieces.size(); i++) {
        const DxbcSignatureElement &from = p.outputs[new_outputs[i]];
        extra.push_back({kStreamedPiece, uint32_t(i), 0, from.component_type, pieces[i].to_register,
                         uint8_t((1u << pieces[i].count) - 1), 0});
    }
    if (!rewritten_container(p, program, extra, out)) {
        return false;
    }
    *so_out = std::move(desc);
    return true;
}

// ---- Inputs and outputs selected by a relative index ----
//
// The compiler ignores index ranges: a read or write of v[r#.c + k] (or
// a geometry shader's v[n][r#.c + k]) and o[r#.c + k] is compiled as one of
// register k.  Each is lowered to plain registers before the program
// reaches the compiler.  The index is first copied to a temp of its own (an
// instruction may overwrite the register it came from).  A read becomes a
// temp filled by compares and conditional moves over the range's
// registers (holding the first one's value when the index falls outside);
// a write goes to a temp that a ladder of ifs copies to the register the
// index selects (to none when it falls outside).

constexpr size_t kMaxLoweredTokens = (16u << 20) / 4;

struct RangeDecl {
    uint32_t type, first, count, mask;
};

// One operand of W (a copy of an instruction) at AT .. END read by a
// relative last index: its kind, the immediate indices and the index.
struct RelativeOperand {
    size_t at, end;
    uint32_t type, dims, vertex, base, index_reg, index_comp;
};

bool relative_operand(const std::vector<uint32_t> &w, size_t at, size_t end, RelativeOperand *r)
{
    const uint32_t t = w[at], type = (t >> 12) & 0xFF, dims = (t >> 20) & 3;
    if ((type != sm4::T_INPUT && type != sm4::T_OUTPUT) || dims == 0 || dims > 2) {
        return false;
    }
    const uint32_t rep = (t >> (22 + 3 * (dims - 1))) & 7;
    if (rep != 2 && rep != 3) {
        return false;
    }
    size_t i = at + 1;
    while (i < end && (w[i - 1] >> 31)) {
        i++; // extended operand tokens
    }
    *r = {at, end, type, dims, 0, 0, 0, 0};
    if (dims == 2) {
        r->vertex = w[i++];
    }
    if (rep == 3) {
        r->base = w[i++];
    }
    // The validator let through r#.c with one immediate index only.
    r->index_comp = (w[i] >> 4) & 3;
    r->index_reg = w[i + 1];
    return true;
}

// A swizzle naming only the components of MASK: each other component
// reads the first of them.
uint32_t swizzle_within(uint32_t mask)
{
    const uint32_t low = uint32_t(__builtin_ctz(mask));
    uint32_t s = 0;
    for (uint32_t c = 0; c < 4; c++) {
        s |= (mask >> c & 1 ? c : low) << (2 * c);
    }
    return s;
}

bool lower_index_ranges(const DxbcProgram &p, std::vector<uint32_t> *out)
{
    const uint32_t *w = p.tokens;
    const size_t end = p.token_count;
    if (!w || end < 2) {
        return false;
    }
    const uint32_t sel1_temp = 2 | 2u << 2 | uint32_t(sm4::T_TEMP) << 12 | 1u << 20;
    const uint32_t imm1 = 0x00004001;
    // Each of a hull shader's phases has temps and ranges of its own.  The
    // new temps follow the phase's: the compare's result, then an index
    // and a value per operand.
    std::vector<RangeDecl> ranges;
    uint32_t cond = 0, extra_temps = 0;
    size_t temps_at = 0; // the count token of the phase's dcl_temps
    std::vector<uint32_t> program(w, w + 2);
    // A relative index is a temp: a phase that needs more has temps.
    auto end_phase = [&]() {
        if (extra_temps && !temps_at) {
            return false;
        }
        if (extra_temps) {
            program[temps_at] += extra_temps;
        }
        ranges.clear();
        cond = extra_temps = 0;
        temps_at = 0;
        return true;
    };
    for (size_t at = 2; at < end;) {
        const uint32_t opcode = w[at] & 0x7FF;
        const size_t length = instruction_length(w, at, end);
        if (length == 0) {
            return false;
        }
        if (opcode >= sm4::OP_HS_DECLS && opcode <= sm4::OP_HS_JOIN_PHASE && !end_phase()) {
            return false;
        }
        if (opcode == sm4::OP_DCL_TEMPS && length == 2) {
            temps_at = program.size() + 1;
            cond = w[at + 1];
        }
        if (opcode == sm4::OP_DCL_INDEX_RANGE) {
            // The declaration is dropped: the compiler has no use for it.
            const uint32_t t = w[at + 1], dims = (t >> 20) & 3;
            if (length != 3 + dims) {
                return false;
            }
            ranges.push_back(
                {(t >> 12) & 0xFF, w[at + 1 + dims], w[at + 2 + dims], (t >> 4) & 0xF});
            at += length;
            continue;
        }
        std::vector<uint32_t> ins(w + at, w + at + length);
        if (opcode == sm4::OP_CUSTOMDATA || is_declaration(opcode)) {
            program.insert(program.end(), ins.begin(), ins.end());
            at += length;
            continue;
        }
        size_t o = first_operand(ins);
        std::vector<RelativeOperand> rel;
        while (o < length) {
            const size_t next = operand_end(ins.data(), o, length);
            if (!next) {
                return false;
            }
            RelativeOperand r;
            if (relative_operand(ins, o, next, &r)) {
                rel.push_back(r);
            }
            o = next;
        }
        if (rel.empty()) {
            program.insert(program.end(), ins.begin(), ins.end());
            at += length;
            continue;
        }
        extra_temps = std::max(extra_temps, uint32_t(1 + 2 * rel.size()));
        std::vector<uint32_t> before, after;
        // From the last operand back, so that earlier offsets stay put.
        for (size_t n = rel.size(); n-- > 0;) {
            const RelativeOperand &r = rel[n];
            const uint32_t index = cond + 1 + 2 * uint32_t(n), value = index + 1;
            const RangeDecl *range = nullptr;
            for (const RangeDecl &d : ranges) {
                if (d.type == r.type && r.base >= d.first && r.base - d.first < d.count) {
                    range = &d;
                }
            }
            if (!range) {
                return false; // the validator lets none through
            }
            std::vector<uint32_t> mine = {op_token(sm4::OP_MOV, 5), dst_token(sm4::T_TEMP, 1),
                                          index, sel1_temp | r.index_comp << 4, r.index_reg};
            auto compare = [&](std::vector<uint32_t> *to, uint32_t reg) {
                to->insert(to->end(), {op_token(sm4::OP_IEQ, 7), dst_token(sm4::T_TEMP, 1), cond,
                                       temp_src_token(0), index, imm1, reg - r.base});
            };
            const uint32_t t = ins[r.at];
            if (r.type == sm4::T_INPUT) {
                const uint32_t m = range->mask, s = swizzle_within(m);
                auto input = [&](uint32_t reg) {
                    std::vector<uint32_t> v = {2 | 1u << 2 | s << 4 | uint32_t(sm4::T_INPUT) << 12 |
                                               r.dims << 20};
                    if (r.dims == 2) {
                        v.push_back(r.vertex);
                    }
                    v.push_back(reg);
                    return v;
                };
                std::vector<uint32_t> first = input(range->first);
                mine.insert(mine.end(), {op_token(sm4::OP_MOV, uint32_t(3 + first.size())),
                                         dst_token(sm4::T_TEMP, m), value});
                mine.insert(mine.end(), first.begin(), first.end());
                for (uint32_t reg = range->first + 1; reg < range->first + range->count; reg++) {
                    compare(&mine, reg);
                    std::vector<uint32_t> v = input(reg);
                    mine.insert(mine.end(),
                                {op_token(sm4::OP_MOVC, uint32_t(7 + v.size())),
                                 dst_token(sm4::T_TEMP, m), value, temp_src_token(0), cond});
                    mine.insert(mine.end(), v.begin(), v.end());
                    mine.insert(mine.end(), {temp_src_token(s), value});
                }
            } else {
                const uint32_t m = (t >> 4) & 0xF;
                for (uint32_t reg = range->first; reg < range->first + range->count; reg++) {
                    compare(&after, reg);
                    after.insert(after.end(),
                                 {op_token(sm4::OP_IF, 3) | 1u << 18, sel1_temp, cond,
                                  op_token(sm4::OP_MOV, 5), dst_token(sm4::T_OUTPUT, m), reg,
                                  temp_src_token(0xE4), value, op_token(sm4::OP_ENDIF, 1)});
                }
            }
            before.insert(before.begin(), mine.begin(), mine.end());
            // The operand becomes the temp, its selection and modifiers kept.
            std::vector<uint32_t> temp = {(t & ~(0xFFu << 12) & ~(0x1FFu << 22) & ~(3u << 20)) |
                                          uint32_t(sm4::T_TEMP) << 12 | 1u << 20};
            for (size_t i = r.at + 1; i < r.end && (ins[i - 1] >> 31); i++) {
                temp.push_back(ins[i]);
            }
            temp.push_back(value);
            ins.erase(ins.begin() + long(r.at), ins.begin() + long(r.end));
            ins.insert(ins.begin() + long(r.at), temp.begin(), temp.end());
        }
        if (ins.size() > 0x7F) {
            return false;
        }
        ins[0] = (ins[0] & ~(0x7Fu << 24)) | uint32_t(ins.size()) << 24;
        program.insert(program.end(), before.begin(), before.end());
        program.insert(program.end(), ins.begin(), ins.end());
        program.insert(program.end(), after.begin(), after.end());
        // Each operand grows by about 16 tokens per register of its range:
        // a guest's program is not let to grow past the largest container.
        if (program.size() > kMaxLoweredTokens) {
            return false;
        }
        at += length;
    }
    if (!end_phase()) {
        return false;
    }
    program[1] = uint32_t(program.size());
    return rewritten_container(p, program, {}, out);
}

// ---- Tessellation factors read by a domain shader ----
//
// The compiler loads a domain shader's tessellation factor as one number
// of the factors' built-in array, which is no valid program.  So every
// hull shader writes each factor a second time, to a plain patch constant
// of a spare register, and a domain shader reads that register instead.
// The spare register of a factor lies past the highest patch-constant
// register of the stage's signature, at the factor's place among its
// domain's factors (the patch-constant signatures of a linked hull and
// domain shader have the same registers).

constexpr const char *kTessFactorCopy = "ZUVO_TESSFACTOR";

// The place of a factor's signature element (its code and semantic index)
// among the factors of its domain; -1 for a plain element.
int tess_factor_place(const DxbcSignatureElement &e)
{
    switch (e.system_value) {
    case 11: // quad edges, then its inside
    case 13: // triangle edges, then its inside
        return e.semantic_index < 4 ? int(e.semantic_index) : -1;
    case 12:
        return e.semantic_index < 2 ? 4 + int(e.semantic_index) : -1;
    case 14:
        return 3;
    case 15: // the isoline's detail and density
        return 0;
    case 16:
        return 1;
    default:
        return -1;
    }
}

// The spare register of each factor register of P's patch constants
// (none: 0), and the signature with the copies (the domain shader's with
// each factor replaced by its copy); false when a factor shares its
// register with another element or a spare register would be past 32.
bool tess_factor_registers(const DxbcProgram &p, bool domain, uint32_t spare[32],
                           std::vector<DxbcSignatureElement> *sig)
{
    uint32_t highest = 0;
    for (const DxbcSignatureElement &e : p.patch_constants) {
        if (e.register_index >= 32) {
            return false;
        }
        highest = std::max(highest, e.register_index);
    }
    std::fill(spare, spare + 32, 0u);
    *sig = p.patch_constants;
    for (const DxbcSignatureElement &e : p.patch_constants) {
        const int place = tess_factor_place(e);
        if (place < 0) {
            continue;
        }
        const uint32_t reg = highest + 1 + uint32_t(place);
        for (const DxbcSignatureElement &o : p.patch_constants) {
            if (&o != &e && o.register_index == e.register_index) {
                return false;
            }
        }
        if (reg >= 32) {
            return false;
        }
        spare[e.register_index] = reg;
        DxbcSignatureElement copy = {
            kTessFactorCopy, uint32_t(place), 0, 3, reg, e.mask, uint8_t(domain ? e.mask : 0)};
        if (domain) {
            for (DxbcSignatureElement &s : *sig) {
                if (s.register_index == e.register_index) {
                    s = copy;
                }
            }
        } else {
            sig->push_back(copy);
        }
    }
    return true;
}

// P (a hull shader writing tessellation factors, or a domain shader reading
// them) with each factor also written to, or read from, its spare register.
// In a hull shader each instruction writing a factor writes a temp of the
// phase's own instead, copied to the factor and to its spare register.
bool pass_tess_factors(const DxbcProgram &p, std::vector<uint32_t> *out)
{
    const uint32_t *w = p.tokens;
    const size_t end = p.token_count;
    const bool domain = p.stage == ShaderStage::domain;
    uint32_t spare[32];
    std::vector<DxbcSignatureElement> sig;
    if (!w || end < 2 || !tess_factor_registers(p, domain, spare, &sig)) {
        return false;
    }
    const uint32_t reg_type = domain ? sm4::T_INPUT_PATCH_CONSTANT : sm4::T_OUTPUT;
    std::vector<uint32_t> program(w, w + 2);
    bool in_fork = false, copied = false;
    size_t phase_at = 0, temps_at = 0;
    uint32_t temp = 0;
    // A phase that copied a factor has one more temp.
    auto end_phase = [&]() {
        if (copied && temps_at) {
            program[temps_at]++;
        } else if (copied) {
            const uint32_t dcl[] = {op_token(sm4::OP_DCL_TEMPS, 2), 1};
            program.insert(program.begin() + long(phase_at), dcl, dcl + 2);
        }
        copied = false;
        temps_at = 0;
        temp = 0;
    };
    for (size_t at = 2; at < end;) {
        const uint32_t opcode = w[at] & 0x7FF;
        const size_t length = instruction_length(w, at, end);
        if (length == 0) {
            return false;
        }
        std::vector<uint32_t> ins(w + at, w + at + length);
        at += length;
        if (opcode >= sm4::OP_HS_DECLS && opcode <= sm4::OP_HS_JOIN_PHASE) {
            end_phase();
            in_fork = opcode == sm4::OP_HS_FORK_PHASE || opcode == sm4::OP_HS_JOIN_PHASE;
            program.insert(program.end(), ins.begin(), ins.end());
            phase_at = program.size();
            continue;
        }
        if (opcode == sm4::OP_CUSTOMDATA) {
            program.insert(program.end(), ins.begin(), ins.end());
            continue;
        }
        if (opcode == sm4::OP_DCL_TEMPS && length == 2) {
            temps_at = program.size() + 1;
            temp = ins[1];
        }
        // The factor's own declaration: the domain shader's becomes the
        // plain one of its copy, the hull shader's gains one.
        const uint32_t t1 = length >= 3 ? ins[1] : 0;
        const bool factor_decl =
            (domain || in_fork) &&
            (opcode == sm4::OP_DCL_INPUT_SIV || opcode == sm4::OP_DCL_OUTPUT_SIV) && length == 4 &&
            ((t1 >> 12) & 0xFF) == reg_type && ((t1 >> 20) & 3) == 1 && !(t1 >> 31) &&
            ins[2] < 32 && spare[ins[2]];
        if (factor_decl) {
            const uint32_t copy[] = {op_token(domain ? sm4::OP_DCL_INPUT : sm4::OP_DCL_OUTPUT, 3),
                                     t1, spare[ins[2]]};
            if (!domain) {
                program.insert(program.end(), ins.begin(), ins.end());
            }
            program.insert(program.end(), copy, copy + 3);
            continue;
        }
        if (is_declaration(opcode)) {
            program.insert(program.end(), ins.begin(), ins.end());
            continue;
        }
        size_t o = first_operand(ins);
        std::vector<uint32_t> after;
        while (o < length) {
            const size_t next = operand_end(ins.data(), o, length);
            if (!next) {
                return false;
            }
            const uint32_t t = ins[o], type = (t >> 12) & 0xFF, dims = (t >> 20) & 3;
            if (type == reg_type && dims == 1) {
                size_t i = o + 1;
                while (i < next && (ins[i - 1] >> 31)) {
                    i++; // extended operand tokens
                }
                const uint32_t rep = (t >> 22) & 7;
                if (rep != 0) {
                    // Patch constants by a relative index: the validator
                    // lets none through in either stage here.
                    return false;
                }
                const uint32_t reg = ins[i];
                if (reg < 32 && spare[reg] && domain) {
                    ins[i] = spare[reg];
                } else if (reg < 32 && spare[reg] && in_fork) {
                    // (The control-point phase's outputs are control points.)
                    const uint32_t m = (t >> 4) & 0xF;
                    ins[o] = (t & ~(0xFFu << 12)) | uint32_t(sm4::T_TEMP) << 12;
                    ins[i] = temp;
                    for (uint32_t to : {reg, spare[reg]}) {
                        after.insert(after.end(),
                                     {op_token(sm4::OP_MOV, 5), dst_token(sm4::T_OUTPUT, m), to,
                                      temp_src_token(0xE4), temp});
                    }
                    copied = true;
                }
            }
            o = next;
        }
        program.insert(program.end(), ins.begin(), ins.end());
        program.insert(program.end(), after.begin(), after.end());
        if (program.size() > kMaxLoweredTokens) {
            return false;
        }
    }
    end_phase();
    program[1] = uint32_t(program.size());
    return rewritten_container(p, program, {}, out, &sig);
}

// Whether P is a hull shader writing tessellation factors.
bool writes_tess_factors(const DxbcProgram &p)
{
    if (p.stage != ShaderStage::hull) {
        return false;
    }
    for (const DxbcSignatureElement &e : p.patch_constants) {
        if (tess_factor_place(e) >= 0) {
            return true;
        }
    }
    return false;
}

// ---- Isolines ----
//
// The compiler puts an isoline's detail factor (segments per line) in the
// tessellator's first outer level and its density (how many lines) in the
// second, where the device takes them the other way round.  So each
// factor of an isoline's hull shader is declared as the other one: the
// compiler then stores the density in the first level and the detail in
// the second.  Names and the codes of their signature elements swap
// together (the compiler places these two by name alone, so their
// semantic indices stay).
constexpr uint32_t kLineDetailName = 21, kLineDensityName = 22;
constexpr uint32_t kLineDetailCode = 15, kLineDensityCode = 16;

bool is_isoline_hull(const DxbcProgram &p)
{
    return p.stage == ShaderStage::hull && p.tess_domain == 1;
}

// P (an isoline's hull shader) with its two factors' names swapped.
bool swap_isoline_factors(const DxbcProgram &p, std::vector<uint32_t> *out)
{
    const uint32_t *w = p.tokens;
    const size_t end = p.token_count;
    if (!w || end < 2) {
        return false;
    }
    std::vector<uint32_t> program(w, w + end);
    for (size_t at = 2; at < end;) {
        const uint32_t opcode = w[at] & 0x7FF;
        const size_t length = instruction_length(w, at, end);
        if (length == 0) {
            return false;
        }
        // dcl_output_siv: the opcode, the register, the name last.
        if (opcode == sm4::OP_DCL_OUTPUT_SIV && length >= 3) {
            uint32_t &name = program[at + length - 1];
            if (name == kLineDetailName || name == kLineDensityName) {
                name = name == kLineDetailName ? kLineDensityName : kLineDetailName;
            }
        }
        at += length;
    }
    std::vector<DxbcSignatureElement> sig = p.patch_constants;
    for (DxbcSignatureElement &e : sig) {
        if (e.system_value == kLineDetailCode || e.system_value == kLineDensityCode) {
            e.system_value = e.system_value == kLineDetailCode ? kLineDensityCode : kLineDetailCode;
        }
    }
    return rewritten_container(p, program, {}, out, &sig);
}

} // namespace

uint32_t descriptor_set_of(ShaderStage stage)
{
    switch (stage) {
    case ShaderStage::vertex:
    case ShaderStage::compute:
        return 0;
    case ShaderStage::pixel:
        return 1;
    case ShaderStage::geometry:
        return 2;
    case ShaderStage::hull:
        return 3;
    case ShaderStage::domain:
        return 4;
    }
    return 0;
}

void set_spirv_validation(bool on)
{
    validate_spirv = on;
}

bool spirv_valid(const std::vector<uint32_t> &spirv, std::string *why)
{
    spv_context ctx = spvContextCreate(SPV_ENV_VULKAN_1_0);
    // Without friendly names: a table of names made for every id costs
    // most of the validation, and the compiler's ids have no names to show.
    spv_validator_options options = spvValidatorOptionsCreate();
    spvValidatorOptionsSetFriendlyNames(options, false);
    spv_diagnostic diag = nullptr;
    spv_const_binary_t bin = {spirv.data(), spirv.size()};
    spv_result_t r = spvValidateWithOptions(ctx, options, &bin, &diag);
    if (r != SPV_SUCCESS && why) {
        *why = diag && diag->error ? diag->error : "invalid";
    }
    spvDiagnosticDestroy(diag);
    spvValidatorOptionsDestroy(options);
    spvContextDestroy(ctx);
    return r == SPV_SUCCESS;
}

DxbcVerdict compile_shader(const void *bytecode, size_t length, ShaderStage stage,
                           const StreamOutputDesc *so, CompiledShader *out)
{
    *out = CompiledShader{};
    if (!bytecode || length < 32 || length > 16u << 20) {
        fprintf(stderr, "d3d11: shader refused: %s at byte 0\n",
                dxbc_reason_name(DxbcReason::TOO_SMALL));
        return {length > 16u << 20 ? DxbcReason::BAD_TOTAL_SIZE : DxbcReason::TOO_SMALL, 0};
    }
    // An aligned copy of our own: the guest's buffer may change or go away.
    out->container.resize((length + 3) / 4);
    memcpy(out->container.data(), bytecode, length);
    DxbcVerdict v = dxbc_validate(out->container.data(), length, stage, &out->program);
    if (!v.ok()) {
        fprintf(stderr, "d3d11: shader refused: %s at %s %u\n", dxbc_reason_name(v.reason),
                v.in_program ? "token" : "byte", v.offset);
        return v;
    }

    const DxbcProgram &p = out->program;
    const uint32_t set = descriptor_set_of(stage);
    const vkd3d_shader_visibility vis = visibility_of(stage);
    std::vector<vkd3d_shader_resource_binding> bindings;
    for (uint32_t i = 0; i < shader_constant_buffer_slots; i++) {
        if (p.constant_buffers >> i & 1) {
            add_binding(&bindings, VKD3D_SHADER_DESCRIPTOR_TYPE_CBV, i, set,
                        binding_of_constant_buffer(i), vis);
        }
    }
    for (uint32_t i = 0; i < shader_resource_slots; i++) {
        if (p.resources[i / 64] >> (i % 64) & 1) {
            bool buffer = dxbc_kind_is_buffer(p.resource_kinds[i]);
            add_binding(&bindings, VKD3D_SHADER_DESCRIPTOR_TYPE_SRV, i, set,
                        buffer ? binding_of_buffer_resource(i) : binding_of_resource(i), vis,
                        buffer ? VKD3D_SHADER_BINDING_FLAG_BUFFER
                               : VKD3D_SHADER_BINDING_FLAG_IMAGE);
        }
    }
    for (uint32_t i = 0; i < shader_sampler_slots; i++) {
        if (p.samplers >> i & 1) {
            add_binding(&bindings, VKD3D_SHADER_DESCRIPTOR_TYPE_SAMPLER, i, set,
                        binding_of_sampler(i), vis);
        }
    }
    for (uint32_t i = 0; i < shader_uav_slots; i++) {
        if (p.uavs >> i & 1) {
            bool buffer = dxbc_kind_is_buffer(p.uav_kinds[i]);
            add_binding(&bindings, VKD3D_SHADER_DESCRIPTOR_TYPE_UAV, i, set,
                        buffer ? binding_of_buffer_uav(i) : binding_of_uav(i), vis,
                        buffer ? VKD3D_SHADER_BINDING_FLAG_BUFFER
                               : VKD3D_SHADER_BINDING_FLAG_IMAGE);
        }
    }

    // The counters of structured UAVs declared with one: a texel buffer of
    // one 32-bit word each.
    std::vector<vkd3d_shader_uav_counter_binding> counters;
    for (uint32_t i = 0; i < shader_uav_slots; i++) {
        if (p.uav_counters >> i & 1) {
            counters.push_back({0, i, vis, {set, binding_of_uav_counter(i), 1}, 0});
        }
    }
    // Streamed parts of registers the compiler cannot place get registers
    // of their own: the compiler takes that program (checked as the
    // guest's was), the guest's stays the shader's.
    const void *source = out->container.data();
    size_t source_size = length;
    // Inputs and outputs selected by an index become plain registers: the
    // compiler takes the lowered program, checked as the guest's was.
    std::vector<uint32_t> lowered;
    DxbcProgram lowered_program;
    const DxbcProgram *compiled = &p;
    if (p.index_ranges) {
        DxbcVerdict lv =
            lower_index_ranges(p, &lowered)
                ? dxbc_validate(lowered.data(), lowered.size() * 4, stage, &lowered_program)
                : DxbcVerdict{DxbcReason::UNSUPPORTED_FEATURE, 0, false};
        if (!lv.ok() || lowered_program.index_ranges) {
            fprintf(stderr,
                    "d3d11: shader refused: %s: registers selected by an index not lowered\n",
                    dxbc_reason_name(DxbcReason::UNSUPPORTED_FEATURE));
            return {DxbcReason::UNSUPPORTED_FEATURE, 0};
        }
        source = lowered.data();
        source_size = lowered.size() * 4;
        compiled = &lowered_program;
    }
    // Tessellation factors pass to the domain stage as plain patch
    // constants too: the compiler takes that program, checked again.
    std::vector<uint32_t> passed;
    DxbcProgram passed_program;
    if (compiled->tess_factors_read || writes_tess_factors(*compiled)) {
        DxbcVerdict tv =
            pass_tess_factors(*compiled, &passed)
                ? dxbc_validate(passed.data(), passed.size() * 4, stage, &passed_program)
                : DxbcVerdict{DxbcReason::UNSUPPORTED_FEATURE, 0, false};
        if (!tv.ok() || passed_program.tess_factors_read) {
            fprintf(stderr,
                    "d3d11: shader refused: %s: tessellation factors not passed as patch "
                    "constants\n",
                    dxbc_reason_name(DxbcReason::UNSUPPORTED_FEATURE));
            return {DxbcReason::UNSUPPORTED_FEATURE, 0};
        }
        source = passed.data();
        source_size = passed.size() * 4;
        compiled = &passed_program;
    }
    // An isoline's factors go to the tessellator's levels the device reads
    // them from: the program with them swapped, checked again.
    std::vector<uint32_t> swapped;
    DxbcProgram swapped_program;
    if (is_isoline_hull(*compiled)) {
        DxbcVerdict iv =
            swap_isoline_factors(*compiled, &swapped)
                ? dxbc_validate(swapped.data(), swapped.size() * 4, stage, &swapped_program)
                : DxbcVerdict{DxbcReason::UNSUPPORTED_FEATURE, 0, false};
        if (!iv.ok()) {
            fprintf(stderr, "d3d11: shader refused: %s: an isoline's factors not swapped\n",
                    dxbc_reason_name(DxbcReason::UNSUPPORTED_FEATURE));
            return {DxbcReason::UNSUPPORTED_FEATURE, 0};
        }
        source = swapped.data();
        source_size = swapped.size() * 4;
        compiled = &swapped_program;
    }
    std::vector<uint32_t> split;
    StreamOutputDesc split_so;
    if (so && split_streamed_registers(*compiled, stage, *so, &split, &split_so)) {
        DxbcProgram check;
        DxbcVerdict sv = dxbc_validate(split.data(), split.size() * 4, stage, &check);
        if (sv.ok()) {
            source = split.data();
            source_size = split.size() * 4;
            so = &split_so;
        } else {
            fprintf(stderr, "d3d11: streamed parts of registers not split: %s at %s %u\n",
                    dxbc_reason_name(sv.reason), sv.in_program ? "token" : "byte", sv.offset);
        }
    }
    // Streaming a clip or cull distance (a built-in array, not a location)
    // was never measured on the compiler: refused.
    if (so) {
        for (const StreamOutputElement &e : so->elements) {
            for (const DxbcSignatureElement &o : p.outputs) {
                if ((o.system_value == 2 || o.system_value == 3) && !e.semantic.empty() &&
                    !strcasecmp(o.name, e.semantic.c_str()) &&
                    o.semantic_index == e.semantic_index) {
                    fprintf(stderr, "d3d11: shader refused: %s: a clip or cull distance streamed\n",
                            dxbc_reason_name(DxbcReason::BAD_STREAM_OUTPUT));
                    return {DxbcReason::BAD_STREAM_OUTPUT, 0};
                }
            }
        }
    }
    std::vector<vkd3d_shader_transform_feedback_element> xfb;
    vkd3d_shader_transform_feedback_info xfb_info = {};
    if (so) {
        for (const StreamOutputElement &e : so->elements) {
            xfb.push_back({e.stream, e.semantic.empty() ? nullptr : e.semantic.c_str(),
                           e.semantic_index, e.start_component, e.component_count, e.output_slot});
        }
        xfb_info.type = VKD3D_SHADER_STRUCTURE_TYPE_TRANSFORM_FEEDBACK_INFO;
        xfb_info.elements = xfb.data();
        xfb_info.element_count = unsigned(xfb.size());
        xfb_info.buffer_strides = so->strides.data();
        xfb_info.buffer_stride_count = unsigned(so->strides.size());
    }
    vkd3d_shader_interface_info iface = {};
    iface.type = VKD3D_SHADER_STRUCTURE_TYPE_INTERFACE_INFO;
    iface.next = so ? &xfb_info : nullptr;
    iface.bindings = bindings.data();
    iface.binding_count = unsigned(bindings.size());
    iface.uav_counters = counters.data();
    iface.uav_counter_count = unsigned(counters.size());
    vkd3d_shader_spirv_target_info target = {};
    target.type = VKD3D_SHADER_STRUCTURE_TYPE_SPIRV_TARGET_INFO;
    target.next = &iface;
    target.environment = VKD3D_SHADER_SPIRV_ENVIRONMENT_VULKAN_1_0;
    vkd3d_shader_compile_info info = {};
    info.type = VKD3D_SHADER_STRUCTURE_TYPE_COMPILE_INFO;
    info.next = &target;
    info.source.code = source;
    info.source.size = source_size;
    info.source_type = VKD3D_SHADER_SOURCE_DXBC_TPF;
    info.target_type = VKD3D_SHADER_TARGET_SPIRV_BINARY;
    info.log_level = VKD3D_SHADER_LOG_ERROR;
    vkd3d_shader_code spirv = {};
    char *messages = nullptr;
    int rc = vkd3d_shader_compile(&info, &spirv, &messages);
    if (rc < 0) {
        fprintf(stderr, "d3d11: shader refused: %s (%d)%s%s",
                dxbc_reason_name(DxbcReason::COMPILE_FAILED), rc, messages ? ": " : "\n",
                messages ? messages : "");
        vkd3d_shader_free_messages(messages);
        return {DxbcReason::COMPILE_FAILED, 0};
    }
    vkd3d_shader_free_messages(messages);
    out->spirv.resize(spirv.size / 4);
    memcpy(out->spirv.data(), spirv.code, out->spirv.size() * 4);
    vkd3d_shader_free_shader_code(&spirv);
    if (so) {
        place_stream_outputs(*so, &out->spirv);
    }
    std::string why;
    if (validate_spirv && !spirv_valid(out->spirv, &why)) {
        fprintf(stderr, "d3d11: shader refused: %s: %s\n",
                dxbc_reason_name(DxbcReason::INVALID_SPIRV), why.c_str());
        return {DxbcReason::INVALID_SPIRV, 0};
    }
    static std::atomic<uint64_t> next_id{1};
    out->id = next_id.fetch_add(1, std::memory_order_relaxed);
    return {};
}

} // namespace zuvo_d3d
