// The up-converter: a Direct3D 9 program the token check accepted, written
// as an SM4 token program in a DXBC container, so that it goes through the
// same DXBC check and shader compiler as Direct3D 11 programs.
//
// Register mapping: float constants are cb0 (256 in vertex shaders, the
// version's count in pixel shaders; def'd ones become immediates), the
// vertex stage's Direct3D 9 viewport correction is cb1[0].xy (the clip-space
// offset of half a pixel right and down, +1/width and -1/height, times w),
// temps keep their numbers, and inputs and outputs carry their Direct3D 9
// semantic (usage name and index) in the signatures, so that the stages
// link by semantic.  Samplers s# are t# and s#.
#pragma once

#include <stdint.h>

#include <span>
#include <string>
#include <vector>

#include "compat/d3d/sm3-validate.h"

namespace zuvo_d3d
{

// Semantic names of the declaration usages 0..13.
const char *sm3_usage_name(uint32_t usage);

struct Sm4Conversion {
    std::vector<uint8_t> container;
    bool pixel = false;
    const char *unsupported = nullptr; // why it was not converted
    uint32_t offset = 0;               // the token it stopped at
};

// Converts TOKENS (accepted by sm3_validate with PROGRAM).  Programs using
// what is not converted yet (relative addressing of outputs and of inputs
// other than ps_3_0's v[aL + n], predicated writes of outputs, vertex
// texture fetches other than texldl) give an empty container and the reason.  vPos and
// vFace read the pixel stage's position (less half a pixel) and facing.
// Samplers are 2D, cube or volume as declared; vs_3_0's s0..s3 are the
// vertex stage's t0..t3 and s0..s3.  p0 is a
// temp of masks; a predicated instruction writes a temp and a movc keeps the
// old value where the predicate is false.  a0 lives in a temp as integers (vs_1_1's mov rounds
// down, mova to nearest); c[a0.C + n] and c[aL + n] read cb0 with dynamic indexing, aL being the
// innermost loop's counter, and where the program defines constants, an index that names one
// reads its def'd value; ps_3_0's v[aL + n] is the declared input the index names (zero for none);
// calls are inlined; defi and defb values are immediates.
//
// ps_1_x: v0, v1 are COLOR0, 1 and t# TEXCOORD#; r0 is the colour at the
// end.  Each arithmetic result is shifted, then kept within [-1, 1] (or
// saturated); a co-issued pair reads the registers as they were before
// either.  Texture instruction n samples sampler n; texbem, texbeml and
// bem read stage n's bump matrix from cb3[3 + n] (00, 01, 10, 11) and its
// luminance scale and offset from cb3[11 + n].xy.
//
// LINK (vertex programs only; null: outputs numbered in order, the
// position first) places the outputs where a pixel program reads them:
// an output of an input's semantic takes that input's register, the
// others take registers no input has, and an input the program does not
// write is written as zeros.
struct Sm4LinkedInput {
    std::string name;
    uint32_t index, reg;
};
//
// ALPHA_FUNC (pixel programs; a comparison function 1..7, anything else
// none) adds the alpha test: oC0's alpha in 8 bits against cb3[0].x (the
// reference, 0..255), the pixel discarded where the comparison fails.
//
// CLIP_PLANES (a bit per plane 0..5, the same for both stages of a draw)
// adds user clipping: the vertex stage writes the distance of its
// position from each plane cb1[1 + n] (clip space) to outputs of its own,
// and the pixel stage discards where an enabled one is negative.
//
// FOG (pixel programs below 3.0; 0 none) blends oC0's colour towards
// cb3[1] by a factor in [0, 1]: sm4_fog_vertex takes it from the vertex
// stage's FOG output, sm4_fog_table | MODE (1 exp, 2 exp2, 3 linear)
// computes it from the pixel's depth with cb3[2] = (start, end,
// 1 / (end - start), density).
//
// FLAT_COLOURS (pixel programs) reads the COLOR inputs without
// interpolation, as flat shading does.
//
// UNIT_W_INPUTS (vertex programs; a bit per v#) reads those inputs' w as
// 1, as Direct3D 9 expands UDEC3 and DEC3N elements, whose format holds a
// 2-bit field there.
//
// SAMPLER_KINDS (pixel programs below 3.0, for the samplers they sample
// without a declaration: all of ps_1_x's) gives each sampler's kind from
// the texture bound to it, two bits per sampler (sampler n at bits
// 2n..2n+1): 0 2D, 1 cube, 2 volume.
//
// PROJECTED (ps_1_1-1_3) divides the coordinates tex reads for texture
// stage n (0..3) by one of their components, two bits per stage at
// 2n..2n+1: 0 none, 1 y, 2 z, 3 w.
constexpr uint32_t sm4_fog_vertex = 1, sm4_fog_table = 0x10;
[[nodiscard]] bool sm3_to_sm4(std::span<const uint32_t> tokens, const Sm3Program &program,
                              Sm4Conversion *out, const std::vector<Sm4LinkedInput> *link = nullptr,
                              uint32_t alpha_func = 8, uint32_t clip_planes = 0, uint32_t fog = 0,
                              bool flat_colours = false, uint32_t unit_w_inputs = 0,
                              uint32_t sampler_kinds = 0, uint32_t projected = 0);

} // namespace zuvo_d3d
