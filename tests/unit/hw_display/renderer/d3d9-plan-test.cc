// The legacy translation plans: the format and render-state maps, the
// state conversions (fog, culling, alpha reference with hostile floats,
// samplers, depth range) and the resource plans of guest surfaces.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "hw/display/include/svga3d_protocol_ids.h"
#include "hw/display/svga3d/svga3d.h"
#include "hw/display/vmware_vga_d3d9_plan.h"
#include "hw/display/svga3d/legacy/legacy.h"
#include "hw/display/vmware_vga_dxvk.h"

namespace
{

// Copying the bytes with memcpy keeps NaN payloads, infinities and the sign bit exactly as they
// are and stays clear of aliasing rules; a numeric cast would not. So bits(1.0f) is 0x3F800000,
// the form in which float-valued states travel through the uint32_t value argument.
uint32_t bits(float f)
{
    uint32_t b;
    memcpy(&b, &f, sizeof(b));
    return b;
}

// The first character lands in the lowest byte, so "YV12" becomes 0x32315659. The casts to uint8_t
// stop a character above 0x7F from sign-extending into the higher bytes. Four characters must be
// readable; the terminator is not used.
constexpr uint32_t fourcc(const char s[5])
{
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

// The ops of a render state as "state=value" texts, or the result kind.
std::string render(uint32_t state, uint32_t value)
{
    VMSVGA3DD3D9RenderStatePlan plan;
    // A plan full of 0xAB makes a field the translator forgot to write show up as an odd number in
    // the text, instead of passing by chance on a zeroed stack.
    memset(&plan, 0xAB, sizeof(plan));
    VMSVGA3DD3D9TranslateResult r = vmsvga3d_d3d9_render_state(state, value, &plan);
    if (r == VMSVGA3D_D3D9_TRANSLATE_INVALID) {
        return "invalid";
    }
    if (r == VMSVGA3D_D3D9_TRANSLATE_IGNORE) {
        // An ignored state must still set count to zero, because the fill above left it nonzero.
        // The "ignore with ops" text gives that failure a name of its own, and the coverage test
        // below looks for it.
        return plan.count == 0 ? "ignore" : "ignore with ops";
    }
    std::string out;
    // The ops are joined in plan order, so an expected text such as "48=1 140=0 35=3" pins the
    // order as well as the values.
    for (uint32_t i = 0; i < plan.count; i++) {
        out += (i ? " " : "") + std::to_string(plan.ops[i].state) + "=" +
               std::to_string(plan.ops[i].value);
    }
    return out;
}

// Gives "action stage state=value", for example "sampler 257 6=2". The plan is read only after an
// EMIT result, so it needs no fill for the refused and ignored cases.
std::string texture(uint32_t stage, uint32_t name, uint32_t value)
{
    VMSVGA3DD3D9TextureStatePlan plan;
    VMSVGA3DD3D9TranslateResult r = vmsvga3d_d3d9_texture_state(stage, name, value, &plan);
    if (r != VMSVGA3D_D3D9_TRANSLATE_EMIT) {
        return r == VMSVGA3D_D3D9_TRANSLATE_IGNORE ? "ignore" : "invalid";
    }
    // Indexed directly by plan.action, so the names must stay in the numeric order of the action
    // enumeration. A new action needs its entry here too.
    static const char *const actions[] = {"none", "bind", "stage", "sampler"};
    return std::string(actions[plan.action]) + " " + std::to_string(plan.stage) + " " +
           std::to_string(plan.state) + "=" + std::to_string(plan.value);
}

// The suffixes appear only when their flags are set, so an expected text without them also asserts
// that the flags are clear: "depth 0" means neither an unbind nor a restore was planned.
std::string target(uint32_t type, uint32_t sid)
{
    VMSVGA3DD3D9RenderTargetPlan plan;
    VMSVGA3DD3D9TranslateResult r = vmsvga3d_d3d9_render_target(type, sid, &plan);
    if (r != VMSVGA3D_D3D9_TRANSLATE_EMIT) {
        return r == VMSVGA3D_D3D9_TRANSLATE_IGNORE ? "ignore" : "invalid";
    }
    return std::string(plan.action == VMSVGA3D_D3D9_RT_ACTION_COLOR ? "color " : "depth ") +
           std::to_string(plan.color_index) + (plan.unbind ? " unbind" : "") +
           (plan.restore_viewport_zrange_scissor ? " restore" : "");
}

std::string zrange(float min, float max)
{
    // The starting depth values of 9 lie outside 0..1, so a bound left unwritten is visible. The
    // distinct 1,2,3,4 show whether the call disturbs the rectangle.
    VMSVGA3DD3D9Viewport vp = {1, 2, 3, 4, 9.0f, 9.0f};
    vmsvga3d_d3d9_apply_z_range(&vp, bits(min), bits(max));
    char buf[64];
    snprintf(buf, sizeof(buf), "%u,%u,%u,%u %g..%g", vp.x, vp.y, vp.width, vp.height, vp.min_z,
             vp.max_z);
    return buf;
}

TEST(VmvgaD3D9Plan, TranslationTable)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Each row holds a callable that runs in the loop below, not while the table is built. Rows
    // using nan or inf capture them by copy. Packed values are spelled out by field: 3 | 2 << 16 |
    // 2u << 24 is 0x02020003. For the alpha reference, 0.5 * 255 = 127.5 is cut to 127. Stages 16,
    // 17 and 20 become 256, 257 and 260, while 21 is past the end and ignored.
    struct Case {
        const char *what;
        std::function<std::string()> got;
        const char *want;
    } cases[] = {
        // Fog: function 3 (linear), type 2 (pixel), base 2 (range-based).
        {"fog linear pixel range", [] { return render(28, 3 | 2 << 16 | 2u << 24); },
         "48=1 140=0 35=3"},
        {"fog linear pixel depth", [] { return render(28, 3 | 2 << 16 | 1u << 24); },
         "48=0 140=0 35=3"},
        {"fog without base", [] { return render(28, 3 | 2 << 16); }, "140=0 35=3"},
        {"fog exp vertex", [] { return render(28, 1 | 1 << 16); }, "140=1 35=0"},
        {"fog per-vertex", [] { return render(28, 4 | 1 << 16); }, "140=0 35=0"},
        {"fog per-vertex as pixel fog", [] { return render(28, 4 | 2 << 16); }, "invalid"},
        {"fog function 5", [] { return render(28, 5 | 1 << 16); }, "invalid"},
        {"fog type 0", [] { return render(28, 3); }, "invalid"},
        {"fog type 3", [] { return render(28, 3 | 3 << 16); }, "invalid"},
        // Alpha reference: a clamped scale, whatever the float.
        {"alpharef 0.5", [] { return render(42, bits(0.5f)); }, "24=127"},
        {"alpharef 1.0", [] { return render(42, bits(1.0f)); }, "24=255"},
        {"alpharef 0", [] { return render(42, bits(0.0f)); }, "24=0"},
        {"alpharef NaN", [=] { return render(42, bits(nan)); }, "24=0"},
        {"alpharef negative NaN", [=] { return render(42, bits(nan) | 0x80000000u); }, "24=0"},
        {"alpharef -1", [] { return render(42, bits(-1.0f)); }, "24=0"},
        {"alpharef 1e30", [] { return render(42, bits(1e30f)); }, "24=255"},
        {"alpharef +inf", [=] { return render(42, bits(inf)); }, "24=255"},
        {"alpharef -inf", [=] { return render(42, bits(-inf)); }, "24=0"},
        {"alpharef 2.0", [] { return render(42, bits(2.0f)); }, "24=255"},
        {"alpharef 1/255", [] { return render(42, bits(1.0f / 255.0f)); }, "24=1"},
        // Culling: both faces cull clockwise.
        {"cull none", [] { return render(35, 1); }, "22=1"},
        {"cull front", [] { return render(35, 2); }, "22=2"},
        {"cull back", [] { return render(35, 3); }, "22=3"},
        {"cull front and back", [] { return render(35, 4); }, "22=2"},
        {"cull 0", [] { return render(35, 0); }, "invalid"},
        {"cull 5", [] { return render(35, 5); }, "invalid"},
        // Blend factors and their fallbacks.
        {"srcblend 12", [] { return render(32, 12); }, "19=14"},
        {"srcblend 13", [] { return render(32, 13); }, "19=15"},
        {"srcblend 0", [] { return render(32, 0); }, "19=2"},
        {"srcblend 14", [] { return render(32, 14); }, "19=2"},
        {"dstblend 0", [] { return render(33, 0); }, "20=1"},
        {"dstblend 11", [] { return render(33, 11); }, "20=11"},
        {"srcblendalpha huge", [] { return render(94, 0xFFFFFFFFu); }, "207=2"},
        {"dstblendalpha 0", [] { return render(95, 0); }, "208=1"},
        // Fill mode: the low half only.
        {"fill solid, face in high half", [] { return render(29, 3 | 4 << 16); }, "8=3"},
        {"fill 0", [] { return render(29, 0); }, "invalid"},
        {"fill 4", [] { return render(29, 4); }, "invalid"},
        // Direct rows and the wrap ranges pass the value unchanged.
        {"zenable", [] { return render(1, 0xDEADBEEF); }, "7=3735928559"},
        {"blend equation alpha", [] { return render(96, 3); }, "209=3"},
        {"wrap0", [] { return render(69, 5); }, "128=5"},
        {"wrap7", [] { return render(76, 5); }, "135=5"},
        {"wrap8", [] { return render(77, 5); }, "198=5"},
        {"wrap15", [] { return render(84, 5); }, "205=5"},
        {"linewidth", [] { return render(98, 7); }, "ignore"},
        {"invalid state", [] { return render(0, 1); }, "ignore"},
        {"state 99", [] { return render(99, 1); }, "invalid"},
        {"state 0xFFFFFFFF", [] { return render(0xFFFFFFFFu, 1); }, "invalid"},
        // Texture states: stage limits and sampler indices.
        {"colorop stage 7", [] { return texture(7, 2, 4); }, "stage 7 1=4"},
        {"colorop stage 8", [] { return texture(8, 2, 4); }, "ignore"},
        {"minfilter stage 17", [] { return texture(17, 12, 2); }, "sampler 257 6=2"},
        {"minfilter stage 16", [] { return texture(16, 12, 9); }, "sampler 256 6=1"},
        {"minfilter stage 15", [] { return texture(15, 12, 6); }, "sampler 15 6=6"},
        {"bind stage 20", [] { return texture(20, 1, 7); }, "bind 260 0=7"},
        {"bind stage 21", [] { return texture(21, 1, 7); }, "ignore"},
        {"addressu 0", [] { return texture(0, 8, 0); }, "sampler 0 1=1"},
        {"addressu 7", [] { return texture(0, 8, 7); }, "sampler 0 1=1"},
        {"addressv clamp to edge", [] { return texture(0, 9, 6); }, "sampler 0 2=3"},
        {"mipfilter 4", [] { return texture(0, 10, 4); }, "sampler 0 7=2"},
        {"colorarg1 texture complement", [] { return texture(0, 3, 4 | 0x20); }, "stage 0 2=18"},
        {"alphaarg2 alpha replicate", [] { return texture(0, 7, 3 | 0x10); }, "stage 0 6=32"},
        {"colorarg0 low 0", [] { return texture(0, 28, 0); }, "stage 0 26=0"},
        {"colorop 26", [] { return texture(0, 2, 26); }, "stage 0 1=26"},
        {"colorop 27", [] { return texture(0, 2, 27); }, "stage 0 1=1"},
        {"transform count 3 projected", [] { return texture(1, 15, 0x8000 | 0x4 | 0x1); },
         "stage 1 24=259"},
        {"gamma 1.0", [] { return texture(0, 25, bits(1.0f)); }, "sampler 0 11=0"},
        {"gamma 2.2", [] { return texture(0, 25, bits(2.2f)); }, "sampler 0 11=1"},
        {"gamma NaN", [=] { return texture(0, 25, bits(nan)); }, "sampler 0 11=1"},
        {"texcoordgen", [] { return texture(0, 16, 1); }, "ignore"},
        {"color key", [] { return texture(0, 32, 1); }, "ignore"},
        {"name 0", [] { return texture(0, 0, 1); }, "invalid"},
        {"name 33", [] { return texture(0, 33, 1); }, "invalid"},
        // Render targets.
        {"stencil unbound", [] { return target(1, 0xFFFFFFFFu); }, "ignore"},
        {"stencil bound", [] { return target(1, 4); }, "depth 0"},
        {"depth unbound", [] { return target(0, 0xFFFFFFFFu); }, "depth 0 unbind"},
        {"color7", [] { return target(9, 4); }, "color 7 restore"},
        {"color0 unbound", [] { return target(2, 0xFFFFFFFFu); }, "color 0 unbind"},
        {"target 10", [] { return target(10, 4); }, "invalid"},
        // Depth range, viewport untouched.
        {"z range -0.5..2.0", [] { return zrange(-0.5f, 2.0f); }, "1,2,3,4 0..1"},
        {"z range 0.25..0.75", [] { return zrange(0.25f, 0.75f); }, "1,2,3,4 0.25..0.75"},
    };
    // EXPECT lets the loop go on after a mismatch, so one run reports all the failing rows, each
    // by its label. The comparison is between a std::string and a C string, so it is by content.
    for (const auto &c : cases) {
        EXPECT_EQ(c.got(), c.want) << c.what;
    }
}

TEST(VmvgaD3D9Plan, MapsHaveTheirRowsAndCoverEveryState)
{
    int rows = 0;
    for (uint32_t f = 0; f < VMSVGA3D_D3D9_FORMAT_MAP_SIZE; f++) {
        // The comparison yields 0 or 1, so the sum counts the formats that have a translation.
        // Zero is the map's answer for "no legacy format", and adding or dropping a row means
        // changing the total below.
        rows += vmsvga3d_d3d9_surface_format(f) != 0;
    }
    EXPECT_EQ(rows, 51);
    EXPECT_EQ(vmsvga3d_d3d9_surface_format(SVGA3D_R8G8B8A8_UNORM), 32u);
    EXPECT_EQ(vmsvga3d_d3d9_surface_format(SVGA3D_R16G16_UNORM), 34u);
    EXPECT_EQ(vmsvga3d_d3d9_surface_format(SVGA3D_Z_D24S8_INT), 75u);
    // Formats without a numbered Direct3D value are carried as their character code, so the map's
    // values are not all small numbers.
    EXPECT_EQ(vmsvga3d_d3d9_surface_format(SVGA3D_YV12), fourcc("YV12"));
    EXPECT_EQ(vmsvga3d_d3d9_surface_format(SVGA3D_R8G8B8A8_UNORM_SRGB), 0u);
    EXPECT_EQ(vmsvga3d_d3d9_surface_format(SVGA3D_BUFFER), 0u);
    EXPECT_EQ(vmsvga3d_d3d9_surface_format(SVGA3D_FORMAT_DEAD1), 0u);
    EXPECT_EQ(vmsvga3d_d3d9_surface_format(154), 0u);
    // The lookup has to check its index before touching the map: an index this large must come
    // back as 0, like a format without a row.
    EXPECT_EQ(vmsvga3d_d3d9_surface_format(0xFFFFFFFFu), 0u);

    // 66 direct rows, each state once, none of them a converted or ignored
    // state.
    std::set<uint32_t> direct;
    // insert() reports false in .second when the state is already in the set, so a duplicate row
    // fails here with its state number. The size check afterwards then counts distinct states.
    for (const auto &r : vmsvga3d_d3d9_render_map) {
        EXPECT_TRUE(direct.insert(r.state).second) << r.state;
    }
    EXPECT_EQ(direct.size(), 66u);
    // Every state below 99 has an answer other than "invalid" for a value
    // it accepts.
    for (uint32_t state = 0; state <= 98; state++) {
        // State 28 is a packed word whose type field sits in bits 16 and up. A plain 1 would leave
        // that type at 0, which the table above expects to be invalid, so the value sets type 1
        // with function 0.
        uint32_t value = state == 28 ? 1u << 16 : 1;
        EXPECT_NE(render(state, value), "invalid") << state;
        EXPECT_NE(render(state, value), "ignore with ops") << state;
    }
    // Null plans are refused.
    EXPECT_EQ(vmsvga3d_d3d9_render_state(1, 1, nullptr), VMSVGA3D_D3D9_TRANSLATE_INVALID);
    EXPECT_EQ(vmsvga3d_d3d9_texture_state(0, 2, 1, nullptr), VMSVGA3D_D3D9_TRANSLATE_INVALID);
    EXPECT_EQ(vmsvga3d_d3d9_render_target(0, 1, nullptr), VMSVGA3D_D3D9_TRANSLATE_INVALID);
}

// Baseline for the plan tests: a 64x32 image with three mip levels and four quality levels. Fields
// not set here, such as surface_bytes, index_width and autogen_filter, start at zero, and a test
// overrides just what its case is about. Width and height differ so that a swap, or the squaring
// of a cube face, can be seen.
VMSVGA3DD3D9SurfaceInfo surface(uint32_t format, uint32_t samples, uint32_t flags = 0)
{
    VMSVGA3DD3D9SurfaceInfo s = {};
    s.surface_flags = flags;
    s.format = format;
    s.width = 64;
    s.height = 32;
    s.depth = 1;
    s.mip_levels = 3;
    s.multisample_count = samples;
    s.multisample_quality_levels = 4;
    return s;
}

// Flattens a description into one line so that a single comparison covers nearly the whole of it.
// The buffer length is not part of the text, which is why the buffer cases read that field
// directly.
std::string desc(const VMSVGA3DD3D9CreateDesc &d)
{
    char buf[200];
    snprintf(buf, sizeof(buf),
             "type=%u %ux%ux%u levels=%u usage=0x%x format=%u pool=%u ms=%u/%u%s%s",
             d.resource_type, d.width, d.height, d.depth, d.levels, d.usage, d.format, d.pool,
             d.multisample_type, d.multisample_quality, d.lockable ? " lockable" : "",
             d.shared_handle ? " shared" : "");
    // A description marked invalid prints as "none" whatever its other fields hold, so leftover
    // values cannot match an expected text.
    return d.valid ? buf : "none";
}

TEST(VmvgaD3D9Plan, ResourcePlans)
{
    // These are positional initialisers and depend on the member order of the caps struct. The two
    // sets differ only in the last member, the one that decides between an INTZ texture and a
    // plain depth surface further down.
    const VMSVGA3DD3D9ResourceCaps intz = {false, false, true, true};
    const VMSVGA3DD3D9ResourceCaps plain = {false, false, true, false};
    // One plan object serves all the calls and is not cleared between them. The later checks for
    // false therefore also prove that the planner resets its flags: has_bounce is true after the
    // first plan and must be false after the second.
    VMSVGA3DD3D9ResourcePlan p;

    // A8R8G8B8 as a colour target with no hint: the format implies a
    // texture, so it is a render-target texture with its CPU twins.
    auto s = surface(SVGA3D_A8R8G8B8, 1);
    // ASSERT, because the fields of the plan are worth reading only after a successful call.
    ASSERT_TRUE(
        vmsvga3d_d3d9_resource_plan(&s, VMSVGA3D_D3D9_RESOURCE_USE_COLOR_TARGET, &plain, &p));
    // The guest passed no flags. Normalising adds 0x20 from the format, and the use as a colour
    // target then adds 0x40, giving 0x60.
    EXPECT_EQ(p.normalized_surface_flags, 0x20u);
    EXPECT_EQ(p.post_surface_flags, 0x60u);
    EXPECT_EQ(p.post_usage, 0x1u);
    EXPECT_EQ(desc(p.primary), "type=3 64x32x1 levels=3 usage=0x1 format=21 pool=0 ms=0/0 shared");
    EXPECT_TRUE(p.has_bounce);
    // The bounce texture lives in pool 2, system memory, and has no shared handle. The fallback
    // below has the same shape and usage but stays in pool 0 and is shared.
    EXPECT_EQ(desc(p.bounce), "type=3 64x32x1 levels=3 usage=0x200 format=21 pool=2 ms=0/0");
    EXPECT_TRUE(p.has_fallback);
    EXPECT_EQ(desc(p.fallback),
              "type=3 64x32x1 levels=3 usage=0x200 format=21 pool=0 ms=0/0 shared");
    EXPECT_FALSE(p.has_emulated);

    // The same with 4 samples: a multisampled surface, quality = levels - 1.
    s = surface(SVGA3D_A8R8G8B8, 4);
    ASSERT_TRUE(
        vmsvga3d_d3d9_resource_plan(&s, VMSVGA3D_D3D9_RESOURCE_USE_COLOR_TARGET, &plain, &p));
    // Direct3D 9 has no multisampled textures, so the resource type drops from 3 (texture) to 1
    // (surface), the three mip levels become one, and the shared handle goes away. The four
    // quality levels give the highest index, 3.
    EXPECT_EQ(desc(p.primary), "type=1 64x32x1 levels=1 usage=0x1 format=21 pool=0 ms=4/3");
    EXPECT_FALSE(p.has_bounce);
    // With zero levels, an unguarded "levels - 1" on an unsigned field would wrap to 0xFFFFFFFF;
    // the quality has to stay at 0.
    s.multisample_quality_levels = 0;
    ASSERT_TRUE(
        vmsvga3d_d3d9_resource_plan(&s, VMSVGA3D_D3D9_RESOURCE_USE_COLOR_TARGET, &plain, &p));
    EXPECT_EQ(p.primary.multisample_quality, 0u);

    // D24S8 depth with INTZ: an INTZ texture, the D24S8 surface beside it.
    s = surface(SVGA3D_Z_D24S8, 1);
    ASSERT_TRUE(
        vmsvga3d_d3d9_resource_plan(&s, VMSVGA3D_D3D9_RESOURCE_USE_DEPTH_TARGET, &intz, &p));
    // The depth texture is planned with one level although the surface asks for three.
    EXPECT_EQ(desc(p.primary), "type=3 64x32x1 levels=1 usage=0x2 format=" +
                                   std::to_string(fourcc("INTZ")) + " pool=0 ms=0/0 shared");
    EXPECT_TRUE(p.stencil_as_texture);
    EXPECT_TRUE(p.has_surface_fallback);
    EXPECT_EQ(desc(p.surface_fallback),
              "type=1 64x32x1 levels=1 usage=0x2 format=75 pool=0 ms=0/0");
    EXPECT_FALSE(p.has_bounce);
    // ... with 2 samples, or without INTZ: the plain depth surface.
    s = surface(SVGA3D_Z_D24S8, 2);
    ASSERT_TRUE(
        vmsvga3d_d3d9_resource_plan(&s, VMSVGA3D_D3D9_RESOURCE_USE_DEPTH_TARGET, &intz, &p));
    EXPECT_EQ(desc(p.primary), "type=1 64x32x1 levels=1 usage=0x2 format=75 pool=0 ms=2/3");
    EXPECT_FALSE(p.has_surface_fallback);
    s = surface(SVGA3D_Z_D24S8, 1);
    ASSERT_TRUE(
        vmsvga3d_d3d9_resource_plan(&s, VMSVGA3D_D3D9_RESOURCE_USE_DEPTH_TARGET, &plain, &p));
    EXPECT_EQ(desc(p.primary), "type=1 64x32x1 levels=1 usage=0x2 format=75 pool=0 ms=0/0");
    EXPECT_FALSE(p.stencil_as_texture);

    // Rejected: 17 samples, multisampled textures and buffers, no format.
    s = surface(SVGA3D_A8R8G8B8, 17);
    EXPECT_FALSE(
        vmsvga3d_d3d9_resource_plan(&s, VMSVGA3D_D3D9_RESOURCE_USE_COLOR_TARGET, &plain, &p));
    // Two samples were accepted for the depth target above. The same count is refused here because
    // of the use, not because of the number.
    s = surface(SVGA3D_A8R8G8B8, 2);
    EXPECT_FALSE(vmsvga3d_d3d9_resource_plan(&s, VMSVGA3D_D3D9_RESOURCE_USE_TEXTURE, &plain, &p));
    EXPECT_FALSE(
        vmsvga3d_d3d9_resource_plan(&s, VMSVGA3D_D3D9_RESOURCE_USE_VERTEX_BUFFER, &plain, &p));
    // This format has a row of zero in the format map, so there is nothing to create a texture
    // with; the map test above checks that zero.
    s = surface(SVGA3D_R8G8B8A8_UNORM_SRGB, 1);
    EXPECT_FALSE(vmsvga3d_d3d9_resource_plan(&s, VMSVGA3D_D3D9_RESOURCE_USE_TEXTURE, &plain, &p));
    s = surface(500, 1);
    EXPECT_FALSE(vmsvga3d_d3d9_resource_plan(&s, VMSVGA3D_D3D9_RESOURCE_USE_TEXTURE, &plain, &p));
    EXPECT_FALSE(vmsvga3d_d3d9_resource_plan(&s, VMSVGA3DD3D9ResourceUse(5), &plain, &p));
    EXPECT_FALSE(
        vmsvga3d_d3d9_resource_plan(nullptr, VMSVGA3D_D3D9_RESOURCE_USE_TEXTURE, &plain, &p));

    // Compressed textures are never render targets; X8R8G8B8 ones are.
    s = surface(SVGA3D_DXT1, 1);
    ASSERT_TRUE(vmsvga3d_d3d9_resource_plan(&s, VMSVGA3D_D3D9_RESOURCE_USE_TEXTURE, &plain, &p));
    // Bit 0x1 is the render-target usage seen in the first plan.
    EXPECT_EQ(p.primary.usage & 0x1, 0u);
    s = surface(SVGA3D_X8R8G8B8, 1, 0x4 | 0x400);
    s.autogen_filter = 2;
    ASSERT_TRUE(vmsvga3d_d3d9_resource_plan(&s, VMSVGA3D_D3D9_RESOURCE_USE_TEXTURE, &plain, &p));
    // 0x601 is 0x1 (render target) | 0x200 (dynamic) | 0x400 (automatic mipmaps). The
    // render-target bit comes from the format, as the requested use is only a texture; the
    // A8R8G8B8 cube and volume plans below end up with usage 0x0.
    EXPECT_EQ(p.primary.usage, 0x601u);
    EXPECT_TRUE(p.set_autogen_filter);
    EXPECT_EQ(p.autogen_filter, 2u);

    // YUY2 on a device without it: an A8R8G8B8 texture, converted.
    s = surface(SVGA3D_YUY2, 1);
    ASSERT_TRUE(vmsvga3d_d3d9_resource_plan(&s, VMSVGA3D_D3D9_RESOURCE_USE_TEXTURE, &plain, &p));
    // The plan keeps both formats: the one the guest's data is in and the one the device gets.
    // They differ here, which is what calls for the conversion and the extra emulated resource.
    EXPECT_EQ(p.requested_format, fourcc("YUY2"));
    EXPECT_EQ(p.actual_format, 21u);
    EXPECT_TRUE(p.needs_format_conversion);
    EXPECT_TRUE(p.has_emulated);
    EXPECT_FALSE(p.emulated.shared_handle);

    // Cube and volume textures.
    s = surface(SVGA3D_A8R8G8B8, 1, 0x1);
    ASSERT_TRUE(vmsvga3d_d3d9_resource_plan(&s, VMSVGA3D_D3D9_RESOURCE_USE_TEXTURE, &plain, &p));
    // Cube faces are square and Direct3D takes a single edge length, so the 64x32 input comes out
    // as 64x64.
    EXPECT_EQ(desc(p.primary), "type=5 64x64x1 levels=3 usage=0x0 format=21 pool=0 ms=0/0 shared");
    s = surface(SVGA3D_A8R8G8B8, 1);
    // A depth above 1 is enough to select a volume texture (type 4); no flag is involved.
    s.depth = 4;
    ASSERT_TRUE(vmsvga3d_d3d9_resource_plan(&s, VMSVGA3D_D3D9_RESOURCE_USE_TEXTURE, &plain, &p));
    EXPECT_EQ(desc(p.primary), "type=4 64x32x4 levels=3 usage=0x0 format=21 pool=0 ms=0/0 shared");

    // Buffers: any format, the index width picks the index format.
    s = surface(SVGA3D_BUFFER, 0);
    s.surface_bytes = 4096;
    s.index_width = 2;
    ASSERT_TRUE(
        vmsvga3d_d3d9_resource_plan(&s, VMSVGA3D_D3D9_RESOURCE_USE_INDEX_BUFFER, &plain, &p));
    EXPECT_EQ(p.primary.resource_type, 7u);
    // 101 and 102 are the Direct3D 16-bit and 32-bit index formats, picked by an index width of 2
    // or 4 bytes.
    EXPECT_EQ(p.primary.format, 101u);
    EXPECT_EQ(p.primary.length, 4096u);
    // 0x208 is dynamic (0x200) together with write-only (0x8).
    EXPECT_EQ(p.primary.usage, 0x208u);
    EXPECT_EQ(p.post_surface_flags, 0x8u);
    s.index_width = 4;
    ASSERT_TRUE(
        vmsvga3d_d3d9_resource_plan(&s, VMSVGA3D_D3D9_RESOURCE_USE_INDEX_BUFFER, &plain, &p));
    EXPECT_EQ(p.primary.format, 102u);
    ASSERT_TRUE(
        vmsvga3d_d3d9_resource_plan(&s, VMSVGA3D_D3D9_RESOURCE_USE_VERTEX_BUFFER, &plain, &p));
    EXPECT_EQ(p.primary.resource_type, 6u);
    EXPECT_EQ(p.primary.format, 0u);
    // The result is 0x10 and not 0x18: the index-buffer flag from the earlier plans did not stick
    // to the surface description, which is reused here. The index width of 4 is still set as well
    // and has no effect on a vertex buffer, whose format is 0.
    EXPECT_EQ(p.post_surface_flags, 0x10u);
}

TEST(VmvgaD3D9Plan, SurfaceLevelIndexStaysInTheImageArray)
{
    VMSVGA3DSurfaceImage images[6] = {};
    // This local hides the surface() helper for the rest of the test, so the fields are filled in
    // by hand.
    VMSVGA3DSurface surface;
    // Images are laid out face by face: index = face * levels + mip. Two elements of three levels
    // fill the six images exactly, and face 1, mip 2 gives 1 * 3 + 2 = 5, the last one.
    surface.face[0].numMipLevels = 3;
    surface.array_elements = 2;
    surface.mip_count = 6;
    surface.mips = images;
    VMSVGA3DSurfaceImage *image = nullptr;
    // Starts at a value no valid lookup here can return, so a success that forgets to write the
    // level is noticed.
    uint32_t level = 99;
    SVGA3dSurfaceImageId id = {1, 1, 2};
    ASSERT_TRUE(vmsvga3d_dxvk_surface_level_index(&surface, &id, &image, &level));
    EXPECT_EQ(image, &images[5]);
    EXPECT_EQ(level, 5u);
    // Face 2 would give index 6, one past the array. Mip 3 of face 0 would give 3, which is inside
    // the array but belongs to face 1, so the mip needs its own limit besides the final index
    // check. The all-ones pair would overflow the 32-bit multiplication.
    for (SVGA3dSurfaceImageId bad : {SVGA3dSurfaceImageId{1, 2, 0}, SVGA3dSurfaceImageId{1, 0, 3},
                                     SVGA3dSurfaceImageId{1, 0xFFFFFFFFu, 0xFFFFFFFFu}}) {
        EXPECT_FALSE(vmsvga3d_dxvk_surface_level_index(&surface, &bad, &image, &level));
    }
    // An image count smaller than the faces claim: the lookup itself stops.
    surface.mip_count = 5;
    EXPECT_FALSE(vmsvga3d_dxvk_surface_level_index(&surface, &id, &image, &level));
    surface.mips = nullptr;
    EXPECT_FALSE(vmsvga3d_dxvk_surface_level_index(&surface, &id, &image, &level));
    EXPECT_FALSE(vmsvga3d_dxvk_surface_level_index(nullptr, &id, &image, &level));
}

TEST(VmvgaD3D9Plan, SmallMaps)
{
    uint32_t t = 0;
    // The guest numbering is not a plain offset: 1 and 14 map to the world matrices 256 and 259,
    // while 11 maps to the texture matrix 23. The values 0 and 15 lie just outside the accepted
    // range.
    EXPECT_TRUE(vmsvga3d_d3d9_transform_type(1, &t));
    EXPECT_EQ(t, 256u);
    EXPECT_TRUE(vmsvga3d_d3d9_transform_type(14, &t));
    EXPECT_EQ(t, 259u);
    EXPECT_TRUE(vmsvga3d_d3d9_transform_type(11, &t));
    EXPECT_EQ(t, 23u);
    EXPECT_FALSE(vmsvga3d_d3d9_transform_type(0, &t));
    EXPECT_FALSE(vmsvga3d_d3d9_transform_type(15, &t));
    // Point, spot, (second spot refused), directional.
    const uint32_t light_types[6] = {0, 1, 2, 0, 3, 0};
    for (uint32_t type = 0; type < 6; type++) {
        EXPECT_EQ(vmsvga3d_d3d9_light_type(type), light_types[type]) << type;
    }
    // The first argument picks the shader stage (1 vertex, 2 pixel) and the second the constant
    // kind (1 integer, 2 boolean). A 3 in either place is out of range.
    EXPECT_EQ(vmsvga3d_d3d9_shader_const_target(2, 2), VMSVGA3D_D3D9_CONST_TARGET_PS_BOOL);
    EXPECT_EQ(vmsvga3d_d3d9_shader_const_target(1, 1), VMSVGA3D_D3D9_CONST_TARGET_VS_INT);
    EXPECT_EQ(vmsvga3d_d3d9_shader_const_target(1, 3), VMSVGA3D_D3D9_CONST_TARGET_INVALID);
    EXPECT_EQ(vmsvga3d_d3d9_shader_const_target(3, 0), VMSVGA3D_D3D9_CONST_TARGET_INVALID);
    // A single sample means no multisampling and maps to 0, in line with the "ms=0/0" plans above.
    // Counts past 16 give 0 as well, so a caller cannot tell them from a single sample by this
    // value.
    EXPECT_EQ(vmsvga3d_d3d9_multisample_type(1), 0u);
    EXPECT_EQ(vmsvga3d_d3d9_multisample_type(16), 16u);
    EXPECT_EQ(vmsvga3d_d3d9_multisample_type(17), 0u);
    const VMSVGA3DD3D9ResourceCaps none = {};
    // With no capabilities, both formats are replaced by 21. A null caps pointer means something
    // else: no substitution at all, so 32 comes back unchanged.
    EXPECT_EQ(vmsvga3d_d3d9_actual_format(fourcc("NV12"), &none), 21u);
    EXPECT_EQ(vmsvga3d_d3d9_actual_format(32, &none), 21u);
    EXPECT_EQ(vmsvga3d_d3d9_actual_format(32, nullptr), 32u);
}

// Materials, lights and rectangles: every field lands in its place (a
// distinct value per float), the guest's fourth components and world-space
// flag are dropped, and the light types map 1 -> 1, 2 -> 2, 4 -> 3 with
// everything else refused.
TEST(VmvgaD3D9Plan, MaterialLightAndRect)
{
    SVGA3dMaterial m;
    // The loop treats the material as 17 consecutive floats starting at diffuse: four colours of
    // four components plus one single value. Both the guest and the Direct3D struct must keep that
    // layout and the same field order for this test to hold.
    float *mf = &m.diffuse[0];
    for (int i = 0; i < 17; i++) {
        mf[i] = float(i + 1);
    }
    // Faces 0 to 4 are accepted and 5 is the first one refused. The output is refilled for each
    // face, so values from an earlier pass cannot satisfy the check.
    for (uint32_t face = 0; face <= 5; face++) {
        VMSVGA3DD3D9Material d;
        memset(&d, 0xAB, sizeof(d));
        bool ok = vmsvga3d_d3d9_material(face, &m, &d);
        EXPECT_EQ(ok, face <= 4) << face;
        if (ok) {
            const float *df = &d.diffuse[0];
            for (int i = 0; i < 17; i++) {
                EXPECT_EQ(df[i], float(i + 1)) << i;
            }
        }
    }
    VMSVGA3DD3D9Material d;
    EXPECT_FALSE(vmsvga3d_d3d9_material(2, nullptr, &d));
    EXPECT_FALSE(vmsvga3d_d3d9_material(2, &m, nullptr));

    SVGA3dLightData l;
    // Set to a nonzero value so that the flag is really present in the input while the conversion
    // leaves it out.
    l.inWorldSpace = 1;
    float *lf = &l.diffuse[0];
    // 27 floats cover five vectors of four components and seven single values. They run from 100
    // to 126, so a field copied from the wrong place shows a wrong number.
    for (int i = 0; i < 27; i++) {
        lf[i] = float(100 + i);
    }
    struct {
        uint32_t type;
        bool ok;
        uint32_t d3d;
    } types[] = {{0, false, 0}, {1, true, 1}, {2, true, 2}, {3, false, 0},
                 {4, true, 3},  {5, false, 0}, {0xFFFFFFFF, false, 0}};
    for (const auto &t : types) {
        l.type = t.type;
        VMSVGA3DD3D9Light out;
        memset(&out, 0xCD, sizeof(out));
        ASSERT_EQ(vmsvga3d_d3d9_light(&l, &out), t.ok) << t.type;
        // For a refused type only the return value counts; the contents of out are not checked.
        if (!t.ok) {
            continue;
        }
        EXPECT_EQ(out.type, t.d3d);
        for (int c = 0; c < 4; c++) {
            EXPECT_EQ(out.diffuse[c], l.diffuse[c]);
            EXPECT_EQ(out.specular[c], l.specular[c]);
            EXPECT_EQ(out.ambient[c], l.ambient[c]);
        }
        // Position and direction have three components in Direct3D, so the guest's fourth one has
        // no counterpart to compare.
        for (int c = 0; c < 3; c++) {
            EXPECT_EQ(out.position[c], l.position[c]);
            EXPECT_EQ(out.direction[c], l.direction[c]);
        }
        EXPECT_EQ(out.range, l.range);
        EXPECT_EQ(out.falloff, l.falloff);
        EXPECT_EQ(out.attenuation0, l.attenuation0);
        EXPECT_EQ(out.attenuation1, l.attenuation1);
        EXPECT_EQ(out.attenuation2, l.attenuation2);
        EXPECT_EQ(out.theta, l.theta);
        EXPECT_EQ(out.phi, l.phi);
    }
    VMSVGA3DD3D9Light out;
    EXPECT_FALSE(vmsvga3d_d3d9_light(nullptr, &out));

    // Turns x, y, width, height into left, top, right, bottom: {1, 2, 3, 4} gives right 1 + 3 = 4
    // and bottom 2 + 4 = 6. Sums wrap modulo 2^32 and are then read as signed: 0xFFFFFFF0 is -16,
    // and adding 0x20 gives 16. The last row wraps 0x7FFFFFFF + 1 to INT32_MIN, so the addition
    // has to be unsigned, as signed overflow is undefined.
    struct {
        SVGA3dRect in;
        VMSVGA3DD3D9Rect want;
    } rects[] = {
        {{1, 2, 3, 4}, {1, 2, 4, 6}},
        {{0, 0, 0, 0}, {0, 0, 0, 0}},
        {{0xFFFFFFF0u, 5, 0x20, 0xFFFFFFFFu}, {-16, 5, 16, 4}},
        {{0x7FFFFFFFu, 0, 1, 0}, {0x7FFFFFFF, 0, INT32_MIN, 0}},
    };
    for (const auto &r : rects) {
        // The 9s occur in none of the expected rectangles, so an edge that is not written fails
        // the comparison.
        VMSVGA3DD3D9Rect got = {9, 9, 9, 9};
        vmsvga3d_d3d9_rect(&r.in, &got);
        EXPECT_EQ(got.left, r.want.left);
        EXPECT_EQ(got.top, r.want.top);
        EXPECT_EQ(got.right, r.want.right);
        EXPECT_EQ(got.bottom, r.want.bottom);
    }
}

} // namespace
