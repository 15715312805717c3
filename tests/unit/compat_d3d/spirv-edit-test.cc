// The edits of the shader compiler's SPIR-V that Direct3D 9 point lists
// need: the results pass the SPIR-V validator, and every module the edits
// do not take is left as it was (the draws on lavapipe check what the
// edited programs draw).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compat/d3d/shaders.h"
#include "compat/d3d/spirv-edit.h"
#include "dxbc-fixtures.h"

namespace
{

using zuvo_d3d::ShaderStage;
using zuvo_d3d::spirv_point_coordinates;
using zuvo_d3d::spirv_point_size_from_output;

// The compiled passthrough vertex program (COLOR at location 1) and the
// textured pixel program (TEXCOORD at location 1).
struct SpirvEditTest : testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(dxbc_fixture_spirv("vs_passthrough", ShaderStage::vertex, &vs));
        ASSERT_TRUE(dxbc_fixture_spirv("ps_texture", ShaderStage::pixel, &ps));
    }
    static void expect_valid(const std::vector<uint32_t> &m)
    {
        std::string why;
        EXPECT_TRUE(zuvo_d3d::spirv_valid(m, &why)) << why;
    }
    std::vector<uint32_t> vs, ps;
};

TEST_F(SpirvEditTest, APointSizeComesFromAnOutputOnce)
{
    std::vector<uint32_t> m = vs;
    ASSERT_TRUE(spirv_point_size_from_output(&m, 1, 2, 9));
    EXPECT_NE(m, vs);
    expect_valid(m);
    // Refusals leave the module alone: a point size is written already, no
    // output at the location, a pixel program, words that are no module.
    const std::vector<uint32_t> edited = m;
    EXPECT_FALSE(spirv_point_size_from_output(&m, 1, 2, 9));
    EXPECT_EQ(m, edited);
    m = vs;
    EXPECT_FALSE(spirv_point_size_from_output(&m, 5, 2, 9));
    EXPECT_EQ(m, vs);
    m = ps;
    EXPECT_FALSE(spirv_point_size_from_output(&m, 0, 2, 9));
    EXPECT_EQ(m, ps);
    std::vector<uint32_t> junk = {0x07230203, 0x10000, 0, 20, 0, 0x00050000};
    const std::vector<uint32_t> junk_before = junk;
    EXPECT_FALSE(spirv_point_size_from_output(&junk, 0, 1, 1));
    EXPECT_EQ(junk, junk_before);
}

TEST_F(SpirvEditTest, SpriteCoordinatesReplaceTheInputsNamedOnce)
{
    std::vector<uint32_t> m = ps;
    ASSERT_TRUE(spirv_point_coordinates(&m, 1u << 1));
    EXPECT_NE(m, ps);
    expect_valid(m);
    const std::vector<uint32_t> edited = m;
    EXPECT_FALSE(spirv_point_coordinates(&m, 1u << 1)) << "the coordinates are read already";
    EXPECT_EQ(m, edited);
    // Inputs the program does not read: nothing to replace.
    m = ps;
    EXPECT_TRUE(spirv_point_coordinates(&m, 1u << 7));
    EXPECT_EQ(m, ps);
    // A vertex program has no pixel entry.
    m = vs;
    EXPECT_FALSE(spirv_point_coordinates(&m, 1u << 1));
    EXPECT_EQ(m, vs);
}

} // namespace
