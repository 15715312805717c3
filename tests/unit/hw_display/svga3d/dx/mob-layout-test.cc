// Where each subresource of a guest-backed surface lies in its MOB: back
// to back in subresource order, the guest's pitch only on the top level of
// each array element, every start 16-byte aligned when the surface asks,
// and a guest pitch below the shadow's refused.
#include "fixture.h"

#include <cstring>
#include <functional>
#include <string>

namespace
{
// These two bits go into surface1Flags. A mobPitch counts only while 0x1000 is set: the run below
// with pitch 320 and flags 0 expects the same layout as pitch 256.
constexpr uint32_t kMobPitchFlag = 0x1000, kAlign16Flag = 0x20000;

class VmvgaDXMobLayoutTest : public VmvgaDXTest
{
  protected:
    // Format and level count come from the shadow surface, so the entry agrees with it unless a
    // test spoils one of them afterwards. The mobid stays invalid because the layout is worked out
    // from the entry and the shadow alone, with no MOB bound.
    SVGAOTableSurfaceEntry entry_of(const VMSVGA3DSurface *sf, uint32_t flags, uint32_t pitch)
    {
        SVGAOTableSurfaceEntry e;
        memset(&e, 0, sizeof(e));
        e.format = sf->format;
        e.numMipLevels = sf->face[0].numMipLevels;
        e.surface1Flags = flags;
        e.mobPitch = pitch;
        e.mobid = SVGA3D_INVALID_ID;
        return e;
    }
    struct Want {
        uint32_t offset, row_pitch, plane;
    };
    // The count is asserted before the loop so that want[sub] and the surface's images pair up one
    // to one. An ASSERT here returns from this helper only, so the calling test goes on to its
    // next layout.
    void expect(const VMSVGA3DSurface *sf, const SVGAOTableSurfaceEntry &e,
                const std::vector<Want> &want, const char *what)
    {
        ASSERT_EQ(sf->mip_count, want.size()) << what;
        for (uint32_t sub = 0; sub < want.size(); sub++) {
            VMSVGA3DD3D10MobLayout got;
            ASSERT_TRUE(vmsvga3d_d3d10_mob_subresource_layout_live(&e, sf, sub, &got))
                << what << " sub " << sub;
            EXPECT_EQ(got.subresource_offset, want[sub].offset) << what << " sub " << sub;
            EXPECT_EQ(got.row_pitch, want[sub].row_pitch) << what << " sub " << sub;
            EXPECT_EQ(got.plane_size, want[sub].plane) << what << " sub " << sub;
        }
    }
};

TEST_F(VmvgaDXMobLayoutTest, GuestPitchOnTopLevelsOnly)
{
    // 64 x 64 texels of 4 bytes, 3 levels, 2 elements: shadow pitches 256,
    // 128 and 64.
    VMSVGA3DSurface *sf = surface(1, 0, SVGA3D_A8R8G8B8, 3, 64, 64, 2);
    ASSERT_NE(sf, nullptr);
    // With 4-byte texels the levels take 64 * 256 = 16384, 32 * 128 = 4096 and 16 * 64 = 1024
    // bytes. One element is therefore 21504 bytes, which is where subresource 3 starts.
    expect(sf, entry_of(sf, kMobPitchFlag, 256),
           {{0, 256, 16384},
            {16384, 128, 4096},
            {20480, 64, 1024},
            {21504, 256, 16384},
            {37888, 128, 4096},
            {41984, 64, 1024}},
           "pitch 256");
    // The top level grows to 64 * 320 = 20480 bytes while the lower levels keep pitches 128 and
    // 64. The second element moves to 20480 + 4096 + 1024 = 25600 and applies the guest pitch
    // again.
    expect(sf, entry_of(sf, kMobPitchFlag, 320),
           {{0, 320, 20480},
            {20480, 128, 4096},
            {24576, 64, 1024},
            {25600, 320, 20480},
            {46080, 128, 4096},
            {50176, 64, 1024}},
           "pitch 320");
    expect(sf, entry_of(sf, 0, 320),
           {{0, 256, 16384},
            {16384, 128, 4096},
            {20480, 64, 1024},
            {21504, 256, 16384},
            {37888, 128, 4096},
            {41984, 64, 1024}},
           "pitch without its flag");
    // 252 is one texel short of the shadow's 256. The refusal covers the lower levels as well,
    // although their own rows do not use the guest pitch.
    SVGAOTableSurfaceEntry narrow = entry_of(sf, kMobPitchFlag, 252);
    VMSVGA3DD3D10MobLayout got;
    for (uint32_t sub = 0; sub < 6; sub++) {
        EXPECT_FALSE(vmsvga3d_d3d10_mob_subresource_layout_live(&narrow, sf, sub, &got)) << sub;
    }
    // Six images are numbered 0 to 5, so 6 is the first index out of range. The entry itself is
    // good, which leaves the index as the only ground for refusal.
    SVGAOTableSurfaceEntry e = entry_of(sf, 0, 0);
    EXPECT_FALSE(vmsvga3d_d3d10_mob_subresource_layout_live(&e, sf, 6, &got));
}

TEST_F(VmvgaDXMobLayoutTest, Align16StartsEverySubresourceOnSixteen)
{
    // 5 x 3 texels of 4 bytes: images of 60, 8 and 4 bytes per element.
    VMSVGA3DSurface *sf = surface(1, 0, SVGA3D_A8R8G8B8, 3, 5, 3, 2);
    ASSERT_NE(sf, nullptr);
    // Level 1 is 2 x 1 texels and level 2 is 1 x 1, since halving rounds down but stops at 1. An
    // element packs into 60 + 8 + 4 = 72 bytes, the start of the second one.
    expect(sf, entry_of(sf, 0, 0),
           {{0, 20, 60}, {60, 8, 8}, {68, 4, 4}, {72, 20, 60}, {132, 8, 8}, {140, 4, 4}}, "packed");
    // Only the starts are rounded up: 60 becomes 64, 64 + 8 = 72 becomes 80, 84 becomes 96, 156
    // becomes 160 and 168 becomes 176. Plane sizes stay unpadded.
    expect(sf, entry_of(sf, kAlign16Flag, 0),
           {{0, 20, 60}, {64, 8, 8}, {80, 4, 4}, {96, 20, 60}, {160, 8, 8}, {176, 4, 4}},
           "aligned");
}
} // namespace

namespace
{
// Each refusal names the stage that refused it.
TEST_F(VmvgaDXMobLayoutTest, RefusalsNameTheirStage)
{
    VMSVGA3DSurface *sf = surface(1, 0, SVGA3D_A8R8G8B8, 3, 64, 64, 2);
    ASSERT_NE(sf, nullptr);
    // One surface serves all rows, so a row that needs a broken shadow damages it in spoil and
    // undoes that in mend. The expected line names the image at fault, which can come before the
    // one asked for: sub 4 is refused at image 0, because the images ahead of it are needed for
    // its offset.
    struct Case {
        const char *what;
        uint32_t sub, entry_levels, flags, pitch;
        std::function<void()> spoil, mend;
        const char *line;
    } cases[] = {
        {"subresource", 6, 3, 0, 0, [] {}, [] {},
         "VMVGA-GB-MOB-LAYOUT sid=1 sub=6 stage=arguments mip_count=6 entry=1 mips=1 layout=1 "
         "result=REJECT"},
        {"no levels", 0, 0, 0, 0, [] {}, [] {},
         "VMVGA-GB-MOB-LAYOUT sid=1 sub=0 stage=levels levels=0 result=REJECT"},
        {"other levels", 0, 2, 0, 0, [] {}, [] {},
         "VMVGA-GB-MOB-LAYOUT sid=1 sub=0 stage=levels levels=2 result=REJECT"},
        {"pitch", 4, 3, kMobPitchFlag, 255, [] {}, [] {},
         "VMVGA-GB-MOB-LAYOUT sid=1 sub=4 image=0 stage=row-pitch mob_pitch=255 row_pitch=255 "
         "image_pitch=256 flags=0x00001000 levels=3 result=REJECT"},
        {"image", 2, 3, 0, 0, [&] { sf->mips[1].plane_size = 1000; },
         [&] { sf->mips[1].plane_size = 4096; },
         "VMVGA-GB-MOB-LAYOUT sid=1 sub=2 image=1 stage=image-layout pitch=128 plane=1000 "
         "data=4096 result=REJECT"},
        {"overflow", 3, 3, kMobPitchFlag, 0x04000000, [] {}, [] {},
         "VMVGA-GB-MOB-LAYOUT sid=1 sub=3 image=0 stage=overflow row_pitch=67108864 rows=64 "
         "depth=1 plane=4294967296 data=4294967296 offset=0 result=REJECT"},
    };
    // In the overflow row 0x04000000 * 64 rows is 4294967296, one more than 32 bits hold. In the
    // image row level 1 has 32 rows of 128 bytes, 4096 in all, so a plane of 1000 contradicts its
    // pitch and data.
    for (const Case &c : cases) {
        SVGAOTableSurfaceEntry e = entry_of(sf, c.flags, c.pitch);
        // This has to follow entry_of, which filled in the shadow's own level count.
        e.numMipLevels = c.entry_levels;
        c.spoil();
        VMSVGA3DD3D10MobLayout got;
        std::string lines;
        {
            DiagnosticGate gate;
            testing::internal::CaptureStderr();
            // An EXPECT lets the test run on after a failure, so the capture is still collected
            // and the surface still mended.
            EXPECT_FALSE(vmsvga3d_d3d10_mob_subresource_layout_live(&e, sf, c.sub, &got)) << c.what;
            lines = testing::internal::GetCapturedStderr();
        }
        c.mend();
        EXPECT_NE(lines.find(c.line), std::string::npos) << c.what << "\n" << lines;
    }
    // A wide guest pitch: large offsets are still exact.
    SVGAOTableSurfaceEntry wide = entry_of(sf, kMobPitchFlag, 0x00400000);
    VMSVGA3DD3D10MobLayout got;
    ASSERT_TRUE(vmsvga3d_d3d10_mob_subresource_layout_live(&wide, sf, 3, &got));
    // 0x00400000 * 64 rows is 0x10000000 bytes for the top level. Adding the two lower levels,
    // 4096 and 1024, gives the start of the second element.
    EXPECT_EQ(got.subresource_offset, 0x10000000u + 4096 + 1024);
    EXPECT_EQ(got.plane_size, 0x10000000u);
    // The same surface as the layout calls it without its format row.
    SVGA3dSurfaceFormat format = sf->format;
    sf->format = (SVGA3dSurfaceFormat)200;
    std::string lines;
    {
        DiagnosticGate gate;
        testing::internal::CaptureStderr();
        // The entry is built after the format was changed, so it carries 200 too and the two still
        // agree. What is refused is the missing format row, reported as desc_format=0.
        SVGAOTableSurfaceEntry e = entry_of(sf, 0, 0);
        EXPECT_FALSE(vmsvga3d_d3d10_mob_subresource_layout_live(&e, sf, 0, &got));
        lines = testing::internal::GetCapturedStderr();
    }
    sf->format = format;
    EXPECT_NE(lines.find("VMVGA-GB-MOB-LAYOUT sid=1 sub=0 stage=format surface_format=200 "
                         "desc_format=0 result=REJECT"),
              std::string::npos)
        << lines;
}
} // namespace
