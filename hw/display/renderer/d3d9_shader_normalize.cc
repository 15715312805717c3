// Legacy shader byte-code normalisation for the Direct3D 9 device.
#include "hw/display/vmware_vga_d3d9_shader_normalize.h"

#include "hw/display/svga3d/legacy/legacy.h"

#include <cstring>

namespace
{

// Rewrites a Direct3D 9 shader token stream so that the device's runtime accepts it, and prints
// streams for diagnostics. The normaliser walks the stream twice with one shared length rule: a
// scan that checks bounds and notes which vertex inputs are read and declared, then a copy that
// patches tokens on the way to the output. Between the two it writes declarations for inputs that
// a 1.x vertex shader reads undeclared, pairing them with the caller's vertex declarations. The
// scan has to come first, since the copy relies on the extent it found and the new declarations
// must precede the instructions.
constexpr uint32_t OP_COMMENT = 0xFFFE, OP_END = 0xFFFF;
constexpr uint32_t OP_DCL = 31, OP_DEF = 81, OP_DEFI = 48, OP_DEFB = 47;
constexpr uint32_t END_TOKEN = 0x0000FFFF;
constexpr uint32_t REG_INPUT = 1, REG_ADDR = 3, REG_RASTOUT = 4, REG_SAMPLER = 10;
constexpr uint32_t USAGE_TEXCOORD = 5;
constexpr uint32_t MASK_XYZW = 0xF0000, MASK_X = 0x10000;
constexpr uint32_t SWZ_XYZW = 0xE4, SWZ_WWWW = 0xFF;
constexpr uint32_t RELATIVE = 1u << 13;

// The fixed input semantics of the older runtime, by input register.
constexpr uint8_t d3d8_usages[16] = {0, 1, 2, 3, 4, 10, 10, 5, 5, 5, 5, 5, 5, 5, 5, 0};
// Read in pairs with the table above: v7 gives usage 5 index 0, v15 gives usage 0 index 1. No two
// registers share a pair.
constexpr uint8_t d3d8_indices[16] = {0, 0, 0, 0, 0, 0, 1, 0, 1, 2, 3, 4, 5, 6, 7, 1};

uint32_t reg_type(uint32_t p)
{
    // The type is split in the token: bits 28-30 hold its low three bits and bits 11-12 its high
    // two. A sampler, 10, is therefore 2 in the upper field plus bit 11.
    return ((p >> 28) & 7) | ((p >> 8) & 0x18);
}

uint32_t reg_num(uint32_t p)
{
    return p & 0x7FF;
}

bool is_def(uint32_t op)
{
    return op == OP_DEF || op == OP_DEFI || op == OP_DEFB;
}

// Instructions whose first parameter is a source, not a destination.
bool has_no_destination(uint32_t op)
{
    // True makes the copy treat parameter 0 as a source, so the write-mask rewrites are not
    // applied to it.
    switch (op) {
    case 25:
    case 26:
    case 27:
    case 28:
    case 29:
    case 30: // call .. label
    case 38:
    case 39:
    case 40:
    case 41:
    case 42:
    case 43: // rep .. endif
    case 44:
    case 45:
    case 65:
    case 96: // break, breakc, texkill, breakp
        return true;
    default:
        return false;
    }
}

bool is_componentwise(uint32_t op)
{
    // In these operations each output component depends on the same component of the sources,
    // which is why widening the write mask also calls for a replicated source swizzle.
    return (op >= 1 && op <= 5) || (op >= 10 && op <= 13) || op == 18 || op == 19;
}

bool is_scalar_source_op(uint32_t op)
{
    return op == 6 || op == 7 || op == 14 || op == 15 || op == 78 || op == 79;
}

struct Semantic {
    uint32_t usage, index;
};

// Tracks which semantics are taken while inputs are being matched. It borrows the caller's
// declaration array, which must outlive it.
struct Synthesis {
    const SVGA3dVertexDecl *decls;
    uint32_t decl_count;
    // One word per usage, one bit per index: usage 5 index 2 is bit 2 of used[5].
    uint16_t used[16] = {};
    bool texcoord_convention = false;

    bool in_use(Semantic s) const
    {
        // A semantic outside 16 x 16 is never recorded, so it reports as free; callers that take
        // semantics from outside check the range themselves.
        return s.usage < 16 && s.index < 16 && (used[s.usage] >> s.index & 1);
    }
    void use(Semantic s)
    {
        if (s.usage < 16 && s.index < 16) {
            used[s.usage] |= uint16_t(1u << s.index);
        }
    }
    bool declared(Semantic s) const
    {
        for (uint32_t i = 0; i < decl_count; ++i) {
            if (decls[i].usage == s.usage && decls[i].usageIndex == s.index) {
                return true;
            }
        }
        return false;
    }
    Semantic convention(uint32_t reg) const
    {
        // Indexes 16-entry tables, so reg must be below 16.
        return texcoord_convention ? Semantic{USAGE_TEXCOORD, reg}
                                   : Semantic{d3d8_usages[reg], d3d8_indices[reg]};
    }
};

} // namespace

// Returns the number of parameter dwords after the instruction at pos. Scan and copy must both use
// it, or they would disagree on where instructions start. For the fixed-size operations the result
// is not checked against src_dwords; that is left to the caller.
uint32_t vmsvga3d_d3d9_shader_inst_params(const uint32_t *src, uint32_t src_dwords, uint32_t pos,
                                          uint32_t major, uint32_t inst)
{
    uint32_t length = (inst >> 24) & 0xF;
    // The length field counts only from version 2 on; a zero length there falls through to the
    // rules for 1.x.
    if (major > 1 && length) {
        return length;
    }
    uint32_t op = inst & 0xFFFF;
    if (op == OP_DCL || op == OP_DEFB) {
        return 2;
    }
    // Constants are raw values whose top bit may be set or clear, so they can't be counted by that
    // bit as register parameters are below.
    if (op == OP_DEF || op == OP_DEFI) {
        return 5;
    }
    uint32_t n = 0;
    while (uint64_t(pos) + 1 + n < src_dwords && (src[pos + 1 + n] & 0x80000000u)) {
        ++n;
    }
    return n;
}

bool vmsvga3d_d3d9_normalize_legacy_shader_bytecode(VMSVGA3DD3D9ShaderStage stage,
                                                    const uint32_t *src, uint32_t src_dwords,
                                                    const SVGA3dVertexDecl *vertex_decls,
                                                    uint32_t vertex_decl_count, uint32_t *dst,
                                                    uint32_t dst_capacity, uint32_t *out_dwords)
{
    if (!src || !dst || !out_dwords || src_dwords < 2 || dst_capacity < 2) {
        return false;
    }
    uint32_t version = src[0];
    bool vertex = stage == VMSVGA3D_D3D9_SHADER_STAGE_VERTEX;
    // The version's high word must agree with the stage; any other stage value is refused too.
    if (!((vertex && (version >> 16) == 0xFFFE) ||
          (stage == VMSVGA3D_D3D9_SHADER_STAGE_PIXEL && (version >> 16) == 0xFFFF))) {
        return false;
    }
    uint32_t major = (version >> 8) & 0xFF, minor = version & 0xFF;
    // Version x.0 is raised to 1.1 in the output only; major stays 1, so all the 1.x rules still
    // apply.
    if (major == 1 && minor == 0) {
        version = (version & 0xFFFF0000u) | 0x0101;
    }
    if (!vertex_decls) {
        vertex_decl_count = 0;
    }

    // Scan: the stream's extent, and in a vertex shader the inputs read and declared.
    uint32_t read = 0, declared = 0;
    Synthesis syn{vertex_decls, vertex_decl_count};
    uint32_t end = 1;
    // Stops at the end token or at the end of the buffer. A stream without an end token is
    // accepted, and the copy appends one.
    while (end < src_dwords && src[end] != END_TOKEN) {
        uint32_t tok = src[end];
        uint32_t op = tok & 0xFFFF;
        if (op == OP_COMMENT) {
            // The sum is 64-bit so that a length near the limit can't wrap past the check. Comment
            // payloads are skipped whole because they may hold any bit pattern, even that of the
            // end token.
            uint64_t next = uint64_t(end) + 1 + ((tok >> 16) & 0x7FFF);
            if (next > src_dwords) {
                return false;
            }
            end = uint32_t(next);
            continue;
        }
        uint32_t n = vmsvga3d_d3d9_shader_inst_params(src, src_dwords, end, major, tok);
        if (uint64_t(end) + 1 + n > src_dwords) {
            return false;
        }
        if (vertex && op == OP_DCL && n >= 2) {
            uint32_t d = src[end + 2];
            if (reg_type(d) == REG_INPUT && reg_num(d) < 16) {
                declared |= 1u << reg_num(d);
                // Usages that are already declared are marked taken, so that a synthesised
                // declaration does not choose them again.
                uint32_t usage = src[end + 1] & 0x1F;
                if (usage < 16) {
                    syn.use({usage, (src[end + 1] >> 16) & 0xF});
                }
            }
        } else if (vertex && !is_def(op)) {
            for (uint32_t k = 1; k <= n; ++k) {
                uint32_t p = src[end + k];
                if (reg_type(p) == REG_INPUT && reg_num(p) < 16) {
                    read |= 1u << reg_num(p);
                }
            }
        }
        end += 1 + n;
    }

    uint32_t out = 0;
    dst[out++] = version;

    // Declarations for inputs a 1.x vertex shader reads without one.
    uint32_t missing = vertex && major == 1 ? read & ~declared : 0;
    if (missing) {
        bool assigned[16] = {};
        Semantic sem[16] = {};
        auto assign = [&](uint32_t r, Semantic s) {
            assigned[r] = true;
            sem[r] = s;
            syn.use(s);
        };
        if (vertex_decl_count) {
            uint32_t d3d8_score = 0, texcoord_score = 0;
            for (uint32_t r = 0; r < 16; ++r) {
                if (missing >> r & 1) {
                    // Counts how many missing registers each convention can find among the
                    // caller's declarations. If v0 and v1 are missing and usage 5 indices 0 and 1
                    // are supplied, the scores are 0 and 2 and the texcoord convention wins; a tie
                    // keeps the fixed table.
                    d3d8_score += syn.declared({d3d8_usages[r], d3d8_indices[r]});
                    texcoord_score += syn.declared({USAGE_TEXCOORD, r});
                }
            }
            syn.texcoord_convention = texcoord_score > d3d8_score;
            // Exact matches are settled for all registers first, so that the looser pass below
            // can't give away a semantic that a later register names by convention.
            for (uint32_t r = 0; r < 16; ++r) {
                if ((missing >> r & 1) && !syn.in_use(syn.convention(r)) &&
                    syn.declared(syn.convention(r))) {
                    assign(r, syn.convention(r));
                }
            }
        }
        for (uint32_t r = 0; r < 16; ++r) {
            if (!(missing >> r & 1) || assigned[r]) {
                continue;
            }
            // A register without an exact match takes the first supplied semantic still free, in
            // declaration order.
            for (uint32_t i = 0; i < vertex_decl_count && !assigned[r]; ++i) {
                Semantic s{vertex_decls[i].usage, vertex_decls[i].usageIndex};
                if (s.usage <= 13 && s.index <= 15 && !syn.in_use(s)) {
                    assign(r, s);
                }
            }
            if (assigned[r]) {
                continue;
            }
            // Nothing supplied is left: use the conventional semantic, or the lowest free texcoord
            // index if that one is taken.
            Semantic s = syn.convention(r);
            if (syn.in_use(s)) {
                for (uint32_t t = 0; t < 16; ++t) {
                    if (!syn.in_use({USAGE_TEXCOORD, t})) {
                        s = {USAGE_TEXCOORD, t};
                        break;
                    }
                }
            }
            assign(r, s);
        }
        for (uint32_t r = 0; r < 16; ++r) {
            if (!assigned[r]) {
                continue;
            }
            if (uint64_t(out) + 3 > dst_capacity) {
                return false;
            }
            // Three dwords per input: opcode, semantic, register. For v2 as usage 5 index 1 they
            // are 0x0000001F, 0x80010005 and 0x900F0002, the last being an input register with a
            // full write mask.
            dst[out++] = 0x0000001F;
            dst[out++] = 0x80000000u | (sem[r].index & 0xF) << 16 | (sem[r].usage & 0x1F);
            dst[out++] = 0x900F0000u | r;
        }
    }

    // Copy, rewriting what the runtime would refuse.
    bool rewrite_params = vertex && (major == 1 || major == 2);
    for (uint32_t pos = 1; pos < end;) {
        uint32_t tok = src[pos];
        uint32_t op = tok & 0xFFFF;
        if (op == OP_COMMENT) {
            uint32_t len = 1 + ((tok >> 16) & 0x7FFF);
            if (uint64_t(out) + len > dst_capacity) {
                return false;
            }
            memcpy(dst + out, src + pos, size_t(len) * 4);
            out += len;
            pos += len;
            continue;
        }
        uint32_t n = vmsvga3d_d3d9_shader_inst_params(src, src_dwords, pos, major, tok);
        if (uint64_t(out) + 1 + n > dst_capacity) {
            return false;
        }
        // In 1.x bits 24-27 are not a length, so they are cleared.
        dst[out++] = major == 1 ? tok & ~0x0F000000u : tok;
        const uint32_t *p = src + pos + 1;
        // Constants go through untouched; a value that happened to look like a register token
        // would otherwise be altered.
        if (is_def(op) || n == 0) {
            memcpy(dst + out, p, size_t(n) * 4);
            out += n;
        } else if (op == OP_DCL && n >= 2) {
            uint32_t usage = p[0] | 0x80000000u, d = p[1] | 0x80000000u;
            if (vertex && major == 1 && reg_type(d) == REG_INPUT && !(d & MASK_XYZW)) {
                d |= MASK_XYZW;
            }
            // Bits 27-30 hold the sampler's texture type; 6 is replaced by 2, the 2D type, leaving
            // bit 31 set.
            if (!vertex && reg_type(d) == REG_SAMPLER && ((usage >> 27) & 0xF) == 6) {
                usage = (usage & ~(0xFu << 27)) | 2u << 27;
            }
            dst[out++] = usage;
            dst[out++] = d;
            memcpy(dst + out, p + 2, size_t(n - 2) * 4);
            out += n - 2;
        } else if (!rewrite_params) {
            memcpy(dst + out, p, size_t(n) * 4);
            out += n;
        } else {
            bool scalar_output = false, after_relative = false;
            uint32_t first_source = has_no_destination(op) ? 0 : 1;
            for (uint32_t k = 0; k < n; ++k) {
                uint32_t v = p[k];
                uint32_t type = reg_type(v);
                // A 1.x relative operand has no separate address token, so one that follows it is
                // dropped and the output becomes shorter than the input.
                if (major == 1 && after_relative && type == REG_ADDR) {
                    after_relative = false;
                    continue;
                }
                after_relative = v & RELATIVE;
                if (k == 0 && first_source == 1) {
                    uint32_t mask = v & MASK_XYZW;
                    // In 1.x the address register is written through x alone, so an empty or full
                    // mask is narrowed to that.
                    if (major == 1 && type == REG_ADDR && (mask == 0 || mask == MASK_XYZW)) {
                        v = (v & ~MASK_XYZW) | MASK_X;
                    }
                    // Rasteriser outputs 1 and 2, fog and point size, hold one value. Their mask
                    // is widened to all components, and the flag makes the sources follow suit.
                    if (type == REG_RASTOUT && (reg_num(v) == 1 || reg_num(v) == 2)) {
                        v |= MASK_XYZW;
                        scalar_output = true;
                    }
                } else {
                    uint32_t swz = (v >> 16) & 0xFF;
                    // These operations read one component, so an identity swizzle on the source is
                    // turned into an explicit .wwww.
                    if (major == 1 && k == first_source && is_scalar_source_op(op) &&
                        swz == SWZ_XYZW) {
                        v = (v & ~0xFF0000u) | SWZ_WWWW << 16;
                    } else if (scalar_output && is_componentwise(op) && type != REG_ADDR &&
                               swz != 0x00 && swz != 0x55 && swz != 0xAA && swz != 0xFF) {
                        // Copies the first selected component to all four, so that every component
                        // of the widened mask gets the same value: 0xE4 becomes 0x00 and 0x1B
                        // becomes 0xFF. Address tokens are left alone, as their swizzle selects an
                        // index.
                        v = (v & ~0xFF0000u) | (((v >> 16) & 3) * 0x55) << 16;
                    }
                }
                dst[out++] = v;
            }
        }
        pos += 1 + n;
    }
    if (uint64_t(out) + 1 > dst_capacity) {
        return false;
    }
    dst[out++] = END_TOKEN;
    *out_dwords = out;
    // True only when the output differs from the input. False means either a refused stream or one
    // that needed no change; in the second case dst and *out_dwords are filled in, while a refusal
    // leaves *out_dwords unset and may leave dst partly written.
    return !(out == src_dwords && memcmp(dst, src, size_t(out) * 4) == 0);
}

void vmsvga3d_dxvk_trace_shader_bytecode_to(FILE *out, const char *label, const uint32_t *words,
                                            uint32_t count, uint32_t max_words)
{
    if (!out || !words || count == 0) {
        return;
    }
    label = label ? label : "";
    // With 20 words and a limit of 10 this prints [0..7] and [8..9], then truncated=10 total=20. A
    // limit of 0 prints just the truncation line.
    uint32_t shown = count < max_words ? count : max_words;
    for (uint32_t i = 0; i < shown; i += 8) {
        uint32_t last = i + 7 < shown ? i + 7 : shown - 1;
        fprintf(out, "VMVGA-D3D9-SHADER %s[%u..%u]=", label, i, last);
        for (uint32_t k = i; k <= last; ++k) {
            fprintf(out, "%s0x%08x", k == i ? "" : " ", words[k]);
        }
        fputc('\n', out);
    }
    if (count > max_words) {
        fprintf(out, "VMVGA-D3D9-SHADER %s truncated=%u total=%u\n", label, count - max_words,
                count);
    }
}

void vmsvga3d_dxvk_trace_shader_bytecode(const char *label, const uint32_t *words, uint32_t count,
                                         uint32_t max_words)
{
    vmsvga3d_dxvk_trace_shader_bytecode_to(stderr, label, words, count, max_words);
}
