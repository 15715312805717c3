// The fixed-function pipeline as generated programs: for the device state
// of a draw, a vs_3_0 and a ps_3_0 token stream that compute what the
// fixed-function pipeline would, and the constants they read.  The streams
// hold only what the state decides (which inputs exist, light kinds,
// stage operations and arguments, ...); everything else is in the
// constants, so that one stream serves every draw of the same shape and is
// a cache key as it stands.  The streams go through the same token check
// and up-converter as the guest's programs.
#pragma once

#include <stdint.h>

#include <span>
#include <string>
#include <vector>

#include "compat/d3d/d3d9-state.h"

namespace zuvo_d3d
{

struct D3D9BoundTexture;

// A D3DCOLOR (ARGB bytes) as red, green, blue and alpha in [0, 1].
void d3d9_colour(DWORD argb, float out[4]);

struct D3D9FixedPrograms {
    std::vector<uint32_t> vs, ps; // empty when not asked for
    float vs_constants[256][4] = {};
    float ps_constants[224][4] = {};
};

// Builds the vertex program (VERTEX) and the pixel program (PIXEL) for
// STATE, its vertices laid out as DECLARATION and TEXTURES bound.  False,
// with WHY, for state the generator does not build.
bool d3d9_fixed_function(const DeviceState9 &state, std::span<const D3DVERTEXELEMENT9> declaration,
                         const D3D9BoundTexture *textures, bool vertex, bool pixel,
                         D3D9FixedPrograms *out, std::string *why);

} // namespace zuvo_d3d
