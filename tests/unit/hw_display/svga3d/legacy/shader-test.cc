// Legacy shaders and shader constants: the byte-code budget, the slots and
// bindings, the constant registers with their dirty bits, and the inline
// constants' refusals.
#include "fixture.h"

namespace
{
class VmvgaLegacyShaderTest : public VmvgaLegacyTest
{
  protected:
    void SetUp() override
    {
        VmvgaLegacyTest::SetUp();
        send(SVGA_3D_CMD_CONTEXT_DEFINE, {1});
        send(SVGA_3D_CMD_CONTEXT_DEFINE, {2});
        c = vmsvga3d_legacy_context(a.s.get(), 1);
    }
    size_t bytes() const { return a.s->svga3d->shader_bytes; }
    bool define_shader(uint32_t cid, uint32_t shid, uint32_t type, uint32_t size)
    {
        std::vector<uint8_t> code(size, 0xAB);
        return vmsvga3d_state_shader_define(a.s.get(), cid, shid, type, size, code.data());
    }
    VMSVGA3DContext *c = nullptr;
};

TEST_F(VmvgaLegacyShaderTest, DefineKeepsTheGuestBytesWithinTheBudget)
{
    send(SVGA_3D_CMD_SHADER_DEFINE, {1, 4, 2, 0xFFFF0200, 0x0000FFFF});
    ASSERT_NE(c->shader[1][4], nullptr);
    EXPECT_EQ(c->shader[1][4]->bytecode_size, 8u);
    EXPECT_EQ(c->shader[1][4]->bytecode[0], 0xFFFF0200u);
    EXPECT_EQ(bytes(), 8u);
    // 6 bytes (not whole words), none at all, type 3, slot 5000, cid 9.
    send(SVGA_3D_CMD_SHADER_DEFINE, {1, 5, 1, 0xFFFE0300, 0xFFFF}, 18);
    send(SVGA_3D_CMD_SHADER_DEFINE, {1, 5, 1}, 12);
    send(SVGA_3D_CMD_SHADER_DEFINE, {1, 5, 3, 0xFFFE0300});
    send(SVGA_3D_CMD_SHADER_DEFINE, {1, 5000, 1, 0xFFFE0300});
    send(SVGA_3D_CMD_SHADER_DEFINE, {9, 5, 1, 0xFFFE0300});
    EXPECT_EQ(c->shader[0][5], nullptr);
    EXPECT_EQ(bytes(), 8u);

    // 5 MiB, then 4 MiB in another context: refused; 4 MiB in place of
    // the first works (its old bytes are credited first).
    send(SVGA_3D_CMD_SHADER_DESTROY, {1, 4, 2});
    EXPECT_EQ(bytes(), 0u);
    ASSERT_TRUE(define_shader(1, 0, 1, 5 << 20));
    EXPECT_FALSE(define_shader(2, 0, 1, 4 << 20));
    EXPECT_EQ(vmsvga3d_legacy_context(a.s.get(), 2)->shader[0][0], nullptr);
    EXPECT_TRUE(define_shader(1, 0, 1, 4 << 20));
    EXPECT_EQ(bytes(), 4u << 20);
    EXPECT_TRUE(define_shader(2, 0, 1, 4 << 20));
    EXPECT_EQ(bytes(), 8u << 20);
    EXPECT_FALSE(define_shader(2, 1, 2, 4));
    // Destroying a context gives its bytes back.
    send(SVGA_3D_CMD_CONTEXT_DESTROY, {2});
    EXPECT_EQ(bytes(), 4u << 20);
}

TEST_F(VmvgaLegacyShaderTest, BindingsAndTheirDirtyBits)
{
    c->legacy_pipeline_dirty = c->legacy_shader_dirty = 0;
    // A binding may name an empty slot; it is recorded and marked.
    send(SVGA_3D_CMD_SET_SHADER, {1, 2, 12});
    EXPECT_EQ(c->bound_shader[1], 12u);
    EXPECT_EQ(c->legacy_shader_dirty, 2u);
    EXPECT_EQ(c->legacy_pipeline_dirty, VMSVGA3D_LEGACY_DIRTY_SHADERS);
    // Defining the bound slot marks it again; defining another does not.
    c->legacy_pipeline_dirty = c->legacy_shader_dirty = 0;
    send(SVGA_3D_CMD_SHADER_DEFINE, {1, 11, 2, 0xFFFF0200});
    EXPECT_EQ(c->legacy_shader_dirty, 0u);
    send(SVGA_3D_CMD_SHADER_DEFINE, {1, 12, 2, 0xFFFF0200});
    EXPECT_EQ(c->legacy_shader_dirty, 2u);
    // Destroying the bound shader keeps the binding and marks it.
    c->legacy_pipeline_dirty = c->legacy_shader_dirty = 0;
    send(SVGA_3D_CMD_SHADER_DESTROY, {1, 12, 2});
    EXPECT_EQ(c->shader[1][12], nullptr);
    EXPECT_EQ(c->bound_shader[1], 12u);
    EXPECT_EQ(c->legacy_shader_dirty, 2u);
    // Rebinding the same id marks nothing; type 3 is refused.
    c->legacy_pipeline_dirty = c->legacy_shader_dirty = 0;
    send(SVGA_3D_CMD_SET_SHADER, {1, 2, 12});
    send(SVGA_3D_CMD_SET_SHADER, {1, 3, 1});
    EXPECT_EQ(c->legacy_shader_dirty, 0u);
}

TEST_F(VmvgaLegacyShaderTest, ConstantsRecordRunsOfRegisters)
{
    c->legacy_pipeline_dirty = 0;
    // 48 bytes: registers 10 and 11 of the vertex shader's floats.
    send(SVGA_3D_CMD_SET_SHADER_CONST, {1, 10, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_TRUE(c->shader_float[0][10].valid);
    EXPECT_EQ(c->shader_float[0][11].values[3], 8u);
    EXPECT_FALSE(c->shader_float[0][12].valid);
    EXPECT_EQ(c->legacy_shader_float_dirty[0][0], 3ull << 10);
    EXPECT_EQ(c->legacy_pipeline_dirty, VMSVGA3D_LEGACY_DIRTY_SHADERS);
    // Unchanged registers are not marked again.
    c->legacy_shader_float_dirty[0][0] = 0;
    send(SVGA_3D_CMD_SET_SHADER_CONST, {1, 10, 1, 0, 1, 2, 3, 4, 5, 6, 7, 9});
    EXPECT_EQ(c->legacy_shader_float_dirty[0][0], 1ull << 11);
    // Register 255 with two groups runs past the file: refused whole.
    send(SVGA_3D_CMD_SET_SHADER_CONST, {1, 255, 2, 0, 1, 1, 1, 1, 2, 2, 2, 2});
    EXPECT_FALSE(c->shader_float[1][255].valid);
    send(SVGA_3D_CMD_SET_SHADER_CONST, {1, 255, 2, 0, 1, 1, 1, 1});
    EXPECT_TRUE(c->shader_float[1][255].valid);
    EXPECT_EQ(c->legacy_shader_float_dirty[1][3], 1ull << 63);
    // Integer and boolean files hold 16; ctype 3 is refused.
    send(SVGA_3D_CMD_SET_SHADER_CONST, {1, 15, 1, 1, 1, 1, 1, 1});
    EXPECT_TRUE(c->shader_int[0][15].valid);
    send(SVGA_3D_CMD_SET_SHADER_CONST, {1, 16, 1, 2, 1, 1, 1, 1});
    send(SVGA_3D_CMD_SET_SHADER_CONST, {1, 0, 1, 3, 1, 1, 1, 1});
    EXPECT_EQ(c->legacy_shader_bool_dirty[0][0], 0u);
    // Sizes that are not whole groups are ignored.
    send(SVGA_3D_CMD_SET_SHADER_CONST, {1, 20, 1, 0, 1, 1, 1, 1, 1}, 36);
    EXPECT_FALSE(c->shader_float[0][20].valid);
}

TEST_F(VmvgaLegacyShaderTest, InlineConstants)
{
    std::string err = send(SVGA_3D_CMD_SET_GB_SHADERCONSTS_INLINE, {1, 14, 1, 2, 1, 0, 1});
    EXPECT_EQ(err, "VMVGA-GB-SHADER-CONSTS cid=1 reg=14 shader=1 ctype=2 count=3 "
                   "result=IGNORED\n");
    EXPECT_FALSE(c->shader_bool[0][14].valid);
    err = send(SVGA_3D_CMD_SET_GB_SHADERCONSTS_INLINE, {1, 13, 1, 2, 1, 0, 1});
    EXPECT_EQ(err, "");
    const uint32_t want[3][4] = {{1, 0, 0, 0}, {0, 0, 0, 0}, {1, 0, 0, 0}};
    for (int i = 0; i < 3; i++) {
        EXPECT_TRUE(c->shader_bool[0][13 + i].valid);
        EXPECT_EQ(memcmp(c->shader_bool[0][13 + i].values, want[i], 16), 0);
    }
    // Floats in whole groups.
    send(SVGA_3D_CMD_SET_GB_SHADERCONSTS_INLINE, {1, 0, 2, 0, 5, 6, 7, 8});
    EXPECT_EQ(c->shader_float[1][0].values[2], 7u);
    // No values, a float run not in whole groups, 17 booleans, ctype 3.
    const std::vector<std::vector<uint32_t>> refused = {
        {1, 0, 1, 0},
        {1, 0, 1, 0, 1, 2},
        {1, 0, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
        {1, 0, 1, 3, 1, 1, 1, 1},
    };
    for (const auto &p : refused) {
        err = send(SVGA_3D_CMD_SET_GB_SHADERCONSTS_INLINE, p);
        EXPECT_NE(err.find("result=IGNORED"), std::string::npos) << p.size();
    }
    EXPECT_FALSE(c->shader_float[0][0].valid);
}
} // namespace
