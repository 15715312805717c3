// The screen object's definition and destruction over what the console
// shows, the screen and legacy hand-offs that keep the old image up, the
// preseed image, direct scan-out, and the command table's words and
// outcomes for ids 0 to 47.
#include "guest-memory-fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
uint32_t fnv(const std::vector<uint8_t> &bytes)
{
    uint32_t h = 0x811c9dc5u;
    for (uint8_t b : bytes) {
        h = (h ^ b) * 16777619u;
    }
    return h;
}

class VmvgaHandoffTest : public VmvgaGuestMemoryTest
{
  protected:
    void TearDown() override
    {
        destroy();
        VmvgaGuestMemoryTest::TearDown();
    }
    // The console shows an own W x H x32 image (the "legacy" picture) whose
    // pixel (x, y) is COLOUR(x, y).
    template <typename F> void show_image(uint32_t w, uint32_t h, F colour)
    {
        image.assign(size_t(w) * h, 0);
        for (uint32_t y = 0; y < h; y++) {
            for (uint32_t x = 0; x < w; x++) {
                image[size_t(y) * w + x] = colour(x, y);
            }
        }
        zuvo_console_set_surface(
            s->vga.con,
            zuvo_create_displaysurface_from(int(w), int(h), PIXMAN_x8r8g8b8, int(w * 4),
                                            reinterpret_cast<uint8_t *>(image.data())));
        s->svga_surface_bound = false;
    }
    void show_grey(uint32_t w, uint32_t h)
    {
        show_image(w, h, [](uint32_t, uint32_t) { return 0x00808080u; });
    }
    DisplaySurface *shown() { return zuvo_console_surface(s->vga.con); }
    const uint8_t *shown_data() { return static_cast<const uint8_t *>(surface_data(shown())); }
    bool define(uint32_t w, uint32_t h, uint32_t gmr = VMSVGA_GMR_FRAMEBUFFER,
                uint32_t offset = 0, uint32_t pitch = 0, uint32_t flags = 1, uint32_t id = 0,
                bool defer = false)
    {
        return vmsvga_screen_define(s, id, flags, w, h, 0, 0, gmr != VMSVGA_GMR_NONE, gmr, offset,
                                    pitch, 0, defer);
    }
    uint32_t host_pixel(uint32_t x, uint32_t y)
    {
        uint32_t v;
        memcpy(&v, s->screen_base + size_t(y) * s->screen_stride + x * 4, 4);
        return v;
    }
    void vram_fill(uint32_t offset, uint32_t pitch, uint32_t w, uint32_t h, uint32_t v)
    {
        for (uint32_t y = 0; y < h; y++) {
            for (uint32_t x = 0; x < w; x++) {
                memcpy(vram() + offset + size_t(y) * pitch + x * 4, &v, 4);
            }
        }
    }
    void refresh() { vmsvga_update_display(s); }

    std::vector<uint32_t> image;
};

// ---- Screen definitions ----

TEST_F(VmvgaHandoffTest, DefinitionParameters)
{
    start();
    show_grey(640, 480);
    EXPECT_FALSE(define(64, 64, VMSVGA_GMR_NONE, 0, 0, 1, 1)) << "id 1";
    EXPECT_FALSE(define(64, 64, VMSVGA_GMR_NONE, 0, 0, 0));
    EXPECT_FALSE(define(64, 64, VMSVGA_GMR_NONE, 0, 0, 0x21));
    EXPECT_FALSE(define(0, 64, VMSVGA_GMR_NONE));
    EXPECT_FALSE(define(8193, 64, VMSVGA_GMR_NONE));
    // Deactivate or blank: accepted, nothing changes.
    EXPECT_TRUE(define(8192, 8192, VMSVGA_GMR_NONE, 0, 0, 0x09));
    EXPECT_FALSE(define(8193, 8192, VMSVGA_GMR_NONE, 0, 0, 0x09));
    EXPECT_FALSE(s->screen_defined);
    // A backing in another GMR, or one that does not fit VRAM: unbacked.
    for (auto [gmr, offset, pitch] : {std::tuple{5u, 0u, 0u},
                                      std::tuple{VMSVGA_GMR_FRAMEBUFFER, 0u, 100u},
                                      std::tuple{VMSVGA_GMR_FRAMEBUFFER, uint32_t(s->vga.vram_size - 4096), 0u}}) {
        ASSERT_TRUE(define(100, 50, gmr, offset, pitch));
        EXPECT_TRUE(s->screen_defined);
        EXPECT_FALSE(s->screen_backing_valid);
        EXPECT_EQ(s->screen_backing_gmr_id, VMSVGA_GMR_NONE);
        EXPECT_EQ(s->screen_stride, 400u);
        EXPECT_EQ(s->active_stride, 400u);
        EXPECT_EQ(shown_data(), s->screen_base) << "the console shows the host buffer";
    }
}

TEST_F(VmvgaHandoffTest, BackedDefinitionHandsOff)
{
    start();
    show_grey(640, 480);
    // The first backed definition over the image on display seeds the host
    // buffer from it and shows that while the guest draws the backing.
    ASSERT_TRUE(define(320, 240, VMSVGA_GMR_FRAMEBUFFER, 0x100000, 2048));
    EXPECT_TRUE(s->screen_handoff_active);
    EXPECT_FALSE(s->screen_handoff_same_backing);
    EXPECT_EQ(s->screen_handoff_hold_frames, 8u);
    EXPECT_TRUE(s->screen_backing_valid);
    EXPECT_EQ(shown_data(), s->screen_base);
    EXPECT_EQ(s->screen_stride, 2048u);
    EXPECT_EQ(host_pixel(100, 100), 0x00808080u) << "the old image, scaled";
    // The same definition again during the hand-off changes nothing.
    s->screen_handoff_hold_frames = 5;
    ASSERT_TRUE(define(320, 240, VMSVGA_GMR_FRAMEBUFFER, 0x100000, 2048));
    EXPECT_EQ(s->screen_handoff_hold_frames, 5u);
    // Black drawn into the backing is held back; the old image stays.
    push({SVGA_CMD_RECT_FILL, 0, 0, 0, 320, 240});
    sync();
    EXPECT_EQ(host_pixel(0, 0), 0x00808080u);
    // The hold frames run out: the console shows the backing.
    for (int i = 0; i < 5 && s->screen_handoff_active; i++) {
        refresh();
    }
    EXPECT_FALSE(s->screen_handoff_active);
    refresh();
    EXPECT_EQ(shown_data(), vram() + 0x100000);
    EXPECT_EQ(surface_stride(shown()), 2048);
    // The live screen defined again: nothing changes.
    s->damage_count = 0;
    s->invalidated = false;
    ASSERT_TRUE(define(320, 240, VMSVGA_GMR_FRAMEBUFFER, 0x100000, 2048));
    EXPECT_FALSE(s->invalidated);
    EXPECT_FALSE(s->screen_handoff_active);
    // Destroyed while on display and defined again identically: bound at
    // once, no hand-off, the console keeps its surface.
    DisplaySurface *before = shown();
    ASSERT_TRUE(vmsvga_screen_destroy(s, 0));
    EXPECT_FALSE(s->screen_defined);
    EXPECT_TRUE(s->screen_destroyed_reuse_valid);
    ASSERT_EQ(shown(), before);
    ASSERT_TRUE(define(320, 240, VMSVGA_GMR_FRAMEBUFFER, 0x100000, 2048));
    EXPECT_FALSE(s->screen_handoff_active);
    EXPECT_TRUE(s->svga_surface_bound);
    EXPECT_FALSE(s->screen_destroyed_reuse_valid);
    EXPECT_EQ(shown(), before) << "no scan-out recheck";
    // Another destroy id is refused.
    EXPECT_FALSE(vmsvga_screen_destroy(s, 1));
    EXPECT_TRUE(s->screen_defined);
}

TEST_F(VmvgaHandoffTest, OddBackingPitchShowsThroughTheConvertedSurface)
{
    start();
    show_grey(64, 32);
    // A pitch of 4097 bytes: rows off a 4-byte boundary, which the console
    // cannot wrap in place.
    const uint32_t offset = 0x40000, pitch = 4097;
    for (uint32_t y = 0; y < 32; y++) {
        for (uint32_t x = 0; x < 64; x++) {
            uint32_t v = y << 16 | x << 8 | 0x5A;
            memcpy(vram() + offset + size_t(y) * pitch + x * 4, &v, 4);
        }
    }
    ASSERT_TRUE(define(64, 32, VMSVGA_GMR_FRAMEBUFFER, offset, pitch));
    vmsvga_screen_handoff_complete(s, "test");
    refresh();
    DisplaySurface *sf = shown();
    ASSERT_EQ(sf, s->convert_surface);
    ASSERT_EQ(surface_format(sf), PIXMAN_x8r8g8b8);
    uint32_t bad = 0;
    for (uint32_t y = 0; y < 32; y++) {
        for (uint32_t x = 0; x < 64; x++) {
            uint32_t v;
            memcpy(&v, shown_data() + size_t(y) * surface_stride(sf) + x * 4, 4);
            bad += (v & 0xFFFFFF) != (y << 16 | x << 8 | 0x5A);
        }
    }
    EXPECT_EQ(bad, 0u);
}

TEST_F(VmvgaHandoffTest, DestroyedScreenBufferGoesWhenTheConsoleLeavesIt)
{
    start();
    show_grey(64, 32);
    ASSERT_TRUE(define(64, 32, VMSVGA_GMR_NONE));
    ASSERT_EQ(shown_data(), s->screen_base);
    // Destroyed while on display: the buffer stays readable.
    ASSERT_TRUE(vmsvga_screen_destroy(s, 0));
    ASSERT_NE(s->screen_base, nullptr);
    EXPECT_EQ(shown_data()[0], 0x80);
    // SVGA off; once the console shows another picture (the VGA core's)
    // the next refresh lets the buffer go.
    reg_write(SVGA_REG_ENABLE, 0);
    refresh();
    EXPECT_NE(s->screen_base, nullptr) << "still on display";
    show_grey(32, 32);
    refresh();
    EXPECT_EQ(s->screen_base, nullptr);
    EXPECT_EQ(s->screen_base_size, 0u);
}

TEST_F(VmvgaHandoffTest, HandOffOverTheSameBacking)
{
    start();
    // The console already shows VRAM at the backing's offset: still a
    // hand-off, with same-backing set.
    zuvo_console_set_surface(s->vga.con, zuvo_create_displaysurface_from(
                                             320, 240, PIXMAN_x8r8g8b8, 1280, vram() + 0x2000));
    ASSERT_TRUE(define(320, 240, VMSVGA_GMR_FRAMEBUFFER, 0x2000, 1280));
    EXPECT_TRUE(s->screen_handoff_active);
    EXPECT_TRUE(s->screen_handoff_same_backing);
    EXPECT_EQ(s->screen_handoff_hold_frames, 8u);
}

TEST_F(VmvgaHandoffTest, DeferredUnbackedDefinitionKeepsTheOldSurface)
{
    start();
    s->vgpu_generation = VMSVGA_VGPU_10;
    show_grey(640, 480);
    DisplaySurface *old = shown();
    // As the 3D layer defines a screen target: the console stays put.
    ASSERT_TRUE(define(800, 600, VMSVGA_GMR_NONE, 0, 0, 3, 0, true));
    EXPECT_TRUE(s->screen_frontend_deferred);
    EXPECT_EQ(shown(), old);
    EXPECT_FALSE(s->invalidated);
    // Redefined at the size on display: not deferred, the console is rebound.
    ASSERT_TRUE(define(640, 480, VMSVGA_GMR_NONE, 0, 0, 3, 0, true));
    EXPECT_FALSE(s->screen_frontend_deferred);
    EXPECT_EQ(shown_data(), s->screen_base);
    // Without a 3D layer the deferral's count starts over after 8 frames.
    ASSERT_TRUE(define(1024, 768, VMSVGA_GMR_NONE, 0, 0, 3, 0, true));
    for (int i = 0; i < 8; i++) {
        refresh();
    }
    EXPECT_TRUE(s->screen_frontend_deferred);
    EXPECT_EQ(s->screen_frontend_deferred_frames, 0u);
}

// ---- Seeding ----

TEST_F(VmvgaHandoffTest, SeedScalesBilinearlyWithPaddedEdges)
{
    start();
    show_image(4, 4, [](uint32_t x, uint32_t y) { return (x * 60) << 16 | (y * 60) << 8 | 0x11; });
    ASSERT_TRUE(vmsvga_screen_handoff_seed(s, shown(), 10, 8, 48));
    // What the imaging library makes of the same request.
    std::vector<uint32_t> want(12 * 8, 0);
    pixman_image_t *src = pixman_image_create_bits(PIXMAN_x8r8g8b8, 4, 4, image.data(), 16);
    pixman_image_t *dst = pixman_image_create_bits(PIXMAN_x8r8g8b8, 10, 8, want.data(), 48);
    pixman_transform_t t;
    pixman_transform_init_scale(&t, 4 * 65536 / 10, 4 * 65536 / 8);
    pixman_image_set_transform(src, &t);
    pixman_image_set_filter(src, PIXMAN_FILTER_BILINEAR, nullptr, 0);
    pixman_image_set_repeat(src, PIXMAN_REPEAT_PAD);
    pixman_image_composite32(PIXMAN_OP_SRC, src, nullptr, dst, 0, 0, 0, 0, 0, 0, 10, 8);
    pixman_image_unref(src);
    pixman_image_unref(dst);
    uint32_t bad = 0;
    for (uint32_t y = 0; y < 8; y++) {
        for (uint32_t x = 0; x < 10; x++) {
            bad += (host_pixel(x, y) & 0xFFFFFF) != (want[y * 12 + x] & 0xFFFFFF);
        }
    }
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(host_pixel(0, 0) & 0xFFFFFF, 0x000011u) << "the corner padded, not blended with 0";
    EXPECT_NE(host_pixel(5, 0), host_pixel(4, 0)) << "interpolated, not a copy of 4 x 4";
    EXPECT_EQ(s->screen_stride, 48u);
    EXPECT_EQ(s->screen_base_size, 48u * 8);
    // Without a source the buffer is black.
    ASSERT_TRUE(vmsvga_screen_handoff_seed(s, nullptr, 4, 4, 16));
    EXPECT_EQ(host_pixel(3, 3), 0u);
    EXPECT_FALSE(vmsvga_screen_handoff_seed(s, nullptr, 4, 4, 15));
}

TEST_F(VmvgaHandoffTest, SeedKeepsTheBufferTheConsoleShows)
{
    start();
    show_grey(64, 64);
    ASSERT_TRUE(define(64, 64, VMSVGA_GMR_NONE));
    uint8_t *first = s->screen_base;
    ASSERT_EQ(shown_data(), first);
    // A second seed while the console shows the first buffer: it is
    // retired, not freed, and stays readable until the console moves on.
    ASSERT_TRUE(vmsvga_screen_handoff_seed(s, shown(), 32, 32, 128));
    EXPECT_EQ(s->screen_retired_base, first);
    EXPECT_NE(s->screen_base, first);
    EXPECT_EQ(shown_data()[0], 0x80) << "read through the console's surface";
    // The console rebound to the new buffer: the retired one goes.
    s->screen_width = s->screen_height = 32;
    s->screen_stride = 128;
    s->active_width = s->active_height = 32;
    s->active_stride = 128;
    s->svga_surface_bound = false;
    vmsvga_check_size(s);
    EXPECT_EQ(shown_data(), s->screen_base);
    EXPECT_EQ(s->screen_retired_base, nullptr);
}

TEST_F(VmvgaHandoffTest, GmrfbBlitsDuringAHandOff)
{
    start();
    show_grey(64, 32);
    const uint32_t backing = 0x200000, src = 0x300000;
    push({SVGA_CMD_DEFINE_GMRFB, VMSVGA_GMR_FRAMEBUFFER, src, 256, 0x1820});
    sync();
    auto blit = [&](int32_t w, int32_t h) {
        SVGASignedPoint p{0, 0};
        SVGASignedRect r{0, 0, w, h};
        return vmsvga_screen_blit_gmrfb_to_screen(s, &p, &r, 0);
    };
    ASSERT_TRUE(define(64, 32, VMSVGA_GMR_FRAMEBUFFER, backing, 256));
    ASSERT_TRUE(s->screen_handoff_active);
    // An all-zero full blit from VRAM: the backing is written, the host
    // buffer shown is not, and the hand-off goes on.
    vram_fill(backing, 256, 64, 32, 0x00445566);
    vram_fill(src, 256, 64, 32, 0);
    ASSERT_TRUE(blit(64, 32));
    uint32_t v;
    memcpy(&v, vram() + backing + 256 * 5 + 20, 4);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(host_pixel(20, 5), 0x00808080u);
    EXPECT_TRUE(s->screen_handoff_active);
    EXPECT_TRUE(s->screen_handoff_skipped_same_backing_full);
    // Content smaller than the screen is mirrored, the hand-off goes on.
    vram_fill(src, 256, 64, 32, 0x00123456);
    ASSERT_TRUE(blit(32, 32));
    EXPECT_EQ(host_pixel(5, 5), 0x00123456u);
    EXPECT_EQ(host_pixel(40, 5), 0x00808080u);
    EXPECT_TRUE(s->screen_handoff_active);
    // A full-screen blit with content ends it at once.
    ASSERT_TRUE(blit(64, 32));
    EXPECT_FALSE(s->screen_handoff_active);
    EXPECT_EQ(shown_data(), vram() + backing);
}

TEST_F(VmvgaHandoffTest, PresentRectangles)
{
    start();
    show_grey(64, 32);
    ASSERT_TRUE(define(64, 32, VMSVGA_GMR_FRAMEBUFFER, 0x10000, 256));
    vram_fill(0x10000, 256, 64, 32, 0);
    // Black is held while hold frames remain, shown once they are gone.
    EXPECT_FALSE(vmsvga_screen_handoff_present_rect(s, 0, 0, 64, 32));
    EXPECT_EQ(host_pixel(3, 3), 0x00808080u);
    vram_fill(0x10000, 256, 8, 8, 0x00ABCDEF);
    EXPECT_TRUE(vmsvga_screen_handoff_present_rect(s, 0, 0, 8, 8));
    EXPECT_EQ(host_pixel(3, 3), 0x00ABCDEFu);
    EXPECT_TRUE(s->screen_handoff_active) << "a part does not end it";
    // Byte 3 does not count: still black.
    vram_fill(0x10000, 256, 64, 32, 0xFF000000u);
    EXPECT_FALSE(vmsvga_screen_handoff_present_rect(s, 0, 0, 64, 32));
    vram_fill(0x10000, 256, 64, 32, 0x00000100u);
    EXPECT_TRUE(vmsvga_screen_handoff_present_rect(s, 0, 0, 200, 200)) << "clipped";
    EXPECT_FALSE(s->screen_handoff_active) << "the whole screen with content ends it";
    // The black test of the host buffer.
    EXPECT_FALSE(vmsvga_screen_mirror_rect_is_zero(s, 65, 1, 0, 0));
    memset(s->screen_base, 0, s->screen_base_size);
    EXPECT_TRUE(vmsvga_screen_mirror_rect_is_zero(s, 64, 32, 0, 0));
    s->screen_base[256 * 31 + 63 * 4 + 3] = 0xFF;
    EXPECT_TRUE(vmsvga_screen_mirror_rect_is_zero(s, 64, 32, 0, 0));
    s->screen_base[256 * 31 + 63 * 4 + 2] = 1;
    EXPECT_FALSE(vmsvga_screen_mirror_rect_is_zero(s, 64, 32, 0, 0));
}

TEST_F(VmvgaHandoffTest, RowHash)
{
    // 2 x 2 pixels at stride 64: 8 bytes of row 0, then 8 of row 1, in one
    // running hash; the bytes between are not read.
    std::vector<uint8_t> buf(128, 0xEE);
    std::vector<uint8_t> want;
    for (int r = 0; r < 2; r++) {
        for (int i = 0; i < 8; i++) {
            buf[r * 64 + i] = uint8_t(r * 16 + i);
            want.push_back(uint8_t(r * 16 + i));
        }
    }
    uint32_t h = 0;
    ASSERT_TRUE(vmsvga_gmr_diag_hash_rows(buf.data(), 64, 8, 2, &h));
    EXPECT_EQ(h, fnv(want));
    EXPECT_FALSE(vmsvga_gmr_diag_hash_rows(buf.data(), 4, 8, 2, &h)) << "rows wider than stride";
    EXPECT_FALSE(vmsvga_gmr_diag_hash_rows(buf.data(), 64, 0, 2, &h));
    EXPECT_FALSE(vmsvga_gmr_diag_hash_rows(nullptr, 64, 8, 2, &h));
}

// ---- Legacy hand-off ----

TEST_F(VmvgaHandoffTest, LegacyHandOff)
{
    create();
    show_grey(720, 400);
    reg_write(SVGA_REG_WIDTH, 640);
    reg_write(SVGA_REG_HEIGHT, 480);
    reg_write(SVGA_REG_BITS_PER_PIXEL, 32);
    reg_write(SVGA_REG_ENABLE, 1);
    fifo_setup(4096, 65536);
    reg_write(SVGA_REG_CONFIG_DONE, 1);
    memset(vram(), 0, 640 * 480 * 4);
    refresh();
    ASSERT_TRUE(s->legacy_handoff_active);
    EXPECT_EQ(shown_data(), s->screen_base) << "the old image stays up";
    EXPECT_EQ(host_pixel(320, 240), 0x00808080u);
    EXPECT_EQ(s->legacy_handoff_hold_frames, 8u);
    // A partial black rectangle is not copied and re-arms the countdown.
    s->legacy_handoff_timeout_armed = false;
    s->legacy_handoff_hold_frames = 0;
    vmsvga_legacy_handoff_present_rect(s, 10, 10, 20, 20);
    EXPECT_TRUE(s->legacy_handoff_timeout_armed);
    EXPECT_EQ(s->legacy_handoff_hold_frames, 8u);
    EXPECT_EQ(host_pixel(15, 15), 0x00808080u);
    // Content in a part is copied.
    for (uint32_t y = 0; y < 480; y++) {
        for (uint32_t x = 0; x < 640; x++) {
            uint32_t v = 0x00010203u + x;
            memcpy(vram() + y * 2560 + x * 4, &v, 4);
        }
    }
    vmsvga_legacy_handoff_present_rect(s, 10, 10, 20, 20);
    EXPECT_EQ(host_pixel(15, 15), 0x00010203u + 15);
    EXPECT_FALSE(s->legacy_handoff_rebind);
    // The whole mode with content: rebind, and the next scan-out shows VRAM
    // and lets the buffers go.
    vmsvga_legacy_handoff_present_rect(s, 0, 0, 640, 480);
    EXPECT_TRUE(s->legacy_handoff_rebind);
    EXPECT_FALSE(s->legacy_handoff_timeout_armed);
    refresh();
    EXPECT_EQ(shown_data(), vram());
    EXPECT_FALSE(s->legacy_handoff_active);
    EXPECT_EQ(s->screen_base, nullptr);
    EXPECT_EQ(s->screen_retired_base, nullptr);
    // Shown from VRAM already: no new hand-off.
    EXPECT_FALSE(vmsvga_legacy_handoff_arm(s));
}

TEST_F(VmvgaHandoffTest, LegacyHandOffRefusals)
{
    struct Case {
        uint32_t w, h, bpp;
    };
    for (const Case &c : {Case{1024, 768, 16}, Case{1024, 768, 8}}) {
        create();
        show_grey(720, 400);
        reg_write(SVGA_REG_WIDTH, c.w);
        reg_write(SVGA_REG_HEIGHT, c.h);
        reg_write(SVGA_REG_BITS_PER_PIXEL, c.bpp);
        reg_write(SVGA_REG_ENABLE, 1);
        fifo_setup(4096, 65536);
        reg_write(SVGA_REG_CONFIG_DONE, 1);
        refresh();
        EXPECT_FALSE(s->legacy_handoff_active) << c.bpp;
        EXPECT_EQ(shown_data(), vram()) << c.bpp;
        destroy();
    }
    // Larger than 2560 x 1600, a preseed, a held front end, direct scan-out.
    start();
    show_grey(720, 400);
    s->active_valid = true;
    s->active_depth = 32;
    s->active_width = 2561;
    s->active_height = 1600;
    s->active_stride = 2561 * 4;
    EXPECT_FALSE(vmsvga_legacy_handoff_arm(s));
    s->active_width = 2560;
    s->active_stride = 2560 * 4;
    s->screen_frontend_hold_frames = 1;
    EXPECT_FALSE(vmsvga_legacy_handoff_arm(s));
    s->screen_frontend_hold_frames = 0;
    s->legacy_handoff_rebind = true;
    EXPECT_FALSE(vmsvga_legacy_handoff_arm(s));
    s->legacy_handoff_rebind = false;
    EXPECT_TRUE(vmsvga_legacy_handoff_arm(s));
    EXPECT_EQ(s->screen_stride, 2560u * 4);
}

// ---- Preseed and direct scan-out ----

TEST_F(VmvgaHandoffTest, PreseedIsUsedOnceByTheNextSeed)
{
    start();
    show_image(8, 8, [](uint32_t x, uint32_t) { return x < 4 ? 0x00FF0000u : 0x000000FFu; });
    ASSERT_TRUE(vmsvga_screen_preseed_capture(s, shown(), "gb-screentarget-surface"));
    EXPECT_EQ(s->screen_preseed_width, 8u);
    EXPECT_EQ(s->screen_preseed_stride, 32u);
    // The console changes; the seed still takes the preseed image.
    std::vector<uint8_t> preseed(s->screen_preseed_base, s->screen_preseed_base + 8 * 32);
    show_grey(8, 8);
    diagnostics_on();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(vmsvga_screen_handoff_seed(s, shown(), 8, 8, 32));
    std::string err = testing::internal::GetCapturedStderr();
    char want[96];
    snprintf(want, sizeof(want), "source-hash=0x%08x source-hash-valid=1 preseed=1",
             fnv(preseed));
    EXPECT_NE(err.find(want), std::string::npos) << err;
    object_property_set_bool(OBJECT(dev), "debug-log", false, &error_abort);
    EXPECT_EQ(host_pixel(0, 0), 0x00FF0000u);
    EXPECT_EQ(host_pixel(7, 7), 0x000000FFu);
    EXPECT_EQ(s->screen_preseed_base, nullptr);
    EXPECT_EQ(s->screen_preseed_size, 0u);
    // The next one takes the surface.
    ASSERT_TRUE(vmsvga_screen_handoff_seed(s, shown(), 8, 8, 32));
    EXPECT_EQ(host_pixel(0, 0), 0x00808080u);
    EXPECT_FALSE(vmsvga_screen_preseed_capture(s, nullptr, "none"));
}

TEST_F(VmvgaHandoffTest, DirectScanout)
{
    start();
    show_grey(64, 32);
    std::vector<uint32_t> shadow(64 * 32, 0x00C0FFEE);
    auto *buf = reinterpret_cast<uint8_t *>(shadow.data());
    // A backed screen, and one during its hand-off, are refused.
    ASSERT_TRUE(define(64, 32, VMSVGA_GMR_FRAMEBUFFER, 0x10000, 256));
    EXPECT_FALSE(vmsvga_screen_direct_attach(s, 7, buf, shadow.size() * 4, 256));
    ASSERT_TRUE(vmsvga_screen_destroy(s, 0));
    ASSERT_TRUE(define(64, 32, VMSVGA_GMR_NONE));
    s->screen_handoff_active = true;
    EXPECT_FALSE(vmsvga_screen_direct_attach(s, 7, buf, shadow.size() * 4, 256));
    s->screen_handoff_active = false;
    EXPECT_FALSE(vmsvga_screen_direct_attach(s, 7, buf, 100, 256)) << "too small";
    EXPECT_FALSE(vmsvga_screen_direct_attach(s, 7, buf, shadow.size() * 4, 260)) << "stride";
    // Attached: the console shows the buffer in place.
    diagnostics_on();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(vmsvga_screen_direct_attach(s, 7, buf, shadow.size() * 4, 256));
    EXPECT_EQ(shown_data(), buf);
    DisplaySurface *bound = shown();
    s->invalidated = false;
    ASSERT_TRUE(vmsvga_screen_direct_attach(s, 7, buf, shadow.size() * 4, 256));
    EXPECT_EQ(shown(), bound) << "the same buffer twice changes nothing";
    EXPECT_FALSE(s->invalidated);
    // Detached: the shadow is copied into the host buffer first.
    ASSERT_TRUE(vmsvga_screen_direct_detach(s, "test"));
    std::string err = testing::internal::GetCapturedStderr();
    object_property_set_bool(OBJECT(dev), "debug-log", false, &error_abort);
    // The lines name the source by its attachment, never by a host address.
    for (const char *line : {"VMVGA-DIRECT-SCANOUT phase=attach sid=7 source=1 size=64x32 ",
                             "VMVGA-DIRECT-SCANOUT phase=materialize reason=test sid=7 source=1 ",
                             "VMVGA-DIRECT-SCANOUT phase=detach reason=test sid=7 source=1\n"}) {
        EXPECT_NE(err.find(line), std::string::npos) << line << " in " << err;
    }
    std::string direct;
    for (size_t at = err.find("VMVGA-DIRECT-SCANOUT"); at != std::string::npos;
         at = err.find("VMVGA-DIRECT-SCANOUT", at + 1)) {
        direct += err.substr(at, err.find('\n', at) - at + 1);
    }
    for (const void *host :
         {static_cast<const void *>(buf), static_cast<const void *>(s->screen_base)}) {
        char text[32];
        snprintf(text, sizeof(text), "%p", host);
        EXPECT_EQ(direct.find(text), std::string::npos) << text << " in " << direct;
    }
    EXPECT_EQ(direct.find("0x"), std::string::npos) << direct;
    EXPECT_FALSE(s->screen_direct_active);
    EXPECT_EQ(s->screen_direct_sid, 0xFFFFFFFFu);
    EXPECT_EQ(shown_data(), s->screen_base);
    EXPECT_EQ(host_pixel(63, 31), 0x00C0FFEEu);
    EXPECT_TRUE(vmsvga_screen_direct_detach(s, "again")) << "not active: nothing to do";
}

// ---- The command table ----

enum Outcome { CONSUMED, PUT_BACK, HALTS };

struct TableRow {
    const char *what;
    std::vector<uint32_t> words;
    Outcome outcome;
};

std::vector<uint32_t> with_payload(std::vector<uint32_t> head, size_t payload)
{
    head.resize(head.size() + payload, 0);
    return head;
}

TEST_F(VmvgaHandoffTest, CommandTableWordsAndOutcomes)
{
    const std::vector<TableRow> rows = {
        {"0", {0}, HALTS},
        {"UPDATE", {1, 0, 0, 1, 1}, CONSUMED},
        {"RECT_FILL refused", {2, 0, 0, 0, 9999, 1}, CONSUMED},
        {"RECT_COPY", {3, 0, 0, 1, 1, 1, 1}, CONSUMED},
        {"DEFINE_BITMAP width 0", {4, 1, 0, 1}, HALTS},
        {"DEFINE_BITMAP_SCANLINE", {5, 1, 8, 1, 0, 0xFF}, CONSUMED},
        {"DEFINE_PIXMAP depth 0", {6, 1, 1, 1, 0}, HALTS},
        {"DEFINE_PIXMAP_SCANLINE", {7, 1, 1, 1, 32, 0, 0xFF}, CONSUMED},
        {"RECT_BITMAP_FILL no object", {8, 3, 0, 0, 1, 1, 0, 0}, CONSUMED},
        {"RECT_PIXMAP_FILL no object", {9, 3, 0, 0, 1, 1}, CONSUMED},
        {"RECT_BITMAP_COPY no object", {10, 3, 0, 0, 0, 0, 1, 1, 0, 0}, CONSUMED},
        {"RECT_PIXMAP_COPY no object", {11, 3, 0, 0, 0, 0, 1, 1}, CONSUMED},
        {"FREE_OBJECT 500", {12, 500}, CONSUMED},
        {"RECT_ROP_FILL", {13, 0, 0, 0, 1, 1, 3}, CONSUMED},
        {"RECT_ROP_COPY", {14, 0, 0, 1, 1, 1, 1, 3}, CONSUMED},
        {"RECT_ROP_BITMAP_FILL rop 16", {15, 3, 0, 0, 1, 1, 0, 0, 16}, CONSUMED},
        {"RECT_ROP_PIXMAP_FILL", {16, 3, 0, 0, 1, 1, 6}, CONSUMED},
        {"RECT_ROP_BITMAP_COPY", {17, 3, 0, 0, 0, 0, 1, 1, 0, 0, 6}, CONSUMED},
        {"RECT_ROP_PIXMAP_COPY", {18, 3, 0, 0, 0, 0, 1, 1, 6}, CONSUMED},
        {"DEFINE_CURSOR 32x32 1/32", with_payload({19, 1, 0, 0, 32, 32, 1, 32}, 32 + 1024),
         CONSUMED},
        {"DEFINE_CURSOR 513 wide", with_payload({19, 1, 0, 0, 513, 1, 1, 32}, 17 + 513), HALTS},
        {"DISPLAY_CURSOR", {20, 1, 1}, CONSUMED},
        {"MOVE_CURSOR", {21, 5, 5}, CONSUMED},
        {"DEFINE_ALPHA_CURSOR 1x1", {22, 1, 0, 0, 1, 1, 0xFF00FF00u}, CONSUMED},
        {"DRAW_GLYPH 10x3", {23, 0, 0, 10, 3, 0xFFFFFF, 0, 0}, CONSUMED},
        {"DRAW_GLYPH_CLIPPED 10x3", {24, 0, 0, 10, 3, 0xFFFFFF, 0, 0, 0, 640, 480, 0, 0},
         CONSUMED},
        {"UPDATE_VERBOSE", {25, 0, 0, 1, 1, 7}, CONSUMED},
        {"SURFACE_FILL bad descriptor", {26, 0, 2, 0, 0, 1, 1, 3}, CONSUMED},
        {"SURFACE_COPY bad descriptor", {27, 2, 2, 0, 0, 0, 0, 1, 1, 3}, CONSUMED},
        {"SURFACE_ALPHA_BLEND bad descriptor", {28, 2, 2, 0, 0, 0, 0, 1, 1, 3, 0, 0, 0},
         CONSUMED},
        {"FRONT_ROP_FILL rop 6", {29, 0, 0, 0, 1, 1, 6}, CONSUMED},
        {"FENCE", {30, 9}, CONSUMED},
        {"ESCAPE 0x20001 size 16", {33, 0, 16, 0x20001, 1, 2, 3}, CONSUMED},
        {"ESCAPE size 6", {33, 0, 6, 0x20002, 0}, CONSUMED},
        {"ESCAPE other namespace", {33, 5, 8, 1, 2}, CONSUMED},
        {"DEFINE_SCREEN 28", {34, 28, 0, 1, 64, 64, 0, 0}, CONSUMED},
        {"DEFINE_SCREEN 40", {34, 40, 0, 1, 64, 64, 0, 0, VMSVGA_GMR_NONE, 0, 0}, CONSUMED},
        {"DEFINE_SCREEN 60", with_payload({34, 60, 0, 1, 64, 64, 0, 0, VMSVGA_GMR_NONE, 0, 0, 0}, 4),
         CONSUMED},
        {"DEFINE_SCREEN 29", with_payload({34, 29, 0, 1, 64, 64, 0, 0}, 1), HALTS},
        {"DEFINE_SCREEN 39", with_payload({34, 39, 0, 1, 64, 64, 0, 0}, 3), HALTS},
        {"DEFINE_SCREEN 43", with_payload({34, 43, 0, 1, 64, 64, 0, 0}, 4), HALTS},
        {"DESTROY_SCREEN", {35, 0}, CONSUMED},
        {"DEFINE_GMRFB", {36, VMSVGA_GMR_FRAMEBUFFER, 0, 256, 0x1820}, CONSUMED},
        {"BLIT_GMRFB_TO_SCREEN", {37, 0, 0, 0, 0, 1, 1, 0}, CONSUMED},
        {"BLIT_SCREEN_TO_GMRFB", {38, 0, 0, 0, 0, 1, 1, 0}, CONSUMED},
        {"ANNOTATION_FILL", {39, 0}, CONSUMED},
        {"ANNOTATION_COPY", {40, 0, 0, 0}, CONSUMED},
        {"DEFINE_GMR2 0 pages", {41, 77, 0}, CONSUMED},
        {"REMAP_GMR2 flags 2, 10 pages", with_payload({42, 1, 2, 0, 10}, 20), CONSUMED},
        {"REMAP_GMR2 flags 1", with_payload({42, 1, 1, 0, 10}, 2), CONSUMED},
        {"REMAP_GMR2 flags 6", with_payload({42, 1, 6, 0, 10}, 2), CONSUMED},
        {"REMAP_GMR2 flags 8", with_payload({42, 1, 8, 0, 1}, 1), HALTS},
        {"43", {43}, HALTS},
        {"44", {44}, HALTS},
        {"NOP", {45}, CONSUMED},
        {"NOP_ERROR", {46}, CONSUMED},
        {"47", {47}, HALTS},
    };
    for (const TableRow &row : rows) {
        SCOPED_TRACE(row.what);
        // All but the last word: put back whatever the outcome.
        if (row.words.size() > 1) {
            start();
            push(std::vector<uint32_t>(row.words.begin(), row.words.end() - 1));
            sync();
            EXPECT_EQ(stop(), 4096u) << "one word short";
            destroy();
        }
        start();
        push(row.words);
        sync();
        uint32_t end = 4096 + 4 * uint32_t(row.words.size());
        EXPECT_EQ(stop(), row.outcome == CONSUMED ? end : 4096u);
        if (row.outcome == HALTS) {
            // What follows never runs.
            push({SVGA_CMD_FENCE, 5});
            sync();
            EXPECT_EQ(stop(), 4096u);
        }
        destroy();
    }
}

TEST_F(VmvgaHandoffTest, ScreenCommandsThroughTheRing)
{
    start();
    show_grey(640, 480);
    diagnostics_on();
    // A definition of size 60: 15 record words, 4 skipped after the clone
    // count; the command behind it runs.
    testing::internal::CaptureStderr();
    push(with_payload({SVGA_CMD_DEFINE_SCREEN, 60, 0, 1, 200, 100, 10, 20, VMSVGA_GMR_FRAMEBUFFER,
                       0x8000, 1024, 2},
                      4));
    push({SVGA_CMD_DESTROY_SCREEN});
    sync();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(s->screen_defined);
    EXPECT_EQ(s->screen_root_x, 10);
    EXPECT_EQ(s->screen_clone_count, 2u);
    EXPECT_EQ(s->screen_backing_pitch, 1024u);
    EXPECT_NE(err.find("VMVGA-SCREEN-REJECT destroy reason=fifo-truncated remaining=1"),
              std::string::npos)
        << err;
    testing::internal::CaptureStderr();
    push({0, SVGA_CMD_NOP_ERROR});
    sync();
    err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(s->screen_defined);
    EXPECT_NE(err.find("VMVGA-WARN NOP_ERROR command received cmd=46"), std::string::npos)
        << err;
    EXPECT_EQ(stop(), next);
}
} // namespace
