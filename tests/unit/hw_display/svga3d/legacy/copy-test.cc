// Legacy SURFACE_COPY, SURFACE_STRETCHBLT and INTRA_SURFACE_COPY: the CPU
// box copy (clipping, block alignment, bytes as they are, overlapping
// self-copies), the point stretch against pixman's nearest-neighbour
// scaling, the payload shapes, the order of shadow refreshes and uploads
// (call log) and surfaces held by Direct3D 11.
#include "fixture.h"

#include <pixman.h>

namespace
{
// The helpers work on the first image of a surface only. Each test defines surfaces, fills them,
// sends a raw command through the fixture and compares the CPU bytes or the recorded renderer
// calls afterwards.
class VmvgaLegacyCopyTest : public VmvgaLegacyTest
{
  protected:
    // Numbers every byte of SID's first image from SEED on.
    void pattern(uint32_t sid, uint8_t seed)
    {
        VMSVGA3DSurfaceImage &img = surface(sid)->mips[0];
        for (uint32_t i = 0; i < img.data_size; i++) {
            // The cast wraps at 256. An 8x8 image of 4-byte texels is 256 bytes long, so each byte
            // value occurs once in it and a texel copied from the wrong place cannot compare
            // equal.
            img.data[i] = (uint8_t)(seed + i);
        }
    }
    std::vector<uint8_t> bytes(uint32_t sid)
    {
        VMSVGA3DSurfaceImage &img = surface(sid)->mips[0];
        // The bytes are returned by value, so a result taken before a command still holds the old
        // contents after it.
        return std::vector<uint8_t>(img.data, img.data + img.data_size);
    }
    std::string copy(uint32_t src, uint32_t dst, const std::vector<SVGA3dCopyBox> &boxes,
                     int64_t size = -1)
    {
        // Six words name the two images as surface, face and mip, then nine words follow per box.
        // One box makes 24 + 36 = 60 bytes. A caller can pass another size to send a length that
        // does not fit this shape.
        std::vector<uint32_t> p = {src, 0, 0, dst, 0, 0};
        for (const SVGA3dCopyBox &b : boxes) {
            p.insert(p.end(), {b.x, b.y, b.z, b.w, b.h, b.d, b.srcx, b.srcy, b.srcz});
        }
        return send(SVGA_3D_CMD_SURFACE_COPY, p, size);
    }
    std::string stretch(uint32_t src, uint32_t dst, SVGA3dBox sb, SVGA3dBox db, uint32_t mode)
    {
        // Nineteen words, 76 bytes: both images, the source box, the destination box and the mode.
        // The field order is the one the command is read in, so it must not change.
        return send(SVGA_3D_CMD_SURFACE_STRETCHBLT,
                    {src, 0, 0, dst, 0, 0, sb.x, sb.y, sb.z, sb.w, sb.h, sb.d, db.x, db.y, db.z,
                     db.w, db.h, db.d, mode});
    }
};

// Copies BOX of WxH 4-byte images by hand, as the reference.
std::vector<uint8_t> reference_copy(std::vector<uint8_t> dst, const std::vector<uint8_t> &src,
                                    uint32_t w, uint32_t h, SVGA3dCopyBox b)
{
    // A loop ends at the box size or at the edge of either image, whichever comes first. For the
    // box {6, 1, 0, 100, 100, 5, 1, 5, 0} on 8x8 images, x stops at 2 (6 + 2) and y at 3 (5 + 3),
    // so 2x3 texels are copied. Depth and z are ignored, and both images must have the same width
    // and height.
    for (uint32_t y = 0; y < b.h && b.y + y < h && b.srcy + y < h; y++) {
        for (uint32_t x = 0; x < b.w && b.x + x < w && b.srcx + x < w; x++) {
            memcpy(&dst[((b.y + y) * w + b.x + x) * 4], &src[((b.srcy + y) * w + b.srcx + x) * 4],
                   4);
        }
    }
    return dst;
}

TEST_F(VmvgaLegacyCopyTest, BoxesAreClippedAndCopiedBytewise)
{
    const struct {
        const char *what;
        uint32_t src_format, dst_format;
        SVGA3dCopyBox box;
        bool copies;
    } rows[] = {
        {"inside", SVGA3D_A8R8G8B8, SVGA3D_A8R8G8B8, {1, 2, 0, 3, 3, 1, 4, 0, 0}, true},
        {"A8R8G8B8 into X8R8G8B8 as it is",
         SVGA3D_A8R8G8B8,
         SVGA3D_X8R8G8B8,
         {0, 0, 0, 8, 8, 1, 0, 0, 0},
         true},
        {"larger than both: cut to the smaller rest",
         SVGA3D_A8R8G8B8,
         SVGA3D_A8R8G8B8,
         {6, 1, 0, 100, 100, 5, 1, 5, 0},
         true},
        {"starting outside copies nothing",
         SVGA3D_A8R8G8B8,
         SVGA3D_A8R8G8B8,
         {8, 0, 0, 2, 2, 1, 0, 0, 0},
         false},
        {"different block bytes refused",
         SVGA3D_A8R8G8B8,
         SVGA3D_R5G6B5,
         {0, 0, 0, 2, 2, 1, 0, 0, 0},
         false},
    };
    // Each row takes two fresh surface ids, so nothing an earlier row wrote can decide a later
    // one.
    uint32_t sid = 10;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        define(sid, r.src_format, 8, 8);
        define(sid + 1, r.dst_format, 8, 8);
        pattern(sid, 1);
        // Seeds 1 and 200 make the two images differ at every offset, so a copy onto the same
        // position shows as well.
        pattern(sid + 1, 200);
        std::vector<uint8_t> src = bytes(sid), before = bytes(sid + 1);
        copy(sid, sid + 1, {r.box});
        EXPECT_EQ(bytes(sid + 1), r.copies ? reference_copy(before, src, 8, 8, r.box) : before);
        sid += 2;
    }
}

TEST_F(VmvgaLegacyCopyTest, OverlappingSelfCopyIsAsFromASnapshot)
{
    define(1, SVGA3D_A8R8G8B8, 8, 8);
    define(2, SVGA3D_A8R8G8B8, 8, 8);
    pattern(1, 5);
    pattern(2, 5);
    // The first box moves texels down and right, the second up and left. A row loop running in one
    // fixed direction would read texels it had already overwritten for one of the two.
    for (SVGA3dCopyBox b :
         {SVGA3dCopyBox{1, 1, 0, 6, 6, 1, 0, 0, 0}, SVGA3dCopyBox{0, 0, 0, 6, 6, 1, 2, 1, 0}}) {
        // The same copy from an untouched twin is the reference.
        std::vector<uint8_t> expect = reference_copy(bytes(1), bytes(2), 8, 8, b);
        copy(1, 1, {b});
        EXPECT_EQ(bytes(1), expect);
        // Restores the image the copy changed. Surface 2 is never written, so both are equal again
        // when the next box starts.
        pattern(1, 5);
    }
}

TEST_F(VmvgaLegacyCopyTest, BlockCompressedBoxesMustBeAligned)
{
    define(1, SVGA3D_DXT1, 8, 8);
    define(2, SVGA3D_DXT1, 8, 8);
    pattern(1, 1);
    std::vector<uint8_t> before = bytes(2);
    // DXT1 stores blocks of 4x4 texels, and x = 2 starts inside one.
    copy(1, 2, {{2, 0, 0, 4, 4, 1, 0, 0, 0}});
    EXPECT_EQ(bytes(2), before);
    // The 8x8 image holds 2x2 blocks of 8 bytes, so a block row is 16 bytes and block (1,1) starts
    // at byte 24.
    copy(1, 2, {{4, 4, 0, 4, 4, 1, 0, 0, 0}});
    // Block (1,1) of the destination is block (0,0) of the source: 8 bytes.
    EXPECT_EQ(0, memcmp(surface(2)->mips[0].data + 16 + 8, surface(1)->mips[0].data, 8));
}

TEST_F(VmvgaLegacyCopyTest, PayloadShapesAndTheHostCopies)
{
    define(1, SVGA3D_A8R8G8B8, 4, 4);
    define(2, SVGA3D_A8R8G8B8, 4, 4);
    // No box: the shadows are still refreshed and the destination re-uploaded.
    RecordingRenderer::log.clear();
    copy(1, 2, {});
    // Only the destination is uploaded, since the source was not changed.
    EXPECT_EQ(RecordingRenderer::calls("sync_surface_from_cpu"),
              std::vector<std::string>{"sync_surface_from_cpu(2)"});
    EXPECT_EQ(RecordingRenderer::calls("d3d9_runtime_surface_info").size(), 4u)
        << "the plan's two descriptions and the two shadow refreshes";
    // 25 bytes is not 24 plus a multiple of 36.
    RecordingRenderer::log.clear();
    // The empty log shows that the length is checked before the renderer is called at all.
    copy(1, 2, {}, 25);
    EXPECT_TRUE(RecordingRenderer::log.empty()) << ::testing::PrintToString(RecordingRenderer::log);
    // A copy the device finishes leaves the CPU images alone.
    pattern(1, 9);
    // Surface 1 was just filled with a pattern, so a CPU copy running after the device's would
    // change these bytes and be noticed.
    std::vector<uint8_t> before = bytes(2);
    // Both surfaces are marked as held by Direct3D 9 so that the copy is offered to the device,
    // whose answer is scripted below.
    surface(1)->dxvk_surface->d3d9_resident = surface(2)->dxvk_surface->d3d9_resident = true;
    RecordingRenderer::script["d3d9_runtime_surface_copy"] = [](auto &) {
        return VMSVGA3D_D3D9_ACCEL_COMPLETE;
    };
    RecordingRenderer::log.clear();
    copy(1, 2, {{0, 0, 0, 4, 4, 1, 0, 0, 0}});
    EXPECT_EQ(RecordingRenderer::calls("d3d9_runtime_surface_copy"),
              std::vector<std::string>{"d3d9_runtime_surface_copy(1, 2, 1)"});
    EXPECT_TRUE(RecordingRenderer::calls("sync_surface_from_cpu").empty());
    EXPECT_EQ(bytes(2), before);
    // UNAVAILABLE falls back to the CPU.
    RecordingRenderer::script.clear();
    // The box is the same as before. Only the script is gone, so the change in behaviour comes
    // from the renderer's answer alone. The box covers the whole image, which is why both surfaces
    // must end up equal.
    copy(1, 2, {{0, 0, 0, 4, 4, 1, 0, 0, 0}});
    EXPECT_EQ(bytes(2), bytes(1));
}

TEST_F(VmvgaLegacyCopyTest, PointStretchMatchesNearestNeighbour)
{
    const struct {
        const char *what;
        SVGA3dBox src, dst;
    } rows[] = {
        {"2x2 onto 4x4 repeats texels", {0, 0, 0, 2, 2, 1}, {0, 0, 0, 4, 4, 1}},
        {"8x8 onto 3x5 drops texels", {0, 0, 0, 8, 8, 1}, {1, 1, 0, 3, 5, 1}},
        {"equal sizes is a box copy", {2, 2, 0, 4, 4, 1}, {0, 0, 0, 4, 4, 1}},
    };
    uint32_t sid = 10;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        define(sid, SVGA3D_A8R8G8B8, 8, 8);
        define(sid + 1, SVGA3D_A8R8G8B8, 8, 8);
        pattern(sid, 3);
        // The expectation starts from the destination's present bytes, so texels outside the
        // destination box must survive the stretch.
        std::vector<uint8_t> expect = bytes(sid + 1);
        // pixman's nearest filter samples destination texel centres; the
        // transform below shifts them by half a destination texel (plus a
        // few fixed-point units) so that texel d samples the source at
        // src + d * scale, whose floor is the device's rule.
        std::vector<uint32_t> ref(r.dst.w * r.dst.h);
        pixman_image_t *src_img = pixman_image_create_bits(
            PIXMAN_a8r8g8b8, 8, 8, (uint32_t *)surface(sid)->mips[0].data, 32);
        pixman_image_t *dst_img =
            pixman_image_create_bits(PIXMAN_a8r8g8b8, r.dst.w, r.dst.h, ref.data(), r.dst.w * 4);
        // Source texels per destination texel: 2 / 4 gives 0.5, 8 / 3 gives about 2.67.
        double sx = (double)r.src.w / r.dst.w, sy = (double)r.src.h / r.dst.h;
        // With 2x2 onto 4x4 the scale is 0.5 and the shift -0.25. Destination texel 1 has its
        // centre at 1.5 and samples 0.75 - 0.25 = 0.5, which is source texel 0; texel 2 samples
        // 1.25 - 0.25 = 1.0, which is texel 1. The extra 8 units keep such exact results from
        // falling to the texel before.
        pixman_transform_t t = {
            {{pixman_double_to_fixed(sx), 0, pixman_double_to_fixed(r.src.x - 0.5 * sx) + 8},
             {0, pixman_double_to_fixed(sy), pixman_double_to_fixed(r.src.y - 0.5 * sy) + 8},
             {0, 0, pixman_fixed_1}}};
        pixman_image_set_transform(src_img, &t);
        pixman_image_set_filter(src_img, PIXMAN_FILTER_NEAREST, nullptr, 0);
        // The SRC operator replaces the destination, so alpha bytes are carried over and not
        // blended.
        pixman_image_composite32(PIXMAN_OP_SRC, src_img, nullptr, dst_img, 0, 0, 0, 0, 0, 0,
                                 r.dst.w, r.dst.h);
        // The images only wrap memory owned by the surface and by the vector, so the reference
        // texels remain readable after the release.
        pixman_image_unref(src_img);
        pixman_image_unref(dst_img);
        for (uint32_t y = 0; y < r.dst.h; y++) {
            for (uint32_t x = 0; x < r.dst.w; x++) {
                // The reference is packed to the destination box, while the surface is 8 texels
                // wide. With a box at (1,1), reference texel (0,0) lands at byte (1 * 8 + 1) * 4 =
                // 36.
                memcpy(&expect[((r.dst.y + y) * 8 + r.dst.x + x) * 4], &ref[y * r.dst.w + x], 4);
            }
        }
        stretch(sid, sid + 1, r.src, r.dst, SVGA3D_STRETCH_BLT_POINT);
        EXPECT_EQ(bytes(sid + 1), expect);
        sid += 2;
    }
}

TEST_F(VmvgaLegacyCopyTest, StretchRefusals)
{
    define(1, SVGA3D_A8R8G8B8, 4, 4);
    define(2, SVGA3D_A8R8G8B8, 4, 4);
    define(3, SVGA3D_DXT1, 8, 8);
    define(4, SVGA3D_DXT1, 8, 8);
    // The sources get a pattern and the destinations none, so a stretch that ran in spite of the
    // refusal would change the destination.
    pattern(1, 1);
    pattern(3, 1);
    std::vector<uint8_t> before2 = bytes(2), before4 = bytes(4);
    // LINEAR without a device plan does nothing.
    stretch(1, 2, {0, 0, 0, 2, 2, 1}, {0, 0, 0, 4, 4, 1}, SVGA3D_STRETCH_BLT_LINEAR);
    EXPECT_EQ(bytes(2), before2);
    // A block-compressed stretch between different sizes is refused.
    stretch(3, 4, {0, 0, 0, 4, 4, 1}, {0, 0, 0, 8, 8, 1}, SVGA3D_STRETCH_BLT_POINT);
    EXPECT_EQ(bytes(4), before4);
    // A payload of 72 bytes is ignored.
    send(SVGA_3D_CMD_SURFACE_STRETCHBLT, {1, 0, 0, 2, 0, 0, 0, 0, 0, 2, 2, 1, 0, 0, 0, 4, 4, 1, 0},
         72);
    // The command needs 76 bytes. The box and mode are otherwise fit for a stretch, so the short
    // length is the reason nothing happens.
    EXPECT_EQ(bytes(2), before2);
}

TEST_F(VmvgaLegacyCopyTest, StretchBetweenDirect3D11SurfacesMovesTheTexels)
{
    VMSVGA3DSurface *a = define(5, SVGA3D_A8R8G8B8, 2, 2);
    VMSVGA3DSurface *b = define(6, SVGA3D_A8R8G8B8, 4, 4);
    // The flags alone make the command treat Direct3D 11 as the holder of the current texels.
    a->dxvk_surface->d3d11_resident = b->dxvk_surface->d3d11_resident = true;
    RecordingRenderer::log.clear();
    stretch(5, 6, {0, 0, 0, 2, 2, 1}, {0, 0, 0, 4, 4, 1}, SVGA3D_STRETCH_BLT_POINT);
    // The Direct3D 11 bytes (the recording renderer fills them with the sid)
    // came back, both copies were dropped, the stretch ran and the
    // destination went up again.
    EXPECT_FALSE(a->dxvk_surface->d3d11_resident);
    EXPECT_FALSE(b->dxvk_surface->d3d11_resident);
    // Every source byte is 5, so whichever texels the stretch picks, all 4 * 4 * 4 = 64
    // destination bytes must be 5.
    EXPECT_EQ(bytes(6), std::vector<uint8_t>(64, 5));
    EXPECT_EQ(RecordingRenderer::calls("surface_evict"),
              (std::vector<std::string>{"surface_evict(5)", "surface_evict(6)"}));
    EXPECT_EQ(RecordingRenderer::calls("sync_surface_from_cpu"),
              std::vector<std::string>{"sync_surface_from_cpu(6)"});
}

TEST_F(VmvgaLegacyCopyTest, CopyBetweenDirect3D11SurfacesMovesTheTexels)
{
    VMSVGA3DSurface *a = define(5, SVGA3D_A8R8G8B8, 4, 4);
    define(6, SVGA3D_A8R8G8B8, 4, 4);
    // Here only the source is held by Direct3D 11, unlike in the stretch test.
    a->dxvk_surface->d3d11_resident = true;
    copy(5, 6, {{0, 0, 0, 2, 2, 1, 0, 0, 0}});
    EXPECT_FALSE(a->dxvk_surface->d3d11_resident);
    EXPECT_EQ(surface(6)->mips[0].data[0], 5);
    // A row is 16 bytes, so this is the first byte of row 2, just below the 2x2 box, and it must
    // keep its zero.
    EXPECT_EQ(surface(6)->mips[0].data[2 * 16], 0);
}

TEST_F(VmvgaLegacyCopyTest, IntraSurfaceCopy)
{
    VMSVGA3DSurface *surf = define(7, SVGA3D_A8R8G8B8, 4, 4);
    pattern(7, 1);
    std::vector<uint8_t> before = bytes(7);
    // With the Direct3D 11 flag set the command is rejected, even though Direct3D 9 holds the
    // surface too.
    surf->dxvk_surface->d3d9_resident = surf->dxvk_surface->d3d11_resident = true;
    std::string err = send(SVGA_3D_CMD_INTRA_SURFACE_COPY, {7, 0, 0, 2, 0, 0, 2, 2, 1, 0, 0, 0});
    EXPECT_NE(err.find("VMVGA-INTRA-SURFACE-COPY sid=7 face=0 mip=0 src=0,0,0 dst=2,0,0 "
                       "size=2x2x1 d3d9=1 d3d11=1 result=REJECT"),
              std::string::npos)
        << err;
    EXPECT_EQ(bytes(7), before);
    // Clearing this one flag is enough for the same payload to be accepted.
    surf->dxvk_surface->d3d11_resident = false;
    RecordingRenderer::log.clear();
    err = send(SVGA_3D_CMD_INTRA_SURFACE_COPY, {7, 0, 0, 2, 0, 0, 2, 2, 1, 0, 0, 0});
    EXPECT_NE(err.find("result=OK"), std::string::npos) << err;
    // Texels 0 and 1 of the first two rows go to texels 2 and 3. Source and destination do not
    // overlap, so the old bytes serve as both inputs of the reference.
    EXPECT_EQ(bytes(7), reference_copy(before, before, 4, 4, {2, 0, 0, 2, 2, 1, 0, 0, 0}));
    // The upload covers the whole image of 64 bytes, not just the box that changed.
    EXPECT_EQ(RecordingRenderer::calls("d3d9_runtime_upload_surface_image"),
              std::vector<std::string>{"d3d9_runtime_upload_surface_image(7, 0, 0, 64)"});
}
} // namespace
