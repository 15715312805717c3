// Guest-backed shaders with their object table and MOB in guest RAM: the
// table entries DEFINE/BIND/DESTROY_GB_SHADER write, the copy a legacy
// context takes when it first binds one, and its removal from every
// context on destroy.
#include "hw_display/vmvga/guest-memory-fixture.h"
#include "hw_display/svga3d/recording-renderer.h"
#include "hw/display/svga3d/legacy/legacy.h"

#include <gtest/gtest.h>

namespace
{
constexpr uint64_t kPage = 4096;
constexpr uint64_t kMobTablePage = 1, kShaderTablePage = 2, kCodePage = 16;

class VmvgaLegacyGbShaderTest : public VmvgaGuestMemoryTest
{
  protected:
    void SetUp() override
    {
        VmvgaGuestMemoryTest::SetUp();
        RecordingRenderer::install();
        g_setenv("OMBRIX_3D_HEADLESS", "1", true);
        start();
        ASSERT_TRUE(s->svga3d_capable);
        table(SVGA_OTABLE_MOB, kMobTablePage);
        table(SVGA_OTABLE_SHADER, kShaderTablePage);
        run({SVGA_3D_CMD_DEFINE_GB_MOB64, 20, 5, SVGA3D_MOBFMT_RANGE, (uint32_t)kCodePage, 0,
             4096});
        const uint32_t code[] = {0xDEAD0000, 0xFFFE0300, 0x0000FFFF};
        memcpy(ram() + kCodePage * kPage, code, sizeof(code));
        run({SVGA_3D_CMD_CONTEXT_DEFINE, 4, 1});
        run({SVGA_3D_CMD_CONTEXT_DEFINE, 4, 2});
    }
    void table(uint32_t type, uint64_t page)
    {
        run({SVGA_3D_CMD_SET_OTABLE_BASE64, 24, type, (uint32_t)page, 0, 4096, 0,
             SVGA3D_MOBFMT_RANGE});
    }
    SVGAOTableShaderEntry entry(uint32_t shid)
    {
        SVGAOTableShaderEntry e;
        memcpy(&e, ram() + kShaderTablePage * kPage + 16 * shid, sizeof(e));
        return e;
    }
    VMSVGA3DContext *ctx(uint32_t cid) { return vmsvga3d_legacy_context(s, cid); }
};

TEST_F(VmvgaLegacyGbShaderTest, FirstBindCopiesFromTheEntryAndMobDestroyFreesEveryCopy)
{
    run({SVGA_3D_CMD_DEFINE_GB_SHADER, 12, 12, 1, 8});
    SVGAOTableShaderEntry e = entry(12);
    EXPECT_EQ(e.type, 1u);
    EXPECT_EQ(e.sizeInBytes, 8u);
    EXPECT_EQ(e.mobid, SVGA3D_INVALID_ID);
    // Without a MOB the binding is recorded and nothing is copied.
    run({SVGA_3D_CMD_SET_SHADER, 12, 1, 1, 12});
    EXPECT_EQ(ctx(1)->bound_shader[0], 12u);
    EXPECT_EQ(ctx(1)->shader[0][12], nullptr);
    // A bind past the MOB's end is ignored; one inside it is kept.
    run({SVGA_3D_CMD_BIND_GB_SHADER, 12, 12, 5, 4092});
    EXPECT_EQ(entry(12).mobid, SVGA3D_INVALID_ID);
    run({SVGA_3D_CMD_BIND_GB_SHADER, 12, 12, 5, 4});
    EXPECT_EQ(entry(12).mobid, 5u);
    EXPECT_EQ(entry(12).offsetInBytes, 4u);

    run({SVGA_3D_CMD_SET_SHADER, 12, 1, 1, 0xFFFFFFFF});
    run({SVGA_3D_CMD_SET_SHADER, 12, 1, 1, 12});
    run({SVGA_3D_CMD_SET_SHADER, 12, 2, 1, 12});
    for (uint32_t cid : {1u, 2u}) {
        SCOPED_TRACE(cid);
        VMSVGA3DShader *sh = ctx(cid)->shader[0][12];
        ASSERT_NE(sh, nullptr);
        EXPECT_EQ(sh->bytecode_size, 8u);
        EXPECT_EQ(sh->bytecode[0], 0xFFFE0300u);
        EXPECT_EQ(sh->bytecode[1], 0x0000FFFFu);
    }
    EXPECT_EQ(s->svga3d->shader_bytes, 16u);
    // A pixel-shader binding of a vertex entry records the binding only.
    run({SVGA_3D_CMD_SET_SHADER, 12, 1, 2, 12});
    EXPECT_EQ(ctx(1)->bound_shader[1], 12u);
    EXPECT_EQ(ctx(1)->shader[1][12], nullptr);

    // Destroy clears the entry and every context's copy; bindings stay.
    ctx(2)->legacy_shader_dirty = 0;
    run({SVGA_3D_CMD_DESTROY_GB_SHADER, 4, 12});
    e = entry(12);
    EXPECT_EQ(e.sizeInBytes, 0u);
    EXPECT_EQ(e.mobid, SVGA3D_INVALID_ID);
    EXPECT_EQ(ctx(1)->shader[0][12], nullptr);
    EXPECT_EQ(ctx(2)->shader[0][12], nullptr);
    EXPECT_EQ(ctx(2)->bound_shader[0], 12u);
    EXPECT_EQ(ctx(2)->legacy_shader_dirty, 1u);
    EXPECT_EQ(s->svga3d->shader_bytes, 0u);
}

TEST_F(VmvgaLegacyGbShaderTest, DefinitionsOutsideTheLimitsAreIgnored)
{
    run({SVGA_3D_CMD_DEFINE_GB_SHADER, 12, 3, 1, 6});        // not whole words
    run({SVGA_3D_CMD_DEFINE_GB_SHADER, 12, 4, 1, 0x800004}); // past the budget
    run({SVGA_3D_CMD_DEFINE_GB_SHADER, 12, 5000, 1, 8});     // no such slot
    EXPECT_EQ(entry(3).sizeInBytes, 0u);
    EXPECT_EQ(entry(4).sizeInBytes, 0u);
    // An entry whose MOB range was fine but whose size is not is never
    // copied: the context keeps no shader.
    run({SVGA_3D_CMD_SET_SHADER, 12, 1, 1, 3});
    EXPECT_EQ(ctx(1)->shader[0][3], nullptr);
}
} // namespace
