// Studio-range YUV and 8-bit RGB in integer arithmetic, one set of
// formulas for every video format the Direct3D layer and the adapter's
// renderer convert: BT.601 for the packed formats (YUY2, UYVY) and BT.709
// for the planar ones (NV12, YV12). Every shift and division that can
// meet a negative value rounds toward minus infinity; results are clamped
// to 0..255.
#pragma once

#include <stdint.h>

namespace zuvo_d3d
{

enum class YuvMatrix : uint8_t {
    bt601,
    bt709,
};

// One pixel from its luma and the chroma it shares: B, G, R, then A = 255.
void yuv_to_bgra(YuvMatrix matrix, int y, int u, int v, uint8_t out[4]);

// The luma of one pixel.
uint8_t yuv_luma(YuvMatrix matrix, int r, int g, int b);

// The chroma shared by COUNT pixels (2 for a packed pair, 4 for a planar
// 2 x 2 block) from the sums of their components.
void yuv_chroma(YuvMatrix matrix, int sum_r, int sum_g, int sum_b, int count, uint8_t *u,
                uint8_t *v);

} // namespace zuvo_d3d
