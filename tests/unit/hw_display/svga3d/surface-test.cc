// SVGA3D surfaces: the legacy definition commands with every refusal, the
// face, size and layout rules, the budget with redefinition credit,
// destruction, activation, and the move of host surfaces to a renderer.
#include "hw_display/vmvga/fixture.h"
#include "recording-renderer.h"

#include <gtest/gtest.h>

namespace
{
// The ring that commands are placed in: 4096 words starting at byte 64. Commands go in at kMin,
// which is why the expected diagnostics below carry fifo=0x00000040.
constexpr uint32_t kMin = 64, kMax = 64 + 4 * 4096;

// Builds mip sizes in the order the define commands carry them, with all levels of one element
// before the next element. Each dimension is shifted right by the level and held at 1 or more, so
// {5, 3, 1} with 3 levels gives 5x3, 2x1 and 1x1, and six elements of 3 levels give 18 entries.
std::vector<SVGA3dSize> chain(SVGA3dSize base, uint32_t levels, uint32_t elements = 1)
{
    std::vector<SVGA3dSize> out;
    for (uint32_t e = 0; e < elements; e++) {
        for (uint32_t m = 0; m < levels; m++) {
            out.push_back({std::max(1u, base.width >> m), std::max(1u, base.height >> m),
                           std::max(1u, base.depth >> m)});
        }
    }
    return out;
}

// Runs the tests on a recording renderer instead of the build's own table. Tests send whole
// commands through the ring, then look at the diagnostic text, the device state, and the
// recorder's log and count of live host surfaces.
class Vmvga3dSurfaceTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        RecordingRenderer::install();
        a.s->svga3d_capable = true;
        a.s->dxvk = vmsvga3d_dxvk_create(0, 0, false, nullptr);
    }
    void TearDown() override
    {
        // The reset comes first, while the dxvk object and the recording table are still in place,
        // so that host surfaces a test left alive are released through the recorder. After a
        // change of table their release would not reach the count checked below.
        vmsvga3d_reset(a.s.get());
        vmsvga3d_dxvk_destroy(a.s->dxvk);
        a.s->dxvk = nullptr;
        vmsvga3d_set_renderer(nullptr);
        EXPECT_EQ(RecordingRenderer::live_surfaces, 0);
    }

    // Sends SURFACE_DEFINE (or _V2 with SAMPLES) with a payload of the fixed
    // part and SIZES, cut to BYTES when given; the diagnostic lines it wrote.
    std::string define(uint32_t sid, uint32_t flags, uint32_t format, std::array<uint32_t, 6> faces,
                       const std::vector<SVGA3dSize> &sizes, int v2_samples = -1,
                       int64_t bytes = -1)
    {
        // Three words and six face counts make the 36 bytes of the legacy fixed part. V2 adds the
        // samples and a zero word, for 44 bytes; the short-packet tests expect both figures back
        // as expected=.
        std::vector<uint32_t> p = {sid, flags, format};
        p.insert(p.end(), faces.begin(), faces.end());
        // A negative count selects the legacy command, so 0 samples can still be sent as V2.
        if (v2_samples >= 0) {
            p.push_back((uint32_t)v2_samples);
            p.push_back(0);
        }
        for (const SVGA3dSize &z : sizes) {
            p.insert(p.end(), {z.width, z.height, z.depth});
        }
        // A cut size goes into the command header as given, and the payload is resized to the
        // words that hold it. With one mip size the legacy payload is 48 bytes; bytes=40 leaves
        // ten words, which are the fixed part and 4 bytes of a 12-byte size.
        uint32_t size = bytes >= 0 ? (uint32_t)bytes : (uint32_t)(4 * p.size());
        p.resize((size + 3) / 4);
        return send(v2_samples >= 0 ? 1070 : 1040, size, p);
    }
    // Places one command (id, size in bytes, payload) at the start of the ring, dispatches it and
    // returns what it printed. The checks in here apply to refused commands too: dispatch returns
    // true, len comes back 0 and fifo_stop lands just past the command, so a refusal still
    // consumes it.
    std::string send(uint32_t cmd, uint32_t size, const std::vector<uint32_t> &payload)
    {
        std::vector<uint32_t> w = {cmd, size};
        w.insert(w.end(), payload.begin(), payload.end());
        a.place(kMin, w);
        int32_t len = 0;
        DiagnosticGate gate;
        // GoogleTest allows one stderr capture at a time. The check made during the capture is an
        // EXPECT, which does not return early, so the capture is closed before the next send.
        testing::internal::CaptureStderr();
        EXPECT_TRUE(a.dispatch(kMin, (int32_t)w.size(), &len));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(len, 0) << err;
        EXPECT_EQ(a.s->fifo_stop, a.advance(kMin, w.size())) << err;
        return err;
    }
    VMSVGA3DSurface *surface(uint32_t sid)
    {
        // Null covers three cases: no 3D state yet, an id past the table, and an empty slot. The
        // bound is tested before the lookup, so a test may ask for an id the device refuses.
        return a.s->svga3d && sid < SVGA3D_MAX_SURFACE_IDS ? a.s->svga3d->surfaces[sid] : nullptr;
    }

    FakeFifoAdapter a{kMin, kMax};
};

bool has(const std::string &err, const std::string &what)
{
    return err.find(what) != std::string::npos;
}

TEST_F(Vmvga3dSurfaceTest, DefinitionsThatAreRefused)
{
    static const auto tex = chain({4, 4, 1}, 1);
    const struct {
        const char *what;
        // In these rows flag bit 0 marks a cube, bit 15 a volume and bit 18 a 1D texture. Face
        // counts that a row leaves out are 0.
        uint32_t sid, flags, format;
        std::array<uint32_t, 6> faces;
        std::vector<SVGA3dSize> sizes;
        // -1 sends the whole payload. The expected line is matched as a substring, so many rows
        // name just the reason.
        int64_t bytes;
        const char *line;
    } rows[] = {
        {"fixed part only",
         1,
         0,
         SVGA3D_A8R8G8B8,
         {1},
         {},
         -1,
         "VMVGA-SURFACE result=REJECT reason=FACES sid=1 format=2 "
         "flags=0x0000000000000000 mips=0 arrays=1\n"},
        {"size array not whole sizes",
         1,
         0,
         SVGA3D_A8R8G8B8,
         {1},
         tex,
         40,
         "VMVGA-SURFACE result=REJECT reason=MIP_PAYLOAD fifo=0x00000040 bytes=40 "
         "mip_bytes=4\n"},
        {"short",
         1,
         0,
         SVGA3D_A8R8G8B8,
         {1},
         {},
         32,
         "VMVGA-SURFACE result=REJECT reason=PACKET_SHORT fifo=0x00000040 bytes=32 "
         "expected=36\n"},
        {"sid out of range",
         32768,
         0,
         SVGA3D_A8R8G8B8,
         {1},
         tex,
         -1,
         "VMVGA-SURFACE result=REJECT reason=SID_RANGE sid=32768 "},
        {"17 levels",
         1,
         0,
         SVGA3D_A8R8G8B8,
         {17},
         chain({65536, 1, 1}, 17),
         -1,
         "reason=FACES sid=1 format=2 flags=0x0000000000000000 mips=17 arrays=1\n"},
        {"levels and sizes disagree", 1, 0, SVGA3D_A8R8G8B8, {2}, tex, -1, "reason=FACES"},
        {"non-cube with a level on face 1",
         1,
         0,
         SVGA3D_A8R8G8B8,
         {1, 1},
         chain({4, 4, 1}, 2),
         -1,
         "reason=FACES"},
        {"cube with face 3 of 2 levels",
         1,
         1,
         SVGA3D_A8R8G8B8,
         {3, 3, 3, 2, 3, 3},
         chain({8, 8, 1}, 3, 6),
         -1,
         "reason=FACES"},
        {"16 levels at 32768 wide",
         1,
         0,
         SVGA3D_A8R8G8B8,
         {16},
         chain({32768, 1, 1}, 16),
         -1,
         "reason=SIZES"},
        {"16385 wide", 1, 0, SVGA3D_A8R8G8B8, {1}, chain({16385, 1, 1}, 1), -1, "reason=SIZES"},
        {"1D with height 2",
         1,
         1u << 18,
         SVGA3D_A8R8G8B8,
         {1},
         chain({16, 2, 1}, 1),
         -1,
         "reason=SIZES"},
        {"2049 deep volume",
         1,
         1u << 15,
         SVGA3D_A8R8G8B8,
         {1},
         chain({1, 1, 2049}, 1),
         -1,
         "reason=SIZES"},
        {"depth on a 2D texture",
         1,
         0,
         SVGA3D_A8R8G8B8,
         {1},
         chain({4, 4, 2}, 1),
         -1,
         "reason=SIZES"},
        {"level that does not halve",
         1,
         0,
         SVGA3D_A8R8G8B8,
         {2},
         {{5, 3, 1}, {3, 1, 1}},
         -1,
         "reason=SIZES"},
        {"zero width", 1, 0, SVGA3D_A8R8G8B8, {1}, {{0, 3, 1}}, -1, "reason=SIZES"},
        {"format 154",
         1,
         0,
         154,
         {1},
         tex,
         -1,
         "VMVGA-SURFACE result=REJECT reason=IMAGE_LAYOUT sid=1 format=154 "
         "flags=0x0000000000000000 mip=0 size=4x4x1 samples=0\n"},
        {"invalid format", 1, 0, SVGA3D_FORMAT_INVALID, {1}, tex, -1, "reason=IMAGE_LAYOUT"},
        {"4 GiB image",
         1,
         0,
         SVGA3D_R32G32B32A32_FLOAT,
         {1},
         chain({16384, 16384, 1}, 1),
         -1,
         "reason=IMAGE_LAYOUT"},
        {"a buffer beyond the budget",
         1,
         0,
         SVGA3D_BUFFER,
         {1},
         chain({0x20000001, 1, 1}, 1),
         -1,
         "reason=SURFACE_MEMORY sid=1 format=37 flags=0x0000000000000000 bytes=536870913 "
         "current=0 old=0 limit=536870912\n"},
    };
    // Several rows sit next to a limit. The 65536-wide chain halves correctly but has 17 levels
    // and stops at FACES, while 16 levels at 32768 pass that check and stop at SIZES. The non-cube
    // row's counts, 1 + 1, match its two sizes, so the absent cube flag is what refuses it. 16384
    // x 16384 at 16 bytes a texel is exactly 2^32 bytes, and the 0x20000001-byte buffer is one
    // byte over the budget of 536870912.
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        std::string err = define(r.sid, r.flags, r.format, r.faces, r.sizes, -1, r.bytes);
        EXPECT_TRUE(has(err, r.line)) << err;
        EXPECT_FALSE(has(err, "result=OK")) << err;
        // All rows but the out-of-range one use sid 1 and nothing clears it in between, so a
        // surface left behind by one row fails this row and the ones after it.
        EXPECT_EQ(surface(1), nullptr);
        EXPECT_EQ(RecordingRenderer::live_surfaces, 0);
    }
}

TEST_F(Vmvga3dSurfaceTest, RulesThatAccept)
{
    const struct {
        const char *what;
        uint32_t sid, flags, format;
        std::array<uint32_t, 6> faces;
        std::vector<SVGA3dSize> sizes;
        // The expected number of array elements: 6 for the cube, whose faces are its elements, and
        // 1 for the rest.
        uint32_t elements;
    } rows[] = {
        {"highest sid", 32767, 0, SVGA3D_A8R8G8B8, {1}, chain({4, 4, 1}, 1), 1},
        {"5x3 full chain", 1, 0, SVGA3D_A8R8G8B8, {3}, chain({5, 3, 1}, 3), 1},
        {"cube of 3 levels", 2, 1, SVGA3D_A8R8G8B8, {3, 3, 3, 3, 3, 3}, chain({8, 8, 1}, 3, 6), 6},
        {"16384 square", 3, 0, SVGA3D_ALPHA8, {1}, chain({16384, 16384, 1}, 1), 1},
        {"1D", 4, 1u << 18, SVGA3D_A8R8G8B8, {1}, chain({16384, 1, 1}, 1), 1},
        {"buffer of 100,000,000", 5, 0, SVGA3D_BUFFER, {1}, chain({100000000, 1, 1}, 1), 1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        std::string err = define(r.sid, r.flags, r.format, r.faces, r.sizes);
        EXPECT_TRUE(has(err, "VMVGA-SURFACE result=OK sid=" + std::to_string(r.sid))) << err;
        VMSVGA3DSurface *sf = surface(r.sid);
        ASSERT_NE(sf, nullptr);
        EXPECT_EQ(sf->array_elements, r.elements);
        // mip_count covers the images of all elements, not the levels of one: the cube of 3 levels
        // has 18.
        EXPECT_EQ(sf->mip_count, r.sizes.size());
        EXPECT_FALSE(sf->guest_backed);
        ASSERT_NE(sf->dxvk_surface, nullptr);
        EXPECT_EQ(sf->dxvk_surface->sid, r.sid);
        size_t total = 0;
        for (uint32_t i = 0; i < sf->mip_count; i++) {
            const VMSVGA3DSurfaceImage &im = sf->mips[i];
            EXPECT_EQ(im.size.width, r.sizes[i].width);
            ASSERT_NE(im.data, nullptr);
            // Looks at both ends of the image for zero fill, since walking the 16384-square one
            // would mean reading 268435456 bytes.
            EXPECT_EQ(im.data[0] | im.data[im.data_size - 1], 0);
            total += im.data_size;
        }
        // storage_bytes is the figure the budget works with, so it has to equal the sum over all
        // images.
        EXPECT_EQ(sf->storage_bytes, total);
        // Dropped before the next row, so that the large images of different rows are not held at
        // the same time.
        vmsvga3d_surface_destroy_live(a.s.get(), r.sid);
    }
    // The size rule by itself: a 2048-cube volume passes (its 32 GiB image
    // is the layout's business).
    SVGA3dSurfaceFace one[6] = {{1}};
    SVGA3dSize vol = {2048, 2048, 2048};
    EXPECT_TRUE(vmsvga3d_surface_sizes_valid(1u << 15, SVGA3D_A8R8G8B8, one, &vol, 1, 1));
    // The width cap depends on the format: 100000000 passes for a buffer and is refused for a
    // texture, whose widest accepted size above is 16384.
    SVGA3dSize wide = {100000000, 1, 1};
    EXPECT_TRUE(vmsvga3d_surface_sizes_valid(0, SVGA3D_BUFFER, one, &wide, 1, 1));
    EXPECT_FALSE(vmsvga3d_surface_sizes_valid(0, SVGA3D_A8R8G8B8, one, &wide, 1, 1));
}

TEST_F(Vmvga3dSurfaceTest, ImageLayouts)
{
    // Sizes are rounded up to whole blocks. 5x5 in DXT1 takes 2x2 blocks of 8 bytes, so the pitch
    // is 16 and the plane 32. NV12 has 2x2 blocks of 6 bytes that count 2 bytes towards the pitch:
    // 64x64 gives a pitch of 32 * 2 = 64 and a plane of 32 * 32 * 6 = 6144. Depth and samples
    // multiply the plane, and samples 0 and 1 give the same result.
    static const struct {
        uint32_t format;
        SVGA3dSize size;
        uint32_t samples;
        uint32_t pitch, plane, data;
    } rows[] = {
        {SVGA3D_A8R8G8B8, {640, 480, 1}, 0, 2560, 1228800, 1228800},
        {SVGA3D_DXT1, {5, 5, 1}, 0, 16, 32, 32},
        {SVGA3D_DXT5, {5, 5, 1}, 0, 32, 64, 64},
        {SVGA3D_NV12, {64, 64, 1}, 0, 64, 6144, 6144},
        {SVGA3D_YUY2, {5, 3, 1}, 0, 12, 36, 36},
        {SVGA3D_X8R8G8B8, {256, 256, 1}, 4, 1024, 262144, 1048576},
        {SVGA3D_X8R8G8B8, {256, 256, 1}, 1, 1024, 262144, 262144},
        {SVGA3D_R32G32B32_FLOAT, {3, 2, 4}, 0, 36, 72, 288},
        {SVGA3D_BUFFER, {100000000, 1, 1}, 0, 100000000, 100000000, 100000000},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(svga3d_surface_format_names[r.format]);
        VMSVGA3DSurfaceImage im = {};
        ASSERT_TRUE(vmsvga3d_surface_image_layout(r.format, r.size, r.samples, &im));
        EXPECT_EQ(im.pitch, r.pitch);
        EXPECT_EQ(im.plane_size, r.plane);
        EXPECT_EQ(im.data_size, r.data);
        EXPECT_EQ(im.size.width, r.size.width);
        // The layout call fills in numbers and allocates nothing; the pixel storage is attached
        // elsewhere.
        EXPECT_EQ(im.data, nullptr);
    }
    VMSVGA3DSurfaceImage im = {};
    // 2^32 bytes exactly, and a pitch past 32 bits.
    EXPECT_FALSE(vmsvga3d_surface_image_layout(SVGA3D_A8R8G8B8, {32768, 32768, 1}, 0, &im));
    EXPECT_FALSE(
        vmsvga3d_surface_image_layout(SVGA3D_R32G32B32A32_FLOAT, {0x10000000, 1, 1}, 0, &im));
    // With all four factors at their maximum the product does not fit 64 bits either, so the
    // refusal must not depend on a wrapped result.
    EXPECT_FALSE(vmsvga3d_surface_image_layout(
        SVGA3D_A8R8G8B8, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}, 0xFFFFFFFF, &im));
    EXPECT_FALSE(vmsvga3d_surface_image_layout(SVGA3D_FORMAT_INVALID, {1, 1, 1}, 0, &im));
    EXPECT_FALSE(vmsvga3d_surface_image_layout(154, {1, 1, 1}, 0, &im));
}

TEST_F(Vmvga3dSurfaceTest, ImagesAreFoundByElementAndLevel)
{
    define(6, 1, SVGA3D_A8R8G8B8, {3, 3, 3, 3, 3, 3}, chain({8, 8, 1}, 3, 6));
    VMSVGA3DSurface *sf = surface(6);
    ASSERT_NE(sf, nullptr);
    VMSVGA3DSurfaceImage *im = nullptr;
    // Element 4, level 2 of a surface with 3 levels per element: index 4 * 3 + 2 = 14, and a width
    // of 8 >> 2 = 2.
    SVGA3dSurfaceImageId id = {6, 4, 2};
    ASSERT_TRUE(vmsvga3d_surface_image(sf, &id, &im));
    EXPECT_EQ(im, &sf->mips[4 * 3 + 2]);
    EXPECT_EQ(im->size.width, 2u);
    // One past the last element, one past the last level, and an element so large that multiplying
    // it by the level count overflows 32 bits.
    for (SVGA3dSurfaceImageId bad :
         {SVGA3dSurfaceImageId{6, 6, 0}, {6, 0, 3}, {6, 0xFFFFFFFF, 0}}) {
        EXPECT_FALSE(vmsvga3d_surface_image(sf, &bad, &im));
    }
    EXPECT_FALSE(vmsvga3d_surface_image(nullptr, &id, &im));
}

TEST_F(Vmvga3dSurfaceTest, BudgetCreditsTheRedefinedSurface)
{
    // 300 MiB each.
    const auto big = chain({10240, 7680, 1}, 1);
    std::string err = define(1, 0, SVGA3D_A8R8G8B8, {1}, big);
    ASSERT_TRUE(has(err, "result=OK sid=1")) << err;
    // Two of these would take 629145600 bytes, over the limit of 536870912, so the second sid is
    // refused while the first stays.
    err = define(2, 0, SVGA3D_A8R8G8B8, {1}, big);
    EXPECT_TRUE(has(err, "VMVGA-SURFACE result=REJECT reason=SURFACE_MEMORY sid=2 format=2 "
                         "flags=0x0000000000000000 bytes=314572800 current=314572800 old=0 "
                         "limit=536870912\n"))
        << err;
    EXPECT_EQ(surface(2), nullptr);
    uint64_t resets = vmsvga3d_legacy_binding_resets;
    RecordingRenderer::views = {{1, VMSVGA3D_DXVK_VIEW_RENDER_TARGET, 3, 9}};
    RecordingRenderer::log.clear();
    // The same size under the same sid fits, because the old surface's bytes are taken off before
    // the new ones are added: 314572800 - 314572800 + 314572800. Without the credit this would be
    // refused like sid 2.
    err = define(1, 0, SVGA3D_A8R8G8B8, {1}, big);
    EXPECT_TRUE(has(err, "VMVGA-SURFACE result=OK sid=1 format=2 flags=0x0000000000000000 mips=1 "
                         "arrays=1 size=10240x7680x1 samples=0 bytes=314572800 total=314572800 "
                         "redefined=1\n"))
        << err;
    EXPECT_EQ(vmsvga3d_legacy_binding_resets, resets + 1);
    // The old host surface's views were visited, then it was freed.
    EXPECT_EQ(RecordingRenderer::log,
              (std::vector<std::string>{"ready()", "surface_create(1)",
                                        "d3d11_surface_visit_views(1)", "surface_destroy(1)"}));
    EXPECT_EQ(a.s->svga3d->legacy_surface_bytes, 314572800u);
    // Guest-backed surfaces count in their own pool.
    SVGA3dSurfaceFace one[6] = {{1}};
    // Prepared and committed directly, without a command. The bytes are expected in the
    // guest-backed pool after the commit.
    VMSVGA3DSurface *gb =
        vmsvga3d_surface_prepare(a.s.get(), 3, 0, SVGA3D_A8R8G8B8, one, 0, 7, 0, 1, big.data(), 1,
                                 true, VMSVGA3D_GB_SURFACE_MEMORY);
    ASSERT_NE(gb, nullptr);
    EXPECT_EQ(gb->multisample_pattern, SVGA3D_MS_PATTERN_MAX);
    vmsvga3d_surface_commit(a.s.get(), gb);
    EXPECT_EQ(a.s->svga3d->gb_surface_bytes, 314572800u);
    EXPECT_EQ(a.s->svga3d->legacy_surface_bytes, 314572800u);
    // The overall counter is the sum of both pools and may exceed the legacy limit.
    EXPECT_EQ(a.s->svga3d->surface_bytes, 629145600u);
    // A failed redefinition leaves the old surface in service.
    VMSVGA3DSurface *old = surface(1);
    // 10240 x 16384 at 4 bytes is 671088640 bytes, too much even with sid 1 credited.
    err = define(1, 0, SVGA3D_A8R8G8B8, {1}, chain({10240, 16384, 1}, 1));
    EXPECT_TRUE(has(err, "reason=SURFACE_MEMORY sid=1")) << err;
    EXPECT_EQ(surface(1), old);
    // Destruction gives the bytes back.
    send(1041, 4, {1});
    EXPECT_EQ(surface(1), nullptr);
    EXPECT_EQ(a.s->svga3d->legacy_surface_bytes, 0u);
    // What remains is the guest-backed surface, sid 3, which the reset in TearDown releases.
    EXPECT_EQ(a.s->svga3d->surface_bytes, 314572800u);
}

TEST_F(Vmvga3dSurfaceTest, BudgetCheckWithInconsistentCounters)
{
    // Creates the 3D state without a command, so that the counters can be set by hand.
    vmsvga3d_state_s *st = vmsvga3d_state_ensure(a.s.get());
    VMSVGA3DSurface fresh = {}, old = {};
    fresh.storage_bytes = 100;
    old.storage_bytes = 50;
    // The limit is inclusive: 100 bytes fit a limit of 100 and not one of 99.
    EXPECT_TRUE(vmsvga3d_surface_memory_available(st, &fresh, nullptr, 100));
    EXPECT_FALSE(vmsvga3d_surface_memory_available(st, &fresh, nullptr, 99));
    // The old surface's bytes are not in the counters: refused, not wrapped.
    EXPECT_FALSE(vmsvga3d_surface_memory_available(st, &fresh, &old, 1000));
    // With the old 50 bytes counted, 50 - 50 + 100 is exactly the limit.
    st->legacy_surface_bytes = st->surface_bytes = 50;
    EXPECT_TRUE(vmsvga3d_surface_memory_available(st, &fresh, &old, 100));
    // Another kind is not credited.
    old.guest_backed = true;
    st->gb_surface_bytes = 50;
    st->surface_bytes = 100;
    // The old surface is now guest-backed and the fresh one is legacy, so the legacy pool stays at
    // 50 and needs 50 + 100 = 150.
    EXPECT_FALSE(vmsvga3d_surface_memory_available(st, &fresh, &old, 100));
    EXPECT_TRUE(vmsvga3d_surface_memory_available(st, &fresh, &old, 150));
    // No surface in the table stands behind these numbers, so they go back to zero before TearDown
    // resets the state.
    st->legacy_surface_bytes = st->gb_surface_bytes = st->surface_bytes = 0;
}

TEST_F(Vmvga3dSurfaceTest, DefinitionNeedsAReadyRenderer)
{
    for (bool build_table : {true, false}) {
        SCOPED_TRACE(build_table ? "build's renderer table" : "renderer not ready");
        // The build's own table makes host surfaces too, and refuses
        // them on a renderer that is not ready just the same.
        if (build_table) {
            vmsvga3d_set_renderer(nullptr);
        } else {
            RecordingRenderer::install();
        }
        // The ready flag is what both tables are expected to look at, so it is cleared after the
        // table has been chosen.
        a.s->dxvk->ready = false;
        std::string err = define(1, 0, SVGA3D_A8R8G8B8, {1}, chain({4, 4, 1}, 1));
        EXPECT_TRUE(has(err, "VMVGA-SURFACE result=REJECT reason=DXVK_SURFACE_CREATE sid=1 "
                             "format=2 flags=0x0000000000000000 bytes=64\n"))
            << err;
        EXPECT_EQ(surface(1), nullptr);
        // A failed host creation must not leave the 64 bytes of the 4x4 image counted.
        EXPECT_EQ(a.s->svga3d->surface_bytes, 0u);
    }
    // Both the flag and the recording table are put back, so TearDown runs in the state that SetUp
    // made.
    a.s->dxvk->ready = true;
    RecordingRenderer::install();
}

TEST_F(Vmvga3dSurfaceTest, DefineV2StoresSamplesAndPattern)
{
    // 256 x 256 x 4 bytes x 4 samples is 1048576; the samples count towards the budget.
    std::string err = define(8, 0, SVGA3D_X8R8G8B8, {1}, chain({256, 256, 1}, 1), 4);
    EXPECT_TRUE(has(err, "result=OK sid=8 format=1 flags=0x0000000000000000 mips=1 arrays=1 "
                         "size=256x256x1 samples=4 bytes=1048576 "))
        << err;
    VMSVGA3DSurface *sf = surface(8);
    ASSERT_NE(sf, nullptr);
    EXPECT_EQ(sf->multisample_count, 4u);
    EXPECT_EQ(sf->multisample_pattern, SVGA3D_MS_PATTERN_STANDARD);
    // Cut below the 44 bytes of the V2 fixed part. The next case keeps that part and 4 bytes of a
    // size, which is not a whole one. Neither may define sid 9.
    err = define(9, 0, SVGA3D_X8R8G8B8, {1}, {}, 1, 40);
    EXPECT_TRUE(has(err, "reason=PACKET_SHORT_V2 fifo=0x00000040 bytes=40 expected=44\n")) << err;
    err = define(9, 0, SVGA3D_X8R8G8B8, {1}, chain({4, 4, 1}, 1), 1, 48);
    EXPECT_TRUE(has(err, "reason=MIP_PAYLOAD_V2 fifo=0x00000040 bytes=48 mip_bytes=4\n")) << err;
    err = define(9, 0, SVGA3D_X8R8G8B8, {1}, chain({4, 4, 1}, 1), 1);
    ASSERT_NE(surface(9), nullptr);
    // One sample gets no pattern, unlike the four samples of sid 8, which got the standard one.
    EXPECT_EQ(surface(9)->multisample_pattern, SVGA3D_MS_PATTERN_NONE);
}

TEST_F(Vmvga3dSurfaceTest, DestroyAndActivation)
{
    // Unknown sids change nothing.
    send(1041, 4, {5});
    // The largest id must be turned away before it is used as an index; send itself checks that
    // the command was consumed.
    send(1041, 4, {0xFFFFFFFF});
    std::string err = send(1080, 4, {5});
    EXPECT_TRUE(has(err, "VMVGA-SURFACE-ACTIVE cmd=activate sid=5 present=0 old=0 new=1\n")) << err;
    // A payload without the sid is reported as short, and the ring still moves on.
    err = send(1081, 0, {});
    EXPECT_TRUE(has(err, "VMVGA-SURFACE-ACTIVE cmd=deactivate result=short bytes=0 "
                         "expected=4\n"))
        << err;
    define(5, 0, SVGA3D_A8R8G8B8, {1}, chain({4, 4, 1}, 1));
    err = send(1080, 4, {5});
    EXPECT_TRUE(has(err, "VMVGA-SURFACE-ACTIVE cmd=activate sid=5 present=1 old=0 new=1 "
                         "flags=0x0000000000000000 d3d9-info=1 d3d9-resident=0 d3d9-bounce=0 "
                         "d3d11-resident=0\n"))
        << err;
    EXPECT_TRUE(surface(5)->legacy_active);
    send(1081, 4, {5});
    EXPECT_FALSE(surface(5)->legacy_active);
    // Destroying the legacy present source resets the present state and
    // arms the legacy hand-off's time-out; the last presented sid is cleared.
    a.s->svga3d->legacy_present_sid = 5;
    a.s->svga3d->last_presented_sid = 5;
    a.s->legacy_handoff_active = true;
    send(1041, 0, {});
    EXPECT_NE(surface(5), nullptr) << "a short destroy is consumed silently";
    send(1041, 4, {5});
    EXPECT_EQ(surface(5), nullptr);
    // All ones means that no surface was presented last; keeping 5 would name a surface that is
    // gone.
    EXPECT_EQ(a.s->svga3d->last_presented_sid, 0xFFFFFFFFu);
    EXPECT_TRUE(a.s->legacy_handoff_timeout_armed);
    EXPECT_EQ(a.s->legacy_handoff_hold_frames, 8u);
    EXPECT_EQ(a.s->svga3d->surface_bytes, 0u);
}

TEST_F(Vmvga3dSurfaceTest, HostSurfacesMoveToANewRenderer)
{
    define(1, 0, SVGA3D_A8R8G8B8, {1}, chain({2, 2, 1}, 1));
    define(2, 0, SVGA3D_A8R8G8B8, {2}, chain({2, 2, 1}, 2));
    // Surface 1 has one image of 2 x 2 x 4 = 16 bytes, the number in its flush call below; surface
    // 2, with two levels, is flushed with 0 there.
    surface(1)->mips[0].data[0] = 0x5a;
    VMSVGA3DDxvkSurface *host1 = surface(1)->dxvk_surface;
    RecordingRenderer::log.clear();
    vmsvga3d_renderer_surface_renderer_set(a.s.get(), nullptr, true);
    // For each surface the order matters: the contents are written back, the host copy is evicted,
    // and only then is the renderer changed. Evicting first would lose what was not yet written
    // back.
    EXPECT_EQ(RecordingRenderer::log,
              (std::vector<std::string>{
                  "ready()", "surface_flush_buffer_range_bounded(1, 16, 0, 2, 4294967295)",
                  "surface_evict(1)", "surface_set_renderer(1, 0)", "ready()",
                  "surface_flush_buffer_range_bounded(2, 0, 0, 2, 4294967295)", "surface_evict(2)",
                  "surface_set_renderer(2, 0)"}));
    EXPECT_EQ(a.s->dxvk->surfaces, nullptr);
    // The host object itself survives the move, so the pointer taken before it stays usable; just
    // its renderer is cleared.
    EXPECT_EQ(host1->renderer, nullptr);
    // A failed write-back is reported and the move goes on.
    vmsvga3d_renderer_surface_renderer_set(a.s.get(), a.s->dxvk, false);
    EXPECT_EQ(host1->renderer, a.s->dxvk);
    RecordingRenderer::failing.insert("surface_flush_buffer_range_bounded");
    DiagnosticGate gate;
    testing::internal::CaptureStderr();
    // The target is the renderer the surfaces already have, and the write-back is still attempted,
    // so the forced failure shows up.
    vmsvga3d_renderer_surface_renderer_set(a.s.get(), a.s->dxvk, true);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has(err, "VMVGA-D3D9-BUFFER sid=1 stage=renderer-evict-flush result=FAIL\n"))
        << err;
    // The set is static, so an entry left in it would make calls fail in later tests too.
    RecordingRenderer::failing.clear();
}
} // namespace
