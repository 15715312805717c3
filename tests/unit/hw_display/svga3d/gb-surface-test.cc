// Guest-backed surfaces through the FIFO, with their object tables and
// MOBs in guest RAM: definitions good and bad in all four payload versions
// on both adapters, destruction, binding, the transfers between MOB and
// CPU image on the adapter without 3D (compared byte for byte), the
// readback rule of the CPU shadow against the recording renderer with the
// per-packet journal, and the command sequence the Linux driver sends for
// its display surface.
#include "hw_display/vmvga/guest-memory-fixture.h"
#include "recording-renderer.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{
constexpr uint64_t kPage = 4096;
// Guest RAM pages: 1 the MOB table, 2..3 the surface table, 16.. MOBs.
constexpr uint64_t kMobTablePage = 1;
constexpr uint64_t kSurfaceTablePage = 2;
constexpr uint32_t kSurfaceTableBytes = 2 * 4096;
constexpr uint32_t kX8R8G8B8 = SVGA3D_X8R8G8B8;
constexpr uint32_t kR5G6B5 = SVGA3D_R5G6B5;
constexpr uint32_t kNone = SVGA3D_INVALID_ID;

class VmvgaGbSurfaceTest : public VmvgaGuestMemoryTest
{
  protected:
    // A CPU-only adapter, or (WITH_3D) one with the recording renderer.
    void boot(bool with_3d)
    {
        if (with_3d) {
            RecordingRenderer::install();
            g_setenv("OMBRIX_3D_HEADLESS", "1", true);
        }
        start();
        ASSERT_EQ(s->svga3d_capable, with_3d);
        diagnostics_on();
        set_otable(SVGA_OTABLE_MOB, kMobTablePage, 4096);
        set_otable(SVGA_OTABLE_SURFACE, kSurfaceTablePage, kSurfaceTableBytes);
    }
    void set_otable(uint32_t type, uint64_t ppn, uint32_t size)
    {
        run({SVGA_3D_CMD_SET_OTABLE_BASE64, 24, type, (uint32_t)ppn, 0, size, 0,
             SVGA3D_MOBFMT_RANGE});
    }
    // MOB ID over SIZE bytes of guest RAM from page PAGE.
    void mob(uint32_t id, uint64_t page, uint32_t size)
    {
        run({SVGA_3D_CMD_DEFINE_GB_MOB64, 20, id, SVGA3D_MOBFMT_RANGE, (uint32_t)page, 0, size});
        ASSERT_NE(vmsvga3d_mob_get(s, id), nullptr);
    }
    uint8_t *mob_bytes(uint64_t page) { return ram() + page * kPage; }
    std::vector<uint32_t> define_v2(uint32_t sid, uint32_t flags, uint32_t format, uint32_t levels,
                                    SVGA3dSize size, uint32_t array_size)
    {
        return {SVGA_3D_CMD_DEFINE_GB_SURFACE_V2,
                44,
                sid,
                flags,
                format,
                levels,
                0,
                0,
                size.width,
                size.height,
                size.depth,
                array_size,
                0};
    }
    std::vector<uint32_t> define_v4(uint32_t sid, uint64_t flags, uint32_t format, uint32_t levels,
                                    SVGA3dSize size, uint32_t array_size, uint32_t quality,
                                    uint32_t stride)
    {
        return {SVGA_3D_CMD_DEFINE_GB_SURFACE_V4,
                56,
                sid,
                (uint32_t)flags,
                (uint32_t)(flags >> 32),
                format,
                levels,
                0,
                0,
                quality,
                0,
                size.width,
                size.height,
                size.depth,
                array_size,
                stride};
    }
    std::vector<uint32_t> bind(uint32_t sid, uint32_t mobid)
    {
        return {SVGA_3D_CMD_BIND_GB_SURFACE, 8, sid, mobid};
    }
    // UPDATE_GB_IMAGE, or READBACK_GB_IMAGE_PARTIAL with INVERT.
    std::vector<uint32_t> image_box(uint32_t cmd, SVGA3dSurfaceImageId id, SVGA3dBox b,
                                    uint32_t invert = 0)
    {
        std::vector<uint32_t> w = {cmd, 0,   id.sid, id.face, id.mipmap, b.x,
                                   b.y, b.z, b.w,    b.h,     b.d};
        if (cmd == SVGA_3D_CMD_READBACK_GB_IMAGE_PARTIAL) {
            w.push_back(invert);
        }
        w[1] = (uint32_t)(w.size() - 2) * 4;
        return w;
    }
    std::vector<uint32_t> update_image(SVGA3dSurfaceImageId id, SVGA3dBox b)
    {
        return image_box(SVGA_3D_CMD_UPDATE_GB_IMAGE, id, b);
    }
    std::vector<uint32_t> partial(SVGA3dSurfaceImageId id, SVGA3dBox b, uint32_t invert)
    {
        return image_box(SVGA_3D_CMD_READBACK_GB_IMAGE_PARTIAL, id, b, invert);
    }
    SVGAOTableSurfaceEntry entry(uint32_t sid)
    {
        SVGAOTableSurfaceEntry e;
        memcpy(&e, ram() + kSurfaceTablePage * kPage + sizeof(e) * sid, sizeof(e));
        return e;
    }
    VMSVGA3DSurface *surface(uint32_t sid)
    {
        return s->svga3d ? s->svga3d->surfaces[sid] : nullptr;
    }
    VMSVGA3DSurfaceImage &image(uint32_t sid, uint32_t index) { return surface(sid)->mips[index]; }
    // Fills N bytes at P with a pattern that differs for each SEED.
    static void pattern(uint8_t *p, size_t n, uint8_t seed)
    {
        for (size_t i = 0; i < n; i++) {
            p[i] = (uint8_t)(seed + i * 7 + (i >> 8));
        }
    }
};

// Definitions and their refusals, on both adapters: the element and image
// counts, the sizes, the stored quality and stride, and the lines.
TEST_F(VmvgaGbSurfaceTest, DefinitionTable)
{
    for (bool with_3d : {false, true}) {
        SCOPED_TRACE(with_3d ? "3D adapter" : "CPU-only adapter");
        boot(with_3d);
        const std::string gb = with_3d ? "VMVGA-GB-SURFACE" : "VMVGA-2D-GB-SURFACE";
        static const struct {
            const char *what;
            uint64_t flags;
            uint32_t levels;
            SVGA3dSize size;
            uint32_t array_size;
            uint32_t elements; // 0: refused with REASON
            const char *reason;
        } rows[] = {
            {"cube, array 0", SVGA3D_SURFACE_CUBEMAP, 2, {8, 8, 1}, 0, 6, nullptr},
            {"cube, array 12", SVGA3D_SURFACE_CUBEMAP, 1, {8, 8, 1}, 12, 12, nullptr},
            {"cube, array 8", SVGA3D_SURFACE_CUBEMAP, 1, {8, 8, 1}, 8, 0, "ARRAY"},
            {"array 2048", 0, 1, {1, 1, 1}, 2048, 2048, nullptr},
            {"array 2049", 0, 1, {1, 1, 1}, 2049, 0, "RANGE"},
            {"0 levels", 0, 0, {4, 4, 1}, 0, 0, "RANGE"},
            {"17 levels", 0, 17, {4, 4, 1}, 0, 0, "RANGE"},
            {"plain, array 0", 0, 3, {7, 3, 1}, 0, 1, nullptr},
        };
        uint32_t sid = 1;
        for (const auto &r : rows) {
            SCOPED_TRACE(r.what);
            std::string err = traced(
                define_v4(sid, r.flags, kX8R8G8B8, r.levels, r.size, r.array_size, 9, 65540));
            VMSVGA3DSurface *made = surface(sid);
            if (!r.elements) {
                EXPECT_EQ(made, nullptr);
                EXPECT_NE(err.find(gb + " result=REJECT reason=" + r.reason +
                                   " sid=" + std::to_string(sid)),
                          std::string::npos)
                    << err;
                EXPECT_EQ(entry(sid).format, 0u) << "no entry written";
                sid++;
                continue;
            }
            ASSERT_NE(made, nullptr) << err;
            EXPECT_EQ(made->array_elements, r.elements);
            EXPECT_EQ(made->mip_count, r.elements * r.levels);
            EXPECT_TRUE(made->guest_backed);
            EXPECT_EQ(made->multisample_quality, 3u);
            EXPECT_EQ(made->buffer_byte_stride, 4u);
            EXPECT_EQ(made->dxvk_surface != nullptr, with_3d);
            SVGAOTableSurfaceEntry e = entry(sid);
            EXPECT_EQ(e.mobid, kNone);
            EXPECT_EQ(e.qualityLevel, 3u);
            EXPECT_EQ(e.bufferByteStride, 4u);
            EXPECT_EQ(e.arraySize, r.array_size);
            EXPECT_EQ(e.numMipLevels, r.levels);
            EXPECT_EQ(e.format, kX8R8G8B8);
            EXPECT_EQ(e.size.width, r.size.width);
            EXPECT_NE(err.find(std::string(with_3d ? "VMVGA-SURFACE" : "VMVGA-2D-SURFACE") +
                               " result=OK sid=" + std::to_string(sid)),
                      std::string::npos)
                << err;
            sid++;
        }
        // The 7x3 chain of the last row.
        const SVGA3dSize want[] = {{7, 3, 1}, {3, 1, 1}, {1, 1, 1}};
        for (uint32_t m = 0; m < 3; m++) {
            EXPECT_EQ(image(sid - 1, m).size.width, want[m].width) << m;
            EXPECT_EQ(image(sid - 1, m).size.height, want[m].height) << m;
        }
        // A cube's faces 1..5 declare its levels, a plain surface's none.
        EXPECT_EQ(surface(1)->face[5].numMipLevels, 2u);
        EXPECT_EQ(surface(sid - 1)->face[1].numMipLevels, 0u);
        destroy();
    }
}

// Short payloads and version 4 outside vgpu 11 change nothing.
TEST_F(VmvgaGbSurfaceTest, ShortAndForeignPayloadsDoNothing)
{
    boot(false);
    // Version 1 needs 36 bytes: 32 is consumed without effect.
    std::string err = traced({SVGA_3D_CMD_DEFINE_GB_SURFACE, 32, 3, 0, kX8R8G8B8, 1, 0, 0, 4, 4});
    EXPECT_EQ(surface(3), nullptr);
    EXPECT_EQ(err.find("GB-SURFACE"), std::string::npos) << err;
    run({SVGA_3D_CMD_DEFINE_GB_SURFACE, 36, 3, 0, kX8R8G8B8, 1, 0, 0, 4, 4, 1});
    ASSERT_NE(surface(3), nullptr);
    s->vgpu_generation = VMSVGA_VGPU_10;
    run(define_v4(4, 0, kX8R8G8B8, 1, {4, 4, 1}, 0, 0, 0));
    EXPECT_EQ(surface(4), nullptr);
}

// Without a surface table the definition is refused and the sid keeps the
// surface it had; with one, a redefinition of a bound surface leaves it
// unbound with zeroed contents.
TEST_F(VmvgaGbSurfaceTest, ObjectTableAndRedefinition)
{
    for (bool with_3d : {false, true}) {
        SCOPED_TRACE(with_3d ? "3D adapter" : "CPU-only adapter");
        boot(with_3d);
        mob(5, 16, 4096);
        run(define_v2(7, 0, kX8R8G8B8, 1, {4, 4, 1}, 0));
        run(bind(7, 5));
        ASSERT_EQ(entry(7).mobid, 5u);
        memset(image(7, 0).data, 0xAB, image(7, 0).data_size);
        VMSVGA3DSurface *before = surface(7);
        size_t bytes = s->svga3d->gb_surface_bytes;
        // The table goes away: the next definition cannot write its entry.
        set_otable(SVGA_OTABLE_SURFACE, 0, 0);
        std::string err = traced(define_v2(7, 0, kR5G6B5, 1, {8, 8, 1}, 0));
        const char *tag = with_3d ? "VMVGA-GB-SURFACE" : "VMVGA-2D-GB-SURFACE";
        EXPECT_NE(err.find(std::string(tag) +
                           " result=REJECT reason=OTABLE sid=7 format=" + std::to_string(kR5G6B5)),
                  std::string::npos)
            << err;
        EXPECT_EQ(surface(7), before);
        EXPECT_EQ(image(7, 0).data[0], 0xAB);
        EXPECT_EQ(s->svga3d->gb_surface_bytes, bytes) << "the refused surface is not counted";
        // Back with the table (its old bytes are still in guest RAM).
        set_otable(SVGA_OTABLE_SURFACE, kSurfaceTablePage, kSurfaceTableBytes);
        ASSERT_EQ(entry(7).mobid, 5u);
        run(define_v2(7, 0, kX8R8G8B8, 1, {4, 4, 1}, 0));
        EXPECT_NE(surface(7), before);
        EXPECT_EQ(entry(7).mobid, kNone);
        EXPECT_EQ(image(7, 0).data[0], 0);
        if (!with_3d) {
            EXPECT_EQ(surface(7)->vmsvga2d_mobid, kNone);
        }
        EXPECT_EQ(s->svga3d->gb_surface_bytes, bytes);
        destroy();
    }
}

// DESTROY_GB_SURFACE writes the destroyed entry on both adapters, also for
// a sid that holds nothing; a short payload does nothing.
TEST_F(VmvgaGbSurfaceTest, Destruction)
{
    for (bool with_3d : {false, true}) {
        SCOPED_TRACE(with_3d ? "3D adapter" : "CPU-only adapter");
        boot(with_3d);
        run(define_v2(2, 0, kX8R8G8B8, 1, {4, 4, 1}, 0));
        ASSERT_NE(surface(2), nullptr);
        run({SVGA_3D_CMD_DESTROY_GB_SURFACE, 0});
        EXPECT_NE(surface(2), nullptr);
        std::string err = traced({SVGA_3D_CMD_DESTROY_GB_SURFACE, 4, 2});
        EXPECT_EQ(surface(2), nullptr);
        EXPECT_EQ(s->svga3d->gb_surface_bytes, 0u);
        SVGAOTableSurfaceEntry e = entry(2);
        EXPECT_EQ(e.mobid, kNone);
        EXPECT_EQ(e.format, 0u);
        EXPECT_EQ(e.numMipLevels, 0u);
        if (!with_3d) {
            EXPECT_NE(err.find("VMVGA-2D-SURFACE-DESTROY sid=2 result=OK"), std::string::npos)
                << err;
        }
        // An undefined sid still gets the destroyed entry.
        memset(ram() + kSurfaceTablePage * kPage + 64 * 9, 0x5A, 64);
        err = traced({SVGA_3D_CMD_DESTROY_GB_SURFACE, 4, 9});
        EXPECT_EQ(entry(9).mobid, kNone);
        EXPECT_EQ(entry(9).format, 0u);
        EXPECT_EQ(err.find("DESTROY sid=9"), std::string::npos) << err;
        destroy();
    }
}

// A screen-target surface defined before any screen exists captures the
// console picture once.
TEST_F(VmvgaGbSurfaceTest, ScreenTargetCapturesTheConsoleOnce)
{
    boot(false);
    ASSERT_FALSE(s->screen_defined);
    ASSERT_EQ(s->screen_preseed_base, nullptr);
    run(define_v2(1, 0, kX8R8G8B8, 1, {4, 4, 1}, 0));
    EXPECT_EQ(s->screen_preseed_base, nullptr) << "not a screen target";
    run(define_v2(2, SVGA3D_SURFACE_SCREENTARGET, kX8R8G8B8, 1, {64, 64, 1}, 0));
    uint8_t *seed = s->screen_preseed_base;
    ASSERT_NE(seed, nullptr);
    DisplaySurface *shown = zuvo_console_surface(s->vga.con);
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(s->screen_preseed_width, (uint32_t)surface_width(shown));
    EXPECT_EQ(s->screen_preseed_height, (uint32_t)surface_height(shown));
    run(define_v2(3, SVGA3D_SURFACE_SCREENTARGET, kX8R8G8B8, 1, {64, 64, 1}, 0));
    EXPECT_EQ(s->screen_preseed_base, seed) << "held: no second capture";
}

// The CPU-only transfers between a MOB and the images, byte for byte.
TEST_F(VmvgaGbSurfaceTest, SynchronisationTable)
{
    boot(false);
    constexpr uint64_t kA = 16, kB = 32;
    mob(1, kA, 8 * 4096);
    mob(2, kB, 8 * 4096);
    pattern(mob_bytes(kA), 8 * 4096, 1);
    pattern(mob_bytes(kB), 8 * 4096, 99);
    // A 5x3 R5G6B5 surface: pitch 10, not a multiple of 4.
    run(define_v2(1, 0, kR5G6B5, 1, {5, 3, 1}, 0));
    VMSVGA3DSurfaceImage &im = image(1, 0);
    ASSERT_EQ(im.pitch, 10u);

    // Without a bound MOB an update succeeds and touches nothing.
    SVGA3dSurfaceImageId id = {1, 0, 0};
    SVGA3dBox whole = {0, 0, 0, 5, 3, 1};
    memset(im.data, 0xEE, im.data_size);
    EXPECT_TRUE(vmsvga2d_gb_update_image_live(s, &id, &whole));
    EXPECT_EQ(im.data[0], 0xEE);

    // A short UPDATE_GB_IMAGE (32 of its 36 bytes) does nothing either.
    run(bind(1, 1));
    run({SVGA_3D_CMD_UPDATE_GB_IMAGE, 32, 1, 0, 0, 0, 0, 0, 5, 3});
    EXPECT_EQ(im.data[0], 0xEE);

    // A full update copies the MOB and makes it authoritative.
    run(update_image(id, whole));
    EXPECT_EQ(memcmp(im.data, mob_bytes(kA), 30), 0);
    EXPECT_TRUE(surface(1)->vmsvga2d_mob_authoritative);
    EXPECT_EQ(surface(1)->vmsvga2d_mobid, 1u);
    // A box copies its rows only, at the image and MOB pitch.
    memset(im.data, 0, im.data_size);
    run(update_image(id, {1, 1, 0, 2, 2, 1}));
    EXPECT_TRUE(surface(1)->vmsvga2d_mob_authoritative) << "the MOB stays current";
    for (uint32_t y = 0; y < 3; y++) {
        for (uint32_t x = 0; x < 10; x++) {
            bool in = y >= 1 && x >= 2 && x < 6;
            EXPECT_EQ(im.data[y * 10 + x], in ? mob_bytes(kA)[y * 10 + x] : 0) << y << "," << x;
        }
    }
    run(update_image(id, whole));
    ASSERT_TRUE(surface(1)->vmsvga2d_mob_authoritative);
    // Binding another MOB clears it.
    run(bind(1, 2));
    EXPECT_FALSE(surface(1)->vmsvga2d_mob_authoritative);
    EXPECT_EQ(surface(1)->vmsvga2d_mobid, 2u);
    EXPECT_EQ(entry(1).mobid, 2u);

    // Readback, then update: the round trip comes back byte for byte.
    pattern(im.data, im.data_size, 42);
    std::vector<uint8_t> sent(im.data, im.data + im.data_size);
    run({SVGA_3D_CMD_READBACK_GB_IMAGE, 12, 1, 0, 0});
    EXPECT_EQ(memcmp(mob_bytes(kB), sent.data(), 30), 0);
    EXPECT_EQ(mob_bytes(kB)[30], (uint8_t)(99 + 30 * 7)) << "nothing past the image";
    memset(im.data, 0, im.data_size);
    run(update_image(id, whole));
    EXPECT_EQ(memcmp(im.data, sent.data(), 30), 0);

    // With a MOB pitch of 16 the rows sit 16 bytes apart in the MOB.
    std::string err = traced({SVGA_3D_CMD_BIND_GB_SURFACE_WITH_PITCH, 12, 1, 1, 16});
    EXPECT_NE(err.find("VMVGA-GB-BIND-PITCH sid=1 mobid=1 pitch=16 flags=0x00001000"),
              std::string::npos)
        << err;
    pattern(im.data, im.data_size, 7);
    sent.assign(im.data, im.data + im.data_size);
    run({SVGA_3D_CMD_READBACK_GB_IMAGE, 12, 1, 0, 0});
    for (uint32_t y = 0; y < 3; y++) {
        EXPECT_EQ(memcmp(mob_bytes(kA) + 16 * y, sent.data() + 10 * y, 10), 0) << y;
    }
    memset(im.data, 0, im.data_size);
    run(update_image(id, whole));
    EXPECT_EQ(memcmp(im.data, sent.data(), 30), 0);
    // A MOB pitch below the image pitch is refused.
    run({SVGA_3D_CMD_BIND_GB_SURFACE_WITH_PITCH, 12, 1, 1, 8});
    memset(im.data, 0, im.data_size);
    err = traced(update_image(id, whole));
    EXPECT_EQ(im.data[0], 0);
    EXPECT_NE(err.find("VMVGA-GB-MOB-LAYOUT sid=1 sub=0 image=0 stage=row-pitch mob_pitch=8 "
                       "row_pitch=8 image_pitch=10 flags=0x00001000 levels=1 result=REJECT"),
              std::string::npos)
        << err;
    // Pitch 0 clears the flag and still writes the line.
    err = traced({SVGA_3D_CMD_BIND_GB_SURFACE_WITH_PITCH, 12, 1, 1, 0});
    EXPECT_NE(err.find("VMVGA-GB-BIND-PITCH sid=1 mobid=1 pitch=0 flags=0x00000000"),
              std::string::npos)
        << err;
    EXPECT_EQ(entry(1).mobPitch, 0u);
    EXPECT_EQ(entry(1).surface1Flags & SVGA3D_SURFACE_MOB_PITCH, 0u);
    // A bind to a MOB id outside the MOB table changes nothing.
    run(bind(1, 4096 / 16));
    EXPECT_EQ(entry(1).mobid, 1u);
    // Unbinding needs no MOB table check.
    run(bind(1, kNone));
    EXPECT_EQ(entry(1).mobid, kNone);
}

// Boxes that the image or the MOB cannot hold change nothing.
TEST_F(VmvgaGbSurfaceTest, HostileBoxesAndMobs)
{
    boot(false);
    mob(1, 16, 4096);
    mob(2, 24, 64); // smaller than the image
    run(define_v2(1, 0, kX8R8G8B8, 1, {16, 16, 1}, 0));
    VMSVGA3DSurfaceImage &im = image(1, 0);
    SVGA3dSurfaceImageId id = {1, 0, 0};
    run(bind(1, 1));
    static const struct {
        const char *what;
        SVGA3dBox box;
    } bad[] = {
        {"starts right of the image", {16, 0, 0, 1, 1, 1}},
        {"starts below", {0, 16, 0, 1, 1, 1}},
        {"starts behind", {0, 0, 1, 1, 1, 1}},
        {"empty", {0, 0, 0, 0, 1, 1}},
        {"x near 2^32", {0xFFFFFFF0u, 0, 0, 0x20, 1, 1}},
    };
    for (const auto &b : bad) {
        memset(im.data, 0x11, im.data_size);
        EXPECT_FALSE(vmsvga2d_gb_update_image_live(s, &id, &b.box)) << b.what;
        EXPECT_FALSE(vmsvga2d_gb_readback_image_partial_live(s, &id, &b.box, false)) << b.what;
        EXPECT_EQ(im.data[0], 0x11) << b.what;
    }
    // A wide box is clipped to the image.
    SVGA3dBox wide = {8, 8, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
    EXPECT_TRUE(vmsvga2d_gb_update_image_live(s, &id, &wide));
    EXPECT_EQ(memcmp(im.data + 8 * 64 + 32, ram() + 16 * kPage + 8 * 64 + 32, 32), 0);
    // The MOB ends inside the image: the transfers fail.
    run(bind(1, 2));
    SVGA3dBox whole = {0, 0, 0, 16, 16, 1};
    EXPECT_FALSE(vmsvga2d_gb_update_image_live(s, &id, &whole));
    EXPECT_FALSE(vmsvga2d_gb_readback_image_live(s, &id));
    // A missing image is refused.
    SVGA3dSurfaceImageId missing = {1, 0, 1};
    EXPECT_FALSE(vmsvga2d_gb_update_image_live(s, &missing, &whole));
    SVGA3dSurfaceImageId far = {40000, 0, 0};
    EXPECT_FALSE(vmsvga2d_gb_readback_image_live(s, &far));
}

// Partial readbacks: the box alone, or with inversion the rest of the
// image in up to four regions of a 2D image.
TEST_F(VmvgaGbSurfaceTest, PartialReadbacks)
{
    boot(false);
    constexpr uint64_t kA = 16;
    mob(1, kA, 4096);
    run(define_v2(1, 0, kX8R8G8B8, 1, {8, 8, 1}, 0));
    run(bind(1, 1));
    VMSVGA3DSurfaceImage &im = image(1, 0);
    SVGA3dSurfaceImageId id = {1, 0, 0};
    pattern(im.data, im.data_size, 3);
    memset(mob_bytes(kA), 0, 256);
    // Inverted over the whole image: nothing to copy, success.
    std::string err = traced(partial(id, {0, 0, 0, 8, 8, 1}, 1));
    EXPECT_EQ(err.find("REJECT"), std::string::npos) << err;
    for (int i = 0; i < 256; i++) {
        ASSERT_EQ(mob_bytes(kA)[i], 0) << i;
    }
    // Inverted around a centred box: four regions, the box untouched.
    err = traced(partial(id, {2, 3, 0, 4, 2, 1}, 1));
    EXPECT_NE(err.find("VMVGA-2D-GB-READBACK-PARTIAL sid=1 sub=0 box=2,3,0/4x2x1 invert=1 "
                       "regions=4 path=CPU-SHADOW result=OK"),
              std::string::npos)
        << err;
    for (uint32_t y = 0; y < 8; y++) {
        for (uint32_t x = 0; x < 8; x++) {
            bool in = x >= 2 && x < 6 && y >= 3 && y < 5;
            uint32_t o = y * 32 + x * 4;
            EXPECT_EQ(memcmp(mob_bytes(kA) + o, in ? "\0\0\0\0" : (const char *)im.data + o, 4), 0)
                << x << "," << y;
        }
    }
    EXPECT_FALSE(surface(1)->vmsvga2d_mob_authoritative);
    // Not inverted: the box alone; the whole image makes the MOB current.
    memset(mob_bytes(kA), 0, 256);
    run(partial(id, {2, 3, 0, 4, 2, 1}, 0));
    EXPECT_EQ(memcmp(mob_bytes(kA) + 3 * 32 + 8, im.data + 3 * 32 + 8, 16), 0);
    EXPECT_EQ(mob_bytes(kA)[0], 0);
    run(partial(id, {0, 0, 0, 8, 8, 1}, 0));
    EXPECT_EQ(memcmp(mob_bytes(kA), im.data, 256), 0);
    EXPECT_TRUE(surface(1)->vmsvga2d_mob_authoritative);
    // Refused boxes write the REJECT line.
    err = traced(partial(id, {9, 0, 0, 1, 1, 1}, 0));
    EXPECT_NE(err.find("VMVGA-GB-READBACK-PARTIAL sid=1 face=0 mip=0 box=9,0,0/1x1x1 invert=0 "
                       "result=REJECT"),
              std::string::npos)
        << err;
}

// UPDATE_GB_SURFACE of a 3-level cube moves 18 images element-major, each
// from its place in the MOB; READBACK_GB_SURFACE writes them all back.
TEST_F(VmvgaGbSurfaceTest, WholeSurfaceTransfers)
{
    boot(false);
    constexpr uint64_t kA = 16;
    mob(1, kA, 16 * 4096);
    run(define_v2(1, SVGA3D_SURFACE_CUBEMAP, kR5G6B5, 3, {5, 5, 1}, 0));
    ASSERT_EQ(surface(1)->mip_count, 18u);
    // Nothing without a MOB.
    std::string err = traced({SVGA_3D_CMD_UPDATE_GB_SURFACE, 4, 1});
    EXPECT_EQ(err.find("VMVGA-2D-GB-UPDATE"), std::string::npos) << err;
    run(bind(1, 1));
    pattern(mob_bytes(kA), 16 * 4096, 5);
    err = traced({SVGA_3D_CMD_UPDATE_GB_SURFACE, 4, 1});
    size_t at = 0;
    uint32_t offset = 0;
    for (uint32_t i = 0; i < 18; i++) {
        std::string line = "VMVGA-2D-GB-UPDATE sid=1 sub=" + std::to_string(i) + " ";
        size_t next = err.find(line, at);
        ASSERT_NE(next, std::string::npos) << "image " << i << " in order\n" << err;
        at = next;
        VMSVGA3DSurfaceImage &im = image(1, i);
        EXPECT_EQ(memcmp(im.data, mob_bytes(kA) + offset, im.data_size), 0) << i;
        offset += im.data_size;
    }
    EXPECT_EQ(offset, 6u * (50 + 8 + 2));
    // Readback: every image into its place.
    for (uint32_t i = 0; i < 18; i++) {
        pattern(image(1, i).data, image(1, i).data_size, (uint8_t)(100 + i));
    }
    run({SVGA_3D_CMD_READBACK_GB_SURFACE, 4, 1});
    offset = 0;
    for (uint32_t i = 0; i < 18; i++) {
        VMSVGA3DSurfaceImage &im = image(1, i);
        EXPECT_EQ(memcmp(im.data, mob_bytes(kA) + offset, im.data_size), 0) << i;
        offset += im.data_size;
    }
    // Invalidation on the CPU-only adapter changes nothing and says so.
    err = traced({SVGA_3D_CMD_INVALIDATE_GB_SURFACE, 4, 1});
    EXPECT_NE(err.find("VMVGA-2D-GB-INVALIDATE sid=1 scope=surface result=OK"), std::string::npos)
        << err;
    err = traced({SVGA_3D_CMD_INVALIDATE_GB_IMAGE, 12, 1, 5, 2});
    EXPECT_NE(err.find("VMVGA-2D-GB-INVALIDATE sid=1 scope=image result=OK"), std::string::npos)
        << err;
}

// COND_BIND with a matching test and flags 3 reads back into the old MOB,
// then updates from it, then binds the new one; a mismatch only reports.
TEST_F(VmvgaGbSurfaceTest, ConditionalBinding)
{
    boot(false);
    constexpr uint64_t kA = 16, kB = 24;
    mob(1, kA, 4096);
    mob(2, kB, 4096);
    run(define_v2(1, 0, kX8R8G8B8, 1, {4, 4, 1}, 0));
    run(bind(1, 1));
    VMSVGA3DSurfaceImage &im = image(1, 0);
    pattern(im.data, 64, 11);
    std::vector<uint8_t> shadow(im.data, im.data + 64);
    pattern(mob_bytes(kA), 64, 77);
    std::vector<uint8_t> old_mob(mob_bytes(kA), mob_bytes(kA) + 64);
    std::string err = traced({SVGA_3D_CMD_COND_BIND_GB_SURFACE, 16, 1, 2, 2, 3});
    EXPECT_NE(err.find("VMVGA-COND-BIND sid=1 test=2 old=1 new=2 flags=0x00000003 "
                       "host-mob=present"),
              std::string::npos)
        << err;
    EXPECT_EQ(entry(1).mobid, 1u) << "test did not match";
    EXPECT_EQ(memcmp(mob_bytes(kA), old_mob.data(), 64), 0);
    run({SVGA_3D_CMD_COND_BIND_GB_SURFACE, 16, 1, 1, 2, 3});
    // Readback first: the old MOB holds the shadow; the update then brought
    // the same bytes back.
    EXPECT_EQ(memcmp(mob_bytes(kA), shadow.data(), 64), 0);
    EXPECT_EQ(memcmp(im.data, shadow.data(), 64), 0);
    EXPECT_EQ(entry(1).mobid, 2u);
    EXPECT_EQ(surface(1)->vmsvga2d_mobid, 2u);
    EXPECT_FALSE(surface(1)->vmsvga2d_mob_authoritative);
    // Flags 2 alone: the update from the old MOB replaces the shadow.
    pattern(mob_bytes(kB), 64, 200);
    run({SVGA_3D_CMD_COND_BIND_GB_SURFACE, 16, 1, 2, 1, 2});
    EXPECT_EQ(memcmp(im.data, mob_bytes(kB), 64), 0);
    EXPECT_EQ(entry(1).mobid, 1u);
}

// The readback rule against the recording renderer: which copy is read,
// the conflict, and the journal of one command-buffer packet.
TEST_F(VmvgaGbSurfaceTest, ShadowCoherence)
{
    boot(true);
    run(define_v2(3, 0, kX8R8G8B8, 1, {4, 4, 1}, 0));
    VMSVGA3DSurface *sf = surface(3);
    ASSERT_NE(sf, nullptr);
    ASSERT_NE(sf->dxvk_surface, nullptr);
    VMSVGA3DSurfaceImage *im = &sf->mips[0];
    // Only the CPU copy: nothing to read.
    RecordingRenderer::log.clear();
    EXPECT_TRUE(vmsvga3d_surface_readback_to_shadow(s, sf, im, 0));
    EXPECT_TRUE(RecordingRenderer::calls("d3d11_readback").empty());
    EXPECT_FALSE(vmsvga3d_surface_readback_to_shadow(s, sf, im, 1)) << "index past the images";
    EXPECT_FALSE(vmsvga3d_surface_readback_to_shadow(s, sf, im + 1, 0)) << "not its image";
    // Resident in both APIs: refused.
    sf->dxvk_surface->d3d9_resident = true;
    sf->dxvk_surface->d3d11_resident = true;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(vmsvga3d_surface_readback_to_shadow(s, sf, im, 0));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("VMVGA-COHERENCE op=readback sid=3 sub=0 backend=conflict result=REJECT"),
              std::string::npos)
        << err;
    // Direct3D 9 only.
    sf->dxvk_surface->d3d11_resident = false;
    EXPECT_TRUE(vmsvga3d_surface_readback_to_shadow(s, sf, im, 0));
    EXPECT_EQ(RecordingRenderer::calls("d3d9_runtime_readback_surface_image").size(), 1u);
    RecordingRenderer::script["d3d9_runtime_readback_surface_image"] = [](auto &) {
        return (int64_t)VMSVGA3D_D3D9_ACCEL_FAILED;
    };
    EXPECT_FALSE(vmsvga3d_surface_readback_to_shadow(s, sf, im, 0));
    // Direct3D 11 outside a command buffer: synchronous.
    sf->dxvk_surface->d3d9_resident = false;
    sf->dxvk_surface->d3d11_resident = true;
    memset(im->data, 0, im->data_size);
    EXPECT_TRUE(vmsvga3d_surface_readback_to_shadow(s, sf, im, 0));
    EXPECT_EQ(RecordingRenderer::calls("d3d11_readback_subresource_box").size(), 1u);
    EXPECT_EQ(im->data[63], 3) << "the host bytes arrived";

    // Inside a packet of a command buffer that may yield.
    s->cb_fifo_scratch_in_use = true;
    s->cb_shadow_yield_allowed = true;
    vmsvga3d_command_buffer_shadow_packet_begin(s, s->fifo_min + 16);
    ASSERT_TRUE(s->cb_shadow_packet_valid);
    int runs = 0;
    RecordingRenderer::script["d3d11_readback_subresource_async"] = [&runs](auto &) {
        return (int64_t)(runs++ == 0 ? VMSVGA3D_DXVK_ASYNC_READBACK_IN_FLIGHT
                                     : VMSVGA3D_DXVK_ASYNC_READBACK_DONE);
    };
    testing::internal::CaptureStderr();
    EXPECT_FALSE(vmsvga3d_surface_readback_to_shadow(s, sf, im, 0));
    err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(s->cb_shadow_yield_pending);
    EXPECT_EQ(s->cb_shadow_yield_sid, 3u);
    EXPECT_NE(err.find("backend=d3d11 result=PENDING"), std::string::npos) << err;
    EXPECT_FALSE(vmsvga3d_command_buffer_shadow_journal_contains(s, 3, 0));
    // The packet runs again after the yield: same offset, same journal.
    s->cb_shadow_yield_pending = false;
    vmsvga3d_command_buffer_shadow_packet_begin(s, s->fifo_min + 16);
    EXPECT_TRUE(vmsvga3d_surface_readback_to_shadow(s, sf, im, 0));
    EXPECT_TRUE(vmsvga3d_command_buffer_shadow_journal_contains(s, 3, 0));
    // A later read in the same packet is a journal hit without the renderer.
    RecordingRenderer::log.clear();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(vmsvga3d_surface_readback_to_shadow(s, sf, im, 0));
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("VMVGA-DX-SHADOW-READBACK phase=journal-hit sid=3 sub=0"), std::string::npos)
        << err;
    EXPECT_TRUE(RecordingRenderer::calls("d3d11_").empty());
    // The next packet starts a new journal.
    vmsvga3d_command_buffer_shadow_packet_begin(s, s->fifo_min + 64);
    EXPECT_FALSE(vmsvga3d_command_buffer_shadow_journal_contains(s, 3, 0));
    // The journal grows past its first 8 keys.
    for (uint32_t i = 0; i < 20; i++) {
        vmsvga3d_command_buffer_shadow_journal_add(s, i, i);
    }
    vmsvga3d_command_buffer_shadow_journal_add(s, 5, 5);
    EXPECT_EQ(s->cb_shadow_journal_count, 20u);
    EXPECT_TRUE(vmsvga3d_command_buffer_shadow_journal_contains(s, 19, 19));
    EXPECT_FALSE(vmsvga3d_command_buffer_shadow_journal_contains(s, 19, 18));
    s->cb_fifo_scratch_in_use = false;
    s->cb_shadow_yield_allowed = false;
}

// The 3D adapter hands its transfers to the DX layer, here one that has
// none (as a build without the layer): they refuse and change nothing.
// Invalidation drops the host views and a pending buffer upload.
TEST_F(VmvgaGbSurfaceTest, ThreeDAdapterTransfersGoToTheDxLayer)
{
    static const VMSVGA3DDXLayerOps no_dx_layer = vmsvga3d_no_dx_layer;
    vmsvga3d_set_dx_layer(&no_dx_layer);
    boot(true);
    mob(1, 16, 4096);
    run(define_v2(1, 0, kX8R8G8B8, 1, {4, 4, 1}, 0));
    run(bind(1, 1));
    EXPECT_EQ(entry(1).mobid, 1u);
    pattern(mob_bytes(16), 64, 9);
    run(update_image({1, 0, 0}, {0, 0, 0, 4, 4, 1}));
    EXPECT_EQ(image(1, 0).data[1], 0) << "no CPU copy on a 3D adapter";
    SVGA3dSurfaceImageId id = {1, 0, 0};
    SVGA3dBox whole = {0, 0, 0, 4, 4, 1};
    EXPECT_FALSE(vmsvga3d_gb_update_image_live(s, &id, &whole));
    std::string err = traced(partial(id, whole, 0));
    EXPECT_NE(err.find("VMVGA-GB-READBACK-PARTIAL sid=1 face=0 mip=0 box=0,0,0/4x4x1 invert=0 "
                       "result=REJECT"),
              std::string::npos)
        << err;
    VMSVGA3DDxvkSurface *host = surface(1)->dxvk_surface;
    host->d3d9_resident = true;
    host->d3d9_resource_type = VMSVGA3D_D3D9_HOST_RESOURCE_VERTEX_BUFFER;
    RecordingRenderer::log.clear();
    run({SVGA_3D_CMD_INVALIDATE_GB_SURFACE, 4, 1});
    EXPECT_EQ(RecordingRenderer::calls("surface_invalidate_buffer").size(), 1u);
    EXPECT_EQ(RecordingRenderer::calls("d3d11_view_surface_destroy").size(), 1u);
    EXPECT_EQ(RecordingRenderer::calls("d3d11_present_views_destroy").size(), 1u);
    RecordingRenderer::log.clear();
    run({SVGA_3D_CMD_INVALIDATE_GB_IMAGE, 12, 1, 0, 3});
    EXPECT_TRUE(RecordingRenderer::calls("d3d11_view").empty()) << "no such image";
}

// On the 3D adapter a surface the host holds no copy of takes what its
// MOB holds when it is bound: the Linux driver writes a new vertex buffer
// into its MOB before the bind and sends no update for those bytes.  A
// surface the host holds keeps its contents; an unbind changes nothing.
TEST_F(VmvgaGbSurfaceTest, BindingTakesTheMobUnlessTheHostHoldsTheSurface)
{
    boot(true);
    constexpr uint64_t kA = 16, kB = 24;
    constexpr uint32_t kBytes = 256;
    mob(1, kA, 4096);
    mob(2, kB, 4096);
    pattern(mob_bytes(kA), 4096, 3);
    pattern(mob_bytes(kB), 4096, 77);
    run(define_v2(1, 0, SVGA3D_BUFFER, 1, {kBytes, 1, 1}, 0));
    VMSVGA3DSurfaceImage &im = image(1, 0);
    ASSERT_EQ(im.data_size, kBytes);
    struct Case {
        const char *what;
        uint32_t mobid;
        bool host_holds;
        const uint8_t *want; // null: unchanged
    };
    const Case cases[] = {
        {"first bind", 1, false, mob_bytes(kA)},
        {"rebind while the host holds it", 2, true, nullptr},
        {"unbind", kNone, false, nullptr},
        {"rebind without a host copy", 2, false, mob_bytes(kB)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        surface(1)->dxvk_surface->d3d11_resident = c.host_holds;
        std::vector<uint8_t> before(im.data, im.data + kBytes);
        run(bind(1, c.mobid));
        EXPECT_EQ(entry(1).mobid, c.mobid);
        EXPECT_EQ(memcmp(im.data, c.want ? c.want : before.data(), kBytes), 0);
        surface(1)->dxvk_surface->d3d11_resident = false;
    }
}

// The Linux driver's display surface on the adapter without 3D: a
// 1024x768 screen-target surface, its MOB bound, then its image updated.
TEST_F(VmvgaGbSurfaceTest, DriverDisplaySurfaceReplay)
{
    boot(false);
    constexpr uint64_t kFb = 64;
    constexpr uint32_t kBytes = 1024 * 768 * 4;
    mob(3, kFb, kBytes);
    pattern(mob_bytes(kFb), kBytes, 21);
    run(define_v2(0, SVGA3D_SURFACE_SCREENTARGET | (1u << 23) /* shareable */, kX8R8G8B8, 1,
                  {1024, 768, 1}, 1));
    ASSERT_NE(surface(0), nullptr);
    run(bind(0, 3));
    run(update_image({0, 0, 0}, {0, 0, 0, 1024, 768, 1}));
    VMSVGA3DSurfaceImage &im = image(0, 0);
    ASSERT_EQ(im.data_size, kBytes);
    EXPECT_EQ(memcmp(im.data, mob_bytes(kFb), kBytes), 0);
    EXPECT_TRUE(surface(0)->vmsvga2d_mob_authoritative);
    EXPECT_EQ(surface(0)->vmsvga2d_mobid, 3u);
    // A damage update of one rectangle copies only it.
    pattern(mob_bytes(kFb), kBytes, 50);
    run(update_image({0, 0, 0}, {100, 200, 0, 30, 10, 1}));
    for (uint32_t y : {199u, 200u, 209u, 210u}) {
        size_t row = (size_t)y * 4096;
        bool in = y >= 200 && y < 210;
        EXPECT_EQ(memcmp(im.data + row + 400, mob_bytes(kFb) + row + 400, 120) == 0, in) << y;
        EXPECT_NE(memcmp(im.data + row + 396, mob_bytes(kFb) + row + 396, 4), 0) << y;
    }
}
} // namespace
