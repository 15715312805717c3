// Blend, depth-stencil, rasterizer and sampler states: the object-table
// entries the define commands fill, the plans of the set commands, the
// translation of an entry into the device's description with the level it
// needs, and the host blend state made at the first draw that uses it.
// Enumerations a state uses are checked before they reach the device: an
// unknown one refuses the state, which is then bound as the device default.
#include "util/osdep.h"
#include "hw/display/svga3d/dx/objects.h"

namespace
{
// The invalid level doubles as the failure answer of the functions below, so a caller has to
// compare the returned level with it before using what was filled in.
constexpr VMSVGA3DD3D10Level kReject10 = VMSVGA3D_D3D10_LEVEL_INVALID;
constexpr VMSVGA3DD3D11Level kReject11 = VMSVGA3D_D3D11_LEVEL_INVALID;

// Device blend factors (ZERO 1 .. INV_SRC1_ALPHA 19).
enum : uint32_t {
    // The values are the Direct3D numbers and go to the device as they are. They skip 12 and 13,
    // so they cannot be renumbered in sequence.
    ZERO = 1,
    ONE = 2,
    SRC_COLOR = 3,
    INV_SRC_COLOR = 4,
    SRC_ALPHA = 5,
    INV_SRC_ALPHA = 6,
    DEST_ALPHA = 7,
    INV_DEST_ALPHA = 8,
    DEST_COLOR = 9,
    INV_DEST_COLOR = 10,
    SRC_ALPHA_SAT = 11,
    BLEND_FACTOR = 14,
    INV_BLEND_FACTOR = 15,
    SRC1_COLOR = 16,
    INV_SRC1_COLOR = 17,
    SRC1_ALPHA = 18,
    INV_SRC1_ALPHA = 19,
};

// By SVGA3D blend value 2..19: the colour factor and the alpha factor.
struct BlendFactors {
    // Two columns are needed because Direct3D does not take a colour factor in an alpha slot; the
    // alpha column holds the alpha counterpart of the same guest value.
    uint32_t colour, alpha;
};
// Indexed directly by the guest value, so rows 0 and 1 are fillers that keep the rest in place.
// Guest value 3 is row {SRC_COLOR, SRC_ALPHA}: 3 for the colour slot and 5 for the alpha slot.
// Guest value 14 gives 16 and 18.
constexpr BlendFactors kBlendFactors[20] = {
    {ZERO, ZERO},
    {ZERO, ZERO},
    {ONE, ONE},
    {SRC_COLOR, SRC_ALPHA},
    {INV_SRC_COLOR, INV_SRC_ALPHA},
    {SRC_ALPHA, SRC_ALPHA},
    {INV_SRC_ALPHA, INV_SRC_ALPHA},
    {DEST_ALPHA, DEST_ALPHA},
    {INV_DEST_ALPHA, INV_DEST_ALPHA},
    {DEST_COLOR, DEST_ALPHA},
    {INV_DEST_COLOR, INV_DEST_ALPHA},
    {SRC_ALPHA_SAT, SRC_ALPHA_SAT},
    {BLEND_FACTOR, BLEND_FACTOR},
    {INV_BLEND_FACTOR, INV_BLEND_FACTOR},
    {SRC1_COLOR, SRC1_ALPHA},
    {INV_SRC1_COLOR, INV_SRC1_ALPHA},
    {SRC1_ALPHA, SRC1_ALPHA},
    {INV_SRC1_ALPHA, INV_SRC1_ALPHA},
    {BLEND_FACTOR, BLEND_FACTOR},
    {INV_BLEND_FACTOR, INV_BLEND_FACTOR},
};

// A value outside 2..19 blends with ZERO.
BlendFactors blend_factors(uint8_t value)
{
    // The range test also guards the table read, since a byte can reach 255 and the table ends at
    // 19. An unknown factor does not refuse the state, unlike an unknown blend operation.
    return value >= 2 && value < std::size(kBlendFactors) ? kBlendFactors[value]
                                                          : BlendFactors{ZERO, ZERO};
}

bool blend_op_known(uint32_t op)
{
    // Operations are passed on without translation, so the accepted range is that of the Direct3D
    // enumeration, 1 to 5.
    return op >= 1 && op <= 5;
}
bool comparison_known(uint32_t func)
{
    // Shared by the depth test, both stencil faces and the comparison samplers. Zero is outside
    // the range, so a cleared entry has no valid function.
    return func >= 1 && func <= 8;
}
bool stencil_face_known(const VMSVGA3DD3D10StencilFace &f)
{
    // The three stencil operations share one range, 1 to 8. All four fields must be known, even if
    // the guest expects one of the outcomes never to occur.
    auto op = [](uint32_t v) { return v >= 1 && v <= 8; };
    return op(f.fail_op) && op(f.depth_fail_op) && op(f.pass_op) && comparison_known(f.func);
}
bool address_known(uint32_t mode)
{
    // Zero is not a valid mode, which is why a cleared sampler entry cannot be described.
    return mode >= 1 && mode <= 5;
}

constexpr uint32_t kFilterAnisotropic = 0x40, kFilterComparison = 0x80;
// Bits 0, 2, 4, 6, 7 and 8. Both flags above lie inside the mask; a filter with a bit outside it,
// such as 0x02, is refused.
constexpr uint32_t kFilterKnownBits = 0x1D5;

VMSVGA3DD3D11Level to_d3d11_level(VMSVGA3DD3D10Level level)
{
    // For states whose description is the same under both interfaces. Levels 10.0 and 10.1 both
    // become 11.0, 11.1 stays as it is, and a refusal stays a refusal rather than turning into a
    // usable level.
    return level == VMSVGA3D_D3D10_LEVEL_INVALID ? kReject11
           : level == VMSVGA3D_D3D10_LEVEL_11_1  ? VMSVGA3D_D3D11_LEVEL_11_1
                                                 : VMSVGA3D_D3D11_LEVEL_11_0;
}

bool accepted_id(uint32_t id, uint32_t entry_count)
{
    // The invalid id is a legal argument that selects no entry. With an empty table (entry_count
    // 0) it is the only id accepted.
    return id == SVGA3D_INVALID_ID || id < entry_count;
}
} // namespace

// ---- Entries ----

VMSVGA3DD3D10Level vmsvga3d_d3d10_blend_define_entry(const SVGA3dCmdDXDefineBlendState *cmd,
                                                     SVGACOTableDXBlendStateEntry *entry)
{
    if (!cmd || !entry) {
        return kReject10;
    }
    // The guest's values are stored unchecked. Unknown operations come to light in
    // vmsvga3d_d3d10_blend_state, when the entry is turned into a description.
    entry->alphaToCoverageEnable = cmd->alphaToCoverageEnable;
    entry->independentBlendEnable = cmd->independentBlendEnable;
    memcpy(entry->perRT, cmd->perRT, sizeof(entry->perRT));
    // The level here covers storing the entry only. What the state itself needs, such as 10.1 for
    // independent blending, is worked out when it is described.
    return VMSVGA3D_D3D10_LEVEL_10_0;
}

VMSVGA3DD3D10Level
vmsvga3d_d3d10_depth_stencil_define_entry(const SVGA3dCmdDXDefineDepthStencilState *cmd,
                                          SVGACOTableDXDepthStencilEntry *entry)
{
    // On a null argument the entry keeps its former content; the same holds for the other define
    // functions here.
    if (!cmd || !entry) {
        return kReject10;
    }
    *entry = cmd->state;
    return VMSVGA3D_D3D10_LEVEL_10_0;
}

namespace
{
// The fields both rasterizer define commands carry.
template <class Cmd> void rasterizer_fields(const Cmd *cmd, SVGACOTableDXRasterizerStateEntry *e)
{
    // A template because the two commands are separate types that share these field names. Values
    // are copied raw; fill and cull modes are checked in vmsvga3d_d3d10_rasterizer_state.
    e->fillMode = cmd->fillMode;
    e->cullMode = cmd->cullMode;
    e->frontCounterClockwise = cmd->frontCounterClockwise;
    e->provokingVertexLast = cmd->provokingVertexLast;
    e->depthBias = cmd->depthBias;
    e->depthBiasClamp = cmd->depthBiasClamp;
    e->slopeScaledDepthBias = cmd->slopeScaledDepthBias;
    e->depthClipEnable = cmd->depthClipEnable;
    e->scissorEnable = cmd->scissorEnable;
    e->multisampleEnable = cmd->multisampleEnable;
    e->antialiasedLineEnable = cmd->antialiasedLineEnable;
    e->lineWidth = cmd->lineWidth;
    e->lineStippleEnable = cmd->lineStippleEnable;
    e->lineStippleFactor = cmd->lineStippleFactor;
    e->lineStipplePattern = cmd->lineStipplePattern;
    // Overwrites a count left by an earlier definition in the same slot, which would otherwise
    // raise the level of the new state to 11.1. The v2 define puts its own count in after this
    // call.
    e->forcedSampleCount = 0;
    memset(e->mustBeZero, 0, sizeof(e->mustBeZero));
}
} // namespace

VMSVGA3DD3D10Level
vmsvga3d_d3d10_rasterizer_define_entry(const SVGA3dCmdDXDefineRasterizerState *cmd,
                                       SVGACOTableDXRasterizerStateEntry *entry)
{
    if (!cmd || !entry) {
        return kReject10;
    }
    rasterizer_fields(cmd, entry);
    return VMSVGA3D_D3D10_LEVEL_10_0;
}

VMSVGA3DD3D11Level
vmsvga3d_d3d11_rasterizer_define_entry(const SVGA3dCmdDXDefineRasterizerState_v2 *cmd,
                                       SVGACOTableDXRasterizerStateEntry *entry)
{
    if (!cmd || !entry) {
        return kReject11;
    }
    // Has to run before the count is stored, because it sets forcedSampleCount to 0.
    rasterizer_fields(cmd, entry);
    // The entry holds a byte: a larger count is no count the device has.
    entry->forcedSampleCount = (uint8_t)MIN(cmd->forcedSampleCount, 0xFFu);
    // The v2 command answers 11.1 even with a count of 0. The level of the stored entry is decided
    // later from the count, so such an entry can still be described at 10.0.
    return VMSVGA3D_D3D11_LEVEL_11_1;
}

VMSVGA3DD3D10Level vmsvga3d_d3d10_sampler_define_entry(const SVGA3dCmdDXDefineSamplerState *cmd,
                                                       SVGACOTableDXSamplerEntry *entry)
{
    if (!cmd || !entry) {
        return kReject10;
    }
    // Filter, address modes and anisotropy are kept as the guest sent them; folding, clamping and
    // checking happen in vmsvga3d_d3d10_sampler_state, so the table still shows the original
    // values.
    entry->filter = cmd->filter;
    entry->addressU = cmd->addressU;
    entry->addressV = cmd->addressV;
    entry->addressW = cmd->addressW;
    entry->mipLODBias = cmd->mipLODBias;
    entry->maxAnisotropy = cmd->maxAnisotropy;
    entry->comparisonFunc = cmd->comparisonFunc;
    // The size is taken from the entry's array, so the copy cannot run past the destination.
    memcpy(entry->borderColor, cmd->borderColor, sizeof(entry->borderColor));
    entry->minLOD = cmd->minLOD;
    entry->maxLOD = cmd->maxLOD;
    return VMSVGA3D_D3D10_LEVEL_10_0;
}

VMSVGA3DD3D10Level vmsvga3d_d3d10_blend_destroy_entry(SVGACOTableDXBlendStateEntry *entry)
{
    // The comma expression clears the entry and then yields the level. A cleared blend entry can
    // still be described: blending is off on each target, so its zero operations are not checked,
    // and its zero factors become ZERO.
    return entry ? (memset(entry, 0, sizeof(*entry)), VMSVGA3D_D3D10_LEVEL_10_0) : kReject10;
}
VMSVGA3DD3D10Level vmsvga3d_d3d10_depth_stencil_destroy_entry(SVGACOTableDXDepthStencilEntry *entry)
{
    // A cleared entry describes a state with depth and stencil tests off and depth writes masked,
    // which passes the checks.
    return entry ? (memset(entry, 0, sizeof(*entry)), VMSVGA3D_D3D10_LEVEL_10_0) : kReject10;
}
VMSVGA3DD3D10Level vmsvga3d_d3d10_rasterizer_destroy_entry(SVGACOTableDXRasterizerStateEntry *entry)
{
    // A cleared entry has fill mode 0 and cull mode 0, so describing it afterwards is refused.
    return entry ? (memset(entry, 0, sizeof(*entry)), VMSVGA3D_D3D10_LEVEL_10_0) : kReject10;
}
VMSVGA3DD3D10Level vmsvga3d_d3d10_sampler_destroy_entry(SVGACOTableDXSamplerEntry *entry)
{
    // A cleared entry has address mode 0, so describing it afterwards is refused.
    return entry ? (memset(entry, 0, sizeof(*entry)), VMSVGA3D_D3D10_LEVEL_10_0) : kReject10;
}

// ---- Set plans ----

VMSVGA3DD3D10Level vmsvga3d_d3d10_blend_state_set_plan(const SVGA3dCmdDXSetBlendState *cmd,
                                                       uint32_t entry_count,
                                                       VMSVGA3DD3D10BlendStateSetPlan *plan)
{
    // Only the id's range is tested, not the content of the entry it names. On refusal the plan is
    // left untouched, so the caller must not act on it.
    if (!cmd || !plan || !accepted_id(cmd->blendId, entry_count)) {
        return kReject10;
    }
    *plan = {};
    plan->blend_id = cmd->blendId;
    memcpy(plan->blend_factor, cmd->blendFactor, sizeof(plan->blend_factor));
    plan->sample_mask = cmd->sampleMask;
    // The plan performs nothing itself: the two flags ask the caller to record the new state and
    // to bind it at once. The plans for depth-stencil and rasterizer states work the same way.
    plan->shadow_update = plan->immediate_bind = true;
    return VMSVGA3D_D3D10_LEVEL_10_0;
}

VMSVGA3DD3D10Level
vmsvga3d_d3d10_depth_stencil_state_set_plan(const SVGA3dCmdDXSetDepthStencilState *cmd,
                                            uint32_t entry_count,
                                            VMSVGA3DD3D10DepthStencilStateSetPlan *plan)
{
    if (!cmd || !plan || !accepted_id(cmd->depthStencilId, entry_count)) {
        return kReject10;
    }
    *plan = {};
    plan->depth_stencil_id = cmd->depthStencilId;
    // The stencil reference travels with the binding and is not part of the entry, so one entry
    // can be set with different references.
    plan->stencil_ref = cmd->stencilRef;
    plan->shadow_update = plan->immediate_bind = true;
    return VMSVGA3D_D3D10_LEVEL_10_0;
}

VMSVGA3DD3D10Level
vmsvga3d_d3d10_rasterizer_state_set_plan(uint32_t rasterizer_id, uint32_t entry_count,
                                         VMSVGA3DD3D10RasterizerStateSetPlan *plan)
{
    // Takes the bare id and not a command, so there is no command pointer to test.
    if (!plan || !accepted_id(rasterizer_id, entry_count)) {
        return kReject10;
    }
    *plan = {};
    plan->rasterizer_id = rasterizer_id;
    plan->shadow_update = plan->immediate_bind = true;
    return VMSVGA3D_D3D10_LEVEL_10_0;
}

// ---- Descriptions ----

VMSVGA3DD3D10Level vmsvga3d_d3d10_blend_state(const SVGACOTableDXBlendStateEntry *entry,
                                              VMSVGA3DD3D10BlendDesc *out)
{
    if (!entry || !out) {
        return kReject10;
    }
    *out = {};
    // Guest flags may hold a nonzero value other than 1; the comparison reduces them to 0 or 1.
    bool independent = entry->independentBlendEnable != 0;
    out->alpha_to_coverage_enable = entry->alphaToCoverageEnable != 0;
    // Set even when the guest asked for common blending. Each target has its own enable and write
    // mask, and Direct3D would read those of target 0 alone if this were 0. Common blending is
    // kept by giving each target the factors of target 0 below.
    out->independent_blend_enable = 1;
    // Direct3D 10.0 has per-target enables and masks but one set of factors and operations;
    // separate sets per target came with 10.1.
    VMSVGA3DD3D10Level level = independent ? VMSVGA3D_D3D10_LEVEL_10_1 : VMSVGA3D_D3D10_LEVEL_10_0;
    for (uint32_t i = 0; i < SVGA3D_DX_MAX_RENDER_TARGETS; i++) {
        const SVGA3dDXBlendStatePerRT &own = entry->perRT[i];
        // With independent blending off, if target 0 has source factor 5 and target 1 has write
        // mask 0x3, target 1 ends up with factor 5 from target 0 and its own mask 0x3.
        const SVGA3dDXBlendStatePerRT &src = independent ? own : entry->perRT[0];
        VMSVGA3DD3D10RTBlend &rt = out->render_target[i];
        rt.blend_enable = own.blendEnable != 0;
        rt.write_mask = own.renderTargetWriteMask;
        rt.src_blend = blend_factors(src.srcBlend).colour;
        rt.dest_blend = blend_factors(src.destBlend).colour;
        rt.src_blend_alpha = blend_factors(src.srcBlendAlpha).alpha;
        rt.dest_blend_alpha = blend_factors(src.destBlendAlpha).alpha;
        rt.blend_op = src.blendOp;
        rt.blend_op_alpha = src.blendOpAlpha;
        // Operations matter only where blending is on, so a disabled target may carry 0. One bad
        // enabled target refuses the whole state, and the description is cleared so that no
        // half-filled one is left.
        if (rt.blend_enable &&
            (!blend_op_known(rt.blend_op) || !blend_op_known(rt.blend_op_alpha))) {
            *out = {};
            return kReject10;
        }
        // Overrides the 10.0 or 10.1 chosen above and is not lowered by later targets. The
        // description filled here has no logic operation in it; the level is the sign that the
        // 11.1 description must be used.
        if (own.logicOpEnable) {
            level = VMSVGA3D_D3D10_LEVEL_11_1;
        }
    }
    return level;
}

VMSVGA3DD3D11Level vmsvga3d_d3d11_blend_state(const SVGACOTableDXBlendStateEntry *entry,
                                              VMSVGA3DD3D11BlendDesc *out)
{
    // The entry needs no test here, since the call below refuses a null one before it is read.
    if (!out) {
        return kReject11;
    }
    *out = {};
    VMSVGA3DD3D10BlendDesc base;
    // Factor translation, the choice between a target's own values and those of target 0, and the
    // operation checks are all done once, in the 10 version. Its level is used only to detect a
    // refusal.
    if (vmsvga3d_d3d10_blend_state(entry, &base) == kReject10) {
        return kReject11;
    }
    out->alpha_to_coverage_enable = base.alpha_to_coverage_enable;
    // The guest's flag is passed on here and not the constant 1 of the base description, because
    // Direct3D 11.1 does not accept logic operations together with independent blending.
    out->independent_blend_enable = entry->independentBlendEnable != 0;
    for (uint32_t i = 0; i < SVGA3D_DX_MAX_RENDER_TARGETS; i++) {
        const VMSVGA3DD3D10RTBlend &b = base.render_target[i];
        const SVGA3dDXBlendStatePerRT &own = entry->perRT[i];
        VMSVGA3DD3D11RTBlend &rt = out->render_target[i];
        rt.blend_enable = b.blend_enable;
        rt.src_blend = b.src_blend;
        rt.dest_blend = b.dest_blend;
        rt.blend_op = b.blend_op;
        rt.src_blend_alpha = b.src_blend_alpha;
        rt.dest_blend_alpha = b.dest_blend_alpha;
        rt.blend_op_alpha = b.blend_op_alpha;
        rt.write_mask = b.write_mask;
        rt.logic_op_enable = own.logicOpEnable != 0;
        rt.logic_op = own.logicOp;
        // There are sixteen logic operations, 0 to 15. As with blend operations, the value is
        // checked only where it is enabled: 16 on an enabled target refuses the state, 16 on a
        // disabled one passes.
        if (rt.logic_op_enable && rt.logic_op > 15) {
            *out = {};
            return kReject11;
        }
    }
    // Reported even when no target uses a logic operation, because the description filled is the
    // 11.1 kind.
    return VMSVGA3D_D3D11_LEVEL_11_1;
}

VMSVGA3DD3D10Level vmsvga3d_d3d10_depth_stencil_state(const SVGACOTableDXDepthStencilEntry *entry,
                                                      VMSVGA3DD3D10DepthStencilDesc *out)
{
    if (!entry || !out) {
        return kReject10;
    }
    *out = {};
    out->depth_enable = entry->depthEnable;
    out->depth_write_mask = entry->depthWriteMask;
    out->depth_func = entry->depthFunc;
    out->stencil_enable = entry->stencilEnable;
    out->stencil_read_mask = entry->stencilReadMask;
    out->stencil_write_mask = entry->stencilWriteMask;
    // The braces fill the face by position: fail, depth fail, pass, function. Reordering the
    // fields of the struct would silently swap operations.
    out->front_face = {entry->frontStencilFailOp, entry->frontStencilDepthFailOp,
                       entry->frontStencilPassOp, entry->frontStencilFunc};
    out->back_face = {entry->backStencilFailOp, entry->backStencilDepthFailOp,
                      entry->backStencilPassOp, entry->backStencilFunc};
    // The write mask is checked even with depth off, while functions and operations count only
    // when their test is on. Depth off with function 0 passes; depth off with write mask 2 is
    // refused.
    bool known = out->depth_write_mask <= 1 &&
                 (!out->depth_enable || comparison_known(out->depth_func)) &&
                 (!out->stencil_enable ||
                  (stencil_face_known(out->front_face) && stencil_face_known(out->back_face)));
    if (!known) {
        *out = {};
        return kReject10;
    }
    return VMSVGA3D_D3D10_LEVEL_10_0;
}

VMSVGA3DD3D11Level vmsvga3d_d3d11_depth_stencil_state(const SVGACOTableDXDepthStencilEntry *entry,
                                                      VMSVGA3DD3D10DepthStencilDesc *out)
{
    // Both interfaces share one description layout, so only the level changes: 10.0 becomes 11.0.
    return to_d3d11_level(vmsvga3d_d3d10_depth_stencil_state(entry, out));
}

VMSVGA3DD3D10Level vmsvga3d_d3d10_rasterizer_state(const SVGACOTableDXRasterizerStateEntry *entry,
                                                   VMSVGA3DD3D10RasterizerDesc *out)
{
    if (!entry || !out) {
        return kReject10;
    }
    *out = {};
    // Points are drawn as the device's wireframe.
    out->fill_mode = entry->fillMode == 1 ? 2 : entry->fillMode;
    out->cull_mode = entry->cullMode;
    out->front_counter_clockwise = entry->frontCounterClockwise;
    out->depth_bias = entry->depthBias;
    out->depth_bias_clamp = entry->depthBiasClamp;
    out->slope_scaled_depth_bias = entry->slopeScaledDepthBias;
    out->depth_clip_enable = entry->depthClipEnable;
    out->scissor_enable = entry->scissorEnable;
    // Only the value 1 turns the device flag on. The value 2 leaves it off and shows up in the
    // level returned below.
    out->multisample_enable = entry->multisampleEnable == 1;
    out->antialiased_line_enable = entry->antialiasedLineEnable;
    // Tested after the mapping above, so guest fill modes 1, 2 and 3 pass as 2, 2 and 3, while 0
    // and 4 are refused. Cull modes pass unmapped and must be 1 to 3.
    if (out->fill_mode < 2 || out->fill_mode > 3 || out->cull_mode < 1 || out->cull_mode > 3) {
        *out = {};
        return kReject10;
    }
    // The highest need is tested first: a forced count of 4 with multisampleEnable 2 gives 11.1,
    // not 10.1. The count is not written to this description, so the level alone tells the caller
    // about it.
    return entry->forcedSampleCount        ? VMSVGA3D_D3D10_LEVEL_11_1
           : entry->multisampleEnable == 2 ? VMSVGA3D_D3D10_LEVEL_10_1
                                           : VMSVGA3D_D3D10_LEVEL_10_0;
}

VMSVGA3DD3D11Level vmsvga3d_d3d11_rasterizer_state(const SVGACOTableDXRasterizerStateEntry *entry,
                                                   VMSVGA3DD3D11RasterizerDesc *out)
{
    if (!out) {
        return kReject11;
    }
    *out = {};
    VMSVGA3DD3D10RasterizerDesc base;
    // Also catches a null entry, which makes reading the entry's sample count below valid.
    if (vmsvga3d_d3d10_rasterizer_state(entry, &base) == kReject10) {
        return kReject11;
    }
    *out = {base.fill_mode,
            base.cull_mode,
            base.front_counter_clockwise,
            base.depth_bias,
            base.depth_bias_clamp,
            base.slope_scaled_depth_bias,
            base.depth_clip_enable,
            base.scissor_enable,
            base.multisample_enable,
            base.antialiased_line_enable,
            entry->forcedSampleCount};
    // Always 11.1 on success, whatever the base level was, because this description has a place
    // for the forced count.
    return VMSVGA3D_D3D11_LEVEL_11_1;
}

VMSVGA3DD3D10Level vmsvga3d_d3d10_sampler_state(const SVGACOTableDXSamplerEntry *entry,
                                                VMSVGA3DD3D10SamplerDesc *out)
{
    if (!entry || !out) {
        return kReject10;
    }
    *out = {};
    out->filter = entry->filter;
    // Any filter with the anisotropic bit becomes one of two full values, and its other bits are
    // dropped. This comes before the check for unknown bits, so 0x42 turns into 0x55 and passes,
    // while 0x02 without the anisotropic bit is refused.
    if (entry->filter & kFilterAnisotropic) {
        out->filter = entry->filter & kFilterComparison ? 0xD5 : 0x55;
    }
    out->address_u = entry->addressU;
    out->address_v = entry->addressV;
    out->address_w = entry->addressW;
    out->mip_lod_bias = entry->mipLODBias;
    // Brings the value into the 1 to 16 that Direct3D allows: 0 becomes 1, 4 stays 4 and 20
    // becomes 16. An odd value is corrected and does not refuse the sampler.
    out->max_anisotropy = entry->maxAnisotropy == 0 ? 1 : MIN(entry->maxAnisotropy, 16u);
    out->comparison_func = entry->comparisonFunc;
    memcpy(out->border_color, entry->borderColor, sizeof(out->border_color));
    out->min_lod = entry->minLOD;
    out->max_lod = entry->maxLOD;
    // Works on the folded filter. The comparison function is checked only if the comparison bit is
    // set, so an ordinary sampler may carry function 0.
    bool known = !(out->filter & ~kFilterKnownBits) && address_known(out->address_u) &&
                 address_known(out->address_v) && address_known(out->address_w) &&
                 (!(out->filter & kFilterComparison) || comparison_known(out->comparison_func));
    if (!known) {
        *out = {};
        return kReject10;
    }
    return VMSVGA3D_D3D10_LEVEL_10_0;
}

VMSVGA3DD3D11Level vmsvga3d_d3d11_sampler_state(const SVGACOTableDXSamplerEntry *entry,
                                                VMSVGA3DD3D10SamplerDesc *out)
{
    // The sampler description is common to both interfaces too; a described sampler is reported as
    // 11.0.
    return to_d3d11_level(vmsvga3d_d3d10_sampler_state(entry, out));
}

// ---- The host blend state ----

bool vmsvga3d_d3d10_blend_state_realize_live(vmsvga_state_s *s, uint32_t cid, uint32_t state_id,
                                             const SVGACOTableDXBlendStateEntry *entry)
{
    if (!s) {
        return false;
    }
    VMSVGA3DD3D10BlendDesc desc;
    VMSVGA3DD3D10Level level = vmsvga3d_d3d10_blend_state(entry, &desc);
    // The device generation decides which levels may be created: 11.0 and 11.1 need the vGPU 11
    // model.
    bool vgpu11 = s->vgpu_generation == VMSVGA_VGPU_11;
    if (level == VMSVGA3D_D3D10_LEVEL_11_1) {
        // Logic operations exist only on the Direct3D 11.1 state.
        VMSVGA3DD3D11BlendDesc desc1;
        // The entry is described again because the first description lacks the logic operations.
        // The tests run left to right, so on an older generation the host is not called and the
        // result is false.
        return vgpu11 && vmsvga3d_d3d11_blend_state(entry, &desc1) == VMSVGA3D_D3D11_LEVEL_11_1 &&
               vmsvga3d_dxvk_d3d11_blend_state1_define(s->dxvk, cid, state_id, &desc1);
    }
    if (vmsvga_trace_enabled()) {
        vmsvga_trace_line(
            "VMVGA-DX-BLEND-NATIVE-DESC cid=%u id=%u atc=%u independent=%u level=%u\n", cid,
            state_id, desc.alpha_to_coverage_enable, desc.independent_blend_enable,
            (unsigned)level);
        for (uint32_t i = 0; i < SVGA3D_DX_MAX_RENDER_TARGETS; i++) {
            const VMSVGA3DD3D10RTBlend &rt = desc.render_target[i];
            vmsvga_trace_line("VMVGA-DX-BLEND-NATIVE-RT cid=%u id=%u slot=%u enable=%u src=%u "
                              "dst=%u op=%u asrc=%u adst=%u aop=%u mask=0x%02x\n",
                              cid, state_id, i, rt.blend_enable, rt.src_blend, rt.dest_blend,
                              rt.blend_op, rt.src_blend_alpha, rt.dest_blend_alpha,
                              rt.blend_op_alpha, rt.write_mask);
        }
    }
    // A refused entry has the invalid level, matches none of these and returns false without a
    // call to the host.
    bool creatable = level == VMSVGA3D_D3D10_LEVEL_10_0 || level == VMSVGA3D_D3D10_LEVEL_10_1 ||
                     (level == VMSVGA3D_D3D10_LEVEL_11_0 && vgpu11);
    // Levels 10.0 and 10.1 are created through the Direct3D 11 host call as well, from the same
    // description.
    return creatable && vmsvga3d_dxvk_d3d11_blend_state_define(s->dxvk, cid, state_id, &desc);
}
