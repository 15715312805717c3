// Guest-backed legacy contexts: the context image's layout (fields at their
// offsets), snapshot and restore keeping every value, the refusals that
// leave the old context or the MOB untouched, the bind rules over the
// context object table, and crafted images for the parser.
#include "hw_display/vmvga/guest-memory-fixture.h"
#include "hw_display/svga3d/recording-renderer.h"
#include "hw/display/svga3d/legacy/legacy.h"

#include <gtest/gtest.h>

#include <random>

namespace
{
constexpr uint64_t kPage = 4096;
constexpr uint64_t kMobTablePage = 1, kContextTablePage = 2, kImagePage = 16, kOtherPage = 24;
constexpr uint32_t kImage = VMSVGA3D_GB_CONTEXT_IMAGE_SIZE;

class VmvgaGbContextTest : public VmvgaGuestMemoryTest
{
  protected:
    void SetUp() override
    {
        VmvgaGuestMemoryTest::SetUp();
        start_3d(kMobTablePage);
    }
    void context_table() { set_range_otable(SVGA_OTABLE_CONTEXT, kContextTablePage, 4096); }
    SVGAOTableContextEntry entry(uint32_t cid)
    {
        SVGAOTableContextEntry e;
        memcpy(&e, ram() + kContextTablePage * kPage + 8 * cid, sizeof(e));
        return e;
    }
    uint8_t *image(uint64_t page = kImagePage) { return ram() + page * kPage; }
    template <typename T> T at(uint32_t offset, uint64_t page = kImagePage)
    {
        T v;
        memcpy(&v, image(page) + offset, sizeof(T));
        return v;
    }
    VMSVGA3DContext *ctx(uint32_t cid) { return vmsvga3d_legacy_context(s, cid); }
    // Sets values of every kind in context CID.
    void populate(uint32_t cid)
    {
        VMSVGA3DContext *c = ctx(cid);
        c->viewport = {1, 2, 300, 400};
        c->viewport_valid = true;
        c->z_range = {0.25f, 0.75f};
        c->z_range_valid = true;
        c->render_targets[2] = {9, 0, 1};
        c->render_state[7] = {0x1234, true};
        c->render_state[98] = {0x98, true};
        c->texture_state[20][5] = {0x55, true};
        c->texture_state[3][31] = {1, true};
        c->texture_state[3][32] = {0xFF00FF, true};
        c->transform[0] = {{1, 2, 3}, true};
        c->transform[14].matrix[15] = 14.0f;
        c->transform[14].valid = true;
        c->clip_plane[5] = {{5, 6, 7, 8}, true};
        c->light[7].enabled = 1;
        c->light[7].enabled_valid = true;
        c->light[6].data.range = 6.5f;
        c->light[6].data_valid = true;
        c->material[3] = {{{0.5f}, {}, {}, {}, 0}, true};
        c->bound_shader[0] = 12;
        c->bound_shader[1] = 13;
        c->shader_bool[0][3] = {{1, 0, 0, 0}, true};
        c->shader_bool[1][15] = {{7, 0, 0, 0}, true};
        c->shader_int[1][15] = {{1, 2, 3, 4}, true};
        c->shader_float[0][255] = {{5, 6, 7, 8}, true};
        c->num_vertex_decls = 23;
        for (uint32_t i = 0; i < 23; i++) {
            c->vertex_decls[i] = {(uint16_t)(4 * i),
                                  (uint8_t)i,
                                  (uint8_t)(i % 17),
                                  (uint8_t)(i % 7),
                                  (uint8_t)(i % 14),
                                  (uint8_t)i,
                                  0};
        }
        c->num_vertex_streams = 3;
        c->vertex_streams[2] = {40, 65535, 0x10000};
        c->num_vertex_divisors = 2;
        c->vertex_divisors[1] = 0x40000002;
        c->occlusion = {VMSVGA3D_QUERY_BUILDING, 17, true};
    }
};

TEST_F(VmvgaGbContextTest, ImageLayoutAndRoundTrip)
{
    run({SVGA_3D_CMD_CONTEXT_DEFINE, 4, 1});
    populate(1);
    std::vector<uint8_t> img(kImage, 0xEE);
    ASSERT_TRUE(vmsvga3d_gb_context_snapshot(s, 1, img.data()));
    memcpy(image(), img.data(), kImage);
    const struct {
        uint32_t offset, value;
    } fields[] = {
        {0, 1},
        {12, 400},
        {40 + 24, 9},
        {40 + 32, 1},
        {184 + 28, 0x1234},
        {184 + 392, 0x98},
        {4096 + 4 * (20 * 31 + 5), 0x55},
        {8064 + 12, 1},
        {3968 + 12, 0xFF00FF},
        {696, 3},
        {2784, 12},
        {2788, 13},
        {3836, 23},
        {3840, 3},
        {3844, 2},
        {3708 + 4, 0x40000002},
        {2864, 1},
        {2868, 17},
        {1824 + 28, 1},
        {2872 + 16 * 15 + 12, 4},
    };
    for (const auto &f : fields) {
        EXPECT_EQ(at<uint32_t>(f.offset), f.value) << "offset " << f.offset;
    }
    EXPECT_EQ(at<float>(32), 0.25f);
    EXPECT_EQ(at<float>(700), 0.5f);
    EXPECT_EQ(at<float>(864), 1.0f);
    EXPECT_EQ(at<float>(864 + 64 * 14 + 60), 14.0f);
    EXPECT_EQ(at<float>(768 + 16 * 5 + 12), 8.0f);
    EXPECT_EQ(at<float>(1856 + 116 * 6 + 88), 6.5f) << "light 6's range";
    EXPECT_EQ(at<uint32_t>(12288 + 16 * 255), 5u);
    EXPECT_EQ(at<uint16_t>(3386), 1u << 3);
    EXPECT_EQ(at<uint16_t>(3384), 1u << 15);
    // Stream 2: sid, 16-bit stride, offset; element 22 lies in the third block.
    EXPECT_EQ(at<uint32_t>(3388 + 20), 40u);
    EXPECT_EQ(at<uint16_t>(3388 + 24), 65535u);
    EXPECT_EQ(at<uint32_t>(3388 + 26), 0x10000u);
    EXPECT_EQ(at<uint16_t>(2792), 88u);
    EXPECT_EQ(image()[2792 + 4], (uint8_t)(22 % 7 | (22 % 14) << 4));
    EXPECT_EQ(image()[160 + 6 * 3 + 2], 3u);
    EXPECT_EQ(at<uint32_t>(688), 0u) << "padding";
    // Stages past 20 stay zero.
    EXPECT_EQ(at<uint32_t>(4096 + 4 * 21 * 31), 0u);

    // Restored into another context, every set value is there and every
    // other one is set to 0.
    ASSERT_TRUE(vmsvga3d_gb_context_restore(s, 2, img.data()));
    VMSVGA3DContext *a = ctx(1), *b = ctx(2);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(memcmp(&a->viewport, &b->viewport, sizeof(a->viewport)), 0);
    EXPECT_TRUE(b->scissor_valid);
    EXPECT_EQ(b->scissor.w, 0u);
    EXPECT_EQ(memcmp(a->render_targets, b->render_targets, sizeof(a->render_targets)), 0);
    for (uint32_t i = 0; i < VMSVGA3D_RENDER_STATES; i++) {
        EXPECT_TRUE(b->render_state[i].valid);
        EXPECT_EQ(b->render_state[i].value,
                  a->render_state[i].valid ? a->render_state[i].value : 0);
    }
    EXPECT_EQ(b->texture_state[20][5].value, 0x55u);
    EXPECT_EQ(b->texture_state[3][32].value, 0xFF00FFu);
    EXPECT_EQ(b->transform[14].matrix[15], 14.0f);
    EXPECT_TRUE(b->transform[5].valid);
    EXPECT_EQ(b->clip_plane[5].plane[3], 8.0f);
    float range = b->light[6].data.range, diffuse = b->material[3].material.diffuse[0];
    EXPECT_EQ(range, 6.5f);
    EXPECT_TRUE(b->material[3].valid);
    EXPECT_FALSE(b->material[2].valid);
    EXPECT_EQ(diffuse, 0.5f);
    EXPECT_EQ(b->bound_shader[1], 13u);
    EXPECT_EQ(b->shader_bool[0][3].values[0], 1u);
    EXPECT_EQ(b->shader_bool[1][15].values[0], 1u) << "a boolean is one bit";
    EXPECT_TRUE(b->shader_bool[1][0].valid);
    EXPECT_EQ(memcmp(b->shader_int[1][15].values, a->shader_int[1][15].values, 16), 0);
    EXPECT_EQ(memcmp(b->shader_float[0][255].values, a->shader_float[0][255].values, 16), 0);
    EXPECT_EQ(b->num_vertex_decls, 23u);
    EXPECT_EQ(memcmp(a->vertex_decls, b->vertex_decls, sizeof(a->vertex_decls)), 0);
    EXPECT_EQ(memcmp(a->vertex_streams, b->vertex_streams, sizeof(a->vertex_streams)), 0);
    EXPECT_EQ(b->vertex_divisors[1], 0x40000002u);
    EXPECT_EQ(b->occlusion.state, VMSVGA3D_QUERY_BUILDING);
    EXPECT_EQ(b->occlusion.result, 17u);
    EXPECT_TRUE(b->legacy_full_replay);
    // A second snapshot of the restored context is the same image.
    std::vector<uint8_t> again(kImage);
    ASSERT_TRUE(vmsvga3d_gb_context_snapshot(s, 2, again.data()));
    EXPECT_EQ(again, img);
}

TEST_F(VmvgaGbContextTest, MaterialFaceSaved)
{
    run({SVGA_3D_CMD_CONTEXT_DEFINE, 4, 1});
    std::vector<uint8_t> img(kImage);
    ctx(1)->material[3] = {{{0.3f}, {}, {}, {}, 0}, true};
    ASSERT_TRUE(vmsvga3d_gb_context_snapshot(s, 1, img.data()));
    EXPECT_EQ(img[696], 3u);
    ctx(1)->material[2] = {{{0.2f}, {}, {}, {}, 0}, true};
    ASSERT_TRUE(vmsvga3d_gb_context_snapshot(s, 1, img.data()));
    float diffuse;
    memcpy(&diffuse, img.data() + 700, 4);
    EXPECT_EQ(img[696], 2u);
    EXPECT_EQ(diffuse, 0.2f);
    ctx(1)->material[2].valid = ctx(1)->material[3].valid = false;
    ASSERT_TRUE(vmsvga3d_gb_context_snapshot(s, 1, img.data()));
    EXPECT_EQ(img[696], 0u);
}

TEST_F(VmvgaGbContextTest, CommandsOverTheTable)
{
    // Without a context table nothing is defined.
    run({SVGA_3D_CMD_DEFINE_GB_CONTEXT, 4, 1});
    EXPECT_EQ(ctx(1), nullptr);
    context_table();
    define_range_mob(5, kImagePage, kImage);
    define_range_mob(6, kOtherPage, kImage);
    run({SVGA_3D_CMD_DEFINE_GB_CONTEXT, 4, 1});
    ASSERT_NE(ctx(1), nullptr);
    EXPECT_EQ(entry(1).cid, 1u);
    EXPECT_EQ(entry(1).mobid, SVGA3D_INVALID_ID);
    // A MOB id that names no MOB changes nothing.
    run({SVGA_3D_CMD_BIND_GB_CONTEXT, 12, 1, 9, 0});
    EXPECT_EQ(entry(1).mobid, SVGA3D_INVALID_ID);
    // Bind to MOB 5 without contents: the context stays as it was.
    ctx(1)->render_state[7] = {0x77, true};
    run({SVGA_3D_CMD_BIND_GB_CONTEXT, 12, 1, 5, 0});
    EXPECT_EQ(entry(1).mobid, 5u);
    EXPECT_EQ(ctx(1)->render_state[7].value, 0x77u);
    // Unbinding saves the context into MOB 5 and records no MOB.
    run({SVGA_3D_CMD_BIND_GB_CONTEXT, 12, 1, SVGA3D_INVALID_ID, 0});
    EXPECT_EQ(entry(1).mobid, SVGA3D_INVALID_ID);
    EXPECT_EQ(at<uint32_t>(184 + 28), 0x77u);
    // Binding MOB 5 with contents into a fresh context restores it.
    run({SVGA_3D_CMD_INVALIDATE_GB_CONTEXT, 4, 1});
    EXPECT_FALSE(ctx(1)->render_state[7].valid);
    run({SVGA_3D_CMD_BIND_GB_CONTEXT, 12, 1, 5, 1});
    EXPECT_EQ(ctx(1)->render_state[7].value, 0x77u);
    // READBACK writes the current state into the bound MOB.
    ctx(1)->render_state[7] = {0x78, true};
    run({SVGA_3D_CMD_READBACK_GB_CONTEXT, 4, 1});
    EXPECT_EQ(at<uint32_t>(184 + 28), 0x78u);
    // A stride the image cannot hold fails the snapshot: MOB 5 keeps its
    // bytes, through a bind elsewhere and a readback alike.
    ctx(1)->num_vertex_streams = 4;
    ctx(1)->vertex_streams[3].stride = 70000;
    memset(image(), 0xEE, kImage);
    run({SVGA_3D_CMD_READBACK_GB_CONTEXT, 4, 1});
    run({SVGA_3D_CMD_BIND_GB_CONTEXT, 12, 1, 6, 0});
    EXPECT_EQ(std::vector<uint8_t>(image(), image() + kImage), std::vector<uint8_t>(kImage, 0xEE));
    EXPECT_EQ(entry(1).mobid, 6u);
    // An image with element usage 14 leaves the old context in place.
    memset(image(), 0, kImage);
    uint32_t one = 1;
    memcpy(image() + 3836, &one, 4);
    image()[160 + 4] = 14 << 4;
    VMSVGA3DContext *before = ctx(1);
    run({SVGA_3D_CMD_BIND_GB_CONTEXT, 12, 1, 5, 1});
    EXPECT_EQ(ctx(1), before);
    EXPECT_EQ(ctx(1)->render_state[7].value, 0x78u);
    EXPECT_EQ(entry(1).mobid, 5u);
    // Destroy clears the entry and the context.
    run({SVGA_3D_CMD_DESTROY_GB_CONTEXT, 4, 1});
    EXPECT_EQ(ctx(1), nullptr);
    EXPECT_EQ(entry(1).cid, 0u);
    EXPECT_EQ(entry(1).mobid, 0u);
}

TEST_F(VmvgaGbContextTest, CraftedImages)
{
    run({SVGA_3D_CMD_CONTEXT_DEFINE, 4, 1});
    ctx(1)->render_state[1] = {0xAB, true};
    VMSVGA3DContext *old = ctx(1);
    std::vector<uint8_t> img(kImage, 0xFF);
    // All ones: element type 255 is refused and the context stays.
    EXPECT_FALSE(vmsvga3d_gb_context_restore(s, 1, img.data()));
    EXPECT_EQ(ctx(1), old);
    EXPECT_EQ(ctx(1)->render_state[1].value, 0xABu);
    // Counts at their maxima plus one are cut to 32.
    std::fill(img.begin(), img.end(), 0);
    for (uint32_t off : {3836u, 3840u, 3844u}) {
        uint32_t n = 33;
        memcpy(img.data() + off, &n, 4);
    }
    ASSERT_TRUE(vmsvga3d_gb_context_restore(s, 1, img.data()));
    EXPECT_EQ(ctx(1)->num_vertex_decls, 32u);
    EXPECT_EQ(ctx(1)->num_vertex_streams, 32u);
    EXPECT_EQ(ctx(1)->num_vertex_divisors, 32u);
    // Methods above 6 and usages above 13 are refused; a context id past
    // 255 is refused before anything changes.
    img[160 + 4] = 7;
    EXPECT_FALSE(vmsvga3d_gb_context_restore(s, 1, img.data()));
    img[160 + 4] = 0;
    EXPECT_FALSE(vmsvga3d_gb_context_restore(s, 256, img.data()));
    // Random images never crash the parser (run under the sanitizers too).
    std::mt19937 rng(206);
    for (int i = 0; i < 64; i++) {
        for (uint8_t &b : img) {
            b = (uint8_t)rng();
        }
        for (uint32_t k = 0; k < 32; k++) {
            img[(k < 4 ? 160 + 6 * k : k < 22 ? 580 + 6 * (k - 4) : 2792 + 6 * (k - 22)) + 3] %= 17;
            img[(k < 4    ? 160 + 6 * k
                 : k < 22 ? 580 + 6 * (k - 4)
                          : 2792 + 6 * (k - 22)) +
                4] = (uint8_t)(rng() % 7 | (rng() % 14) << 4);
        }
        vmsvga3d_gb_context_restore(s, 1, img.data());
        ASSERT_NE(ctx(1), nullptr);
        std::vector<uint8_t> out(kImage);
        vmsvga3d_gb_context_snapshot(s, 1, out.data());
    }
}
} // namespace
