// The video converters between guest UYVY, YUY2, NV12, YV12 and
// R8G8B8A8 images and B, G, R, A pixels: the worked values exactly, every
// pixel of every format against a reference written here from the
// formulas (padded pitches, smallest and uneven sizes, the last row and
// column), the shapes that are refused, bytes outside the image left
// alone, and agreement with ffmpeg's own conversions within one step.
#include <gtest/gtest.h>

#include <glib.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "compat/d3d/yuv.h"
#include "hw/display/svga3d/svga3d.h"
#include "hw/display/vmware_vga_dxvk_runtime.h"
#include "test-util.h"

namespace
{

// ---- The reference, from the published integer formulas ----

int clamp255(int v)
{
    return v < 0 ? 0 : v > 255 ? 255 : v;
}

// Floors through the reals, unlike the code under test.
int floor_over(int a, int b)
{
    // Rounds towards minus infinity, where C++ integer division rounds towards zero: -1 over 256
    // gives -1 here and 0 with the / operator. An int is exact in a double, so nothing is lost on
    // the way in.
    return int(std::floor(double(a) / double(b)));
}

// Rounds towards zero, so -5 over 4 gives -1 where floor_over gives -2. The chroma reference needs
// both kinds, one after the other.
int trunc_over(int a, int b)
{
    return int(std::trunc(double(a) / double(b)));
}

// Picks the matrix and serves as the test for a packed layout: the two packed formats use BT.601,
// and the planar ones fall to the other branch of the reference functions, BT.709.
bool bt601(uint32_t format)
{
    return format == SVGA3D_UYVY || format == SVGA3D_YUY2;
}

// The packed matrix is scaled by 256 and the planar one by 1000; c carries half the divisor, so
// the floor rounds to nearest. Packed example, Y 82, U 90, V 240: d is -38, e is 112 and c is
// 19796. Blue is 188 / 256, so 0; green is 300 / 256, so 1; red is 65604 / 256, so 256, clamped to
// 255.
void ref_to_bgra(bool packed, int y, int u, int v, uint8_t out[4])
{
    int d = u - 128, e = v - 128;
    if (packed) {
        int c = 298 * (y - 16) + 128;
        out[0] = uint8_t(clamp255(floor_over(c + 516 * d, 256)));
        out[1] = uint8_t(clamp255(floor_over(c - 100 * d - 208 * e, 256)));
        out[2] = uint8_t(clamp255(floor_over(c + 409 * e, 256)));
    } else {
        // Luma 16 gives 500 / 1000, so 0, and luma 235 gives 255416 / 1000, so 255: with neutral
        // chroma the studio range maps onto the full one.
        int c = 1164 * (y - 16) + 500;
        out[0] = uint8_t(clamp255(floor_over(c + 2112 * d, 1000)));
        out[1] = uint8_t(clamp255(floor_over(c - 213 * d - 533 * e, 1000)));
        out[2] = uint8_t(clamp255(floor_over(c + 1793 * e, 1000)));
    }
    out[3] = 255;
}

// The 128 rounds to nearest before the offset of 16 is added. For pure red, packed gives 16958 /
// 256 = 66, so 82; planar gives 12113 / 256 = 47, so 63.
int ref_luma(bool packed, int r, int g, int b)
{
    int s = packed ? 66 * r + 129 * g + 25 * b : 47 * r + 157 * g + 16 * b;
    return clamp255(floor_over(s + 128, 256) + 16);
}

// r, g and b are sums over the n pixels that share the sample, not averages. The division by n
// truncates and the one by 256 floors, and this order decides the last bit. Two red pixels,
// packed: r is 510, the U sum is -19380 + 256 = -19124, halved to -9562, floored over 256 to -38,
// so U is 90.
void ref_chroma(bool packed, int r, int g, int b, int n, int *u, int *v)
{
    int qu = packed ? trunc_over(112 * b - 74 * g - 38 * r + 128 * n, n)
                    : trunc_over(112 * b - 87 * g - 26 * r + 128 * n, n);
    int qv = packed ? trunc_over(112 * r - 94 * g - 18 * b + 128 * n, n)
                    : trunc_over(112 * r - 102 * g - 10 * b + 128 * n, n);
    *u = clamp255(floor_over(qu, 256) + 128);
    *v = clamp255(floor_over(qv, 256) + 128);
}

// Where the samples of pixel (x, y) sit in a guest image.
struct Where {
    // Byte offsets from the start of the image data, not from a plane or a row.
    size_t y, u, v;
};

Where where(uint32_t format, uint32_t pitch, uint32_t height, uint32_t x, uint32_t y)
{
    // In the packed formats two neighbouring pixels share a group of four bytes, so x / 2 selects
    // the group.
    size_t row = size_t(y) * pitch, pair = row + (x / 2) * 4;
    size_t plane = size_t(height) * pitch;
    switch (format) {
    case SVGA3D_UYVY:
        // Bytes run U, Y, V, Y. Pixel (3, 0) is in the group at offset 4, so its Y is at 7, U at 4
        // and V at 6.
        return {pair + (x % 2 ? 3 : 1), pair, pair + 2};
    case SVGA3D_YUY2:
        // Bytes run Y, U, Y, V, so the luma bytes are at the even offsets of the group.
        return {pair + (x % 2 ? 2 : 0), pair + 1, pair + 3};
    case SVGA3D_NV12:
        // One chroma row serves two luma rows and has the same pitch, with U and V side by side.
        // In a 4 x 2 image of pitch 4, pixel (3, 1) has Y at 7, U at 10 and V at 11.
        return {row + x, plane + (y / 2) * pitch + (x / 2) * 2,
                plane + (y / 2) * pitch + (x / 2) * 2 + 1};
    default: // YV12
        // Two chroma planes of half the pitch, V before U, each a quarter of the luma plane. In a
        // 4 x 2 image of pitch 4, pixel (3, 1) has Y at 7, V at 9 and U at 11. The halves and
        // quarters are exact only for an even pitch and height.
        return {row + x, plane + plane / 4 + (y / 2) * (pitch / 2) + x / 2,
                plane + (y / 2) * (pitch / 2) + x / 2};
    }
}

// A guest image with its own storage, GUARD bytes past what it needs.
struct Image {
    Image(uint32_t format, uint32_t w, uint32_t h, uint32_t pitch, size_t guard = 16)
    {
        size_t needed = size_t(vmsvga3d_video_bytes_needed(format, w, h, pitch));
        // When the size helper gives 0, the storage is taken as plain rows of pitch bytes.
        if (needed == 0) {
            needed = size_t(h) * pitch;
        }
        // The filler is a known value, so a test can later tell which bytes a converter wrote.
        bytes.assign(needed + guard, 0xA5);
        image.size = {w, h, 1};
        image.pitch = pitch;
        image.plane_size = h * pitch;
        // The guard bytes are left out, so the converter is told only of the bytes the image
        // needs.
        image.data_size = uint32_t(needed);
        // Points into this object's own vector. A copied Image would still point at the storage of
        // the first, and growing bytes could leave the pointer dangling.
        image.data = bytes.data();
    }
    std::vector<uint8_t> bytes;
    VMSVGA3DSurfaceImage image;
};

std::vector<uint8_t> to_bgra(uint32_t format, const VMSVGA3DSurfaceImage &image)
{
    // The output has no row padding: each row takes width * 4 bytes, whatever the pitch of the
    // guest image.
    std::vector<uint8_t> out(size_t(image.size.width) * image.size.height * 4);
    EXPECT_TRUE(vmsvga3d_video_to_bgra(format, &image, out.data(), out.size()));
    return out;
}

// R8G8B8A8 is left out because it has no shared chroma for where() to locate; it has a test of its
// own.
constexpr uint32_t kVideo[] = {SVGA3D_UYVY, SVGA3D_YUY2, SVGA3D_NV12, SVGA3D_YV12};

// ---- Worked values ----

TEST(VmvgaDxvkYuv, WorkedValuesAreExact)
{
    // Upload: a YUY2 pair of black and white, then a saturated red.
    Image pair(SVGA3D_YUY2, 2, 1, 4);
    // Y, U, Y, V: luma 16 and 235 are the ends of the studio range, and chroma 128 is neutral.
    const uint8_t black_white[4] = {16, 128, 235, 128};
    memcpy(pair.bytes.data(), black_white, 4);
    std::vector<uint8_t> got = to_bgra(SVGA3D_YUY2, pair.image);
    EXPECT_EQ(got, (std::vector<uint8_t>{0, 0, 0, 255, 255, 255, 255, 255}));
    const uint8_t red[4] = {82, 90, 82, 240};
    memcpy(pair.bytes.data(), red, 4);
    got = to_bgra(SVGA3D_YUY2, pair.image);
    EXPECT_EQ(got, (std::vector<uint8_t>{0, 1, 255, 255, 0, 1, 255, 255}));

    // Readback: pure red in both pixels of a pair; U floors to 90 (91 if
    // the quotient were truncated).
    const std::vector<uint8_t> red_bgra = {0, 0, 255, 255, 0, 0, 255, 255,
                                           0, 0, 255, 255, 0, 0, 255, 255};
    // Only the first two pixels, 8 bytes, are read here; the NV12 block below takes all 16.
    ASSERT_TRUE(vmsvga3d_video_from_bgra(SVGA3D_YUY2, red_bgra.data(), 8, &pair.image));
    EXPECT_EQ(std::vector<uint8_t>(pair.bytes.begin(), pair.bytes.begin() + 4),
              (std::vector<uint8_t>{82, 90, 82, 240}));
    // A red NV12 2 x 2 block.
    Image block(SVGA3D_NV12, 2, 2, 2);
    ASSERT_TRUE(vmsvga3d_video_from_bgra(SVGA3D_NV12, red_bgra.data(), 16, &block.image));
    // Four luma bytes, then one U and V pair for the whole block. The same red gave 82 and 90 in
    // YUY2, because the planar formats use the other matrix.
    EXPECT_EQ(std::vector<uint8_t>(block.bytes.begin(), block.bytes.begin() + 6),
              (std::vector<uint8_t>{63, 63, 63, 63, 102, 240}));

    // The shared pixel routines give the same values.
    uint8_t px[4];
    zuvo_d3d::yuv_to_bgra(zuvo_d3d::YuvMatrix::bt601, 82, 90, 240, px);
    EXPECT_EQ(std::vector<uint8_t>(px, px + 4), (std::vector<uint8_t>{0, 1, 255, 255}));
    uint8_t u = 0, v = 0;
    // Takes the channel sums with their pixel count: 1020 is four pixels of red 255. U is (-26520
    // + 512) / 4 = -6502, floored over 256 to -26, so 102.
    zuvo_d3d::yuv_chroma(zuvo_d3d::YuvMatrix::bt709, 1020, 0, 0, 4, &u, &v);
    EXPECT_EQ(u, 102);
    EXPECT_EQ(v, 240);
}

// ---- Every pixel against the reference ----

struct Shape {
    // pitch_extra is added to the smallest pitch of the format, so the same shape serves each
    // format.
    uint32_t w, h, pitch_extra;
};

// Smallest, uneven-in-blocks and padded shapes (planar pitches stay even).
const Shape kShapes[] = {{2, 2, 0}, {6, 4, 2}, {18, 10, 6}, {34, 2, 0}, {2, 14, 4}};

uint32_t min_pitch(uint32_t format, uint32_t w)
{
    // Bytes per pixel in the first plane: 4 for RGBA, 2 for packed video and 1 for planar luma.
    return format == SVGA3D_R8G8B8A8_UNORM ? w * 4 : bt601(format) ? w * 2 : w;
}

TEST(VmvgaDxvkYuv, UploadMatchesTheFormulasAtEveryPixel)
{
    for (uint32_t format : kVideo) {
        for (const Shape &shape : kShapes) {
            // Shape {6, 4, 2} gives a pitch of 14 for YUY2 and 8 for NV12. The extra has to be
            // even, or the planar formats would be refused.
            uint32_t pitch = min_pitch(format, shape.w) + shape.pitch_extra;
            Image in(format, shape.w, shape.h, pitch);
            // Stops at data_size, so the guard bytes keep their filler.
            for (size_t i = 0; i < in.image.data_size; i++) {
                in.bytes[i] = uint8_t(i * 89 + 7 + i / 5); // full-range samples, clamps included
            }
            std::vector<uint8_t> got = to_bgra(format, in.image);
            for (uint32_t y = 0; y < shape.h; y++) {
                for (uint32_t x = 0; x < shape.w; x++) {
                    Where at = where(format, pitch, shape.h, x, y);
                    uint8_t want[4];
                    ref_to_bgra(bt601(format), in.bytes[at.y], in.bytes[at.u], in.bytes[at.v],
                                want);
                    // The result is indexed by the width and not by the guest pitch, since its
                    // rows are tight.
                    const uint8_t *p = &got[(size_t(y) * shape.w + x) * 4];
                    ASSERT_EQ(std::vector<uint8_t>(p, p + 4), std::vector<uint8_t>(want, want + 4))
                        << "format " << format << " " << shape.w << "x" << shape.h << " at " << x
                        << "," << y;
                }
            }
        }
    }
}

TEST(VmvgaDxvkYuv, ReadbackMatchesTheFormulasAndStaysInside)
{
    for (uint32_t format : kVideo) {
        for (const Shape &shape : kShapes) {
            uint32_t pitch = min_pitch(format, shape.w) + shape.pitch_extra;
            Image out(format, shape.w, shape.h, pitch);
            std::vector<uint8_t> bgra(size_t(shape.w) * shape.h * 4);
            for (size_t i = 0; i < bgra.size(); i++) {
                bgra[i] = uint8_t(i * 37 + (i >> 3) * 11);
            }
            ASSERT_TRUE(vmsvga3d_video_from_bgra(format, bgra.data(), bgra.size(), &out.image));
            // Marks the bytes that belong to some pixel; what remains unmarked is row padding and
            // guard.
            std::vector<bool> written(out.bytes.size(), false);
            auto pix = [&](uint32_t x, uint32_t y) { return &bgra[(size_t(y) * shape.w + x) * 4]; };
            // The packed formats share chroma between two pixels of one row, the planar ones over
            // a 2 x 2 block.
            uint32_t block_rows = bt601(format) ? 1 : 2;
            for (uint32_t y = 0; y < shape.h; y++) {
                for (uint32_t x = 0; x < shape.w; x++) {
                    Where at = where(format, pitch, shape.h, x, y);
                    const uint8_t *p = pix(x, y);
                    // Pixels are stored B, G, R, A while the reference takes r, g, b, hence the
                    // reversed indexes.
                    ASSERT_EQ(out.bytes[at.y], ref_luma(bt601(format), p[2], p[1], p[0]))
                        << "luma, format " << format << " at " << x << "," << y;
                    written[at.y] = written[at.u] = written[at.v] = true;
                    int r = 0, g = 0, b = 0;
                    // First pixel of the chroma block that holds (x, y): (5, 3) leads to (4, 2) in
                    // a planar format and to (4, 3) in a packed one. The shapes have even sizes,
                    // so the block never leaves the picture.
                    uint32_t x0 = x & ~1u, y0 = y - y % block_rows;
                    for (uint32_t dy = 0; dy < block_rows; dy++) {
                        for (uint32_t dx = 0; dx < 2; dx++) {
                            const uint8_t *q = pix(x0 + dx, y0 + dy);
                            b += q[0];
                            g += q[1];
                            r += q[2];
                        }
                    }
                    int u, v;
                    // The pixel count is 2 for packed and 4 for planar, matching the sums just
                    // built.
                    ref_chroma(bt601(format), r, g, b, int(2 * block_rows), &u, &v);
                    ASSERT_EQ(out.bytes[at.u], u) << "U, format " << format << " at " << x;
                    ASSERT_EQ(out.bytes[at.v], v) << "V, format " << format << " at " << x;
                }
            }
            // Row padding and the bytes past the image keep their filler.
            for (size_t i = 0; i < out.bytes.size(); i++) {
                if (!written[i]) {
                    ASSERT_EQ(out.bytes[i], 0xA5) << "format " << format << " byte " << i;
                }
            }
        }
    }
}

TEST(VmvgaDxvkYuv, R8G8B8A8SwapsRedAndBlueBothWays)
{
    // Three pixels take 12 of the 16 bytes of a row, which leaves 4 bytes of padding. The odd
    // width is fine here, as no pixels share samples.
    Image img(SVGA3D_R8G8B8A8_UNORM, 3, 2, 16);
    for (size_t i = 0; i < 32; i++) {
        img.bytes[i] = uint8_t(i + 1);
    }
    std::vector<uint8_t> got = to_bgra(SVGA3D_R8G8B8A8_UNORM, img.image);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 8),
              (std::vector<uint8_t>{3, 2, 1, 4, 7, 6, 5, 8}));
    // Offset 12 is row 1 of the tight output. It comes from guest bytes 16 to 19, which hold 17,
    // 18, 19 and 20.
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + 12, got.begin() + 16),
              (std::vector<uint8_t>{19, 18, 17, 20})); // row 1 starts at the pitch
    std::vector<uint8_t> before = img.bytes;
    // Both rows are zeroed, padding included, so the checks below can tell restored pixels from
    // padding that was written.
    std::fill(img.bytes.begin(), img.bytes.begin() + 32, 0);
    ASSERT_TRUE(
        vmsvga3d_video_from_bgra(SVGA3D_R8G8B8A8_UNORM, got.data(), got.size(), &img.image));
    for (uint32_t y = 0; y < 2; y++) {
        for (uint32_t i = 0; i < 12; i++) {
            EXPECT_EQ(img.bytes[y * 16 + i], before[y * 16 + i]);
        }
        for (uint32_t i = 12; i < 16; i++) {
            EXPECT_EQ(img.bytes[y * 16 + i], 0) << "padding written";
        }
    }
}

// ---- Refused shapes ----

TEST(VmvgaDxvkYuv, ShapesTheFormatCannotHoldAreRefused)
{
    struct Case {
        const char *name;
        uint32_t format, w, h, pitch;
        // Added to the computed size: YUY2 at 4 x 2 with pitch 8 needs 16 bytes, and -1 declares
        // 15.
        int32_t size_delta; // against the bytes a valid shape would need
    };
    const Case cases[] = {
        {"odd YUY2 width", SVGA3D_YUY2, 5, 2, 12, 0},
        {"odd UYVY width", SVGA3D_UYVY, 3, 2, 8, 0},
        {"short packed pitch", SVGA3D_YUY2, 4, 2, 7, 0},
        {"packed image one byte short", SVGA3D_YUY2, 4, 2, 8, -1},
        {"odd NV12 height", SVGA3D_NV12, 4, 3, 4, 0},
        {"odd NV12 width", SVGA3D_NV12, 5, 2, 6, 0},
        {"odd NV12 pitch", SVGA3D_NV12, 4, 2, 5, 0},
        {"NV12 pitch below width", SVGA3D_NV12, 4, 2, 2, 0},
        {"odd YV12 height", SVGA3D_YV12, 4, 5, 4, 0},
        {"planar image one byte short", SVGA3D_YV12, 4, 2, 4, -1},
        {"short RGBA pitch", SVGA3D_R8G8B8A8_UNORM, 4, 2, 15, 0},
        {"zero width", SVGA3D_YUY2, 0, 2, 8, 0},
        {"zero height", SVGA3D_NV12, 4, 0, 4, 0},
        {"zero pitch", SVGA3D_YUY2, 4, 2, 0, 0},
        {"plane reaches 4 GiB", SVGA3D_YUY2, 2, 65536, 65536, 0},
        {"not a video format", SVGA3D_X8R8G8B8, 4, 2, 16, 0},
    };
    for (const Case &c : cases) {
        uint64_t plane = uint64_t(c.h) * c.pitch;
        uint64_t valid =
            bt601(c.format) || c.format == SVGA3D_R8G8B8A8_UNORM ? plane : plane + plane / 2;
        // Planar video adds half a plane of chroma to the luma plane; the packed formats and RGBA
        // are one plane.
        VMSVGA3DSurfaceImage image = {};
        image.size = {c.w, c.h, 1};
        image.pitch = c.pitch;
        // Worked out in 64 bits and capped, because 65536 rows of 65536 bytes are exactly 2^32 and
        // would become 0 in the 32-bit field.
        image.data_size = uint32_t(std::min<uint64_t>(valid + c.size_delta, 0xFFFFFFFFu));
        std::vector<uint8_t> small(64, 0x5A);
        image.data = small.data(); // never touched: every case is refused first
        std::vector<uint8_t> bgra(64);
        EXPECT_FALSE(vmsvga3d_video_layout_valid(c.format, &image)) << c.name;
        EXPECT_FALSE(vmsvga3d_video_to_bgra(c.format, &image, bgra.data(), bgra.size())) << c.name;
        EXPECT_FALSE(vmsvga3d_video_from_bgra(c.format, bgra.data(), bgra.size(), &image))
            << c.name;
        // Shows that from_bgra refused before writing even one byte of the image.
        EXPECT_EQ(small, std::vector<uint8_t>(64, 0x5A)) << c.name;
    }
    // A pixel buffer smaller than the picture, and an image of two slices.
    Image ok(SVGA3D_YUY2, 4, 2, 8);
    std::vector<uint8_t> bgra(4 * 2 * 4);
    // The 4 x 2 picture needs 32 bytes of pixels, so 31 must be refused in both directions
    // although the image itself is valid.
    EXPECT_FALSE(vmsvga3d_video_to_bgra(SVGA3D_YUY2, &ok.image, bgra.data(), bgra.size() - 1));
    EXPECT_FALSE(vmsvga3d_video_from_bgra(SVGA3D_YUY2, bgra.data(), bgra.size() - 1, &ok.image));
    ok.image.size.depth = 2;
    EXPECT_FALSE(vmsvga3d_video_to_bgra(SVGA3D_YUY2, &ok.image, bgra.data(), bgra.size()));
}

// ---- Against ffmpeg ----

std::vector<uint8_t> read_file(const std::string &path)
{
    // A file that cannot be opened gives an empty vector, which the size checks of the caller then
    // report.
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
    // The stream closes when the function returns, so the data is on file before ffmpeg is
    // started.
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

// One ffmpeg conversion of a 16 x 16 raw picture; "" when it ran.
std::string ffmpeg(const std::string &in_format, const std::string &in, const std::string &filter,
                   const std::string &out_format, const std::string &out)
{
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-loglevel", "error",    "-y",
                                     "-f",     "rawvideo", "-pix_fmt",  in_format,  "-s",
                                     "16x16",  "-i",       in,          "-vf",      filter,
                                     "-f",     "rawvideo", "-pix_fmt",  out_format, out};
    std::vector<char *> argv;
    for (auto &a : args) {
        // These pointers lead into the strings of args, which must not change until the spawn has
        // returned.
        argv.push_back(a.data());
    }
    // The argument vector has to end in a null pointer.
    argv.push_back(nullptr);
    gchar *err = nullptr;
    gint status = 0;
    GError *error = nullptr;
    // Waits for the process to end. A false result means it could not be started at all; a failed
    // conversion is seen only in the exit status checked at the end.
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                      &err, &status, &error)) {
        std::string why = error->message;
        g_error_free(error);
        return "ffmpeg not runnable (scripts/install-deps installs it): " + why;
    }
    std::string text = err ? err : "";
    g_free(err);
    return g_spawn_check_wait_status(status, nullptr) ? "" : "ffmpeg failed: " + text;
}

struct FfmpegFormat {
    uint32_t format;
    const char *pix_fmt;
    const char *matrix;
};

// ffmpeg's yuv420p keeps U before V; YV12 keeps V first.
std::vector<uint8_t> swap_planes(const std::vector<uint8_t> &in)
{
    // Sized for a 16 x 16 picture: 256 bytes of luma and two chroma planes of 64. The swap undoes
    // itself, so it serves both directions.
    std::vector<uint8_t> out = in;
    const size_t luma = 256, chroma = 64;
    std::copy(in.begin() + luma, in.begin() + luma + chroma, out.begin() + luma + chroma);
    std::copy(in.begin() + luma + chroma, in.begin() + luma + 2 * chroma, out.begin() + luma);
    return out;
}

TEST(VmvgaDxvkYuv, AgreesWithFfmpegWithinOneStep)
{
    const FfmpegFormat formats[] = {{SVGA3D_YUY2, "yuyv422", "bt601"},
                                    {SVGA3D_UYVY, "uyvy422", "bt601"},
                                    {SVGA3D_NV12, "nv12", "bt709"},
                                    {SVGA3D_YV12, "yuv420p", "bt709"}};
    const std::string dir = zuvo_test_tmpdir();
    for (const FfmpegFormat &f : formats) {
        SCOPED_TRACE(f.pix_fmt);
        // The smallest pitch for 16 pixels, since ffmpeg's raw pictures have no row padding.
        uint32_t pitch = bt601(f.format) ? 32 : 16;
        // To pixels: luma and chroma gradients that stay inside studio range.
        Image in(f.format, 16, 16, pitch, 0);
        for (uint32_t y = 0; y < 16; y++) {
            for (uint32_t x = 0; x < 16; x++) {
                Where at = where(f.format, pitch, 16, x, y);
                // Luma runs from 16 to 235. U and V depend only on x / 2 and y / 2, so in the
                // planar formats all four pixels of a block write the same chroma value.
                in.bytes[at.y] = uint8_t(16 + (x * 13 + y * 3) % 220);
                in.bytes[at.u] = uint8_t(40 + (y / 2) * 20 + x / 2);
                in.bytes[at.v] = uint8_t(220 - (y / 2) * 10 - (x / 2) * 3);
            }
        }
        std::vector<uint8_t> ours = to_bgra(f.format, in.image);
        std::vector<uint8_t> raw = f.format == SVGA3D_YV12 ? swap_planes(in.bytes) : in.bytes;
        write_file(dir + "/in.yuv", raw);
        // The neighbor flag makes ffmpeg repeat a chroma sample over its pixels, as the converter
        // does, instead of interpolating between samples.
        std::string failure = ffmpeg(f.pix_fmt, dir + "/in.yuv",
                                     std::string("scale=in_color_matrix=") + f.matrix +
                                         ":flags=neighbor+full_chroma_int+accurate_rnd",
                                     "bgra", dir + "/out.bgra");
        ASSERT_EQ(failure, "");
        std::vector<uint8_t> theirs = read_file(dir + "/out.bgra");
        // Checked before the loop, which indexes both vectors by the length of ours.
        ASSERT_EQ(theirs.size(), ours.size());
        int worst = 0;
        for (size_t i = 0; i < ours.size(); i++) {
            // Subtracted as int, since the difference of two bytes can be negative.
            worst = std::max(worst, std::abs(int(ours[i]) - int(theirs[i])));
        }
        EXPECT_LE(worst, 1) << "to pixels";

        // From pixels: a colour gradient over the whole range.
        std::vector<uint8_t> bgra(16 * 16 * 4);
        for (uint32_t y = 0; y < 16; y++) {
            for (uint32_t x = 0; x < 16; x++) {
                uint8_t *p = &bgra[(y * 16 + x) * 4];
                // Blue passes 255 near the far corner and wraps: x and y both 15 give 285, stored
                // as 29. That puts a sharp edge into the gradient.
                p[0] = uint8_t(x * 16 + y * 3);
                p[1] = uint8_t(y * 16 + 7);
                p[2] = uint8_t(255 - x * 12 - y * 2);
                p[3] = 255;
            }
        }
        Image out(f.format, 16, 16, pitch, 0);
        ASSERT_TRUE(vmsvga3d_video_from_bgra(f.format, bgra.data(), bgra.size(), &out.image));
        write_file(dir + "/in.bgra", bgra);
        // The area flag makes ffmpeg average the pixels of a chroma block, to match the sums the
        // converter forms.
        failure =
            ffmpeg("bgra", dir + "/in.bgra",
                   std::string("scale=out_color_matrix=") + f.matrix + ":flags=area+accurate_rnd",
                   f.pix_fmt, dir + "/out.yuv");
        ASSERT_EQ(failure, "");
        theirs = read_file(dir + "/out.yuv");
        // Brings ffmpeg's U-first planes into YV12 order, so that the bytes can be compared by
        // position.
        if (f.format == SVGA3D_YV12) {
            theirs = swap_planes(theirs);
        }
        // The sizes can be equal only because the image was made with a guard of 0.
        ASSERT_EQ(theirs.size(), out.bytes.size());
        worst = 0;
        for (size_t i = 0; i < theirs.size(); i++) {
            worst = std::max(worst, std::abs(int(out.bytes[i]) - int(theirs[i])));
        }
        EXPECT_LE(worst, 1) << "from pixels";
    }
}

} // namespace
