// GLSL twins of Direct3D 9 programs on plain OpenGL (Mesa's llvmpipe,
// through the reference context of gl-reference.h): a fragment shader
// drawn over a small float target by a covering triangle, its uniforms
// and a 4x4 texture given, the centre pixel read back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gl_twin
{

// A uniform of the twin: COUNT vec4 (floats) or ivec4 (ints), or an
// array of bools (ints, non-zero true, one per element).
struct Uniform {
    enum Kind { vec4, ivec4, boolean } kind;
    const char *name;
    const void *values;
    int count;
};

// Whether the reference has what the twins need; WHY when not.
bool ready(std::string *why);

// Draws FRAGMENT (a whole GLSL 1.30 fragment shader writing gl_FragColor)
// over a W x H RGBA32F target cleared to CLEAR, with UNIFORMS set and, as
// the sampler uniform "s", TEXELS (16 words of B, G, R, A bytes: a 4x4
// texture, nearest, clamped to its edges); the pixel at (W / 2, H / 2)
// (rows from the bottom) in OUT.  False with WHY when the twin does not
// compile or link.
bool draw(const std::string &fragment, const std::vector<Uniform> &uniforms,
          const uint32_t texels[16], const float clear[4], uint32_t w, uint32_t h, float out[4],
          std::string *why);

} // namespace gl_twin
