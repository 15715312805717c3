// DX clears, copy planning and copies: the depth and integer conversions of
// the clears, the 1D D24S8 shadow mirror, the compatibility of every pair of
// surface formats (checked against an oracle built from the published
// format classes), box clipping, the byte and native routes with and
// without predication, buffer copies and transfers with guest offsets
// crafted to wrap or overflow, and the partial readback of an image.
#include "fixture.h"

#include "hw/display/svga3d/dx/copy.h"
#include "hw/display/include/svga3d_surfacedefs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>

namespace
{
namespace dxgi = vmsvga_dxgi;
// Surface flag bits passed straight to surface(). k1D marks the one-dimensional surfaces whose
// D24S8 contents are shadowed in system memory, and kBindDS is the depth-stencil bind bit, which
// the raw and convert rules below refuse.
constexpr uint32_t k1D = 1u << 18;
constexpr uint32_t kBindDS = 1u << 25;
// Guest pages under the view tables. SetUp lays one 4096-byte MOB over each of them, ids 21 to 24
// in this order, and entry() writes the view descriptions into the page before the table is set.
constexpr uint64_t kDSPage = 17, kUAPage = 18, kRTPage = 19, kSRPage = 20;

// ---- Pure conversions ----

TEST(VmvgaDXClearPlanTest, DepthTo24Bits)
{
    // NaN of either sign must give 0, because a plain clamp by comparisons can let it through to
    // an undefined float-to-integer cast. The infinities clamp to the two ends like other values
    // outside 0 to 1.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float depth;
        uint32_t want;
    } cases[] = {
        {1.5f, 0xFFFFFF},  {-0.25f, 0},     {nan, 0},          {0.5f, 0x800000}, {0.0f, 0},
        {1.0f, 0xFFFFFF},  {inf, 0xFFFFFF}, {-inf, 0},         {-nan, 0},        {1e-9f, 0},
        {0.25f, 0x400000}, {-0.0f, 0},      {3e38f, 0xFFFFFF},
    };
    // The middle values pin the rounding: 0.5 x 0xFFFFFF is 8388607.5 and must come out as
    // 8388608, which is 0x800000. Truncation would give 0x7FFFFF here, and 0x3FFFFF instead of
    // 0x400000 for 0.25.
    for (const Case &c : cases) {
        EXPECT_EQ(vmsvga3d_d3d10_depth24(c.depth), c.want) << c.depth;
    }
}

TEST(VmvgaDXClearPlanTest, IntegerClearsOfNarrowSignedFormatsKeepTheirBits)
{
    // 300 is 0x12C, so it loses its top bit in an 8-bit channel and becomes 0x2C, but passes
    // unchanged through a 16-bit one. The small 7 and 9 show that later values are not disturbed.
    const uint32_t in[4] = {0xFFFFFFFFu, 300, 7, 9};
    struct Case {
        uint32_t format;
        uint32_t want[4];
    } cases[] = {
        {SVGA3D_R8G8_SINT, {0xFF, 0x2C, 7, 9}},
        {SVGA3D_R8_SINT, {0xFF, 300, 7, 9}},
        {SVGA3D_R8G8B8A8_SINT, {0xFF, 0x2C, 7, 9}},
        {SVGA3D_R16_SINT, {0xFFFF, 300, 7, 9}},
        {SVGA3D_R16G16_SINT, {0xFFFF, 300, 7, 9}},
        {SVGA3D_R16G16B16A16_SINT, {0xFFFF, 300, 7, 9}},
        {SVGA3D_R32_SINT, {0xFFFFFFFFu, 300, 7, 9}},
        {SVGA3D_R8G8_UINT, {0xFFFFFFFFu, 300, 7, 9}},
    };
    // Only channels the format has are masked. R8_SINT cuts the first value to 0xFF and leaves 300
    // in the second, as there is no second channel, while R8G8_SINT cuts both. UINT and 32-bit
    // formats hand the values on untouched.
    for (const Case &c : cases) {
        uint32_t out[4];
        vmsvga3d_d3d11_uav_clear_uint_values(c.format, in, out);
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(out[i], c.want[i]) << c.format << "/" << i;
        }
    }
}

TEST(VmvgaDXClearPlanTest, PlansCheckTheirIdsAndTranslateTheFlags)
{
    const float colour[4] = {1, 0, 0, 1};
    VMSVGA3DD3D10ClearRTVPlan rtv;
    // The third argument is the number of table entries, so ids run from 0 to count - 1: with 8
    // entries, 7 is the last good id and 8 the first bad one. A null colour is refused even with a
    // good id.
    EXPECT_EQ(vmsvga3d_d3d10_clear_rtv_plan(7, colour, 8, &rtv), VMSVGA3D_D3D10_LEVEL_10_0);
    EXPECT_TRUE(rtv.ensure_view_on_clear && rtv.immediate_clear);
    EXPECT_EQ(vmsvga3d_d3d10_clear_rtv_plan(8, colour, 8, &rtv), VMSVGA3D_D3D10_LEVEL_INVALID);
    EXPECT_EQ(vmsvga3d_d3d10_clear_rtv_plan(0, nullptr, 8, &rtv), VMSVGA3D_D3D10_LEVEL_INVALID);

    // Guest bit 2 selects depth and bit 4 stencil, and they become the D3D bits 1 and 2, so 6
    // gives 3. Other guest bits are dropped: 7 also gives 3, and 1 or 0x10 give 0, which is still
    // a valid plan.
    struct Case {
        uint32_t guest, d3d;
    } cases[] = {{1, 0}, {2, 1}, {4, 2}, {6, 3}, {7, 3}, {0, 0}, {0x10, 0}};
    for (const Case &c : cases) {
        VMSVGA3DD3D10ClearDSVPlan dsv;
        ASSERT_EQ(vmsvga3d_d3d10_clear_dsv_plan(c.guest, 1, 0.5f, 0x1FF, 2, &dsv),
                  VMSVGA3D_D3D10_LEVEL_10_0);
        EXPECT_EQ(dsv.d3d_clear_flags, c.d3d) << c.guest;
        EXPECT_EQ(dsv.guest_flags, c.guest);
        // The guest passes 0x1FF, but the stencil plane has 8 bits, so the plan carries the low
        // byte only. The guest's own flags stay in the plan unchanged beside the translated ones.
        EXPECT_EQ(dsv.stencil, 0xFF);
    }
    VMSVGA3DD3D10ClearDSVPlan dsv;
    EXPECT_EQ(vmsvga3d_d3d10_clear_dsv_plan(2, 2, 0, 0, 2, &dsv), VMSVGA3D_D3D10_LEVEL_INVALID);

    VMSVGA3DD3D10GenMipsPlan mips;
    // The plan asks for a table entry and a surface but not for a host view or host surface that
    // already exists. The limit works as for the clears: id 3 of 4 passes and id 4 of 4 does not.
    ASSERT_EQ(vmsvga3d_d3d10_gen_mips_plan(3, 4, &mips), VMSVGA3D_D3D10_LEVEL_10_0);
    EXPECT_TRUE(mips.require_view_entry && mips.require_surface && mips.immediate_generate_mips &&
                mips.mark_surface_drawing_context);
    EXPECT_FALSE(mips.require_existing_backend_view || mips.do_not_create_view_on_call ||
                 mips.require_backend_surface);
    EXPECT_EQ(vmsvga3d_d3d10_gen_mips_plan(4, 4, &mips), VMSVGA3D_D3D10_LEVEL_INVALID);

    SVGA3dCmdDXClearUAViewUint u = {63, {1, 2, 3, 4}};
    VMSVGA3DD3D11UAVClearUintPlan up;
    // The same id 63 passes with 64 entries and fails with 63, so the count is an exclusive bound.
    // Success is reported as level 11.0 here, not the 10.0 of the plans above.
    EXPECT_EQ(vmsvga3d_d3d11_uav_clear_uint_plan(&u, 64, &up), VMSVGA3D_D3D11_LEVEL_11_0);
    EXPECT_EQ(up.values[3], 4u);
    EXPECT_EQ(vmsvga3d_d3d11_uav_clear_uint_plan(&u, 63, &up), VMSVGA3D_D3D11_LEVEL_INVALID);
}

// ---- The compatibility matrix ----

// The format classes as the published format lists name them.
const std::set<uint32_t> kBcClass = {
    dxgi::BC1_TYPELESS,   dxgi::BC1_UNORM,      dxgi::BC1_UNORM_SRGB, dxgi::BC2_TYPELESS,
    dxgi::BC2_UNORM,      dxgi::BC2_UNORM_SRGB, dxgi::BC3_TYPELESS,   dxgi::BC3_UNORM,
    dxgi::BC3_UNORM_SRGB, dxgi::BC4_TYPELESS,   dxgi::BC4_UNORM,      dxgi::BC4_SNORM,
    dxgi::BC5_TYPELESS,   dxgi::BC5_UNORM,      dxgi::BC5_SNORM,      dxgi::BC6H_TYPELESS,
    dxgi::BC6H_UF16,      dxgi::BC6H_SF16,      dxgi::BC7_TYPELESS,   dxgi::BC7_UNORM,
    dxgi::BC7_UNORM_SRGB,
};
// The uncompressed formats with 64 or 128 bits a texel, the two sizes a compressed block can have.
// One texel can then stand for one 4x4 block: 8 bytes for BC1 and BC4, 16 for the others.
const std::set<uint32_t> kPartnerClass = {
    dxgi::R32G32B32A32_TYPELESS, dxgi::R32G32B32A32_FLOAT,    dxgi::R32G32B32A32_UINT,
    dxgi::R32G32B32A32_SINT,     dxgi::R16G16B16A16_TYPELESS, dxgi::R16G16B16A16_FLOAT,
    dxgi::R16G16B16A16_UNORM,    dxgi::R16G16B16A16_UINT,     dxgi::R16G16B16A16_SNORM,
    dxgi::R16G16B16A16_SINT,     dxgi::R32G32_TYPELESS,       dxgi::R32G32_FLOAT,
    dxgi::R32G32_UINT,           dxgi::R32G32_SINT,
};

// States the copy rules a second time so that the planner can be compared with them pair by pair.
// It takes the surface descriptor table and the DXGI mapping as given, so what it checks is the
// rules built on top of those two.
struct Oracle {
    // Returns the descriptor only if a texel or block has one plain byte size. The bound on f
    // comes first because the matrix test runs to 160, beyond the last index read here, and the
    // format field must name its own slot.
    const svga3d_surface_desc *storage(uint32_t f) const
    {
        if (f > 153 || svga3d_surface_descs[f].format != f) {
            return nullptr;
        }
        const svga3d_surface_desc *d = &svga3d_surface_descs[f];
        return d->bytes_per_block && d->bytes_per_block == d->pitch_bytes_per_block ? d : nullptr;
    }
    static bool size(const svga3d_surface_desc *d, uint32_t w, uint32_t h, uint32_t z)
    {
        return d->block_size.width == w && d->block_size.height == h && d->block_size.depth == z;
    }
    uint32_t dx(uint32_t f) const { return vmsvga3d_d3d10_surface_format_map(f).dxgi_format; }
    // Gives the reason the planner must report, so the order of the checks matters: the first rule
    // that fails names the result. BC1 to R8G8B8A8 breaks both the class rule and the width rule
    // (8 bytes against 4) and must answer destination-class.
    std::string bc(const VMSVGA3DSurface &s, const VMSVGA3DSurface &d) const
    {
        if (s.multisample_count > 1 || d.multisample_count > 1) {
            return "null-or-msaa";
        }
        uint32_t a = dx(s.format), b = dx(d.format);
        if (!a || !b) {
            return "format-map";
        }
        bool abc = kBcClass.count(a), bbc = kBcClass.count(b);
        // Equal flags mean both sides are compressed or neither is. From here on exactly one side
        // is compressed, so at most one of the two partner checks below can apply.
        if (abc == bbc) {
            return "same-bc-class";
        }
        if (abc && !kPartnerClass.count(b)) {
            return "destination-class";
        }
        if (bbc && !kPartnerClass.count(a)) {
            return "source-class";
        }
        const svga3d_surface_desc *x = storage(s.format), *y = storage(d.format);
        // Compares the bytes of one compressed block with those of one uncompressed texel. BC1 and
        // R16G16B16A16 both have 8 and pass; BC1 and R32G32B32A32 have 8 and 16 and fail.
        if (!x || !y || x->bytes_per_block != y->bytes_per_block) {
            return "storage-width";
        }
        // Sorts the pair into compressed and uncompressed whichever way the copy goes, so that the
        // geometry rule can ask for a 4x4x1 block on one side and a single texel on the other.
        const svga3d_surface_desc *c = abc ? x : y, *u = abc ? y : x;
        if (!size(c, 4, 4, 1) || !size(u, 1, 1, 1)) {
            return "block-geometry";
        }
        return "compatible";
    }
    // Raw copies reinterpret the bytes of uncompressed texels. Samples above 1 and the
    // depth-stencil bind on either side rule them out, and so does an identical DXGI format, which
    // convert() admits by a rule of its own.
    bool raw(const VMSVGA3DSurface &s, const VMSVGA3DSurface &d, bool whole) const
    {
        if (s.multisample_count > 1 || d.multisample_count > 1 || (s.surface_flags & kBindDS) ||
            (d.surface_flags & kBindDS)) {
            return false;
        }
        uint32_t a = dx(s.format), b = dx(d.format);
        if (!a || !b || a == b) {
            return false;
        }
        // The shared-exponent format is a special case in one direction: it may go into a format
        // of the R32 family, but not the other way. Unlike the family rule, it holds for
        // whole-surface copies too.
        bool rgbe = vmsvga3d_d3d10_typeless_format(b) == dxgi::R32_TYPELESS &&
                    a == dxgi::R9G9B9E5_SHAREDEXP;
        bool family = vmsvga3d_d3d10_typeless_format(a) == vmsvga3d_d3d10_typeless_format(b);
        // Two formats of one typeless family, such as UNORM and UNORM_SRGB, count as raw for a
        // region but not for a whole surface. The shared-exponent pair passes in both cases.
        if (!rgbe && !(family && !whole)) {
            return false;
        }
        const svga3d_surface_desc *x = storage(s.format), *y = storage(d.format);
        // Asking for 1x1x1 blocks on both sides keeps compressed formats out of the raw route. Two
        // BC1 variants share a family and a size, yet end here with false.
        return x && y && x->bytes_per_block == y->bytes_per_block && size(x, 1, 1, 1) &&
               size(y, 1, 1, 1);
    }
    // Convert admits what the other two rules admit and adds the identical guest format. That last
    // case has no block rule, so BC1 to BC1 passes, but it still needs one sample, no
    // depth-stencil bind, a DXGI format and a plain byte size.
    bool convert(const VMSVGA3DSurface &s, const VMSVGA3DSurface &d, bool whole) const
    {
        if (bc(s, d) == "compatible" || raw(s, d, whole)) {
            return true;
        }
        return s.multisample_count <= 1 && d.multisample_count <= 1 &&
               !(s.surface_flags & kBindDS) && !(d.surface_flags & kBindDS) &&
               s.format == d.format && dx(s.format) && storage(s.format);
    }
};

// A surface with just the three fields set here, with no images and no host object. It suits the
// planning functions, which decide from the format, the samples and the flags, and not the live
// commands.
VMSVGA3DSurface fake(uint32_t format, uint32_t samples = 1, uint64_t flags = 0)
{
    VMSVGA3DSurface s;
    s.format = (SVGA3dSurfaceFormat)format;
    s.multisample_count = samples;
    s.surface_flags = flags;
    return s;
}

TEST(VmvgaDXCopyPlanTest, EveryFormatPairFollowsTheCompatibilityRules)
{
    Oracle oracle;
    uint32_t counts[4] = {}; // bc, raw region, raw whole, convert
    // Both ranges run past the last format the oracle accepts, so ids outside the table are tried
    // on either side. They must be turned down by a named reason and not by a read beyond the
    // descriptors.
    for (uint32_t a = 0; a <= 160; a++) {
        for (uint32_t b = 0; b <= 160; b++) {
            VMSVGA3DSurface s = fake(a), d = fake(b);
            const char *reason = nullptr;
            const svga3d_surface_desc *sd = nullptr, *dd = nullptr;
            bool bc = vmsvga3d_d3d10_bc_copy_compatible(&s, &d, &sd, &dd, &reason);
            std::string want = oracle.bc(s, d);
            // The reason is compared before the verdict, so a planner that refuses a pair for the
            // wrong cause fails too. As want is a std::string, the characters are compared and not
            // the pointers.
            ASSERT_EQ(reason, want) << a << " -> " << b;
            ASSERT_EQ(bc, want == "compatible") << a << " -> " << b;
            if (bc) {
                // On success the planner hands back the table's own descriptors, source first. The
                // addresses are compared, so a copy of an entry or a swapped pair would fail.
                ASSERT_EQ(sd, &svga3d_surface_descs[a]);
                ASSERT_EQ(dd, &svga3d_surface_descs[b]);
            }
            // A candidate needs only two mapped formats with exactly one of them compressed. BC1
            // to R8G8B8A8 is therefore a candidate, though the full check then refuses it by its
            // class.
            ASSERT_EQ(vmsvga3d_d3d10_bc_copy_candidate(&s, &d),
                      oracle.dx(a) && oracle.dx(b) &&
                          kBcClass.count(oracle.dx(a)) != kBcClass.count(oracle.dx(b)))
                << a << " -> " << b;
            for (bool whole : {false, true}) {
                ASSERT_EQ(vmsvga3d_d3d10_raw_copy_compatible(&s, &d, whole, nullptr, nullptr),
                          oracle.raw(s, d, whole))
                    << a << " -> " << b << " whole " << whole;
                ASSERT_EQ(vmsvga3d_d3d10_convert_copy_compatible(&s, &d, whole, nullptr, nullptr),
                          oracle.convert(s, d, whole))
                    << a << " -> " << b << " whole " << whole;
            }
            counts[0] += bc;
            counts[1] += oracle.raw(s, d, false);
            counts[2] += oracle.raw(s, d, true);
            counts[3] += oracle.convert(s, d, false);
        }
    }
    // The matrix is not trivially empty in any class.
    EXPECT_GT(counts[0], 20u);
    // The family rule applies to regions alone, so fewer pairs must qualify for whole copies. The
    // convert count tops the raw one because it adds the identical formats and the compressed
    // pairs.
    EXPECT_GT(counts[1], counts[2]);
    EXPECT_GT(counts[2], 0u);
    EXPECT_GT(counts[3], counts[1]);
}

TEST(VmvgaDXCopyPlanTest, NamedPairs)
{
    struct Case {
        uint32_t src, dst;
        const char *reason;
    } bc[] = {
        {SVGA3D_BC1_UNORM, SVGA3D_R16G16B16A16_UINT, "compatible"},
        {SVGA3D_R16G16B16A16_UINT, SVGA3D_BC1_UNORM, "compatible"},
        {SVGA3D_BC1_UNORM, SVGA3D_R32G32B32A32_UINT, "storage-width"},
        {SVGA3D_BC1_UNORM, SVGA3D_R8G8B8A8_UNORM, "destination-class"},
        {SVGA3D_R8G8B8A8_UNORM, SVGA3D_BC1_UNORM, "source-class"},
        {SVGA3D_BC1_UNORM, SVGA3D_BC3_UNORM, "same-bc-class"},
        {SVGA3D_BC3_UNORM, SVGA3D_R32G32B32A32_UINT, "compatible"},
        {SVGA3D_BC1_UNORM, SVGA3D_FORMAT_INVALID, "format-map"},
    };
    // These expectations are written out by hand and owe nothing to the oracle, so a mistake made
    // both there and in the planner would still show here. Null descriptor outputs must be
    // accepted as well.
    for (const Case &c : bc) {
        VMSVGA3DSurface s = fake(c.src), d = fake(c.dst);
        const char *reason = nullptr;
        vmsvga3d_d3d10_bc_copy_compatible(&s, &d, nullptr, nullptr, &reason);
        EXPECT_STREQ(reason, c.reason) << c.src << " -> " << c.dst;
    }
    VMSVGA3DSurface bc1 = fake(SVGA3D_BC1_UNORM), rgba16 = fake(SVGA3D_R16G16B16A16_UINT),
                    ms = fake(SVGA3D_R16G16B16A16_UINT, 4);
    const char *reason = nullptr;
    EXPECT_FALSE(vmsvga3d_d3d10_bc_copy_compatible(&bc1, &ms, nullptr, nullptr, &reason));
    EXPECT_STREQ(reason, "null-or-msaa");
    // A missing surface and a multisampled one share one reason. The null must be caught before
    // the format is read, and the reason must be filled in even then.
    EXPECT_FALSE(vmsvga3d_d3d10_bc_copy_compatible(nullptr, &rgba16, nullptr, nullptr, &reason));
    EXPECT_STREQ(reason, "null-or-msaa");

    VMSVGA3DSurface unorm = fake(SVGA3D_R8G8B8A8_UNORM), srgb = fake(SVGA3D_R8G8B8A8_UNORM_SRGB);
    // UNORM and its sRGB twin differ only in their reading of the same 4 bytes: raw for a region,
    // not for a whole surface. The shared-exponent pair below passes as a whole, and is refused
    // when turned round.
    EXPECT_TRUE(vmsvga3d_d3d10_raw_copy_compatible(&unorm, &srgb, false, nullptr, nullptr));
    EXPECT_FALSE(vmsvga3d_d3d10_raw_copy_compatible(&unorm, &srgb, true, nullptr, nullptr));
    VMSVGA3DSurface rgbe = fake(SVGA3D_R9G9B9E5_SHAREDEXP), r32 = fake(SVGA3D_R32_UINT);
    EXPECT_TRUE(vmsvga3d_d3d10_raw_copy_compatible(&rgbe, &r32, true, nullptr, nullptr));
    EXPECT_FALSE(vmsvga3d_d3d10_raw_copy_compatible(&r32, &rgbe, false, nullptr, nullptr));
    // One format on both sides is no raw copy but is a convert copy, so callers that ask only the
    // raw question must treat equal formats on their own.
    EXPECT_FALSE(vmsvga3d_d3d10_raw_copy_compatible(&unorm, &unorm, false, nullptr, nullptr));
    EXPECT_TRUE(vmsvga3d_d3d10_convert_copy_compatible(&unorm, &unorm, true, nullptr, nullptr));
    VMSVGA3DSurface ds = fake(SVGA3D_R8G8B8A8_UNORM, 1, kBindDS);
    // The depth-stencil bind refuses the surface even against itself, where the identical format
    // would otherwise be enough for a convert copy.
    EXPECT_FALSE(vmsvga3d_d3d10_raw_copy_compatible(&ds, &srgb, false, nullptr, nullptr));
    EXPECT_FALSE(vmsvga3d_d3d10_convert_copy_compatible(&ds, &ds, false, nullptr, nullptr));
}

TEST(VmvgaDXCopyPlanTest, RegionsClipAgainstBothImages)
{
    // A box lists its destination corner, its size and then its source corner. In the second case
    // x 6 and w 4 in an 8 wide image leave w 2; in the fifth, z 3 of 4 and srcz 1 of 2 each leave
    // one slice, so d 4 becomes 1.
    struct Case {
        SVGA3dSize src, dst;
        SVGA3dCopyBox box, want;
    } cases[] = {
        {{8, 8, 1}, {8, 8, 1}, {0, 0, 0, 4, 4, 1, 2, 2, 0}, {0, 0, 0, 4, 4, 1, 2, 2, 0}},
        {{8, 8, 1}, {8, 8, 1}, {6, 0, 0, 4, 4, 1, 0, 0, 0}, {6, 0, 0, 2, 4, 1, 0, 0, 0}},
        {{8, 8, 1}, {8, 8, 1}, {0, 0, 0, 4, 4, 1, 9, 0, 0}, {0, 0, 0, 0, 4, 1, 8, 0, 0}},
        {{8, 8, 1}, {4, 4, 1}, {0, 0, 0, 8, 8, 1, 0, 0, 0}, {0, 0, 0, 4, 4, 1, 0, 0, 0}},
        {{8, 8, 2}, {8, 8, 4}, {0, 0, 3, 8, 8, 4, 0, 0, 1}, {0, 0, 3, 8, 8, 1, 0, 0, 1}},
        {{8, 8, 1},
         {8, 8, 1},
         {0, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 0},
         {0, 0, 0, 8, 8, 1, 0, 0, 0}},
        {{8, 8, 1},
         {8, 8, 1},
         {0xFFFFFFF0, 0, 0, 0x20, 8, 1, 0, 0, 0},
         {8, 0, 0, 0, 8, 1, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        VMSVGA3DD3D10CopyRegionPlan plan;
        // A box clipped to nothing is still a valid plan. With x 0xFFFFFFF0 and w 0x20 a 32-bit
        // sum would wrap to 0x10 and look inside the image; instead the corner is clamped to 8 and
        // the width becomes 0.
        ASSERT_EQ(vmsvga3d_d3d10_copy_region_plan(&c.src, &c.dst, &c.box, &plan),
                  VMSVGA3D_D3D10_LEVEL_10_0);
        EXPECT_EQ(memcmp(&plan.clipped_box, &c.want, sizeof(c.want)), 0)
            << plan.clipped_box.x << "," << plan.clipped_box.w << "," << plan.clipped_box.srcx;
        // The source box is stored as two edges and the destination as a corner only. The
        // difference of the edges must equal the clipped width, or the host would copy more than
        // the clipping allowed.
        EXPECT_EQ(plan.source_box.right - plan.source_box.left, c.want.w);
        EXPECT_EQ(plan.destination_x, c.want.x);
    }
    VMSVGA3DD3D10CopySubresourcePlan sub;
    SVGA3dSize size = {4, 4, 1};
    SVGA3dCopyBox box = {};
    // The two flags say that the source resource exists and the destination does not, so only the
    // destination has to be created. The kinds follow the formats: a buffer format gives a buffer,
    // another one a texture.
    EXPECT_EQ(vmsvga3d_d3d10_copy_subresource_plan(SVGA3D_BUFFER, SVGA3D_R8_UNORM, true, false, 2,
                                                   1, &size, &size, &box, &sub),
              VMSVGA3D_D3D10_LEVEL_10_0);
    EXPECT_EQ(sub.source_create_kind, VMSVGA3D_D3D10_CREATE_BUFFER);
    EXPECT_EQ(sub.destination_create_kind, VMSVGA3D_D3D10_CREATE_TEXTURE);
    EXPECT_TRUE(sub.ensure_destination_resource && !sub.ensure_source_resource);
    EXPECT_TRUE(sub.issue_copy_subresource_region);
    // The plan still holds true from the call before, so this also shows that a refusal for a
    // missing size clears the issue flag and leaves no old order to copy behind.
    EXPECT_EQ(
        vmsvga3d_d3d10_copy_subresource_plan(0, 0, true, true, 0, 0, nullptr, &size, &box, &sub),
        VMSVGA3D_D3D10_LEVEL_INVALID);
    EXPECT_FALSE(sub.issue_copy_subresource_region);
}

TEST(VmvgaDXCopyPlanTest, RouteNames)
{
    struct Case {
        uint32_t id;
        const char *name;
    } cases[] = {
        {1178, "DX_PRED_COPY_REGION"},
        {1179, "DX_PRED_COPY"},
        {1242, "DX_PRED_CONVERT_REGION"},
        {1243, "DX_PRED_CONVERT"},
        {1244, "WHOLE_SURFACE_COPY"},
        {1281, "DX_PRED_STAGING_COPY"},
        {1282, "DX_STAGING_COPY"},
        {1283, "DX_PRED_STAGING_COPY_REGION"},
        {0, "UNKNOWN"},
        {1177, "UNKNOWN"},
        {1241, "UNKNOWN"},
        {1180, "UNKNOWN"},
    };
    // The ids are the command numbers the live copies take as an argument, such as 1178 and 1179
    // below. Neighbours like 1177, 1180 and 1241 must stay unknown, so a lookup by range would
    // fail.
    for (const Case &c : cases) {
        EXPECT_STREQ(vmsvga3d_d3d10_copy_diag_route_name(c.id), c.name) << c.id;
    }
}

TEST(VmvgaDXCopyPlanTest, InvertedBoxRegions)
{
    SVGA3dBox regions[6];
    SVGA3dSize size = {64, 64, 1};
    // The two full-width strips above and below come first and own the corners; the side strips
    // cover just rows 16 to 47. Together they hold 2 x 1024 + 2 x 512 = 3072 texels, the 4096 of
    // the image less the 1024 of the box, with no overlap.
    ASSERT_EQ(vmsvga3d_gb_readback_regions(size, {16, 16, 0, 32, 32, 1}, true, regions), 4u);
    const SVGA3dBox want[4] = {
        {0, 0, 0, 64, 16, 1}, {0, 48, 0, 64, 16, 1}, {0, 16, 0, 16, 32, 1}, {48, 16, 0, 16, 32, 1}};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(memcmp(&regions[i], &want[i], sizeof(SVGA3dBox)), 0) << i;
    }
    // When the box covers the image, its inverse is empty and gives no region, while the plain box
    // gives itself. Callers must take 0 as nothing to do and not as a failure.
    EXPECT_EQ(vmsvga3d_gb_readback_regions(size, {0, 0, 0, 64, 64, 1}, true, regions), 0u);
    EXPECT_EQ(vmsvga3d_gb_readback_regions(size, {0, 0, 0, 64, 64, 1}, false, regions), 1u);
    SVGA3dSize volume = {8, 8, 4};
    // The box leaves a margin on all six sides of the volume: 2 to 5 in x and y, slices 1 and 2 of
    // 4. That is the largest result, and the reason the array above has six places.
    EXPECT_EQ(vmsvga3d_gb_readback_regions(volume, {2, 2, 1, 4, 4, 2}, true, regions), 6u);
}

// ---- Commands on the adapter ----

class VmvgaDXCopyFixture : public VmvgaDXTest
{
  protected:
    // The base set-up runs first because the MOBs are defined on the adapter it makes. The
    // predicate hook takes no adapter when it is set, so it is shared between tests and is cleared
    // here and again in TearDown.
    void SetUp() override
    {
        VmvgaDXTest::SetUp();
        define_range_mob(21, kDSPage, 4096);
        define_range_mob(22, kUAPage, 4096);
        define_range_mob(23, kRTPage, 4096);
        define_range_mob(24, kSRPage, 4096);
        vmsvga3d_d3d10_predicate_write_executed_set_hook(nullptr);
    }
    void TearDown() override
    {
        vmsvga3d_d3d10_predicate_write_executed_set_hook(nullptr);
        VmvgaDXTest::TearDown();
    }
    // Writes one view description into slot id of a table and then sets the table with room for 8
    // entries, so 8 is the first id out of range. The memory is filled before the command runs,
    // short word lists are padded with zeros, and id must stay below 8.
    void entry(uint32_t type, uint64_t ppn, uint32_t mobid, uint32_t size, uint32_t id,
               std::vector<uint32_t> words)
    {
        words.resize(size / 4, 0);
        memcpy(page(ppn) + size * id, words.data(), size);
        run({SVGA_3D_CMD_DX_SET_COTABLE, 16, kDXTestContext, mobid, type, size * 8});
    }
    void dsv(uint32_t id, uint32_t sid, uint32_t dim = SVGA3D_RESOURCE_TEXTURE1D)
    {
        entry(SVGA_COTABLE_DSVIEW, kDSPage, 21, 32, id,
              {sid, SVGA3D_D24_UNORM_S8_UINT, dim, 0, 0, 1});
    }
    // Lets a test put a query id into the context's predication state directly. SVGA3D_INVALID_ID
    // there means that copies are not predicated.
    VMSVGA3DDXContext *context() { return vmsvga3d_dx_context_get(s, kDXTestContext); }
    // Byte i gets base + i modulo 256, so a byte read from a wrong offset nearly always has a
    // wrong value. Offsets a multiple of 256 apart look the same.
    void fill(VMSVGA3DSurface *sf, uint32_t sub, uint8_t base)
    {
        VMSVGA3DSurfaceImage &im = sf->mips[sub];
        for (uint32_t i = 0; i < im.data_size; i++) {
            im.data[i] = (uint8_t)(base + i);
        }
    }
    std::vector<std::string> uploads()
    {
        return RecordingRenderer::calls("d3d11_update_subresource");
    }
};
using VmvgaDXCopyTest = VmvgaDXPasses<VmvgaDXCopyFixture>;
VMVGA_DX_PASSES(VmvgaDXCopyTest);

TEST_P(VmvgaDXCopyTest, DepthStencilClearMirrorsInto1DShadow)
{
    // Eight texels of 4 bytes in a single row, so the shadow is 32 bytes with bit 0 of the mask
    // for its one subresource. The host surface must exist, as the clear goes to the host first.
    VMSVGA3DSurface *sf = surface(5, k1D | kBindDS, SVGA3D_D24_UNORM_S8_UINT, 1, 8, 1, 1);
    ASSERT_NE(sf, nullptr);
    ASSERT_NE(sf->dxvk_surface, nullptr);
    dsv(1, 5);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Stencil sits in the top byte and depth in the low 24 bits. From 0x11223344, a depth clear to
    // 1.5 gives 0x11FFFFFF and a stencil clear to 0x42 gives 0x42223344. Only a clear of both sets
    // the valid bit; clearing one half leaves the bit as it was, since the other half may be
    // stale.
    struct Case {
        uint16_t flags;
        uint16_t stencil;
        float depth;
        uint64_t mask_before;
        uint32_t texel;
        uint64_t mask_after;
        uint32_t host_flags;
    } cases[] = {
        {6, 0x1FF, 0.5f, 0, 0xFF800000u, 1, 3}, {2, 0, 1.5f, 0, 0x11FFFFFFu, 0, 1},
        {2, 0, -0.25f, 1, 0x11000000u, 1, 1},   {2, 0, nan, 0, 0x11000000u, 0, 1},
        {4, 0x42, 0.0f, 0, 0x42223344u, 0, 2},  {4, 0x42, 0.0f, 1, 0x42223344u, 1, 2},
        {1, 0x42, 0.0f, 1, 0x11223344u, 1, 0},
    };
    for (const Case &c : cases) {
        for (uint32_t i = 0; i < 8; i++) {
            uint32_t t = 0x11223344u;
            memcpy(sf->mips[0].data + 4 * i, &t, 4);
        }
        // Text and mask are put back for each case, because a clear changes both and the next case
        // relies on its own starting state.
        sf->d3d11_1d_d24s8_shadow_valid_mask = c.mask_before;
        RecordingRenderer::log.clear();
        SVGA3dCmdDXClearDepthStencilView cmd = {c.flags, c.stencil, 1, c.depth};
        ASSERT_TRUE(vmsvga3d_d3d10_clear_dsv_live(s, kDXTestContext, &cmd)) << c.flags;
        auto clears = RecordingRenderer::calls("d3d11_clear_depth_stencil_view");
        // The host is called once in each case, even for guest flag 1, which translates to no D3D
        // flag at all. The log line ends with the stencil cut to 8 bits, so 0x1FF shows as 255.
        if (recording()) {
            ASSERT_EQ(clears.size(), 1u);
            EXPECT_NE(clears[0].find("(3, 1, " + std::to_string(c.host_flags) + ", "),
                      std::string::npos)
                << clears[0];
            EXPECT_NE(clears[0].find(", " + std::to_string(c.stencil & 0xFF) + ")"),
                      std::string::npos)
                << clears[0];
        }
        for (uint32_t i = 0; i < 8; i++) {
            uint32_t t;
            memcpy(&t, sf->mips[0].data + 4 * i, 4);
            EXPECT_EQ(t, c.texel) << "flags " << c.flags << " depth " << c.depth;
        }
        EXPECT_EQ(sf->d3d11_1d_d24s8_shadow_valid_mask, c.mask_after) << c.flags;
    }

    // A pitch too small for the texels: nothing mirrored, the bit dropped.
    sf->mips[0].pitch = 28;
    // The row needs 8 x 4 = 32 bytes and the pitch now says 28. The host clear has succeeded by
    // then, so the command still returns true, but the shadow no longer matches the host and its
    // valid bit must go.
    sf->d3d11_1d_d24s8_shadow_valid_mask = 1;
    std::string lines;
    {
        DiagnosticGate gate;
        testing::internal::CaptureStderr();
        SVGA3dCmdDXClearDepthStencilView cmd = {6, 0, 1, 0.5f};
        EXPECT_TRUE(vmsvga3d_d3d10_clear_dsv_live(s, kDXTestContext, &cmd));
        lines = testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(sf->d3d11_1d_d24s8_shadow_valid_mask, 0u);
    EXPECT_NE(lines.find("reason=clear-mirror-failed"), std::string::npos) << lines;
    // The real pitch has to come back before the cases below, or they would fail in the mirror and
    // not for the reason they test.
    sf->mips[0].pitch = 32;

    // A failed host clear writes nothing into the shadow.
    SVGA3dCmdDXClearDepthStencilView cmd = {6, 0x1FF, 1, 1.0f};
    if (recording()) {
        RecordingRenderer::failing.insert("d3d11_clear_depth_stencil_view");
        sf->d3d11_1d_d24s8_shadow_valid_mask = 1;
        memset(sf->mips[0].data, 0, 32);
        EXPECT_FALSE(vmsvga3d_d3d10_clear_dsv_live(s, kDXTestContext, &cmd));
        // Byte 3 of the first texel is its stencil byte in little-endian order. It would be 0xFF
        // had the clear been mirrored, so the 0 shows that the shadow is written only after the
        // host has succeeded.
        EXPECT_EQ(sf->mips[0].data[3], 0);
        RecordingRenderer::failing.clear();
    }

    // View id 8 is the first one beyond the table of 8 entries, and 300 names no context. Both
    // must fail before anything reaches the renderer.
    SVGA3dCmdDXClearDepthStencilView beyond = {6, 0, 8, 0.5f};
    EXPECT_FALSE(vmsvga3d_d3d10_clear_dsv_live(s, kDXTestContext, &beyond));
    EXPECT_FALSE(vmsvga3d_d3d10_clear_dsv_live(s, 300, &cmd));
}

TEST_P(VmvgaDXCopyTest, RenderTargetClearMipsAndUAVClearsGoThroughTheRenderer)
{
    ASSERT_NE(surface(6, 1u << 24, SVGA3D_R8G8B8A8_UNORM, 1, 16, 16, 1), nullptr);
    entry(SVGA_COTABLE_RTVIEW, kRTPage, 23, 32, 2,
          {6, SVGA3D_R8G8B8A8_UNORM, SVGA3D_RESOURCE_TEXTURE2D, 0, 0, 1});
    SVGA3dCmdDXClearRenderTargetView rtv = {2, {0.25f, 0.5f, 0.75f, 1.0f}};
    EXPECT_TRUE(vmsvga3d_d3d10_clear_rtv_live(s, kDXTestContext, &rtv));
    if (recording()) {
        // The recorder prints floats as thousandths, so 0.25 appears as 250. The first two numbers
        // are the context and the view id.
        EXPECT_EQ(
            RecordingRenderer::calls("d3d11_clear_render_target_view"),
            std::vector<std::string>{"d3d11_clear_render_target_view(3, 2, 250, 500, 750, 1000)"});
    }
    rtv.renderTargetViewId = 8; // the table holds 8
    EXPECT_FALSE(vmsvga3d_d3d10_clear_rtv_live(s, kDXTestContext, &rtv));

    // Mips are made on a resource bound as both target and resource.
    ASSERT_NE(surface(7, 1u << 23 | 1u << 24 | 1u << 10, SVGA3D_R8G8B8A8_UNORM, 9, 256, 256, 1),
              nullptr);
    // The view covers the full chain: 256 down to 1 makes 9 levels. The words after the dimension
    // are the first mip, the first slice, the mip count and the slice count.
    entry(SVGA_COTABLE_SRVIEW, kSRPage, 24, 32, 1,
          {7, SVGA3D_R8G8B8A8_UNORM, SVGA3D_RESOURCE_TEXTURE2D, 0, 0, 9, 1});
    SVGA3dCmdDXGenMips mips = {1};
    EXPECT_TRUE(vmsvga3d_d3d10_gen_mips_live(s, kDXTestContext, &mips));
    if (recording()) {
        EXPECT_EQ(RecordingRenderer::calls("d3d11_generate_mips"),
                  std::vector<std::string>{"d3d11_generate_mips(3, 1)"});
    }
    // A failure in the renderer has to reach the caller. The failing set is cleared straight away,
    // as it would otherwise act on the later clears.
    if (recording()) {
        RecordingRenderer::failing.insert("d3d11_generate_mips");
        EXPECT_FALSE(vmsvga3d_d3d10_gen_mips_live(s, kDXTestContext, &mips));
        RecordingRenderer::failing.clear();
    }

    // An integer UAV clear of R8G8_SINT keeps 8 bits of the first two values.
    ASSERT_NE(surface64(8, 1ull << 33, SVGA3D_R8G8_SINT, 1, 16, 16, 1), nullptr);
    // Entries of this table are 64 bytes, twice those of the other views, so slot 3 starts at byte
    // 192. The surface needs surface64 because its bind flag is bit 33.
    entry(SVGA_COTABLE_UAVIEW, kUAPage, 22, 64, 3,
          {8, SVGA3D_R8G8_SINT, SVGA3D_RESOURCE_TEXTURE2D, 0, 0, 1});
    SVGA3dCmdDXClearUAViewUint u = {3, {0xFFFFFFFFu, 300, 7, 9}};
    RecordingRenderer::log.clear();
    // The live command applies the same masking as the conversion test: 0xFFFFFFFF becomes 255 and
    // 300 becomes 44, while 7 and 9 belong to channels the format lacks and pass as they are.
    EXPECT_TRUE(vmsvga3d_d3d11_uav_clear_uint_command_live(s, kDXTestContext, &u));
    if (recording()) {
        EXPECT_EQ(RecordingRenderer::calls("d3d11_clear_unordered_access_view_uint"),
                  std::vector<std::string>{
                      "d3d11_clear_unordered_access_view_uint(3, 3, 255, 44, 7, 9)"});
    }
    SVGA3dCmdDXClearUAViewFloat f = {3, {0.5f, 0, 0, 1}};
    EXPECT_TRUE(vmsvga3d_d3d11_uav_clear_float_command_live(s, kDXTestContext, &f));
    if (recording()) {
        EXPECT_EQ(RecordingRenderer::calls("d3d11_clear_unordered_access_view_float"),
                  std::vector<std::string>{
                      "d3d11_clear_unordered_access_view_float(3, 3, 500, 0, 0, 1000)"});
        EXPECT_TRUE(RecordingRenderer::calls("d3d11_update_subresource").empty())
            << "a UAV clear reports no write";
    }
    u.uaViewId = 8;
    EXPECT_FALSE(vmsvga3d_d3d11_uav_clear_uint_command_live(s, kDXTestContext, &u));
}

TEST_P(VmvgaDXCopyTest, PredCopyOfBlockCompressedDataTakesTheByteRouteUnlessPredicated)
{
    VMSVGA3DSurface *bc3 = surface(10, 0, SVGA3D_BC3_UNORM, 2, 16, 16, 1);
    VMSVGA3DSurface *wide = surface(11, 0, SVGA3D_R32G32B32A32_UINT, 2, 4, 4, 1);
    ASSERT_TRUE(bc3 && wide);
    ASSERT_EQ(bc3->mip_count, 2u);
    // 16 texels make 4 blocks of 16 bytes, hence a pitch of 64 and 256 bytes in mip 0. Mip 1 has 2
    // x 2 blocks, 32 and 64 bytes. The destination sizes 4 x 4 and 2 x 2 are thus the block counts
    // of the source.
    ASSERT_EQ(bc3->mips[0].pitch, 64u);
    ASSERT_EQ(context()->shadow.predication.queryID, SVGA3D_INVALID_ID);
    SVGA3dCmdDXPredCopy cmd = {11, 10};
    ASSERT_TRUE(vmsvga3d_d3d10_pred_copy_live(s, kDXTestContext, &cmd, 1179, false));
    if (recording()) {
        EXPECT_EQ(uploads(), (std::vector<std::string>{
                                 "d3d11_update_subresource(11, 0, 0, 0, 0, 4, 4, 1, 64, 256)",
                                 "d3d11_update_subresource(11, 1, 0, 0, 0, 2, 2, 1, 32, 64)"}));
        ASSERT_EQ(RecordingRenderer::upload_sources.size(), 2u);
        // The pointers show that the upload reads the source image in place. Its memory must stay
        // valid and unchanged until the renderer call returns.
        EXPECT_EQ(RecordingRenderer::upload_sources[0], bc3->mips[0].data);
        EXPECT_EQ(RecordingRenderer::upload_sources[1], bc3->mips[1].data);
        EXPECT_TRUE(RecordingRenderer::calls("d3d11_copy_resource").empty());
    }

    // Predicated: the device copies no blocks into texels, so the byte
    // route runs when the predicate says the write happens, and the
    // command is done either way (a predicate without an answer included).
    context()->shadow.predication.queryID = 4;
    // The hook is a plain function pointer, so its lambda cannot capture a local. A static
    // variable is how the loop passes each answer in.
    static int answer;
    vmsvga3d_d3d10_predicate_write_executed_set_hook(
        [](vmsvga_state_s *, uint32_t) { return answer; });
    // 1 means the write happens, 0 that it is skipped and -1 that there is no answer. Just the
    // first uploads the two mips; the others write nothing and still return true.
    for (int a : {1, 0, -1}) {
        answer = a;
        RecordingRenderer::log.clear();
        EXPECT_TRUE(vmsvga3d_d3d10_pred_copy_live(s, kDXTestContext, &cmd, 1179, false)) << a;
        if (recording()) {
            EXPECT_EQ(uploads().size(), a == 1 ? 2u : 0u) << a;
            EXPECT_TRUE(RecordingRenderer::calls("d3d11_copy_resource").empty()) << a;
        }
    }
    vmsvga3d_d3d10_predicate_write_executed_set_hook(nullptr);

    // Without a predicate, a failed upload makes the command fail, unlike a skipped one. This
    // comes last so that the failing set does not touch the cases above.
    if (recording()) {
        context()->shadow.predication.queryID = SVGA3D_INVALID_ID;
        RecordingRenderer::failing.insert("d3d11_update_subresource");
        EXPECT_FALSE(vmsvga3d_d3d10_pred_copy_live(s, kDXTestContext, &cmd, 1179, false))
            << "a host that fails the upload";
    }
}

// After a predicated native copy into a 1D D24S8 surface, its valid bits
// follow the predicate's answer.
TEST_P(VmvgaDXCopyTest, PredicatedCopyIntoShadowedSurfaceFollowsThePredicate)
{
    VMSVGA3DSurface *src = surface(12, k1D, SVGA3D_D24_UNORM_S8_UINT, 1, 8, 1, 1);
    VMSVGA3DSurface *dst = surface(13, k1D, SVGA3D_D24_UNORM_S8_UINT, 1, 8, 1, 1);
    ASSERT_TRUE(src && dst);
    context()->shadow.predication.queryID = 2;
    // With 0 the host left the destination alone, so the shadow stays valid. With 1 the host image
    // changed and the shadow is stale. With -1 nobody knows, so the bit is dropped, which costs a
    // readback at worst.
    struct Case {
        int answer;
        uint64_t mask;
    } cases[] = {{0, 1}, {1, 0}, {-1, 0}};
    static int answer;
    vmsvga3d_d3d10_predicate_write_executed_set_hook(
        [](vmsvga_state_s *, uint32_t) { return answer; });
    for (const Case &c : cases) {
        answer = c.answer;
        dst->d3d11_1d_d24s8_shadow_valid_mask = 1;
        SVGA3dCmdDXPredCopy cmd = {13, 12};
        EXPECT_TRUE(vmsvga3d_d3d10_pred_copy_live(s, kDXTestContext, &cmd, 1179, false));
        EXPECT_EQ(dst->d3d11_1d_d24s8_shadow_valid_mask, c.mask) << c.answer;
        // The whole copy just made may have cleared the bit, so it is set again before the region
        // copy. Otherwise the second check would pass on the leftover of the first.
        dst->d3d11_1d_d24s8_shadow_valid_mask = 1;
        SVGA3dCmdDXPredCopyRegion region = {13, 0, 12, 0, {0, 0, 0, 8, 1, 1, 0, 0, 0}};
        EXPECT_TRUE(vmsvga3d_d3d10_pred_copy_region_live(s, kDXTestContext, &region, 1178));
        EXPECT_EQ(dst->d3d11_1d_d24s8_shadow_valid_mask, c.mask) << c.answer;
    }
}

TEST_P(VmvgaDXCopyTest, RegionCopiesFollowTheBlockRules)
{
    VMSVGA3DSurface *bc8 = surface(14, 0, SVGA3D_BC1_UNORM, 1, 8, 8, 1);
    VMSVGA3DSurface *bc7 = surface(15, 0, SVGA3D_BC1_UNORM, 1, 7, 8, 1);
    VMSVGA3DSurface *dst = surface(16, 0, SVGA3D_R16G16B16A16_UINT, 1, 2, 2, 1);
    ASSERT_TRUE(bc8 && bc7 && dst);
    // Width, height and source corner count texels of the BC1 source, while the destination corner
    // counts its 8-byte texels. A width of 3 is refused in an 8 wide image but accepted from x 4
    // in a 7 wide one, where it reaches the edge. The upload line lists two corners, then the row
    // and slice pitch.
    struct Case {
        uint32_t src;
        SVGA3dCopyBox box;
        bool ok;
        const char *upload;
        uint32_t offset;
    } cases[] = {
        {14, {0, 0, 0, 3, 4, 1, 0, 0, 0}, false, nullptr, 0},
        {15,
         {1, 0, 0, 3, 4, 1, 4, 0, 0},
         true,
         "d3d11_update_subresource(16, 0, 1, 0, 0, 2, 1, 1, 16, 32)",
         8},
        {14,
         {0, 1, 0, 8, 8, 1, 0, 4, 0},
         true,
         "d3d11_update_subresource(16, 0, 0, 1, 0, 2, 2, 1, 16, 32)",
         16},
        {14, {0, 0, 0, 4, 4, 1, 2, 0, 0}, false, nullptr, 0}, // source not on a block
        {14, {0, 0, 0, 4, 4, 1, 8, 0, 0}, false, nullptr, 0}, // source outside
        {14, {2, 0, 0, 4, 4, 1, 0, 0, 0}, false, nullptr, 0}, // destination outside
        {14, {0, 0, 0, 0, 4, 1, 0, 0, 0}, false, nullptr, 0}, // empty
        {14, {0, 0, 0, 4, 4, 0, 0, 0, 0}, false, nullptr, 0}, // no depth
        {14, {0, 0, 1, 4, 4, 1, 0, 0, 0}, false, nullptr, 0}, // slice outside
        // Guest corners and sizes near 2^32 neither wrap nor clip into range.
        {14, {0, 0, 0, 8, 4, 1, 0xFFFFFFFC, 0, 0}, false, nullptr, 0},
        {14, {0xFFFFFFFE, 0, 0, 8, 4, 1, 0, 0, 0}, false, nullptr, 0},
        {14,
         {0, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 0},
         true,
         "d3d11_update_subresource(16, 0, 0, 0, 0, 2, 2, 1, 16, 32)",
         0},
    };
    // A refused copy is a line, and the command is done all the same.
    auto copy = [this](const SVGA3dCmdDXPredCopyRegion &cmd) {
        DiagnosticGate gate;
        testing::internal::CaptureStderr();
        EXPECT_TRUE(vmsvga3d_d3d10_pred_copy_region_live(s, kDXTestContext, &cmd, 1178));
        return testing::internal::GetCapturedStderr();
    };
    for (const Case &c : cases) {
        RecordingRenderer::log.clear();
        RecordingRenderer::upload_sources.clear();
        SVGA3dCmdDXPredCopyRegion cmd = {16, 0, c.src, 0, c.box};
        std::string lines = copy(cmd);
        // The refusal line must appear exactly when the case is not ok. The return value cannot
        // tell the two apart, since copy() expects true for both.
        EXPECT_EQ(lines.find("VMVGA-DX-COPY-REFUSED cmd=DX_PRED_COPY_REGION") == std::string::npos,
                  c.ok)
            << c.src << " x " << c.box.x << " w " << c.box.w << lines;
        if (c.ok) {
            if (recording()) {
                EXPECT_EQ(uploads(), std::vector<std::string>{c.upload});
                ASSERT_EQ(RecordingRenderer::upload_sources.size(), 1u);
                // The offset is the first block taken from the source. Starting at srcx 4 skips
                // one BC1 block, 8 bytes; starting at srcy 4 skips one row of two blocks, 16
                // bytes.
                EXPECT_EQ(RecordingRenderer::upload_sources[0],
                          s->svga3d->surfaces[c.src]->mips[0].data + c.offset);
            }
        } else {
            if (recording()) {
                EXPECT_TRUE(uploads().empty());
            }
        }
        // Holds for refused cases too: a pair of block and texel formats must not fall back to the
        // native region copy when the byte route turns it down.
        if (recording()) {
            EXPECT_TRUE(RecordingRenderer::calls("d3d11_copy_subresource_region").empty());
        }
    }

    // Identical formats go native; a box clipped to nothing copies nothing.
    VMSVGA3DSurface *a = surface(17, 0, SVGA3D_R8G8B8A8_UNORM, 1, 8, 8, 1);
    VMSVGA3DSurface *b = surface(18, 0, SVGA3D_R8G8B8A8_UNORM, 1, 8, 8, 1);
    ASSERT_TRUE(a && b);
    RecordingRenderer::log.clear();
    SVGA3dCmdDXPredCopyRegion clipped = {18, 0, 17, 0, {0, 0, 0, 4, 4, 1, 9, 0, 0}};
    EXPECT_NE(copy(clipped).find("reason=box outside the surfaces"), std::string::npos);
    if (recording()) {
        EXPECT_TRUE(RecordingRenderer::calls("d3d11_copy_subresource_region").empty());
    }
    // The box starts at x 6 with width 4 in an 8 wide image, so 2 texels remain. The source box
    // therefore runs from 1,2 to 3,6, with the width cut and the height of 4 kept.
    SVGA3dCmdDXPredCopyRegion native = {18, 0, 17, 0, {6, 0, 0, 4, 4, 1, 1, 2, 0}};
    EXPECT_TRUE(vmsvga3d_d3d10_pred_copy_region_live(s, kDXTestContext, &native, 1178));
    if (recording()) {
        EXPECT_EQ(RecordingRenderer::calls("d3d11_copy_subresource_region"),
                  std::vector<std::string>{
                      "d3d11_copy_subresource_region(18, 0, 6, 0, 0, 17, 0, 1, 2, 0, 3, 6, 1)"});
    }
    // Each surface has a single mip and so only subresource 0. Index 1 must be turned down before
    // it is used to pick an image.
    SVGA3dCmdDXPredCopyRegion bad_sub = {18, 1, 17, 0, {0, 0, 0, 4, 4, 1, 0, 0, 0}};
    EXPECT_NE(copy(bad_sub).find("reason=no such subresource"), std::string::npos);
}

TEST_P(VmvgaDXCopyTest, WholeSurfaceConvertAndResolve)
{
    VMSVGA3DSurface *a = surface(20, 0, SVGA3D_R8G8B8A8_UNORM, 1, 8, 8, 1);
    VMSVGA3DSurface *b = surface(21, 0, SVGA3D_R8G8B8A8_UNORM, 1, 8, 8, 1);
    ASSERT_TRUE(a && b);
    // A copy onto itself succeeds without touching the host, not even to create the resource. This
    // command names its source first, unlike the predicated copies, which name the destination
    // first.
    SVGA3dCmdWholeSurfaceCopy self = {20, 20};
    EXPECT_TRUE(vmsvga3d_d3d10_whole_surface_copy_live(s, kDXTestContext, &self));
    if (recording()) {
        EXPECT_TRUE(RecordingRenderer::calls("d3d11_copy").empty());
        EXPECT_TRUE(RecordingRenderer::calls("d3d11_surface_materialize").empty());
    }
    SVGA3dCmdWholeSurfaceCopy other = {20, 21};
    EXPECT_TRUE(vmsvga3d_d3d10_whole_surface_copy_live(s, kDXTestContext, &other));
    if (recording()) {
        EXPECT_EQ(RecordingRenderer::calls("d3d11_copy_resource"),
                  std::vector<std::string>{"d3d11_copy_resource(21, 20)"});
    }
    // An unknown surface makes the command fail, whereas the mismatched formats below count as
    // done and leave just a line.
    SVGA3dCmdWholeSurfaceCopy missing = {20, 99};
    EXPECT_FALSE(vmsvga3d_d3d10_whole_surface_copy_live(s, kDXTestContext, &missing));
    // Formats of two texel sizes: refused with a line, and done.
    ASSERT_NE(surface(22, 0, SVGA3D_R16G16B16A16_FLOAT, 1, 8, 8, 1), nullptr);
    RecordingRenderer::log.clear();
    for (const SVGA3dCmdWholeSurfaceCopy &apart :
         {SVGA3dCmdWholeSurfaceCopy{20, 22}, SVGA3dCmdWholeSurfaceCopy{22, 20}}) {
        std::string lines;
        {
            DiagnosticGate gate;
            testing::internal::CaptureStderr();
            EXPECT_TRUE(vmsvga3d_d3d10_whole_surface_copy_live(s, kDXTestContext, &apart));
            lines = testing::internal::GetCapturedStderr();
        }
        EXPECT_NE(lines.find("VMVGA-DX-COPY-REFUSED cmd=WHOLE_SURFACE_COPY cid=3 src=" +
                             std::to_string(apart.srcSid) +
                             ":0 dst=" + std::to_string(apart.destSid) +
                             ":0 reason=formats of different texel sizes"),
                  std::string::npos)
            << lines;
    }
    if (recording()) {
        EXPECT_TRUE(RecordingRenderer::calls("d3d11_copy").empty());
    }

    // Convert copies of one format: the byte route only, with the
    // predicate's answer first.
    context()->shadow.predication.queryID = 1;
    static int answer;
    vmsvga3d_d3d10_predicate_write_executed_set_hook(
        [](vmsvga_state_s *, uint32_t) { return answer; });
    SVGA3dCmdDXPredConvert convert = {21, 20};
    // A convert copy without a predicate answer returns false, where the block-compressed
    // predicated copy above returned true. With 0 it is done without an upload, and with 1 it
    // uploads the single image.
    struct Case {
        int answer;
        bool ok;
        size_t uploads;
        const char *line;
    } cases[] = {
        {0, true, 0,
         "VMVGA-DX-CONVERT-FORMAT kind=resource-raw-predicate-skip cid=3 src=20 "
         "guest="},
        {-1, false, 0, nullptr},
        {1, true, 1, "VMVGA-DX-CONVERT-FORMAT kind=resource-raw-compatible cid=3 predicated=1"},
    };
    for (const Case &c : cases) {
        answer = c.answer;
        RecordingRenderer::log.clear();
        std::string lines;
        {
            DiagnosticGate gate;
            testing::internal::CaptureStderr();
            EXPECT_EQ(vmsvga3d_d3d10_pred_convert_live(s, kDXTestContext, &convert), c.ok)
                << c.answer;
            lines = testing::internal::GetCapturedStderr();
        }
        if (recording()) {
            EXPECT_EQ(uploads().size(), c.uploads) << c.answer;
        }
        if (c.line) {
            EXPECT_NE(lines.find(c.line), std::string::npos) << lines;
        }
    }
    context()->shadow.predication.queryID = SVGA3D_INVALID_ID;

    // A convert copy reinterprets bytes only: formats of other widths are
    // refused, with nothing uploaded.
    VMSVGA3DSurface *half = surface(23, 0, SVGA3D_R16G16B16A16_FLOAT, 1, 8, 8, 1);
    ASSERT_NE(half, nullptr);
    RecordingRenderer::log.clear();
    // Surface 20 has 4 bytes a texel and this one 8. Equal dimensions do not help, since the bytes
    // cannot be laid over each other one to one.
    SVGA3dCmdDXPredConvert widen = {23, 20};
    EXPECT_FALSE(vmsvga3d_d3d10_pred_convert_live(s, kDXTestContext, &widen));
    if (recording()) {
        EXPECT_TRUE(uploads().empty());
    }

    // A convert region sticking out of the destination fails.
    SVGA3dCmdDXPredConvertRegion region = {21, 0, {4, 4, 0, 4, 4, 1}, 20, 0, {0, 0, 0, 4, 4, 1}};
    RecordingRenderer::log.clear();
    // The destination box 4,4 with size 4 x 4 ends exactly at the 8 x 8 edge and passes; the
    // upload line gives it as the corners 4,4 and 8,8. Moving it to x 6 would end at 10, so that
    // one is refused and not clipped.
    EXPECT_TRUE(vmsvga3d_d3d10_pred_convert_region_live(s, kDXTestContext, &region));
    if (recording()) {
        EXPECT_EQ(uploads(), std::vector<std::string>{
                                 "d3d11_update_subresource(21, 0, 4, 4, 0, 8, 8, 1, 32, 256)"});
    }
    region.destBox = {6, 4, 0, 4, 4, 1};
    EXPECT_FALSE(vmsvga3d_d3d10_pred_convert_region_live(s, kDXTestContext, &region));
    region.destBox = {4, 4, 0, 2, 4, 1}; // spans fewer texels than the source
    EXPECT_FALSE(vmsvga3d_d3d10_pred_convert_region_live(s, kDXTestContext, &region));

    // Resolves go to the renderer with the copy format's DXGI format, from
    // a multisampled render target.
    run({SVGA_3D_CMD_DEFINE_GB_SURFACE_V2, 44, 22, 1u << 24, SVGA3D_R8G8B8A8_UNORM, 1, 4, 0, 8, 8,
         1, 1, 0});
    ASSERT_NE(s->svga3d->surfaces[22], nullptr);
    RecordingRenderer::log.clear();
    // The destination comes first, and the format travels as its DXGI number, 28 for
    // R8G8B8A8_UNORM. Subresource 1 does not exist on a one-mip destination and is refused next.
    SVGA3dCmdDXResolveCopy resolve = {21, 0, 22, 0, SVGA3D_R8G8B8A8_UNORM};
    EXPECT_TRUE(vmsvga3d_d3d10_resolve_copy_live(s, kDXTestContext, &resolve, true));
    if (recording()) {
        EXPECT_EQ(RecordingRenderer::calls("d3d11_resolve_subresource"),
                  std::vector<std::string>{"d3d11_resolve_subresource(21, 0, 22, 0, 28)"});
    }
    resolve.dstSubResource = 1;
    EXPECT_FALSE(vmsvga3d_d3d10_resolve_copy_live(s, kDXTestContext, &resolve, true));
}

TEST_P(VmvgaDXCopyTest, BufferCopies)
{
    VMSVGA3DSurface *src = surface(30, 1u << 1, SVGA3D_BUFFER, 1, 64, 1, 1);
    VMSVGA3DSurface *dst = surface(31, 1u << 1, SVGA3D_BUFFER, 1, 64, 1, 1);
    ASSERT_TRUE(src && dst);
    ASSERT_EQ(src->mips[0].pitch, 64u);
    // Ranges are checked without clipping: 60 + 8 passes the 64 bytes and the whole copy is
    // refused. An empty copy is fine at 0 but not at source offset 64, the end of the buffer.
    // 0xFFFFFFF0 + 0x20 would wrap to 0x10 in 32 bits and must still fail.
    struct Case {
        uint32_t dest_x, src_x, width;
        bool ok;
    } cases[] = {
        {0, 0, 64, true},
        {8, 4, 16, true},
        {0, 0, 0, true},
        {0, 60, 8, false},
        {60, 0, 8, false},
        {0, 64, 0, false},
        {0, 0xFFFFFFF0, 0x20, false},
        {0xFFFFFFF0, 0, 0x20, false},
        {0, 4, 0xFFFFFFFF, false},
    };
    for (const Case &c : cases) {
        fill(src, 0, 0x10);
        memset(dst->mips[0].data, 0xEE, 64);
        RecordingRenderer::log.clear();
        SVGA3dCmdDXBufferCopy cmd = {31, 30, c.dest_x, c.src_x, c.width};
        EXPECT_EQ(vmsvga3d_d3d10_buffer_copy_live(s, &cmd), c.ok) << c.src_x << "+" << c.width;
        if (recording()) {
            EXPECT_EQ(uploads(),
                      std::vector<std::string>{
                          "d3d11_update_subresource(31, 0, 0, 0, 0, 64, 1, 1, 64, 64)"})
                << "the destination goes up either way";
        }
        for (uint32_t i = 0; i < 64; i++) {
            // A refused copy must leave each byte at 0xEE, so a copy of the part that fits would
            // be caught. In the second case bytes 8 to 23 take the source bytes 4 to 19.
            bool inside = c.ok && i >= c.dest_x && i < c.dest_x + c.width;
            uint8_t want = inside ? (uint8_t)(0x10 + c.src_x + (i - c.dest_x)) : 0xEE;
            ASSERT_EQ(dst->mips[0].data[i], want) << i;
        }
    }
    SVGA3dCmdDXBufferCopy missing = {31, 99, 0, 0, 4};
    EXPECT_FALSE(vmsvga3d_d3d10_buffer_copy_live(s, &missing));
}

TEST_P(VmvgaDXCopyTest, TransferFromBufferRefusesCraftedOffsets)
{
    VMSVGA3DSurface *src = surface(32, 1u << 1, SVGA3D_BUFFER, 1, 256, 1, 1);
    ASSERT_NE(src, nullptr);
    // A volume destination, 4 x 2 x 4 texels of 4 bytes.
    run({SVGA_3D_CMD_DEFINE_GB_SURFACE_V2, 44, 33, 1u << 15, SVGA3D_R8G8B8A8_UNORM, 1, 0, 0, 4, 2,
         4, 1, 0});
    VMSVGA3DSurface *dst = s->svga3d->surfaces[33];
    ASSERT_NE(dst, nullptr);
    // A row is 4 texels of 4 bytes, 16 bytes, and two rows make the 32-byte plane. The expected
    // positions below use these two numbers as constants.
    ASSERT_EQ(dst->mips[0].plane_size, 32u);
    // Rows are checked one at a time, so a bad one stops the transfer but keeps those before it.
    // From offset 240 the first row ends at 256 and is written; the second would start at 256 and
    // is not. The command then fails, yet uploads what it wrote; with no row written there is no
    // upload.
    struct Case {
        uint32_t offset, pitch, slice;
        SVGA3dBox box;
        bool ok;
        bool uploaded;
        uint32_t rows_written; // rows of 16 bytes, in order z, y
    } cases[] = {
        {0, 0, 32, {0, 0, 0, 4, 2, 4}, true, true, 8},           // rows back to back
        {8, 20, 48, {0, 0, 0, 4, 2, 2}, true, true, 4},          // explicit pitches
        {0xFFFFFFF0, 0, 0, {0, 0, 0, 4, 1, 1}, false, false, 0}, // offset past the buffer
        {240, 0, 0, {0, 0, 0, 4, 2, 1}, false, true, 1},         // the last row runs past
        // Sums that wrap at 2^32 back into the buffer are refused.
        {32, 0xFFFFFFF0, 0, {0, 0, 0, 4, 2, 1}, false, true, 1},
        {32, 0, 0xFFFFFFF0, {0, 0, 0, 4, 1, 2}, false, true, 1},
        {0, 0, 0x80000000, {0, 0, 0, 4, 1, 4}, false, true, 1}, // slice pitch x depth overflows
        {4, 0, 0x55555556, {0, 0, 0, 4, 1, 4}, false, true, 1},
        {0, 0, 0, {0, 0, 0, 4, 2, 8}, true, true, 8}, // a box past the end is clamped
    };
    for (const Case &c : cases) {
        fill(src, 0, 0);
        memset(dst->mips[0].data, 0xEE, dst->mips[0].data_size);
        RecordingRenderer::log.clear();
        SVGA3dCmdDXTransferFromBuffer cmd = {32, c.offset, c.pitch, c.slice, 33, 0, c.box};
        EXPECT_EQ(vmsvga3d_d3d10_transfer_from_buffer_live(s, &cmd), c.ok) << c.offset;
        if (recording()) {
            EXPECT_EQ(uploads().size(), c.uploaded ? 1u : 0u) << c.offset;
        }
        // A row pitch of 0 means tightly packed rows of 16 bytes. A slice pitch of 0 is taken as
        // it stands, so in the last case the four slices all read the same 32 bytes.
        uint32_t stride = c.pitch ? c.pitch : 16;
        uint32_t rows = 0;
        for (uint32_t z = 0; z < std::min(c.box.d, 4u); z++) {
            for (uint32_t y = 0; y < std::min(c.box.h, 2u); y++, rows++) {
                const uint8_t *at = dst->mips[0].data + z * 32 + y * 16;
                // The expected offset is summed in 64 bits, so this side cannot wrap. At 32 bits,
                // 32 + 0xFFFFFFF0 would land on 16 and look like a good row. The buffer holds its
                // own offsets as bytes, so the value tells where it was read.
                uint64_t from = (uint64_t)c.offset + (uint64_t)z * c.slice + (uint64_t)y * stride;
                for (uint32_t i = 0; i < 16; i++) {
                    uint8_t want = rows < c.rows_written ? (uint8_t)(from + i) : 0xEE;
                    ASSERT_EQ(at[i], want) << "case " << c.offset << " z " << z << " y " << y;
                }
            }
        }
    }
    // The first command names a texture as the source, which this transfer refuses; the second
    // names subresource 1 of a destination that has one. Their boxes are good, so only these
    // faults can cause the refusal.
    SVGA3dCmdDXTransferFromBuffer from_texture = {33, 0, 0, 0, 32, 0, {0, 0, 0, 4, 1, 1}};
    EXPECT_FALSE(vmsvga3d_d3d10_transfer_from_buffer_live(s, &from_texture));
    SVGA3dCmdDXTransferFromBuffer bad_sub = {32, 0, 0, 0, 33, 1, {0, 0, 0, 4, 1, 1}};
    EXPECT_FALSE(vmsvga3d_d3d10_transfer_from_buffer_live(s, &bad_sub));
}

TEST_P(VmvgaDXCopyTest, PartialReadbackWritesTheRegionsAroundAnInvertedBox)
{
    constexpr uint64_t kMobPage = 64;
    // 64 x 64 texels of 4 bytes are 16384 bytes, so this MOB spans four pages from page 64. The
    // later comparisons index it with a packed pitch of 256.
    define_range_mob(40, kMobPage, 64 * 64 * 4);
    VMSVGA3DSurface *sf = surface(34, 0, SVGA3D_R8G8B8A8_UNORM, 1, 64, 64, 1);
    ASSERT_NE(sf, nullptr);
    run({SVGA_3D_CMD_BIND_GB_SURFACE, 8, 34, 40});
    fill(sf, 0, 1);
    uint8_t *mob = page(kMobPage);
    memset(mob, 0xEE, 64 * 64 * 4);
    SVGA3dSurfaceImageId id = {34, 0, 0};
    SVGA3dBox box = {16, 16, 0, 32, 32, 1};
    std::string lines;
    {
        DiagnosticGate gate;
        testing::internal::CaptureStderr();
        EXPECT_TRUE(vmsvga3d_dx_gb_readback_image_partial_live(s, &id, &box, true));
        lines = testing::internal::GetCapturedStderr();
    }
    EXPECT_NE(lines.find("VMVGA-GB-READBACK-PARTIAL sid=34 face=0 mip=0 box=16,16,0/32x32x1 "
                         "invert=1 regions=4 backend=cpu gpu=shadow result=OK"),
              std::string::npos)
        << lines;
    for (uint32_t y = 0; y < 64; y++) {
        for (uint32_t x = 0; x < 64; x++) {
            bool in_box = x >= 16 && x < 48 && y >= 16 && y < 48;
            uint32_t at = (y * 64 + x) * 4;
            // Outside the box the MOB must match the shadow image, and inside it keeps the 0xEE
            // set before. Box edges are exclusive, so 16 to 47 is inside and 48 is written again.
            ASSERT_EQ(mob[at], in_box ? 0xEE : sf->mips[0].data[at]) << x << "," << y;
        }
    }
    // The whole image inverted writes nothing; a box off the blocks of a
    // compressed format is refused.
    memset(mob, 0xEE, 64 * 64 * 4);
    SVGA3dBox all = {0, 0, 0, 64, 64, 1};
    // The inverse of the full image has no regions, and doing nothing counts as success. The same
    // box without inversion then writes the first byte, which shows that the box itself is usable.
    EXPECT_TRUE(vmsvga3d_dx_gb_readback_image_partial_live(s, &id, &all, true));
    EXPECT_EQ(mob[0], 0xEE);
    EXPECT_TRUE(vmsvga3d_dx_gb_readback_image_partial_live(s, &id, &all, false));
    EXPECT_EQ(mob[0], sf->mips[0].data[0]);
    SVGA3dSurfaceImageId bad = {34, 0, 1};
    EXPECT_FALSE(vmsvga3d_dx_gb_readback_image_partial_live(s, &bad, &all, false));
    // A surface with no MOB bound succeeds with nothing written. Surface 35 is otherwise good,
    // while the mip 1 asked for just above does not exist and fails.
    SVGA3dSurfaceImageId unbound = {35, 0, 0};
    ASSERT_NE(surface(35, 0, SVGA3D_R8G8B8A8_UNORM, 1, 8, 8, 1), nullptr);
    EXPECT_TRUE(vmsvga3d_dx_gb_readback_image_partial_live(s, &unbound, &all, false))
        << "no MOB: nothing to write";
}
} // namespace

namespace
{
// Which host API holds the image decides where its regions come from.
// The residencies and failures are the recording renderer's script.
TEST_F(VmvgaDXCopyFixture, PartialReadbackReadsTheRegionsFromTheHostCopy)
{
    constexpr uint64_t kMobPage = 64;
    define_range_mob(40, kMobPage, 64 * 64 * 4);
    VMSVGA3DSurface *sf = surface(36, 0, SVGA3D_R8G8B8A8_UNORM, 1, 64, 64, 1);
    ASSERT_NE(sf, nullptr);
    run({SVGA_3D_CMD_BIND_GB_SURFACE, 8, 36, 40});
    VMSVGA3DDxvkSurface *host = sf->dxvk_surface;
    ASSERT_NE(host, nullptr);
    // The counts show how each host API works: D3D11 makes one box read per region, four here, and
    // D3D9 passes the rectangles in one call. If the partial read fails, one read of the whole
    // image follows. With both copies resident neither can be chosen, so the call fails before any
    // read.
    struct Case {
        bool d3d9, d3d11, boxes_fail, rects_fail;
        bool ok;
        const char *tail;
        size_t box_reads, rect_reads, level_reads;
    } cases[] = {
        {false, true, false, false, true, "backend=d3d11 gpu=partial result=OK", 4, 0, 0},
        // The first failed box read gives way to one read of the whole image.
        {false, true, true, false, true, "backend=d3d11 gpu=full-shadow result=OK", 2, 0, 0},
        {true, false, false, false, true, "backend=d3d9 gpu=partial result=OK", 0, 1, 0},
        {true, false, false, true, true, "backend=d3d9 gpu=full-shadow result=OK", 0, 1, 1},
        {true, true, false, false, false, nullptr, 0, 0, 0},
    };
    SVGA3dSurfaceImageId id = {36, 0, 0};
    SVGA3dBox box = {16, 16, 0, 32, 32, 1};
    for (const Case &c : cases) {
        host->d3d9_resident = c.d3d9;
        host->d3d11_resident = c.d3d11;
        RecordingRenderer::log.clear();
        // Scripted failures outlive a case, so the script is emptied before each one sets its own.
        // Residency is set by hand because no drawing happens here to establish it.
        RecordingRenderer::script.clear();
        if (c.boxes_fail) {
            // Box reads fail; the whole-subresource read works.
            RecordingRenderer::script["d3d11_readback_subresource_box"] =
                [](const std::vector<int64_t> &a) { return a[2] ? 0 : 1; };
        }
        if (c.rects_fail) {
            RecordingRenderer::script["d3d9_runtime_readback_surface_rects"] =
                [](const std::vector<int64_t> &) { return VMSVGA3D_D3D9_ACCEL_UNAVAILABLE; };
        }
        // The shadow is zeroed and the MOB set to 0xEE, so neither can supply the expected bytes.
        // What shows up outside the box must have been read from the host in this case.
        memset(sf->mips[0].data, 0, sf->mips[0].data_size);
        memset(page(kMobPage), 0xEE, 64 * 64 * 4);
        std::string lines;
        {
            DiagnosticGate gate;
            testing::internal::CaptureStderr();
            EXPECT_EQ(vmsvga3d_dx_gb_readback_image_partial_live(s, &id, &box, true), c.ok);
            lines = testing::internal::GetCapturedStderr();
        }
        EXPECT_EQ(RecordingRenderer::calls("d3d11_readback_subresource_box").size(), c.box_reads);
        EXPECT_EQ(RecordingRenderer::calls("d3d9_runtime_readback_surface_rects").size(),
                  c.rect_reads);
        EXPECT_EQ(RecordingRenderer::calls("d3d9_runtime_readback_surface_image").size(),
                  c.level_reads);
        if (c.tail) {
            EXPECT_NE(lines.find(std::string("regions=4 ") + c.tail), std::string::npos) << lines;
        }
        if (c.d3d11 && !c.d3d9) {
            // The host's bytes (the recording renderer's sid pattern) reached the MOB.
            EXPECT_EQ(page(kMobPage)[0], 36);
            // Texel 20,20 lies in the inverted box and must keep 0xEE. This holds after the
            // fallback as well, where the whole image is read into the shadow but only the regions
            // around the box go to the MOB.
            EXPECT_EQ(page(kMobPage)[(20 * 64 + 20) * 4], 0xEE);
        }
    }
    host->d3d9_resident = host->d3d11_resident = false;
}

// A block-compressed pair prints its route and the source image it read;
// one of two block sizes is refused with a line.
TEST_P(VmvgaDXCopyTest, CopyDiagnosticsNameTheRoute)
{
    VMSVGA3DSurface *bc1 = surface(37, 0, SVGA3D_BC1_UNORM, 1, 8, 8, 1);
    VMSVGA3DSurface *wide = surface(38, 0, SVGA3D_R32G32B32A32_UINT, 1, 2, 2, 1);
    ASSERT_TRUE(bc1 && wide);
    // Clears the 32 bytes of the image and sets one of them, which fixes both the hash and the
    // nonzero=1 of the traced line.
    memset(bc1->mips[0].data, 0, bc1->mips[0].data_size);
    bc1->mips[0].data[3] = 0x80;
    std::string lines;
    {
        DiagnosticGate gate;
        testing::internal::CaptureStderr();
        SVGA3dCmdDXPredCopy cmd = {38, 37};
        EXPECT_TRUE(vmsvga3d_d3d10_pred_copy_live(s, kDXTestContext, &cmd, 1179, false));
        // Called here directly, inside the capture, because the copy above is refused and the test
        // needs a traced image with known contents. The stage text is printed as given.
        vmsvga3d_d3d10_copy_diag_trace_image(1179, "source-post-existing-readback", bc1, 0);
        lines = testing::internal::GetCapturedStderr();
    }
    EXPECT_NE(lines.find("VMVGA-COPYDIAG route=DX_PRED_COPY cmd=1179 cid=3 op=resource src=37 "
                         "guest=136 dxgi=71 flags=0x0000000000000000 mips=1 arrays=1 msaa="),
              std::string::npos)
        << lines;
    // A BC1 block has 8 bytes and this destination texel 16, so the reason is storage-width. The
    // native route is the one named, and the refusal then comes from its own check on texel sizes,
    // so no resource copy reaches the renderer.
    EXPECT_NE(lines.find("bc-compatible=0 raw-compatible=0 reason=storage-width selected=native"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("VMVGA-DX-COPY-REFUSED cmd=DX_PRED_COPY cid=3 src=37:0 dst=38:0 "
                         "reason=formats of different texel sizes"),
              std::string::npos)
        << lines;
    if (recording()) {
        EXPECT_TRUE(RecordingRenderer::calls("d3d11_copy_resource").empty());
    }
    // FNV-1a of 32 bytes, one of them 0x80.
    uint32_t hash = 0x811c9dc5u;
    // Works the hash out again from the same bytes, with the xor before the multiplication as in
    // FNV-1a. The product wraps at 32 bits, which the algorithm relies on.
    for (uint32_t i = 0; i < bc1->mips[0].data_size; i++) {
        hash = (hash ^ bc1->mips[0].data[i]) * 16777619u;
    }
    // The finished line has 155 characters and a terminator, so it fits with 4 bytes to spare.
    // snprintf would cut a longer one, and the search below would then match only its beginning.
    char want[160];
    snprintf(want, sizeof(want),
             "VMVGA-COPYDIAG route=DX_PRED_COPY cmd=1179 stage=source-post-existing-readback "
             "sid=37 sub=0 guest=136 bytes=32 pitch=16 plane=32 hash=0x%08x nonzero=1\n",
             hash);
    EXPECT_NE(lines.find(want), std::string::npos) << lines;
}
} // namespace
