// Small edits of the SPIR-V modules the shader compiler gives, for what
// Direct3D 9 draws need and the compiler (made for Direct3D 10 and later)
// never writes: a point size, and the point sprite's coordinates.
#pragma once

#include <stdint.h>

#include <vector>

namespace zuvo_d3d
{

// A vertex program's SPIR-V that also writes the PointSize built-in: the
// first component of the output at LOCATION, within [MIN, MAX] (a NaN
// gives MIN), when it returns. False, with the module unchanged, when it
// is not of the shape the compiler gives or already writes a point size.
bool spirv_point_size_from_output(std::vector<uint32_t> *spirv, uint32_t location, float min,
                                  float max);

// A pixel program's SPIR-V whose inputs at the LOCATIONS (a bit per
// location) read the point's coordinates instead, (u, v, 0, 1) from (0, 0)
// at the sprite's upper left to (1, 1) at its lower right, cut to each
// input's size. False, with the module unchanged, when an input is not of
// the shape the compiler gives (a float or a vector of floats read by
// loads and access chains).
bool spirv_point_coordinates(std::vector<uint32_t> *spirv, uint32_t locations);

} // namespace zuvo_d3d
