// Shader signatures: the guest's signature appendix, sorting and naming of
// the entries (render targets by register, register-less outputs by their
// own names), and component types inferred by propagating types through
// the program until nothing changes.
#include "hw/display/svga3d/dx/shader.h"
#include "hw/display/include/svga3d_protocol_ids.h"
#include "hw/display/svga3d/dx/objects.h"

#include <string.h>

#include <algorithm>
#include <memory>

namespace
{

// First dword of the appendix. Bytes after the program that start with another value are treated
// as no appendix, not as an error.
constexpr uint32_t appendix_magic = 0x08A92D12;

// The result is never 0, so the public functions below can return it as success and keep 0 for
// refusal. They check program_type against 5 before calling this.
uint32_t level_of(uint32_t program_type)
{
    return program_type <= VMSVGA3D_GS ? 1 : 3;
}

// component_type uses the signature's own codes: 1 unsigned, 2 signed, 3 float, and 0 for "not
// known from the name", which leaves the entry open for type inference.
struct SemanticInfo {
    const char *name;
    uint32_t component_type;
};

// By the entry's system-value code.
const SemanticInfo semantic_info[23] = {
    {"ATTRIB", 0},
    {"SV_Position", 3},
    {"SV_ClipDistance", 3},
    {"SV_CullDistance", 3},
    {"SV_RenderTargetArrayIndex", 1},
    {"SV_ViewportArrayIndex", 1},
    {"SV_VertexID", 1},
    {"SV_PrimitiveID", 1},
    {"SV_InstanceID", 1},
    {"SV_IsFrontFace", 1},
    {"SV_SampleIndex", 1},
    {"SV_TessFactor", 3},
    {"SV_TessFactor", 3},
    {"SV_TessFactor", 3},
    {"SV_TessFactor", 3},
    {"SV_InsideTessFactor", 3},
    {"SV_InsideTessFactor", 3},
    {"SV_TessFactor", 3},
    {"SV_TessFactor", 3},
    {"SV_TessFactor", 3},
    {"SV_InsideTessFactor", 3},
    {"SV_TessFactor", 3},
    {"SV_TessFactor", 3},
};

// For plain pixel shader outputs. Their semantic index is the register number rather than a
// running count.
const SemanticInfo ps_target = {"SV_TARGET", 3};

// Codes 65 to 68 select the four names in order, so 67 gives SV_DepthGreaterEqual. Any other code
// falls back to SV_Depth.
const SemanticInfo *register_less_info(uint32_t code)
{
    static const SemanticInfo names[4] = {
        {"SV_Depth", 3}, {"SV_Coverage", 1}, {"SV_DepthGreaterEqual", 3}, {"SV_DepthLessEqual", 3}};
    return code >= 65 && code <= 68 ? &names[code - 65] : &names[0];
}

// Ascending by register, ties by mask; the semantic records move along.
void sort_signature(SVGA3dDXShaderSignatureEntry *e, VMSVGA3DD3D10ShaderSemantic *s, uint32_t n)
{
    // Shell sort over two parallel arrays. With n = 5 the gaps are 3, then 1; the last round at
    // gap 1 is a plain insertion sort, and that is what guarantees the final order. An empty list
    // starts at gap 0 and does nothing. Entries equal in both register and mask may change places
    // with each other.
    for (uint32_t gap = (n + 1) / 2; gap > 0; gap = gap == 1 ? 0 : gap / 2) {
        for (uint32_t i = gap; i < n; i++) {
            SVGA3dDXShaderSignatureEntry te = e[i];
            VMSVGA3DD3D10ShaderSemantic ts = s[i];
            uint32_t j = i;
            auto before = [](const SVGA3dDXShaderSignatureEntry &a,
                             const SVGA3dDXShaderSignatureEntry &b) {
                return a.registerIndex != b.registerIndex ? a.registerIndex < b.registerIndex
                                                          : (a.mask & 0xf) < (b.mask & 0xf);
            };
            // The entry and its semantic record must shift in step. The record holds the
            // register-less kind, which generate_semantics later reads by the same index.
            while (j >= gap && before(te, e[j - gap])) {
                e[j] = e[j - gap];
                s[j] = s[j - gap];
                j -= gap;
            }
            e[j] = te;
            s[j] = ts;
        }
    }
}

// Gives each entry of one sorted list its name, its index and, where still 0, a component type. It
// relies on the caller having cleared the old names, and the order of the list decides the running
// indexes.
void generate_semantics(VMSVGA3DD3D10ShaderInfo *info, SVGA3dDXShaderSignatureEntry *e,
                        VMSVGA3DD3D10ShaderSemantic *s, uint32_t n, bool pixel_output)
{
    for (uint32_t i = 0; i < n; i++) {
        // The name table ends at code 22. An unknown code ends the work on this list, so this
        // entry and those after it keep a null name. The flag stays false even if the other lists
        // go through, because finalize sets it to true just once, before the first list.
        if (e[i].semanticName > 22) {
            info->semantics_complete = false;
            return;
        }
        const SemanticInfo *si = &semantic_info[e[i].semanticName];
        bool by_register = false;
        if (pixel_output && e[i].registerIndex == vmsvga3d_shader_no_register) {
            // A kind of 0 means that no declaration supplied one; 65 makes the output SV_Depth.
            if (!s[i].register_less) {
                s[i].register_less = 65;
            }
            si = register_less_info(s[i].register_less);
        } else if (pixel_output && e[i].semanticName == 0) {
            // A plain pixel output is a render target. Its index must be the register, so a shader
            // that writes just register 3 gets SV_TARGET 3, not SV_TARGET 0.
            si = &ps_target;
            by_register = true;
        } else {
            s[i].register_less = 0;
        }
        s[i].semantic_name = si->name;
        // A type already given by the guest wins over the name's default. ATTRIB has default 0, so
        // a plain entry without a type stays 0 here and can be filled in by
        // vmsvga3d_d3d10_shader_resolve_component_types.
        if (e[i].componentType == 0) {
            e[i].componentType = si->component_type;
        }
        if (by_register) {
            s[i].semantic_index = e[i].registerIndex;
            continue;
        }
        // The index is the number of earlier entries with the same name. Names are compared as
        // text because several codes share one: entries with codes 11, 12, 13 and 14 are all
        // SV_TessFactor and get 0, 1, 2 and 3 when they stand in that order.
        uint32_t index = 0;
        for (uint32_t j = 0; j < i; j++) {
            if (s[j].semantic_name && strcmp(s[j].semantic_name, si->name) == 0) {
                index++;
            }
        }
        s[i].semantic_index = index;
    }
}

} // namespace

// Sorts the three lists, then names them. Sorting has to come first, since the semantic indexes
// count entries in list order. It returns 0 if a count exceeds 32 or the program type exceeds 5,
// before anything is changed; an unknown semantic code does not fail the call but shows in
// semantics_complete.
uint32_t vmsvga3d_d3d10_shader_finalize_signatures(VMSVGA3DD3D10ShaderInfo *info)
{
    if (info->input_signature_count > 32 || info->output_signature_count > 32 ||
        info->patch_signature_count > 32 || info->program_type > 5) {
        return 0;
    }
    info->semantics_complete = true;
    sort_signature(info->input_signature, info->input_semantic, info->input_signature_count);
    sort_signature(info->output_signature, info->output_semantic, info->output_signature_count);
    sort_signature(info->patch_signature, info->patch_semantic, info->patch_signature_count);
    // All 32 slots are cleared, not just those in use, so no name from an earlier run survives
    // past the end of a list or past the point where naming stopped.
    for (uint32_t i = 0; i < 32; i++) {
        info->input_semantic[i].semantic_name = nullptr;
        info->output_semantic[i].semantic_name = nullptr;
        info->patch_semantic[i].semantic_name = nullptr;
    }
    generate_semantics(info, info->input_signature, info->input_semantic,
                       info->input_signature_count, false);
    generate_semantics(info, info->output_signature, info->output_semantic,
                       info->output_signature_count, info->program_type == VMSVGA3D_PS);
    generate_semantics(info, info->patch_signature, info->patch_semantic,
                       info->patch_signature_count, false);
    return level_of(info->program_type);
}

// Reads the optional appendix behind the bytecode: a 16-byte header with the magic and the input,
// output and patch counts, then 20-byte entries in that order. Without an appendix the lists keep
// what the declarations gave, guest_signatures is false and the level is returned. A malformed
// appendix returns 0 and fills err if there is one.
uint32_t vmsvga3d_d3d10_shader_guest_signatures(const void *blob, uint32_t size,
                                                VMSVGA3DD3D10ShaderInfo *info, ShaderError *err)
{
    // The size test also keeps the subtraction below from wrapping. A refusal here leaves both
    // info and err untouched.
    if (!blob || !info || size < info->bytecode_size || info->program_type > 5) {
        return 0;
    }
    info->guest_signatures = false;
    const uint8_t *p = static_cast<const uint8_t *>(blob) + info->bytecode_size;
    uint32_t left = size - info->bytecode_size;
    uint32_t head[4];
    if (left < 16) {
        return level_of(info->program_type);
    }
    // Copied out rather than read through a cast pointer, so the appendix may start at any
    // alignment. The entries are copied for the same reason.
    memcpy(head, p, 16);
    if (head[0] != appendix_magic) {
        return level_of(info->program_type);
    }
    auto bad = [&]() {
        if (err) {
            err->reason = ShaderRefusal::BAD_APPENDIX;
            err->offset = info->token_count;
        }
        return 0u;
    };
    // Each count is bounded before the sum is taken, so total is at most 96 and 20 * total cannot
    // overflow. Counts of 2, 1 and 0 need 60 bytes after the header; further bytes behind the
    // entries are ignored.
    if (head[1] > 32 || head[2] > 32 || head[3] > 32) {
        return bad();
    }
    uint32_t total = head[1] + head[2] + head[3];
    if (left - 16 < 20 * total) {
        return bad();
    }
    // Each entry names a register the container can describe.
    for (uint32_t k = 0; k < total; k++) {
        SVGA3dDXShaderSignatureEntry e;
        memcpy(&e, p + 16 + 20 * k, 20);
        // k runs over the three lists laid end to end. With counts 2, 1 and 0 the output entries
        // are k = 2 alone. A missing register is accepted just for pixel shader outputs.
        bool pixel_output =
            info->program_type == VMSVGA3D_PS && k >= head[1] && k < head[1] + head[2];
        bool reg_ok = e.registerIndex < 32 ||
                      (pixel_output && e.registerIndex == vmsvga3d_shader_no_register);
        // A component type of 0 is allowed and means "to be inferred". The limit of 22 matches the
        // name table. This loop finishes before any list is overwritten, so a bad entry leaves the
        // program's own signatures as they were.
        if (!reg_ok || e.mask == 0 || e.mask > 0xf || e.componentType > 3 || e.semanticName > 22) {
            return bad();
        }
    }
    info->guest_signatures = true;
    // Register-less outputs keep the kind their declarations gave them.
    uint32_t kinds[32], nkinds = 0;
    // The kinds have to be saved now, because the semantic records that hold them are reset when
    // the guest's lists are copied in.
    for (uint32_t i = 0; i < info->output_signature_count; i++) {
        if (info->output_signature[i].registerIndex == vmsvga3d_shader_no_register) {
            kinds[nkinds++] = info->output_semantic[i].register_less;
        }
    }
    const uint8_t *entries = p + 16;
    SVGA3dDXShaderSignatureEntry *lists[3] = {info->input_signature, info->output_signature,
                                              info->patch_signature};
    VMSVGA3DD3D10ShaderSemantic *sems[3] = {info->input_semantic, info->output_semantic,
                                            info->patch_semantic};
    uint32_t *counts[3] = {&info->input_signature_count, &info->output_signature_count,
                           &info->patch_signature_count};
    // The system value each register's declaration gives (0: a plain
    // register), by list: the program, not the appendix, decides what a
    // register holds.
    uint32_t declared[2][32] = {}, present[2] = {};
    // The present bit tells a register declared plain, whose code is 0, from one not declared at
    // all. The patch list takes no part in this.
    for (int k = 0; k < 2; k++) {
        for (uint32_t i = 0; i < *counts[k]; i++) {
            const SVGA3dDXShaderSignatureEntry &d = lists[k][i];
            if (d.registerIndex < 32) {
                declared[k][d.registerIndex] = d.semanticName;
                present[k] |= 1u << d.registerIndex;
            }
        }
    }
    for (int k = 0; k < 3; k++) {
        uint32_t n = head[1 + k];
        // A count of 0 does not empty the list: the entries from the program's declarations stay,
        // together with their semantic records.
        if (n) {
            memcpy(lists[k], entries, 20 * n);
            // A system value (position, clip distance, ...) the appendix
            // names for a register the program declares plain, as a guest's
            // driver labels the copy of the position it streams: a plain
            // element, or the compiler would take the register for the
            // built-in.
            for (uint32_t i = 0; k < 2 && i < n; i++) {
                SVGA3dDXShaderSignatureEntry &g = lists[k][i];
                // For example, if the program declares register 1 plain and the appendix gives it
                // code 1, the entry becomes code 0 and is later named ATTRIB instead of
                // SV_Position. A register the program does not declare keeps the guest's code, and
                // so do codes 11 to 22.
                if (g.registerIndex < 32 && (present[k] >> g.registerIndex & 1) &&
                    !declared[k][g.registerIndex] && g.semanticName >= 1 && g.semanticName <= 10) {
                    g.semanticName = 0;
                }
            }
            for (uint32_t i = 0; i < 32; i++) {
                sems[k][i] = {};
            }
            *counts[k] = n;
        }
        entries += 20 * n;
    }
    // Kinds are handed out in list order, before finalize sorts entries and records together. If
    // the program declared one register-less output of kind 66 and the appendix lists two, the
    // first gets 66 and the second the default 65.
    if (head[2]) {
        uint32_t next = 0;
        for (uint32_t i = 0; i < info->output_signature_count; i++) {
            if (info->output_signature[i].registerIndex == vmsvga3d_shader_no_register) {
                info->output_semantic[i].register_less = next < nkinds ? kinds[next++] : 65;
            }
        }
    }
    return vmsvga3d_d3d10_shader_finalize_signatures(info);
}

// ---- Component-type inference ----

uint8_t shader_infer_type_combine(uint8_t c, uint8_t t)
{
    // Merges a known type c with new evidence t. 0 is unknown, 1 unsigned, 2 signed, 3 float, 4 an
    // integer of either sign and 5 a conflict. So 4 with 1 gives 1, while 1 with 2 or 4 with 3
    // gives 5. The argument order does not matter, and a slot can only move from unknown towards
    // conflict, never back, which is why repeated passes settle.
    if (c == 5 || t == 5) {
        return 5;
    }
    if (c == 0) {
        return t;
    }
    if (t == 0 || c == t) {
        return c;
    }
    if (c == 4 && (t == 1 || t == 2)) {
        return t;
    }
    if (t == 4 && (c == 1 || c == 2)) {
        return c;
    }
    return 5;
}

namespace
{

constexpr uint8_t U = 1, S = 2, F = 3, I = 4;

// One rule shared by a range of opcodes, both ends included. A type of 0 says nothing about that
// operand. Entries past an instruction's operand count are ignored, which lets a row repeat one
// type in all six places.
struct RuleRow {
    uint8_t first, last; // opcode range
    uint8_t types[6];
    uint8_t kind;
};

// Types per operand (0 the destination); kinds: 1 links 0 with 1, 2 the
// conditional move, 3 resinfo.
const RuleRow rule_rows[] = {
    {0, 0, {F, F, F, F, F, F}, 0},     {11, 12, {F, F, F, F, F, F}, 0},
    {14, 17, {F, F, F, F, F, F}, 0},   {25, 26, {F, F, F, F, F, F}, 0},
    {47, 47, {F, F, F, F, F, F}, 0},   {50, 52, {F, F, F, F, F, F}, 0},
    {56, 56, {F, F, F, F, F, F}, 0},   {64, 68, {F, F, F, F, F, F}, 0},
    {75, 75, {F, F, F, F, F, F}, 0},   {77, 77, {F, F, F, F, F, F}, 0},
    {122, 125, {F, F, F, F, F, F}, 0}, {129, 129, {F, F, F, F, F, F}, 0},
    {191, 194, {F, F, F, F, F, F}, 0}, {201, 202, {F, F, F, F, F, F}, 0},
    {210, 212, {F, F, F, F, F, F}, 0}, {78, 78, {U, U, U, U, U, U}, 0},
    {81, 85, {U, U, U, U, U, U}, 0},   {132, 136, {U, U, U, U, U, U}, 0},
    {138, 138, {U, U, U, U, U, U}, 0}, {36, 37, {S, S, S, S, S, S}, 0},
    {40, 40, {S, S, S, S, S, S}, 0},   {42, 42, {S, S, S, S, S, S}, 0},
    {137, 137, {S, S, S, S, S, S}, 0}, {139, 139, {S, S, S, S, S, S}, 0},
    {1, 1, {I, I, I, I, I, I}, 0},     {30, 30, {I, I, I, I, I, I}, 0},
    {35, 35, {I, I, I, I, I, I}, 0},   {38, 38, {I, I, I, I, I, I}, 0},
    {41, 41, {I, I, I, I, I, I}, 0},   {59, 60, {I, I, I, I, I, I}, 0},
    {87, 87, {I, I, I, I, I, I}, 0},   {140, 141, {I, I, I, I, I, I}, 0},
    {24, 24, {U, F, F, 0, 0, 0}, 0},   {29, 29, {U, F, F, 0, 0, 0}, 0},
    {49, 49, {U, F, F, 0, 0, 0}, 0},   {57, 57, {U, F, F, 0, 0, 0}, 0},
    {195, 198, {U, F, F, 0, 0, 0}, 0}, {32, 32, {U, I, I, 0, 0, 0}, 0},
    {39, 39, {U, I, I, 0, 0, 0}, 0},   {33, 34, {U, S, S, 0, 0, 0}, 0},
    {79, 80, {U, U, U, 0, 0, 0}, 0},   {3, 3, {I, 0, 0, 0, 0, 0}, 0},
    {5, 6, {I, 0, 0, 0, 0, 0}, 0},     {8, 8, {I, 0, 0, 0, 0, 0}, 0},
    {13, 13, {I, 0, 0, 0, 0, 0}, 0},   {31, 31, {I, 0, 0, 0, 0, 0}, 0},
    {63, 63, {I, 0, 0, 0, 0, 0}, 0},   {76, 76, {I, 0, 0, 0, 0, 0}, 0},
    {27, 27, {S, F, 0, 0, 0, 0}, 0},   {214, 214, {S, F, 0, 0, 0, 0}, 0},
    {28, 28, {U, F, 0, 0, 0, 0}, 0},   {215, 215, {U, F, 0, 0, 0, 0}, 0},
    {130, 130, {U, F, 0, 0, 0, 0}, 0}, {43, 43, {F, S, 0, 0, 0, 0}, 0},
    {216, 216, {F, S, 0, 0, 0, 0}, 0}, {86, 86, {F, U, 0, 0, 0, 0}, 0},
    {131, 131, {F, U, 0, 0, 0, 0}, 0}, {217, 217, {F, U, 0, 0, 0, 0}, 0},
    {45, 45, {0, I, 0, 0, 0, 0}, 0},   {46, 46, {0, I, 0, U, 0, 0}, 0},
    {61, 61, {0, U, 0, 0, 0, 0}, 3},   {69, 69, {0, F, 0, 0, 0, 0}, 0},
    {109, 109, {0, F, 0, 0, 0, 0}, 0}, {70, 72, {0, F, 0, 0, F, 0}, 0},
    {74, 74, {0, F, 0, 0, F, 0}, 0},   {126, 126, {0, F, 0, 0, F, 0}, 0},
    {73, 73, {0, F, 0, 0, F, F}, 0},   {108, 108, {F, F, 0, 0, 0, 0}, 0},
    {110, 110, {F, 0, U, 0, 0, 0}, 0}, {111, 111, {U, 0, 0, 0, 0, 0}, 0},
    {121, 121, {U, 0, 0, 0, 0, 0}, 0}, {127, 127, {0, F, S, 0, 0, 0}, 0},
    {128, 128, {0, F, S, 0, 0, F}, 0}, {54, 54, {0, 0, 0, 0, 0, 0}, 1},
    {199, 199, {0, 0, 0, 0, 0, 0}, 1}, {203, 205, {0, 0, 0, 0, 0, 0}, 1},
    {55, 55, {0, I, 0, 0, 0, 0}, 2},   {200, 200, {0, I, 0, 0, 0, 0}, 2},
};

// The rows spread out for direct lookup by opcode; 217 is the highest opcode in the rows, hence
// 218 slots. A new row with a higher opcode needs larger arrays here and a larger bound in
// shader_infer_rule.
struct RuleTable {
    ShaderInferRule rules[218];
    // Needed because a rule may have no types at all: opcode 54 has six zeros and works through
    // its kind alone, so empty types cannot stand for "no rule".
    bool present[218];
    RuleTable()
    {
        // Must come before the rows are spread out, so that opcodes in the gaps between ranges
        // read as not present.
        memset(this, 0, sizeof(*this));
        for (const RuleRow &row : rule_rows) {
            for (uint32_t op = row.first; op <= row.last; op++) {
                rules[op].opcode = uint8_t(op);
                memcpy(rules[op].types, row.types, 6);
                rules[op].kind = row.kind;
                present[op] = true;
            }
        }
    }
};

const RuleTable &rule_table()
{
    // Built on the first call; C++ makes the initialisation of a local static safe across threads,
    // and the table is constant afterwards.
    static const RuleTable table;
    return table;
}

// The component lane L reads or writes, or -1.
int lane_component(const ShaderOperand &o, int lane)
{
    // A one-component operand takes part in lane 0 alone. In the other form, mode 0 is a write
    // mask where a lane maps to itself if its bit is set, mode 1 a swizzle with two bits per lane
    // from bit 4 up, and mode 2 one component repeated for all lanes. A swizzle field of 0x1B
    // sends lanes 0, 1, 2, 3 to components 3, 2, 1, 0.
    if (o.num_components == 1) {
        return lane == 0 ? 0 : -1;
    }
    if (o.num_components != 2) {
        return -1;
    }
    switch (o.selection_mode) {
    case 0:
        return (o.mask >> lane & 1) ? lane : -1;
    case 1:
        return int((o.tokens[0] >> (4 + 2 * lane)) & 3);
    case 2:
        return int((o.tokens[0] >> 4) & 3);
    default:
        return -1;
    }
}

// Visits the slots an operand's components map to.
template <typename F>
bool visit_slots(const VMSVGA3DD3D10ShaderInfo *info, ShaderTypeInference *st,
                 const ShaderOperand &o, uint32_t set, F f)
{
    // The register is the last index: with two dimensions the first one is skipped. Just the
    // immediate part of that index is used, and an operand whose index has another form, or does
    // not fit in 32 bits, touches no slot. get_mask repeats these tests and must stay in line with
    // them.
    if (o.index_dimension != 1 && o.index_dimension != 2) {
        return false;
    }
    const ShaderOperandIndex &ix = o.index[o.index_dimension - 1];
    if (ix.representation == 2 || ix.representation > 4 || ix.immediate >> 32) {
        return false;
    }
    uint32_t reg = uint32_t(ix.immediate);
    bool changed = false;
    auto list = [&](const SVGA3dDXShaderSignatureEntry *e, uint32_t n, uint8_t *types,
                    const bool *fixed) {
        // One register may be split over several entries with different masks, so the search goes
        // on after a match. Fixed entries are passed over: the program cannot change a type the
        // signature already states.
        for (uint32_t i = 0; i < n && i < 32; i++) {
            if (e[i].registerIndex == reg && (e[i].mask & set) && !fixed[i]) {
                // The non-short-circuit |= matters, as f must run on every matching slot even
                // after one has changed.
                changed |= f(&types[i]);
            }
        }
    };
    // Temporaries have a slot per component, while a signature entry has one slot for all its
    // components. Operand types not listed here have no slots, so rules on them have no effect.
    switch (o.operand_type) {
    case 0:
        if (reg < 4096) {
            for (int c = 0; c < 4; c++) {
                if (set >> c & 1) {
                    changed |= f(&st->temp[reg][c]);
                }
            }
        }
        break;
    case 1:
    case 25:
        list(info->input_signature, info->input_signature_count, st->input, st->input_fixed);
        break;
    case 2:
    case 26:
        list(info->output_signature, info->output_signature_count, st->output, st->output_fixed);
        break;
    case 27:
        list(info->patch_signature, info->patch_signature_count, st->patch, st->patch_fixed);
        break;
    default:
        break;
    }
    return changed;
}

// Merges the type into the chosen components. The result is true only if a slot really took a new
// value; the passes repeat as long as that happens, so reporting a change that did not occur would
// waste passes up to the cap.
bool set_mask(const VMSVGA3DD3D10ShaderInfo *info, ShaderTypeInference *st, const ShaderOperand &o,
              uint32_t set, uint8_t type)
{
    return visit_slots(info, st, o, set, [type](uint8_t *slot) {
        uint8_t v = shader_infer_type_combine(*slot, type);
        bool changed = v != *slot;
        *slot = v;
        return changed;
    });
}

// Merges the types of the chosen components into one: 0 if none is known, 5 if they disagree.
uint8_t get_mask(const VMSVGA3DD3D10ShaderInfo *info, ShaderTypeInference *st,
                 const ShaderOperand &o, uint32_t set)
{
    uint8_t t = 0;
    // The fixed entries are read too: a declared type feeds the program.
    ShaderTypeInference *s = st;
    if (o.index_dimension != 1 && o.index_dimension != 2) {
        return 0;
    }
    const ShaderOperandIndex &ix = o.index[o.index_dimension - 1];
    if (ix.representation == 2 || ix.representation > 4 || ix.immediate >> 32) {
        return 0;
    }
    uint32_t reg = uint32_t(ix.immediate);
    auto list = [&](const SVGA3dDXShaderSignatureEntry *e, uint32_t n, const uint8_t *types) {
        for (uint32_t i = 0; i < n && i < 32; i++) {
            if (e[i].registerIndex == reg && (e[i].mask & set) && types[i]) {
                t = shader_infer_type_combine(t, types[i]);
            }
        }
    };
    switch (o.operand_type) {
    case 0:
        if (reg < 4096) {
            for (int c = 0; c < 4; c++) {
                if ((set >> c & 1) && s->temp[reg][c]) {
                    t = shader_infer_type_combine(t, s->temp[reg][c]);
                }
            }
        }
        break;
    case 1:
    case 25:
        list(info->input_signature, info->input_signature_count, s->input);
        break;
    case 2:
    case 26:
        list(info->output_signature, info->output_signature_count, s->output);
        break;
    case 27:
        list(info->patch_signature, info->patch_signature_count, s->patch);
        break;
    default:
        break;
    }
    return t;
}

// Passes types both ways between two operands, lane by lane. A lane that either operand lacks is
// skipped, so a destination masked to x and y leaves the source's other two lanes alone.
bool link_operands(const VMSVGA3DD3D10ShaderInfo *info, ShaderTypeInference *st,
                   const ShaderOperand &a, const ShaderOperand &b)
{
    bool changed = false;
    for (int lane = 0; lane < 4; lane++) {
        int ca = lane_component(a, lane), cb = lane_component(b, lane);
        if (ca < 0 || cb < 0) {
            continue;
        }
        // Both sides are read before either is written. With 4 and 1 both end as 1; with 3 and 1
        // both end as 5, unless a signature entry is fixed. A side that already reads 5 is not
        // passed on, so a conflict does not spread through a chain of moves.
        uint8_t ta = get_mask(info, st, a, 1u << ca), tb = get_mask(info, st, b, 1u << cb);
        if (ta && ta != 5) {
            changed |= set_mask(info, st, b, 1u << cb, ta);
        }
        if (tb && tb != 5) {
            changed |= set_mask(info, st, a, 1u << ca, tb);
        }
    }
    return changed;
}

} // namespace

// Null means that the opcode gives no type information, and the pass then skips the instruction.
const ShaderInferRule *shader_infer_rule(uint32_t opcode)
{
    const RuleTable &t = rule_table();
    return opcode < 218 && t.present[opcode] ? &t.rules[opcode] : nullptr;
}

// Clears the state, then seeds it from the signatures. Entries with type 1 to 3 become fixed: they
// feed the program but are not altered by it. Type 0 stays open.
void shader_infer_state_init(const VMSVGA3DD3D10ShaderInfo *info, ShaderTypeInference *st)
{
    memset(st, 0, sizeof(*st));
    auto seed = [](const SVGA3dDXShaderSignatureEntry *e, uint32_t n, uint8_t *types, bool *fixed) {
        for (uint32_t i = 0; i < n && i < 32; i++) {
            if (e[i].componentType >= 1 && e[i].componentType <= 3) {
                types[i] = uint8_t(e[i].componentType);
                fixed[i] = true;
            }
        }
    };
    seed(info->input_signature, info->input_signature_count, st->input, st->input_fixed);
    seed(info->output_signature, info->output_signature_count, st->output, st->output_fixed);
    seed(info->patch_signature, info->patch_signature_count, st->patch, st->patch_fixed);
}

// Walks the program once in order, applying each instruction's rule, and tells whether any slot
// changed. The walk starts behind the first two tokens and stops early if an instruction does not
// parse; what was learned up to there is kept.
bool shader_infer_run_pass(const VMSVGA3DD3D10ShaderInfo *info, ShaderTypeInference *st)
{
    const std::vector<uint32_t> &prog = info->rewritten_bytecode;
    if (prog.size() < 2) {
        return false;
    }
    ShaderTokenReader r;
    r.base = prog.data();
    r.token = prog.data() + 2;
    r.total = uint32_t(prog.size() - 2);
    r.remaining = r.total;
    ShaderOpcode op;
    bool changed = false;
    while (r.remaining && shader_parse_opcode(&r, &op)) {
        const ShaderInferRule *rule = shader_infer_rule(op.opcode_type);
        if (!rule) {
            continue;
        }
        // Maps a rule's operand position to the parsed operand, or null if the instruction has
        // fewer operands, in which case that part of the rule is dropped.
        auto operand = [&op](uint32_t i) -> const ShaderOperand * {
            return i < op.operand_count ? &op.operands[op.operand_index[i]] : nullptr;
        };
        auto set = [&](uint32_t i, uint8_t type) {
            if (const ShaderOperand *o = operand(i)) {
                changed |= set_mask(info, st, *o, shader_operand_component_mask(*o), type);
            }
        };
        for (uint32_t i = 0; i < 6; i++) {
            if (rule->types[i]) {
                set(i, rule->types[i]);
            }
        }
        // Here the destination type comes from bits 11 and 12 of the first token: 0 and 1 make it
        // float, 2 unsigned, and 3 leaves it open. A token with 0x1000 set and 0x800 clear gives
        // 2.
        if (rule->kind == 3) {
            uint32_t rt = (op.tokens[0] >> 11) & 3;
            if (rt <= 1) {
                set(0, F);
            } else if (rt == 2) {
                set(0, U);
            }
        }
        auto link = [&](uint32_t a, uint32_t b) {
            const ShaderOperand *oa = operand(a), *ob = operand(b);
            if (oa && ob) {
                changed |= link_operands(info, st, *oa, *ob);
            }
        };
        if (rule->kind == 1) {
            link(0, 1);
        } else if (rule->kind == 2) {
            // Operand 1 is the condition and got its integer type from the table. The destination
            // and both choices share one type; if just operand 3 is known, the second link types
            // the destination and the third types operand 2, all in the same pass.
            link(0, 2);
            link(0, 3);
            link(2, 3);
        }
    }
    return changed;
}

// One pass is not enough when the evidence comes after the move. For a move from v1 to r0 followed
// by a float use of r0, the first pass types r0, the second carries float back to v1, and the
// third finds no change and ends the loop. The cap of 32 bounds the work on long chains.
void shader_infer_run(const VMSVGA3DD3D10ShaderInfo *info, ShaderTypeInference *st)
{
    shader_infer_state_init(info, st);
    for (int pass = 0; pass < 32 && shader_infer_run_pass(info, st); pass++) {
    }
}

// Fills in component types still 0 with what the rewritten program implies. Types already set are
// kept and act as input to the inference. With fewer than two tokens there is nothing to study,
// and the signatures stay as they are.
uint32_t vmsvga3d_d3d10_shader_resolve_component_types(VMSVGA3DD3D10ShaderInfo *info)
{
    if (info->program_type > 5) {
        return 0;
    }
    if (info->rewritten_bytecode.size() < 2) {
        return level_of(info->program_type);
    }
    // On the heap because the state is large: 4096 temporaries with four one-byte slots each
    // already take 16 KB.
    std::unique_ptr<ShaderTypeInference> st(new ShaderTypeInference);
    shader_infer_run(info, st.get());
    // Worked out once, before store starts to set bits in these same masks. If any of the three is
    // nonzero, newly typed entries are recorded for all three lists.
    bool linked = info->pipeline_linked_input_component_mask ||
                  info->pipeline_linked_output_component_mask ||
                  info->pipeline_linked_patch_component_mask;
    auto store = [linked](SVGA3dDXShaderSignatureEntry *e, uint32_t n, const uint8_t *types,
                          uint32_t *mask) {
        for (uint32_t i = 0; i < n && i < 32; i++) {
            // An unsettled integer (4) or a conflict (5) is not written back, so such an entry
            // keeps type 0. The mask bit set below is the entry's place in the list, not its
            // register.
            if (e[i].componentType == 0 && types[i] >= 1 && types[i] <= 3) {
                e[i].componentType = types[i];
                if (linked) {
                    *mask |= 1u << i;
                }
            }
        }
    };
    store(info->input_signature, info->input_signature_count, st->input,
          &info->pipeline_linked_input_component_mask);
    store(info->output_signature, info->output_signature_count, st->output,
          &info->pipeline_linked_output_component_mask);
    store(info->patch_signature, info->patch_signature_count, st->patch,
          &info->pipeline_linked_patch_component_mask);
    return level_of(info->program_type);
}

// ---- Types from formats, and the output list ----

namespace
{

// 1 UINT, 2 SINT, 3 SNORM; everything else 0.
uint32_t integer_kind(uint32_t format)
{
    switch (format) {
    case SVGA3D_R32G32B32A32_UINT:
    case SVGA3D_R32G32B32_UINT:
    case SVGA3D_R16G16B16A16_UINT:
    case SVGA3D_R32G32_UINT:
    // Depth formats with an unsigned stencil part are classed as unsigned, in spite of the float
    // in the name.
    case SVGA3D_D32_FLOAT_S8X24_UINT:
    case SVGA3D_X32_G8X24_UINT:
    case SVGA3D_R10G10B10A2_UINT:
    case SVGA3D_R8G8B8A8_UINT:
    case SVGA3D_R16G16_UINT:
    case SVGA3D_R32_UINT:
    case SVGA3D_X24_G8_UINT:
    case SVGA3D_R8G8_UINT:
    case SVGA3D_R16_UINT:
    case SVGA3D_R8_UINT:
        return 1;
    case SVGA3D_R32G32B32A32_SINT:
    case SVGA3D_R32G32B32_SINT:
    case SVGA3D_R16G16B16A16_SINT:
    case SVGA3D_R32G32_SINT:
    case SVGA3D_R8G8B8A8_SINT:
    case SVGA3D_R16G16_SINT:
    case SVGA3D_R32_SINT:
    case SVGA3D_R8G8_SINT:
    case SVGA3D_R16_SINT:
    case SVGA3D_R8_SINT:
        return 2;
    default:
        return 0;
    }
}

} // namespace

// Normalised, float and unknown formats all come out as 3, since the shader sees their values as
// float.
uint32_t vmsvga3d_d3d10_shader_component_type_from_format(uint32_t format)
{
    uint32_t k = integer_kind(format);
    return k ? k : 3;
}

// These codes differ from the component types above: an unsigned format is 1 there but 4 here, and
// a signed one is 2 there but 3 here. Integers are sorted out first; a format in none of the lists
// counts as UNORM.
uint32_t vmsvga3d_d3d10_shader_resource_return_type(uint32_t format)
{
    switch (integer_kind(format)) {
    case 1:
        return 4; // UINT
    case 2:
        return 3; // SINT
    default:
        break;
    }
    switch (format) {
    case SVGA3D_R16G16B16A16_SNORM:
    case SVGA3D_R16_SNORM:
    case SVGA3D_R8_SNORM:
    case SVGA3D_BC4_SNORM:
    case SVGA3D_BC5_SNORM:
    case SVGA3D_R8G8B8A8_SNORM:
    case SVGA3D_R16G16_SNORM:
    case SVGA3D_R8G8_SNORM:
        return 2;
    case SVGA3D_R32G32B32_FLOAT:
    case SVGA3D_R32_FLOAT_X8X24:
    case SVGA3D_R11G11B10_FLOAT:
    case SVGA3D_D32_FLOAT:
    case SVGA3D_R9G9B9E5_SHAREDEXP:
    case SVGA3D_R32G32B32A32_FLOAT:
    case SVGA3D_R16G16B16A16_FLOAT:
    case SVGA3D_R32G32_FLOAT:
    case SVGA3D_R16G16_FLOAT:
    case SVGA3D_R32_FLOAT:
    case SVGA3D_R16_FLOAT:
        return 5;
    default:
        return 1; // UNORM
    }
}

// Sets the input types from the vertex formats, replacing types already there; an R16G16_SINT
// element makes its entry signed. Run before type resolution, the new types are fixed there and
// flow into the program.
uint32_t vmsvga3d_d3d10_shader_update_vs_input_signature(VMSVGA3DD3D10ShaderInfo *info,
                                                         const VMSVGA3DD3D10InputElement *elements,
                                                         uint32_t count)
{
    if (!info || (count && !elements) || info->program_type > 5) {
        return 0;
    }
    for (uint32_t k = 0; k < count; k++) {
        for (uint32_t i = 0; i < info->input_signature_count && i < 32; i++) {
            SVGA3dDXShaderSignatureEntry &e = info->input_signature[i];
            // System values are left alone even if their register matches. Each element updates
            // the first plain entry with its register; if two elements name the same register, the
            // later one wins. An element without a match is ignored.
            if (e.semanticName == 0 && e.registerIndex == elements[k].input_register) {
                e.componentType =
                    vmsvga3d_d3d10_shader_component_type_from_format(elements[k].format);
                break;
            }
        }
    }
    return level_of(info->program_type);
}

// Copies out the output list in its sorted order. There is no partial result: if capacity is too
// small the call returns 0 and count is not written. out may be null when there are no outputs.
// The names and indexes are those left by finalize, so a name can be null where naming stopped
// early.
uint32_t vmsvga3d_d3d10_shader_output_semantics(const VMSVGA3DD3D10ShaderInfo *info,
                                                VMSVGA3DD3D10ShaderOutputSemantic *out,
                                                uint32_t capacity, uint32_t *count)
{
    if (!info || !count || info->program_type > 5 || info->output_signature_count > 32 ||
        capacity < info->output_signature_count || (info->output_signature_count && !out)) {
        return 0;
    }
    for (uint32_t i = 0; i < info->output_signature_count; i++) {
        out[i].register_index = info->output_signature[i].registerIndex;
        out[i].mask = info->output_signature[i].mask;
        out[i].semantic_name = info->output_semantic[i].semantic_name;
        out[i].semantic_index = info->output_semantic[i].semantic_index;
    }
    *count = info->output_signature_count;
    return level_of(info->program_type);
}

uint32_t vmsvga3d_d3d10_shader_resource_binding(const SVGACOTableDXSRViewEntry *entry,
                                                uint32_t array_size, uint32_t sample_count,
                                                VMSVGA3DD3D10ShaderResourceBinding *out)
{
    if (!entry || !out) {
        return 0;
    }
    // The declaration's dimension codes: 1 buffer, 2 1D, 3 2D, 4 2D
    // multisampled, 5 3D, 6 cube, 7 1D array, 8 2D array, 9 2D
    // multisampled array, 10 cube array.
    bool array = array_size >= 2, multisample = sample_count > 1;
    // An array size of 0 or 1 counts as no array, and a sample count of 0 or 1 as not
    // multisampled.
    uint32_t dimension;
    switch (entry->resourceDimension) {
    case SVGA3D_RESOURCE_BUFFER:
    case SVGA3D_RESOURCE_BUFFEREX:
        dimension = 1;
        break;
    case SVGA3D_RESOURCE_TEXTURE1D:
        dimension = array ? 7 : 2;
        break;
    case SVGA3D_RESOURCE_TEXTURE2D:
        // Six layers with four samples give 9; six layers with one sample give 8.
        dimension = multisample ? (array ? 9 : 4) : (array ? 8 : 3);
        break;
    case SVGA3D_RESOURCE_TEXTURE3D:
        dimension = 5;
        break;
    case SVGA3D_RESOURCE_TEXTURECUBE:
        // For cubes the array size counts faces, so 6 is a single cube and 12 is an array of two.
        dimension = array_size < 7 ? 6 : 10;
        break;
    default:
        // An unknown dimension is bound as a plain 2D texture rather than refused.
        dimension = 3;
        break;
    }
    out->resource_dimension = dimension;
    out->return_type = vmsvga3d_d3d10_shader_resource_return_type(entry->format);
    out->format = entry->format;
    return 1;
}
