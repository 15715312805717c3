// The Direct3D 9 state numbers the draw path and the fixed-function
// generator read: render states (D3DRENDERSTATETYPE), texture-stage states
// (D3DTEXTURESTAGESTATETYPE; the bump matrix's four entries follow 00 in a
// row) and sampler states (D3DSAMPLERSTATETYPE).
#pragma once

#include <stdint.h>

namespace zuvo_d3d
{

// The numbers are fixed by the Direct3D 9 API and serve directly as indices into the render_states
// array of DeviceState9, so they can't be renumbered or packed. The enum is unscoped with a
// uint32_t base, which lets a name index without a cast.
enum : uint32_t {
    rs_zenable = 7,
    rs_fillmode = 8,
    rs_shademode = 9,
    rs_zwriteenable = 14,
    rs_alphatestenable = 15,
    rs_srcblend = 19,
    rs_destblend = 20,
    rs_cullmode = 22,
    rs_zfunc = 23,
    rs_alpharef = 24,
    rs_alphafunc = 25,
    rs_alphablendenable = 27,
    rs_fogenable = 28,
    rs_specularenable = 29,
    rs_fogcolor = 34,
    rs_fogtablemode = 35,
    // Fog start, end and density hold the bit pattern of a float in a 32-bit state, so a reader
    // must reinterpret the bits: 0x3f800000 means 1.0, not a large integer.
    rs_fogstart = 36,
    rs_fogend = 37,
    rs_fogdensity = 38,
    rs_rangefogenable = 48,
    rs_stencilenable = 52,
    rs_stencilfail = 53,
    rs_stencilzfail = 54,
    rs_stencilpass = 55,
    rs_stencilfunc = 56,
    rs_stencilref = 57,
    rs_stencilmask = 58,
    rs_stencilwritemask = 59,
    rs_textureFactor = 60,
    rs_lighting = 137,
    rs_ambient = 139,
    rs_fogvertexmode = 140,
    rs_colorvertex = 141,
    rs_localviewer = 142,
    rs_normalizenormals = 143,
    rs_diffusematerialsource = 145,
    rs_specularmaterialsource = 146,
    rs_ambientmaterialsource = 147,
    rs_emissivematerialsource = 148,
    rs_vertexblend = 151,
    rs_clipplaneenable = 152,
    rs_pointsize = 154,
    rs_pointsize_min = 155,
    rs_pointspriteenable = 156,
    rs_pointscaleenable = 157,
    rs_pointscale_a = 158,
    rs_pointscale_b = 159,
    rs_pointscale_c = 160,
    rs_pointsize_max = 166,
    rs_indexedvertexblendenable = 167,
    rs_colorwriteenable = 168,
    rs_blendop = 171,
    rs_scissortestenable = 174,
    rs_slopescaledepthbias = 175,
    rs_twosidedstencilmode = 185,
    // The counter-clockwise face has its own operations and function only. Reference, mask and
    // write mask (57 to 59) have no second set and apply to both faces.
    rs_ccw_stencilfail = 186,
    rs_ccw_stencilzfail = 187,
    rs_ccw_stencilpass = 188,
    rs_ccw_stencilfunc = 189,
    // Write masks for targets 1 to 3 are the consecutive numbers 190 to 192, while target 0 uses
    // 168, so the target index can't simply be added to rs_colorwriteenable.
    rs_colorwriteenable1 = 190,
    rs_blendfactor = 193,
    rs_srgbwriteenable = 194,
    rs_depthbias = 195,
    rs_separatealphablendenable = 206,
    rs_srcblendalpha = 207,
    rs_destblendalpha = 208,
    rs_blendopalpha = 209,
};

// These index one stage's row of stage_states.
enum : uint32_t {
    ts_colorop = 1,
    ts_colorarg1 = 2,
    ts_colorarg2 = 3,
    ts_alphaop = 4,
    ts_alphaarg1 = 5,
    ts_alphaarg2 = 6,
    ts_bumpenvmat00 = 7,
    // Packs two fields: the coordinate set in the low 16 bits and the generation mode above them,
    // so 0x00010002 is set 2 with mode 1.
    ts_texcoordindex = 11,
    ts_bumpenvlscale = 22,
    ts_bumpenvloffset = 23,
    ts_texturetransformflags = 24,
    ts_colorarg0 = 26,
    ts_alphaarg0 = 27,
    ts_resultarg = 28,
    ts_constant = 32,
};

// TEXTURETRANSFORMFLAGS: the coordinates are divided by their last one.
enum : uint32_t { ttff_projected = 0x100 };

// Numbering starts at 1, so these index a sampler's row as they are, with no subtraction.
enum : uint32_t {
    ss_addressu = 1,
    ss_addressv = 2,
    ss_addressw = 3,
    ss_bordercolor = 4,
    ss_magfilter = 5,
    ss_minfilter = 6,
    ss_mipfilter = 7,
    ss_mipmaplodbias = 8,
    ss_maxmiplevel = 9,
    ss_maxanisotropy = 10,
    ss_srgbtexture = 11,
};

} // namespace zuvo_d3d
