// The DX layer's subresource transfers, on the recording renderer and on
// the real one (what only the recording one sees, on it alone): which
// bytes of the MOB an update reads and where they land in the CPU image,
// what the host API holding the surface is sent, what a readback writes
// into the MOB, buffer updates, the hand-off from Direct3D 9, and the
// refusals of crafted boxes, ids and MOBs.
#include "fixture.h"

#include "hw/display/svga3d/dx/misc.h"
#include "util/perf-stat.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace
{
// The MOB fills 64 pages of 4 KiB from here, so pages 64 to 127. The smaller MOBs defined further
// down start 100 and 200 pages higher, which keeps them clear of these bytes. Moving this base or
// enlarging kMobBytes past 100 pages would make them overlap.
constexpr uint64_t kMobPage = 64;
constexpr uint32_t kMob = 40;
constexpr uint32_t kMobBytes = 256 * 1024;

// The transfers need a bound MOB with known content, so the fixture gives each test the same MOB
// under id kMob, but binds no surface. Tests that script residency or failures use this class
// directly; the others go through the parameterised class built on it.
class VmvgaDXSubresourceFixture : public VmvgaDXTest
{
  protected:
    void SetUp() override
    {
        // The base set-up comes first, because defining the MOB sends a command and filling it
        // needs guest memory.
        VmvgaDXTest::SetUp();
        define_range_mob(kMob, kMobPage, kMobBytes);
        // Each MOB byte tells its offset apart from its neighbours'.
        for (uint32_t i = 0; i < kMobBytes; i++) {
            mob()[i] = pattern(i);
        }
    }
    // The value expected at a MOB offset, so a test can compute what an update should have fetched
    // without keeping a copy of the MOB.
    static uint8_t pattern(uint64_t offset)
    {
        // Seven is odd, so the 256 offsets of one block all give different bytes; the second term
        // shifts the sequence from block to block. Offset 0 gives 1 and offset 256 gives 1792 + 3
        // + 1 = 1796, which is 4 as a byte. The values repeat after 64 KiB, so offsets that far
        // apart cannot be told from each other.
        return (uint8_t)(offset * 7 + (offset >> 8) * 3 + 1);
    }
    uint8_t *mob() { return page(kMobPage); }
    // A pitch of 0 selects the bind command without a pitch, and the rows in the MOB are then as
    // long as the CPU image's. Any other value goes into the surface's table entry unchecked,
    // which lets a test bind a pitch that is too small.
    void bind(uint32_t sid, uint32_t pitch = 0)
    {
        if (pitch) {
            run({SVGA_3D_CMD_BIND_GB_SURFACE_WITH_PITCH, 12, sid, kMob, pitch});
        } else {
            run({SVGA_3D_CMD_BIND_GB_SURFACE, 8, sid, kMob});
        }
    }
    bool update(uint32_t sid, uint32_t sub, SVGA3dBox box, std::string *lines = nullptr)
    {
        SVGA3dCmdDXUpdateSubResource cmd = {sid, sub, box};
        return gated([&] { return vmsvga3d_dx_update_subresource_live(s, &cmd); }, lines);
    }
    bool readback(uint32_t sid, uint32_t sub, std::string *lines = nullptr)
    {
        SVGA3dCmdDXReadbackSubResource cmd = {sid, sub};
        return gated([&] { return vmsvga3d_dx_readback_subresource_live(s, &cmd); }, lines);
    }
    bool buffer_update(uint32_t sid, uint32_t x, uint32_t width, std::string *lines = nullptr)
    {
        SVGA3dCmdDXBufferUpdate cmd = {sid, x, width};
        return gated([&] { return vmsvga3d_d3d10_buffer_update_live(s, &cmd); }, lines);
    }
    // Runs one transfer with the diagnostics open and returns its result; whatever it printed goes
    // to lines, or is dropped when lines is null. Google Test allows one stderr capture at a time,
    // so f must not call update, readback or another helper that comes through here.
    template <typename F> bool gated(F f, std::string *lines)
    {
        DiagnosticGate gate;
        testing::internal::CaptureStderr();
        bool ok = f();
        std::string out = testing::internal::GetCapturedStderr();
        if (lines) {
            *lines = out;
        }
        return ok;
    }
    static bool has(const std::string &lines, const std::string &line)
    {
        return lines.find(line) != std::string::npos;
    }
    // The surface object-table entry of SID, written as the guest would.
    void write_entry(uint32_t sid, const SVGAOTableSurfaceEntry &e)
    {
        // This goes straight into guest memory with no bind command, so only the entry changes and
        // the device does nothing at this point. The sid is not checked: it has to stay within the
        // table that starts at page 3.
        memcpy(page(3) + sid * sizeof(e), &e, sizeof(e));
    }
    // Returns a copy. A changed field reaches the device's view of the table only after
    // write_entry puts the entry back.
    SVGAOTableSurfaceEntry read_entry(uint32_t sid)
    {
        SVGAOTableSurfaceEntry e;
        memcpy(&e, page(3) + sid * sizeof(e), sizeof(e));
        return e;
    }
};
using VmvgaDXSubresourceTest = VmvgaDXPasses<VmvgaDXSubresourceFixture>;
// Each TEST_P below runs once per pass, and recording() tells which renderer is in use. Checks of
// logged calls stand behind it, because the real renderer logs none; checks of bytes hold for
// both.
VMVGA_DX_PASSES(VmvgaDXSubresourceTest);

// ---- Update ----

// 64 x 64 texels of 4 bytes, 3 levels, 2 elements, guest pitch 256: level
// 0 of each element uses the guest pitch, the others the shadow's; every
// box lands at its place in the image and nothing else changes.
TEST_P(VmvgaDXSubresourceTest, UpdateReadsEachBoxFromItsPlaceInTheMob)
{
    // Subresources count through the levels of one element before the next element, so the index
    // is element * 3 + level. Subresource 4 is level 1 of element 1, 32 x 32 texels.
    VMSVGA3DSurface *sf = surface(1, 0, SVGA3D_A8R8G8B8, 3, 64, 64, 2);
    ASSERT_NE(sf, nullptr);
    // With pitch 256 an element takes 256 * 64 + 128 * 32 + 64 * 16 = 21504 bytes, so subresource
    // 3 starts there, 4 at 21504 + 16384 = 37888 and 5 at 37888 + 4096 = 41984. With pitch 320
    // level 0 grows to 20480 bytes and an element to 25600, which puts subresource 2 at 20480 +
    // 4096 = 24576.
    struct Case {
        uint32_t pitch, sub;
        SVGA3dBox box;
        uint32_t sub_offset, mob_pitch;
    } cases[] = {
        {256, 0, {0, 0, 0, 64, 64, 1}, 0, 256},
        {256, 4, {8, 4, 0, 16, 8, 1}, 37888, 128},
        {256, 3, {60, 63, 0, 4, 1, 1}, 21504, 256},
        {256, 5, {0, 0, 0, 16, 16, 1}, 41984, 64},
        // A wider guest pitch on the top levels only.
        {320, 3, {1, 2, 0, 5, 7, 1}, 25600, 320},
        {320, 2, {3, 3, 0, 13, 13, 1}, 24576, 64},
    };
    for (const Case &c : cases) {
        bind(1, c.pitch);
        VMSVGA3DSurfaceImage &image = sf->mips[c.sub];
        for (uint32_t i = 0; i < sf->mip_count; i++) {
            // The fill follows the bind, since a bind can itself load the images from the MOB.
            // Every image is filled, so a write that lands in the wrong subresource or outside the
            // box shows up.
            memset(sf->mips[i].data, 0xEE, sf->mips[i].data_size);
        }
        ASSERT_TRUE(update(1, c.sub, c.box)) << c.sub;
        for (uint32_t y = 0; y < image.size.height; y++) {
            for (uint32_t x = 0; x < image.size.width; x++) {
                bool in =
                    x >= c.box.x && x < c.box.x + c.box.w && y >= c.box.y && y < c.box.y + c.box.h;
                for (uint32_t b = 0; b < 4; b++) {
                    // The source row uses the guest's pitch and the destination below uses the
                    // image's own; the two differ in the 320 cases. For subresource 4 the box's
                    // first byte comes from 37888 + 4 * 128 + 8 * 4 = 38432.
                    uint8_t want =
                        in ? pattern(c.sub_offset + (uint64_t)y * c.mob_pitch + x * 4 + b) : 0xEE;
                    ASSERT_EQ(image.data[y * image.pitch + x * 4 + b], want)
                        << "pitch " << c.pitch << " sub " << c.sub << " at " << x << "," << y;
                }
            }
        }
        for (uint32_t i = 0; i < sf->mip_count; i++) {
            if (i != c.sub) {
                ASSERT_EQ(sf->mips[i].data[0], 0xEE) << "sub " << i << " untouched";
            }
        }
    }
}

// What reaches the host API that holds the surface.
TEST_P(VmvgaDXSubresourceTest, UpdateSendsTheClampedBoxToTheHostCopy)
{
    VMSVGA3DSurface *sf = surface(2, 0, SVGA3D_A8R8G8B8, 3, 64, 64, 2);
    ASSERT_NE(sf, nullptr);
    bind(2, 256);
    VMSVGA3DDxvkSurface *host = sf->dxvk_surface;
    ASSERT_NE(host, nullptr);
    ASSERT_TRUE(make_resident(sf));
    // Making the texture may log calls of its own, so the log and the list of sources are emptied
    // after it and hold just what the update sends.
    RecordingRenderer::log.clear();
    RecordingRenderer::upload_sources.clear();
    // A box past the image is clamped to it.
    ASSERT_TRUE(update(2, 4, {8, 4, 0, 1000, 1000, 9}));
    if (recording()) {
        // The six numbers after the ids are left, top, front, right, bottom and back, not a size.
        // 8 + 1000 and 4 + 1000 are cut to the level's 32 texels and the depth to 1; 128 and 4096
        // are the level's row and plane sizes.
        EXPECT_EQ(RecordingRenderer::calls("d3d11_update_subresource"),
                  std::vector<std::string>{
                      "d3d11_update_subresource(2, 4, 8, 4, 0, 32, 32, 1, 128, 4096)"});
        ASSERT_EQ(RecordingRenderer::upload_sources.size(), 1u);
        // The host gets a pointer to the box's first texel, 544 bytes into the image, not to the
        // image's start. Passing the start would shift the uploaded content.
        EXPECT_EQ(RecordingRenderer::upload_sources[0], sf->mips[4].data + 4 * 128 + 8 * 4);
    }
    // This texel lies at MOB offset 37888 + 3968 + 124 = 41980, the last four bytes before
    // subresource 5 begins at 41984.
    EXPECT_EQ(sf->mips[4].data[31 * 128 + 31 * 4], pattern(37888 + 31 * 128 + 31 * 4))
        << "the last texel of the clamped box";
    // Not resident anywhere: the CPU image alone.
    ASSERT_NE(surface(3, 0, SVGA3D_A8R8G8B8, 3, 64, 64, 2), nullptr);
    bind(3, 256);
    RecordingRenderer::log.clear();
    ASSERT_TRUE(update(3, 0, {0, 0, 0, 4, 4, 1}));
    // An update must not create a host texture by itself. The bytes wait in the CPU image until
    // something else makes the surface resident.
    EXPECT_FALSE(s->svga3d->surfaces[3]->dxvk_surface->d3d11_resident);
    if (recording()) {
        EXPECT_TRUE(RecordingRenderer::calls("d3d11_update_subresource").empty());
        EXPECT_TRUE(RecordingRenderer::calls("d3d9_runtime_upload_surface_image").empty());
    }
}

// Block-compressed boxes must start on a block and end on one or at the
// image's edge.
TEST_P(VmvgaDXSubresourceTest, CompressedBoxesFollowTheBlocks)
{
    // 10 x 10 texels of BC1: 3 x 3 blocks of 8 bytes, pitch 24.
    VMSVGA3DSurface *sf = surface(3, 0, SVGA3D_BC1_UNORM, 1, 10, 10, 1);
    ASSERT_NE(sf, nullptr);
    ASSERT_EQ(sf->mips[0].pitch, 24u);
    bind(3, 24);
    make_resident(sf);
    // The first four boxes each break one edge: left 2, top 2, right 6 and bottom 6 are neither
    // multiples of 4 nor the image's edge at 10. A null sent means that no upload may be logged.
    // In the accepted boxes 24 is the row of three blocks and 72 the plane of three such rows.
    struct Case {
        SVGA3dBox box;
        bool ok;
        const char *sent;
    } cases[] = {
        {{2, 0, 0, 4, 4, 1}, false, nullptr},
        {{0, 2, 0, 4, 4, 1}, false, nullptr},
        {{0, 0, 0, 6, 4, 1}, false, nullptr},
        {{0, 0, 0, 4, 6, 1}, false, nullptr},
        {{4, 4, 0, 4, 4, 1}, true, "d3d11_update_subresource(3, 0, 4, 4, 0, 8, 8, 1, 24, 72)"},
        // Right and bottom at the image's edge need not be block aligned.
        {{8, 0, 0, 2, 10, 1}, true, "d3d11_update_subresource(3, 0, 8, 0, 0, 10, 10, 1, 24, 72)"},
        {{8, 8, 0, 100, 100, 1},
         true,
         "d3d11_update_subresource(3, 0, 8, 8, 0, 10, 10, 1, 24, 72)"},
    };
    for (const Case &c : cases) {
        RecordingRenderer::log.clear();
        EXPECT_EQ(update(3, 0, c.box), c.ok) << c.box.x << "," << c.box.y << " " << c.box.w;
        std::vector<std::string> want;
        if (c.sent) {
            want.push_back(c.sent);
        }
        if (recording()) {
            EXPECT_EQ(RecordingRenderer::calls("d3d11_update_subresource"), want);
        }
    }
    // Block row 1 (texels 4..7) of the box at (4, 4): 8 bytes from MOB row
    // 1 at block 1.
    EXPECT_EQ(sf->mips[0].data[24 + 8], pattern(24 + 8));
}

// Guest boxes, ids and MOBs that do not fit are refused before any byte
// moves.
TEST_P(VmvgaDXSubresourceTest, CraftedBoxesAndIdsAreRefused)
{
    VMSVGA3DSurface *sf = surface(4, 0, SVGA3D_A8R8G8B8, 1, 16, 16, 1);
    ASSERT_NE(sf, nullptr);
    bind(4);
    memset(sf->mips[0].data, 0xEE, sf->mips[0].data_size);
    // The first three boxes are empty in one dimension, and the next three start exactly at the
    // image's end. In the last two, 0xFFFFFFFF + 2 wraps to 1 in 32 bits, so a check of the end
    // alone would let them through; the origin has to be tested first.
    const SVGA3dBox refused[] = {
        {0, 0, 0, 0, 1, 1},          {0, 0, 0, 1, 0, 1},          {0, 0, 0, 1, 1, 0},
        {16, 0, 0, 1, 1, 1},         {0, 16, 0, 1, 1, 1},         {0, 0, 1, 1, 1, 1},
        {0xFFFFFFFF, 0, 0, 2, 1, 1}, {0, 0xFFFFFFFF, 0, 1, 2, 1},
    };
    for (const SVGA3dBox &b : refused) {
        EXPECT_FALSE(update(4, 0, b))
            << b.x << "," << b.y << "," << b.z << " " << b.w << "x" << b.h << "x" << b.d;
    }
    // Sums that wrap 32 bits are clamped, not wrapped.
    EXPECT_TRUE(update(4, 0, {15, 15, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}));
    EXPECT_EQ(sf->mips[0].data[0], 0xEE);
    // Just the texel at (15,15) is inside the image, at byte 15 * 64 + 60 = 1020. A wrapped sum,
    // 15 + 0xFFFFFFFF = 14, would have put the box's end before its start.
    EXPECT_EQ(sf->mips[0].data[15 * 64 + 60], pattern(15 * 64 + 60));
    EXPECT_FALSE(update(4, 1, {0, 0, 0, 1, 1, 1})) << "subresource past the images";
    EXPECT_FALSE(update(0x8000, 0, {0, 0, 0, 1, 1, 1})) << "sid past the surface ids";
    SVGA3dCmdDXUpdateSubResource none = {4, 0, {0, 0, 0, 1, 1, 1}};
    // A null device or a null command is refused before anything is read from it.
    EXPECT_FALSE(vmsvga3d_dx_update_subresource_live(nullptr, &none));
    EXPECT_FALSE(vmsvga3d_dx_update_subresource_live(s, nullptr));
    // A MOB too small for the subresource: the read fails, nothing is
    // copied past its end.
    define_range_mob(41, kMobPage + 200, 512);
    run({SVGA_3D_CMD_BIND_GB_SURFACE, 8, 4, 41});
    memset(sf->mips[0].data, 0xEE, sf->mips[0].data_size);
    // Rows are 64 bytes, so the 512-byte MOB holds rows 0 to 7 exactly. The limit applies to the
    // bytes the box needs, not to the whole subresource, which would take 1024.
    EXPECT_TRUE(update(4, 0, {0, 0, 0, 16, 8, 1})) << "the first 512 bytes are in the MOB";
    EXPECT_FALSE(update(4, 0, {0, 0, 0, 16, 9, 1}));
    // Rows 7 and 8 are bytes 448 to 575, so this box starts inside the MOB and ends outside it.
    // The next one starts at 960, wholly past the end.
    EXPECT_FALSE(update(4, 0, {0, 7, 0, 16, 2, 1}));
    EXPECT_FALSE(update(4, 0, {0, 15, 0, 16, 1, 1}));
    EXPECT_EQ(sf->mips[0].data[15 * 64], 0xEE);
    // A guest pitch below the image's row.
    run({SVGA_3D_CMD_BIND_GB_SURFACE_WITH_PITCH, 12, 4, kMob, 60});
    ASSERT_EQ(read_entry(4).mobPitch, 60u);
    // The row is 16 * 4 = 64 bytes. Even one texel, whose four bytes would fit, is refused with
    // pitch 60, because rows would overlap in the MOB.
    EXPECT_FALSE(update(4, 0, {0, 0, 0, 1, 1, 1}));
    EXPECT_FALSE(readback(4, 0));
}

// The surface's entry decides whether there is anything to move.
TEST_P(VmvgaDXSubresourceTest, WithoutAMobOrSamplesNothingMoves)
{
    VMSVGA3DSurface *sf = surface(5, 0, SVGA3D_A8R8G8B8, 1, 8, 8, 1);
    ASSERT_NE(sf, nullptr);
    memset(sf->mips[0].data, 0xEE, sf->mips[0].data_size);
    // The surface is made resident first, so that a transfer which wrongly went ahead would have a
    // host resource to call on and would appear in the log.
    ASSERT_TRUE(make_resident(sf));
    // Not bound, then bound to a MOB id without a MOB.
    for (uint32_t mobid : {SVGA3D_INVALID_ID, 77u}) {
        SVGAOTableSurfaceEntry e = read_entry(5);
        e.mobid = mobid;
        write_entry(5, e);
        RecordingRenderer::log.clear();
        // No MOB counts as nothing to do and not as an error, in both directions. A buffer update
        // differs: it fails when the MOB is missing.
        EXPECT_TRUE(update(5, 0, {0, 0, 0, 8, 8, 1})) << mobid;
        EXPECT_TRUE(readback(5, 0)) << mobid;
        if (recording()) {
            EXPECT_TRUE(RecordingRenderer::calls("d3d11_").empty()) << mobid;
        }
        EXPECT_EQ(sf->mips[0].data[0], 0xEE);
    }
    // Multisampled: both succeed and move nothing.
    bind(5);
    // The count is set on the device's surface directly, without defining a new one, so the images
    // and the binding stay as they were.
    sf->multisample_count = 4;
    RecordingRenderer::log.clear();
    EXPECT_TRUE(update(5, 0, {0, 0, 0, 8, 8, 1}));
    EXPECT_TRUE(readback(5, 0));
    if (recording()) {
        EXPECT_TRUE(RecordingRenderer::calls("d3d11_").empty());
    }
    // A readback that went ahead would have replaced this byte with the surface's content.
    EXPECT_EQ(mob()[0], pattern(0));
    EXPECT_TRUE(vmsvga3d_d3d10_readback_image_live(s, sf, 0));
    sf->multisample_count = 1;
    // An entry naming a MOB without a surface behind it fails.
    SVGAOTableSurfaceEntry orphan = {};
    orphan.mobid = kMob;
    write_entry(6, orphan);
    // Here the entry does name a MOB, so there is work to do and the absent surface is an error.
    // The unbound cases above end in success before that matters.
    EXPECT_FALSE(update(6, 0, {0, 0, 0, 1, 1, 1}));
    EXPECT_FALSE(readback(6, 0));
}

// Which host API holds the surface decides the rest of the update.
// The residencies and the failures are the recording renderer's script.
TEST_F(VmvgaDXSubresourceFixture, TheResidencyDecidesTheUpload)
{
    VMSVGA3DSurface *sf = surface(7, 0, SVGA3D_A8R8G8B8, 1, 8, 8, 1);
    ASSERT_NE(sf, nullptr);
    bind(7);
    VMSVGA3DDxvkSurface *host = sf->dxvk_surface;
    // The three counts are calls made, including one that is scripted to fail, so a failed upload
    // still counts as 1. failing names the renderer call to fail, line is a diagnostic that must
    // appear, and a null in either means none. A partial box preserves the host's content on a
    // texture or a plain surface, but not on a cube texture or a buffer.
    struct Case {
        const char *what;
        bool d3d9, d3d11;
        VMSVGA3DD3D9HostResourceType type;
        SVGA3dBox box;
        const char *failing;
        bool ok;
        size_t preserves, d3d9_uploads, d3d11_uploads;
        const char *line;
        // The last two numbers are the box's byte offset and its row length. The box at (1,1) of 2
        // x 2 texels starts at 1 * 32 + 1 * 4 = 36 with rows of 8 bytes; the full box starts at 0
        // with rows of 32.
        const char *upload = nullptr;
    } cases[] = {
        {"both",
         true,
         true,
         VMSVGA3D_D3D9_HOST_RESOURCE_TEXTURE,
         {0, 0, 0, 8, 8, 1},
         nullptr,
         false,
         0,
         0,
         0,
         "VMVGA-GB-UPDATE sid=7 sub=0 box=0,0,0/8x8x1 backend=conflict result=REJECT"},
        {"d3d9 partial",
         true,
         false,
         VMSVGA3D_D3D9_HOST_RESOURCE_TEXTURE,
         {1, 1, 0, 2, 2, 1},
         nullptr,
         true,
         1,
         1,
         0,
         nullptr,
         "d3d9_runtime_upload_surface_image(7, 0, 36, 8)"},
        {"d3d9 surface partial",
         true,
         false,
         VMSVGA3D_D3D9_HOST_RESOURCE_SURFACE,
         {1, 1, 0, 2, 2, 1},
         nullptr,
         true,
         1,
         1,
         0,
         nullptr},
        {"d3d9 full",
         true,
         false,
         VMSVGA3D_D3D9_HOST_RESOURCE_TEXTURE,
         {0, 0, 0, 8, 8, 1},
         nullptr,
         true,
         0,
         1,
         0,
         nullptr,
         "d3d9_runtime_upload_surface_image(7, 0, 0, 32)"},
        {"d3d9 cube partial",
         true,
         false,
         VMSVGA3D_D3D9_HOST_RESOURCE_CUBE_TEXTURE,
         {1, 1, 0, 2, 2, 1},
         nullptr,
         true,
         0,
         1,
         0,
         nullptr},
        {"preserve fails",
         true,
         false,
         VMSVGA3D_D3D9_HOST_RESOURCE_TEXTURE,
         {1, 1, 0, 2, 2, 1},
         "d3d9_runtime_readback_surface_image",
         false,
         1,
         0,
         0,
         "VMVGA-GB-UPDATE sid=7 sub=0 box=1,1,0/2x2x1 backend=d3d9 stage=preserve result=FAIL"},
        {"d3d9 upload fails",
         true,
         false,
         VMSVGA3D_D3D9_HOST_RESOURCE_TEXTURE,
         {0, 0, 0, 8, 8, 1},
         "d3d9_runtime_upload_surface_image",
         false,
         0,
         1,
         0,
         "VMVGA-GB-UPDATE sid=7 sub=0 box=0,0,0/8x8x1 backend=d3d9 stage=upload result=FAIL"},
        {"vertex buffer rows",
         true,
         false,
         VMSVGA3D_D3D9_HOST_RESOURCE_VERTEX_BUFFER,
         {0, 0, 0, 8, 2, 1},
         nullptr,
         false,
         0,
         0,
         0,
         nullptr},
        {"vertex buffer row",
         true,
         false,
         VMSVGA3D_D3D9_HOST_RESOURCE_VERTEX_BUFFER,
         {0, 0, 0, 8, 1, 1},
         nullptr,
         true,
         0,
         1,
         0,
         nullptr},
        {"index buffer rows",
         true,
         false,
         VMSVGA3D_D3D9_HOST_RESOURCE_INDEX_BUFFER,
         {0, 2, 0, 8, 2, 1},
         nullptr,
         false,
         0,
         0,
         0,
         nullptr},
        {"d3d11",
         false,
         true,
         VMSVGA3D_D3D9_HOST_RESOURCE_NONE,
         {1, 1, 0, 2, 2, 1},
         nullptr,
         true,
         0,
         0,
         1,
         nullptr},
        {"d3d11 upload fails",
         false,
         true,
         VMSVGA3D_D3D9_HOST_RESOURCE_NONE,
         {1, 1, 0, 2, 2, 1},
         "d3d11_update_subresource",
         false,
         0,
         0,
         1,
         "VMVGA-GB-UPDATE sid=7 sub=0 box=1,1,0/2x2x1 backend=d3d11 stage=upload result=FAIL"},
    };
    for (const Case &c : cases) {
        // The flags are set by hand and no host resource stands behind them, which works because
        // the recording renderer answers from its script. Both flags together are the conflict
        // case, where no host call may be made.
        host->d3d9_resident = c.d3d9;
        host->d3d11_resident = c.d3d11;
        host->d3d9_resource_type = c.type;
        RecordingRenderer::log.clear();
        RecordingRenderer::failing.clear();
        if (c.failing) {
            RecordingRenderer::failing.insert(c.failing);
        }
        std::string lines;
        EXPECT_EQ(update(7, 0, c.box, &lines), c.ok) << c.what;
        EXPECT_EQ(RecordingRenderer::calls("d3d9_runtime_readback_surface_image").size(),
                  c.preserves)
            << c.what;
        EXPECT_EQ(RecordingRenderer::calls("d3d9_runtime_upload_surface_image").size(),
                  c.d3d9_uploads)
            << c.what;
        EXPECT_EQ(RecordingRenderer::calls("d3d11_update_subresource").size(), c.d3d11_uploads)
            << c.what;
        if (c.line) {
            EXPECT_TRUE(has(lines, c.line)) << c.what << "\n" << lines;
        }
        if (c.upload) {
            EXPECT_EQ(RecordingRenderer::calls("d3d9_runtime_upload_surface_image"),
                      std::vector<std::string>{c.upload})
                << c.what;
        }
        // This selects the two partial updates that complete. The order matters because the
        // readback fills the CPU image from the host: done after the MOB read, it would put the
        // old texels back over the new ones.
        if (c.preserves && c.d3d9_uploads) {
            // The preserving readback comes before the MOB's bytes go up.
            std::vector<std::string> order = RecordingRenderer::calls("d3d9_runtime_");
            auto readback =
                std::find(order.begin(), order.end(), "d3d9_runtime_readback_surface_image(7, 0)");
            auto upload = std::find_if(order.begin(), order.end(), [](const std::string &l) {
                return l.rfind("d3d9_runtime_upload_surface_image", 0) == 0;
            });
            // If the readback is absent, find returns the end of the list and the comparison
            // fails, so a missing call cannot pass for a correct order.
            EXPECT_LT(readback, upload) << c.what;
        }
    }
    RecordingRenderer::failing.clear();
    // The flags claim resources that do not exist, so they are cleared before the surface is torn
    // down with the fixture.
    host->d3d9_resident = host->d3d11_resident = false;
    host->d3d9_resource_type = VMSVGA3D_D3D9_HOST_RESOURCE_NONE;
}

// With debug-log and debug-detail the update names what it wrote.
TEST_P(VmvgaDXSubresourceTest, TheDetailLineDescribesTheUpdate)
{
    // Two levels and three elements make six subresources; index 2 is level 0 of element 1.
    VMSVGA3DSurface *sf = surface(8, 0, SVGA3D_A8R8G8B8, 2, 8, 8, 3);
    ASSERT_NE(sf, nullptr);
    bind(8);
    std::string lines;
    ASSERT_TRUE(update(8, 2, {1, 2, 0, 3, 2, 1}, &lines));
    EXPECT_FALSE(has(lines, "VMVGA-RESOURCE-UPDATE")) << "not without the detail properties";
    s->debug_log = s->debug_detail = true;
    s->trace_activity_seq = 42;
    ASSERT_TRUE(update(8, 2, {1, 2, 0, 3, 2, 1}, &lines));
    s->debug_log = s->debug_detail = false;
    // The numbers follow from the box: 3 texels of 4 bytes are 12 a row, two rows are 24 bytes,
    // and the plane is 32 * 8 = 256. The sequence number is the one set above, and the backend is
    // cpu because the surface was never made resident.
    EXPECT_TRUE(has(lines, "VMVGA-RESOURCE-UPDATE seq=42 kind=image sid=8 subresource=2 "
                           "format=2 box=1,2,0/3x2x1 row_bytes=12 rows=2 depth=1 pitch=32 "
                           "plane=256 array_elements=3 subresources=6 bytes=24 image=8x8x1 "
                           "backend=cpu result=CPU-SHADOW-UPDATED"))
        << lines;
}

// ---- Buffers ----

TEST_P(VmvgaDXSubresourceTest, BufferUpdatesMoveTheirByteRange)
{
    VMSVGA3DSurface *buf = surface(9, 0, SVGA3D_BUFFER, 1, 256, 1, 0);
    ASSERT_NE(buf, nullptr);
    std::string lines;
    // The surface has no MOB yet and 300 lies past its 256 bytes, so this shows that a zero width
    // returns before either check.
    EXPECT_TRUE(buffer_update(9, 300, 0)) << "width 0 succeeds at once";
    EXPECT_FALSE(buffer_update(9, 0, 16, &lines)) << "no MOB";
    // 4294967295 is 0xFFFFFFFF, the invalid id in the entry of a surface that is not bound.
    EXPECT_TRUE(has(lines, "VMVGA-DX-BUFFER-UPDATE sid=9 mobid=4294967295 x=0 width=16 "
                           "result=FAIL reason=missing-mob"))
        << lines;
    bind(9);
    // The bind loads the MOB's pattern into the buffer, so the fill has to come after it;
    // otherwise bytes that no update wrote would already look right.
    memset(buf->mips[0].data, 0xEE, 256);
    // Unlike image boxes, byte ranges are refused and not clamped when they pass the end: 255 + 1
    // = 256 just fits, 200 + 57 = 257 does not. The last two wrap in 32 bits, to 0 and to 1, and
    // must be refused all the same.
    struct Case {
        uint32_t x, width;
        bool ok;
    } cases[] = {{16, 32, true},   {255, 1, true},         {256, 1, false},
                 {200, 57, false}, {1, 0xFFFFFFFF, false}, {0xFFFFFFFF, 2, false}};
    for (const Case &c : cases) {
        EXPECT_EQ(buffer_update(9, c.x, c.width), c.ok) << c.x << "+" << c.width;
    }
    for (uint32_t i = 0; i < 256; i++) {
        // Only the two accepted ranges, bytes 16 to 47 and byte 255, may hold the pattern. A
        // refused update that had copied part of its range would show here.
        bool in = (i >= 16 && i < 48) || i == 255;
        ASSERT_EQ(buf->mips[0].data[i], in ? pattern(i) : 0xEE) << i;
    }
    // Only a full-extent update of the whole buffer leaves the CPU image
    // as the authority on indirect arguments.
    buf->d3d11_indirect_args_shadow_authoritative = true;
    // One byte short of the full 256 is enough to clear the flag, since the image then no longer
    // comes from one whole update.
    ASSERT_TRUE(buffer_update(9, 0, 255));
    EXPECT_FALSE(buf->d3d11_indirect_args_shadow_authoritative);
    ASSERT_TRUE(buffer_update(9, 0, 256));
    EXPECT_TRUE(buf->d3d11_indirect_args_shadow_authoritative);
    // A failing update prints its record.
    if (recording()) {
        buf->dxvk_surface->d3d11_resident = true;
        // With residency set by hand the upload is attempted and fails, which is the way to reach
        // this record with a MOB that is bound and a range that is valid.
        RecordingRenderer::failing = {"d3d11_update_subresource"};
        EXPECT_FALSE(buffer_update(9, 4, 8, &lines));
        RecordingRenderer::failing.clear();
        buf->dxvk_surface->d3d11_resident = false;
        EXPECT_TRUE(has(lines,
                        "VMVGA-DX-BUFFER-UPDATE sid=9 mobid=40 x=4 width=8 result=FAIL dump=0 "
                        "words=00000000,00000000,00000000,00000000,00000000,00000000,"
                        "00000000,00000000"))
            << lines;
    }
    // Only buffers, only existing ones.
    ASSERT_NE(surface(10, 0, SVGA3D_A8R8G8B8, 1, 64, 1, 0), nullptr);
    bind(10);
    // The range would fit the surface, so it is the surface's format that is refused. The next two
    // ids have no surface: 11 was not defined and 0x8000 is past the ids.
    EXPECT_FALSE(buffer_update(10, 0, 4));
    EXPECT_FALSE(buffer_update(11, 0, 4));
    EXPECT_FALSE(buffer_update(0x8000, 0, 4));
}

// ---- Readback ----

// The host's content reaches the CPU image, then every row of it the MOB
// at the same places an update reads.
TEST_P(VmvgaDXSubresourceTest, ReadbackWritesTheWholeImageIntoTheMob)
{
    VMSVGA3DSurface *sf = surface(12, 0, SVGA3D_A8R8G8B8, 3, 64, 64, 2);
    ASSERT_NE(sf, nullptr);
    bind(12, 320);
    VMSVGA3DDxvkSurface *host = sf->dxvk_surface;
    // The host holds the sid's low byte everywhere: what the recording
    // renderer's readback gives, and what the real device is made with.
    for (uint32_t i = 0; i < sf->mip_count; i++) {
        // The fill comes after the bind and before the surface becomes resident, so the real
        // texture is created with these bytes and not with the MOB's pattern.
        memset(sf->mips[i].data, 12, sf->mips[i].data_size);
    }
    ASSERT_TRUE(make_resident(sf));
    if (recording()) {
        host->d3d11_desc.format = 90; // B8G8R8A8_TYPELESS, as the layer makes it
    }
    // With pitch 320 level 0 takes 320 * 64 = 20480 bytes and an element 25600. Subresource 3
    // therefore starts at 25600 and subresource 5 at 25600 + 20480 + 4096 = 50176. The lower
    // levels keep their own pitches of 128 and 64.
    struct Case {
        uint32_t sub, offset, mob_pitch;
    } cases[] = {{0, 0, 320}, {1, 20480, 128}, {3, 25600, 320}, {5, 50176, 64}};
    for (const Case &c : cases) {
        RecordingRenderer::log.clear();
        std::string lines;
        ASSERT_TRUE(readback(12, c.sub, &lines)) << lines;
        char format_line[96];
        snprintf(format_line, sizeof(format_line),
                 "VMVGA-GB-READBACK-FORMAT sid=12 sub=%u guest=2 resident=1 native=90", c.sub);
        EXPECT_TRUE(has(lines, format_line)) << lines;
        EXPECT_TRUE(
            has(lines, "VMVGA-GB-READBACK sid=12 sub=" + std::to_string(c.sub) + " result=OK"))
            << lines;
        if (recording()) {
            EXPECT_EQ(RecordingRenderer::calls("d3d11_readback_subresource_box").size(), 1u);
        }
        const VMSVGA3DSurfaceImage &image = sf->mips[c.sub];
        for (uint32_t y = 0; y < image.size.height; y++) {
            uint32_t row = c.offset + y * c.mob_pitch;
            // The host's bytes; those between the image's row and the
            // guest's pitch stay.
            ASSERT_EQ(mob()[row], 12) << c.sub << " row " << y;
            ASSERT_EQ(mob()[row + image.pitch - 1], 12) << c.sub << " row " << y;
            // Level 0 has 256 bytes of texels in each 320-byte row. The 64 bytes between belong to
            // the guest, and the first of them must still hold the pattern.
            if (c.mob_pitch > image.pitch) {
                ASSERT_EQ(mob()[row + image.pitch], pattern(row + image.pitch))
                    << c.sub << " row " << y;
            }
        }
    }
    // A shadow readback that fails fails the command and leaves the MOB.
    memset(mob(), 0xAB, 64);
    if (recording()) {
        // The failure is at the step from the host to the CPU image. The MOB is written after that
        // step, so its marker bytes must survive.
        RecordingRenderer::failing = {"d3d11_readback_subresource_box"};
        std::string lines;
        EXPECT_FALSE(readback(12, 0, &lines));
        RecordingRenderer::failing.clear();
        EXPECT_TRUE(has(lines, "VMVGA-GB-READBACK sid=12 sub=0 result=FAIL")) << lines;
        EXPECT_EQ(mob()[0], 0xAB);
    }
    // The staging readback reads every subresource back in order.
    RecordingRenderer::log.clear();
    EXPECT_TRUE(vmsvga3d_d3d11_staging_readback_live(s, 12));
    std::vector<std::string> reads = RecordingRenderer::calls("d3d11_readback_subresource_box");
    if (recording()) {
        ASSERT_EQ(reads.size(), 6u);
        // The comparison is a prefix test, because what follows in the logged call is of no
        // interest. The last subresource is 16 x 16: rows of 64 bytes, 16 of them, 1024 in all.
        EXPECT_EQ(
            reads[5].rfind("d3d11_readback_subresource_box(12, 5, 0, 64, 64, 16, 1024, 1)", 0), 0u)
            << reads[5];
    }
    EXPECT_EQ(mob()[0], 12);
    // The whole-image readback refuses what it cannot read.
    EXPECT_FALSE(vmsvga3d_d3d10_readback_image_live(s, sf, 6));
    EXPECT_FALSE(vmsvga3d_d3d10_readback_image_live(s, nullptr, 0));
    EXPECT_FALSE(vmsvga3d_d3d10_readback_image_live(nullptr, sf, 0));
}

// A one-dimensional D24S8 surface whose CPU image is current reads back
// from it without the host.
TEST_P(VmvgaDXSubresourceTest, ACurrentDepthStencilShadowReadsBackFromTheCpu)
{
    VMSVGA3DSurface *ds = surface(13, SVGA3D_SURFACE_1D, SVGA3D_D24_UNORM_S8_UINT, 1, 32, 1, 2);
    ASSERT_NE(ds, nullptr);
    bind(13);
    ASSERT_TRUE(make_resident(ds));
    memset(ds->mips[1].data, 0x5A, ds->mips[1].data_size);
    // The mask has one bit per subresource, so 2 marks subresource 1 as current and leaves 0 to
    // the host.
    ds->d3d11_1d_d24s8_shadow_valid_mask = 2;
    RecordingRenderer::log.clear();
    std::string lines;
    ASSERT_TRUE(readback(13, 1, &lines));
    EXPECT_TRUE(has(lines, "VMVGA-DX-1D-DS-READBACK path=cpu-shadow sid=13 sub=1")) << lines;
    if (recording()) {
        EXPECT_TRUE(RecordingRenderer::calls("d3d11_readback").empty());
    }
    // The first element takes 32 * 4 = 128 bytes, so the second starts here. 0x5A was put in the
    // CPU image after the surface became resident, so the host could not have supplied it.
    EXPECT_EQ(mob()[128], 0x5A);
    // Subresource 0's bit is clear: the host is asked.
    ASSERT_TRUE(readback(13, 0, &lines));
    EXPECT_FALSE(has(lines, "path=cpu-shadow")) << lines;
    if (recording()) {
        EXPECT_EQ(RecordingRenderer::calls("d3d11_readback_subresource_box").size(), 1u);
        EXPECT_EQ(mob()[0], 13);
    }
}

// ---- The stage counters ----

// A Direct3D 9 residency set by hand.
TEST_F(VmvgaDXSubresourceFixture, EveryStageOfAnUpdateIsCounted)
{
    VMSVGA3DSurface *sf = surface(14, 0, SVGA3D_A8R8G8B8, 1, 16, 16, 1);
    VMSVGA3DSurface *buf = surface(15, 0, SVGA3D_BUFFER, 1, 64, 1, 0);
    ASSERT_TRUE(sf && buf);
    bind(14);
    bind(15);
    // The flag sends the image update down the Direct3D 9 path, and a partial box there is what
    // triggers the one preserving readback. The buffer stays without a host resource.
    sf->dxvk_surface->d3d9_resident = true;
    sf->dxvk_surface->d3d9_resource_type = VMSVGA3D_D3D9_HOST_RESOURCE_TEXTURE;
    zuvo_perf_stats_start();
    ASSERT_TRUE(update(14, 0, {2, 2, 0, 4, 3, 1}));
    ASSERT_TRUE(buffer_update(15, 8, 16));
    zuvo_perf_stats_stop();
    sf->dxvk_surface->d3d9_resident = false;
    // One image update and one buffer update share most stages, which gives 2. Preserve counts 1
    // because just the image is partial on Direct3D 9, and the total is taken for the image update
    // alone. The upload stage counts for the buffer too, although no host resource holds it.
    const struct {
        ZuvoPerfStat stat;
        uint64_t count;
    } want[] = {
        {ZUVO_PERF_VMVGA_GB_UPDATE_PRESERVE, 1},        {ZUVO_PERF_VMVGA_GB_UPDATE_MOB_READ, 2},
        {ZUVO_PERF_VMVGA_GB_UPDATE_NATIVE_UPLOAD, 2},   {ZUVO_PERF_VMVGA_GB_UPDATE_CB_REFRESH, 2},
        {ZUVO_PERF_VMVGA_GB_UPDATE_TOTAL, 1},           {ZUVO_PERF_VMVGA_GB_UPDATE_LOOKUP, 2},
        {ZUVO_PERF_VMVGA_GB_UPDATE_LAYOUT, 2},          {ZUVO_PERF_VMVGA_GB_UPDATE_BACKEND, 2},
        {ZUVO_PERF_VMVGA_GB_UPDATE_SURFACE_CHANGED, 2},
    };
    for (const auto &w : want) {
        EXPECT_EQ(zuvo_perf_stats_get_count(w.stat), w.count) << perf_stat_names[w.stat];
    }
    // The work units of the MOB read are bytes: 4 texels of 4 bytes in 3 rows are 48, plus 16 from
    // the buffer, so 64.
    EXPECT_EQ(zuvo_perf_stats_get_work_units(ZUVO_PERF_VMVGA_GB_UPDATE_MOB_READ), 4u * 4 * 3 + 16);
}

// ---- The hand-off from Direct3D 9 ----

// The Direct3D 9 readbacks are the recording renderer's script.
TEST_F(VmvgaDXSubresourceFixture, TheHandOffReadsEveryLevelBackFirst)
{
    VMSVGA3DSurface *sf = surface(16, 0, SVGA3D_A8R8G8B8, 2, 8, 8, 2);
    ASSERT_NE(sf, nullptr);
    VMSVGA3DDxvkSurface *host = sf->dxvk_surface;
    // A failing_sub of -1 matches no subresource. The hand-off goes through the four subresources
    // in order and stops at the first failure, so a failure at 2 means three reads. The Direct3D 9
    // copy is evicted only after all four succeed; evicting earlier would lose the content not yet
    // read.
    struct Case {
        const char *what;
        bool d3d9, d3d11;
        int64_t failing_sub;
        bool ok;
        size_t reads, evicts;
        const char *line;
    } cases[] = {
        {"not on d3d9", false, true, -1, true, 0, 0, nullptr},
        {"conflict", true, true, -1, false, 0, 0, nullptr},
        {"a level fails", true, false, 2, false, 3, 0,
         "VMVGA-COHERENCE op=handoff sid=16 from=d3d9 to=d3d11 sub=2 result=FAIL"},
        {"all levels", true, false, -1, true, 4, 1,
         "VMVGA-COHERENCE op=handoff sid=16 from=d3d9 to=d3d11 subresources=4 result=OK"},
    };
    for (const Case &c : cases) {
        host->d3d9_resident = c.d3d9;
        host->d3d11_resident = c.d3d11;
        RecordingRenderer::log.clear();
        RecordingRenderer::script.clear();
        int64_t failing = c.failing_sub;
        // The second argument of the logged call is the subresource, which is compared with the
        // one chosen to fail.
        RecordingRenderer::script["d3d9_runtime_readback_surface_image"] =
            [failing](const std::vector<int64_t> &a) {
                return a[1] == failing ? VMSVGA3D_D3D9_ACCEL_FAILED : VMSVGA3D_D3D9_ACCEL_COMPLETE;
            };
        std::string lines;
        EXPECT_EQ(gated([&] { return vmsvga3d_d3d10_handoff_d3d9_to_shadow_live(s, sf); }, &lines),
                  c.ok)
            << c.what;
        EXPECT_EQ(RecordingRenderer::calls("d3d9_runtime_readback_surface_image").size(), c.reads)
            << c.what;
        EXPECT_EQ(RecordingRenderer::calls("legacy_surface_evict").size(), c.evicts) << c.what;
        if (c.line) {
            EXPECT_TRUE(has(lines, c.line)) << c.what << "\n" << lines;
        }
    }
    // The script belongs to the renderer class and not to this test, so it would carry over to
    // whatever runs next.
    RecordingRenderer::script.clear();
    host->d3d9_resident = host->d3d11_resident = false;
}
// ---- The commands ----

// The DX rows and the guest-backed surface commands of the 3D adapter
// reach the same transfers.
TEST_P(VmvgaDXSubresourceTest, TheCommandsReachTheTransfers)
{
    VMSVGA3DSurface *sf = surface(20, 0, SVGA3D_A8R8G8B8, 2, 8, 8, 1);
    VMSVGA3DSurface *buf = surface(21, 0, SVGA3D_BUFFER, 1, 64, 1, 0);
    ASSERT_TRUE(sf && buf);
    bind(20);
    bind(21);
    // The words are the command's body without its header. A size other than 0 replaces the true
    // length, so a truncated record can be presented without changing its words.
    auto dx = [&](uint32_t cmd, std::vector<uint32_t> words, uint32_t size = 0) {
        return vmsvga3d_d3d10_command(s, kDXTestContext, cmd, words.data(),
                                      size ? size : (uint32_t)words.size() * 4);
    };
    // One comparison over the whole image is valid because the surface is bound without a pitch,
    // so its rows lie in the MOB without gaps.
    auto image_is_mob = [&](uint32_t sub, uint32_t offset) {
        return memcmp(sf->mips[sub].data, mob() + offset, sf->mips[sub].data_size) == 0;
    };
    // Level 1 (4 x 4) lies after level 0's 256 bytes.
    EXPECT_TRUE(dx(SVGA_3D_CMD_DX_UPDATE_SUBRESOURCE, {20, 1, 0, 0, 0, 4, 4, 1}));
    EXPECT_TRUE(image_is_mob(1, 256));
    EXPECT_FALSE(dx(SVGA_3D_CMD_DX_UPDATE_SUBRESOURCE, {20, 1, 0, 0, 0, 4, 4, 1}, 28))
        << "a record shorter than its size";
    // The body is nine words: the surface id, face and level, then the box. The DX form names the
    // subresource by one index instead, so its body has eight words, and 28 bytes above cut off
    // the last.
    run({SVGA_3D_CMD_UPDATE_GB_IMAGE, 36, 20, 0, 0, 0, 0, 0, 8, 8, 1});
    EXPECT_TRUE(image_is_mob(0, 0));
    // Readbacks: one subresource, then the whole surface.
    memset(sf->mips[1].data, 0x33, sf->mips[1].data_size);
    EXPECT_TRUE(dx(SVGA_3D_CMD_DX_READBACK_SUBRESOURCE, {20, 1}));
    EXPECT_EQ(mob()[256], 0x33);
    // Reading back subresource 1 must leave level 0's part of the MOB alone.
    EXPECT_EQ(mob()[0], pattern(0));
    memset(sf->mips[0].data, 0x44, sf->mips[0].data_size);
    run({SVGA_3D_CMD_READBACK_GB_SURFACE, 4, 20});
    EXPECT_EQ(mob()[0], 0x44);
    EXPECT_EQ(mob()[255], 0x44);
    EXPECT_EQ(mob()[256], 0x33);
    // A buffer's byte range (the bind gave the buffer the MOB's pattern).
    memset(mob(), 0x5A, 64);
    EXPECT_TRUE(dx(SVGA_3D_CMD_DX_BUFFER_UPDATE, {21, 8, 4}));
    EXPECT_EQ(buf->mips[0].data[8], 0x5A);
    // The update covers bytes 8 to 11, so byte 12 keeps what the bind loaded.
    EXPECT_EQ(buf->mips[0].data[12], pattern(12));
    // A zero width is accepted even with the offset at the end of the 64 bytes, while 60 + 8 = 68
    // on the next line passes it.
    EXPECT_TRUE(dx(SVGA_3D_CMD_DX_BUFFER_UPDATE, {21, 64, 0}));
    EXPECT_FALSE(dx(SVGA_3D_CMD_DX_BUFFER_UPDATE, {21, 60, 8}));
}
// ---- Initial data ----

// A new Direct3D 11 resource starts from the CPU images, one record per
// subresource the description asks for.
TEST_P(VmvgaDXSubresourceTest, InitialDataComesFromTheImages)
{
    VMSVGA3DSurface *sf = surface(22, 0, SVGA3D_A8R8G8B8, 2, 8, 4, 2);
    ASSERT_NE(sf, nullptr);
    VMSVGA3DD3D10CreateDesc desc = {};
    VMSVGA3DDxvkSubresourceData *data = nullptr;
    // The starting value is neither of the expected counts, so the check of 0 proves that the
    // function wrote it.
    uint32_t count = 7;
    // None asked for: no array.
    ASSERT_TRUE(vmsvga3d_d3d10_initial_subresources_live(sf, &desc, &data, &count));
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(count, 0u);
    desc.initial_subresource_count = 4;
    ASSERT_TRUE(vmsvga3d_d3d10_initial_subresources_live(sf, &desc, &data, &count));
    ASSERT_EQ(count, 4u);
    // Level 0 is 8 x 4 texels, 32 bytes a row and 128 a plane; level 1 is 4 x 2, 16 and 32. The
    // pair repeats for the second element.
    const uint32_t pitches[] = {32, 16, 32, 16}, planes[] = {128, 32, 128, 32};
    for (uint32_t i = 0; i < 4; i++) {
        // The records point into the surface's own images and copy nothing, so they are valid only
        // as long as the images are. The caller frees the array and leaves the bytes alone.
        EXPECT_EQ(data[i].data, sf->mips[i].data) << i;
        EXPECT_EQ(data[i].row_pitch, pitches[i]) << i;
        EXPECT_EQ(data[i].slice_pitch, planes[i]) << i;
    }
    g_free(data);
    // More than the surface has, or an image without bytes: refused, and
    // nothing is left to free.
    desc.initial_subresource_count = 5;
    EXPECT_FALSE(vmsvga3d_d3d10_initial_subresources_live(sf, &desc, &data, &count));
    // The pointer still held the array freed above, so this also checks that a refusal resets it.
    // A caller that frees after a failure would otherwise free it twice.
    EXPECT_EQ(data, nullptr);
    desc.initial_subresource_count = 4;
    // The image's pointer is kept and put back, so that the surface still owns its bytes when it
    // is torn down.
    uint8_t *bytes = sf->mips[3].data;
    sf->mips[3].data = nullptr;
    EXPECT_FALSE(vmsvga3d_d3d10_initial_subresources_live(sf, &desc, &data, &count));
    sf->mips[3].data = bytes;
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(vmsvga3d_d3d10_initial_subresources_live(nullptr, &desc, &data, &count));
}
// After a staging readback only a block-compressed pair traces the
// destination's image.
TEST_P(VmvgaDXSubresourceTest, StagingReadbackDiagnosticsTraceCompressedPairs)
{
    // A BC1 block and an R32G32_UINT texel are both 8 bytes, and 8 x 8 texels make 2 x 2 blocks,
    // so surfaces 30 and 31 match block for texel.
    ASSERT_NE(surface(30, 0, SVGA3D_BC1_UNORM, 1, 8, 8, 1), nullptr);
    ASSERT_NE(surface(31, 0, SVGA3D_R32G32_UINT, 1, 2, 2, 1), nullptr);
    ASSERT_NE(surface(32, 0, SVGA3D_R8G8B8A8_UNORM, 1, 8, 8, 1), nullptr);
    // One compressed side is enough, in either direction. Surface 33 is not defined and 0x8000 is
    // past the ids; both must produce no trace and no crash.
    struct Case {
        uint32_t src, dst;
        bool traced;
    } cases[] = {{31, 30, true},  {30, 31, true},      {32, 31, false},
                 {31, 33, false}, {0x8000, 30, false}, {31, 0x8000, false}};
    for (const Case &c : cases) {
        std::string lines;
        gated(
            [&] {
                vmsvga3d_d3d10_copy_diag_trace_staging_readback(s, SVGA_3D_CMD_DX_STAGING_COPY,
                                                                c.src, c.dst, 0);
                return true;
            },
            &lines);
        EXPECT_EQ(has(lines, "stage=destination-post-existing-readback sid=" +
                                 std::to_string(c.dst) + " sub=0 "),
                  c.traced)
            << c.src << " -> " << c.dst << "\n"
            << lines;
    }
}
// The planar video formats move through their own transfer until a
// Direct3D 11 resource holds them.
TEST_P(VmvgaDXSubresourceTest, VideoFormatsUseTheVideoTransfer)
{
    VMSVGA3DSurface *sf = surface(34, 0, SVGA3D_NV12, 1, 8, 8, 1);
    ASSERT_NE(sf, nullptr);
    bind(34);
    VMSVGA3DSurfaceImage &image = sf->mips[0];
    memset(image.data, 0xEE, image.data_size);
    ASSERT_TRUE(update(34, 0, {0, 0, 0, 8, 8, 1}));
    // The comparison covers data_size bytes, so it includes the chroma plane that NV12 stores
    // behind the luma plane.
    EXPECT_EQ(memcmp(image.data, mob(), image.data_size), 0)
        << "both planes, as the guest has them";
    memset(image.data, 0x21, image.data_size);
    ASSERT_TRUE(readback(34, 0));
    EXPECT_EQ(mob()[0], 0x21);
    EXPECT_EQ(mob()[image.data_size - 1], 0x21);
    EXPECT_EQ(mob()[image.data_size], pattern(image.data_size));
}
// Guest commands with arbitrary boxes, subresources, pitches and ranges on
// surfaces larger than their MOB never write guest memory outside it.
TEST_P(VmvgaDXSubresourceTest, ArbitraryTransfersStayInsideTheMob)
{
    constexpr uint64_t kSmallPage = kMobPage + 100;
    // 3000 is not a multiple of the 4 KiB page, so the MOB ends inside a page and an overrun lands
    // in memory that can still be written and checked. The guard covers two pages' worth of bytes
    // after it.
    constexpr uint32_t kSmallMob = 42, kSmallBytes = 3000, kGuard = 8192;
    define_range_mob(kSmallMob, kSmallPage, kSmallBytes);
    uint8_t *small = page(kSmallPage);
    memset(small, 0x5C, kSmallBytes + kGuard);
    // The 4096-byte buffer is longer than the MOB by itself. The A8R8G8B8 surface takes 2 * (1024
    // + 256) = 2560 bytes with tight rows, and passes the end when a wide guest pitch spreads its
    // rows.
    VMSVGA3DSurface *surfaces[] = {
        surface(35, 0, SVGA3D_A8R8G8B8, 2, 16, 16, 2),
        surface(36, 0, SVGA3D_BC1_UNORM, 2, 12, 12, 1),
        surface(37, 0, SVGA3D_BUFFER, 1, 4096, 1, 0),
        surface(38, 0, SVGA3D_R8_UNORM, 3, 50, 30, 1),
    };
    for (VMSVGA3DSurface *sf : surfaces) {
        ASSERT_NE(sf, nullptr);
        run({SVGA_3D_CMD_BIND_GB_SURFACE, 8, sf->sid, kSmallMob});
        memset(sf->mips[0].data, 0xA7, sf->mips[0].data_size);
    }
    // The values sit on and next to the limits in play: block edges, image sizes, the buffer's
    // length, the sign bit and the top of 32 bits, where sums wrap.
    const uint32_t values[] = {0,    1,          2,          3,          4,         7,  8,
                               12,   15,         16,         17,         29,        64, 4095,
                               4096, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};
    // The seed is fixed, so a failure comes back with the same sequence on the next run.
    uint32_t seed = 12345;
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        // The low bits of such a generator repeat after a few steps, the lowest one simply
        // alternating, so they are dropped before the remainders below are taken.
        return seed >> 8;
    };
    auto value = [&] { return values[next() % (sizeof(values) / sizeof(values[0]))]; };
    uint32_t accepted = 0;
    for (int i = 0; i < 3000; i++) {
        uint32_t sid = 35 + next() % 4;
        VMSVGA3DSurface *sf = surfaces[sid - 35];
        // Three of the eight outcomes change the state that later transfers meet: the pitch, the
        // alignment flag or the residency. Their continue goes on with the loop, so just the other
        // five reach a transfer.
        switch (next() % 8) {
        case 0:
            run({SVGA_3D_CMD_BIND_GB_SURFACE_WITH_PITCH, 12, sid, kSmallMob, value()});
            continue;
        case 1: {
            SVGAOTableSurfaceEntry e = read_entry(sid);
            e.surface1Flags ^= SVGA3D_SURFACE_ALIGN16;
            write_entry(sid, e);
            continue;
        }
        case 2:
            // The recording renderer's residency toggles; a real resource,
            // once made, stays.
            if (recording()) {
                sf->dxvk_surface->d3d11_resident = !sf->dxvk_surface->d3d11_resident;
            } else {
                make_resident(sf);
            }
            continue;
        default:
            break;
        }
        // Indexes 0 to 3 all exist for surface 35 alone; the others have two, one and three
        // images, so part of the draws are past the end.
        uint32_t sub = next() % 4;
        // Half of the boxes get z = 0, because these surfaces are one texel deep and any other z
        // is refused. Without that too few boxes would reach the copying code.
        SVGA3dBox box = {value(), value(), next() % 2 ? 0 : value(), value(), value(), value()};
        bool ok;
        switch (next() % 3) {
        case 0:
            ok = update(sid, sub, box);
            break;
        case 1:
            ok = readback(sid, sub);
            break;
        default:
            ok = buffer_update(sid, value(), value());
            break;
        }
        accepted += ok;
    }
    for (uint32_t i = 0; i < kGuard; i++) {
        ASSERT_EQ(small[kSmallBytes + i], 0x5C) << "past the MOB at " << i;
    }
    // Refusing everything would also leave the guard intact, so a minimum of accepted transfers is
    // required, and the next check asks for changed bytes inside the MOB.
    EXPECT_GT(accepted, 50u);
    EXPECT_LT(std::count(small, small + kSmallBytes, 0x5C), kSmallBytes)
        << "readbacks reached the MOB";
    for (VMSVGA3DSurface *sf : surfaces) {
        if (recording()) {
            sf->dxvk_surface->d3d11_resident = false;
        }
    }
}
// An update of a buffer's first image rewrites the constant buffers bound
// from it; a refused rewrite fails the update.
TEST_P(VmvgaDXSubresourceTest, BufferUpdatesRefreshTheirConstantBuffers)
{
    constexpr uint32_t kBoundAsConstantBuffer = 1u << 22;
    VMSVGA3DSurface *buf = surface(39, kBoundAsConstantBuffer, SVGA3D_BUFFER, 1, 256, 1, 0);
    ASSERT_NE(buf, nullptr);
    bind(39);
    VMSVGA3DDXContext *c = vmsvga3d_dx_context_get(s, kDXTestContext);
    ASSERT_NE(c, nullptr);
    // Slot 2 of the pixel shader, 32 bytes from 64.
    std::vector<uint32_t> set = {2, 2, 39, 64, 32};
    ASSERT_TRUE(vmsvga3d_d3d10_command(s, kDXTestContext, SVGA_3D_CMD_DX_SET_SINGLE_CONSTANT_BUFFER,
                                       set.data(), (uint32_t)set.size() * 4));
    // The command names the pixel shader as type 2, while the context keeps the stages from index
    // 0, so its state is at index 1.
    ASSERT_EQ(c->shadow.shaderState[1].constantBuffers[2].sid, 39u);
    RecordingRenderer::log.clear();
    // The update writes bytes 0 to 15 and the slot reads 64 to 95. The refresh is still expected,
    // once, because it depends on the buffer being bound and not on the ranges meeting.
    ASSERT_TRUE(buffer_update(39, 0, 16));
    std::vector<std::string> refreshes = RecordingRenderer::calls("d3d11_constant_buffer_update");
    if (recording()) {
        ASSERT_EQ(refreshes.size(), 1u);
        if (recording()) {
            // The 1 and the 2 are the stage index and the slot; the rest of the call is not
            // compared.
            EXPECT_EQ(refreshes[0].rfind("d3d11_constant_buffer_update(3, 1, 2", 0), 0u)
                << refreshes[0];
        }
        if (recording()) {
            RecordingRenderer::failing = {"d3d11_constant_buffer_update"};
            std::string lines;
            // The full box would normally make the CPU image the authority on indirect arguments.
            // The refresh comes first, so its failure leaves the flag clear.
            EXPECT_FALSE(update(39, 0, {0, 0, 0, 256, 1, 1}, &lines));
            RecordingRenderer::failing.clear();
            EXPECT_TRUE(has(
                lines, "VMVGA-GB-UPDATE sid=39 sub=0 stage=constant-buffer-refresh result=FAIL"))
                << lines;
            EXPECT_FALSE(buf->d3d11_indirect_args_shadow_authoritative)
                << "only a refreshed full update makes the image the authority";
        }
        c->shadow.shaderState[1].constantBuffers[2] = {};
    }
} // namespace

} // namespace
