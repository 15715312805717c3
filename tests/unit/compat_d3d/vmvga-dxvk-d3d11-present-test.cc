// The renderer's Direct3D 11 present blit on the real layer (lavapipe): its
// constants, the views it keeps per surface, refusals before the device, its
// three shaders through the layer's validator, vkd3d-compiler and
// spirv-val, and its pixels against glBlitFramebuffer on llvmpipe in the same
// run (linear and sRGB-encoded).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "compat/d3d/dxbc-validate.h"
#include "d3d-test-util.h"
#include "vmvga-d3d11-renderer-fixture.h"
#include "gl-reference.h"
#include "hw/display/include/svga3d_types.h"
#include "hw/display/vmware_vga_dxvk.h"
#include "hw/display/vmware_vga_dxvk_d3d11.h"
#include "test-util.h"
#include "util/error.h"

namespace
{

// lavapipe draws simple textured quads through a fast path of its own with
// 8-bit fixed-point filtering that truncates (a steady step below what the
// filter should give); the comparisons with OpenGL are about the blit, not
// that shortcut. The driver reads its setting once per process, so those
// tests run themselves again in a child process with the fast path off.
bool full_precision()
{
    // The match is exact: LP_PERF with other options beside no_linear counts as not set. The child
    // gets exactly this string, so it does not start a child of its own.
    const char *perf = getenv("LP_PERF");
    return perf && strcmp(perf, "no_linear") == 0;
}

// The exit status of this test run again in a child with full precision.
int rerun_with_full_precision()
{
    // Google Test has a current test only while one runs, so this must be called from a test body.
    const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + t->test_suite_name() + "." + t->name();
    // Output buffered so far is written before the child prints, so the two logs stay in order.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        setenv("LP_PERF", "no_linear", 1);
        execl("/proc/self/exe", "/proc/self/exe", filter.c_str(), (char *)nullptr);
        // Reached only when execl fails. _exit skips the exit handlers and stream buffers
        // inherited from the parent, and 127 is what a shell gives for a command it cannot run.
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    // Zero comes only from a normal exit with status 0. A child ended by SIGABRT (6) gives 134, so
    // a crash is told apart from a failed test.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

constexpr uint32_t BGRA8 = DXGI_FORMAT_B8G8R8A8_UNORM;

VMSVGA3DD3D10CreateDesc texture_desc(uint32_t w, uint32_t h, uint32_t bind)
{
    VMSVGA3DD3D10CreateDesc d = {};
    d.valid = true;
    // 3 is Direct3D's number for a two-dimensional texture.
    d.resource_dimension = 3;
    d.width = w;
    d.height = h;
    d.depth = 1;
    d.mip_levels = 1;
    d.array_size = 1;
    d.format = BGRA8;
    d.sample_count = 1;
    d.bind_flags = bind;
    return d;
}

class VmvgaDxvkD3D11PresentTest : public VmvgaD3D11RendererTest
{
  protected:
    VMSVGA3DDxvkSurface *surface(uint32_t sid, uint32_t w, uint32_t h, uint32_t bind,
                                 const std::vector<uint8_t> *bytes = nullptr,
                                 uint32_t format = BGRA8)
    {
        VMSVGA3DDxvkSurface *s = vmsvga3d_dxvk_renderer_surface_create(dxvk, sid);
        EXPECT_NE(s, nullptr);
        // Listed before materialising, so the record is on the fixture's list even when that step
        // fails.
        surfaces.push_back(s);
        VMSVGA3DD3D10CreateDesc d = texture_desc(w, h, bind);
        d.format = format;
        d.initial_subresource_count = bytes ? 1 : 0;
        // Rows are tightly packed, four bytes a texel. Without BYTES this entry goes unused: the
        // count is 0 and a null pointer is passed in its place.
        VMSVGA3DDxvkSubresourceData init = {bytes ? bytes->data() : nullptr, w * 4, w * h * 4};
        EXPECT_TRUE(vmsvga3d_dxvk_d3d11_surface_materialize(dxvk, s, &d, bytes ? &init : nullptr,
                                                            bytes ? 1 : 0));
        return s;
    }
    std::vector<uint8_t> pixels(VMSVGA3DDxvkSurface *s, uint32_t w, uint32_t h)
    {
        std::vector<uint8_t> out(size_t(w) * h * 4);
        // The null box asks for the whole subresource. Row bytes and pitch are equal, so the
        // result has no padding and can be compared byte for byte.
        EXPECT_TRUE(vmsvga3d_dxvk_renderer_d3d11_readback_subresource_box(
            dxvk, s, 0, nullptr, out.data(), w * 4, w * 4, h, w * h * 4, 1));
        return out;
    }
    bool blit(VMSVGA3DDxvkSurface *src, SVGA3dBox sb, SVGA3dSize ss, bool srgb,
              VMSVGA3DDxvkSurface *dst, SVGA3dBox db, SVGA3dSize ds)
    {
        // Both sides are subresource 0 seen as BGRA8. Tests that need another view format or a
        // null box call the renderer directly.
        return vmsvga3d_dxvk_renderer_d3d11_present_blt(dxvk, src, 0, BGRA8, &sb, &ss, srgb, dst, 0,
                                                        BGRA8, &db, &ds);
    }
    // Taking the log empties it, so the count covers the calls since the last take and a second
    // call starts from zero. An empty name counts them all.
    static size_t calls(const std::string &method)
    {
        size_t n = 0;
        for (const auto &c : zuvo_d3d_test::call_log_take()) {
            n += method.empty() || c.method == method;
        }
        return n;
    }

};

TEST(VmvgaDxvkD3D11Blit, Constants)
{
    // The last case by hand: the source scale is 200/800 and 300/600, its offset 100/800 and
    // 150/600. The destination scale is 512/1024 and 384/768. Its offset is the centre of the box
    // in clip space: x 256 of 1024 gives 2 * 0.25 - 1 = -0.5, and y 576 of 768 gives 1 - 2 * 0.75
    // = -0.5, as clip space points up.
    struct Case {
        const char *name;
        SVGA3dBox sb;
        SVGA3dSize ss;
        SVGA3dBox db;
        SVGA3dSize ds;
        VMSVGA3DDxvkD3D11BlitConstants want;
    } cases[] = {
        {"full target",
         {0, 0, 0, 800, 600, 1},
         {800, 600, 1},
         {0, 0, 0, 1024, 768, 1},
         {1024, 768, 1},
         {1, 1, 0, 0, 1, 1, 0, 0}},
        {"top-right quarter",
         {0, 0, 0, 800, 600, 1},
         {800, 600, 1},
         {512, 0, 0, 512, 384, 1},
         {1024, 768, 1},
         {1, 1, 0, 0, 0.5f, 0.5f, 0.5f, 0.5f}},
        {"sub-rectangle of the source",
         {100, 150, 0, 200, 300, 1},
         {800, 600, 1},
         {0, 384, 0, 512, 384, 1},
         {1024, 768, 1},
         {0.25f, 0.5f, 0.125f, 0.25f, 0.5f, 0.5f, -0.5f, -0.5f}},
    };
    for (const Case &c : cases) {
        VMSVGA3DDxvkD3D11BlitConstants k;
        ASSERT_TRUE(vmsvga3d_dxvk_d3d11_blit_constants(&c.sb, &c.ss, &c.db, &c.ds, &k)) << c.name;
        // Compared as bytes: the expected fractions are exact in binary, and a negative zero would
        // count as a difference.
        EXPECT_EQ(memcmp(&k, &c.want, sizeof(k)), 0)
            << c.name << ": " << k.src_scale_x << " " << k.src_scale_y << " " << k.src_offset_x
            << " " << k.src_offset_y << " " << k.dst_scale_x << " " << k.dst_scale_y << " "
            << k.dst_offset_x << " " << k.dst_offset_y;
    }
    SVGA3dBox b = {0, 0, 0, 4, 4, 1};
    SVGA3dSize s = {4, 4, 1}, zero_h = {4, 0, 1};
    VMSVGA3DDxvkD3D11BlitConstants k;
    // A size of zero would be a divisor in the scales, so it is refused on the target and on the
    // source, as is a missing box.
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_blit_constants(&b, &s, &b, &zero_h, &k));
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_blit_constants(&b, &zero_h, &b, &s, &k));
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_blit_constants(nullptr, &s, &b, &s, &k));
}

// Each of the three programs, in its container, passes the layer's own
// check and the peers: vkd3d-compiler to SPIR-V and spirv-val.
TEST(VmvgaDxvkD3D11Blit, ShadersPassTheValidatorAndThePeers)
{
    struct Program {
        const char *name;
        const uint32_t *tokens;
        uint32_t count;
        bool vertex;
    } programs[] = {
        {"vertex", vmsvga3d_dxvk_d3d11_blit_vs_tokens, vmsvga3d_dxvk_d3d11_blit_vs_token_count,
         true},
        {"copy", vmsvga3d_dxvk_d3d11_blit_ps_tokens, vmsvga3d_dxvk_d3d11_blit_ps_token_count,
         false},
        {"srgb", vmsvga3d_dxvk_d3d11_blit_ps_srgb_tokens,
         vmsvga3d_dxvk_d3d11_blit_ps_srgb_token_count, false},
    };
    // The shell's && gives 0 only when both tools are found. With one of them missing, the loop
    // still runs the layer's own check on each program.
    bool peers = system("command -v vkd3d-compiler >/dev/null && command -v spirv-val "
                        ">/dev/null") == 0;
    for (const Program &p : programs) {
        SCOPED_TRACE(p.name);
        // The length token is the stream's own length.
        EXPECT_EQ(p.tokens[1], p.count);
        std::vector<uint8_t> c;
        // The first argument is the program type as the token format numbers it: 1 for vertex, 0
        // for pixel.
        ASSERT_TRUE(vmsvga3d_dxvk_d3d11_blit_shader_dxbc(p.vertex ? 1 : 0, p.tokens, p.count,
                                                         p.vertex, &c));
        zuvo_d3d::DxbcVerdict v = zuvo_d3d::dxbc_validate(
            c.data(), c.size(),
            p.vertex ? zuvo_d3d::ShaderStage::vertex : zuvo_d3d::ShaderStage::pixel, nullptr);
        EXPECT_TRUE(v.ok()) << zuvo_d3d::dxbc_reason_name(v.reason) << " at " << v.offset;
        if (!peers) {
            continue;
        }
        // The program's name is part of the file name, so the three sets of files do not overwrite
        // each other.
        std::string base = zuvo_test_tmpdir() + "/blit-" + p.name;
        // The stream is a temporary: it is destroyed, and the file flushed and closed, at the end
        // of this statement, before the compiler opens it.
        std::ofstream(base + ".dxbc", std::ios::binary)
            .write(reinterpret_cast<const char *>(c.data()), std::streamsize(c.size()));
        EXPECT_EQ(system(("vkd3d-compiler -x dxbc-tpf -b spirv-binary -o " + base + ".spv " + base +
                          ".dxbc >" + base + ".log 2>&1")
                             .c_str()),
                  0);
        // Appends to the log the compiler step began, so one file holds the output of both tools.
        EXPECT_EQ(
            system(("spirv-val --target-env vulkan1.0 " + base + ".spv >>" + base + ".log 2>&1")
                       .c_str()),
            0);
    }
    // Skipped only after the loop, so a machine without the tools still reports a failure of the
    // layer's check.
    if (!peers) {
        GTEST_SKIP() << "vkd3d-compiler or spirv-val not installed";
    }
}

TEST_F(VmvgaDxvkD3D11PresentTest, RefusalsComeBeforeAnyDeviceCall)
{
    VMSVGA3DDxvkSurface *src = surface(1, 8, 8, D3D11_BIND_SHADER_RESOURCE);
    VMSVGA3DDxvkSurface *dst = surface(2, 8, 8, D3D11_BIND_RENDER_TARGET);
    // A record without any Direct3D 11 resource behind it: there is nothing to draw into.
    VMSVGA3DDxvkSurface *bare = vmsvga3d_dxvk_renderer_surface_create(dxvk, 3);
    surfaces.push_back(bare);
    SVGA3dBox b = {0, 0, 0, 8, 8, 1};
    SVGA3dSize s = {8, 8, 1};
    zuvo_d3d_test::call_log_enable(true);
    // Emptied after the surfaces are made, whose own device calls would spoil the count of zero.
    zuvo_d3d_test::call_log_take();
    EXPECT_FALSE(blit(src, b, s, false, dst, b, {8, 0, 1}));
    EXPECT_FALSE(blit(src, b, {0, 8, 1}, false, dst, b, s));
    EXPECT_FALSE(blit(src, b, s, false, bare, b, s));
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d11_present_blt(dxvk, src, 0, BGRA8, nullptr, &s, false,
                                                          dst, 0, BGRA8, &b, &s));
    EXPECT_EQ(calls(""), 0u);
    // The blit's shaders and states are made on first use. A refused call must not get that far,
    // or the count above would not be zero.
    EXPECT_FALSE(dxvk->d3d11_blitter_initialized);
}

// Two blits from the same source make one view; another format replaces
// it. A source that cannot be sampled goes through the kept copy.
TEST_F(VmvgaDxvkD3D11PresentTest, ViewsAreKeptOnTheSurfaces)
{
    // Typeless, so that the same texture can be viewed as UNORM and, further down, as UNORM_SRGB.
    VMSVGA3DDxvkSurface *src =
        surface(1, 16, 16, D3D11_BIND_SHADER_RESOURCE, nullptr, DXGI_FORMAT_B8G8R8A8_TYPELESS);
    VMSVGA3DDxvkSurface *dst = surface(2, 32, 32, D3D11_BIND_RENDER_TARGET);
    SVGA3dBox sb = {0, 0, 0, 16, 16, 1}, db = {0, 0, 0, 32, 32, 1};
    SVGA3dSize ss = {16, 16, 1}, ds = {32, 32, 1};
    zuvo_d3d_test::call_log_enable(true);
    zuvo_d3d_test::call_log_take();
    ASSERT_TRUE(blit(src, sb, ss, false, dst, db, ds));
    EXPECT_TRUE(dxvk->d3d11_blitter_initialized);
    EXPECT_EQ(calls("CreateShaderResourceView"), 1u);
    void *view = src->d3d11_present_srv;
    ASSERT_NE(view, nullptr);
    // Only the encoding differs from the first blit. It picks the other pixel shader, which
    // already exists, so nothing at all is created, for the destination either.
    ASSERT_TRUE(blit(src, sb, ss, true, dst, db, ds));
    std::vector<zuvo_d3d_test::CallRecord> log = zuvo_d3d_test::call_log_take();
    for (const auto &c : log) {
        // rfind with position 0 matches only at the start of the name, so this is a prefix test
        // for all creation methods.
        EXPECT_EQ(c.method.rfind("Create", 0), std::string::npos) << c.method;
    }
    EXPECT_EQ(src->d3d11_present_srv, view);
    // Called directly because blit() fixes the source format to BGRA8. One view is kept per
    // surface, so the new format takes the place of the old.
    ASSERT_TRUE(vmsvga3d_dxvk_renderer_d3d11_present_blt(
        dxvk, src, 0, DXGI_FORMAT_B8G8R8A8_UNORM_SRGB, &sb, &ss, false, dst, 0, BGRA8, &db, &ds));
    EXPECT_EQ(calls("CreateShaderResourceView"), 1u);
    EXPECT_EQ(src->d3d11_present_srv_format, uint32_t(DXGI_FORMAT_B8G8R8A8_UNORM_SRGB));
    // A render target without shader-resource binding is copied each blit.
    VMSVGA3DDxvkSurface *target = surface(3, 16, 16, D3D11_BIND_RENDER_TARGET);
    // Making the target called CreateTexture2D, which would otherwise be counted as the kept copy.
    zuvo_d3d_test::call_log_take();
    ASSERT_TRUE(blit(target, sb, ss, false, dst, db, ds));
    ASSERT_TRUE(blit(target, sb, ss, false, dst, db, ds));
    log = zuvo_d3d_test::call_log_take();
    // Counts in the log held here: calls() would empty it at the first method, and two are needed.
    auto count = [&](const char *m) {
        return std::count_if(log.begin(), log.end(), [&](const auto &c) { return c.method == m; });
    };
    // The copy's texture is made once and kept, but its contents are refreshed for both blits,
    // since the target may have been drawn to in between.
    EXPECT_EQ(count("CreateTexture2D"), 1);
    EXPECT_EQ(count("CopySubresourceRegion"), 2);
    EXPECT_NE(target->d3d11_present_copy_srv, nullptr);
    // Eviction must drop the copy along with the surface's own resource.
    vmsvga3d_dxvk_renderer_surface_evict(target);
    EXPECT_EQ(target->d3d11_present_copy, nullptr);
}

// A pattern of triangle waves (steep, so that a shift of half a texel
// shows, and without steps, so that filtering precision does not) whose
// opposite edges differ.
std::vector<uint8_t> pattern(uint32_t w, uint32_t h)
{
    // A wave between 255 and 0 with period 510: tri(0) is 255, tri(255) is 0, tri(509) is 254 and
    // tri(510) is 255 again, with no jump where it wraps.
    auto tri = [](uint32_t v) { return uint8_t(std::abs(int(v % 510) - 255)); };
    std::vector<uint8_t> p(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; y++) {
        for (uint32_t x = 0; x < w; x++) {
            uint8_t *t = &p[(size_t(y) * w + x) * 4];
            // The 255 starts this channel at 0 in column 0 while the other two start at 255.
            // Neighbouring texels differ by at most 5 in any channel.
            t[0] = tri(255 + 4 * x);
            t[1] = tri(5 * y);
            t[2] = tri(3 * x + 2 * y);
            t[3] = 0xff;
        }
    }
    return p;
}

// AT is a byte index and is written only when a difference is found, so the caller sets it first.
// Bytes past the shorter buffer are not compared: sizes must be checked separately.
int worst_difference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b, size_t *at)
{
    int worst = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); i++) {
        int d = std::abs(int(a[i]) - int(b[i]));
        if (d > worst) {
            worst = d;
            *at = i;
        }
    }
    return worst;
}

TEST_F(VmvgaDxvkD3D11PresentTest, ScaledBlitMatchesOpenGlWithoutEdgeBleed)
{
    if (!full_precision()) {
        // The child's exit status is this test's verdict. The parent draws nothing, since the
        // driver has read its setting for this process.
        EXPECT_EQ(rerun_with_full_precision(), 0);
        return;
    }
    constexpr uint32_t SW = 640, SH = 480, DW = 1024, DH = 768;
    std::vector<uint8_t> texels = pattern(SW, SH);
    VMSVGA3DDxvkSurface *src = surface(1, SW, SH, D3D11_BIND_SHADER_RESOURCE, &texels);
    VMSVGA3DDxvkSurface *dst = surface(2, DW, DH, D3D11_BIND_RENDER_TARGET);
    ASSERT_TRUE(blit(src, {0, 0, 0, SW, SH, 1}, {SW, SH, 1}, false, dst, {0, 0, 0, DW, DH, 1},
                     {DW, DH, 1}));
    std::vector<uint8_t> ours = pixels(dst, DW, DH);
    std::vector<uint8_t> theirs;
    std::string why;
    ASSERT_TRUE(gl_reference::blit(texels, SW, SH, DW, DH, true, &theirs, &why)) << why;
    ASSERT_EQ(ours.size(), theirs.size());
    size_t at = 0;
    int worst = worst_difference(ours, theirs, &at);
    // The byte index divided by 4 is the pixel, and its remainder and quotient by DW are x and y.
    fprintf(stderr, "present blit against OpenGL LINEAR (%s): largest difference %d at %zu,%zu\n",
            gl_reference::renderer().c_str(), worst, (at / 4) % DW, (at / 4) / DW);
    EXPECT_LE(worst, 1);
    // The outermost rows and columns are the pattern's own edges: the
    // first destination pixel is the first texel, the last the last.
    auto dst_px = [&](uint32_t x, uint32_t y) { return &ours[(size_t(y) * DW + x) * 4]; };
    auto src_px = [&](uint32_t x, uint32_t y) { return &texels[(size_t(y) * SW + x) * 4]; };
    const uint32_t corners[4][4] = {{0, 0, 0, 0},
                                    {DW - 1, 0, SW - 1, 0},
                                    {0, DH - 1, 0, SH - 1},
                                    {DW - 1, DH - 1, SW - 1, SH - 1}};
    // The scale is 1.6, so the centre of destination pixel 0 falls at 0.5 / 1.6 = 0.3125 of a
    // texel, outside the first texel's centre at 0.5. Clamping gives that texel alone, while
    // wrapping would mix in nearly a fifth of the opposite edge.
    for (const auto &c : corners) {
        for (int k = 0; k < 4; k++) {
            EXPECT_LE(std::abs(int(dst_px(c[0], c[1])[k]) - int(src_px(c[2], c[3])[k])), 1)
                << "corner " << c[0] << "," << c[1] << " channel " << k;
        }
    }
}

// A sub-rectangle at the texture's corner scaled up: nothing of the
// opposite edges comes in (white inside x, y < 48, black beyond). Unscaled,
// the rectangle is copied exactly.
TEST_F(VmvgaDxvkD3D11PresentTest, ASubRectangleTakesNothingFromTheOppositeEdges)
{
    std::vector<uint8_t> texels(64 * 64 * 4, 0);
    for (uint32_t y = 0; y < 48; y++) {
        for (uint32_t x = 0; x < 48; x++) {
            memset(&texels[(y * 64 + x) * 4], 0xff, 4);
        }
    }
    VMSVGA3DDxvkSurface *src = surface(1, 64, 64, D3D11_BIND_SHADER_RESOURCE, &texels);
    VMSVGA3DDxvkSurface *dst = surface(2, 100, 100, D3D11_BIND_RENDER_TARGET);
    // The 32 x 32 source box grows 2.5 times. Its right edge also filters in column 32, which is
    // still white, so black can only come from the far side: column 0 samples at 0.2 and would
    // take 30 percent of column 63 by wrapping.
    ASSERT_TRUE(blit(src, {0, 0, 0, 32, 32, 1}, {64, 64, 1}, false, dst, {10, 10, 0, 80, 80, 1},
                     {100, 100, 1}));
    std::vector<uint8_t> out = pixels(dst, 100, 100);
    for (uint32_t y = 10; y < 90; y++) {
        // The two outermost columns on both sides, where a wrong neighbour would show, and one in
        // the middle.
        for (uint32_t x : {10u, 11u, 50u, 88u, 89u}) {
            ASSERT_EQ(out[(y * 100 + x) * 4 + 0], 0xff) << x << "," << y;
        }
    }
    for (uint32_t x = 10; x < 90; x++) {
        ASSERT_EQ(out[(10 * 100 + x) * 4 + 1], 0xff) << x;
        ASSERT_EQ(out[(89 * 100 + x) * 4 + 1], 0xff) << x;
    }
    // Unscaled: the 20 x 20 pixels from (40, 40) exactly.
    std::vector<uint8_t> pat = pattern(64, 64);
    VMSVGA3DDxvkSurface *p = surface(3, 64, 64, D3D11_BIND_SHADER_RESOURCE, &pat);
    // At a scale of 1 the pixel centres fall on texel centres, so the linear filter returns the
    // texels unchanged.
    ASSERT_TRUE(blit(p, {40, 40, 0, 20, 20, 1}, {64, 64, 1}, false, dst, {5, 7, 0, 20, 20, 1},
                     {100, 100, 1}));
    out = pixels(dst, 100, 100);
    for (uint32_t y = 0; y < 20; y++) {
        // 80 bytes are the 20 texels of a row. Destination row y + 7 from column 5 holds source
        // row y + 40 from column 40.
        ASSERT_EQ(memcmp(&out[((y + 7) * 100 + 5) * 4], &pat[((y + 40) * 64 + 40) * 4], 80), 0)
            << "row " << y;
    }
}

TEST_F(VmvgaDxvkD3D11PresentTest, SrgbBlitEncodesMidGreyAsOpenGlDoes)
{
    if (!full_precision()) {
        EXPECT_EQ(rerun_with_full_precision(), 0);
        return;
    }
    constexpr uint32_t W = 32, H = 16;
    std::vector<uint8_t> grey(W * H * 4, 128);
    // Alpha differs from both the grey and 255, so the check for 255 below shows that the blit
    // writes it and does not copy it.
    for (size_t i = 3; i < grey.size(); i += 4) {
        grey[i] = 0x40;
    }
    VMSVGA3DDxvkSurface *src = surface(1, W, H, D3D11_BIND_SHADER_RESOURCE, &grey);
    VMSVGA3DDxvkSurface *dst = surface(2, W * 2, H * 2, D3D11_BIND_RENDER_TARGET);
    // The source is one flat colour, so scaling it leaves just the encoding to compare.
    ASSERT_TRUE(blit(src, {0, 0, 0, W, H, 1}, {W, H, 1}, true, dst, {0, 0, 0, W * 2, H * 2, 1},
                     {W * 2, H * 2, 1}));
    std::vector<uint8_t> ours = pixels(dst, W * 2, H * 2);
    std::vector<uint8_t> theirs;
    std::string why;
    ASSERT_TRUE(gl_reference::blit_srgb(grey, W, H, W * 2, H * 2, true, &theirs, &why)) << why;
    for (size_t i = 0; i < ours.size(); i += 4) {
        for (int k = 0; k < 3; k++) {
            double v = ours[i + k] / 255.0;
            // 128/255 is 0.502 linear, and the sRGB curve gives 1.055 * 0.502^(1/2.4) - 0.055 =
            // 0.737, about byte 188. Without the encoding it would stay at 0.502.
            ASSERT_NEAR(v, 0.735, 0.004) << "pixel " << i / 4 << " channel " << k;
            ASSERT_LE(std::abs(int(ours[i + k]) - int(theirs[i + k])), 1) << "pixel " << i / 4;
        }
        // Alpha is always 1.
        ASSERT_EQ(ours[i + 3], 0xff) << "pixel " << i / 4;
    }
}

} // namespace
