// SURFACE_DMA against the framebuffer as guest memory: the payload shapes
// and the suffix, box clipping and block alignment, the guest range checks,
// the planar video path, the order of the host copies (call log) and what
// the screen side learns of an upload.
#include "fixture.h"

#include <numeric>

namespace
{
constexpr uint32_t kFb = VMSVGA_GMR_FRAMEBUFFER;

// Builds the command words by hand, so a test states the guest range, the boxes and the suffix
// separately. Both helpers work on the fixture's framebuffer fb, which the commands address as
// kFb.
class VmvgaLegacyDmaTest : public VmvgaLegacyTest
{
  protected:
    // SURFACE_DMA of SID (FACE, LEVEL) with guest (GMR, OFFSET, PITCH),
    // TRANSFER and BOXES, then SUFFIX words when given.
    void dma(uint32_t sid, uint32_t gmr, uint32_t offset, uint32_t pitch, uint32_t transfer,
             const std::vector<SVGA3dCopyBox> &boxes, const std::vector<uint32_t> &suffix = {},
             uint32_t face = 0, uint32_t level = 0)
    {
        // The order is the wire order: seven words, 28 bytes, with sid at index 3, face at 4,
        // level at 5 and transfer at 6. MalformedCommandsAreConsumed overwrites words by these
        // indices. Each box then adds nine words, 36 bytes, and a suffix three more, 12 bytes.
        std::vector<uint32_t> p = {gmr, offset, pitch, sid, face, level, transfer};
        for (const SVGA3dCopyBox &b : boxes) {
            p.insert(p.end(), {b.x, b.y, b.z, b.w, b.h, b.d, b.srcx, b.srcy, b.srcz});
        }
        p.insert(p.end(), suffix.begin(), suffix.end());
        send(SVGA_3D_CMD_SURFACE_DMA, p);
    }
    void fill_guest()
    {
        // Since 7 is odd, the values repeat only after 256 bytes, so a copy from a slightly wrong
        // offset or pitch gives different bytes. fb[0] becomes 1, which lets tests take a nonzero
        // first image byte as proof that a copy ran from guest offset 0. Zero does occur, for
        // example at i = 73, so other offsets don't give that proof.
        for (size_t i = 0; i < fb.size(); i++) {
            fb[i] = (uint8_t)(i * 7 + 1);
        }
    }
};

// One contiguous run that an upload must have moved: LEN bytes from guest
// offset GUEST into image offset IMAGE.
struct Moved {
    // Byte offsets, not texels. With an image pitch of 16 and 4 bytes per texel, the box corner
    // (1, 1) is image offset 1 * 16 + 4 = 20, and its second row starts at 36.
    uint32_t image, guest, len;
};

// Each row uploads into a zeroed image and compares the whole image, not just the box, so a byte
// written outside the named runs fails as surely as a missing one.
TEST_F(VmvgaLegacyDmaTest, UploadsMoveExactlyTheRowsTheBoxNames)
{
    const struct {
        const char *what;
        // For DXT1 the sizes are texels but the data moves in 4x4 blocks of 8 bytes. The 8x8 image
        // therefore has two block rows of 16 bytes, and a 5x5 box rounds up to two blocks each
        // way. The guest pitch of 40 then steps from one block row to the next, not from one texel
        // row to the next.
        uint32_t format, width, height;
        // The range has to be computed wider than 32 bits: 0xFFFFFFF0 plus one row of 0x100 would
        // wrap to the low offset 0xF0. In the row past the framebuffer, the first 16 bytes still
        // fit at kFramebuffer - 16, yet nothing may move, so the whole box is checked before its
        // first row is copied.
        uint32_t gmr, offset, pitch;
        SVGA3dCopyBox box;
        // The words are suffixSize, maximumOffset and flags. The limit counts from the command's
        // guest offset, not from the start of the framebuffer: with offset 100, pitch 16 and two
        // 16-byte rows the end is 16 + 16 = 32, so 32 passes and 31 refuses.
        std::vector<uint32_t> suffix;
        std::vector<Moved> moved; // empty: the command was refused
    } rows[] = {
        {"two rows of a 4x4 A8R8G8B8 at guest offset 8",
         SVGA3D_A8R8G8B8,
         4,
         4,
         kFb,
         8,
         32,
         {1, 1, 0, 2, 2, 1, 0, 0, 0},
         {},
         {{1 * 16 + 4, 8, 8}, {2 * 16 + 4, 8 + 32, 8}}},
        {"guest pitch 0 is the image pitch",
         SVGA3D_A8R8G8B8,
         4,
         4,
         kFb,
         0,
         0,
         {0, 2, 0, 4, 2, 1, 0, 1, 0},
         {},
         {{32, 16, 16}, {48, 32, 16}}},
        {"a box past the image is cut to it",
         SVGA3D_A8R8G8B8,
         4,
         4,
         kFb,
         0,
         64,
         {3, 3, 0, 100, 100, 1, 0, 0, 0},
         {},
         {{3 * 16 + 12, 0, 4}}},
        {"suffix 12: the last row ends at maximumOffset",
         SVGA3D_A8R8G8B8,
         4,
         4,
         kFb,
         100,
         16,
         {0, 0, 0, 4, 2, 1, 0, 0, 0},
         {12, 32, 0},
         {{0, 100, 16}, {16, 116, 16}}},
        {"suffix 12: one byte short of the last row refuses the whole command",
         SVGA3D_A8R8G8B8,
         4,
         4,
         kFb,
         100,
         16,
         {0, 0, 0, 4, 2, 1, 0, 0, 0},
         {12, 31, 0},
         {}},
        {"suffix flags 3 are accepted",
         SVGA3D_A8R8G8B8,
         4,
         4,
         kFb,
         0,
         16,
         {0, 0, 0, 4, 1, 1, 0, 0, 0},
         {12, 0xFFFFFFFF, 3},
         {{0, 0, 16}}},
        {"suffix flags 4 ignore the command",
         SVGA3D_A8R8G8B8,
         4,
         4,
         kFb,
         0,
         16,
         {0, 0, 0, 4, 1, 1, 0, 0, 0},
         {12, 0xFFFFFFFF, 4},
         {}},
        {"suffixSize 16 ignores the command",
         SVGA3D_A8R8G8B8,
         4,
         4,
         kFb,
         0,
         16,
         {0, 0, 0, 4, 1, 1, 0, 0, 0},
         {16, 0xFFFFFFFF, 0},
         {}},
        {"a 5x5 DXT1 box moves two block rows of 16 bytes",
         SVGA3D_DXT1,
         8,
         8,
         kFb,
         0,
         40,
         {0, 0, 0, 5, 5, 1, 0, 0, 0},
         {},
         {{0, 0, 16}, {16, 40, 16}}},
        {"a DXT1 box at x = 2 is refused",
         SVGA3D_DXT1,
         8,
         8,
         kFb,
         0,
         40,
         {2, 0, 0, 4, 4, 1, 0, 0, 0},
         {},
         {}},
        {"a DXT1 guest corner off the block grid is refused",
         SVGA3D_DXT1,
         8,
         8,
         kFb,
         0,
         40,
         {0, 0, 0, 4, 4, 1, 0, 1, 0},
         {},
         {}},
        {"GMR 0xFFFFFFFF is refused",
         SVGA3D_A8R8G8B8,
         4,
         4,
         SVGA3D_GMR_NONE,
         0,
         16,
         {0, 0, 0, 4, 1, 1, 0, 0, 0},
         {},
         {}},
        {"an undefined GMR is refused",
         SVGA3D_A8R8G8B8,
         4,
         4,
         5,
         0,
         16,
         {0, 0, 0, 4, 1, 1, 0, 0, 0},
         {},
         {}},
        {"a guest pitch below the row is refused",
         SVGA3D_A8R8G8B8,
         4,
         4,
         kFb,
         0,
         12,
         {0, 0, 0, 4, 1, 1, 0, 0, 0},
         {},
         {}},
        {"a row past the framebuffer is refused",
         SVGA3D_A8R8G8B8,
         4,
         4,
         kFb,
         kFramebuffer - 16,
         16,
         {0, 0, 0, 4, 2, 1, 0, 0, 0},
         {},
         {}},
        {"a guest offset past 4 GiB is refused",
         SVGA3D_A8R8G8B8,
         4,
         4,
         kFb,
         0xFFFFFFF0u,
         0x100,
         {0, 0, 0, 4, 1, 1, 0, 1, 0},
         {},
         {}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        VMSVGA3DSurface *surf = define(1, r.format, r.width, r.height);
        ASSERT_NE(surf, nullptr);
        VMSVGA3DSurfaceImage &img = surf->mips[0];
        memset(img.data, 0, img.data_size);
        fill_guest();
        dma(1, r.gmr, r.offset, r.pitch, SVGA3D_WRITE_HOST_VRAM, {r.box}, r.suffix);
        // Starts as zeros like the image, so a row with no runs demands that the refused command
        // left every byte alone.
        std::vector<uint8_t> expect(img.data_size, 0);
        for (const Moved &m : r.moved) {
            memcpy(expect.data() + m.image, fb.data() + m.guest, m.len);
        }
        EXPECT_EQ(std::vector<uint8_t>(img.data, img.data + img.data_size), expect);
        // Frees sid 1, because the next row defines it again, perhaps with another format and
        // size. The surface and image pointers are fetched anew on each pass.
        send(SVGA_3D_CMD_SURFACE_DESTROY, {1});
    }
}

TEST_F(VmvgaLegacyDmaTest, DownloadsWriteOnlyTheBoxIntoGuestMemory)
{
    // The guest memory is not filled here: the check expects zeros everywhere in it except the
    // three rows written.
    VMSVGA3DSurface *surf = define(2, SVGA3D_A8R8G8B8, 4, 4);
    VMSVGA3DSurfaceImage &img = surf->mips[0];
    // Gives the 64 image bytes the values 1 to 64, all distinct and nonzero, so a row read from
    // the wrong place can't match by chance.
    std::iota(img.data, img.data + img.data_size, 1);
    dma(2, kFb, 64, 8, SVGA3D_READ_HOST_VRAM, {{2, 1, 0, 2, 3, 1, 0, 0, 0}});
    std::vector<uint8_t> expect(fb.size(), 0);
    for (uint32_t r = 0; r < 3; r++) {
        // Row r comes from image row 1 + r at byte 2 * 4 = 8: image offsets 24, 40 and 56 go to
        // guest offsets 64, 72 and 80. The guest pitch of 8 equals the box's row, so the rows land
        // without gaps.
        memcpy(expect.data() + 64 + 8 * r, img.data + 16 * (1 + r) + 8, 8);
    }
    EXPECT_EQ(fb, expect);
    // A download is no write to the surface: no Direct3D 11 upload, no sync.
    EXPECT_TRUE(RecordingRenderer::calls("d3d11_update_subresource").empty());
    EXPECT_TRUE(RecordingRenderer::calls("sync_surface_from_cpu").empty());
}

TEST_F(VmvgaLegacyDmaTest, PlanarVideoMovesPlaneByPlane)
{
    // NV12 4x4: 4 luma rows, then 2 rows of interleaved chroma.
    VMSVGA3DSurface *surf = define(3, SVGA3D_NV12, 4, 4);
    ASSERT_NE(surf, nullptr);
    VMSVGA3DSurfaceImage &img = surf->mips[0];
    // Taken from the surface instead of assumed to be 4, so the expected offsets hold if the
    // image's rows are wider than its texels.
    const uint32_t p = img.pitch;
    ASSERT_GE(img.data_size, 4 * p + 2 * p);
    memset(img.data, 0, img.data_size);
    fill_guest();
    // A 2x2 box at (2, 2) from the guest's (0, 0), guest pitch 8.
    dma(3, kFb, 0, 8, SVGA3D_WRITE_HOST_VRAM, {{2, 2, 0, 2, 2, 1, 0, 0, 0}});
    std::vector<uint8_t> expect(img.data_size, 0);
    memcpy(&expect[2 * p + 2], &fb[0], 2);
    memcpy(&expect[3 * p + 2], &fb[8], 2);
    // Chroma has half the rows, so box row 2 is chroma row 1, while the interleaved pairs keep the
    // byte offset at x = 2. The guest's chroma plane starts after the surface's four luma rows, at
    // 4 * 8 = 32; counting only the box's two rows would give 16.
    memcpy(&expect[4 * p + 1 * p + 2], &fb[4 * 8], 2);
    EXPECT_EQ(std::vector<uint8_t>(img.data, img.data + img.data_size), expect);

    // A 3-texel box at x = 1 is refused: nothing of it moves.
    memset(img.data, 0, img.data_size);
    // Chroma samples are shared by two texels across, so a box with an odd x or width would split
    // a pair. The luma plane must stay untouched too, even though it could be copied by itself.
    dma(3, kFb, 0, 8, SVGA3D_WRITE_HOST_VRAM, {{1, 0, 0, 3, 2, 1, 0, 0, 0}});
    EXPECT_EQ(std::vector<uint8_t>(img.data, img.data + img.data_size),
              std::vector<uint8_t>(img.data_size, 0));
}

TEST_F(VmvgaLegacyDmaTest, VideoLayouts)
{
    VMSVGA3DVideoLayout l;
    // Pitch 6 over 4 luma rows puts the second plane at 24. Each chroma plane has half the pitch
    // and half the rows, 3 * 2 = 6 bytes, so the third starts at 30 and the total is 36.
    ASSERT_TRUE(vmsvga3d_video_layout(SVGA3D_YV12, 4, 4, 6, &l));
    EXPECT_EQ(l.planes, 3u);
    EXPECT_EQ(l.offset[1], 24u);
    EXPECT_EQ(l.offset[2], 30u);
    EXPECT_EQ(l.pitch[2], 3u);
    EXPECT_EQ(l.size, 36u);
    // Two luma rows of 4 bytes plus one interleaved chroma row at the full pitch: 8 + 4 = 12.
    ASSERT_TRUE(vmsvga3d_video_layout(SVGA3D_NV12, 4, 2, 4, &l));
    EXPECT_EQ(l.planes, 2u);
    EXPECT_EQ(l.rows[1], 1u);
    EXPECT_EQ(l.size, 12u);
    EXPECT_FALSE(vmsvga3d_video_layout(SVGA3D_NV12, 4, 3, 4, &l)); // odd height
    EXPECT_FALSE(vmsvga3d_video_layout(SVGA3D_NV12, 4, 4, 2, &l)); // pitch below width
    EXPECT_FALSE(vmsvga3d_video_layout(SVGA3D_NV12, 4, 4, 5, &l)); // odd pitch
    // The luma plane alone would be 2^31 * 2^31 = 2^62 bytes. The low 32 bits of that are zero, so
    // a size truncated to 32 bits would look tiny instead of being refused.
    EXPECT_FALSE(vmsvga3d_video_layout(SVGA3D_NV12, 2, 0x80000000u, 0x80000000u, &l));
    EXPECT_FALSE(vmsvga3d_video_layout(SVGA3D_A8R8G8B8, 4, 4, 4, &l));
}

TEST_F(VmvgaLegacyDmaTest, HostCopiesFollowTheCpuImageInOrder)
{
    VMSVGA3DSurface *surf = define(4, SVGA3D_A8R8G8B8, 4, 4);
    // Residency is what brings the Direct3D 11 upload into the sequence. The log is cleared
    // afterwards, so calls made while defining the surface don't count.
    surf->dxvk_surface->d3d11_resident = true;
    RecordingRenderer::log.clear();
    dma(4, kFb, 0, 16, SVGA3D_WRITE_HOST_VRAM, {{0, 1, 0, 4, 2, 1, 0, 0, 0}});
    // In the update call, surface 4 and subresource 0 are followed by the box as two corners, (0,
    // 1, 0) to (4, 3, 1), then by the image's row pitch 16 and slice pitch 64. The bottom is y + h
    // = 1 + 2 = 3, not the height.
    std::vector<std::string> want = {
        "d3d9_runtime_surface_info()", "d3d9_dma_plan(4, 1, 1)",
        "d3d9_runtime_surface_info()", "d3d11_update_subresource(4, 0, 0, 1, 0, 4, 3, 1, 16, 64)",
        "sync_surface_from_cpu(4)",
    };
    std::vector<std::string> got;
    for (const std::string &c : RecordingRenderer::log) {
        // rfind(prefix, 0) == 0 is a starts-with test. Renderer calls outside these prefixes are
        // dropped, so the comparison fixes only the order of the copy steps.
        if (c.rfind("d3d9_r", 0) == 0 || c.rfind("d3d9_dma", 0) == 0 ||
            c.rfind("d3d11_update", 0) == 0 || c.rfind("sync_", 0) == 0) {
            got.push_back(c);
        }
    }
    EXPECT_EQ(got, want);

    // A box that clips away passes the CPU move but fails the Direct3D 11
    // upload of a resident surface: the command ends there, no sync.
    RecordingRenderer::log.clear();
    dma(4, kFb, 0, 16, SVGA3D_WRITE_HOST_VRAM, {{4, 0, 0, 1, 1, 1, 0, 0, 0}});
    EXPECT_TRUE(RecordingRenderer::calls("d3d11_update_subresource").empty());
    EXPECT_TRUE(RecordingRenderer::calls("sync_surface_from_cpu").empty());
}

TEST_F(VmvgaLegacyDmaTest, DevicePreferredPlanOffersTheCommandFirst)
{
    VMSVGA3DSurface *surf = define(5, SVGA3D_A8R8G8B8, 4, 4);
    VMSVGA3DSurfaceImage &img = surf->mips[0];
    fill_guest();
    // Only UNAVAILABLE falls back to the CPU copy and the sync. FAILED does not: the runtime had
    // taken the command, so it ends there just as it does after COMPLETE.
    const struct {
        VMSVGA3DD3D9AccelResult result;
        bool cpu_copy;
    } rows[] = {
        {VMSVGA3D_D3D9_ACCEL_COMPLETE, false},
        {VMSVGA3D_D3D9_ACCEL_FAILED, false},
        {VMSVGA3D_D3D9_ACCEL_UNAVAILABLE, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.result);
        memset(img.data, 0, img.data_size);
        RecordingRenderer::log.clear();
        // A plan of 2 hands the command to the runtime before any CPU copy. This script stays set
        // after the loop, and the command without boxes below relies on it.
        RecordingRenderer::script["d3d9_dma_plan"] = [](const std::vector<int64_t> &) { return 2; };
        // Captures the loop's r by reference, so this script must not run once the loop is over.
        // The replacement below has to be installed before the next command is sent.
        RecordingRenderer::script["d3d9_runtime_surface_dma"] = [&](const std::vector<int64_t> &) {
            return (int64_t)r.result;
        };
        dma(5, kFb, 0, 16, SVGA3D_WRITE_HOST_VRAM, {{0, 0, 0, 4, 1, 1, 0, 0, 0}}, {12, 64, 1});
        EXPECT_EQ(RecordingRenderer::calls("d3d9_runtime_surface_dma"),
                  std::vector<std::string>{"d3d9_runtime_surface_dma(5, 1, 1, 64)"});
        EXPECT_EQ(img.data[0] != 0, r.cpu_copy);
        EXPECT_EQ(RecordingRenderer::calls("sync_surface_from_cpu").size(), r.cpu_copy ? 1u : 0u);
    }
    // Without boxes the runtime still sees the command; nothing else runs.
    RecordingRenderer::log.clear();
    RecordingRenderer::script["d3d9_runtime_surface_dma"] = [](const std::vector<int64_t> &) {
        return (int64_t)VMSVGA3D_D3D9_ACCEL_UNAVAILABLE;
    };
    dma(5, kFb, 0, 16, SVGA3D_WRITE_HOST_VRAM, {});
    EXPECT_EQ(RecordingRenderer::calls("d3d9_runtime_surface_dma").size(), 1u);
    EXPECT_TRUE(RecordingRenderer::calls("sync_surface_from_cpu").empty());
    // A plan that refuses ignores the command.
    RecordingRenderer::log.clear();
    RecordingRenderer::script["d3d9_dma_plan"] = [](const std::vector<int64_t> &) { return 0; };
    memset(img.data, 0, img.data_size);
    dma(5, kFb, 0, 16, SVGA3D_WRITE_HOST_VRAM, {{0, 0, 0, 4, 1, 1, 0, 0, 0}});
    EXPECT_EQ(img.data[0], 0);
    EXPECT_TRUE(RecordingRenderer::calls("d3d9_runtime_surface_dma").empty());
}

TEST_F(VmvgaLegacyDmaTest, UploadResetsScreenTargetWriteTrackingDownloadDoesNot)
{
    define(6, SVGA3D_A8R8G8B8, 4, 4);
    vmsvga3d_state_s *st = a.s->svga3d;
    // The sid is set before the reset, so that tracking starts with surface 6 as the active
    // target. The ASSERT inside returns only from the lambda, so the test goes on after a failure
    // here.
    auto arm = [&] {
        st->active_screen_target_sid = 6;
        vmsvga3d_screen_target_write_tracking_reset_live(a.s.get(), true);
        ASSERT_TRUE(st->screen_target_write_tracking_valid);
    };
    arm();
    // The download goes first because it must leave the flag set, and the upload after it can then
    // use the same arming. Once the upload has cleared the flag, it has to be armed again.
    dma(6, kFb, 0, 16, SVGA3D_READ_HOST_VRAM, {{0, 0, 0, 4, 1, 1, 0, 0, 0}});
    EXPECT_TRUE(st->screen_target_write_tracking_valid);
    dma(6, kFb, 0, 16, SVGA3D_WRITE_HOST_VRAM, {{0, 0, 0, 4, 1, 1, 0, 0, 0}});
    EXPECT_FALSE(st->screen_target_write_tracking_valid);
    // A refused upload changes nothing.
    arm();
    dma(6, SVGA3D_GMR_NONE, 0, 16, SVGA3D_WRITE_HOST_VRAM, {{0, 0, 0, 4, 1, 1, 0, 0, 0}});
    EXPECT_TRUE(st->screen_target_write_tracking_valid);
}

// The screen side learns of an upload only into the image a screen shows
// (face 0, level 0; a screen target binds no other): one into another
// level or another face leaves the surface's screen content as it was,
// though its bytes move.
TEST_F(VmvgaLegacyDmaTest, OnlyUploadsIntoTheFirstImageReachTheScreenSide)
{
    // Sid, flags and format come first, then a count of two levels for each of the six faces. The
    // loop appends the 4x4x1 and 2x2x1 sizes face by face, which makes twelve images.
    std::vector<uint32_t> def = {7, SVGA3D_SURFACE_CUBEMAP, SVGA3D_A8R8G8B8, 2, 2, 2, 2, 2, 2};
    for (int f = 0; f < 6; f++) {
        def.insert(def.end(), {4, 4, 1, 2, 2, 1});
    }
    send(SVGA_3D_CMD_SURFACE_DEFINE, def);
    VMSVGA3DSurface *surf = surface(7);
    ASSERT_NE(surf, nullptr);
    fill_guest();
    const struct {
        uint32_t face, level;
        bool shown;
    } rows[] = {{0, 1, false}, {1, 0, false}, {5, 1, false}, {0, 0, true}};
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << "face " << r.face << " level " << r.level);
        // Cleared on each pass, so the flag can only be set by this row's own upload.
        surf->screen_target_content_valid = false;
        // Images lie face by face with two levels each, so face 5, level 1 is index 5 * 2 + 1 =
        // 11. The 2x1 box fits the smaller level as well, and moves 8 bytes in either.
        VMSVGA3DSurfaceImage &img = surf->mips[r.face * 2 + r.level];
        memset(img.data, 0, img.data_size);
        dma(7, kFb, 0, 16, SVGA3D_WRITE_HOST_VRAM, {{0, 0, 0, 2, 1, 1, 0, 0, 0}}, {}, r.face,
            r.level);
        EXPECT_EQ(memcmp(img.data, fb.data(), 8), 0);
        EXPECT_EQ(surf->screen_target_content_valid, r.shown);
    }
}

TEST_F(VmvgaLegacyDmaTest, MalformedCommandsAreConsumed)
{
    VMSVGA3DSurface *surf = define(7, SVGA3D_A8R8G8B8, 4, 4);
    VMSVGA3DSurfaceImage &img = surf->mips[0];
    memset(img.data, 0, img.data_size);
    fill_guest();
    // Seven fixed words and one box make 64 bytes. Length 27 is one short of the 28-byte fixed
    // part; 60 leaves 32 bytes, which is neither a 36-byte box nor a box with a 12-byte suffix.
    const std::vector<uint32_t> good = {kFb, 0, 16, 7, 0, 0, 1, 0, 0, 0, 4, 1, 1, 0, 0, 0};
    // Lengths that fit neither shape, a short fixed part, a bad transfer,
    // a sid past the table, a face or level that does not exist.
    send(SVGA_3D_CMD_SURFACE_DMA, good, 27);
    send(SVGA_3D_CMD_SURFACE_DMA, good, 60);
    std::vector<uint32_t> bad = good;
    bad[6] = 3;
    send(SVGA_3D_CMD_SURFACE_DMA, bad);
    bad = good;
    bad[3] = 32768;
    send(SVGA_3D_CMD_SURFACE_DMA, bad);
    bad = good;
    bad[5] = 1;
    send(SVGA_3D_CMD_SURFACE_DMA, bad);
    bad = good;
    bad[4] = 1;
    send(SVGA_3D_CMD_SURFACE_DMA, bad);
    // One check covers all six commands, as the image is not cleared between them and fb[0] is 1:
    // any one of them that copied would show here.
    EXPECT_EQ(img.data[0], 0);
    // The unchanged words must still work, which shows that each refusal above came from its one
    // altered value or length, and that the commands after a malformed one are still read
    // correctly.
    send(SVGA_3D_CMD_SURFACE_DMA, good);
    EXPECT_EQ(img.data[0], fb[0]);
}
} // namespace
