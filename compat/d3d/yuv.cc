// Integer studio-range YUV conversions (see yuv.h).
#include "compat/d3d/yuv.h"

namespace zuvo_d3d
{
namespace
{

// Division rounding toward minus infinity (the divisor is positive).
int floor_div(int value, int divisor)
{
    int q = value / divisor;
    // C++ division truncates toward zero, so a negative value with a remainder takes one off: -300
    // / 256 gives -1 and becomes -2, while -512 divides evenly and stays -2.
    return (value % divisor != 0 && value < 0) ? q - 1 : q;
}

uint8_t clamp_byte(int value)
{
    return uint8_t(value < 0 ? 0 : value > 255 ? 255 : value);
}

} // namespace

void yuv_to_bgra(YuvMatrix matrix, int y, int u, int v, uint8_t out[4])
{
    int d = u - 128, e = v - 128;
    if (matrix == YuvMatrix::bt601) {
        // Fixed point in 256ths, the 128 being the rounding half. With neutral chroma, y = 16
        // gives 0 and y = 235 gives 65390 / 256, floored to 255.
        int c = 298 * (y - 16) + 128;
        out[0] = clamp_byte(floor_div(c + 516 * d, 256));
        out[1] = clamp_byte(floor_div(c - 100 * d - 208 * e, 256));
        out[2] = clamp_byte(floor_div(c + 409 * e, 256));
    } else {
        int c = 1164 * (y - 16) + 500;
        out[0] = clamp_byte(floor_div(c + 2112 * d, 1000));
        out[1] = clamp_byte(floor_div(c - 213 * d - 533 * e, 1000));
        out[2] = clamp_byte(floor_div(c + 1793 * e, 1000));
    }
    out[3] = 255;
}

uint8_t yuv_luma(YuvMatrix matrix, int r, int g, int b)
{
    // Both weight sets add up to 220, so white gives (56100 + 128) / 256 = 219, plus 16 = 235.
    int sum = matrix == YuvMatrix::bt601 ? 66 * r + 129 * g + 25 * b : 47 * r + 157 * g + 16 * b;
    return clamp_byte(floor_div(sum + 128, 256) + 16);
}

void yuv_chroma(YuvMatrix matrix, int sum_r, int sum_g, int sum_b, int count, uint8_t *u,
                uint8_t *v)
{
    int qu, qv;
    // The quotients by COUNT truncate toward zero; the scale by 256 floors.
    if (matrix == YuvMatrix::bt601) {
        // COUNT must not be 0. Two blue pixels have sum_b = 510, so qu = 57376 / 2 = 28688, which
        // ends as 112 + 128 = 240.
        qu = (112 * sum_b - 74 * sum_g - 38 * sum_r + 128 * count) / count;
        qv = (112 * sum_r - 94 * sum_g - 18 * sum_b + 128 * count) / count;
    } else {
        qu = (112 * sum_b - 87 * sum_g - 26 * sum_r + 128 * count) / count;
        qv = (112 * sum_r - 102 * sum_g - 10 * sum_b + 128 * count) / count;
    }
    *u = clamp_byte(floor_div(qu, 256) + 128);
    *v = clamp_byte(floor_div(qv, 256) + 128);
}

} // namespace zuvo_d3d
