// Presents of SVGA3D surfaces through the FIFO of a 3D adapter (recording
// renderer): on the CPU road the conversions into the scan-out checked
// against pixman, rectangles that fit, clip or fail, blits to screen object
// 0 with clips, scaling and negative origins, the swap-chain alpha
// promotion and PRESENT_READBACK; on the host road the legacy present
// queue, its flush and the fallbacks to the CPU road.
#include "hw_display/vmvga/guest-memory-fixture.h"
#include "recording-renderer.h"
#include "hw/display/include/svga3d_surfacedefs.h"

#include <cmath>
#include <gtest/gtest.h>
#include <pixman.h>

#include <cstring>

namespace
{
constexpr uint32_t kScreenOffset = 0x100000;
constexpr uint32_t kScreenW = 64, kScreenH = 32;

class VmvgaPresentTest : public VmvgaGuestMemoryTest
{
  protected:
    void SetUp() override
    {
        VmvgaGuestMemoryTest::SetUp();
        RecordingRenderer::install();
        g_setenv("OMBRIX_3D_HEADLESS", "1", true);
        start();
        ASSERT_TRUE(s->svga3d_capable);
        ASSERT_TRUE(s->active_valid);
        ASSERT_EQ(s->active_depth, 32u);
        diagnostics_on();
        run({SVGA_3D_CMD_SET_OTABLE_BASE64, 24, SVGA_OTABLE_SURFACE, 2, 0, 8192, 0,
             SVGA3D_MOBFMT_RANGE});
    }
    // A one-level W x H surface SID of FORMAT, its pixels PIXELS.
    VMSVGA3DSurfaceImage &surface(uint32_t sid, uint32_t format, uint32_t w, uint32_t h)
    {
        run({SVGA_3D_CMD_DEFINE_GB_SURFACE_V2, 44, sid, 0, format, 1, 0, 0, w, h, 1, 0, 0});
        EXPECT_NE(s->svga3d->surfaces[sid], nullptr);
        return s->svga3d->surfaces[sid]->mips[0];
    }
    std::vector<uint32_t> present(uint32_t sid, const std::vector<SVGA3dCopyRect> &rects)
    {
        std::vector<uint32_t> w = {SVGA_3D_CMD_PRESENT, (uint32_t)(4 + 24 * rects.size()), sid};
        for (const SVGA3dCopyRect &r : rects) {
            w.insert(w.end(), {r.x, r.y, r.w, r.h, r.srcx, r.srcy});
        }
        return w;
    }
    uint8_t *pixel(uint32_t x, uint32_t y) { return vram() + y * s->active_stride + 4 * x; }
    // A W x H surface SID the Direct3D 9 device holds; its host pixel
    // (x, y) is host_value(sid, x, y), its CPU image 0x7F bytes.
    VMSVGA3DSurface *host_surface(uint32_t sid, uint32_t format, uint32_t w, uint32_t h,
                                  uint32_t salt = 0)
    {
        VMSVGA3DSurfaceImage &im = surface(sid, format, w, h);
        memset(im.data, 0x7F, im.data_size);
        VMSVGA3DSurface *sf = s->svga3d->surfaces[sid];
        EXPECT_NE(sf->dxvk_surface, nullptr);
        sf->dxvk_surface->d3d9_resident = true;
        sf->dxvk_surface->d3d9_resource_type = VMSVGA3D_D3D9_HOST_RESOURCE_SURFACE;
        fill_host(sf, salt);
        return sf;
    }
    static uint32_t host_value(uint32_t sid, uint32_t x, uint32_t y, uint32_t salt = 0)
    {
        return (sid + salt) << 24 | y << 12 | x;
    }
    void fill_host(VMSVGA3DSurface *sf, uint32_t salt)
    {
        uint32_t w = sf->mips[0].size.width, h = sf->mips[0].size.height;
        std::vector<uint8_t> &b = RecordingRenderer::bytes(sf->dxvk_surface);
        b.resize((size_t)w * h * 4);
        for (uint32_t y = 0; y < h; y++) {
            for (uint32_t x = 0; x < w; x++) {
                uint32_t v = host_value(sf->sid, x, y, salt);
                memcpy(b.data() + 4 * ((size_t)y * w + x), &v, 4);
            }
        }
        RecordingRenderer::legacy_present.source_pitch = w * 4;
    }
    // The host screen buffer's pixel.
    uint32_t host_screen(uint32_t x, uint32_t y)
    {
        uint32_t v;
        memcpy(&v, s->screen_base + (size_t)y * s->screen_stride + 4 * x, 4);
        return v;
    }
    size_t count(const std::string &call) { return RecordingRenderer::calls(call).size(); }
    void expect_queue(const std::vector<SVGA3dCopyRect> &want)
    {
        const vmsvga3d_state_s *st = s->svga3d;
        ASSERT_EQ(st->legacy_present_rect_count, want.size());
        EXPECT_EQ(st->legacy_present_pending, !want.empty());
        for (size_t i = 0; i < want.size(); i++) {
            const SVGA3dCopyRect &a = st->legacy_present_rects[i], &b = want[i];
            EXPECT_TRUE(a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h &&
                        a.srcx == b.srcx && a.srcy == b.srcy)
                << i << ": " << uint32_t(a.x) << "," << uint32_t(a.y) << " " << uint32_t(a.w) << "x"
                << uint32_t(a.h);
        }
    }
    void define_screen()
    {
        run({SVGA_CMD_DEFINE_SCREEN, 44, 0, 3, kScreenW, kScreenH, 0, 0, VMSVGA_GMR_FRAMEBUFFER,
             kScreenOffset, kScreenW * 4, 0});
        ASSERT_TRUE(s->screen_defined);
    }
    uint8_t *screen(uint32_t x, uint32_t y)
    {
        return vram() + kScreenOffset + y * kScreenW * 4 + 4 * x;
    }
    std::vector<uint32_t> blit(uint32_t sid, SVGASignedRect src, uint32_t screen_id,
                               SVGASignedRect dst, const std::vector<SVGASignedRect> &clips = {})
    {
        std::vector<uint32_t> w = {SVGA_3D_CMD_BLIT_SURFACE_TO_SCREEN,
                                   (uint32_t)(48 + 16 * clips.size()),
                                   sid,
                                   0,
                                   0,
                                   (uint32_t)src.left,
                                   (uint32_t)src.top,
                                   (uint32_t)src.right,
                                   (uint32_t)src.bottom,
                                   screen_id,
                                   (uint32_t)dst.left,
                                   (uint32_t)dst.top,
                                   (uint32_t)dst.right,
                                   (uint32_t)dst.bottom};
        for (const SVGASignedRect &c : clips) {
            w.insert(w.end(),
                     {(uint32_t)c.left, (uint32_t)c.top, (uint32_t)c.right, (uint32_t)c.bottom});
        }
        return w;
    }
};

// A8R8G8B8 keeps its alpha byte, the 16-bit formats expand; each pixel
// lands at the legacy framebuffer's stride and queues damage.
TEST_F(VmvgaPresentTest, ConversionsIntoTheFramebuffer)
{
    VMSVGA3DSurfaceImage &argb = surface(1, SVGA3D_A8R8G8B8, 4, 2);
    const uint8_t px[4] = {0x11, 0x22, 0x33, 0x44};
    memcpy(argb.data + 4 * 5, px, 4); // (1, 1)
    // Damage is queued once the display has been drawn whole.
    s->invalidated = false;
    s->damage_count = 0;
    run(present(1, {{10, 20, 4, 2, 0, 0}}));
    EXPECT_EQ(memcmp(pixel(11, 21), px, 4), 0) << "B, G, R and the source alpha";
    ASSERT_EQ(s->damage_count, 1u);
    EXPECT_EQ(s->damage[0].x, 10u);
    EXPECT_EQ(s->damage[0].w, 4u);
    EXPECT_EQ(s->damage[0].h, 2u);
    EXPECT_EQ(s->svga3d->last_presented_sid, 1u);

    VMSVGA3DSurfaceImage &rgb = surface(2, SVGA3D_R5G6B5, 3, 1);
    const uint16_t v[3] = {0xFFFF, 16 << 11, 32 << 5};
    memcpy(rgb.data, v, 6);
    run(present(2, {{0, 0, 3, 1, 0, 0}}));
    const uint8_t want[3][4] = {{255, 255, 255, 0}, {0, 0, 132, 0}, {0, 130, 0, 0}};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(memcmp(pixel(i, 0), want[i], 4), 0) << i;
    }
    VMSVGA3DSurfaceImage &x1 = surface(3, SVGA3D_X1R5G5B5, 2, 1);
    const uint16_t w[2] = {0xFFFF, 16 << 5};
    memcpy(x1.data, w, 4);
    run(present(3, {{0, 1, 2, 1, 0, 0}}));
    const uint8_t want1[2][4] = {{255, 255, 255, 0}, {0, 132, 0, 0}};
    EXPECT_EQ(memcmp(pixel(0, 1), want1[0], 4), 0) << "bit 15 dropped";
    EXPECT_EQ(memcmp(pixel(1, 1), want1[1], 4), 0);
}

// Every 16-bit value of R5G6B5 and X1R5G5B5, converted by a present and
// by pixman. pixman widens by repeating the top bits; the device rounds
// v x 255 / max. The two agree within 1 and exactly at 0, the maxima and
// the values the device is known for (5-bit 16 -> 132, 6-bit 32 -> 130);
// where they differ the device's rounding is the rule.
TEST_F(VmvgaPresentTest, SixteenBitExpansionAgainstPixman)
{
    // Channel C (blue, green, red) of V as the device widens it.
    auto rounded = [](uint32_t format, uint16_t v, int c) {
        bool is565 = format == SVGA3D_R5G6B5;
        uint32_t shift = c == 0 ? 0 : c == 1 ? 5 : is565 ? 11 : 10;
        uint32_t max = c == 1 && is565 ? 63 : 31;
        return (int)std::lround((v >> shift & max) * 255.0 / max);
    };
    const struct {
        uint32_t format;
        pixman_format_code_t pixman;
    } formats[] = {{SVGA3D_R5G6B5, PIXMAN_r5g6b5}, {SVGA3D_X1R5G5B5, PIXMAN_x1r5g5b5}};
    uint32_t sid = 5;
    for (const auto &f : formats) {
        SCOPED_TRACE(f.format);
        // 65536 pixels in 256 rows; the framebuffer is 640 wide.
        VMSVGA3DSurfaceImage &im = surface(sid, f.format, 256, 256);
        for (uint32_t i = 0; i < 65536; i++) {
            uint16_t v = (uint16_t)i;
            memcpy(im.data + 2 * i, &v, 2);
        }
        run(present(sid, {{0, 0, 256, 256, 0, 0}}));
        std::vector<uint32_t> ref(65536);
        pixman_image_t *src = pixman_image_create_bits(f.pixman, 256, 256,
                                                       reinterpret_cast<uint32_t *>(im.data), 512);
        pixman_image_t *dst = pixman_image_create_bits(PIXMAN_x8r8g8b8, 256, 256, ref.data(), 1024);
        pixman_image_composite32(PIXMAN_OP_SRC, src, nullptr, dst, 0, 0, 0, 0, 0, 0, 256, 256);
        pixman_image_unref(src);
        pixman_image_unref(dst);
        int differing = 0;
        for (uint32_t i = 0; i < 65536; i++) {
            const uint8_t *got = pixel(i % 256, i / 256);
            const uint8_t *r = reinterpret_cast<const uint8_t *>(&ref[i]);
            for (int c = 0; c < 3; c++) {
                ASSERT_LE(abs(got[c] - r[c]), 1) << "pixel " << i << " channel " << c;
                ASSERT_EQ(got[c], rounded(f.format, (uint16_t)i, c))
                    << "pixel " << i << " channel " << c;
                differing += got[c] != r[c];
            }
            ASSERT_EQ(got[3], 0) << i;
        }
        EXPECT_GT(differing, 0) << "pixman repeats bits, the device rounds";
        // Rows whose width and start are no multiple of the wide loop's
        // step: the pixels past its last step take the narrow one.
        memset(vram(), 0xAB, 640 * 4 * 4);
        run(present(sid, {{0, 0, 37, 3, 1, 5}}));
        for (uint32_t y = 0; y < 3; y++) {
            for (uint32_t x = 0; x < 37; x++) {
                uint16_t v = (uint16_t)((5 + y) * 256 + 1 + x);
                for (int c = 0; c < 3; c++) {
                    ASSERT_EQ(pixel(x, y)[c], rounded(f.format, v, c)) << x << "," << y;
                }
            }
            ASSERT_EQ(pixel(37, y)[0], 0xAB) << "nothing past the rectangle";
        }
        sid++;
    }
}

// A present with one failing rectangle draws nothing; one at the right
// edge is valid and draws nothing; without rectangles the whole mode.
TEST_F(VmvgaPresentTest, RectanglesThatFitClipOrFail)
{
    VMSVGA3DSurfaceImage &im = surface(1, SVGA3D_X8R8G8B8, 8, 8);
    memset(im.data, 0x7F, im.data_size);
    memset(vram(), 0, 640 * 4 * 16);
    // The image's last row is beyond its data: the second rectangle fails.
    im.data_size -= 4;
    run(present(1, {{0, 0, 2, 2, 0, 0}, {2, 0, 8, 8, 0, 0}}));
    EXPECT_EQ(pixel(0, 0)[0], 0) << "nothing drawn, not even the first rectangle";
    im.data_size += 4;
    uint32_t before = s->svga3d->last_presented_sid;
    EXPECT_NE(before, 1u);
    // At the right edge of the mode and of the surface: valid, empty.
    run(present(1, {{640, 0, 4, 4, 0, 0}, {0, 0, 4, 4, 8, 0}, {1, 1, 1, 1, 0, 0}}));
    EXPECT_EQ(pixel(1, 1)[0], 0x7F);
    EXPECT_EQ(pixel(0, 0)[0], 0);
    EXPECT_EQ(s->svga3d->last_presented_sid, 1u);
    // No rectangles: the whole mode from the surface origin (8 x 8 of it).
    run(present(1, {}));
    EXPECT_EQ(pixel(7, 7)[0], 0x7F);
    EXPECT_EQ(pixel(8, 7)[0], 0);
    // A payload that is not whole rectangles is ignored.
    memset(vram(), 0, 640 * 4 * 16);
    run({SVGA_3D_CMD_PRESENT, 8, 1, 0});
    EXPECT_EQ(pixel(0, 0)[0], 0);
}

// Blits to screen object 0: unscaled with clips, scaled by point sampling,
// a negative source origin shifting the destination, and a blit to screen
// 1 that draws nothing but flushes the legacy queue.
TEST_F(VmvgaPresentTest, BlitsToTheScreen)
{
    VMSVGA3DSurfaceImage &im = surface(1, SVGA3D_X8R8G8B8, 16, 16);
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t v = i; // blue = index
        memcpy(im.data + 4 * i, &v, 4);
    }
    // Screen 1, and no screen: nothing drawn, the queue still flushed (a
    // real one here: the host present of surface 2 reaches the host screen).
    host_surface(2, SVGA3D_A8R8G8B8, s->active_width, s->active_height);
    run(present(2, {}));
    ASSERT_TRUE(s->svga3d->legacy_present_pending);
    run(blit(1, {0, 0, 4, 4}, 0, {0, 0, 4, 4}));
    EXPECT_FALSE(s->svga3d->legacy_present_pending);
    EXPECT_FALSE(s->svga3d->legacy_present_snapshot_valid);
    EXPECT_EQ(count("d3d9_legacy_present_readback"), 1u);
    EXPECT_EQ(host_screen(3, 2), host_value(2, 3, 2));
    EXPECT_EQ(s->svga3d->last_presented_sid, 2u) << "the blit drew nothing";
    define_screen();
    s->svga3d->legacy_present_pending = true;
    s->svga3d->legacy_present_rect_count = 1;
    uint32_t before = s->svga3d->last_presented_sid;
    run(blit(1, {0, 0, 4, 4}, 1, {0, 0, 4, 4}));
    EXPECT_FALSE(s->svga3d->legacy_present_pending);
    EXPECT_EQ(s->svga3d->last_presented_sid, before);
    EXPECT_EQ(screen(0, 0)[0], 0);

    // Unscaled, two clips, one of them empty.
    run(blit(1, {2, 3, 6, 7}, 0, {10, 10, 14, 14}, {{0, 0, 2, 2}, {5, 5, 9, 9}}));
    EXPECT_EQ(screen(10, 10)[0], 3 * 16 + 2);
    EXPECT_EQ(screen(11, 11)[0], 4 * 16 + 3);
    EXPECT_EQ(screen(12, 12)[0], 0) << "outside the clip";
    EXPECT_EQ(s->svga3d->last_presented_sid, 1u);

    // Scaled 4 -> 5 across: column x samples left + floor(x * 4 / 5).
    run(blit(1, {0, 0, 4, 1}, 0, {20, 0, 25, 1}));
    for (uint32_t x = 0; x < 5; x++) {
        EXPECT_EQ(screen(20 + x, 0)[0], x * 4 / 5) << x;
    }
    // Scaled 3 -> 2 down.
    run(blit(1, {0, 0, 1, 3}, 0, {30, 0, 31, 2}));
    EXPECT_EQ(screen(30, 0)[0], 0);
    EXPECT_EQ(screen(30, 1)[0], 16 * (1 * 3 / 2));

    // A negative source origin moves the destination right and down.
    run(blit(1, {-2, -1, 2, 3}, 0, {40, 4, 44, 8}));
    EXPECT_EQ(screen(42, 5)[0], 0) << "(0, 0) lands at (42, 5)";
    EXPECT_EQ(screen(43, 6)[0], 17);
    EXPECT_EQ(screen(41, 5)[0], 0);
    screen(41, 5)[0] = 0xAA;
    run(blit(1, {-2, -1, 2, 3}, 0, {40, 4, 44, 8}));
    EXPECT_EQ(screen(41, 5)[0], 0xAA) << "the dropped part is not drawn";

    // Unscaled, a source past the surface's edge is clipped to it; scaled,
    // it is refused whole.
    memset(screen(0, 20), 0, 64 * 4);
    run(blit(1, {14, 0, 18, 1}, 0, {0, 20, 4, 21}));
    EXPECT_EQ(screen(0, 20)[0], 14);
    EXPECT_EQ(screen(1, 20)[0], 15);
    EXPECT_EQ(screen(2, 20)[0], 0);
    memset(screen(0, 20), 0, 64 * 4);
    run(blit(1, {14, 0, 18, 1}, 0, {0, 20, 8, 21}));
    EXPECT_EQ(screen(0, 20)[0], 0) << "scaled";
}

// Alternating X8R8G8B8 and A8R8G8B8 presents of one size promote the X8
// surface once, with one line.
TEST_F(VmvgaPresentTest, SwapChainAlphaPromotion)
{
    surface(1, SVGA3D_X8R8G8B8, 8, 8);
    surface(2, SVGA3D_A8R8G8B8, 8, 8);
    surface(3, SVGA3D_A8R8G8B8, 4, 8);
    std::string err;
    err += traced(present(1, {}));
    err += traced(present(3, {}));
    err += traced(present(1, {}));
    EXPECT_FALSE(s->svga3d->surfaces[1]->d3d9_swapchain_alpha_promoted) << "sizes differ";
    for (int i = 0; i < 3; i++) {
        err += traced(present(2, {}));
        err += traced(present(1, {}));
    }
    EXPECT_TRUE(s->svga3d->surfaces[1]->d3d9_swapchain_alpha_promoted);
    EXPECT_FALSE(s->svga3d->surfaces[2]->d3d9_swapchain_alpha_promoted);
    const std::string line =
        "VMVGA-D3D9-SWAPCHAIN-ALPHA sid=1 partner=2 size=8x8 promote=X8R8G8B8->A8R8G8B8";
    size_t first = err.find(line);
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find(line, first + 1), std::string::npos) << "once";
}

// PRESENT_READBACK copies the host screen buffer into VRAM at the mode's
// stride; without a host screen it only drops the snapshot.
TEST_F(VmvgaPresentTest, PresentReadbackAtTheActiveStride)
{
    s->svga3d->legacy_present_sid = 4;
    s->svga3d->legacy_present_snapshot_valid = true;
    run({SVGA_3D_CMD_PRESENT_READBACK, 0});
    EXPECT_FALSE(s->svga3d->legacy_present_snapshot_valid);
    EXPECT_EQ(s->svga3d->legacy_present_sid, SVGA3D_INVALID_ID);
    // A host screen buffer as the legacy hand-off makes it.
    uint32_t w = s->active_width, h = s->active_height;
    ASSERT_TRUE(vmsvga_screen_handoff_seed(s, nullptr, w, h, w * 4));
    s->legacy_handoff_active = true;
    s->legacy_handoff_rebind = false;
    ASSERT_GE(s->active_stride, w * 4);
    for (uint32_t y = 0; y < h; y++) {
        memset(s->screen_base + (size_t)y * s->screen_stride, (int)(y & 0xFF), w * 4);
    }
    memset(vram(), 0xEE, (size_t)s->active_stride * h);
    run({SVGA_3D_CMD_PRESENT_READBACK, 0});
    for (uint32_t y : {0u, 1u, 100u, h - 1}) {
        EXPECT_EQ(vram()[(size_t)y * s->active_stride], (uint8_t)y) << y;
        EXPECT_EQ(vram()[(size_t)y * s->active_stride + w * 4 - 1], (uint8_t)y) << y;
    }
    // A payload is not PRESENT_READBACK's.
    memset(vram(), 0xEE, 16);
    run({SVGA_3D_CMD_PRESENT_READBACK, 4, 0});
    EXPECT_EQ(vram()[0], 0xEE);
}

// Host presents without a screen object: the first needs the whole
// screen, single rectangles then extend the queue, two rectangles flush it
// first and a full-screen present replaces it. One readback per flush
// serves every queued rectangle; the flush draws into the host screen
// buffer, queues damage and prints its line.
TEST_F(VmvgaPresentTest, HostPresentQueueAndFlush)
{
    const uint32_t W = s->active_width, H = s->active_height;
    VMSVGA3DSurface *sf = host_surface(1, SVGA3D_A8R8G8B8, W, H);
    memset(vram(), 0xEE, 64);
    run(present(1, {{0, 0, 4, 4, 0, 0}}));
    EXPECT_EQ(count("d3d9_legacy_present_copy"), 0u) << "no snapshot: partial goes the CPU road";
    EXPECT_EQ(pixel(0, 0)[0], 0x7F);
    expect_queue({});

    s->vgpu_generation = VMSVGA_VGPU_9;
    std::string err = traced(present(1, {}));
    EXPECT_NE(err.find("VMVGA-VGPU9-PRESENT-LINK seq=1 kind=present sid=1 full=1"),
              std::string::npos)
        << "a queued present is a present: " << err;
    EXPECT_EQ(RecordingRenderer::calls("d3d9_legacy_present_copy"),
              std::vector<std::string>{"d3d9_legacy_present_copy(1, 0, 640, 480, 0, 0, 0, 640, "
                                       "480, 0, 0, 640, 480)"});
    expect_queue({{0, 0, W, H, 0, 0}});
    EXPECT_TRUE(s->svga3d->legacy_present_snapshot_valid);
    EXPECT_EQ(s->svga3d->legacy_present_sid, 1u);
    EXPECT_EQ(s->svga3d->last_presented_sid, 1u);
    EXPECT_EQ(count("d3d9_legacy_present_readback"), 0u) << "queued, not read back";

    s->invalidated = false;
    s->damage_count = 0;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(vmsvga3d_legacy_present_flush_live(s));
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("VMVGA-LEGACY-PRESENT phase=host-mirror-flush sid=1 rects=1\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(RecordingRenderer::calls("d3d9_legacy_present_readback"),
              std::vector<std::string>{"d3d9_legacy_present_readback(2560, 480)"});
    ASSERT_NE(s->screen_base, nullptr);
    EXPECT_TRUE(s->legacy_handoff_active);
    for (uint32_t y : {0u, 7u, H - 1}) {
        for (uint32_t x : {0u, 5u, W - 1}) {
            EXPECT_EQ(host_screen(x, y), host_value(1, x, y)) << x << "," << y;
        }
    }
    ASSERT_EQ(s->damage_count, 1u);
    EXPECT_EQ(s->damage[0].w, W);
    EXPECT_EQ(s->damage[0].h, H);
    expect_queue({});
    EXPECT_TRUE(s->svga3d->legacy_present_snapshot_valid) << "shown: the snapshot stays";
    EXPECT_FALSE(vmsvga3d_legacy_present_flush_live(s)) << "nothing queued";

    // New host pixels: three single rectangles queue three, each copied on
    // the host at once and shown only at the next flush (the second read
    // from elsewhere in the surface).
    fill_host(sf, 0x10);
    run(present(1, {{10, 10, 4, 4, 10, 10}}));
    run(present(1, {{20, 30, 4, 4, 50, 60}}));
    run(present(1, {{636, 470, 8, 20, 636, 470}}));
    expect_queue({{10, 10, 4, 4, 10, 10}, {20, 30, 4, 4, 50, 60}, {636, 470, 4, 10, 636, 470}});
    EXPECT_EQ(count("d3d9_legacy_present_copy"), 4u);
    EXPECT_EQ(count("d3d9_legacy_present_readback"), 1u);
    EXPECT_EQ(host_screen(10, 10), host_value(1, 10, 10)) << "not yet flushed";

    // Two rectangles: the three are flushed first, then the two queue.
    testing::internal::CaptureStderr();
    run(present(1, {{100, 100, 2, 2, 100, 100}, {200, 200, 2, 2, 200, 200}}));
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("VMVGA-LEGACY-PRESENT phase=host-mirror-flush sid=1 rects=3\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(count("d3d9_legacy_present_readback"), 2u);
    EXPECT_EQ(host_screen(10, 10), host_value(1, 10, 10, 0x10));
    EXPECT_EQ(host_screen(20, 30), host_value(1, 50, 60, 0x10));
    EXPECT_EQ(host_screen(23, 33), host_value(1, 53, 63, 0x10));
    EXPECT_EQ(host_screen(639, 479), host_value(1, 639, 479, 0x10));
    EXPECT_EQ(host_screen(14, 10), host_value(1, 14, 10)) << "outside the rectangles";
    expect_queue({{100, 100, 2, 2, 100, 100}, {200, 200, 2, 2, 200, 200}});

    // A full-screen present replaces the queue without a flush.
    run(present(1, {{0, 0, W, H, 0, 0}}));
    expect_queue({{0, 0, W, H, 0, 0}});
    EXPECT_EQ(count("d3d9_legacy_present_readback"), 2u);

    // PRESENT_READBACK flushes and copies the host screen into VRAM.
    run({SVGA_3D_CMD_PRESENT_READBACK, 0});
    expect_queue({});
    uint32_t v;
    memcpy(&v, pixel(200, 200), 4);
    EXPECT_EQ(v, host_value(1, 200, 200, 0x10));
}

// A queue that is full takes one more rectangle only after a flush;
// nothing queued is lost.
TEST_F(VmvgaPresentTest, HostPresentQueueIsBounded)
{
    const uint32_t W = s->active_width, H = s->active_height;
    host_surface(1, SVGA3D_A8R8G8B8, W, H);
    run(present(1, {}));
    ASSERT_TRUE(vmsvga3d_legacy_present_flush_live(s));
    for (uint32_t i = 0; i < VMSVGA3D_LEGACY_PRESENT_RECTS; i++) {
        run(present(1, {{i, i, 1, 1, i, i}}));
    }
    EXPECT_EQ(s->svga3d->legacy_present_rect_count, 256u);
    EXPECT_EQ(count("d3d9_legacy_present_readback"), 1u);
    run(present(1, {{300, 300, 1, 1, 300, 300}}));
    EXPECT_EQ(count("d3d9_legacy_present_readback"), 2u) << "the full queue was flushed";
    expect_queue({{300, 300, 1, 1, 300, 300}});
    // A present of more rectangles than the queue holds goes the CPU road.
    std::vector<SVGA3dCopyRect> many(257, SVGA3dCopyRect{1, 1, 1, 1, 1, 1});
    size_t copies = count("d3d9_legacy_present_copy");
    run(present(1, many));
    EXPECT_EQ(count("d3d9_legacy_present_copy"), copies);
    expect_queue({});
    EXPECT_EQ(pixel(1, 1)[0], 0x7F);
}

// Guest rectangles whose edges overflow are clipped in 64 bits against the
// surface and the mode before anything reaches the host: what is left is
// queued, what is not visible is neither copied nor queued.
TEST_F(VmvgaPresentTest, HostPresentClipsCraftedRectangles)
{
    const uint32_t W = s->active_width, H = s->active_height;
    host_surface(1, SVGA3D_A8R8G8B8, W, H);
    run(present(1, {}));
    ASSERT_TRUE(vmsvga3d_legacy_present_flush_live(s));
    const uint32_t M = UINT32_MAX;
    const struct {
        SVGA3dCopyRect rect;
        bool visible;
        SVGA3dCopyRect queued;
    } cases[] = {
        {{630, 470, M, M, 630, 470}, true, {630, 470, 10, 10, 630, 470}},
        {{M - 8, 0, 16, 16, 0, 0}, false, {}},
        {{0, 0, 16, 16, M, 0}, false, {}},
        {{0, M, 16, 16, 0, 0}, false, {}},
        {{0, 0, 0, 16, 0, 0}, false, {}},
        {{W, H - 1, 1, 1, 0, 0}, false, {}},
        {{0, 0, 4, 4, W - 2, H - 2}, true, {0, 0, 2, 2, W - 2, H - 2}},
    };
    for (size_t i = 0; i < G_N_ELEMENTS(cases); i++) {
        const auto &c = cases[i];
        SCOPED_TRACE(i);
        size_t copies = count("d3d9_legacy_present_copy");
        memset(vram(), 0, 64);
        run(present(1, {c.rect}));
        EXPECT_EQ(count("d3d9_legacy_present_copy"), copies + c.visible);
        expect_queue(c.visible ? std::vector<SVGA3dCopyRect>{c.queued}
                               : std::vector<SVGA3dCopyRect>{});
        EXPECT_EQ(pixel(0, 0)[0], 0) << "not the CPU road";
        EXPECT_EQ(s->svga3d->last_presented_sid, 1u);
        vmsvga3d_legacy_present_flush_live(s);
    }
    EXPECT_EQ(host_screen(639, 479), host_value(1, 639, 479));
}

// When the host road cannot take a present, the same command takes the
// CPU road: a snapshot of another format, a failed host copy, a screen
// object, a mode beyond 2560 x 1600; a failed readback drops the queue.
TEST_F(VmvgaPresentTest, HostPresentFallsBackToTheCpuRoad)
{
    const uint32_t W = s->active_width, H = s->active_height;
    host_surface(1, SVGA3D_A8R8G8B8, W, H);
    host_surface(2, SVGA3D_X8R8G8B8, W, H);
    run(present(1, {}));
    expect_queue({{0, 0, W, H, 0, 0}});
    // Another format: only a full-screen present could start over.
    memset(vram(), 0, 64);
    run(present(2, {{0, 0, 2, 2, 0, 0}}));
    EXPECT_EQ(pixel(1, 1)[0], 0x7F);
    expect_queue({});
    EXPECT_FALSE(s->svga3d->legacy_present_snapshot_valid);
    EXPECT_EQ(count("d3d9_legacy_present_readback"), 1u) << "flushed before the CPU copy";
    run(present(2, {}));
    expect_queue({{0, 0, W, H, 0, 0}});
    EXPECT_EQ(s->svga3d->legacy_present_format, SVGA3D_X8R8G8B8);

    // A failed readback drops the queue and the snapshot.
    RecordingRenderer::failing.insert("d3d9_legacy_present_readback");
    EXPECT_FALSE(vmsvga3d_legacy_present_flush_live(s));
    expect_queue({});
    EXPECT_FALSE(s->svga3d->legacy_present_snapshot_valid);
    EXPECT_EQ(s->svga3d->legacy_present_format, SVGA3D_FORMAT_INVALID);
    RecordingRenderer::failing.clear();

    // A failed host copy.
    RecordingRenderer::failing.insert("d3d9_legacy_present_copy");
    memset(vram(), 0, 64);
    run(present(1, {}));
    EXPECT_EQ(pixel(0, 0)[0], 0x7F);
    expect_queue({});
    EXPECT_FALSE(s->svga3d->legacy_present_snapshot_valid);
    RecordingRenderer::failing.clear();

    // A mode beyond what the host road serves.
    size_t copies = count("d3d9_legacy_present_copy");
    uint32_t saved[3] = {s->active_width, s->active_height, s->active_stride};
    s->active_width = 2568;
    s->active_height = 8;
    s->active_stride = 2568 * 4;
    host_surface(3, SVGA3D_A8R8G8B8, 2568, 8);
    run(present(3, {}));
    EXPECT_EQ(count("d3d9_legacy_present_copy"), copies);
    EXPECT_EQ(pixel(2567, 7)[0], 0x7F);
    s->active_width = saved[0];
    s->active_height = saved[1];
    s->active_stride = saved[2];

    // A screen object.
    define_screen();
    run(present(1, {}));
    EXPECT_EQ(count("d3d9_legacy_present_copy"), copies);
    expect_queue({});
}

// A new mode flushes the queue and resets it.
TEST_F(VmvgaPresentTest, ModeChangeQuiescesTheQueue)
{
    host_surface(1, SVGA3D_A8R8G8B8, s->active_width, s->active_height);
    run(present(1, {}));
    ASSERT_TRUE(s->svga3d->legacy_present_pending);
    reg_write(SVGA_REG_WIDTH, 800);
    reg_write(SVGA_REG_HEIGHT, 600);
    EXPECT_EQ(count("d3d9_legacy_present_readback"), 1u);
    expect_queue({});
    EXPECT_FALSE(s->svga3d->legacy_present_snapshot_valid);
    EXPECT_EQ(s->svga3d->legacy_present_width, 0u);
}
} // namespace
